// The server's command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct server_options {
    std::string model;            // -m: the model file
    std::string host = "127.0.0.1";
    int port = 8080;              // 0: any free port
    int slots = 4;                // sequences decoded together
    int queue = 64;               // requests that may wait for a slot
    int threads;                  // -t
    int n_batch;                  // -b: prompt ids per evaluation, less one
    int n_ctx = 0;                // -c: the context length (0: the model's own)
    std::string kv_type = "f32";  // --kv-type: the key/value memory's elements, f32 or f16
    std::string tokenizer;        // --tokenizer: instead of the model's sidecar
    std::string chat_template;    // --chat-template: instead of the tokenizer's
    std::string model_name;       // the model's id in the API (default: the file name)
    std::vector<std::string> model_aliases; // --model-alias: other names requests may give
    std::string api_key;          // required as a bearer token when not empty
    int max_body = 1 << 20;       // bytes of a request body
    int timeout_s = 10;           // reading a request, writing to a client
    int grace_s = 30;             // after SIGTERM
    int max_connections = 512;    // open at once
    int max_client_connections = 0; // open at once from one address; 0: no limit
    std::string cors_origin;      // --cors: the origin browsers may call from
    std::string log_format = "text"; // of the access log: text or json
    bool quiet = false;           // no access log

    server_options();
};

enum server_parse_result { SERVER_PARSE_OK, SERVER_PARSE_HELP, SERVER_PARSE_VERSION, SERVER_PARSE_ERROR };

// Reads argv into o; SERVER_PARSE_ERROR leaves one line (no newline) in err.
server_parse_result server_options_parse(int argc, char **argv, server_options &o,
                                         std::string &err);

// The help text.
std::string server_usage(const char *prog);
