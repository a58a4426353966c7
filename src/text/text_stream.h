// Generated ids to text as it can be shown: the bytes of each id (none for a
// special token such as <|im_end|>), cut at the first stop string, with a
// UTF-8 character whose bytes are split across ids held back until it is
// complete. The generation program and the server
// push the same ids through it and get the same text.
#pragma once

#include "text/text_tokenizer.h"

#include <cstdint>
#include <string>
#include <vector>

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool utf8_valid(const std::string &bytes);

// The bytes with every ill-formed part replaced by U+FFFD: each byte that
// starts no character, and each start of a character that the next byte
// does not continue (that byte is then read anew), as a JSON writer that
// replaces invalid UTF-8 does.
std::string utf8_replace_invalid(const std::string &bytes);

// Holds back an incomplete UTF-8 sequence at the end of the text. Bytes that
// can never complete a character (a stray continuation byte, a lead byte
// followed by a byte that does not continue it) are passed on as they are.
class utf8_streamer {
  public:
    // The bytes that can be written now.
    std::string push(const std::string &bytes);
    // What is still held: an incomplete sequence at the end of the text.
    std::string finish();

  private:
    std::string held_;
};

// Finds the first occurrence of any stop string in a text that arrives in
// parts. The text before it is passed on, the stop string and everything
// after it are not; until a stop string is ruled out, a tail that could be
// its beginning is held back. Empty stop strings are ignored.
class stop_matcher {
  public:
    explicit stop_matcher(std::vector<std::string> stops = {});
    // The bytes that can be written now.
    std::string push(const std::string &bytes);
    // The held tail at the end of a text that did not stop.
    std::string finish();
    bool stopped() const { return stopped_; }

  private:
    std::vector<std::string> stops_;
    std::string held_;
    bool stopped_ = false;
};

// Why a text ended.
enum text_end {
    TEXT_GOING,       // it has not
    TEXT_END_OF_TEXT, // the model's end-of-text id (not shown)
    TEXT_STOP,        // a stop string (not shown)
};

struct text_options {
    std::vector<std::string> stops;
    bool ignore_eos = false; // the end-of-text ids do not end it (special tokens are never shown)
    std::vector<int32_t> end_ids; // more ids that end it as the end of text does (a chat turn's end)
};

// One generated text: ids in, text out.
class text_stream {
  public:
    text_stream(const text_tokenizer &tok, const text_options &options);

    // The text one generated id adds, to be written now (possibly empty).
    // False for an id outside the vocabulary. An id after the end adds
    // nothing.
    bool push(int32_t id, std::string &out, std::string &err);
    // What is still held when the text ends here (by its end or by its
    // length); the stream is then done.
    std::string finish();

    text_end end() const { return end_; }

  private:
    const text_tokenizer &tok_;
    bool ignore_eos_;
    std::vector<int32_t> end_ids_;
    stop_matcher stop_;
    utf8_streamer utf8_;
    text_end end_ = TEXT_GOING;
    bool finished_ = false;
};
