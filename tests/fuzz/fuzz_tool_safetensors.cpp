// The safetensors reader on arbitrary file bytes: it either refuses the file
// with a message or describes tensors whose byte ranges lie inside the data
// section and, for known dtypes, hold exactly their shape; every described
// tensor can then be read (and converted when it is F32, F16 or BF16), and
// writing the tensors out again gives a file that reads back the same.
#include "fuzz_file.h"
#include "checkpoint/safetensors.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = fuzz_write_file(fuzz_memory_file("safetensors"), data, size);
    st_file file;
    std::string err;
    if (!st_open(path, file, err)) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(file.file_size == size);

    std::vector<st_entry> entries;
    for (const st_tensor &t : file.tensors) {
        FUZZ_CHECK(t.offset >= 8 && t.offset <= size && t.size <= size - t.offset);
        uint64_t count = 1;
        for (int64_t d : t.shape) {
            FUZZ_CHECK(d >= 0);
            count *= (uint64_t)d;
        }
        const size_t es = st_dtype_size(t.dtype);
        FUZZ_CHECK(es == 0 || count * es == t.size);

        st_entry e;
        FUZZ_CHECK(st_read(file, t, e.data, err));
        FUZZ_CHECK(e.data.size() == t.size);
        FUZZ_CHECK(t.size == 0 || memcmp(e.data.data(), data + t.offset, t.size) == 0);
        if (t.dtype == "F32" || t.dtype == "F16" || t.dtype == "BF16") {
            std::vector<float> values(count);
            FUZZ_CHECK(st_to_f32(t.dtype, e.data.data(), count, values.data()));
        }
        e.name = t.name;
        e.dtype = t.dtype;
        e.shape = t.shape;
        entries.push_back(std::move(e));
    }

    fuzz_file &copy = fuzz_memory_file("safetensors-copy");
    fuzz_write_file(copy, nullptr, 0);
    FUZZ_CHECK(st_write(copy.path, entries, err));
    st_file back;
    FUZZ_CHECK(st_open(copy.path, back, err));
    FUZZ_CHECK(back.tensors.size() == entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        const st_tensor &t = back.tensors[i];
        FUZZ_CHECK(t.name == entries[i].name && t.dtype == entries[i].dtype &&
                   t.shape == entries[i].shape && t.size == entries[i].data.size());
        std::vector<uint8_t> bytes;
        FUZZ_CHECK(st_read(back, t, bytes, err));
        FUZZ_CHECK(bytes == entries[i].data);
    }
    return 0;
}
