// Where a generated token's time goes, for bench_e2e --profile: the library's
// timing hook reports every node, the executor's own steps and every graph
// expansion; the benchmark adds the wall time of each forward pass.
//
// Matrix products whose first operand is one of the model's tensors are
// weight products; the others (keys times queries, values times weights)
// are attention products. The fixed cost is everything else: every other
// node, the executor's steps, and the graph building outside the executor
// (the per-call context, the constructors, the expansion, the logits copy).
// The hook's own calls are timed apart and left out of it; what stays in is
// a read of the clock per node and step (some 40 ns each here).
#pragma once

#include "ggml.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

struct e2e_profile {
    struct row {
        double ns = 0;
        long nodes = 0;
    };

    // by node category: the two kinds of products, the views, then every
    // other operator by its code (the hook stays cheap: no names, no maps)
    enum { WEIGHT_PRODUCTS, ATTENTION_PRODUCTS, VIEWS, OPS };
    std::unordered_set<const ggml_tensor *> weights;
    std::vector<row> per_cat = std::vector<row>(size_t(OPS) + size_t(GGML_OP_COUNT));
    double eval_ns = 0, compute_ns = 0, workers_ns = 0, plan_ns = 0, expand_ns = 0, wait_ns = 0;
    int tokens = 0;

    template <typename Tensors> void start(const Tensors &model_tensors) {
        for (const auto &kv : model_tensors) {
            weights.insert(kv.second);
        }
        ggml_set_profile(&e2e_profile::hook, this);
    }

    static void stop() { ggml_set_profile(nullptr, nullptr); }

    // one forward pass of one token took ms
    void token(double ms) {
        eval_ns += ms * 1e6;
        tokens++;
    }

    struct line {
        std::string what;
        long nodes; // per token; -1: not a node count
        double ms;  // per token
    };

    std::vector<line> lines() const {
        const double n = tokens > 0 ? tokens : 1;
        std::vector<line> out;
        auto add = [&](const std::string &what, double ns, long nodes) {
            out.push_back({what, nodes < 0 ? -1 : (long)(nodes / n + 0.5), ns / n / 1e6});
        };
        double node_ns = 0;
        for (const row &r : per_cat) {
            node_ns += r.ns;
        }
        const double products_ns = per_cat[WEIGHT_PRODUCTS].ns + per_cat[ATTENTION_PRODUCTS].ns;
        add("whole pass", eval_ns, -1);
        for (size_t c = 0; c < per_cat.size(); c++) {
            const row &r = per_cat[c];
            if (r.nodes > 0) {
                add(c == WEIGHT_PRODUCTS      ? "weight products"
                    : c == ATTENTION_PRODUCTS ? "attention products"
                    : c == VIEWS              ? "views"
                                              : GGML_OP_LABEL[c - OPS],
                    r.ns, r.nodes);
            }
        }
        add("executor: workers (start, wake, join)", workers_ns, -1);
        add("executor: planning, work buffer", plan_ns, -1);
        add("graph building (outside the executor)", eval_ns - compute_ns, -1);
        add("  of which graph expansion", expand_ns, -1);
        add("caller waiting for workers (in the nodes above)", wait_ns, -1);
        // between the executor's events: the hook's own calls, in essence
        const double hook_ns = compute_ns - node_ns - workers_ns - plan_ns;
        add("this profile's own calls (not in the fixed cost)", hook_ns, -1);
        add("fixed cost (all but the products)", eval_ns - products_ns - hook_ns, -1);
        return out;
    }

    // ms per token in the attention nodes and products
    double attention_ms() const {
        const double n = tokens > 0 ? tokens : 1;
        return (per_cat[ATTENTION_PRODUCTS].ns + per_cat[OPS + (size_t)GGML_OP_ATTENTION].ns) / n / 1e6;
    }

    void print(FILE *f, const std::string &title) const {
        fprintf(f, "\nprofile per generated token, %s (%d tokens)\n", title.c_str(), tokens);
        for (const line &l : lines()) {
            if (l.nodes >= 0) {
                fprintf(f, "  %-50s %5ld nodes %8.3f ms\n", l.what.c_str(), l.nodes, l.ms);
            } else {
                fprintf(f, "  %-50s %11s %8.3f ms\n", l.what.c_str(), "", l.ms);
            }
        }
    }

    // {"tokens": N, "ms_per_token": {"what": ms, ...}, "nodes_per_token": {...}}
    std::string json() const {
        std::string ms = "{", nodes = "{";
        char buf[160];
        for (const line &l : lines()) {
            snprintf(buf, sizeof buf, "%s\"%s\": %.4f", ms.size() > 1 ? ", " : "", l.what.c_str(),
                     l.ms);
            ms += buf;
            if (l.nodes >= 0) {
                snprintf(buf, sizeof buf, "%s\"%s\": %ld", nodes.size() > 1 ? ", " : "",
                         l.what.c_str(), l.nodes);
                nodes += buf;
            }
        }
        snprintf(buf, sizeof buf, "{\"tokens\": %d, \"ms_per_token\": ", tokens);
        return buf + ms + "}, \"nodes_per_token\": " + nodes + "}}";
    }

  private:
    size_t category(const ggml_tensor *node) const {
        switch (node->op) {
        case GGML_OP_MUL_MAT:
            return weights.count(node->src0) ? WEIGHT_PRODUCTS : ATTENTION_PRODUCTS;
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return VIEWS;
        default:
            return OPS + (size_t)node->op;
        }
    }

    static void hook(const ggml_profile_event *ev, void *data) {
        e2e_profile &p = *static_cast<e2e_profile *>(data);
        const double ns = (double)ev->ns;
        switch (ev->kind) {
        case GGML_PROFILE_COMPUTE:
            p.compute_ns += ns;
            break;
        case GGML_PROFILE_WORKERS:
            p.workers_ns += ns;
            break;
        case GGML_PROFILE_PLAN:
            p.plan_ns += ns;
            break;
        case GGML_PROFILE_EXPAND:
            p.expand_ns += ns;
            break;
        case GGML_PROFILE_NODE: {
            row &r = p.per_cat[p.category(ev->node)];
            r.ns += ns;
            r.nodes++;
            p.wait_ns += (double)ev->wait_ns;
        } break;
        }
    }
};
