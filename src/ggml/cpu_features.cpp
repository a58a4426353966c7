// Processor feature detection and the choice of the kernel level.
#include "ggml/cpu_features.h"

#include "ggml/kernels/kernels.h"

#if GGML_KERNELS_X86
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Works out once which kernel levels the processor and operating system can run, and keeps the
// level in use. Detection feeds the reading of the environment, which in turn supplies the
// starting value of one atomic level on first use. Run-time changes pass through the same lowering
// as the environment's choice, so the active level never exceeds the detected best.
// ggml_kernels_active uses that level as an index into the kernel tables. The array order here
// must match the enum values.
const char *const level_names[GGML_SIMD_LEVELS] = {"plain", "avx2", "avx512"};

// Null entries on other processors are never picked by ggml_kernels_active, since the best level
// there is the plain one.
const ggml_kernels *const level_tables[GGML_SIMD_LEVELS] = {
    &ggml_kernels_plain,
#if GGML_KERNELS_X86
    &ggml_kernels_avx2,
    &ggml_kernels_avx512,
#else
    nullptr,
    nullptr,
#endif
};

// What each level lacks on this processor (nullptr: nothing), and the best
// level it supports.
struct detection {
    // The plain entry is never filled in, so the plain level always counts as supported.
    const char *missing[GGML_SIMD_LEVELS] = {};
    ggml_simd_level best = GGML_SIMD_PLAIN;
};

detection detect() {
    detection d;
#if GGML_KERNELS_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        d.missing[GGML_SIMD_AVX2] = d.missing[GGML_SIMD_AVX512] = "no CPUID leaf 1";
        // best still has its initial value, the plain level.
        return d;
    }
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool f16c = (ecx & bit_F16C) != 0;
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx7, &ecx, &edx) == 0) {
        // Without leaf 7 no AVX2 or AVX-512 bit can be known, so all of them read as absent.
        ebx7 = 0;
    }
    // the register state the operating system saves on a context switch
    unsigned xcr0 = 0;
    // xgetbv raises an invalid-opcode fault unless the operating system has enabled it, which
    // OSXSAVE reports. Otherwise xcr0 stays 0 and the state checks below fail.
    if (osxsave) {
        unsigned hi = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
    }
    const unsigned ymm_state = 0x6;  // SSE and AVX state
    // An xcr0 of 0x7 passes the 0x6 test but gives 0x6 against 0xE6, so such a system gets AVX2 at
    // best.
    const unsigned zmm_state = 0xE6; // and the opmask, upper-zmm and high-zmm state

    const char *avx2_missing = nullptr;
    if (!avx || (ebx7 & bit_AVX2) == 0) {
        avx2_missing = "no AVX2";
    } else if (!f16c) {
        avx2_missing = "no F16C";
    } else if ((xcr0 & ymm_state) != ymm_state) {
        avx2_missing = "the operating system does not save the 256-bit registers";
    }
    // AVX-512 inherits whatever AVX2 lacks, so the levels are nested: supporting one means
    // supporting those below it. The comparison in lowered relies on this.
    const char *avx512_missing = avx2_missing;
    if (avx512_missing == nullptr) {
        if ((ebx7 & bit_AVX512F) == 0) {
            avx512_missing = "no AVX-512 F";
        } else if ((ebx7 & bit_AVX512BW) == 0) {
            avx512_missing = "no AVX-512 BW";
        } else if ((ebx7 & bit_AVX512VL) == 0) {
            avx512_missing = "no AVX-512 VL";
        } else if ((xcr0 & zmm_state) != zmm_state) {
            avx512_missing = "the operating system does not save the 512-bit registers";
        }
    }
    d.missing[GGML_SIMD_AVX2] = avx2_missing;
    d.missing[GGML_SIMD_AVX512] = avx512_missing;
    d.best = avx512_missing == nullptr ? GGML_SIMD_AVX512
             : avx2_missing == nullptr ? GGML_SIMD_AVX2
                                       : GGML_SIMD_PLAIN;
