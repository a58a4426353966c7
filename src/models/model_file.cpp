// The "ggml" model container: magic, header, vocabulary and tensor records.
#include "models/model_file.h"

#include "utils/parse_number.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <set>
#include <sys/stat.h>

namespace {

// "<loader>: invalid model file '<path>' (<reason>)"
void invalid(const model_file &mf, const char *fmt, ...) {
    char reason[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s: invalid model file '%s' (%s)\n", mf.loader, mf.path.c_str(), reason);
}

uint64_t remaining(const model_file &mf) { return mf.pos < mf.size ? mf.size - mf.pos : 0; }

// Reads exactly n bytes, counting what was read; false when the file ends
// first.
bool read_bytes(model_file &mf, void *dst, size_t n) {
    const size_t got = n == 0 ? 0 : fread(dst, 1, n, mf.f);
    mf.pos += got;
    return got == n;
}

int32_t decode_i32(const unsigned char *b) {
    return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                     (uint32_t)b[3] << 24);
}

bool read_i32(model_file &mf, int32_t &v) {
    unsigned char b[4];
    if (!read_bytes(mf, b, 4)) {
        return false;
    }
    v = decode_i32(b);
    return true;
}

uint64_t file_size(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
        return 0;
    }
    return (uint64_t)st.st_size;
}

// A model is a regular file: a directory, device or pipe is refused before it
// is opened (opening a pipe would wait for a writer, and its size is unknown).
bool is_regular_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

bool open_at(model_file &mf, uint64_t pos) {
    mf.f = fopen(mf.path.c_str(), "rb");
    if (mf.f == nullptr) {
        return false;
    }
    mf.size = file_size(mf.f);
    if (pos > 0 && fseeko(mf.f, (off_t)pos, SEEK_SET) != 0) {
        model_file_close(mf);
        return false;
    }
    mf.pos = pos;
    return true;
}

uint64_t plan_nbytes(const model_tensor_plan &t) {
    return (uint64_t)t.ne0 * (uint64_t)t.ne1 * ggml_type_size(t.type) / ggml_blck_size(t.type);
}

} // namespace

void model_file_close(model_file &mf) {
    if (mf.f != nullptr) {
        fclose(mf.f);
        mf.f = nullptr;
    }
}

bool model_file_open(model_file &mf, const char *loader, const std::string &path) {
    mf.loader = loader;
    mf.path = path;
    printf("%s: loading model from '%s' - please wait ...\n", loader, path.c_str());

    if (!is_regular_file(path)) {
        fprintf(stderr, "%s: failed to open '%s' (not a regular file)\n", loader, path.c_str());
        return false;
    }
    if (!open_at(mf, 0)) {
        fprintf(stderr, "%s: failed to open '%s'\n", loader, path.c_str());
        return false;
    }

    int32_t magic = 0;
    if (!read_i32(mf, magic) || (uint32_t)magic != MODEL_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", loader, path.c_str());
        model_file_close(mf);
        return false;
    }
    return true;
}

bool model_file_reopen(model_file &mf) {
    const uint64_t offset = mf.pos;
    model_file_close(mf);
    printf("%s: loading model part %d/%d from '%s'\n", mf.loader, 1, 1, mf.path.c_str());
    if (!is_regular_file(mf.path) || !open_at(mf, offset)) {
        fprintf(stderr, "%s: failed to re-open '%s'\n", mf.loader, mf.path.c_str());
        return false;
    }
    return true;
}

bool model_file_read_header(model_file &mf, int32_t *fields, int n) {
    for (int i = 0; i < n; i++) {
        if (!read_i32(mf, fields[i])) {
            invalid(mf, "truncated header");
            model_file_close(mf);
            return false;
        }
    }
    return true;
}

