// Graph executor: plans task counts and the shared work buffer, and runs every
// node through its three phases on the calling thread and a pool of worker
// threads that outlives the call. The dispatcher hands one node and one phase
// to the kernel of its operator.
//
// Workers. Each thread that computes graphs owns a pool of workers, started
// when a graph first needs them, resized when the thread count changes, and
// joined when the owning thread ends (for the main thread: at exit). Two
// milliseconds after a graph has ended they are asleep, until the next one.
// Between graphs the same workers run the calls of a parallel loop
// (ggml_parallel_for): one meeting, each thread taking the next index from a
// shared counter.
//
// Meetings. The caller (task 0) hands a phase of a node to every worker by
// writing one command and raising the pool's generation; each worker runs its
// task and records that generation as done; the caller gathers by waiting
// until every worker has recorded it. So a multi-task node costs one meeting:
// the caller runs INIT alone (after the previous node was gathered), hands out
// COMPUTE, runs its own COMPUTE task, and gathers; a node whose FINALIZE does
// work (partial results of transposed products) has a second meeting between
// COMPUTE and FINALIZE, otherwise each task runs its (empty) FINALIZE right
// after its COMPUTE. Single-task nodes run on the caller alone, between
// meetings. The kernels' guarantees hold as before: INIT once on task 0
// before any COMPUTE task, every COMPUTE before any FINALIZE that does work,
// every task of a node before the next node's INIT; the meetings order the
// memory accesses (every flag is a sequentially consistent atomic).
//
// Waiting. A waiting thread re-reads in a tight loop first (a hand-off
// between running threads takes well under 10 us), then with the processor
// yielded between re-reads, then sleeps on a futex until woken; the caller
// wakes sleeping workers as soon as a graph arrives, before it plans. With
// more threads than available processors it yields from the first re-read.
//
// Prefetching. After its own task of a node that meets the workers (on one
// thread: before a product), the caller asks for the memory the nodes it will
// run alone next are going to touch, so that they do not wait for it one
// cache miss at a time.
#include "executor.h"
#include "op_table.h"
#include "ops/ops.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");

// ------------------------------------------------------------ waiting

// Sleeps while word holds expected (or until woken for any other reason).
void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int64_t clock_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Tight re-reads for spin_ns, then yielding re-reads until the wait has
// lasted the sleep limit, then sleep. Between graphs the limit is 2 ms: a
// generation loop samples and builds its next graph in about one, and
// workers still up when it starts cost nothing to wake. During a graph it is
// 20 ms: on a busy machine a thread often waits a few milliseconds for
// another that lost its processor, and putting the waiters to sleep then
// makes every later meeting wait for them to be woken and scheduled again.
constexpr int64_t spin_ns = 50 * 1000;
constexpr int64_t idle_sleep_after_ns = 2 * 1000 * 1000;
constexpr int64_t busy_sleep_after_ns = 20 * 1000 * 1000;

// How the threads of a pool wait.
struct wait_policy {
    std::atomic<bool> oversubscribed{false}; // more threads than processors
    std::atomic<bool> busy{false};           // a graph is being computed
};

// One wait: call pass() between two re-reads of what is awaited; true means
// it is time to sleep (and, after the sleep, to start a fresh wait).
struct waiter {
    const wait_policy &policy;
    bool oversubscribed;
    unsigned passes = 0;
    int64_t t_start = 0;
    bool yielding;

    explicit waiter(const wait_policy &policy)
        : policy(policy), oversubscribed(policy.oversubscribed.load(std::memory_order_relaxed)),
          yielding(oversubscribed) {}

    bool pass() {
        passes++;
        // the clock is read every 64 passes only
        if (oversubscribed || (passes & 63) == 0) {
            const int64_t t = clock_ns();
            const int64_t sleep_after = policy.busy.load(std::memory_order_relaxed)
                                            ? busy_sleep_after_ns
                                            : idle_sleep_after_ns;
            if (t_start == 0) {
                t_start = t;
            } else if (t - t_start >= sleep_after) {
                passes = 0;
                t_start = 0;
                yielding = oversubscribed;
                return true;
            } else if (t - t_start >= spin_ns) {
                yielding = true;
            }
        }
        if (yielding) {
            sched_yield();
        } else {
            cpu_relax();
        }
        return false;
    }
};

// ------------------------------------------------------------ the pool

