// The HTTP side: routes, authentication, errors as API error objects, the
// completions endpoint (whole or as server-sent events), models, health and
// metrics.
#pragma once

#include "api.h"
#include "engine.h"
#include "metrics.h"
#include "options.h"
#include "text.h"

#include <httplib.h>

#include <cstdint>
#include <string>

// cpp-httplib's server with a listen backlog fit for bursts of connections.
class http_server : public httplib::Server {
  public:
    // After bind_to_port: lets n connections wait to be accepted.
    void set_backlog(int n);
};

struct server_state {
    const server_options &options;
    const gpt_model &model;
    const server_text_model &text;
    engine &eng;
    server_metrics &metrics;
    std::string model_name;
    int64_t created = 0; // the model's "created" time (the server's start)
    completions_service completions;
};

// Installs the routes, limits and timeouts on svr.
void http_setup(http_server &svr, server_state &state);
