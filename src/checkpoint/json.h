// The tools' JSON reading, on nlohmann-json: documents from outside (a
// checkpoint's config.json and index, tokenizer files, safetensors headers)
// are read with limits that keep a hostile document from costing more than
// its size: nesting at most 512 levels deep, and no key twice in one object
// (which would otherwise keep only the last of the two values, silently).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using json = nlohmann::json;

constexpr int json_max_depth = 512;

// Parses a whole document; err is one line (the position, for a syntax error).
bool json_parse_text(const std::string &text, json &out, std::string &err);

// Reads and parses a file, which must be a regular file of at most limit
// bytes; err names the file on failure.
bool json_read_file(const std::string &path, uint64_t limit, json &out, std::string &err);

// The member of an object under key, or nullptr (also when v is no object).
const json *json_member(const json &v, const char *key);

// The value of a JSON integer (a number written without fraction or
// exponent) within the range of int64_t; false for anything else.
bool json_integer(const json &v, int64_t &out);