// Element-wise nodes up to this size cost less on one thread than a meeting
// of the workers (about a microsecond or two across cores): the caller runs
// all their tasks itself.
constexpr int64_t caller_max_elements = 4096;

// The most nodes one hand-out carries (see batch_joiners).
constexpr int max_batch = 8;

enum class command_kind { run, each, quit };

// What the caller hands out at one meeting; written only while every worker
// has recorded the current generation as done.
struct command {
    command_kind kind = command_kind::run;
    int keep = 0; // quit: workers of index keep and up leave

    // run: one phase of the nodes of a batch, in order
    struct ggml_tensor *nodes[max_batch] = {};
    int n_nodes = 0;
    enum ggml_task_type type = GGML_TASK_COMPUTE;
    bool then_finalize = false; // the node's FINALIZE runs right after COMPUTE
    size_t wsize = 0;
    void *wdata = nullptr;

    // each: fn(data, i) for every i below n, taken one at a time
    void (*fn)(void *data, int i) = nullptr;
    void *data = nullptr;
    int n = 0;
};

struct worker_pool;

struct alignas(GGML_CACHE_LINE) worker_slot {
    std::atomic<uint32_t> done{0}; // the last generation this worker finished
    int index = 0;                 // task ith - 1
    worker_pool *pool = nullptr;
    pthread_t thread;
};

struct worker_pool {
    pid_t pid = getpid(); // a forked child has none of these threads

    alignas(GGML_CACHE_LINE) std::atomic<uint32_t> gen{0}; // raised by each hand-out
    alignas(GGML_CACHE_LINE) std::atomic<uint32_t> n_sleeping{0}; // workers asleep on gen
    alignas(GGML_CACHE_LINE) std::atomic<uint32_t> caller_seq{0}; // the caller sleeps on it
    std::atomic<uint32_t> caller_sleeping{0};
    alignas(GGML_CACHE_LINE) wait_policy policy;
    alignas(GGML_CACHE_LINE) command cmd;
    alignas(GGML_CACHE_LINE) std::atomic<int> next_index{0}; // each: the next i to take

    std::vector<std::unique_ptr<worker_slot>> workers;
};

// Waits until pool->gen differs from seen.
void wait_for_hand_out(worker_pool *pool, uint32_t seen) {
    waiter w(pool->policy);
    while (pool->gen.load() == seen) {
        if (w.pass()) {
            // announce the sleep, then look again: a hand-out after the
            // announcement sees it and wakes us, one before it is seen here
            pool->n_sleeping.fetch_add(1);
            if (pool->gen.load() == seen) {
                futex_wait(pool->gen, seen);
            }
            pool->n_sleeping.fetch_sub(1);
        }
    }
}

// Runs task ith of the handed-out phase of every node of the batch, in order.
void run_tasks(const command &c, int ith) {
    for (int k = 0; k < c.n_nodes; k++) {
        struct ggml_tensor *node = c.nodes[k];
        struct ggml_compute_params params;
        params.type = c.type;
        params.ith = ith;
        params.nth = node->n_tasks;
        params.wsize = c.wsize;
        params.wdata = c.wdata;
        if (params.ith < params.nth) {
            ggml_compute_forward(&params, node);
            if (c.then_finalize) {
                params.type = GGML_TASK_FINALIZE;
                ggml_compute_forward(&params, node);
            }
        }
    }
}

// Takes indices of the handed-out parallel loop until none is left.
void run_each(worker_pool *pool, const command &c) {
    for (int i = pool->next_index.fetch_add(1); i < c.n; i = pool->next_index.fetch_add(1)) {
        c.fn(c.data, i);
    }
}

void *ggml_graph_compute_thread(void *arg) {
    worker_slot *self = static_cast<worker_slot *>(arg);
    worker_pool *pool = self->pool;
    uint32_t seen = self->done.load();

    while (true) {
        wait_for_hand_out(pool, seen);
        seen = pool->gen.load();

        const command &c = pool->cmd;
        if (c.kind == command_kind::quit && self->index >= c.keep) {
            return nullptr;
        }
        if (c.kind == command_kind::run) {
            run_tasks(c, self->index + 1);
        } else if (c.kind == command_kind::each) {
            run_each(pool, c);
        }

        self->done.store(seen);
        if (pool->caller_sleeping.load() != 0) {
            pool->caller_seq.fetch_add(1);
            futex_wake_all(pool->caller_seq);
        }
    }
}

