// Graph executor: plans task counts and the shared work buffer, starts worker
// threads for one call, runs every node through its three phases with a
// busy-waiting rendezvous on three atomics, and joins the workers again. The
// dispatcher hands one node and one phase to the kernel of its operator.
#include "executor.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

// The processors the calling thread may run on (its affinity mask) and how
// many they are; when the mask cannot be read, an empty set and the
// machine's processor count.
int caller_processors(cpu_set_t &set) {
    CPU_ZERO(&set);
    int n = 0;
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
        n = CPU_COUNT(&set);
    } else {
        CPU_ZERO(&set);
    }
    if (n <= 0) {
        n = (int)std::thread::hardware_concurrency();
    }
    return n > 0 ? n : 1;
}

// Rendezvous state of one execution, shared by the caller and all workers.
// Every access to the three atomics is sequentially consistent. Each atomic
// has a cache line of its own: the arrivals' increments of n_ready then do
// not take away the line that the other threads spin on for has_work, and
// stop, written once at the end, stays in every core's cache.
struct ggml_worker_shared {
    int n_threads; // including the caller

    // More threads than processors: a thread spinning for one that is not
    // running would burn its whole time slice at every meeting, so each
    // re-read gives the processor away instead. Otherwise a wait is a tight
    // loop of re-reads; only a wait that has lasted spin_limit re-reads (far
    // longer than any hand-off between running threads) yields from then on.
    bool yield_in_spin;

    alignas(GGML_CACHE_LINE) std::atomic<int> n_ready; // threads currently inside a rendezvous
    alignas(GGML_CACHE_LINE) std::atomic<int> has_work; // work has been handed out
    alignas(GGML_CACHE_LINE) std::atomic<int> stop;     // the workers must exit
};

// One per worker; the caller writes params and node only while every worker
// is held in the rendezvous.
struct ggml_worker_state {
    std::thread thread;

    struct ggml_compute_params params;
    struct ggml_tensor *node;

    struct ggml_worker_shared *shared;
};

// Re-reads after which a wait stops holding the processor: some 20-100 us of
// spinning, while a hand-off between threads that are running takes well
// under 10 us. A longer wait means the awaited thread is not running, most
// often because the scheduler queued it behind the spinning thread on the
// same processor; yielding lets it run instead of stalling for a time slice.
constexpr unsigned spin_limit = 1u << 14;

// The body of every spin loop, between two re-reads; spins counts the
// re-reads of this wait.
inline void spin_pass(const struct ggml_worker_shared *shared, unsigned &spins) {
    if (shared->yield_in_spin || spins >= spin_limit) {
        std::this_thread::yield();
    } else {
        spins++;
    }
}

int ggml_graph_compute_thread(struct ggml_worker_state *state) {
    struct ggml_worker_shared *shared = state->shared;
    const int n_threads = shared->n_threads;

    while (true) {
        if (shared->n_ready.fetch_add(1) == n_threads - 1) {
            // last to arrive: release everyone
            shared->has_work.exchange(0);
        } else {
            unsigned spins = 0;
            while (shared->has_work.load() != 0) {
                if (shared->stop.load() != 0) {
                    return 0;
                }
                spin_pass(shared, spins);
            }
        }

        shared->n_ready.fetch_sub(1);

        // wait for the next hand-out
        unsigned spins = 0;
        while (shared->has_work.load() == 0) {
            if (shared->stop.load() != 0) {
                return 0;
            }
            spin_pass(shared, spins);
        }

        if (shared->stop.load() != 0) {
            return 0;
        }

        if (state->node == nullptr) {
            return 0;
        }

        if (state->params.ith < state->params.nth) {
            ggml_compute_forward(&state->params, state->node);
        }

        state->node = nullptr;
    }
}

// First half of a rendezvous: the last of the n arrivals clears has_work,
// which releases everyone.
void rendezvous_arrive(struct ggml_worker_shared *shared) {
    if (shared->n_ready.fetch_add(1) == shared->n_threads - 1) {
        shared->has_work.exchange(0);
    }
    unsigned spins = 0;
    while (shared->has_work.load() != 0) {
        spin_pass(shared, spins);
    }
}

