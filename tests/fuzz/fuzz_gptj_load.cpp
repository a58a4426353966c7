// The gptj loader on arbitrary file bytes.
#include "fuzz_loader.h"
#include "models/gptj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_model_load<gptj_model>(data, size, gptj_model_load);
}
