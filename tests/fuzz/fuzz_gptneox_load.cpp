// The gptneox loader on arbitrary file bytes.
#include "fuzz_loader.h"
#include "models/gptneox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_model_load<gptneox_model>(data, size, gptneox_model_load);
}
