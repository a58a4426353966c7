// Processor feature detection and the kernel-variant switch.
#include "ggml/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

enum ggml_simd_level detect() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // __builtin_cpu_supports also checks that the operating system saves the
    // 256-bit registers. F16C is read from CPUID leaf 1 directly: not every
    // compiler's builtin knows its name.
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    if (__builtin_cpu_supports("avx2") && f16c) {
        return GGML_SIMD_AVX2;
    }
#endif
    return GGML_SIMD_PLAIN;
}

bool forced_plain() {
    const char *v = std::getenv("GGML_FORCE_PLAIN");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

enum ggml_simd_level initial() { return forced_plain() ? GGML_SIMD_PLAIN : detect(); }

std::atomic<int> &current() {
    static std::atomic<int> level(initial());
    return level;
}

} // namespace

enum ggml_simd_level ggml_simd_detect(void) {
    static const enum ggml_simd_level level = detect();
    return level;
}

enum ggml_simd_level ggml_simd_active(void) {
    return (enum ggml_simd_level)current().load(std::memory_order_relaxed);
}

enum ggml_simd_level ggml_simd_set_level(enum ggml_simd_level level) {
    const enum ggml_simd_level best = ggml_simd_detect();
    const enum ggml_simd_level chosen = (int)level > (int)best ? best : level;
    current().store(chosen, std::memory_order_relaxed);
    return chosen;
}