// Second half: everyone leaves; when n_ready is back at 0 every worker waits
// for the next hand-out.
void rendezvous_leave(struct ggml_worker_shared *shared) {
    shared->n_ready.fetch_sub(1);
    unsigned spins = 0;
    while (shared->n_ready.load() != 0) {
        spin_pass(shared, spins);
    }
}

// Hands phase type of node to every worker.
void workers_launch(struct ggml_worker_shared *shared, std::vector<ggml_worker_state> &workers,
                    enum ggml_task_type type, struct ggml_tensor *node, size_t wsize,
                    void *wdata) {
    rendezvous_arrive(shared);

    for (size_t j = 0; j < workers.size(); j++) {
        workers[j].params.type = type;
        workers[j].params.ith = (int)j + 1;
        workers[j].params.nth = node->n_tasks;
        workers[j].params.wsize = wsize;
        workers[j].params.wdata = wdata;
        workers[j].node = node;
    }

    rendezvous_leave(shared);

    shared->has_work.exchange(1);
}

// Waits until every worker has finished its task of the current phase.
void workers_wait(struct ggml_worker_shared *shared) {
    rendezvous_arrive(shared);
    rendezvous_leave(shared);
}

int up32(int n) { return (n + 31) & ~31; }

int up4(int n) { return (n + 3) & ~3; }

// Sets node->n_tasks for a run on n threads and returns the bytes of work
// buffer the node's kernel needs.
size_t plan_node(struct ggml_tensor *node, int n) {
    size_t cur = 0;

    switch (node->op) {
    case GGML_OP_NONE:
    case GGML_OP_DUP:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_SUM:
    case GGML_OP_MEAN:
    case GGML_OP_REPEAT:
    case GGML_OP_ABS:
    case GGML_OP_SGN:
    case GGML_OP_NEG:
    case GGML_OP_STEP:
    case GGML_OP_RELU:
    case GGML_OP_CPY:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE:
    case GGML_OP_GET_ROWS:
    case GGML_OP_DIAG_MASK_INF:
    case GGML_OP_ROPE:
    case GGML_OP_GPTNEOX_ROPE:
    case GGML_OP_ALIBI:
        node->n_tasks = 1;
        break;
    case GGML_OP_ADD:
    case GGML_OP_GELU:
    case GGML_OP_SILU:
    case GGML_OP_NORM:
    case GGML_OP_SCALE:
    case GGML_OP_SOFT_MAX:
        node->n_tasks = n;
        break;
    case GGML_OP_MUL_MAT: {
        node->n_tasks = n;

        const struct ggml_tensor *src0 = node->src0;
        const struct ggml_tensor *src1 = node->src1;

        // strides compared as the kernel compares them, in signed 32 bits
        if ((int)src0->nb[1] < (int)src0->nb[0]) {
            // transposed weights: one partial result per task
            cur = (size_t)n * ggml_nbytes(node);
        } else if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
            cur = sizeof(ggml_fp16_t) * (size_t)ggml_nelements(src1);
        } else if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
            cur = 0;
        } else if (src0->type == GGML_TYPE_Q4_0 && src1->type == GGML_TYPE_F32) {
            cur = (GGML_TYPE_SIZE[GGML_TYPE_Q4_0] * (size_t)ggml_nelements(src1)) /
                  GGML_BLCK_SIZE[GGML_TYPE_Q4_0];
        } else if (src0->type == GGML_TYPE_Q4_1 && src1->type == GGML_TYPE_F32) {
            cur = (GGML_TYPE_SIZE[GGML_TYPE_Q4_1] * (size_t)ggml_nelements(src1)) /
                  GGML_BLCK_SIZE[GGML_TYPE_Q4_1];
        } else {
            GGML_ASSERT(false);
        }
    } break;
    case GGML_OP_CONV_1D_1S:
    case GGML_OP_CONV_1D_2S: {
        node->n_tasks = n;

        GGML_ASSERT(node->src0->ne[3] == 1);
        GGML_ASSERT(node->src1->ne[2] == 1);
        GGML_ASSERT(node->src1->ne[3] == 1);

        const struct ggml_tensor *src0 = node->src0;
        const struct ggml_tensor *src1 = node->src1;

        const int nk = src0->ne[0];
        // the kernel area, then the zero-padded signal area
        const int elements = nk * up32(src0->ne[1]) * src0->ne[2] +
                             (2 * (nk / 2) + src1->ne[0]) * up32(src1->ne[1]);

        if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
            cur = sizeof(ggml_fp16_t) * (size_t)elements;
        } else if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
            cur = sizeof(float) * (size_t)elements;
        } else {
            GGML_ASSERT(false);
        }
    } break;
    case GGML_OP_FLASH_ATTN: {
        node->n_tasks = n;

        const struct ggml_tensor *k = node->src1;
        if (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) {
            cur = 2 * sizeof(float) * (size_t)up4(k->ne[1]) * (size_t)n;
        }
    } break;
    case GGML_OP_FLASH_FF: {
        node->n_tasks = n;

        const struct ggml_tensor *b0 = node->src1;
        if (b0->type == GGML_TYPE_F32 || b0->type == GGML_TYPE_F16) {
            cur = 2 * sizeof(float) * (size_t)b0->ne[1] * (size_t)n;
        }
    } break;
    case GGML_OP_COUNT:
    default:
        GGML_ASSERT(false);
    }

    return cur;
}

