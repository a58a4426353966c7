// The "ggml" model container: reading, loading and writing.
#include "models/model_file.h"

#include "models/eval_common.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------- type codes

const char *model_type_name(int32_t code) {
    switch (code) {
    case MODEL_F32: return "f32";
    case MODEL_F16: return "f16";
    case MODEL_Q4_0: return "q4_0";
    case MODEL_Q4_1: return "q4_1";
    }
    return "?";
}

// Compares against model_type_name for each code, so both directions share one table. code is left
// untouched when no name matches.
bool model_type_from_name(const std::string &name, int32_t &code) {
    for (int32_t c = MODEL_F32; c <= MODEL_Q4_1; c++) {
        if (name == model_type_name(c)) {
            code = c;
            return true;
        }
    }
    return false;
}

// Gives the storage size of n elements in rows of ne0. Rows must consist of whole blocks, so a
// quantised type refuses a row length that its block size does not divide. Ten f32 values have
// blocks of 1 and a size of 4, giving 10 / 1 * 4 = 40. bytes is set only on success.
bool model_type_nbytes(int32_t code, int64_t ne0, int64_t n, uint64_t &bytes) {
    ggml_type type;
    if (!family_weight_type(code, type) || n < 0 || ne0 < 0) {
        return false;
    }
    const uint64_t blck = (uint64_t)ggml_blck_size(type);
    const uint64_t size = (uint64_t)ggml_type_size(type);
    // Dividing the limit by size tests the product for overflow without computing it.
    if ((uint64_t)ne0 % blck != 0 || (uint64_t)n / blck > UINT64_MAX / size) {
        return false;
    }
    bytes = (uint64_t)n / blck * size;
    return true;
}

// ---------------------------------------------------------------- reading

namespace {

// Text beyond 511 characters is cut off, not an error.
std::string format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Closes the file with a message; always false.
bool fail(model_file &mf, const std::string &message) {
    // Closing leaves err and path alone, so the message can still be read afterwards.
    mf.err = message;
    model_file_close(mf);
    return false;
}

// "invalid model file '<path>' (<reason>)"
bool invalid(model_file &mf, const std::string &reason) {
    return fail(mf, "invalid model file '" + mf.path + "' (" + reason + ")");
}

// Yields 0 rather than a huge wrapped difference if pos has passed the recorded size, as it can
// when the file grows during reading.
uint64_t remaining(const model_file &mf) { return mf.pos < mf.size ? mf.size - mf.pos : 0; }

// Reads exactly n bytes, counting what was read; false when the file ends first.
bool read_bytes(model_file &mf, void *dst, size_t n) {
    const size_t got = n == 0 ? 0 : fread(dst, 1, n, mf.f);
    mf.pos += got;
    return got == n;
}

// Assembles a little-endian integer whatever the host's byte order: bytes 01 02 00 00 give 1 + 2 *
// 256 = 513. The shifts are unsigned so that a top byte of 0x80 or more does not shift into a sign
// bit.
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

// Takes the identity and size of the open file.
bool stat_open_file(model_file &mf, struct stat &st) {
    return fstat(fileno(mf.f), &st) == 0 && st.st_size >= 0;
}

// Device and inode identify the file; size and modification time, down to nanoseconds, reveal a
// rewrite in place.
bool same_contents(const model_file &mf, const struct stat &st) {
    return st.st_dev == mf.dev && st.st_ino == mf.ino && (uint64_t)st.st_size == mf.size &&
           st.st_mtim.tv_sec == mf.mtime.tv_sec && st.st_mtim.tv_nsec == mf.mtime.tv_nsec;
}

} // namespace

model_file::~model_file() { model_file_close(*this); }

// May be called repeatedly, which happens when a failure closes the file and the destructor runs
// later. Only the stream is reset: pos, path and the recorded identity stay, and model_file_reopen
// needs them.
void model_file_close(model_file &mf) {
    if (mf.f != nullptr) {
        fclose(mf.f);
        mf.f = nullptr;
    }
}

// Opens path when fd is negative; otherwise reads from fd and uses path only in messages. On
// success the identity is recorded and the position is 4, just after the magic.
bool model_file_open(model_file &mf, const std::string &path, int fd) {
    model_file_close(mf);
    mf.path = path;
    mf.pos = 0;
    mf.err.clear();

    // A model is a regular file: a directory, device or pipe is refused before
    // it is opened (opening a pipe would wait for a writer, and its size is
    // unknown).
    struct stat st;
    if (fd < 0 && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(mf, "failed to open '" + path + "' (not a regular file)");
    }
    if (fd < 0) {
        mf.f = fopen(path.c_str(), "rb");
    } else if (const int copy = dup(fd); copy >= 0) {
        // The stream owns the duplicate, so closing it leaves the caller's descriptor open. Both
        // share one file offset, which an earlier read may have moved, hence the seek to the start
        // below.
        mf.f = fdopen(copy, "rb");
        if (mf.f == nullptr) {
            // A failed fdopen does not take over the descriptor, so it must be closed here.
            close(copy);
        } else if (fseeko(mf.f, 0, SEEK_SET) != 0) {
            return fail(mf, "failed to open '" + path + "'");
        }
    }
    // The kind of file is tested again on the open stream, because the first test is skipped for a
    // given fd and the path may name something else by the time it is opened.
    if (mf.f == nullptr || !stat_open_file(mf, st) || !S_ISREG(st.st_mode)) {
        return fail(mf, "failed to open '" + path + "'");
    }
    // This snapshot is what model_file_unchanged compares with later.
    mf.dev = st.st_dev;
    mf.ino = st.st_ino;
    mf.size = (uint64_t)st.st_size;
    mf.mtime = st.st_mtim;

    int32_t magic = 0;
    if (!read_i32(mf, magic) || (uint32_t)magic != MODEL_FILE_MAGIC) {
        return invalid(mf, "bad magic");
    }
    return true;
}

