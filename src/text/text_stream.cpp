#include "text/text_stream.h"

#include <algorithm>

namespace {

// The length of the UTF-8 sequence a lead byte starts (2 to 4), or 0 for a
// byte that starts none.
int sequence_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether b may follow the lead byte lead as its second byte (the lead bytes
// that would otherwise give overlong forms, surrogates or code points beyond
// U+10FFFF allow only part of the continuation range).
bool second_byte_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed character at text[p], or 0; valid_prefix
// receives how many of its bytes were well-formed before it failed.
size_t character_at(const std::string &text, size_t p, size_t &valid_prefix) {
    const unsigned char b = (unsigned char)text[p];
    valid_prefix = 0;
    if (b < 0x80) {
        return 1;
    }
    const int len = sequence_length(b);
    if (len == 0) {
        return 0;
    }
    size_t k = 1;
    while (k < (size_t)len && p + k < text.size()) {
        const unsigned char c = (unsigned char)text[p + k];
        if (k == 1 ? !second_byte_ok(b, c) : !continuation(c)) {
            break;
        }
        k++;
    }
    valid_prefix = k;
    return k == (size_t)len ? k : 0;
}

} // namespace

// ---------------------------------------------------------------- UTF-8

bool utf8_valid(const std::string &bytes) {
    size_t prefix = 0;
    for (size_t p = 0; p < bytes.size();) {
        const size_t len = character_at(bytes, p, prefix);
        if (len == 0) {
            return false;
        }
        p += len;
    }
    return true;
}

std::string utf8_replace_invalid(const std::string &bytes) {
    std::string out;
    size_t prefix = 0;
    for (size_t p = 0; p < bytes.size();) {
        const size_t len = character_at(bytes, p, prefix);
        if (len > 0) {
            out.append(bytes, p, len);
            p += len;
        } else {
            out += "\xEF\xBF\xBD";
            p += std::max<size_t>(1, prefix);
        }
    }
    return out;
}

std::string utf8_streamer::push(const std::string &bytes) {
    std::string text = held_ + bytes;
    held_.clear();
    // the last lead byte among the final four, with only continuation bytes after it
    const size_t n = text.size();
    size_t p = n;
    while (p > 0 && n - p < 4) {
        const unsigned char b = (unsigned char)text[p - 1];
        p--;
        if (!continuation(b)) {
            const int len = sequence_length(b);
            const size_t have = n - p;
            if (len > 0 && have < (size_t)len && (have < 2 || second_byte_ok(b, (unsigned char)text[p + 1]))) {
                held_ = text.substr(p);
                text.resize(p);
            }
            break;
        }
    }
    return text;
}

std::string utf8_streamer::finish() {
    std::string rest;
    rest.swap(held_);
    return rest;
}

// ---------------------------------------------------------------- stop strings

stop_matcher::stop_matcher(std::vector<std::string> stops) {
    for (std::string &s : stops) {
        if (!s.empty()) {
            stops_.push_back(std::move(s));
        }
    }
}

std::string stop_matcher::push(const std::string &bytes) {
    if (stopped_) {
        return std::string();
    }
    std::string text = held_ + bytes;
    held_.clear();
    // the earliest stop string in the text
    size_t first = std::string::npos;
    for (const std::string &s : stops_) {
        first = std::min(first, text.find(s));
    }
    if (first != std::string::npos) {
        stopped_ = true;
        text.resize(first);
        return text;
    }
    // the longest tail that begins some stop string
    size_t keep = 0;
    for (const std::string &s : stops_) {
        for (size_t k = std::min(s.size() - 1, text.size()); k > keep; k--) {
            if (text.compare(text.size() - k, k, s, 0, k) == 0) {
                keep = k;
                break;
            }
        }
    }
    held_ = text.substr(text.size() - keep);
    text.resize(text.size() - keep);
    return text;
}

std::string stop_matcher::finish() {
    std::string rest;
    rest.swap(held_);
    return rest;
}

// ---------------------------------------------------------------- generated text

text_stream::text_stream(const text_tokenizer &tok, const text_options &options)
    : tok_(tok), ignore_eos_(options.ignore_eos), end_ids_(options.end_ids), stop_(options.stops) {}

bool text_stream::push(int32_t id, std::string &out, std::string &err) {
    out.clear();
    std::string bytes;
    if (!text_token_bytes(tok_, id, bytes, err)) {
        return false;
    }
    if (end_ != TEXT_GOING) {
        return true;
    }
    if (!ignore_eos_ && (text_is_end(tok_, id) ||
                         std::find(end_ids_.begin(), end_ids_.end(), id) != end_ids_.end())) {
        end_ = TEXT_END_OF_TEXT;
        out = finish();
        return true;
    }
    if (bpe_is_special(tok_.bpe, id)) {
        bytes.clear(); // control markers are not text (their ids stay)
    }
    out = utf8_.push(stop_.push(bytes));
    if (stop_.stopped()) {
        end_ = TEXT_STOP;
        out += finish();
    }
    return true;
}

std::string text_stream::finish() {
    if (finished_) {
        return std::string();
    }
    finished_ = true;
    std::string out = utf8_.push(stop_.finish());
    return out + utf8_.finish();
}
