// The steps of a program whose standard output is its result: whatever was
// written must have arrived.
#pragma once

#include <string>

// Flushes standard output. False, with a one-line description ("cannot
// write standard output: No space left on device"), when a write to it
// failed, earlier or in this flush.
bool gpt_flush_stdout(std::string &error);

// Flushes and closes standard output, with the same description when a
// write failed, earlier or in this flush or close. Nothing may be written to
// standard output afterwards.
bool gpt_close_stdout(std::string &error);