// Looks at the open file, not the path, so a different file renamed over the path does not count
// as a change. A mismatch closes the file and sets err.
bool model_file_unchanged(model_file &mf) {
    struct stat st;
    if (mf.f == nullptr || !stat_open_file(mf, st) || !same_contents(mf, st)) {
        return invalid(mf, "the file changed while it was read");
    }
    return true;
}

bool model_file_reopen(model_file &mf) {
    // the same open file, not whatever the path names by now
    const int fd = mf.f == nullptr ? -1 : dup(fileno(mf.f));
    // The descriptor was duplicated first because this close ends the original one.
    model_file_close(mf);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (f == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return fail(mf, "failed to re-open '" + mf.path + "'");
    }
    mf.f = f;
    // Buffered reading can leave the descriptor's offset ahead of what was consumed, so the
    // position is restored from pos, the count of bytes actually taken.
    if (fseeko(mf.f, (off_t)mf.pos, SEEK_SET) != 0) {
        return fail(mf, "failed to re-open '" + mf.path + "'");
    }
    return model_file_unchanged(mf);
}

// The order of f.header defines which integer belongs to which field. Values are stored unchecked,
// and a truncated header leaves the earlier fields already filled.
bool model_file_read_header(model_file &mf, const family &f, model_hparams &hp) {
    for (const family_field &field : f.header) {
        if (!read_i32(mf, hp.*field.value)) {
            return invalid(mf, "truncated header");
        }
    }
    return true;
}

// Either destination may be null: model_load fills the maps, model_read the list of texts. The
// entries carry no index; their position in the file is the token id.
bool model_file_read_vocab(model_file &mf, const family &f, int32_t n_vocab, gpt_vocab *vocab,
                           std::vector<std::string> *texts) {
    if (f.counted_vocab) {
        int32_t count = 0;
        if (!read_i32(mf, count)) {
            return invalid(mf, "truncated vocabulary");
        }
        // The stored count has to agree with the header, since the loop below runs on n_vocab.
        if (count != n_vocab) {
            return invalid(mf, format("bad vocab size %d != %d", count, n_vocab));
        }
    }

    // every entry takes at least its 4-byte length: fail before building maps
    // for a vocabulary the file cannot hold
    if (n_vocab > 0 && (uint64_t)n_vocab * 4 > remaining(mf)) {
        return invalid(mf, format("a vocabulary of %d entries runs past the end of the file",
                                  n_vocab));
    }
    // Sized in advance because the loop assigns by index.
    if (texts != nullptr) {
        texts->assign((size_t)std::max(0, n_vocab), std::string());
    }

    std::string word;
    for (int32_t i = 0; i < n_vocab; i++) {
        int32_t len = 0;
        if (!read_i32(mf, len)) {
            return invalid(mf, format("truncated vocabulary at entry %d", i));
        }
        // the length is unsigned in the file; never allocate beyond what is left
        if ((uint64_t)(uint32_t)len > remaining(mf)) {
            return invalid(mf, format("vocabulary entry %d of %" PRIu32
                                      " bytes runs past the end of the file",
                                      i, (uint32_t)len));
        }
        // The buffer is reused from entry to entry. An empty text is valid: read_bytes then
        // succeeds without calling fread.
        word.resize((uint32_t)len);
        if (!read_bytes(mf, &word[0], word.size())) {
            return invalid(mf, format("truncated vocabulary at entry %d", i));
        }
        if (vocab != nullptr) {
            // When two entries have the same text, token_to_id keeps the later index, while
            // id_to_token holds both.
            vocab->token_to_id[word] = i;
            vocab->id_to_token[i] = word;
        }
        if (texts != nullptr) {
            (*texts)[i] = word;
        }
    }
    return true;
}

// Returns 1 for a record, 0 at the end of the file and -1 on failure, with err set and the file
// closed. After a 1 the position is at the tensor's data, which the caller must read or skip
// before calling again.
int model_file_next_record(model_file &mf, model_record &rec) {
    // The three leading integers are fetched in one read so that an end between records (0 bytes)
    // can be told from a record cut short (1 to 11 bytes).
    unsigned char lead[12];
    const size_t got = fread(lead, 1, sizeof lead, mf.f);
    mf.pos += got;
    if (got == 0) {
        return 0; // the end of the file ends the records
    }
    if (got != sizeof lead) {
        fail(mf, "truncated tensor record in model file");
        return -1;
    }
    rec.n_dims = decode_i32(lead);
    const int32_t name_len = decode_i32(lead + 4);
    rec.ftype = decode_i32(lead + 8);

    // Only two extents are kept, so a larger count must be refused before the loop writes them.
    if (rec.n_dims < 0 || rec.n_dims > 2) {
        fail(mf, format("tensor record with n_dims = %d in model file", rec.n_dims));
        return -1;
    }
    if (name_len < 0) {
        fail(mf, format("tensor record with name_len = %d in model file", name_len));
        return -1;
    }

    // Absent extents count as 1: a vector of 4096 becomes [4096, 1] with 4096 elements, and a
    // record without extents has one element.
    rec.ne[0] = rec.ne[1] = 1;
    rec.n_elements = 1;
    bool ok = true;
    // Zero and negative extents get through here. The callers must check each extent and not just
    // the product, because two negative extents multiply to a positive count.
    for (int i = 0; i < rec.n_dims && ok; i++) {
        ok = read_i32(mf, rec.ne[i]);
        rec.n_elements *= rec.ne[i];
    }
    // Tested before the resize, so a false length cannot cause a large allocation.
    if (ok && (uint64_t)name_len > remaining(mf)) {
        ok = false;
    }
    if (ok) {
        rec.name.resize((size_t)name_len);
        ok = read_bytes(mf, &rec.name[0], rec.name.size());
    }
    if (!ok) {
        fail(mf, "truncated tensor record in model file");
        return -1;
    }
    // Kept so that the data can be read later, out of file order.
    rec.offset = mf.pos;
    return 1;
}