bool model_file_read_vocab(model_file &mf, gpt_vocab &vocab, int32_t n_vocab, bool counted) {
    if (counted) {
        int32_t count = 0;
        if (!read_i32(mf, count)) {
            invalid(mf, "truncated vocabulary");
            model_file_close(mf);
            return false;
        }
        if (count != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", mf.loader,
                    mf.path.c_str(), count, n_vocab);
            model_file_close(mf);
            return false;
        }
    }

    // every entry takes at least its 4-byte length: fail before building maps
    // for a vocabulary the file cannot hold
    if (n_vocab > 0 && (uint64_t)n_vocab * 4 > remaining(mf)) {
        invalid(mf, "a vocabulary of %d entries runs past the end of the file", n_vocab);
        model_file_close(mf);
        return false;
    }

    std::string word;
    for (int32_t i = 0; i < n_vocab; i++) {
        int32_t len = 0;
        if (!read_i32(mf, len)) {
            invalid(mf, "truncated vocabulary at entry %d", i);
            model_file_close(mf);
            return false;
        }
        // the length is unsigned in the file; never allocate beyond what is left
        if ((uint64_t)(uint32_t)len > remaining(mf)) {
            invalid(mf, "vocabulary entry %d of %" PRIu32 " bytes runs past the end of the file",
                    i, (uint32_t)len);
            model_file_close(mf);
            return false;
        }
        word.resize((uint32_t)len);
        if (!read_bytes(mf, &word[0], word.size())) {
            invalid(mf, "truncated vocabulary at entry %d", i);
            model_file_close(mf);
            return false;
        }
        vocab.token_to_id[word] = i;
        vocab.id_to_token[i] = word;
    }
    return true;
}

bool model_file_type_from_code(int32_t code, ggml_type &type) {
    switch (code) {
    case 0: type = GGML_TYPE_F32; return true;
    case 1: type = GGML_TYPE_F16; return true;
    case 2: type = GGML_TYPE_Q4_0; return true;
    case 3: type = GGML_TYPE_Q4_1; return true;
    default: return false;
    }
}

bool model_file_weight_type(model_file &mf, int32_t f16, ggml_type &wtype) {
    if (!model_file_type_from_code(f16, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad f16 value %d)\n", mf.loader,
                mf.path.c_str(), f16);
        model_file_close(mf);
        return false;
    }
    return true;
}

bool model_file_check_dims(model_file &mf, const model_dims &d) {
    const char *why = nullptr;
    char buf[256];
    if (d.n_vocab < 1) {
        snprintf(buf, sizeof buf, "bad n_vocab %d", d.n_vocab);
        why = buf;
    } else if (d.n_embd < 1) {
        snprintf(buf, sizeof buf, "bad n_embd %d", d.n_embd);
        why = buf;
    } else if (d.n_head < 1) {
        snprintf(buf, sizeof buf, "bad n_head %d", d.n_head);
        why = buf;
    } else if (d.n_layer < 0) {
        snprintf(buf, sizeof buf, "bad n_layer %d", d.n_layer);
        why = buf;
    } else if (d.n_ctx < 1) {
        snprintf(buf, sizeof buf, "bad n_ctx %d", d.n_ctx);
        why = buf;
    } else if (d.n_embd % d.n_head != 0) {
        snprintf(buf, sizeof buf, "n_embd %d is not a multiple of n_head %d", d.n_embd, d.n_head);
        why = buf;
    } else if (d.has_rot &&
               (d.n_rot < 0 || d.n_rot % 2 != 0 || d.n_rot > d.n_embd / d.n_head)) {
        snprintf(buf, sizeof buf, "bad n_rot %d for a head width of %d", d.n_rot,
                 d.n_embd / d.n_head);
        why = buf;
    } else if (d.n_ff < 1) {
        snprintf(buf, sizeof buf, "bad feed-forward width %d", d.n_ff);
        why = buf;
    } else if ((d.wtype == GGML_TYPE_Q4_0 || d.wtype == GGML_TYPE_Q4_1) &&
               (d.n_embd % 32 != 0 || d.n_ff % 32 != 0)) {
        snprintf(buf, sizeof buf, "4-bit weights need rows that are multiples of 32 (n_embd %d, "
                 "feed-forward width %d)", d.n_embd, d.n_ff);
        why = buf;
    } else if (d.n_layer > d.max_layers) {
        snprintf(buf, sizeof buf, "n_layer %d exceeds the %d layers a graph can hold", d.n_layer,
                 d.max_layers);
        why = buf;
    } else {
        // every element count must fit the library's signed 32-bit counts, and
        // every tensor a matrix product or a kernel addresses must stay below
        // 2 GiB, since byte offsets inside kernels are 32-bit
        const int64_t lim = INT32_MAX;
        const int64_t vocab = d.n_vocab, embd = d.n_embd, ff = d.n_ff, qkv = d.n_qkv;
        const int64_t ctx = d.n_ctx, layer = d.n_layer, head = d.n_head;
        const int64_t wbytes = d.wtype == GGML_TYPE_F32 ? 4 : d.wtype == GGML_TYPE_F16 ? 2 : 1;
        int64_t widest = vocab;
        widest = std::max(widest, ff);
        widest = std::max(widest, qkv);
        widest = std::max(widest, 4 * embd);
        const bool fits = embd * vocab * wbytes <= lim && qkv * embd * wbytes <= lim &&
                          ff * embd * wbytes <= lim && 4 * embd * embd <= lim &&
                          embd * layer * ctx <= lim && 4 * widest * ctx <= lim &&
                          (layer == 0 || 4 * ctx * ctx * head <= lim);
        if (!fits) {
            why = "model dimensions too large";
        }
    }
    if (why != nullptr) {
        invalid(mf, "%s", why);
        model_file_close(mf);
        return false;
    }
    return true;
}