// Caller: waits until every worker has finished the current generation.
void gather(worker_pool *pool) {
    const uint32_t g = pool->gen.load(std::memory_order_relaxed);
    for (const std::unique_ptr<worker_slot> &slot : pool->workers) {
        if (slot->done.load() == g) {
            continue;
        }
        waiter w(pool->policy);
        while (slot->done.load() != g) {
            if (w.pass()) {
                const uint32_t s = pool->caller_seq.load();
                pool->caller_sleeping.store(1);
                if (slot->done.load() != g) {
                    futex_wait(pool->caller_seq, s);
                }
                pool->caller_sleeping.store(0);
            }
        }
    }
}

// Caller, with every worker gathered: hands c to all of them.
void hand_out(worker_pool *pool, const command &c) {
    pool->cmd = c;
    pool->gen.store(pool->gen.load(std::memory_order_relaxed) + 1);
    if (pool->n_sleeping.load() != 0) {
        futex_wake_all(pool->gen);
    }
}

// Starts or stops workers until there are n_workers; false when the platform
// refuses to start one (those already started stay).
bool pool_resize(worker_pool *pool, int n_workers) {
    const int have = (int)pool->workers.size();
    if (n_workers < have) {
        command c;
        c.kind = command_kind::quit;
        c.keep = n_workers;
        hand_out(pool, c);
        for (int j = n_workers; j < have; j++) {
            pthread_join(pool->workers[j]->thread, nullptr);
        }
        pool->workers.resize((size_t)n_workers);
        gather(pool);
        return true;
    }
    for (int j = have; j < n_workers; j++) {
        std::unique_ptr<worker_slot> slot;
        try {
            pool->workers.reserve((size_t)n_workers);
            slot.reset(new worker_slot);
        } catch (const std::bad_alloc &) {
            return false;
        }
        slot->index = j;
        slot->pool = pool;
        slot->done.store(pool->gen.load(std::memory_order_relaxed));
        if (pthread_create(&slot->thread, nullptr, ggml_graph_compute_thread, slot.get()) != 0) {
            return false;
        }
        pool->workers.push_back(std::move(slot));
    }
    return true;
}

// The calling thread's pool, joined when the thread ends.
struct pool_owner {
    worker_pool *pool = nullptr;

    ~pool_owner() {
        if (pool != nullptr && pool->pid == getpid()) {
            pool_resize(pool, 0);
            delete pool;
        }
        // a graph computed by a later destructor of this thread starts afresh
        pool = nullptr;
    }
};

thread_local pool_owner this_thread_pool;

// The calling thread's pool, created on first use; none when out of memory.
worker_pool *caller_pool() {
    worker_pool *pool = this_thread_pool.pool;
    if (pool != nullptr && pool->pid != getpid()) {
        // this process was forked from the pool's: its threads are not here,
        // and its words may have been caught mid-update; leave it be
        pool = nullptr;
    }
    if (pool == nullptr) {
        pool = new (std::nothrow) worker_pool;
        this_thread_pool.pool = pool;
    }
    return pool;
}

// How many processors the calling thread may run on.
int caller_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        n = CPU_COUNT(&set);
    }
    if (n <= 0) {
        n = (int)std::thread::hardware_concurrency();
    }
    return n > 0 ? n : 1;
}

// Sets node->n_tasks for a run on n threads and returns the bytes of work
// buffer the node's kernel needs.
size_t plan_node(struct ggml_tensor *node, int n) {
    const ggml_op_row &row = ggml_op_row_of(node);
    node->n_tasks = row.tasks == GGML_TASKS_ONE ? 1 : n;
    return row.work_size != nullptr ? row.work_size(node, n) : 0;
}

std::atomic<ggml_profile_fn> profile_fn{nullptr};
std::atomic<void *> profile_data{nullptr};