// With a null dst the data is skipped instead of read.
bool model_file_read_data(model_file &mf, void *dst, uint64_t n) {
    if (dst != nullptr) {
        return read_bytes(mf, dst, (size_t)n);
    }
    // Seeking past the end of a file succeeds, so truncation has to be found by comparing with the
    // bytes left.
    if (n > remaining(mf) || fseeko(mf.f, (off_t)(mf.pos + n), SEEK_SET) != 0) {
        return false;
    }
    mf.pos += n;
    return true;
}

// Collects the header, vocabulary and record list without reading tensor data. On failure err
// holds the reason and info may be partly filled.
bool model_read(const std::string &path, const family &f, model_info &info, std::string &err,
                int fd) {
    info = model_info();
    info.fam = &f;
    model_file mf;
    // Serves the failures for which the file functions have already set a message; the other
    // checks write err themselves.
    auto failed = [&]() {
        err = mf.err;
        return false;
    };
    if (!model_file_open(mf, path, fd) || !model_file_read_header(mf, f, info.hp)) {
        return failed();
    }
    // A negative count would make the vocabulary loop read nothing, and the bytes of the
    // vocabulary would then be parsed as tensor records.
    if (info.hp.n_vocab < 0) {
        err = "invalid model file '" + path + "' (bad n_vocab " + std::to_string(info.hp.n_vocab) +
              ")";
        return false;
    }
    if (!model_file_read_vocab(mf, f, info.hp.n_vocab, nullptr, &info.vocab)) {
        return failed();
    }
    model_record rec;
    int got;
    while ((got = model_file_next_record(mf, rec)) == 1) {
        // what the tools can rewrite: named tensors of one or two extents
        const std::string shown = gpt_quote_text(rec.name);
        uint64_t nbytes = 0;
        // The first condition that holds supplies the message. Testing both extents is valid for
        // vectors too, since their second one is 1.
        const char *bad = rec.name.empty()                                ? "has an empty name"
                          : rec.n_dims < 1                                ? "has no extents"
                          : rec.ne[0] < 1 || rec.ne[1] < 1                 ? "has an extent below 1"
                          : rec.n_elements > INT32_MAX                     ? "has too many elements"
                                                                          : nullptr;
        if (bad != nullptr) {
            err = "tensor '" + shown + "' " + bad + " in model file";
            return false;
        }
        if (!model_type_nbytes(rec.ftype, rec.ne[0], rec.n_elements, nbytes)) {
            err = "tensor '" + shown + "' has type code " + std::to_string(rec.ftype) +
                  " that does not fit its rows in model file";
            return false;
        }
        if (!model_file_read_data(mf, nullptr, nbytes)) {
            err = "tensor '" + shown + "' is truncated in model file";
            return false;
        }
        info.records.push_back({rec, nbytes});
    }
    // The loop ends on 0 or -1, and only -1 is a failure.
    if (got < 0) {
        return failed();
    }
    // failed() copies the message and yields false, so this returns true only for an unchanged
    // file.
    return model_file_unchanged(mf) || failed();
}

// Tries the families in table order and returns the first whose plan contains every tensor name in
// the file. Each attempt parses the file from the start; a shared fd works because opening rewinds
// it.
const family *model_file_family(const std::string &path, std::string &why, int fd) {
    std::string first_error;
    bool read_any = false;
    for (const family *f : family_table()) {
        model_info info;
        std::string err;
        if (!model_read(path, *f, info, err, fd)) {
            // Only the first family's reason is kept, and it is reported only if no family could
            // read the file.
            if (first_error.empty()) {
                first_error = err;
            }
            continue;
        }
        read_any = true;
        // every record must name a tensor of the family's plan
        model_hparams hp = info.hp;
        // The results of this call and of family_weight_type are ignored because only the names in
        // the plan are used here.
        std::string derive_why;
        f->derive(hp, derive_why);
        ggml_type wtype = GGML_TYPE_F32;
        family_weight_type(hp.f16, wtype);
        std::set<std::string> names;
        // A plan grows with n_layer, which is still an unverified number from the file. A header
        // claiming two billion layers with 30 records skips the plan, leaves names empty and so
        // matches nothing.
        if (hp.n_layer >= 0 && (size_t)hp.n_layer <= info.records.size()) {
            for (const model_tensor_plan &t : family_plan(*f, hp, wtype)) {
                names.insert(t.name);
            }
        }
        // A file without records would pass the loop below for every family, so it starts as no
        // match.
        bool all = !info.records.empty();
        for (const model_info::record &r : info.records) {
            // This is a subset test: tensors missing from the file do not prevent a match. c_str()
            // ends the name at its first zero byte, as read_tensors does.
            all = all && names.count(r.rec.name.c_str()) != 0;
        }
        if (all) {
            why.clear();
            return f;
        }
    }
    // a file that reads as some family but holds another's names says so;
    // one that reads as none gives the first reason
    why = read_any || first_error.empty()
              ? "'" + gpt_quote_text(path) + "' holds the tensors of no model family (" +
                    family_names_text() + ")"
              : first_error;
    return nullptr;
}