bool model_file_check_room(model_file &mf, const std::vector<model_tensor_plan> &plan) {
    uint64_t need = 0;
    for (const model_tensor_plan &t : plan) {
        need += 12 + t.name.size() + plan_nbytes(t);
    }
    if (need > remaining(mf)) {
        invalid(mf, "%" PRIu64 " bytes left for tensors, the header implies at least %" PRIu64,
                remaining(mf), need);
        model_file_close(mf);
        return false;
    }
    return true;
}

ggml_context *model_file_init_context(model_file &mf, uint64_t ctx_size,
                                      const std::vector<model_tensor_plan> &plan) {
    printf("%s: ggml ctx size = %6.2f MB\n", mf.loader, ctx_size / (1024.0 * 1024.0));
    if (!model_file_check_room(mf, plan)) {
        return nullptr;
    }
    const uint64_t n_objects = plan.size() + 2;
    const uint64_t margin = n_objects * (32 + 160 + 16) + ctx_size / 65536;
    ggml_init_params params = {(size_t)(ctx_size + margin), nullptr};
    ggml_context *ctx = ggml_init(params);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", mf.loader);
        model_file_close(mf);
    }
    return ctx;
}

bool model_file_create_tensors(model_file &mf, ggml_context *ctx,
                               const std::vector<model_tensor_plan> &plan,
                               std::map<std::string, ggml_tensor *> &tensors) {
    for (const model_tensor_plan &t : plan) {
        ggml_tensor *tensor = t.n_dims == 1 ? ggml_new_tensor_1d(ctx, t.type, t.ne0)
                                            : ggml_new_tensor_2d(ctx, t.type, t.ne0, t.ne1);
        if (tensor == nullptr) {
            fprintf(stderr, "%s: not enough memory for tensor '%s'\n", mf.loader, t.name.c_str());
            model_file_close(mf);
            return false;
        }
        *t.slot = tensor;
        tensors[t.name] = tensor;
    }
    return true;
}

bool model_file_create_memory(model_file &mf, ggml_context *ctx, int n_elements, int n_mem,
                              ggml_tensor *&key_memory, ggml_tensor *&value_memory) {
    key_memory = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_elements);
    value_memory = key_memory == nullptr ? nullptr
                                         : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_elements);
    if (value_memory == nullptr) {
        fprintf(stderr, "%s: not enough memory for the key/value memory\n", mf.loader);
        model_file_close(mf);
        return false;
    }
    const size_t memory_size = ggml_nbytes(key_memory) + ggml_nbytes(value_memory);
    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", mf.loader, memory_size / 1024.0 / 1024.0,
           n_mem);
    return true;
}

