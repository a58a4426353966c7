// A strict JSON reader (RFC 8259) for checkpoint configuration, tokenizer and
// index files. Strings are returned as UTF-8; objects keep their members in
// file order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct json_value {
    enum kind_t { null_t, bool_t, number_t, string_t, array_t, object_t };

    kind_t kind = null_t;
    bool boolean = false;
    double number = 0.0;
    std::string text; // a string's contents, or a number as written
    std::vector<json_value> items;
    std::vector<std::pair<std::string, json_value>> members;

    bool is_null() const { return kind == null_t; }
    bool is_bool() const { return kind == bool_t; }
    bool is_number() const { return kind == number_t; }
    bool is_string() const { return kind == string_t; }
    bool is_array() const { return kind == array_t; }
    bool is_object() const { return kind == object_t; }

    // The member with this key (the last one if the key repeats), or nullptr;
    // nullptr also when this is not an object.
    const json_value *find(const std::string &key) const;
};

// Integer value of a number written without fraction or exponent, or of any
// number whose value is a whole number in range. False otherwise.
bool json_to_int64(const json_value &v, int64_t &out);

// Parses a whole document. On failure err holds a message with the line and
// column of the fault.
bool json_parse_text(const std::string &text, json_value &out, std::string &err);

// Reads and parses a file, which must be a regular file of at most limit
// bytes; err names the file on failure.
bool json_read_file(const std::string &path, uint64_t limit, json_value &out, std::string &err);

// Appends s as a JSON string: quotes, the two escapes the format requires
// and \u00XX for control bytes; other bytes as they are.
void json_write_string(std::string &out, const std::string &s);