// ---------------------------------------------------------------- loading

namespace {

// Two variables are needed because a null stream set on purpose means silence, while no stream set
// at all means stdout.
FILE *lines_stream = nullptr;
bool lines_set = false;

// One of the loaders' lines, to wherever they go.
void lines_printf(const char *fmt, ...) {
    FILE *out = model_lines();
    if (out == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
}

// State of one load. Errors go to stderr under the loader's name even when the progress lines are
// silenced.
struct loader {
    const family &f;
    std::string name; // "<family>_model_load"
    model_file mf;

    // Expects mf.err to be set already. It always returns false, so callers can return its result
    // directly.
    bool fail() {
        fprintf(stderr, "%s: %s\n", name.c_str(), mf.err.c_str());
        model_file_close(mf);
        return false;
    }
    // The free function of the same name is called with :: because this member hides it. It
    // composes the message and closes the file; fail() then prints.
    bool invalid(const std::string &reason) {
        ::invalid(mf, reason);
        return fail();
    }
};

// The largest extent of any planned matrix, and 4 n_embd.
int64_t widest_row(const family &f, const model_hparams &hp) {
    // Computed in 64 bits, as 4 * n_embd can exceed an int32_t. With n_embd 4096 and n_vocab 50400
    // this starts at 16384, and an embedding matrix raises it to 50400.
    int64_t widest = 4 * (int64_t)hp.n_embd;
    for (const std::vector<family_tensor> *list : {&f.tensors, &f.layer_tensors}) {
        for (const family_tensor &t : *list) {
            // Tensors whose second extent is DIM_ONE are vectors and do not count.
            if (t.ne1 != DIM_ONE) {
                widest = std::max(widest, (int64_t)family_dim_value(t.ne0, hp));
                widest = std::max(widest, (int64_t)family_dim_value(t.ne1, hp));
            }
        }
    }
    return widest;
}

} // namespace

int model_context_limit(const family &f, const model_hparams &hp) {
    // the memories' element counts and the activations of a full context:
    // kv n_layer ctx (kv the key/value width), 4 widest ctx and 4 n_head ctx^2
    // at most INT32_MAX
    const int64_t lim = INT32_MAX;
    int64_t ctx = lim;
    const int64_t memory = (int64_t)std::max(0, family_kv_width(hp)) * std::max(0, hp.n_layer);
    if (memory > 0) {
        ctx = std::min(ctx, lim / memory);
    }
    const int64_t widest = 4 * widest_row(f, hp);
    if (widest > 0) {
        ctx = std::min(ctx, lim / widest);
    }
    if (hp.n_layer != 0 && hp.n_head > 0) {
        const int64_t square = lim / (4 * (int64_t)hp.n_head);
        int64_t root = (int64_t)std::sqrt((double)square);
        while (root * root > square) {
            root--;
        }
        while ((root + 1) * (root + 1) <= square) {
            root++;
        }
        ctx = std::min(ctx, root);
    }
    // learned positions end the context
    if (hp.n_positions > 0) {
        ctx = std::min<int64_t>(ctx, hp.n_positions);
    }
    return (int)ctx;
}

namespace {

// The checks of the header that depend on the context length and the graph.
bool check_for_pass(loader &ld, const model_hparams &hp) {
    if (hp.n_ctx < 1) {
        return ld.invalid(format("bad n_ctx %d", hp.n_ctx));
    }
    // learned positions: a context beyond them would read past the table
    if (hp.n_positions > 0 && hp.n_ctx > hp.n_positions) {
        return ld.invalid(format("a context of %d exceeds the model's %d positions", hp.n_ctx,
                                 hp.n_positions));
    }
    const eval_graph_counts &census = eval_graph_counts_of(ld.f, hp);
    if (!census.ok) {
        ld.mf.err = "not enough memory to measure the family's graph";
        return ld.fail();
    }
    const int max_layers = eval_max_layers(census);
    if (hp.n_layer > max_layers) {
        return ld.invalid(format("n_layer %d exceeds the %d layers a graph can hold", hp.n_layer,
                                 max_layers));
    }
    return hp.n_ctx <= model_context_limit(ld.f, hp) || ld.invalid("model dimensions too large");
}

// Checks that the rest of the file is large enough to hold every planned
// tensor at least once, so that no memory is allocated for a model the file
// cannot contain.
bool check_room(loader &ld, const std::vector<model_tensor_plan> &plan, ggml_type wtype) {
    uint64_t need = 0;
    for (const model_tensor_plan &t : plan) {
        // a tensor kept in f16 takes the weight type's room in older files
        const ggml_type type = t.entry->keep_f16 ? wtype : t.type;
        need += 12 + t.name.size() +
                (uint64_t)t.ne0 * (uint64_t)t.ne1 * ggml_type_size(type) / ggml_blck_size(type);
    }
    if (need > remaining(ld.mf)) {
        return ld.invalid(format("%" PRIu64 " bytes left for tensors, the header implies at least %" PRIu64,
                                 remaining(ld.mf), need));
    }
    return true;
}

// One tensor record's data: where it lies in the file and where it goes.
struct data_read {
    uint64_t offset;
    uint64_t nbytes;
    void *dst;
    std::string name;
    // a matrix of padded rows: the file's packed rows are read to the start
    // of its storage, then moved out to their places
    size_t rows = 0, row_bytes = 0, stride = 0;
};

// Moves packed rows read to the start of dst out to their stride, the last
// row first (each row's place lies at or after its packed position).
void spread_rows(const data_read &r) {
    if (r.stride == r.row_bytes || r.nbytes == 0) {
        return;
    }
    char *base = (char *)r.dst;
    for (size_t i = r.rows; i-- > 1;) {
        memmove(base + i * r.stride, base + i * r.row_bytes, r.row_bytes);
    }
}

// Reads n bytes at offset into dst, however many reads it takes.
bool pread_all(int fd, void *dst, uint64_t n, uint64_t offset) {
    // pread takes its offset as an argument and does not move the descriptor's position, which
    // lets several threads share one fd.
    char *p = (char *)dst;
    while (n > 0) {
        // Each call asks for at most 1 GiB, so 2.5 GiB takes three calls or more.
        const ssize_t got = pread(fd, p, (size_t)std::min<uint64_t>(n, (uint64_t)1 << 30),
                                  (off_t)offset);
        // A signal interrupted the call before it read anything, so the same range is tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the file ended before n bytes were read.
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= (uint64_t)got;
        offset += (uint64_t)got;
    }
    return true;
}

// Reads every record's data straight into its tensor, one read each, on
// several threads at once (the fresh arena's pages are faulted in and the
// page cache copied out in parallel), the largest first. Returns the index of
// the first read (in file order) that could not be completed, or -1. The
// calling thread reports the bytes read so far after each read of its own.
long read_data(int fd, const std::vector<data_read> &reads, const model_progress &progress) {
    uint64_t total = 0;
    std::vector<size_t> order(reads.size());
    for (size_t i = 0; i < reads.size(); i++) {
        order[i] = i;
        total += reads[i].nbytes;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return reads[a].nbytes > reads[b].nbytes; });
    std::atomic<size_t> next{0};
    std::atomic<long> first_failed{-1};
    std::atomic<uint64_t> done{0};
    const std::thread::id caller = std::this_thread::get_id();
    auto work = [&]() {
        for (size_t k; (k = next.fetch_add(1)) < order.size();) {
            const data_read &r = reads[order[k]];
            if (pread_all(fd, r.dst, r.nbytes, r.offset)) {
                spread_rows(r);
            } else {
                long seen = first_failed.load();
                while ((seen < 0 || (long)order[k] < seen) &&
                       !first_failed.compare_exchange_weak(seen, (long)order[k])) {
                }
            }
            const uint64_t so_far = done += r.nbytes;
            if (progress && std::this_thread::get_id() == caller) {
                progress(so_far, total);
            }
        }
    };
    // at least 32 MiB for each thread, at most 8 threads
    const uint64_t by_size = total / ((uint64_t)32 << 20);
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned n_threads = (unsigned)std::max<uint64_t>(1, std::min<uint64_t>({by_size, hw, 8}));
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n_threads; t++) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break; // the threads that did start and this one share the work
        }
    }
    work();
    for (std::thread &t : threads) {
        t.join();
    }
    if (progress) {
        progress(total, total);
    }
    return first_failed.load();
}

