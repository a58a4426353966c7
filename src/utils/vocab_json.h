// The JSON vocabulary scanner on text already in memory: json_parse reads the
// file and hands its bytes here.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The flat object of string keys and integer values in text, read as
// json_parse reads a file's contents.
std::map<std::string, int32_t> json_parse_text(const std::string &text);