// Reports the event that began at *t_mark and ends now, and moves *t_mark
// past the report, so that the hook's own time counts in no event but the
// whole call.
void profile_emit(ggml_profile_fn fn, void *data, enum ggml_profile_kind kind,
                  const struct ggml_tensor *node, int64_t *t_mark, int64_t wait_ns) {
    struct ggml_profile_event ev;
    ev.kind = kind;
    ev.node = node;
    ev.ns = clock_ns() - *t_mark;
    ev.wait_ns = wait_ns;
    fn(&ev, data);
    *t_mark = clock_ns();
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

int64_t ggml_profile_clock_ns(void) { return clock_ns(); }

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

namespace {

// The work buffer's bytes for the largest need of a graph's nodes on
// n_threads threads: a cache line more per worker.
size_t work_buffer_bytes(size_t need, int n_threads) {
    return need == 0 ? 0 : need + (size_t)GGML_CACHE_LINE * (size_t)(n_threads - 1);
}

} // namespace

size_t ggml_graph_work_size(struct ggml_cgraph *cgraph) {
    const int n_threads = cgraph->n_threads > 0 ? cgraph->n_threads : GGML_DEFAULT_N_THREADS;
    return work_buffer_bytes(ggml_graph_plan(cgraph, n_threads), n_threads);
}

bool ggml_finalize_needs_meeting(const struct ggml_tensor *node) {
    const ggml_op_row &row = ggml_op_row_of(node);
    return row.finalize_meets != nullptr && row.finalize_meets(node);
}

bool ggml_node_runs_on_caller(const struct ggml_tensor *node) {
    if (ggml_op_row_of(node).tasks == GGML_TASKS_ROWS) {
        return ggml_nelements(node) <= caller_max_elements;
    }
    return node->n_tasks <= 1;
}

namespace {

// Prefetching for the nodes the caller runs alone after a product. While the
// workers finish their share of a product (or, on one thread, while the
// product runs), the caller asks for the memory that the following nodes, up
// to the next one that meets the workers, will touch and that nothing running
// now writes: their own fresh storage, which they only write, the tensor a
// copy fills, the model's small tensors they read (biases, norm gains) and
// the half tables of the activations and the soft-max. Without it each of
// those nodes waits for its lines one miss after the other, since the
// product streamed the weights through every cache.
constexpr size_t prefetch_budget = 256 * 1024; // bytes asked for per product
constexpr size_t prefetch_leaf_max = 64 * 1024; // larger leafs are weight matrices

void prefetch_lines(const void *p, size_t n, bool write) {
    const uintptr_t end = (uintptr_t)p + n;
    for (uintptr_t a = (uintptr_t)p & ~(uintptr_t)(GGML_CACHE_LINE - 1); a < end;
         a += GGML_CACHE_LINE) {
        if (write) {
            __builtin_prefetch((const void *)a, 1);
        } else {
            __builtin_prefetch((const void *)a, 0);
        }
    }
}

// Asks for n bytes at p if they fit what is left of the budget.
bool prefetch_within(const void *p, size_t n, bool write, size_t &budget) {
    if (n > budget) {
        return false;
    }
    budget -= n;
    prefetch_lines(p, n, write);
    return true;
}

// The entries of a half table that inputs of magnitude below 16 reach: halves
// 0x0000 to 0x4BFF are +0 to just below 16, the same with the sign bit set
// are -0 to just above -16.
constexpr size_t table_span = 0x4C00;

// True when the tensor's data is the arena storage right behind its record:
// storage of its own, which no earlier node writes.
bool owns_storage(const struct ggml_tensor *t) { return t->data == (const void *)(t + 1); }

void prefetch_following(const struct ggml_cgraph *cgraph, int i, const std::vector<uint8_t> &ran) {
    size_t budget = prefetch_budget;
    for (int j = i + 1; j < cgraph->n_nodes; j++) {
        if (ran[(size_t)j]) {
            continue;
        }
        const struct ggml_tensor *node = cgraph->nodes[j];
        if (node->op == GGML_OP_MUL_MAT || (node->n_tasks > 1 && !ggml_node_runs_on_caller(node))) {
            break;
        }
        // what the node writes: its own storage, or the tensor a copy fills
        const struct ggml_tensor *out = node->op == GGML_OP_CPY ? node->src1 : node;
        if (out != nullptr && (node->op == GGML_OP_CPY || owns_storage(out)) &&
            !prefetch_within(out->data, ggml_nbytes(out), true, budget)) {
            break;
        }
        for (const struct ggml_tensor *src : {node->src0, node->src1}) {
            if (src != nullptr && src != out && src->op == GGML_OP_NONE &&
                ggml_nbytes(src) <= prefetch_leaf_max) {
                prefetch_within(src->data, ggml_nbytes(src), false, budget);
            }
        }
        const ggml_op_row &row = ggml_op_row_of(node);
        const ggml_fp16_t *table = row.half_table;
        if (table != nullptr) {
            const size_t n = table_span * sizeof(ggml_fp16_t);
            if (row.half_table_positive) {
                prefetch_within(table, n, false, budget);
            } else {
                prefetch_within(table, GGML_CACHE_LINE, false, budget);
            }
            prefetch_within(table + 0x8000, n, false, budget);
        }
    }
}

// ------------------------------------------------------------ batches

// Batches. A node that meets the workers takes later nodes along into its
// hand-out when they can run at the same time as it: every worker runs its
// task of each node of the batch in graph order, and one gather ends them all
// (the query, key and value products of a layer, say, or the gate and the up
// product of a gated feed-forward network). A later node joins when
//  - it meets the workers too, its FINALIZE does nothing (as the batch's
//    first node's), and it is a row-split node, a product by untransposed
//    weights or an attention;
//  - its INIT does nothing, or is the conversion of the batch's one product
//    operand into the work buffer (the same operand and weight type: the
//    bytes are already there, so it is skipped), or the batch has no such
//    conversion yet and nothing in the batch reads the work buffer (then the
//    caller runs that INIT before the hand-out);
//  - nothing it reads is written, and nothing it writes is read or written,
//    by a node of the batch or by a node it passes (one between the first
//    node and it, which runs after the batch, in graph order, as before);
//    the operand whose shape alone a node takes (a repetition's) is not
//    read, and an attention reads the keys and values of its sequences.
// So every node reads what it read in graph order, and every result is the
// same. A node that meets the workers and cannot join is passed as well (a
// bias addition between two products of the same operand, or the output
// product after an attention, beside which the next branch of a parallel
// residual starts); the scan ends at the (max_passed_meeting + 1)-th such
// node, or after scan_window nodes that compute: wide enough for the memory
// writes of 16 or more sequences between a layer's products.
constexpr int scan_window = 256;
constexpr int max_passed_meeting = 3;

// The bytes a tensor's elements occupy, from its first to one past its last
// (none for a tensor without data or without elements).
struct span {
    uintptr_t lo = 0, hi = 0;

    bool overlaps(const span &o) const { return lo < o.hi && o.lo < hi; }
};

span span_of(const struct ggml_tensor *t) {
    span s;
    if (t == nullptr || t->data == nullptr) {
        return s;
    }
    size_t last = 0;
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        int64_t n = t->ne[d];
        if (d == 0) {
            n = (n + GGML_BLCK_SIZE[t->type] - 1) / GGML_BLCK_SIZE[t->type];
        }
        if (n <= 0) {
            return s;
        }
        last += (size_t)(n - 1) * t->nb[d];
    }
    s.lo = (uintptr_t)t->data;
    s.hi = s.lo + last + GGML_TYPE_SIZE[t->type];
    return s;
}

// Calls f with the bytes of every operand whose elements the node's kernel
// reads: its sources, but not the operand whose shape alone it takes (a
// repetition's), and for the attention the keys and values of each of its
// sequences, which its second operand lists.
template <typename F> void for_each_read(const struct ggml_tensor *node, F f) {
    f(span_of(node->src0));
    if (node->src1 != nullptr && !ggml_op_row_of(node).src1_shape_only) {
        f(span_of(node->src1));
    }
    for (const struct ggml_tensor *src : node->opt) {
        f(span_of(src));
    }
    if (node->op == GGML_OP_ATTENTION && node->src1 != nullptr && node->src1->data != nullptr) {
        ggml_attention_args a;
        memcpy(&a, node->src1->data, sizeof a);
        const ggml_attention_seq *seqs =
            (const ggml_attention_seq *)((const char *)node->src1->data + sizeof a);
        for (int s = 0; s < a.n_seqs; s++) {
            f(span_of(seqs[s].k));
            f(span_of(seqs[s].v));
        }
    }
}

// What a batch, or the nodes a joiner passes, read and write.
struct access_set {
    std::vector<span> reads, writes;

    void add(const struct ggml_tensor *node) {
        writes.push_back(span_of(node));
        for_each_read(node, [&](const span &s) { reads.push_back(s); });
    }

    static bool any_overlap(const std::vector<span> &set, const span &s) {
        for (const span &x : set) {
            if (x.overlaps(s)) {
                return true;
            }
        }
        return false;
    }

    // true when node reads something the set writes, or writes something
    // the set reads or writes
    bool conflicts(const struct ggml_tensor *node) const {
        const span w = span_of(node);
        if (any_overlap(writes, w) || any_overlap(reads, w)) {
            return true;
        }
        bool hit = false;
        for_each_read(node, [&](const span &s) { hit = hit || any_overlap(writes, s); });
        return hit;
    }
};

// How a node's INIT uses the work buffer.
enum class init_use {
    none,      // INIT does nothing and no phase reads the buffer
    converts,  // INIT writes the converted product operand, COMPUTE reads it
    other,     // anything else: the node never shares a hand-out
};

init_use init_use_of(const struct ggml_tensor *node) {
    const ggml_op_row &row = ggml_op_row_of(node);
    if (row.tasks == GGML_TASKS_ROWS) {
        return init_use::none;
    }
    if (node->op == GGML_OP_MUL_MAT && !ggml_finalize_needs_meeting(node)) {
        return node->src0->type == GGML_TYPE_F32 ? init_use::none : init_use::converts;
    }
    if (node->op == GGML_OP_ATTENTION && row.work_size(node, node->n_tasks) == 0) {
        return init_use::none; // each task works in a buffer of its thread's
    }
    return init_use::other;
}

// True when products a and b convert the same operand the same way.
bool same_conversion(const struct ggml_tensor *a, const struct ggml_tensor *b) {
    if (a->src0->type != b->src0->type || a->src1->data != b->src1->data ||
        a->src1->type != b->src1->type) {
        return false;
    }
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        if (a->src1->ne[d] != b->src1->ne[d] || a->src1->nb[d] != b->src1->nb[d]) {
            return false;
        }
    }
    return true;
}