// A tensor of the plan's type read as the older type a file holds it in,
// which takes no more room (4 bits instead of f16).
void retype(ggml_tensor *t, ggml_type type) {
    t->type = type;
    t->nb[0] = ggml_type_size(type);
    t->nb[1] = t->nb[0] * (size_t)(t->ne[0] / ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; i++) {
        t->nb[i] = t->nb[i - 1] * (size_t)t->ne[i - 1];
    }
}

// Reads the tensor records up to the end of the file into the registered
// tensors, printing the progress line and the model size; every registered
// tensor must have been read at least once. The records are checked in file
// order first; their data is then read, and a tensor named twice gets the
// data of its last record.
bool read_tensors(loader &ld, const std::map<std::string, ggml_tensor *> &tensors,
                  const std::map<const ggml_tensor *, ggml_type> &older, const model_progress &progress) {
    const char *name = ld.name.c_str();
    model_file &mf = ld.mf;
    lines_printf("%s: ", name);

    size_t total_size = 0;
    int n_tensors = 0;
    std::map<const ggml_tensor *, size_t> last; // the read of each tensor's last record
    std::vector<data_read> reads;
    model_record rec;
    int got;
    while ((got = model_file_next_record(mf, rec)) == 1) {
        // the name counts up to its first zero byte; messages quote it, so that
        // a name holding line ends or control bytes stays on one line
        const std::string key(rec.name.c_str());
        const std::string shown = gpt_quote_text(key);
        const auto it = tensors.find(key);
        if (it == tensors.end()) {
            mf.err = "unknown tensor '" + shown + "' in model file";
            return ld.fail();
        }

        ggml_tensor *tensor = it->second;
        if (ggml_nelements(tensor) != rec.n_elements) {
            mf.err = "tensor '" + shown + "' has wrong size in model file";
            return ld.fail();
        }
        if (tensor->ne[0] != rec.ne[0] || tensor->ne[1] != rec.ne[1]) {
            mf.err = format("tensor '%s' has wrong shape in model file: got [%d, %d], expected "
                            "[%d, %d]",
                            shown.c_str(), tensor->ne[0], tensor->ne[1], rec.ne[0], rec.ne[1]);
            return ld.fail();
        }
        ggml_type rtype;
        if (!family_weight_type(rec.ftype, rtype)) {
            mf.err = format("unknown ftype %d in model file", rec.ftype);
            return ld.fail();
        }
        const auto old = older.find(tensor);
        if (old != older.end() && rtype == old->second) {
            retype(tensor, rtype);
        }
        const size_t product = (size_t)rec.n_elements * ggml_type_size(rtype);
        if (product / ggml_blck_size(tensor->type) != ggml_nbytes(tensor)) {
            mf.err = format("tensor '%s' has wrong size in model file: got %zu, expected %zu",
                            shown.c_str(), ggml_nbytes(tensor), product);
            return ld.fail();
        }

        // straight into the tensor's storage, one read, below
        const size_t nbytes = ggml_nbytes(tensor);
        if (!model_file_read_data(mf, nullptr, nbytes)) {
            mf.err = "tensor '" + shown + "' is truncated in model file";
            return ld.fail();
        }
        const auto prev = last.find(tensor);
        if (prev != last.end()) {
            reads[prev->second].nbytes = 0; // the later record's data wins
        }
        last[tensor] = reads.size();
        data_read r = {rec.offset, nbytes, tensor->data, shown};
        if (tensor->n_dims == 2 && tensor->ne[1] > 0) {
            r.rows = (size_t)tensor->ne[1];
            r.row_bytes = nbytes / r.rows;
            r.stride = tensor->nb[1];
        }
        reads.push_back(r);

        total_size += nbytes;
        if (++n_tensors % 8 == 0) {
            lines_printf(".");
            if (model_lines() != nullptr) {
                fflush(model_lines());
            }
        }
    }
    if (got < 0) {
        return ld.fail();
    }

    for (const auto &kv : tensors) {
        if (last.count(kv.second) == 0) {
            mf.err = "tensor '" + kv.first + "' is missing from model file";
            return ld.fail();
        }
    }

    const long failed = read_data(fileno(mf.f), reads, progress);
    if (failed >= 0) {
        mf.err = "tensor '" + reads[failed].name + "' is truncated in model file";
        return ld.fail();
    }
    // a file rewritten while it was read holds neither model
    if (!model_file_unchanged(mf)) {
        return ld.fail();
    }

    lines_printf(" done\n");
    lines_printf("%s: model size = %8.2f MB / num tensors = %d\n", name, total_size / 1024.0 / 1024.0,
           n_tensors);
    model_file_close(mf);
    return true;
}

} // namespace

