// Reading and writing safetensors files: an 8-byte little-endian header
// length, a JSON header mapping each tensor name to its dtype, shape and byte
// range, then the raw little-endian tensor data.
#pragma once

#include "utils/file_io.h"

#include <cstdint>
#include <string>
#include <vector>

struct st_tensor {
    std::string name;
    std::string dtype;          // as written, e.g. "F32", "BF16"
    std::vector<int64_t> shape; // outermost first
    uint64_t offset = 0;        // absolute byte offset of the data in the file
    uint64_t size = 0;          // data bytes
};

struct st_file {
    std::string path;
    file_descriptor file; // open from st_open on: the data is read from what was checked
    uint64_t file_size = 0;
    std::vector<st_tensor> tensors; // by name
};

// Bytes per element of a dtype name, 0 for an unknown one.
size_t st_dtype_size(const std::string &dtype);

// Opens the file (a regular file) and reads and checks the header: shapes and
// offsets are integers, every byte range lies inside the file's data section,
// no two ranges overlap, and for every known dtype the range holds exactly
// the elements of the shape.
bool st_open(const std::string &path, st_file &file, std::string &err);

// Reads one tensor's data bytes.
bool st_read(const st_file &file, const st_tensor &t, std::vector<uint8_t> &data,
             std::string &err);

// Reads n bytes of one tensor's data from byte from on (within its data).
bool st_read_part(const st_file &file, const st_tensor &t, uint64_t from, size_t n,
                  std::vector<uint8_t> &data, std::string &err);

struct st_entry {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    std::vector<uint8_t> data;
};

// Writes the tensors' data back to back in the given order (the header lists
// them by name).
bool st_write(const std::string &path, const std::vector<st_entry> &tensors, std::string &err);

// ---------------------------------------------------------------- element conversions

float bf16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float f); // round to nearest even, NaN kept quiet
float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f); // the library's rounding: nearest, ties to even

// Converts n elements of a F32, F16 or BF16 buffer to f32. False for other dtypes.
bool st_to_f32(const std::string &dtype, const uint8_t *src, size_t n, float *dst);
