// The API over the HTTP layer: the routes (one table), authentication, CORS,
// errors as API error objects, the completions endpoint (whole or as
// server-sent events), models, health, metrics and the access log.
#pragma once

#include "api.h"
#include "engine.h"
#include "http_server.h"
#include "metrics.h"
#include "options.h"
#include "text.h"

#include <cstdint>
#include <string>

struct server_state {
    const server_options &options;
    const gpt_model &model;
    const server_text_model &text;
    engine &eng;
    server_metrics &metrics;
    std::string model_name;
    int64_t created = 0;                // the model's "created" time (the server's start)
    completions_service &completions;
    const http_server *server = nullptr; // its open connections, for /metrics
};

// Whether a request's model is served: model_name or one of the aliases;
// else the 404 that names what is served.
bool server_model_served(const server_options &o, const std::string &model_name,
                         const std::string &name, api_error &err);

// What the HTTP layer calls for st.
http_handlers http_routes(server_state &st);

// The HTTP layer's limits from the options.
http_limits http_limits_of(const server_options &o);