FILE *model_lines() { return lines_set ? lines_stream : stdout; }

// Null silences the loaders' lines; passing stdout restores the default.
void model_set_lines(FILE *out) {
    lines_stream = out;
    lines_set = true;
}

bool model_memory_type(const std::string &name, ggml_type &type, std::string &why) {
    if (name == "f32" || name == "f16") {
        type = name == "f32" ? GGML_TYPE_F32 : GGML_TYPE_F16;
        return true;
    }
    why = "--kv-type must be f32 or f16, not '" + gpt_quote_text(name) + "'";
    return false;
}

bool model_load(const family &f, const std::string &path, family_model &model, gpt_vocab &vocab,
                int n_ctx, const model_progress &progress, int fd) {
    loader ld{f, family_loader_name(f), {}};
    const char *name = ld.name.c_str();
    lines_printf("%s: loading model from '%s' - please wait ...\n", name, path.c_str());

    if (!model_file_open(ld.mf, path, fd)) {
        return ld.fail();
    }

    model_hparams hp;
    if (!model_file_read_header(ld.mf, f, hp)) {
        return ld.fail();
    }
    hp.n_ctx = n_ctx;
    std::string derive_why;
    const bool derived = f.derive(hp, derive_why);
    model.hp = hp;

    // every header line comes before any check of its value
    for (size_t i = 0; i < f.header.size(); i++) {
        const family_field &field = f.header[i];
        if (field.real) {
            lines_printf("%s: %-7s = %g\n", name, field.label, family_real(hp.*field.value));
        } else {
            lines_printf("%s: %-7s = %d\n", name, field.label, hp.*field.value);
        }
        if (i == 0) {
            lines_printf("%s: %-7s = %d\n", name, "n_ctx", hp.n_ctx);
        }
    }
    for (const family_field &d : f.derived_lines) {
        lines_printf("%s: %-7s = %d\n", name, d.label, hp.*d.value);
    }
    if (f.single_part) {
        lines_printf("%s: %-7s = %d\n", name, "n_parts", 1);
    }

    if (!model_file_read_vocab(ld.mf, f, hp.n_vocab, &vocab, nullptr)) {
        return ld.fail();
    }

    ggml_type wtype;
    if (!family_weight_type(hp.f16, wtype)) {
        return ld.invalid(format("bad f16 value %d", hp.f16));
    }
    std::string why;
    if (!derived) {
        return ld.invalid(derive_why);
    }
    if (!family_check_header(f, hp, why)) {
        return ld.invalid(why);
    }
    if (!check_for_pass(ld, hp)) {
        return false;
    }

    const uint64_t ctx_size = family_ctx_estimate(f, hp, wtype, model.memory_type);
    const std::vector<model_tensor_plan> plan = family_plan(f, hp, wtype);
    lines_printf("%s: ggml ctx size = %6.2f MB\n", name, ctx_size / (1024.0 * 1024.0));
    if (!check_room(ld, plan, wtype)) {
        return false;
    }

    // The arena holds the estimate, or what the tensors measure when the
    // estimate's single-precision rounding and per-tensor allowance fall short.
    const uint64_t measured = family_weights_bytes(hp, plan, model.memory_type);
    if (measured == UINT64_MAX) {
        ld.mf.err = "ggml_init() failed";
        return ld.fail();
    }
    ggml_init_params params = {(size_t)std::max(ctx_size, measured), nullptr};
    ggml_context *ctx = ggml_init(params);
    if (ctx == nullptr) {
        ld.mf.err = "ggml_init() failed";
        return ld.fail();
    }
    model.ctx = ctx;
    model.generation = family_new_generation();

    if (!family_create_weights(model, hp, plan, ctx, why)) {
        ld.mf.err = "not enough memory for " + why;
        return ld.fail();
    }
    const size_t memory_size = ggml_nbytes(model.key_memory) + ggml_nbytes(model.value_memory);
    lines_printf("%s: memory_size = %8.2f MB, n_mem = %d\n", name, memory_size / 1024.0 / 1024.0,
           hp.n_layer * hp.n_ctx);

    if (f.single_part) {
        // the one part is the same file, from the first tensor record
        lines_printf("%s: loading model part %d/%d from '%s'\n", name, 1, 1, path.c_str());
        if (!model_file_reopen(ld.mf)) {
            return ld.fail();
        }
    }
    // the tensors a file written before they were kept in f16 holds in its
    // weight type
    std::map<const ggml_tensor *, ggml_type> older;
    for (const model_tensor_plan &t : plan) {
        if (t.type != wtype && t.entry->keep_f16) {
            older[model.tensors[t.name]] = wtype;
        }
    }
    return read_tensors(ld, model.tensors, older, progress);
}

