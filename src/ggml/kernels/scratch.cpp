// Per-thread scratch buffers of the kernels.
//
// Buffers outlive the threads that use them, which may be started anew for
// every graph computation: a thread takes a buffer from a lock-free pool on
// first use and puts it back when it ends, so the next computation's threads
// find memory that is already mapped instead of faulting in fresh pages.
#include "ggml/kernels/kernels.h"

#include <atomic>
#include <cstdlib>

namespace {

struct scratch_buffer {
    char *data = nullptr;
    size_t size = 0;
};

constexpr int SCRATCH_POOL = 64;
std::atomic<scratch_buffer *> scratch_pool[SCRATCH_POOL];

scratch_buffer *scratch_acquire() {
    for (std::atomic<scratch_buffer *> &slot : scratch_pool) {
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            scratch_buffer *b = slot.exchange(nullptr);
            if (b != nullptr) {
                return b;
            }
        }
    }
    return new scratch_buffer;
}

void scratch_release(scratch_buffer *b) {
    for (std::atomic<scratch_buffer *> &slot : scratch_pool) {
        scratch_buffer *empty = nullptr;
        if (slot.compare_exchange_strong(empty, b)) {
            return;
        }
    }
    std::free(b->data);
    delete b;
}

struct scratch_holder {
    scratch_buffer *buffer = nullptr;
    ~scratch_holder() {
        if (buffer != nullptr) {
            scratch_release(buffer);
        }
    }
};

} // namespace

void *ggml_kernel_scratch(size_t bytes) {
    thread_local scratch_holder holder;
    if (holder.buffer == nullptr) {
        holder.buffer = scratch_acquire();
    }
    scratch_buffer *b = holder.buffer;
    if (b->size < bytes || b->data == nullptr) {
        std::free(b->data);
        const size_t size = (bytes + 63) & ~(size_t)63;
        b->data = (char *)std::aligned_alloc(64, size > 0 ? size : 64);
        GGML_ASSERT(b->data != NULL);
        b->size = size;
    }
    return b->data;
}
