/*
 * Writes and reads a model file as little-endian 32-bit integers and raw bytes: magic, header,
 * vocabulary, then tensor records up to the end of the file. The writers append to an open stream,
 * so model_write_header has to run before the calls of model_write_tensor. The reader must be told
 * the family, because the header's fields depend on it and none of them names it. It keeps the
 * offset and size of each tensor instead of its data, so that a caller can load the data later.
 */
#include "model_file.h"
#include "utils/parse_number.h"

#include <cstring>
#include <limits>

const char *family_name(model_family f) {
    switch (f) {
    case FAMILY_GPTJ: return "gptj";
    case FAMILY_GPTNEOX: return "gptneox";
    case FAMILY_BLOOM: return "bloom";
    }
    return "?";
}

bool family_from_name(const std::string &name, model_family &f) {
    if (name == "gptj") {
        f = FAMILY_GPTJ;
    } else if (name == "gptneox") {
        f = FAMILY_GPTNEOX;
    } else if (name == "bloom") {
        f = FAMILY_BLOOM;
    } else {
        return false;
    }
    return true;
}

const char *ftype_name(int32_t ftype) {
    switch (ftype) {
    case FTYPE_F32: return "f32";
    case FTYPE_F16: return "f16";
    case FTYPE_Q4_0: return "q4_0";
    case FTYPE_Q4_1: return "q4_1";
    }
    return "?";
}

bool ftype_nbytes(int32_t ftype, int64_t ne0, int64_t n, uint64_t &bytes) {
    // Bytes and elements per block, indexed by type code; f32 and f16 count as blocks of one
    // element. For q4_0 with ne0 = 64 and n = 128, 128 / 32 = 4 blocks of 20 bytes give 80.
    static const uint64_t size[4] = {4, 2, 20, 24};
    static const int64_t blck[4] = {1, 1, 32, 32};
    if (ftype < 0 || ftype > 3 || n < 0 || ne0 < 0) {
        return false;
    }
    if (ne0 % blck[ftype] != 0) {
        return false;
    }
    // Dividing the maximum keeps the test itself from overflowing, which a test on the finished
    // product could not notice.
    if ((uint64_t)n / blck[ftype] > std::numeric_limits<uint64_t>::max() / size[ftype]) {
        return false;
    }
    bytes = (uint64_t)n / blck[ftype] * size[ftype];
    return true;
}

static bool put_i32(FILE *f, int32_t v) {
    // Taking the value apart by shifts gives the same file on hosts of either byte order: 1 is
    // written as 01 00 00 00.
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                          (unsigned char)((uint32_t)v >> 24)};
    return fwrite(b, 1, 4, f) == 4;
}

// The order here is the order in the file and has to match the reads in model_read. BLOOM has
// n_mult between n_embd and n_head, and no n_rot.
static std::vector<int32_t> header_fields(const model_header &h) {
    switch (h.family) {
    case FAMILY_GPTJ: return {h.n_vocab, h.n_embd, h.n_head, h.n_layer, h.n_rot, h.ftype};
    case FAMILY_GPTNEOX:
        return {h.n_vocab, h.n_embd, h.n_head, h.n_layer, h.n_rot, h.use_parallel_residual, h.ftype};
    case FAMILY_BLOOM: return {h.n_vocab, h.n_embd, h.n_mult, h.n_head, h.n_layer, h.ftype};
    }
    return {};
}

bool model_write_header(FILE *f, const model_header &h, const std::vector<std::string> &vocab) {
    bool ok = put_i32(f, (int32_t)MODEL_MAGIC);
    for (int32_t v : header_fields(h)) {
        // Once ok is false nothing more is written, here and in the steps below.
        ok = ok && put_i32(f, v);
    }
    // GPT-J repeats the vocabulary size in front of the tokens, and model_read compares the two.
    if (h.family == FAMILY_GPTJ) {
        ok = ok && put_i32(f, (int32_t)vocab.size());
    }
    for (const std::string &t : vocab) {
        ok = ok && put_i32(f, (int32_t)t.size()) && fwrite(t.data(), 1, t.size(), f) == t.size();
    }
    return ok;
}

bool model_write_tensor(FILE *f, const std::string &name, int32_t n_dims, int32_t ne0, int32_t ne1,
                        int32_t ftype, const void *data, size_t nbytes) {
    bool ok = put_i32(f, n_dims) && put_i32(f, (int32_t)name.size()) && put_i32(f, ftype) &&
              put_i32(f, ne0);
    // A one-dimensional record has no second extent in the file; its name follows ne0 directly.
    if (n_dims > 1) {
        ok = ok && put_i32(f, ne1);
    }
    ok = ok && fwrite(name.data(), 1, name.size(), f) == name.size();
    return ok && fwrite(data, 1, nbytes, f) == nbytes;
}

namespace {

// Reads forward through f, with pos equal to the stream position after each success. pos never
// passes size, so size - pos cannot wrap around. After a failure pos may no longer match the
// stream, so reading has to stop there.
struct reader {
    FILE *f;
    uint64_t size;
    uint64_t pos = 0;

