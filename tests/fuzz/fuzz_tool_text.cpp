// The text programs' tokenizer sidecar on arbitrary files, then generated ids
// through the text stream with what it loaded. The input is the sidecar (up
// to the first NUL), one stop string (up to the next NUL) and ids of two
// bytes each. A load either fails with one line or gives a tokenizer whose
// ids and end-of-text ids lie inside its vocabulary; the text shown is the
// ids' bytes up to the end of text or the first stop string, nothing past
// it, and never the stop string itself; special tokens are left out.
#include "fuzz_file.h"
#include "text/text_stream.h"
#include "text/text_tokenizer.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string all = fuzz_bytes(data, size);
    std::string sidecar, rest, stop, ids;
    fuzz_split_first(all, '\0', sidecar, rest);
    fuzz_split_first(rest, '\0', stop, ids);
    const std::string &path = fuzz_write_file(fuzz_memory_file("model.bin.tokenizer.json"),
                                              (const uint8_t *)sidecar.data(), sidecar.size());
    text_tokenizer tok;
    std::string err;
    if (!text_tokenizer_load(path, tok, err)) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(tok.n_vocab >= 1 && tok.bpe.id_text.size() <= (size_t)tok.n_vocab);
    for (int32_t id : tok.end_of_text) {
        FUZZ_CHECK(id >= 0 && id < tok.n_vocab);
    }

    text_options options;
    options.stops = {stop};
    text_stream s(tok, options);
    std::string full, shown, out, one; // full: the bytes of every id up to the end
    for (size_t i = 0; i + 1 < ids.size() && s.end() == TEXT_GOING; i += 2) {
        const int32_t id = (int32_t)((unsigned char)ids[i] | (unsigned char)ids[i + 1] << 8);
        if (!s.push(id, out, err)) {
            FUZZ_CHECK(id >= tok.n_vocab && out.empty());
            continue;
        }
        shown += out;
        // special tokens (control markers) are never shown
        if (s.end() != TEXT_END_OF_TEXT && !bpe_is_special(tok.bpe, id)) {
            FUZZ_CHECK(text_token_bytes(tok, id, one, err));
            full += one;
        }
    }
    shown += s.finish();
    const size_t at = stop.empty() ? std::string::npos : full.find(stop);
    FUZZ_CHECK((s.end() == TEXT_STOP) == (at != std::string::npos));
    FUZZ_CHECK(shown == full.substr(0, at));
    return 0;
}