// ---------------------------------------------------------------- writing

void model_sink_put(model_sink &out, const void *data, size_t n) {
    // A failed write makes ok false for good and turns later puts into no-ops, so writers can
    // check once at the end. Empty data returns early and never counts as a failure.
    if (!out.ok || n == 0) {
        return;
    }
    // Memory takes precedence when both targets are set.
    if (out.mem != nullptr) {
        out.mem->append((const char *)data, n);
    } else if (out.f == nullptr || fwrite(data, 1, n, out.f) != n) {
        out.ok = false;
        return;
    }
    out.written += n;
}

// Inverse of decode_i32: 513 is written as 01 02 00 00 on every host.
void model_sink_i32(model_sink &out, int32_t v) {
    const uint32_t u = (uint32_t)v;
    const unsigned char b[4] = {(unsigned char)(u & 0xFF), (unsigned char)((u >> 8) & 0xFF),
                                (unsigned char)((u >> 16) & 0xFF), (unsigned char)(u >> 24)};
    model_sink_put(out, b, 4);
}

// Writes fields in the order in which the reading functions expect them. vocab must have
// hp.n_vocab entries, because readers of a family without a stored count rely on the header alone.
void model_write_header(model_sink &out, const family &f, const model_hparams &hp,
                        const std::vector<std::string> &vocab) {
    model_sink_i32(out, (int32_t)MODEL_FILE_MAGIC);
    for (const family_field &field : f.header) {
        model_sink_i32(out, hp.*field.value);
    }
    if (f.counted_vocab) {
        model_sink_i32(out, (int32_t)vocab.size());
    }
    for (const std::string &t : vocab) {
        model_sink_i32(out, (int32_t)t.size());
        model_sink_put(out, t.data(), t.size());
    }
}

// Mirrors model_file_next_record: three integers, the extents, the name, then the data without
// padding. ne must hold at least n_dims values.
void model_write_tensor(model_sink &out, const std::string &name, int32_t n_dims,
                        const int32_t *ne, int32_t ftype, const void *data, size_t nbytes) {
    model_sink_i32(out, n_dims);
    model_sink_i32(out, (int32_t)name.size());
    model_sink_i32(out, ftype);
    for (int32_t i = 0; i < n_dims; i++) {
        model_sink_i32(out, ne[i]);
    }
    model_sink_put(out, name.data(), name.size());
    model_sink_put(out, data, nbytes);
}

