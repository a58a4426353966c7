/*
 * Reads and writes safetensors files: an 8-byte header length, a JSON header, then the tensor
 * data. st_open does the checking, turning each header entry into a tensor with an absolute offset
 * that lies inside the file. st_read and st_read_part then need only that offset and the
 * descriptor kept open in st_file. st_write lays out the same format from tensors in memory. The
 * conversions at the end take stored values to and from f32.
 */
#include "checkpoint/safetensors.h"

#include "checkpoint/json.h"
#include "utils/parse_number.h"

#include "ggml/half.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

// Gives 0 for a dtype it does not know. st_open takes that as no size to check against, so a file
// with such a tensor can still be opened.
size_t st_dtype_size(const std::string &d) {
    if (d == "F64" || d == "I64" || d == "U64") return 8;
    if (d == "F32" || d == "I32" || d == "U32") return 4;
    if (d == "F16" || d == "BF16" || d == "I16" || d == "U16") return 2;
    if (d == "I8" || d == "U8" || d == "BOOL" || d == "F8_E4M3" || d == "F8_E5M2") return 1;
    return 0;
}

// Puts the number together from the last byte down, whatever the byte order of the host: 10 01
// followed by zeros gives 0x0110, or 272.
static uint64_t read_le64(const unsigned char *b) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; k--) {
        v = (v << 8) | b[k];
    }
    return v;
}

bool st_open(const std::string &path, st_file &file, std::string &err) {
    // Starts from an empty st_file, so tensors from an earlier open do not mix with the new ones.
    file = st_file();
    file.path = path;
    if (!open_regular_file(path, file.file, file.file_size, err)) {
        return false;
    }
    const std::string where = in_quotes(path) + ": ";
    // Also keeps file_size - 8 below from wrapping around.
    if (file.file_size < 8) {
        err = where + "too short for a safetensors header";
        return false;
    }
    unsigned char lenbuf[8];
    if (!read_at(file.file.fd, 0, lenbuf, 8)) {
        err = where + "cannot read the header length";
        return false;
    }
    const uint64_t hlen = read_le64(lenbuf);
    // headers of real checkpoints are a few hundred kilobytes at most
    const uint64_t max_header = 100u << 20;
    // Compared by subtraction, since 8 + hlen could overflow for a huge length. This has to come
    // before the string of hlen bytes is allocated.
    if (hlen > file.file_size - 8 || hlen > max_header) {
        err = where + "header length " + std::to_string(hlen) + " exceeds the file";
        return false;
    }
    std::string header(hlen, '\0');
    if (!read_at(file.file.fd, 8, &header[0], hlen)) {
        err = where + "cannot read the header";
        return false;
    }
    json root;
    std::string jerr;
    if (!json_parse_text(header, root, jerr)) {
        err = where + "bad header: " + jerr;
        return false;
    }
    if (!root.is_object()) {
        err = where + "header is not a JSON object";
        return false;
    }
    const uint64_t data_start = 8 + hlen;
    const uint64_t data_size = file.file_size - data_start;
    for (const auto &m : root.items()) {
        if (m.key() == "__metadata__") {
            continue;
        }
        const std::string tw = where + "tensor " + in_quotes(m.key()) + ": ";
        const json &e = m.value();
        const json *dt = json_member(e, "dtype");
        const json *sh = json_member(e, "shape");
        const json *off = json_member(e, "data_offsets");
        // json_member gives nullptr when the entry is not an object, so that case ends in this
        // error too.
        if (!dt || !dt->is_string() || !sh || !sh->is_array() || !off || !off->is_array() ||
            off->size() != 2) {
            err = tw + "needs a dtype, a shape and two data_offsets";
            return false;
        }
        st_tensor t;
        t.name = m.key();
        t.dtype = dt->get<std::string>();
        // Starting at 1 makes an empty shape a scalar with one value.
        uint64_t count = 1;
        for (const json &d : *sh) {
            int64_t x;
            if (!json_integer(d, x) || x < 0) {
                err = tw + "the shape must list non-negative integers";
                return false;
            }
            t.shape.push_back(x);
            // Tests by division before multiplying, so count cannot wrap to a small number that
            // happens to match the data size. A zero dimension skips the division and makes count
            // 0.
            if (x != 0 && count > std::numeric_limits<uint64_t>::max() / (uint64_t)x) {
                err = tw + "shape too large";
                return false;
            }
            count *= (uint64_t)x;
        }
        int64_t b, en;
        if (!json_integer((*off)[0], b) || !json_integer((*off)[1], en)) {
            err = tw + "data_offsets must be two integers";
            return false;
        }
        // With 0 <= b <= en established, checking en against data_size bounds both ends, and the
        // casts below cannot turn a negative number into a large one.
        if (b < 0 || en < b || (uint64_t)en > data_size) {
            err = tw + "data_offsets outside the file";
            return false;
        }
        // Offsets in the header count from the end of the header. With hlen 120 the data starts at
        // 128, so data_offsets [16, 48] give offset 144 and size 32, which fits an F32 tensor of
        // shape [2, 4].
        t.offset = data_start + (uint64_t)b;
        t.size = (uint64_t)(en - b);
        const size_t es = st_dtype_size(t.dtype);
        if (es != 0 && (count > std::numeric_limits<uint64_t>::max() / es || count * es != t.size)) {
            err = tw + "data size " + std::to_string(t.size) + " does not match its shape and dtype";
            return false;
        }
        file.tensors.push_back(std::move(t));
    }
    // no two tensors share a byte (empty ones hold none)
    std::vector<const st_tensor *> by_offset;
    for (const st_tensor &t : file.tensors) {
        if (t.size > 0) {
            by_offset.push_back(&t);
        }
    }
    // The pointers go into file.tensors, which must not grow while they are in use.
    std::sort(by_offset.begin(), by_offset.end(),
              [](const st_tensor *x, const st_tensor *y) { return x->offset < y->offset; });
    // Once sorted, any overlap shows up between neighbours. Ranges 0-16 and 8-24 fail, as 16 > 8;
    // 0-16 and 16-24 only touch and pass. Gaps are accepted.
    for (size_t i = 1; i < by_offset.size(); i++) {
        const st_tensor &p = *by_offset[i - 1], &q = *by_offset[i];
        if (p.offset + p.size > q.offset) {
            err = where + "tensors " + in_quotes(p.name) + " and " + in_quotes(q.name) + " overlap";
            return false;
        }
    }
    return true;
}

