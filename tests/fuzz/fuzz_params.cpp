// The option parser and the prompt id list on arbitrary argument vectors.
//
// The input is split at its NUL bytes into the arguments that follow the
// program name and the model type. The parser runs without its exits (help
// and unknown options stop the scan instead of the process), so every path
// is reached. Both are checked against a plain reading of the rules built on
// the standard conversions, and every error they raise must describe itself
// in one printable line.
#include "fuzz_common.h"
#include "utils.h"
#include "utils/params_scan.h"
#include "utils/parse_number.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

enum class failure { none, invalid, out_of_range };

struct outcome {
    gpt_params_stop stop = gpt_params_stop::done;
    int index = 0;
    failure error = failure::none;
    std::string error_name; // what() of the raised error
    gpt_params params;
};

bool one_printable_line(const std::string &s) {
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

failure kind_of(const std::exception &e) {
    if (dynamic_cast<const std::invalid_argument *>(&e) != nullptr) {
        return failure::invalid;
    }
    if (dynamic_cast<const std::out_of_range *>(&e) != nullptr) {
        return failure::out_of_range;
    }
    return failure::none;
}

// strtof with the two outcomes that stop a run: nothing converts, or the
// value overflows. Underflow keeps the value strtof gives.
failure reference_float(const std::string &s, float &v) {
    char *end = nullptr;
    errno = 0;
    const float f = strtof(s.c_str(), &end);
    if (end == s.c_str()) {
        return failure::invalid;
    }
    if (errno == ERANGE && std::isinf(f)) {
        return failure::out_of_range;
    }
    v = f;
    return failure::none;
}

outcome reference_parse(const std::vector<std::string> &args) {
    outcome r;
    gpt_params &p = r.params;
    const int argc = (int)args.size();
    r.index = argc;
    if (argc <= 2) {
        return r;
    }
    for (int i = 2; i < argc; i += 2) {
        const std::string &name = args[i];
        auto is = [&](const char *s, const char *l) {
            return (s != nullptr && name == s) || name == l;
        };
        int32_t *int_field = nullptr;
        float *float_field = nullptr;
        std::string *text_field = nullptr;
        if (is("-s", "--seed")) {
            int_field = &p.seed;
        } else if (is("-t", "--threads")) {
            int_field = &p.n_threads;
        } else if (is("-p", "--prompt")) {
            text_field = &p.prompt;
        } else if (is("-n", "--n_predict")) {
            int_field = &p.n_predict;
        } else if (is(nullptr, "--top_k")) {
            int_field = &p.top_k;
        } else if (is(nullptr, "--top_p")) {
            float_field = &p.top_p;
        } else if (is(nullptr, "--temp")) {
            float_field = &p.temp;
        } else if (is(nullptr, "--repeat_last_n")) {
            int_field = &p.repeat_last_n;
        } else if (is(nullptr, "--repeat_penalty")) {
            float_field = &p.repeat_penalty;
        } else if (is("-b", "--batch_size")) {
            int_field = &p.n_batch;
        } else if (is("-m", "--model")) {
            text_field = &p.model;
        } else if (is("-h", "--help")) {
            r.stop = gpt_params_stop::help;
            r.index = i;
            return r;
        } else {
            r.stop = gpt_params_stop::unknown;
            r.index = i;
            return r;
        }
        if (i + 1 >= argc) {
            r.stop = gpt_params_stop::missing_value;
            r.index = i;
            return r;
        }
        const std::string &value = args[i + 1];
        if (int_field != nullptr) {
            try {
                *int_field = std::stoi(value);
            } catch (const std::exception &e) {
                r.error = kind_of(e);
                r.error_name = "stoi";
                return r;
            }
        } else if (float_field != nullptr) {
            r.error = reference_float(value, *float_field);
            if (r.error != failure::none) {
                r.error_name = "stof";
                return r;
            }
        } else {
            *text_field = value;
        }
    }
    return r;
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof(float)) == 0; }