// The per-thread marks of the nodes that ran ahead in a batch, cleared for a
// graph of n nodes.
std::vector<uint8_t> &ran_ahead_marks(int n) {
    thread_local std::vector<uint8_t> marks;
    marks.assign((size_t)(n > 0 ? n : 0), 0);
    return marks;
}

// Fills nodes[] with node i and the later nodes that join its hand-out (see
// above), marks the joiners as run ahead, and returns the batch's size;
// init[k] tells whether node k's INIT is to run (node 0's has run).
int batch_joiners(const struct ggml_cgraph *cgraph, int i, std::vector<uint8_t> &ran,
                  struct ggml_tensor **nodes, bool *init) {
    struct ggml_tensor *first = cgraph->nodes[i];
    nodes[0] = first;
    init[0] = false;
    const init_use first_use = init_use_of(first);
    if (first_use == init_use::other || ggml_finalize_needs_meeting(first)) {
        return 1;
    }
    const struct ggml_tensor *conversion = first_use == init_use::converts ? first : nullptr;

    access_set batch, passed;
    batch.add(first);
    int n = 1;
    int scanned = 0;
    int passed_meeting = 0;
    for (int j = i + 1; j < cgraph->n_nodes && n < max_batch && scanned < scan_window; j++) {
        struct ggml_tensor *node = cgraph->nodes[j];
        if (ran[(size_t)j] || ggml_op_row_of(node).forward == nullptr) {
            continue; // views and leaves compute nothing
        }
        scanned++;
        if (node->n_tasks <= 1 || ggml_node_runs_on_caller(node)) {
            passed.add(node);
            continue;
        }
        const init_use use = init_use_of(node);
        const bool same = use == init_use::converts && conversion != nullptr &&
                          same_conversion(conversion, node);
        const bool init_fits =
            use == init_use::none || (use == init_use::converts && (conversion == nullptr || same));
        if (!init_fits || node->n_tasks != first->n_tasks || batch.conflicts(node) ||
            passed.conflicts(node)) {
            if (++passed_meeting > max_passed_meeting) {
                break;
            }
            passed.add(node);
            continue;
        }
        if (use == init_use::converts && conversion == nullptr) {
            conversion = node;
        }
        batch.add(node);
        init[n] = !same;
        nodes[n++] = node;
        ran[(size_t)j] = 1;
    }
    return n;
}

} // namespace

