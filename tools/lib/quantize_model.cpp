/*
 * Rewrites an f32 or f16 model file with its two-dimensional tensors packed as q4_0 or q4_1 and
 * the remaining tensors stored as f32. The input's description is read and checked in full before
 * any output exists. Tensors are then handled one at a time, from raw bytes through floats to
 * packed blocks, in their original order. Output goes to a temporary file that takes the final
 * name once it has been closed successfully.
 */
#include "quantize_model.h"

#include "safetensors.h"
#include "utils.h"
#include "utils/parse_number.h"

#include <cstring>
#include <vector>

namespace {

// Prints each of the 16 buckets as a share of their sum; an empty histogram prints zeros instead
// of dividing by zero.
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

bool quantize_model(const std::string &in, const std::string &out, model_family family,
                    int32_t qtype, FILE *log, std::string &err) {
    if (qtype != FTYPE_Q4_0 && qtype != FTYPE_Q4_1) {
        err = "the target type must be q4_0 or q4_1";
        return false;
    }
    model_info info;
    if (!model_read(in, family, info, err)) {
        return false;
    }
    if (info.header.ftype != FTYPE_F32 && info.header.ftype != FTYPE_F16) {
        err = "'" + in + "' has weights of type " + ftype_name(info.header.ftype) +
              ": only f32 and f16 model files can be quantized";
        return false;
    }
    // Each record carries its own type, so the header's type alone isn't enough. Checking all
    // records up front means an unsuitable model is refused before the temporary file is created.
    // Rows must divide into blocks of 32: 4096 passes, 100 does not.
    for (const model_record &r : info.records) {
        if (r.ftype != FTYPE_F32 && r.ftype != FTYPE_F16) {
            err = "tensor '" + gpt_quote_text(r.name) + "' is already of type " + ftype_name(r.ftype);
            return false;
        }
        if (r.n_dims == 2 && r.ne[0] % 32 != 0) {
            err = "tensor '" + gpt_quote_text(r.name) + "' has rows of " + std::to_string(r.ne[0]) +
                  " elements, not a multiple of 32";
            return false;
        }
    }
    FILE *src = fopen(in.c_str(), "rb");
    if (!src) {
        err = "cannot open '" + in + "'";
        return false;
    }
    const std::string tmp = out + ".tmp";
    FILE *dst = fopen(tmp.c_str(), "wb");
    if (!dst) {
        fclose(src);
        err = "cannot create '" + tmp + "'";
        return false;
    }
    // Usable just while both files are open, because it closes them; the failure paths after the
    // loop clean up by hand.
    auto fail = [&](const std::string &what) {
        fclose(src);
        fclose(dst);
        remove(tmp.c_str());
        err = what;
        return false;
    };
    model_header h = info.header;
    // The header announces the type of the matrices, though vectors stay f32 in their own records.
    h.ftype = qtype;
    if (!model_write_header(dst, h, info.vocab)) {
        return fail("cannot write '" + tmp + "'");
    }
    // Declared outside the loop so that their storage is reused from tensor to tensor.
    std::vector<uint8_t> raw;
    std::vector<float> values;
    std::vector<uint8_t> packed;
    int64_t total_hist[16] = {0};
    uint64_t size_in = 0, size_out = 0;
    for (const model_record &r : info.records) {
        raw.resize(r.nbytes);
        if (fseeko(src, (off_t)r.offset, SEEK_SET) != 0 ||
            (r.nbytes && fread(raw.data(), 1, r.nbytes, src) != r.nbytes)) {
            return fail("cannot read tensor '" + r.name + "' of '" + in + "'");
        }
        const size_t n = (size_t)r.ne[0] * (size_t)r.ne[1];
        values.resize(n);
        st_to_f32(r.ftype == FTYPE_F32 ? "F32" : "F16", raw.data(), n, values.data());
        // Defaults for tensors that aren't two-dimensional. An f16 vector of 1024 elements
        // therefore grows from 2048 to 4096 bytes.
        int32_t type = FTYPE_F32;
        const void *data = values.data();
        size_t bytes = n * sizeof(float);
        int64_t hist[16] = {0};
        if (r.n_dims == 2) {
            type = qtype;
            uint64_t qbytes = 0;
            ftype_nbytes(qtype, r.ne[0], (int64_t)n, qbytes);
            packed.assign(qbytes, 0);
            // The quantizer's return value becomes the size of the record, and hist receives this
            // tensor's bucket counts.
            bytes = qtype == FTYPE_Q4_0
                        ? ggml_quantize_q4_0(values.data(), packed.data(), (int)n, r.ne[0], 32, hist)
                        : ggml_quantize_q4_1(values.data(), packed.data(), (int)n, r.ne[0], 32, hist);
            data = packed.data();
            for (int k = 0; k < 16; k++) {
                total_hist[k] += hist[k];
            }
        }
        if (!model_write_tensor(dst, r.name, r.n_dims, r.ne[0], r.ne[1], type, data, bytes)) {
            return fail("cannot write '" + tmp + "'");
        }
        size_in += r.nbytes;
        size_out += bytes;
        if (log) {
            fprintf(log, "%-48s [%6d, %6d] %-4s -> %-4s %9.3f MB -> %9.3f MB", r.name.c_str(),
                    r.ne[0], r.ne[1], ftype_name(r.ftype), ftype_name(type), r.nbytes / 1048576.0,
                    bytes / 1048576.0);
            if (r.n_dims == 2) {
                fprintf(log, " | hist:");
                print_hist(log, hist);
            } else {
                fprintf(log, "\n");
            }
        }
    }
    fclose(src);
    // Buffered data may reach the disk only at this point, so a full disk can first show up as a
    // failed close. It has to be checked before the rename, or a truncated model could take the
    // final name.
    if (fclose(dst) != 0) {
        remove(tmp.c_str());
        err = "cannot write '" + tmp + "'";
        return false;
    }
    if (rename(tmp.c_str(), out.c_str()) != 0) {
        remove(tmp.c_str());
        err = "cannot rename '" + tmp + "' to '" + out + "'";
        return false;
    }
    // Both sizes count tensor data alone, without header, vocabulary or record descriptions, in
    // units of 1048576 bytes.
    if (log) {
        fprintf(log, "tensors: %zu\n", info.records.size());
        fprintf(log, "original size  = %9.3f MB\n", size_in / 1048576.0);
        fprintf(log, "quantized size = %9.3f MB\n", size_out / 1048576.0);
        fprintf(log, "hist:");
        print_hist(log, total_hist);
    }
    return true;
}
