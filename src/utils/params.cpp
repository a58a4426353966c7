// Run parameters: the default thread count, the option parser and the usage
// text.
#include "params_scan.h"
#include "parse_number.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns command-line arguments into run parameters through one table of options, each entry tying
// its names to a field of gpt_params. gpt_params_scan walks the arguments, looks each name up with
// find_option and hands name and value to gpt_params_set, which converts the text and stores it.
// gpt_params_parse runs that scan and turns its outcome into messages, a return value or the end
// of the process. Numbers that do not convert leave all of these as exceptions. The help text
// reads the same parameters, so fields already set show up in it.
int32_t gpt_default_n_threads() {
    int32_t n = (int32_t)std::thread::hardware_concurrency();
    if (n < 0) {
        n = 0;
    }
    // Caps the default at 4: 16 hardware threads give 4, 2 give 2.
    return n < 4 ? n : 4;
}

namespace {

// Expects a failed status, since anything but invalid is worded as out of range. The raw value
// stays in text; only message is escaped. For "-t" and "abc" it reads: invalid value for argument
// -t: 'abc'.
gpt_conversion_error option_error(gpt_number_status status, const char *option,
                                  const char *value) {
    gpt_conversion_error info;
    info.source = option;
    info.text = value;
    info.message = std::string(status == gpt_number_status::invalid
                                   ? "invalid value for argument "
                                   : "value out of range for argument ") +
                   gpt_quote_text(option) + ": '" + gpt_quote_text(value) + "'";
    return info;
}

int32_t option_int(const char *option, const char *value) {
    int32_t v = 0;
    const gpt_number_status status = gpt_parse_int32(value, v);
    if (status != gpt_number_status::ok) {
        // Does not return, so v is handed back only after a successful conversion.
        gpt_throw_conversion(status, "stoi", option_error(status, option, value));
    }
    return v;
}

float option_float(const char *option, const char *value) {
    float v = 0.0f;
    const gpt_number_status status = gpt_parse_float(value, v);
    if (status != gpt_number_status::ok) {
        gpt_throw_conversion(status, "stof", option_error(status, option, value));
    }
    return v;
}

// A float as it is: the fewest significant digits that read back as the
// same single-precision value (0.95, not 0.9 or 0.949999988).
std::string float_text(float v) {
    char buf[32];
    // Nine significant digits are enough to restore any single-precision value, so the loop ends
    // with an exact text at the latest there. For 1.3f one digit gives "1", which reads back
    // differently, and two give "1.3".
    for (int digits = 1; digits <= 9; digits++) {
        snprintf(buf, sizeof buf, "%.*g", digits, (double)v);
        // NaN equals nothing, itself included; the second test stops on it at once.
        if (strtof(buf, nullptr) == v || v != v) {
            break;
        }
    }
    return buf;
}

enum class option_kind { int32, float32, text, help };

// The kind tells which one of the three member pointers is set; the other two are null, and for
// help all three are. gpt_params_set follows the pointer by kind alone, so the two must agree. The
// helpers below keep them in step.
struct option_entry {
    const char *short_name; // nullptr: long form only
    const char *long_name;
    option_kind kind;
    int32_t gpt_params::*int_field;
    float gpt_params::*float_field;
    std::string gpt_params::*text_field;
};

constexpr option_entry int_option(const char *s, const char *l, int32_t gpt_params::*f) {
    return {s, l, option_kind::int32, f, nullptr, nullptr};
}
constexpr option_entry float_option(const char *s, const char *l, float gpt_params::*f) {
    return {s, l, option_kind::float32, nullptr, f, nullptr};
}
constexpr option_entry text_option(const char *s, const char *l, std::string gpt_params::*f) {
    return {s, l, option_kind::text, nullptr, nullptr, f};
}

// Compared in this order; the first match acts.
const option_entry options[] = {
    int_option("-s", "--seed", &gpt_params::seed),
    int_option("-t", "--threads", &gpt_params::n_threads),
    text_option("-p", "--prompt", &gpt_params::prompt),
    int_option("-n", "--n_predict", &gpt_params::n_predict),
    int_option(nullptr, "--top_k", &gpt_params::top_k),
    float_option(nullptr, "--top_p", &gpt_params::top_p),
    float_option(nullptr, "--temp", &gpt_params::temp),
    int_option(nullptr, "--repeat_last_n", &gpt_params::repeat_last_n),
    float_option(nullptr, "--repeat_penalty", &gpt_params::repeat_penalty),
    int_option("-b", "--batch_size", &gpt_params::n_batch),
    text_option("-m", "--model", &gpt_params::model),
    {"-h", "--help", option_kind::help, nullptr, nullptr, nullptr},
};

// Matches whole names only, so "--top" or "--seed=5" finds nothing. The result points into the
// static table and stays valid; null means no such option.
const option_entry *find_option(const char *name) {
    for (const option_entry &o : options) {
        // Entries without a short form hold nullptr, which strcmp must not be given.
        if ((o.short_name != nullptr && strcmp(name, o.short_name) == 0) ||
            strcmp(name, o.long_name) == 0) {
            return &o;
        }
    }
    return nullptr;
}

} // namespace