bool same_params(const gpt_params &a, const gpt_params &b) {
    return a.seed == b.seed && a.n_threads == b.n_threads && a.n_predict == b.n_predict &&
           a.repeat_last_n == b.repeat_last_n && a.top_k == b.top_k &&
           same_bits(a.top_p, b.top_p) && same_bits(a.temp, b.temp) &&
           same_bits(a.repeat_penalty, b.repeat_penalty) && a.n_batch == b.n_batch &&
           a.model == b.model && a.prompt == b.prompt;
}

// The prompt rule read plainly: split at each space, std::stoi each piece.
failure reference_prompt(const std::string &text, std::vector<gpt_vocab::id> &ids) {
    std::string rest = text;
    while (!rest.empty()) {
        const size_t space = rest.find(' ');
        const std::string piece = space == std::string::npos ? rest : rest.substr(0, space);
        try {
            ids.push_back(std::stoi(piece));
        } catch (const std::exception &e) {
            return kind_of(e);
        }
        if (space == std::string::npos) {
            break;
        }
        rest = rest.substr(space + 1);
    }
    return failure::none;
}

void check_prompt(const std::string &text) {
    std::vector<gpt_vocab::id> want;
    const failure want_error = reference_prompt(text, want);

    std::vector<gpt_vocab::id> got;
    failure got_error = failure::none;
    std::string message;
    try {
        got = whitespace_tokenize(text);
    } catch (const std::exception &e) {
        got_error = kind_of(e);
        FUZZ_CHECK(strcmp(e.what(), "stoi") == 0);
        message = gpt_exception_message(e);
        FUZZ_CHECK(one_printable_line(message));
    }
    FUZZ_CHECK(got_error == want_error);
    if (want_error == failure::none) {
        FUZZ_CHECK(got == want);
    }

    // the non-throwing form agrees and describes the failure the same way
    std::vector<gpt_vocab::id> ids;
    std::string error;
    const bool ok = gpt_prompt_ids(text, ids, error);
    FUZZ_CHECK(ok == (want_error == failure::none));
    if (ok) {
        FUZZ_CHECK(ids == want);
    } else {
        FUZZ_CHECK(error == message);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input = fuzz_bytes(data, size);
    std::vector<std::string> args = {"main", "gptj"};
    for (const std::string &a : fuzz_split(input, '\0')) {
        if (args.size() >= 64) {
            break;
        }
        args.push_back(a);
    }
    if (size == 0) {
        args.resize(2);
    }

    // exactly argc pointers, each into its own allocation: a read past the
    // last argument is caught
    const int argc = (int)args.size();
    std::unique_ptr<char *[]> argv(new char *[argc]);
    for (int i = 0; i < argc; i++) {
        argv[i] = &args[i][0];
    }

    const outcome want = reference_parse(args);

    gpt_params params;
    gpt_params_scan_result got{gpt_params_stop::done, argc};
    failure error = failure::none;
    try {
        got = gpt_params_scan(argc, argv.get(), params);
    } catch (const std::exception &e) {
        error = kind_of(e);
        FUZZ_CHECK(error != failure::none);
        FUZZ_CHECK(want.error_name == e.what());
        const std::string message = gpt_exception_message(e);
        FUZZ_CHECK(one_printable_line(message));
    }
    FUZZ_CHECK(error == want.error);
    if (error == failure::none) {
        FUZZ_CHECK(got.stop == want.stop);
        FUZZ_CHECK(got.index == want.index);
    }
    // what was read before a stop stays read
    FUZZ_CHECK(same_params(params, want.params));

    if (error == failure::none && got.stop != gpt_params_stop::done) {
        // the texts the parser prints at its stops
        gpt_print_usage(argc, argv.get(), params);
    }

    check_prompt(params.prompt);
    check_prompt(input);
    return 0;
}