    bool i32(int32_t &v) {
        unsigned char b[4];
        if (pos + 4 > size || fread(b, 1, 4, f) != 4) {
            return false;
        }
        pos += 4;
        v = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                      (uint32_t)b[3] << 24);
        return true;
    }
    bool bytes(std::string &s, uint64_t n) {
        // Tested before the resize, so that a false length in the file cannot cause an allocation
        // larger than the rest of the file.
        if (n > size - pos) {
            return false;
        }
        s.resize(n);
        if (n > 0 && fread(&s[0], 1, n, f) != n) {
            return false;
        }
        pos += n;
        return true;
    }
    bool skip(uint64_t n) {
        // Seeking past the end of a file can succeed, so the size test is what detects missing
        // data.
        if (n > size - pos || fseeko(f, (off_t)(pos + n), SEEK_SET) != 0) {
            return false;
        }
        pos += n;
        return true;
    }
};

} // namespace

bool model_read(const std::string &path, model_family family, model_info &info, std::string &err) {
    info = model_info();
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot open '" + path + "'";
        return false;
    }
    const std::string where = "'" + path + "': ";
    reader r{f, 0};
    // The comma expression takes the size while the stream is at the end, then yields the result
    // of seeking back to the start.
    if (fseeko(f, 0, SEEK_END) != 0 || (r.size = (uint64_t)ftello(f), fseeko(f, 0, SEEK_SET)) != 0) {
        fclose(f);
        err = where + "cannot read";
        return false;
    }
    // Closes f, so a return after this point goes either through fail or through the fclose at the
    // end, never both.
    auto fail = [&](const std::string &what) {
        fclose(f);
        err = where + what;
        return false;
    };
    int32_t magic;
    if (!r.i32(magic) || (uint32_t)magic != MODEL_MAGIC) {
        return fail("not a model file (bad magic)");
    }
    model_header &h = info.header;
    h.family = family;
    bool ok = r.i32(h.n_vocab) && r.i32(h.n_embd);
    if (family == FAMILY_BLOOM) {
        ok = ok && r.i32(h.n_mult) && r.i32(h.n_head) && r.i32(h.n_layer) && r.i32(h.ftype);
    } else {
        ok = ok && r.i32(h.n_head) && r.i32(h.n_layer) && r.i32(h.n_rot);
        if (family == FAMILY_GPTNEOX) {
            ok = ok && r.i32(h.use_parallel_residual);
        }
        ok = ok && r.i32(h.ftype);
    }
    if (!ok) {
        return fail("truncated header");
    }
    if (h.n_vocab < 0) {
        return fail("negative vocabulary size");
    }
    if (family == FAMILY_GPTJ) {
        int32_t count;
        if (!r.i32(count)) {
            return fail("truncated header");
        }
        if (count != h.n_vocab) {
            return fail("vocabulary count " + std::to_string(count) + " != n_vocab " +
                        std::to_string(h.n_vocab));
        }
    }
    // Each token takes at least the 4 bytes of its length, so 400 remaining bytes allow at most
    // 100 tokens. This bounds the resize below.
    if ((uint64_t)h.n_vocab > (r.size - r.pos) / 4) {
        return fail("vocabulary of " + std::to_string(h.n_vocab) + " tokens exceeds the file");
    }
    info.vocab.resize((size_t)h.n_vocab);
    for (int32_t i = 0; i < h.n_vocab; i++) {
        int32_t len;
        if (!r.i32(len) || !r.bytes(info.vocab[i], (uint32_t)len)) {
            return fail("truncated vocabulary at token " + std::to_string(i));
        }
    }
    for (;;) {
        model_record rec;
        int32_t name_len;
        // There is no record count: the file ends correctly only on a record boundary, and one to
        // eleven leftover bytes are a truncated record.
        if (r.pos == r.size) {
            break;
        }
        if (!r.i32(rec.n_dims) || !r.i32(name_len) || !r.i32(rec.ftype)) {
            return fail("truncated tensor record");
        }
        if (rec.n_dims < 1 || rec.n_dims > 2) {
            return fail("tensor record with " + std::to_string(rec.n_dims) + " dimensions");
        }
        if (name_len < 1 || name_len > 4096) {
            return fail("tensor record with a name of " + std::to_string(name_len) + " bytes");
        }
        for (int k = 0; k < rec.n_dims; k++) {
            if (!r.i32(rec.ne[k])) {
                return fail("truncated tensor record");
            }
            if (rec.ne[k] < 1) {
                return fail("tensor record with extent " + std::to_string(rec.ne[k]));
            }
        }
        if (!r.bytes(rec.name, (uint32_t)name_len)) {
            return fail("truncated tensor record");
        }
        // ne[1] keeps its default of 1 for one dimension. Two positive int32_t extents cannot
        // overflow 64 bits; 46341 x 46341 = 2147488281 is just above INT32_MAX and refused.
        const int64_t n = (int64_t)rec.ne[0] * rec.ne[1];
        if (n > INT32_MAX) {
            return fail("tensor '" + gpt_quote_text(rec.name) + "' has too many elements");
        }
        if (!ftype_nbytes(rec.ftype, rec.ne[0], n, rec.nbytes)) {
            return fail("tensor '" + gpt_quote_text(rec.name) + "' has type code " + std::to_string(rec.ftype) +
                        " that does not fit its rows");
        }
        // The data starts right after the name; the skip moves to the next record and proves that
        // all of the data lies within the file.
        rec.offset = r.pos;
        if (!r.skip(rec.nbytes)) {
            return fail("tensor '" + gpt_quote_text(rec.name) + "' is truncated");
        }
        info.records.push_back(std::move(rec));
    }
    fclose(f);
    return true;
}