gpt_option_kind gpt_params_option(const char *name) {
    const option_entry *o = find_option(name);
    if (o == nullptr) {
        return gpt_option_kind::none;
    }
    return o->kind == option_kind::help ? gpt_option_kind::help : gpt_option_kind::value;
}

void gpt_params_set(const char *name, const char *value, gpt_params &params) {
    const option_entry *o = find_option(name);
    // An unknown name is treated like help and changes nothing, which also keeps o from being
    // followed when null.
    switch (o != nullptr ? o->kind : option_kind::help) {
    // The conversion throws before the assignment, so a bad value leaves the field as it was.
    case option_kind::int32: params.*(o->int_field) = option_int(name, value); break;
    case option_kind::float32: params.*(o->float_field) = option_float(name, value); break;
    case option_kind::text: params.*(o->text_field) = value; break;
    case option_kind::help: break;
    }
}

// Values are stored as they are met: a repeated option keeps its last value, and options read
// before a stop or an exception remain set. With five arguments ending in "-t 2 -s", index 2 sets
// the threads and index 4 is reported as missing its value.
gpt_params_scan_result gpt_params_scan(int argc, char **argv, gpt_params &params) {
    if (argc <= 2) {
        return {gpt_params_stop::done, argc};
    }
    // Every option takes the following argument as its value, so options
    // stand at even indexes only; the model type at index 1 is not looked at.
    for (int i = 2; i < argc; i += 2) {
        const char *name = argv[i];
        const option_entry *o = find_option(name);
        if (o == nullptr) {
            return {gpt_params_stop::unknown, i};
        }
        // Tested before the missing-value check, because help takes no value and is often the last
        // argument.
        if (o->kind == option_kind::help) {
            return {gpt_params_stop::help, i};
        }
        if (i + 1 >= argc) {
            return {gpt_params_stop::missing_value, i};
        }
        // The value is not examined as a name, so "-p -h" sets the prompt to "-h".
        gpt_params_set(name, argv[i + 1], params);
    }
    return {gpt_params_stop::done, argc};
}

// Returns false only for a missing value. Unknown options exit with status 1 and help with 0,
// while conversion errors pass through to the caller.
bool gpt_params_parse(int argc, char **argv, gpt_params &params) {
    const gpt_params_scan_result r = gpt_params_scan(argc, argv, params);
    switch (r.stop) {
    case gpt_params_stop::done:
        break;
    case gpt_params_stop::unknown:
        // quoted like the values: a name holding line ends stays on one line
        fprintf(stderr, "error: unknown argument: %s\n", gpt_quote_text(argv[r.index]).c_str());
        gpt_print_usage(argc, argv, params);
        exit(1);
    case gpt_params_stop::help:
        gpt_print_usage(argc, argv, params);
        exit(0);
    case gpt_params_stop::missing_value:
        fflush(stdout);
        // Needs no quoting: this name matched a table entry, so it is plain text.
        fprintf(stderr, "error: missing value for argument: %s\n", argv[r.index]);
        return false;
    }
    return true;
}

void gpt_print_usage(int /*argc*/, char **argv, const gpt_params &params) {
    // argv[0] may be null when the program is started with no arguments at all.
    const char *program = (argv != nullptr && argv[0] != nullptr) ? argv[0] : "main";
    fflush(stdout); // keep what was printed before in order with the help text
    fprintf(stderr, "usage: %s [options]\n", program);
    fprintf(stderr, "\n");
    fprintf(stderr, "options:\n");
    fprintf(stderr, "  -h, --help            show this help message and exit\n");
    fprintf(stderr, "  -s SEED, --seed SEED  RNG seed (default: -1)\n");
    fprintf(stderr, "  -t N, --threads N     number of threads to use during computation (default: %d)\n", params.n_threads);
    fprintf(stderr, "  -p PROMPT, --prompt PROMPT\n");
    fprintf(stderr, "                        prompt to start generation with (default: random)\n");
    fprintf(stderr, "  -n N, --n_predict N   number of tokens to predict (default: %d)\n", params.n_predict);
    fprintf(stderr, "  --top_k N             top-k sampling (default: %d)\n", params.top_k);
    fprintf(stderr, "  --top_p N             top-p sampling (default: %s)\n", float_text(params.top_p).c_str());
    fprintf(stderr, "  --repeat_last_n N     last n tokens to consider for penalize (default: %d)\n", params.repeat_last_n);
    fprintf(stderr, "  --repeat_penalty N    penalize repeat sequence of tokens (default: %s)\n", float_text(params.repeat_penalty).c_str());
    fprintf(stderr, "  --temp N              temperature (default: %s)\n", float_text(params.temp).c_str());
    fprintf(stderr, "  -b N, --batch_size N  batch size for prompt processing (default: %d)\n", params.n_batch);
    fprintf(stderr, "  -m FNAME, --model FNAME\n");
    fprintf(stderr, "                        model path (default: %s)\n", params.model.c_str());
    fprintf(stderr, "\n");
}
