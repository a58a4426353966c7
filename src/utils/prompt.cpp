// The prompt id list: decimal token ids separated by single spaces.
#include "parse_number.h"
#include "utils.h"

namespace {

struct prompt_failure {
    gpt_number_status status = gpt_number_status::ok;
    gpt_conversion_error info;
};

// Splits at every space (only 0x20 separates; other white space before a
// number is skipped by the conversion, after it ends the number) and converts
// each piece. A single trailing space ends the list; an empty piece elsewhere
// (leading space, two spaces) does not convert. Returns false at the first
// piece that does not convert.
bool scan_prompt(const std::string &text, std::vector<gpt_vocab::id> &ids, prompt_failure &fail) {
    size_t start = 0;
    while (start < text.size()) {
        size_t space = text.find(' ', start);
        const size_t stop = space == std::string::npos ? text.size() : space;
        const std::string piece = text.substr(start, stop - start);
        int32_t id = 0;
        const gpt_number_status status = gpt_parse_int32(piece, id);
        if (status != gpt_number_status::ok) {
            const std::string number = std::to_string(ids.size() + 1);
            fail.status = status;
            fail.info.source = "prompt";
            fail.info.text = piece;
            fail.info.message = "invalid prompt: token " + number +
                                (status == gpt_number_status::invalid
                                     ? " is not a number: '"
                                     : " is out of the 32-bit range: '") +
                                gpt_quote_text(piece) + "'";
            return false;
        }
        ids.push_back(id);
        if (space == std::string::npos) {
            break;
        }
        start = space + 1;
    }
    return true;
}

} // namespace

std::vector<gpt_vocab::id> whitespace_tokenize(const std::string &text) {
    std::vector<gpt_vocab::id> ids;
    prompt_failure fail;
    if (!scan_prompt(text, ids, fail)) {
        gpt_throw_conversion(fail.status, "stoi", std::move(fail.info));
    }
    return ids;
}

bool gpt_prompt_ids(const std::string &prompt, std::vector<gpt_vocab::id> &ids,
                    std::string &error) {
    std::vector<gpt_vocab::id> out;
    prompt_failure fail;
    if (!scan_prompt(prompt, out, fail)) {
        error = fail.info.message;
        return false;
    }
    ids = std::move(out);
    return true;
}