#else
    d.missing[GGML_SIMD_AVX2] = d.missing[GGML_SIMD_AVX512] = "not an x86-64 build";
#endif
    return d;
}

const detection &detected() {
    // Initialised on the first call; C++ makes concurrent first callers wait for the result.
    static const detection d = detect();
    return d;
}

ggml_simd_level lowered(ggml_simd_level level) {
    const ggml_simd_level best = detected().best;
    // Values past the last level are lowered too, since they compare above any best level.
    return (int)level > (int)best ? best : level;
}

// The environment, read once: the level it selects and a value of GGML_SIMD
// that named no level.
struct environment {
    ggml_simd_level level = GGML_SIMD_PLAIN;
    const char *rejected = nullptr;
};

const environment &from_environment() {
    static const environment env = [] {
        environment e;
        e.level = detected().best;
        // An empty value counts as unset and is not reported as rejected.
        if (const char *simd = std::getenv("GGML_SIMD"); simd != nullptr && simd[0] != '\0') {
            bool known = false;
            for (int l = 0; l < GGML_SIMD_LEVELS; l++) {
                // The match is exact and case-sensitive, so "AVX2" is rejected while "avx2" is
                // accepted.
                if (std::strcmp(simd, level_names[l]) == 0) {
                    e.level = lowered((ggml_simd_level)l);
                    known = true;
                }
            }
            if (!known) {
                // Keeps the pointer getenv returned, not a copy, so the text lives only as long as
                // that environment entry is unchanged.
                e.rejected = simd;
            }
        }
        const char *plain = std::getenv("GGML_FORCE_PLAIN");
        if (plain != nullptr && plain[0] != '\0' && std::strcmp(plain, "0") != 0) {
            // Runs after GGML_SIMD has been handled and so overrides it; a rejected value is still
            // reported.
            e.level = GGML_SIMD_PLAIN;
        }
        return e;
    }();
    return env;
}

std::atomic<int> &current() {
    // The environment is read when this is first reached. Later changes to the variables have no
    // effect.
    static std::atomic<int> level(from_environment().level);
    return level;
}

} // namespace

const char *ggml_simd_level_name(enum ggml_simd_level level) {
    return (int)level >= 0 && level < GGML_SIMD_LEVELS ? level_names[level] : "?";
}

enum ggml_simd_level ggml_simd_detect(void) { return detected().best; }

const char *ggml_simd_missing(enum ggml_simd_level level) {
    if ((int)level < 0 || level >= GGML_SIMD_LEVELS) {
        return "no such level";
    }
    return detected().missing[level];
}

enum ggml_simd_level ggml_simd_active(void) {
    // Relaxed order is enough because the level is a lone number: the tables it selects are
    // constant and need no publishing.
    return (enum ggml_simd_level)current().load(std::memory_order_relaxed);
}

enum ggml_simd_level ggml_simd_set_level(enum ggml_simd_level level) {
    // Negative values become the plain level before lowering, so the stored level is always a
    // valid index.
    const enum ggml_simd_level chosen = lowered((int)level < 0 ? GGML_SIMD_PLAIN : level);
    current().store(chosen, std::memory_order_relaxed);
    return chosen;
}

const char *ggml_simd_env_rejected(void) { return from_environment().rejected; }

const struct ggml_kernels *ggml_kernels_active(void) {
    return level_tables[current().load(std::memory_order_relaxed)];
}

const struct ggml_kernels *ggml_kernels_of(enum ggml_simd_level level) {
    // The range test comes first, and the missing test keeps callers from getting kernels whose
    // instructions would fault here.
    if ((int)level < 0 || level >= GGML_SIMD_LEVELS || ggml_simd_missing(level) != nullptr) {
        return nullptr;
    }
    return level_tables[level];
}