std::atomic<ggml_profile_fn> profile_fn{nullptr};
std::atomic<void *> profile_data{nullptr};

void profile_emit(ggml_profile_fn fn, void *data, enum ggml_profile_kind kind,
                  const struct ggml_tensor *node, int64_t ns, int64_t wait_ns) {
    struct ggml_profile_event ev;
    ev.kind = kind;
    ev.node = node;
    ev.ns = ns;
    ev.wait_ns = wait_ns;
    fn(&ev, data);
}

} // namespace

void ggml_set_profile(ggml_profile_fn fn, void *user_data) {
    profile_data.store(user_data);
    profile_fn.store(fn);
}

ggml_profile_fn ggml_profile_hook(void **user_data) {
    ggml_profile_fn fn = profile_fn.load(std::memory_order_relaxed);
    *user_data = profile_data.load(std::memory_order_relaxed);
    return fn;
}

int64_t ggml_profile_clock_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

size_t ggml_graph_plan(struct ggml_cgraph *cgraph, int n_threads) {
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const size_t cur = plan_node(cgraph->nodes[i], n_threads);
        if (cur > work_size) {
            work_size = cur;
        }
    }
    return work_size;
}

void ggml_graph_compute(struct ggml_context *ctx, struct ggml_cgraph *cgraph) {
    if (cgraph->n_threads <= 0) {
        cgraph->n_threads = 8;
    }

    const int n_threads = cgraph->n_threads;

    void *prof_data = nullptr;
    const ggml_profile_fn prof = ggml_profile_hook(&prof_data);
    const int64_t t_begin = prof ? ggml_profile_clock_ns() : 0;

    struct ggml_worker_shared shared;
    shared.n_threads = n_threads;
    shared.yield_in_spin = false;
    shared.n_ready.store(0);
    shared.has_work.store(0);
    shared.stop.store(0);

    // workers start now and gather in the rendezvous while the caller plans
    std::vector<ggml_worker_state> workers;
    if (n_threads > 1) {
        {
            // an absurd thread count fails here like a worker that cannot start
            int rc = 0;
            try {
                workers.resize((size_t)(n_threads - 1));
            } catch (const std::bad_alloc &) {
                rc = 1;
            }
            GGML_ASSERT(rc == 0);
        }

        shared.has_work.exchange(1);

        // More threads than processors: waits yield at every re-read.
        // Otherwise, since a new thread may be queued on the processor of
        // the thread that starts it, which is about to spin, and would wait
        // there for a time slice to end, the workers run on the caller's
        // processors except the one the caller is on.
        cpu_set_t worker_cpus;
        const int n_cpus = caller_processors(worker_cpus);
        shared.yield_in_spin = n_threads > n_cpus;
        const int cpu = sched_getcpu();
        const bool place_workers = !shared.yield_in_spin && n_cpus > 1 && cpu >= 0 &&
                                   cpu < CPU_SETSIZE && CPU_ISSET(cpu, &worker_cpus);
        if (place_workers) {
            CPU_CLR(cpu, &worker_cpus);
        }

        for (int j = 0; j < n_threads - 1; j++) {
            ggml_worker_state &w = workers[j];
            w.params.type = GGML_TASK_COMPUTE;
            w.params.ith = j + 1;
            w.params.nth = n_threads;
            w.params.wsize = 0;
            w.params.wdata = nullptr;
            w.node = nullptr;
            w.shared = &shared;

            int rc = 0;
            try {
                w.thread = std::thread(ggml_graph_compute_thread, &w);
            } catch (const std::system_error &) {
                rc = 1;
            }
            GGML_ASSERT(rc == 0);
            if (place_workers) {
                // a hint only: the rendezvous does not depend on it
                pthread_setaffinity_np(w.thread.native_handle(), sizeof worker_cpus, &worker_cpus);
            }
        }
    }

    int64_t t_mark = 0;
    if (prof) {
        t_mark = ggml_profile_clock_ns();
        profile_emit(prof, prof_data, GGML_PROFILE_WORKERS, nullptr, t_mark - t_begin, 0);
    }

    // planning: task counts and the largest work-buffer need
    const size_t work_size = ggml_graph_plan(cgraph, n_threads);

    if (cgraph->work != nullptr) {
        if (work_size > cgraph->work_size) {
            // the record's buffer was sized for a smaller need
            GGML_ASSERT(false);
        }
    } else if (work_size > 0) {
        cgraph->work_size = work_size + (size_t)GGML_CACHE_LINE * (size_t)(n_threads - 1);

        // the buffer's extent is a signed 32-bit element count
        GGML_ASSERT(cgraph->work_size <= INT_MAX);

        cgraph->work = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int)cgraph->work_size);

        // the context cannot hold the buffer (the creation primitive has
        // reported it): stop before any kernel runs without the memory it needs
        GGML_ASSERT(cgraph->work != NULL);
    }

    const size_t wsize = cgraph->work ? ggml_nbytes(cgraph->work) : 0;
    void *const wdata = cgraph->work ? cgraph->work->data : nullptr;

    if (prof) {
        const int64_t t = ggml_profile_clock_ns();
        profile_emit(prof, prof_data, GGML_PROFILE_PLAN, nullptr, t - t_mark, 0);
        t_mark = t;
    }

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor *node = cgraph->nodes[i];

        struct ggml_compute_params params;
        params.type = GGML_TASK_INIT;
        params.ith = 0;
        params.nth = node->n_tasks;
        params.wsize = wsize;
        params.wdata = wdata;

        ggml_compute_forward(&params, node);

        if (node->n_tasks > 1) {
            workers_launch(&shared, workers, GGML_TASK_COMPUTE, node, wsize, wdata);
        }

        params.type = GGML_TASK_COMPUTE;
        ggml_compute_forward(&params, node);

        if (node->n_tasks > 1) {
            workers_wait(&shared);
            workers_launch(&shared, workers, GGML_TASK_FINALIZE, node, wsize, wdata);
        }

        params.type = GGML_TASK_FINALIZE;
        ggml_compute_forward(&params, node);

        if (node->n_tasks > 1) {
            workers_wait(&shared);
        }

        node->perf_runs++;

        if (prof) {
            const int64_t t = ggml_profile_clock_ns();
            profile_emit(prof, prof_data, GGML_PROFILE_NODE, node, t - t_mark, 0);
            t_mark = t;
        }
    }

    if (n_threads > 1) {
        shared.stop.exchange(1);
        shared.has_work.exchange(1);

        for (int j = 0; j < n_threads - 1; j++) {
            int rc = 0;
            try {
                workers[j].thread.join();
            } catch (const std::system_error &) {
                rc = 1;
            }
            GGML_ASSERT(rc == 0);
        }
    }

    if (prof) {
        const int64_t t = ggml_profile_clock_ns();
        profile_emit(prof, prof_data, GGML_PROFILE_WORKERS, nullptr, t - t_mark, 0);
        profile_emit(prof, prof_data, GGML_PROFILE_COMPUTE, nullptr, t - t_begin, 0);
    }

    cgraph->perf_runs++;
}

