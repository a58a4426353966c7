/*
 * Rewrites a model file with 4-bit matrices in one pass over its records. The type, family and row
 * lengths are checked first, so that a refused input costs no output. Then the new header is
 * written, and each record is read in parts, widened to floats and either packed by ggml or passed
 * to weight_writer. Both ways end in one model_sink, whose ok flag gathers write failures. The
 * output files take their final places only after the last record.
 */
#include "checkpoint/quantize_model.h"

#include "checkpoint/checkpoint.h"
#include "utils/file_io.h"
#include "checkpoint/safetensors.h"
#include "text/text_tokenizer.h"
#include "ggml.h"
#include "utils.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints each of the 16 codes' share of the total, so 5 of 20 shows as 0.250. With nothing counted
// it prints zeros instead of dividing by zero.
void print_hist(FILE *log, const int64_t *hist) {
    int64_t sum = 0;
    for (int k = 0; k < 16; k++) {
        sum += hist[k];
    }
    for (int k = 0; k < 16; k++) {
        fprintf(log, " %5.3f", sum ? (double)hist[k] / (double)sum : 0.0);
    }
    fprintf(log, "\n");
}

} // namespace

bool quantize_model(const std::string &in, const std::string &out, const family *given,
                    int32_t qtype, FILE *log, std::string &err,
                    const std::function<void(uint64_t, uint64_t)> &progress) {
    if (qtype != MODEL_Q4_0 && qtype != MODEL_Q4_1) {
        err = "the target type must be q4_0 or q4_1";
        return false;
    }
    // the input is checked before it is read (a FIFO would block the reader),
    // and all of it is read through that descriptor
    file_descriptor src;
    uint64_t src_size = 0;
    if (!open_regular_file(in, src, src_size, err)) {
        return false;
    }
    // the family is the file's; one given that is not would read as
    // nonsense: say which it is
    std::string why;
    // The reason goes to why and not to err, because an unrecognized file is an error only when no
    // family was given. With one given, model_read has to make sense of the file.
    const family *seen = model_file_family(in, why, src.fd);
    if (given == nullptr && seen == nullptr) {
        err = why;
        return false;
    }
    // Families are compared by address, so given must point to the same object that
    // model_file_family returns, not to a copy of it.
    if (given != nullptr && seen != nullptr && seen != given) {
        err = in_quotes(in) + " looks like a " + seen->name + " model file (from its tensor names), not " +
              given->name;
        return false;
    }
    const family &fam = given != nullptr ? *given : *seen;
    model_info info;
    if (!model_read(in, fam, info, err, src.fd)) {
        return false;
    }
    if (info.hp.f16 != MODEL_F32 && info.hp.f16 != MODEL_F16) {
        err = in_quotes(in) + " has weights of type " + model_type_name(info.hp.f16) +
              ": only f32 and f16 model files can be quantized";
        return false;
    }
    // The type in the header does not settle the type of each record, so every one is looked at
    // before the output is opened.
    for (const model_info::record &entry : info.records) {
        const model_record &r = entry.rec;
        if (r.ftype != MODEL_F32 && r.ftype != MODEL_F16) {
            err = "tensor '" + gpt_quote_text(r.name) + "' is already of type " + model_type_name(r.ftype);
            return false;
        }
        // ne[0] is the row length, and rows are packed in blocks of 32 values that may not run
        // into the next row. A row of 4096 passes; one of 4100 leaves 4 over and is refused. The
        // matrices kept in f16 are not known yet, so they must meet this too.
        if (r.n_dims == 2 && r.ne[0] % 32 != 0) {
            err = "tensor '" + gpt_quote_text(r.name) + "' has rows of " + std::to_string(r.ne[0]) +
                  " elements, not a multiple of 32";
            return false;
        }
    }
    output_file dst;
    if (!dst.open(out, {in}, err)) {
        return false;
    }
    // the tokenizer beside the model goes with it, as it is
    const std::string sidecar_in = sidecar_path(in), sidecar_out = sidecar_path(out);
    struct stat st;
    // Any stat failure counts as having no sidecar. One that is found but cannot be read ends the
    // run below, so a tokenizer is not dropped unnoticed.
    const bool has_sidecar = stat(sidecar_in.c_str(), &st) == 0;
    std::string sidecar;
    output_file dst_sidecar;
    if (has_sidecar) {
        if (!read_regular_file(sidecar_in, sidecar_limit, sidecar, err) ||
            !dst_sidecar.open(sidecar_out, {in, sidecar_in}, err)) {
            return false;
        }
        // Written before the weights, so that a failure here shows up before the long work starts.
        if (fwrite(sidecar.data(), 1, sidecar.size(), dst_sidecar.stream()) != sidecar.size()) {
            err = dst_sidecar.write_error();
            return false;
        }
    }
    model_hparams h = info.hp;
    h.f16 = qtype;
    // the matrices the family keeps in f16 beside 4-bit ones
    std::set<std::string> kept_f16;
    {
        // derive gets a copy, so whatever it changes stays out of the header written from h. If it
        // fails, the reason is dropped and kept_f16 stays empty: every 2-D record then goes to the
        // 4-bit type.
        model_hparams hp = h;
        std::string why;
        ggml_type wtype = GGML_TYPE_F32;
        // (a header of more layers than the file has records plans nothing)
        if (hp.n_layer >= 0 && (size_t)hp.n_layer <= info.records.size() && fam.derive(hp, why) &&
            family_weight_type(qtype, wtype)) {
            for (const model_tensor_plan &t : family_plan(fam, hp, wtype)) {
                if (t.type == GGML_TYPE_F16) {
                    kept_f16.insert(t.name);
                }
            }
        }
    }
    model_sink sink;
    sink.f = dst.stream();
    model_write_header(sink, fam, h, info.vocab);
    if (!sink.ok) {
        err = dst.write_error();
        return false;
    }
    // a record goes a group of rows at a time (4-bit blocks never span
    // rows): no more than a few megabytes of it are in memory at once
    constexpr size_t part_values = 1u << 20;
    std::vector<uint8_t> raw;
    std::vector<float> values;
    std::vector<uint8_t> packed;
    weight_writer writer(sink);
    int64_t total_hist[16] = {0};
    // size_in and size_out grow by whole finished records; to_read is the fixed total that
    // progress is measured against.
    uint64_t size_in = 0, size_out = 0, to_read = 0;
    for (const model_info::record &entry : info.records) {
        to_read += entry.nbytes;
    }
    for (const model_info::record &entry : info.records) {
        const model_record &r = entry.rec;
        const uint64_t nbytes = entry.nbytes;
        const size_t n = (size_t)r.ne[0] * (size_t)r.ne[1];
        if (r.offset + nbytes > src_size) {
            err = "cannot read tensor " + in_quotes(r.name) + " of " + in_quotes(in);
            return false;
        }
        // Only 2-D records can be packed. The test on n_dims comes first, so a vector stays f32
        // whatever its name.
        const int32_t type = r.n_dims != 2                    ? MODEL_F32
                             : kept_f16.count(r.name.c_str()) != 0 ? MODEL_F16
                                                                   : qtype;
        // the record's header; its data follows
        model_write_tensor(sink, r.name, r.n_dims, r.ne, type, nullptr, 0);
        const size_t esize = r.ftype == MODEL_F32 ? 4 : 2;
        // Whole rows per part, and at least one. Rows of 4096 give 1048576 / 4096 = 256 rows a
        // part; a row of 3000000 gives 0, which is raised to 1, so that the loop below still moves
        // forward.
        const size_t part = std::max<size_t>(1, part_values / (size_t)r.ne[0]) * (size_t)r.ne[0];
        uint64_t bytes = 0;
        int64_t hist[16] = {0};
        for (size_t first = 0; first < n; first += part) {
            const size_t m = std::min(part, n - first);
            raw.resize(m * esize);
            // Reads at an absolute position, so nothing here depends on where an earlier read left
            // the descriptor.
            if (!read_at(src.fd, r.offset + first * esize, raw.data(), raw.size())) {
                err = "cannot read tensor " + in_quotes(r.name) + " of " + in_quotes(in);
                return false;
            }
            values.resize(m);
            // f16 input is widened to f32 as well, so the code below has one kind of source to
            // deal with.
            st_to_f32(r.ftype == MODEL_F32 ? "F32" : "F16", raw.data(), m, values.data());
            if (type == qtype) {
                uint64_t qbytes = 0;
                model_type_nbytes(qtype, r.ne[0], (int64_t)m, qbytes);
                packed.assign(qbytes, 0);
                // m is a whole number of rows, also in the last part, since part and n are both
                // multiples of ne[0]. It is at most 2^20 or a single row, so it fits an int. hist
                // adds up over the parts of the record.
                const size_t made =
                    qtype == MODEL_Q4_0 ? ggml_quantize_q4_0(values.data(), packed.data(), (int)m, r.ne[0], 32, hist)
                                        : ggml_quantize_q4_1(values.data(), packed.data(), (int)m, r.ne[0], 32, hist);
                model_sink_put(sink, packed.data(), made);
                bytes += made;
            } else {
                bytes += writer.put(values.data(), m, type);
            }
            // Covers the record's header as well as this part's data, because the sink only
            // remembers that a write failed. Testing it for each part stops a full disk early.
            if (!sink.ok) {
                err = dst.write_error();
                return false;
            }
            if (progress) {
                // Finished records, plus what came before this part, plus the part itself. In the
                // first record, if f16, a full second part reports 2097152 + 2097152 = 4194304
                // bytes.
                progress(size_in + first * esize + raw.size(), to_read);
            }
        }
        for (int k = 0; k < 16; k++) {
            total_hist[k] += hist[k];
        }
        size_in += nbytes;
        size_out += bytes;
        if (!progress && log) {
            fprintf(log, "%-48s [%6d, %6d] %-4s -> %-4s %9.3f MB -> %9.3f MB", r.name.c_str(),
                    r.ne[0], r.ne[1], model_type_name(r.ftype), model_type_name(type), nbytes / 1048576.0,
                    bytes / 1048576.0);
            if (type == qtype) {
                fprintf(log, " | hist:");
                print_hist(log, hist);
            } else {
                fprintf(log, "\n");
            }
        }
    }
    // Flushed before the commits, so that a log that cannot be written stops the run while the old
    // files are still in place.
    if (log && fflush(log) != 0) {
        err = std::string("cannot write the progress lines: ") + strerror(errno);
        return false;
    }
    // both on the disk before either replaces what was there; an older
    // sidecar is not left beside the new model
    if (!dst.sync(err) || (has_sidecar && !dst_sidecar.sync(err)) || !dst.commit(err)) {
        return false;
    }
    if (has_sidecar && !dst_sidecar.commit(err)) {
        unlink(sidecar_out.c_str());
        return false;
    }
    if (!has_sidecar) {
        // True only if a file was really removed, so that the note below does not speak of a
        // removal that did not happen.
        const bool stale = unlink(sidecar_out.c_str()) == 0;
        fprintf(stderr, "quantize: note: %s has no tokenizer beside it (%s)%s: a text program needs --tokenizer for %s\n",
                in_quotes(in).c_str(), in_quotes(sidecar_in).c_str(),
                stale ? (", so the one at " + in_quotes(sidecar_out) + " was removed").c_str() : "",
                in_quotes(out).c_str());
    }
    // The sizes count tensor data alone, without the file header, vocabulary or record headers.
    // The last histogram covers just the records that were packed.
    if (log) {
        fprintf(log, "tensors: %zu\n", info.records.size());
        fprintf(log, "original size  = %9.3f MB\n", size_in / 1048576.0);
        fprintf(log, "quantized size = %9.3f MB\n", size_out / 1048576.0);
        fprintf(log, "hist:");
        print_hist(log, total_hist);
        fprintf(log, "wrote %s: %zu tensors of a %s model, %.3f MB of weights\n", in_quotes(out).c_str(),
                info.records.size(), fam.name, size_out / 1048576.0);
        if (has_sidecar) {
            fprintf(log, "wrote %s: the tokenizer\n", in_quotes(sidecar_out).c_str());
        }
    }
    return true;
}