std::vector<std::vector<int>> ggml_graph_hand_outs(struct ggml_cgraph *cgraph, int n_threads) {
    ggml_graph_plan(cgraph, n_threads);
    std::vector<std::vector<int>> out;
    std::vector<uint8_t> ran((size_t)cgraph->n_nodes, 0);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor *node = cgraph->nodes[i];
        if (ran[(size_t)i] || node->n_tasks <= 1 || ggml_node_runs_on_caller(node)) {
            continue;
        }
        struct ggml_tensor *nodes[max_batch];
        bool init[max_batch];
        const int n = batch_joiners(cgraph, i, ran, nodes, init);
        std::vector<int> batch;
        for (int k = 0, j = i; k < n; j++) {
            if (cgraph->nodes[j] == nodes[k]) {
                batch.push_back(j);
                k++;
            }
        }
        out.push_back(batch);
    }
    return out;
}

bool ggml_threads_reserve(int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_DEFAULT_N_THREADS;
    }
    if (n_threads == 1) {
        return true;
    }
    worker_pool *pool = caller_pool();
    return pool != nullptr && pool_resize(pool, n_threads - 1);
}

void ggml_parallel_for(int n_threads, int n, void (*fn)(void *data, int i), void *data) {
    worker_pool *pool = n_threads > 1 && n > 1 ? caller_pool() : nullptr;
    if (pool != nullptr) {
        pool->policy.oversubscribed.store(n_threads > caller_processors(), std::memory_order_relaxed);
        if (pool->n_sleeping.load() != 0) {
            futex_wake_all(pool->gen);
        }
    }
    if (pool == nullptr || !pool_resize(pool, n_threads - 1)) {
        // no workers to be had: every call on the caller, in order
        for (int i = 0; i < n; i++) {
            fn(data, i);
        }
        return;
    }
    command c;
    c.kind = command_kind::each;
    c.fn = fn;
    c.data = data;
    c.n = n;
    pool->next_index.store(0);
    hand_out(pool, c);
    run_each(pool, c);
    gather(pool);
}

