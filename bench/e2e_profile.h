// Where a generated token's time goes, for bench_e2e --profile: the library's
// timing hook reports every node, the executor's own steps and every graph
// expansion; the benchmark adds the wall time of each forward pass.
//
// Matrix products whose first operand is one of the model's tensors are
// weight products; the others (keys times queries, values times weights)
// are attention products. The fixed cost is everything else: every other
// node, the executor's steps, and the graph building outside the executor
// (the per-call context, the constructors, the expansion, the logits copy).
#pragma once

#include "ggml.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

struct e2e_profile {
    struct row {
        double ns = 0;
        long nodes = 0;
    };

    std::set<const ggml_tensor *> weights;
    std::map<std::string, row> per_op; // by node category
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
        double node_ns = 0, products_ns = 0;
        for (const auto &kv : per_op) {
            node_ns += kv.second.ns;
        }
        add("whole pass", eval_ns, -1);
        for (const char *p : {"weight products", "attention products"}) {
            const auto it = per_op.find(p);
            if (it != per_op.end()) {
                add(p, it->second.ns, it->second.nodes);
                products_ns += it->second.ns;
            }
        }
        for (const auto &kv : per_op) {
            if (kv.first != "weight products" && kv.first != "attention products") {
                add(kv.first, kv.second.ns, kv.second.nodes);
            }
        }
        add("executor: workers (start, wake, join)", workers_ns, -1);
        add("executor: planning, work buffer", plan_ns, -1);
        add("executor: between nodes", compute_ns - node_ns - workers_ns - plan_ns, -1);
        add("graph building (outside the executor)", eval_ns - compute_ns, -1);
        add("  of which graph expansion", expand_ns, -1);
        add("caller waiting for workers (in the nodes above)", wait_ns, -1);
        add("fixed cost (all but the products)", eval_ns - products_ns, -1);
        return out;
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
    std::string category(const ggml_tensor *node) const {
        switch (node->op) {
        case GGML_OP_MUL_MAT:
            return weights.count(node->src0) ? "weight products" : "attention products";
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return "views";
        default:
            return GGML_OP_LABEL[node->op];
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
            row &r = p.per_op[p.category(ev->node)];
            r.ns += ns;
            r.nodes++;
            p.wait_ns += (double)ev->wait_ns;
        } break;
        }
    }
};
