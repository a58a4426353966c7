/*
 * One table drives both the parser and the help text: a row ties an option's names to a pointer to
 * the server_options member it sets, with its limits and its help line. server_options_parse looks
 * each argument up there and writes through the row's member pointer, into an object whose
 * constructor has already supplied the defaults. server_usage walks the same rows and reads the
 * fallback values it prints from a default object of its own. An option of an existing kind
 * therefore needs a member and a row, and no new parsing code.
 */
#include "options.h"

#include "driver.h"
#include "utils/file_io.h"
#include "utils/parse_number.h"
#include "utils/tool_main.h"

#include <algorithm>
#include <cstring>

namespace {

// One option: its names and the field it sets: an integer within [lo, hi],
// a text that may not be empty (one of `choices` when given), a text that
// may be given again (each adds one), or a flag without a value.
struct option_row {
    const char *name;
    const char *alias; // nullptr: none
    const char *value; // the value's name in the help; nullptr: a flag
    const char *help;
    // A row sets at most one of number, text, list and flag. The parser tests for flag first, then
    // number, text and list, and takes a row with none of them to be --api-key-file, so a second
    // such row would be read as a key file too.
    int server_options::*number;
    std::string server_options::*text;
    // Both bounds are inclusive and are read only when number is set; rows of the other kinds pass
    // 0, 0.
    long long lo, hi;
    // The members from here on have initializers, so a row may stop before them.
    std::vector<std::string> server_options::*list = nullptr;
    bool server_options::*flag = nullptr;
    const char *choices = nullptr; // "a|b"
};

// The help lists the rows in this order. Names and aliases must be unique over the whole table:
// the parser's scan does not stop at a hit, so of two rows with the same name the later would win.
const option_row option_table[] = {
    {"-m", "--model", "PATH", "model file (required)", nullptr, &server_options::model, 0, 0},
    {"--host", nullptr, "ADDR", "address to listen on", nullptr,
     &server_options::host, 0, 0},
    {"--port", nullptr, "N", "port to listen on, 0 for any free port",
     &server_options::port, nullptr, 0, 65535},
    {"--slots", nullptr, "N", "requests decoded together, each with its own memory",
     &server_options::slots, nullptr, 1, 1024},
    {"--queue", nullptr, "N", "requests that may wait for a slot",
     &server_options::queue, nullptr, 0, 1 << 20},
    {"-t", "--threads", "N", "threads of every evaluation",
     &server_options::threads, nullptr, 1, gpt_max_threads},
    {"-b", "--batch_size", "N", "prompt ids per evaluation, less one",
     &server_options::n_batch, nullptr, 1, gpt_n_ctx},
    {"-c", "--ctx-size", "N",
     "context length of every slot; 0: the one the model was trained with, else 512",
     &server_options::n_ctx, nullptr, 0, 1 << 20},
    {"--kv-type", nullptr, "TYPE",
     "key/value memory of every slot: f32, or f16 for half the memory and its reads (its texts "
     "differ from main's)",
     nullptr, &server_options::kv_type, 0, 0, nullptr, nullptr, "f32|f16"},
    {"--tokenizer", nullptr, "PATH", "tokenizer to use instead of the model's sidecar (MODEL.tokenizer.json)", nullptr,
     &server_options::tokenizer, 0, 0},
    {"--chat-template", nullptr, "FILE", "chat template (Jinja) instead of the one the tokenizer carries",
     nullptr, &server_options::chat_template, 0, 0},
    {"--model-name", nullptr, "NAME", "the model's id in the API (default: the file name)",
     nullptr, &server_options::model_name, 0, 0},
    {"--model-alias", nullptr, "NAME", "another name requests may give the model (repeatable)",
     nullptr, nullptr, 0, 0, &server_options::model_aliases},
    {"--api-key", nullptr, "KEY",
     "answer only requests with \"Authorization: Bearer KEY\" (/health answers all)",
     nullptr, &server_options::api_key, 0, 0},
    {"--api-key-file", nullptr, "PATH", "the same, with the key on the first line of PATH",
     nullptr, nullptr, 0, 0},
    {"--max-body", nullptr, "BYTES", "largest request body",
     &server_options::max_body, nullptr, 1, 1 << 30},
    {"--timeout", nullptr, "SECONDS",
     "for a request's head, and then its body, to arrive; for a client to take what is written",
     &server_options::timeout_s, nullptr, 1, 3600},
    {"--grace", nullptr, "SECONDS",
     "after SIGTERM, how long running requests may go on", &server_options::grace_s,
     nullptr, 0, 24 * 3600},
    {"--max-connections", nullptr, "N", "connections open at once; more are answered 503",
     &server_options::max_connections, nullptr, 1, 1 << 16},
    {"--max-client-connections", nullptr, "N",
     "connections open at once from one address, 0 for no limit",
     &server_options::max_client_connections, nullptr, 0, 1 << 16},
    {"--cors", nullptr, "ORIGIN", "let pages of ORIGIN (or * for any) call the server",
     nullptr, &server_options::cors_origin, 0, 0},
    {"--log-format", nullptr, "FORMAT", "the access log's lines: text or json", nullptr,
     &server_options::log_format, 0, 0, nullptr, nullptr, "text|json"},
    {"--quiet", nullptr, nullptr, "no access log", nullptr, nullptr, 0, 0, nullptr,
     &server_options::quiet},
};

// A whole number as the other programs read one, within [lo, hi].
bool parse_integer(const std::string &text, long long lo, long long hi, int &out) {
    // The field is written only once the value has passed, so a refused one leaves the default in
    // place. For --port, 65535 is taken, while 65536 parses as a number but exceeds hi.
    int32_t v = 0;
    if (gpt_parse_int32(text, v) != gpt_number_status::ok || v < lo || v > hi) {
        return false;
    }
    out = (int)v;
    return true;
}

bool read_key_file(const std::string &path, std::string &key, std::string &err) {
    // a regular file of a few bytes: a FIFO would hold up the start, a device
    // such as /dev/zero would never end its line
    std::string text, why;
    if (!read_regular_file(path, 64 << 10, text, why)) {
        err = "cannot read the API key file: " + why;
        return false;
    }
    // Without a newline find gives npos and substr takes the whole text, so a key file needs no
    // final newline.
    key = text.substr(0, text.find('\n'));
    // Blanks are cut at the end only; a leading one stays part of the key. Dropping '\r' makes a
    // file with CRLF line ends work: "abc \r\n" gives "abc".
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
        key.pop_back();
    }
    // An empty api_key means that no key is required, so a blank first line has to be an error:
    // otherwise the server would start open to everyone.
    if (key.empty()) {
        err = "the API key file '" + gpt_quote_text(path) + "' holds no key on its first line";
        return false;
    }
    return true;
}

} // namespace