void ggml_graph_compute(struct ggml_context *ctx, struct ggml_cgraph *cgraph) {
    void *prof_data = nullptr;
    const ggml_profile_fn prof = ggml_profile_hook(&prof_data);
    int64_t t_begin = prof ? clock_ns() : 0;
    int64_t t_mark = t_begin;

    if (cgraph->n_threads <= 0) {
        cgraph->n_threads = GGML_DEFAULT_N_THREADS;
    }

    const int n_threads = cgraph->n_threads;
    // a measuring context gets the work buffer counted, and nothing runs
    const bool measuring = ggml_get_no_alloc(ctx);

    // the workers: woken now, so that they are up by the first hand-out
    worker_pool *pool = nullptr;
    if (n_threads > 1 && !measuring) {
        pool = caller_pool();
        int rc = 1;
        if (pool != nullptr) {
            // more threads than processors: waits yield at every re-read
            pool->policy.oversubscribed.store(n_threads > caller_processors(),
                                              std::memory_order_relaxed);
            pool->policy.busy.store(true, std::memory_order_relaxed);
            if (pool->n_sleeping.load() != 0) {
                futex_wake_all(pool->gen);
            }
            rc = pool_resize(pool, n_threads - 1) ? 0 : 1;
        }
        // a worker that cannot be started (or an absurd thread count)
        GGML_ASSERT(rc == 0);
    }

    if (prof) {
        profile_emit(prof, prof_data, GGML_PROFILE_WORKERS, nullptr, &t_mark, 0);
    }

    // planning: task counts and the largest work-buffer need
    const size_t work_size = ggml_graph_plan(cgraph, n_threads);

    if (cgraph->work != nullptr) {
        if (work_size > cgraph->work_size) {
            // the record's buffer was sized for a smaller need
            GGML_ASSERT(false);
        }
    } else if (work_size > 0) {
        cgraph->work_size = work_buffer_bytes(work_size, n_threads);

        // the buffer's extent is a signed 32-bit element count
        GGML_ASSERT(cgraph->work_size <= INT_MAX);

        cgraph->work = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int)cgraph->work_size);

        // the context cannot hold the buffer (the creation primitive has
        // reported it): stop before any kernel runs without the memory it needs
        GGML_ASSERT(cgraph->work != NULL);
    }
    if (measuring) {
        return;
    }

    const size_t wsize = cgraph->work ? ggml_nbytes(cgraph->work) : 0;
    void *const wdata = cgraph->work ? cgraph->work->data : nullptr;

    if (prof) {
        profile_emit(prof, prof_data, GGML_PROFILE_PLAN, nullptr, &t_mark, 0);
    }

    // nodes run ahead of their place in a batch
    std::vector<uint8_t> &ran = ran_ahead_marks(cgraph->n_nodes);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (ran[(size_t)i]) {
            continue;
        }
        struct ggml_tensor *node = cgraph->nodes[i];
        int64_t wait_ns = 0;

        struct ggml_compute_params params;
        params.type = GGML_TASK_INIT;
        params.ith = 0;
        params.nth = node->n_tasks;
        params.wsize = wsize;
        params.wdata = wdata;

        ggml_compute_forward(&params, node);

        if (node->n_tasks > 1 && !ggml_node_runs_on_caller(node)) {
            command c;
            c.nodes[0] = node;
            c.n_nodes = 1;
            c.type = GGML_TASK_COMPUTE;
            c.then_finalize = !ggml_finalize_needs_meeting(node);
            c.wsize = wsize;
            c.wdata = wdata;
            bool init[max_batch];
            c.n_nodes = batch_joiners(cgraph, i, ran, c.nodes, init);
            for (int k = 1; k < c.n_nodes; k++) {
                if (init[k]) {
                    params.nth = c.nodes[k]->n_tasks;
                    ggml_compute_forward(&params, c.nodes[k]);
                }
            }
            hand_out(pool, c);

            params.type = GGML_TASK_COMPUTE;
            for (int k = 0; k < c.n_nodes; k++) {
                params.nth = c.nodes[k]->n_tasks;
                ggml_compute_forward(&params, c.nodes[k]);
                if (c.then_finalize && k + 1 < c.n_nodes) {
                    params.type = GGML_TASK_FINALIZE;
                    ggml_compute_forward(&params, c.nodes[k]);
                    params.type = GGML_TASK_COMPUTE;
                }
            }
            prefetch_following(cgraph, i, ran);

            if (!c.then_finalize) {
                const int64_t t = prof ? clock_ns() : 0;
                gather(pool);
                if (prof) {
                    wait_ns += clock_ns() - t;
                }
                c.type = GGML_TASK_FINALIZE;
                hand_out(pool, c);
            }

            params.type = GGML_TASK_FINALIZE;
            ggml_compute_forward(&params, c.nodes[c.n_nodes - 1]);

            const int64_t t = prof ? clock_ns() : 0;
            gather(pool);
            if (prof) {
                wait_ns += clock_ns() - t;
            }

            // the batch's time goes to its first product (its first node when
            // it has none), reported first; 0 to the others, in batch order
            int carrier = 0;
            while (carrier + 1 < c.n_nodes && c.nodes[carrier]->op != GGML_OP_MUL_MAT) {
                carrier++;
            }
            if (c.nodes[carrier]->op != GGML_OP_MUL_MAT) {
                carrier = 0;
            }
            for (int k = -1; k < c.n_nodes; k++) {
                const int at = k < 0 ? carrier : k;
                if (k == carrier) {
                    continue;
                }
                c.nodes[at]->perf_runs++;
                if (prof) {
                    profile_emit(prof, prof_data, GGML_PROFILE_NODE, c.nodes[at], &t_mark,
                                 k < 0 ? wait_ns : 0);
                }
            }
            continue;
        }

        if (node->op == GGML_OP_MUL_MAT) {
            // one thread (or a product that needs no meeting): ahead of it
            prefetch_following(cgraph, i, ran);
        }
        // every task on the caller, in task order
        params.type = GGML_TASK_COMPUTE;
        for (params.ith = 0; params.ith < params.nth; params.ith++) {
            ggml_compute_forward(&params, node);
        }

        params.type = GGML_TASK_FINALIZE;
        for (params.ith = 0; params.ith < params.nth; params.ith++) {
            ggml_compute_forward(&params, node);
        }

        node->perf_runs++;

        if (prof) {
            profile_emit(prof, prof_data, GGML_PROFILE_NODE, node, &t_mark, wait_ns);
        }
    }

    cgraph->perf_runs++;

    if (pool != nullptr) {
        pool->policy.busy.store(false, std::memory_order_relaxed);
    }

    if (prof) {
        profile_emit(prof, prof_data, GGML_PROFILE_COMPUTE, nullptr, &t_begin, 0);
    }
}

void ggml_compute_forward(struct ggml_compute_params *params, struct ggml_tensor *tensor) {
    const ggml_op_row &row = ggml_op_row_of(tensor);
    if (row.forward != nullptr) {
        row.forward(params, tensor);
    }
}