void ggml_compute_forward(struct ggml_compute_params *params, struct ggml_tensor *tensor) {
    switch (tensor->op) {
    case GGML_OP_DUP:
    case GGML_OP_CPY:
        ggml_compute_forward_dup(params, tensor->src0, tensor);
        break;
    case GGML_OP_ADD:
        ggml_compute_forward_add(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_SUB:
        ggml_compute_forward_sub(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_MUL:
        ggml_compute_forward_mul(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_DIV:
        ggml_compute_forward_div(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_SQR:
        ggml_compute_forward_sqr(params, tensor->src0, tensor);
        break;
    case GGML_OP_SQRT:
        ggml_compute_forward_sqrt(params, tensor->src0, tensor);
        break;
    case GGML_OP_SUM:
        ggml_compute_forward_sum(params, tensor->src0, tensor);
        break;
    case GGML_OP_MEAN:
        ggml_compute_forward_mean(params, tensor->src0, tensor);
        break;
    case GGML_OP_REPEAT:
        ggml_compute_forward_repeat(params, tensor->src0, tensor);
        break;
    case GGML_OP_ABS:
        ggml_compute_forward_abs(params, tensor->src0, tensor);
        break;
    case GGML_OP_SGN:
        ggml_compute_forward_sgn(params, tensor->src0, tensor);
        break;
    case GGML_OP_NEG:
        ggml_compute_forward_neg(params, tensor->src0, tensor);
        break;
    case GGML_OP_STEP:
        ggml_compute_forward_step(params, tensor->src0, tensor);
        break;
    case GGML_OP_RELU:
        ggml_compute_forward_relu(params, tensor->src0, tensor);
        break;
    case GGML_OP_GELU:
        ggml_compute_forward_gelu(params, tensor->src0, tensor);
        break;
    case GGML_OP_SILU:
        ggml_compute_forward_silu(params, tensor->src0, tensor);
        break;
    case GGML_OP_NORM:
        ggml_compute_forward_norm(params, tensor->src0, tensor);
        break;
    case GGML_OP_MUL_MAT:
        ggml_compute_forward_mul_mat(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_SCALE:
        ggml_compute_forward_scale(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_GET_ROWS:
        ggml_compute_forward_get_rows(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_DIAG_MASK_INF:
        ggml_compute_forward_diag_mask_inf(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_SOFT_MAX:
        ggml_compute_forward_soft_max(params, tensor->src0, tensor);
        break;
    case GGML_OP_ROPE:
        ggml_compute_forward_rope(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_GPTNEOX_ROPE:
        ggml_compute_forward_gptneox_rope(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_ALIBI:
        ggml_compute_forward_alibi(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_CONV_1D_1S:
        ggml_compute_forward_conv_1d_1s(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_CONV_1D_2S:
        ggml_compute_forward_conv_1d_2s(params, tensor->src0, tensor->src1, tensor);
        break;
    case GGML_OP_FLASH_ATTN: {
        const int32_t t = ggml_get_i32_1d(tensor->opt[1], 0);
        GGML_ASSERT(t == 0 || t == 1);
        const bool masked = t != 0;
        ggml_compute_forward_flash_attn(params, tensor->src0, tensor->src1, tensor->opt[0], masked,
                                        tensor);
    } break;
    case GGML_OP_FLASH_FF:
        ggml_compute_forward_flash_ff(params, tensor->src0, tensor->src1, tensor->opt[0],
                                      tensor->opt[1], tensor->opt[2], tensor);
        break;
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE:
        // leaves and views need no computation
        break;
    case GGML_OP_COUNT:
    default:
        GGML_ASSERT(false);
    }
}