namespace {

// splitmix64: plain integer arithmetic, the same sequence everywhere
struct writer_rng {
    uint64_t state;
    // uniform() uses the top 24 bits of this result, which a float holds exactly: 0 maps to -1,
    // 2^23 to 0 and 2^24 - 1 to 1 - 2^-23.
    uint64_t next() {
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }
    // uniform in [-1, 1), exactly representable
    float uniform() { return (float)(next() >> 40) * (1.0f / 8388608.0f) - 1.0f; }
};

bool ends_with(const std::string &s, const char *suffix) {
    const std::string t(suffix);
    // The length test comes first because the subtraction would wrap for a string shorter than the
    // suffix.
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Finds the file code by trying family_weight_type on each one, so the mapping is defined in one
// place. Returns -1 if none fits.
int32_t type_code(ggml_type type) {
    for (int32_t c = MODEL_F32; c <= MODEL_Q4_1; c++) {
        ggml_type t;
        if (family_weight_type(c, t) && t == type) {
            return c;
        }
    }
    return -1;
}

} // namespace

model_spec tiny_spec(const family &f, int32_t type) {
    model_spec s;
    s.fam = &f;
    s.hp = f.tiny;
    s.hp.f16 = type;
    return s;
}

model_spec tiny_spec(const std::string &family_name, int32_t type) {
    const family *f = family_find(family_name);
    if (f == nullptr) {
        return model_spec(); // no family: not valid
    }
    return tiny_spec(*f, type);
}

bool model_spec_valid(const model_spec &spec, std::string &why) {
    if (spec.fam == nullptr) {
        why = "no model family";
        return false;
    }
    model_hparams hp = spec.hp;
    if (!spec.fam->derive(hp, why) || !family_check_header(*spec.fam, hp, why)) {
        return false;
    }
    // a file the loaders would refuse is not written
    const eval_graph_counts &census = eval_graph_counts_of(*spec.fam, hp);
    if (!census.ok) {
        why = "not enough memory to measure the family's graph";
        return false;
    }
    const int max_layers = eval_max_layers(census);
    if (hp.n_layer > max_layers) {
        why = format("n_layer %d exceeds the %d layers a graph can hold", hp.n_layer, max_layers);
        return false;
    }
    return true;
}

// Makes the distinct texts t0, t1, t2 and so on; n of 0 or less gives an empty vocabulary.
std::vector<std::string> model_spec_vocab(int32_t n) {
    std::vector<std::string> vocab;
    for (int32_t i = 0; i < n; i++) {
        vocab.push_back("t" + std::to_string(i));
    }
    return vocab;
}

// Needs a spec with a family, as model_spec_valid checks. Values are drawn one per element in plan
// order from the spec's seed, so reordering the plan changes the weights of the tensors that move
// and those between them.
void model_write_spec(model_sink &out, const model_spec &spec) {
    const family &f = *spec.fam;
    model_hparams hp = spec.hp;
    std::string why;
    f.derive(hp, why);
    model_write_header(out, f, hp, model_spec_vocab(hp.n_vocab));

    ggml_type wtype = GGML_TYPE_F32;
    family_weight_type(hp.f16, wtype);

    writer_rng rng = {spec.seed};
    std::vector<float> values;
    std::vector<char> data;
    for (const model_tensor_plan &t : family_plan(f, hp, wtype)) {
        const size_t n = (size_t)t.ne0 * (size_t)t.ne1;
        values.resize(n);
        if (t.n_dims == 2) {
            // rows of unit-variance products: uniform in +-sqrt(3 / row length)
            const float a = std::sqrt(3.0f / (float)t.ne0);
            // Values uniform in +-a have variance a * a / 3, which is 1 / ne0 here. For rows of
            // 32, a is about 0.306 and the 32 variances add up to 1.
            for (float &v : values) {
                v = a * rng.uniform();
            }
        } else if (ends_with(t.name, "weight")) {
            // Gains fall between 0.75 and 1.25, close to the neutral value 1.
            for (float &v : values) {
                v = 1.0f + 0.25f * rng.uniform(); // layer-norm gains
            }
        } else {
            for (float &v : values) {
                v = 0.25f * rng.uniform(); // biases
            }
        }

        const size_t nbytes = n * ggml_type_size(t.type) / ggml_blck_size(t.type);
        data.resize(nbytes);
        // Rows are converted one at a time because quantised blocks do not cross row boundaries.
        // The division needs ne1 of at least 1, which is also the single row of a vector.
        const size_t row_bytes = nbytes / (size_t)t.ne1;
        for (int r = 0; r < t.ne1; r++) {
            const float *src = values.data() + (size_t)r * t.ne0;
            char *dst = data.data() + (size_t)r * row_bytes;
            switch (t.type) {
            case GGML_TYPE_F16:
                for (int i = 0; i < t.ne0; i++) {
                    const ggml_fp16_t h = ggml_fp32_to_fp16(src[i]);
                    memcpy(dst + 2 * i, &h, 2);
                }
                break;
            case GGML_TYPE_Q4_0: quantize_row_q4_0(src, dst, t.ne0); break;
            case GGML_TYPE_Q4_1: quantize_row_q4_1(src, dst, t.ne0); break;
            // Floats are copied in the host's byte order, unlike the integers, which
            // model_sink_i32 writes byte by byte.
            default: memcpy(dst, src, (size_t)t.ne0 * sizeof(float)); break;
            }
        }

        const int32_t ne[2] = {t.ne0, t.ne1};
        // The code is taken from the tensor's own type, since the plan may give a tensor a type
        // other than wtype.
        model_write_tensor(out, t.name, t.n_dims, ne, type_code(t.type), data.data(), nbytes);
    }
}

// Builds the whole file in memory, so the result takes as much space as the file would.
std::string model_bytes(const model_spec &spec) {
    std::string bytes;
    model_sink out;
    out.mem = &bytes;
    model_write_spec(out, spec);
    return bytes;
}
