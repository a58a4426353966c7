// The bloom loader on arbitrary file bytes.
#include "fuzz_loader.h"
#include "models/bloom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_model_load<bloom_model>(data, size, bloom_model_load);
}