bool st_read(const st_file &file, const st_tensor &t, std::vector<uint8_t> &data,
             std::string &err) {
    return st_read_part(file, t, 0, (size_t)t.size, data, err);
}

bool st_read_part(const st_file &file, const st_tensor &t, uint64_t from, size_t n,
                  std::vector<uint8_t> &data, std::string &err) {
    data.resize(n);
    // from is relative to the tensor. It is tested first so that t.size - from cannot wrap, and a
    // part cannot reach into the next tensor.
    if (from > t.size || n > t.size - from || !read_at(file.file.fd, t.offset + from, data.data(), n)) {
        err = in_quotes(file.path) + ": cannot read the data of tensor " + in_quotes(t.name);
        return false;
    }
    return true;
}

bool st_write(const std::string &path, const std::vector<st_entry> &tensors, std::string &err) {
    json header = json::object();
    uint64_t pos = 0;
    for (const st_entry &t : tensors) {
        if (header.contains(t.name)) {
            err = "tensor " + in_quotes(t.name) + " is given twice";
            return false;
        }
        // Offsets follow the order of the entries: 12 and 4 bytes get [0, 12] and [12, 16]. The
        // data loop below must keep that order, although the JSON object sorts its keys by name.
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {pos, pos + t.data.size()}}};
        pos += t.data.size();
    }
    std::string h;
    try {
        // dump throws on text that is not UTF-8; doing this before fopen means no file is created
        // in that case.
        h = header.dump();
    } catch (const json::exception &) {
        err = "a tensor name or dtype is not UTF-8";
        return false;
    }
    // Pads with spaces, which JSON allows at the end, so that the data starts at a multiple of 8.
    // A header of 61 bytes becomes 64 and the data starts at 72. The length is taken after this,
    // so it counts the padding.
    while (h.size() % 8 != 0) {
        h += ' ';
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        err = "cannot create " + in_quotes(path) + ": " + strerror(errno);
        return false;
    }
    unsigned char lenbuf[8];
    const uint64_t n = h.size();
    for (int k = 0; k < 8; k++) {
        lenbuf[k] = (unsigned char)(n >> (8 * k));
    }
    bool ok = fwrite(lenbuf, 1, 8, f) == 8 && fwrite(h.data(), 1, h.size(), f) == h.size();
    for (const st_entry &t : tensors) {
        // (an empty tensor may have no buffer at all)
        ok = ok && (t.data.empty() || fwrite(t.data.data(), 1, t.data.size(), f) == t.data.size());
    }
    // fclose comes first in the test so that it runs after a failed write too. Buffered data may
    // fail only at this point.
    if (fclose(f) != 0 || !ok) {
        err = "cannot write " + in_quotes(path) + ": " + strerror(errno);
        return false;
    }
    return true;
}

// A bf16 is the upper half of an f32, so 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_to_f32(uint16_t h) { return ggml_bits_fp32((uint32_t)h << 16); }

uint16_t f32_to_bf16(float f) {
    const uint32_t u = ggml_fp32_bits(f);
    // NaN is handled apart, since the rounding below could carry out of it. Setting 0x40 keeps it
    // a NaN: 0x7F800001 cut to its upper half would be 0x7F80, infinity, and becomes 0x7FC0
    // instead.
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
        return (uint16_t)((u >> 16) | 0x40);
    }
    // Rounds to nearest, ties to even. The tie 0x3F808000 has an even upper half and stays 0x3F80;
    // 0x3F818000 has an odd one, gets 1 more and becomes 0x3F82.
    return (uint16_t)((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

float f16_to_f32(uint16_t h) { return ggml_compute_fp16_to_fp32(h); }

uint16_t f32_to_f16(float f) { return ggml_compute_fp32_to_fp16(f); }

// n counts values, not bytes. Any dtype but these three returns false and leaves dst untouched.
bool st_to_f32(const std::string &dtype, const uint8_t *src, size_t n, float *dst) {
    if (dtype == "F32") {
        if (n > 0) { // an empty tensor may come with no buffers at all
            std::memcpy(dst, src, n * 4);
        }
        return true;
    }
    if (dtype == "F16" || dtype == "BF16") {
        const bool bf = dtype == "BF16";
        for (size_t i = 0; i < n; i++) {
            // Joined byte by byte, low byte first, so src needs no alignment. Bytes 00 3C make
            // 0x3C00, which is 1.0 as F16 but 0.0078125 as BF16.
            const uint16_t h = (uint16_t)(src[2 * i] | (src[2 * i + 1] << 8));
            dst[i] = bf ? bf16_to_f32(h) : f16_to_f32(h);
        }
        return true;
    }
    return false;
}