bool model_file_read_tensors(model_file &mf, const std::map<std::string, ggml_tensor *> &tensors) {
    printf("%s: ", mf.loader);

    size_t total_size = 0;
    int n_tensors = 0;
    std::set<std::string> seen;
    std::string name;

    while (true) {
        unsigned char lead[12];
        const size_t got = fread(lead, 1, sizeof lead, mf.f);
        mf.pos += got;
        if (got == 0) {
            break; // the end of the file ends the records
        }
        if (got != sizeof lead) {
            fprintf(stderr, "%s: truncated tensor record in model file\n", mf.loader);
            model_file_close(mf);
            return false;
        }
        const int32_t n_dims = decode_i32(lead);
        const int32_t name_len = decode_i32(lead + 4);
        const int32_t ftype = decode_i32(lead + 8);

        if (n_dims < 0 || n_dims > 2) {
            fprintf(stderr, "%s: tensor record with n_dims = %d in model file\n", mf.loader,
                    n_dims);
            model_file_close(mf);
            return false;
        }

        if (name_len < 0) {
            fprintf(stderr, "%s: tensor record with name_len = %d in model file\n", mf.loader,
                    name_len);
            model_file_close(mf);
            return false;
        }

        int32_t ne[2] = {1, 1};
        int64_t nelements = 1;
        bool ok = true;
        for (int i = 0; i < n_dims && ok; i++) {
            ok = read_i32(mf, ne[i]);
            nelements *= ne[i];
        }
        if (ok && (uint64_t)name_len > remaining(mf)) {
            ok = false;
        }
        if (ok) {
            name.resize((size_t)name_len);
            ok = read_bytes(mf, &name[0], name.size());
        }
        if (!ok) {
            fprintf(stderr, "%s: truncated tensor record in model file\n", mf.loader);
            model_file_close(mf);
            return false;
        }

        // the name counts up to its first zero byte; messages quote it, so that
        // a name holding line ends or control bytes stays on one line
        const std::string key(name.c_str());
        const std::string shown = gpt_quote_text(key);
        const auto it = tensors.find(key);
        if (it == tensors.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", mf.loader, shown.c_str());
            model_file_close(mf);
            return false;
        }

        ggml_tensor *tensor = it->second;
        if (ggml_nelements(tensor) != nelements) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", mf.loader,
                    shown.c_str());
            model_file_close(mf);
            return false;
        }

        if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1]) {
            fprintf(stderr,
                    "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected "
                    "[%d, %d]\n",
                    mf.loader, shown.c_str(), tensor->ne[0], tensor->ne[1], ne[0], ne[1]);
            model_file_close(mf);
            return false;
        }

        ggml_type rtype;
        if (!model_file_type_from_code(ftype, rtype)) {
            fprintf(stderr, "%s: unknown ftype %d in model file\n", mf.loader, ftype);
            model_file_close(mf);
            return false;
        }
        const size_t bpe = ggml_type_size(rtype);
        const size_t product = (size_t)nelements * bpe;
        if (product / ggml_blck_size(tensor->type) != ggml_nbytes(tensor)) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n",
                    mf.loader, shown.c_str(), ggml_nbytes(tensor), product);
            model_file_close(mf);
            return false;
        }

        // straight into the tensor's storage, one read
        const size_t nbytes = ggml_nbytes(tensor);
        if (!read_bytes(mf, tensor->data, nbytes)) {
            fprintf(stderr, "%s: tensor '%s' is truncated in model file\n", mf.loader,
                    shown.c_str());
            model_file_close(mf);
            return false;
        }

        seen.insert(key);
        total_size += nbytes;
        if (++n_tensors % 8 == 0) {
            printf(".");
            fflush(stdout);
        }
    }

    for (const auto &kv : tensors) {
        if (seen.count(kv.first) == 0) {
            fprintf(stderr, "%s: tensor '%s' is missing from model file\n", mf.loader,
                    kv.first.c_str());
            model_file_close(mf);
            return false;
        }
    }

    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", mf.loader,
           total_size / 1024.0 / 1024.0, n_tensors);

    model_file_close(mf);
    return true;
}

bool model_file_ff_width(model_file &mf, int32_t n_embd, int32_t &n_ff) {
    if (n_embd > INT32_MAX / 4) {
        fprintf(stderr, "%s: invalid model file '%s' (model dimensions too large)\n", mf.loader,
                mf.path.c_str());
        model_file_close(mf);
        return false;
    }
    n_ff = n_embd < 1 ? 0 : 4 * n_embd;
    return true;
}

bool model_file_load_weights(model_file &mf, uint64_t ctx_size,
                             const std::vector<model_tensor_plan> &plan, int n_embd, int n_layer,
                             int n_ctx, bool reopen, ggml_context *&ctx,
                             std::map<std::string, ggml_tensor *> &tensors,
                             ggml_tensor *&key_memory, ggml_tensor *&value_memory) {
    ctx = model_file_init_context(mf, ctx_size, plan);
    if (ctx == nullptr) {
        return false;
    }
    if (!model_file_create_tensors(mf, ctx, plan, tensors)) {
        return false;
    }
    if (!model_file_create_memory(mf, ctx, n_embd * n_layer * n_ctx, n_layer * n_ctx, key_memory,
                                  value_memory)) {
        return false;
    }
    if (reopen && !model_file_reopen(mf)) {
        return false;
    }
    return model_file_read_tensors(mf, tensors);
}