server_options::server_options() {
    // threads and n_batch have no initializer in the struct. They are taken from gpt_params, so
    // that the defaults are kept in one place, and must be set here before anything reads them.
    const gpt_params defaults;
    threads = defaults.n_threads;
    n_batch = defaults.n_batch;
}

std::string server_usage(const char *prog) {
    const server_options defaults;
    std::string s = std::string("usage: ") + prog + " -m MODEL [options]\n\noptions:\n";
    s += "  -h, --help              this text\n";
    s += "  --version               the version and the kernel level\n";
    for (const option_row &r : option_table) {
        std::string names = r.name;
        if (r.alias != nullptr) {
            names += ", " + std::string(r.alias);
        }
        if (r.value != nullptr) {
            names += " " + std::string(r.value);
        }
        // Pads to 24 columns, or by one blank when the names are longer: "--port N" has 8
        // characters and grows to 24, "--max-client-connections N" has 26 and grows to 27.
        names.resize(std::max<size_t>(names.size() + 1, 24), ' ');
        std::string fallback;
        // Flags, lists and the key file have neither pointer, so their fallback stays empty and
        // the line shows no default. The same holds for texts that are empty by default, such as
        // --model.
        if (r.number != nullptr) {
            fallback = std::to_string(defaults.*r.number);
        } else if (r.text != nullptr) {
            fallback = defaults.*r.text;
        }
        if (r.number == &server_options::max_client_connections) {
            fallback.clear(); // 0: no limit
        }
        s += "  " + names + r.help + (fallback.empty() ? "" : " (default " + fallback + ")") + "\n";
    }
    s += "\nThe server answers everyone who can reach the address it listens on: bind an address\n"
         "other than loopback only with --api-key, or behind something that checks its clients.\n";
    return s;
}

// Arguments are taken from left to right. A repeated option overwrites the earlier value, except
// for a list, which grows; --api-key and --api-key-file share one field, so the later of them
// wins. After an error, o keeps what was set before it.
server_parse_result server_options_parse(int argc, char **argv, server_options &o,
                                         std::string &err) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Help and version end the parse where they stand: no model is needed for them, but an
        // error in an earlier argument is reported first.
        if (tool_help_option(arg)) {
            return SERVER_PARSE_HELP;
        }
        if (tool_version_option(arg)) {
            return SERVER_PARSE_VERSION;
        }
        const option_row *row = nullptr;
        for (const option_row &r : option_table) {
            if (arg == r.name || (r.alias != nullptr && arg == r.alias)) {
                row = &r;
            }
        }
        if (row == nullptr) {
            err = "unknown option '" + gpt_quote_text(arg) + "' (--help lists them)";
            return SERVER_PARSE_ERROR;
        }
        // Handled before the value is fetched, since a flag must not consume the argument after
        // it.
        if (row->flag != nullptr) {
            o.*row->flag = true;
            continue;
        }
        if (i + 1 >= argc) {
            err = "option " + arg + " needs a value";
            return SERVER_PARSE_ERROR;
        }
        // The value is skipped as an argument of its own, even when it looks like an option:
        // "--model-name --quiet" names the model "--quiet" and leaves the access log on.
        const std::string value = argv[++i];
        if (row->number != nullptr) {
            if (!parse_integer(value, row->lo, row->hi, o.*row->number)) {
                err = "option " + arg + " takes a whole number from " + std::to_string(row->lo) +
                      " to " + std::to_string(row->hi) + ", not '" + gpt_quote_text(value) + "'";
                return SERVER_PARSE_ERROR;
            }
        } else if (value.empty()) {
            err = "option " + arg + " needs a value that is not empty";
            return SERVER_PARSE_ERROR;
        } else if (row->choices != nullptr &&
                   ("|" + std::string(row->choices) + "|").find("|" + value + "|") == std::string::npos) {
            err = "option " + arg + " takes one of " + row->choices + ", not '" + gpt_quote_text(value) + "'";
            return SERVER_PARSE_ERROR;
        } else if (row->text != nullptr) {
            o.*row->text = value;
        } else if (row->list != nullptr) {
            (o.*row->list).push_back(value);
        } else if (!read_key_file(value, o.api_key, err)) { // --api-key-file
            return SERVER_PARSE_ERROR;
        }
    }
    // Checked after the loop because options come in any order.
    if (o.model.empty()) {
        err = "no model file given (-m MODEL)";
        return SERVER_PARSE_ERROR;
    }
    return SERVER_PARSE_OK;
}
