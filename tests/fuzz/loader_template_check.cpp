// Compiles the loader-target template against a stand-in family, so that it
// keeps building until the real loader targets use it. Not a fuzz target.
#include "fuzz_loader.h"

namespace {

struct stand_in_model {
    ggml_context *ctx = nullptr;
};

bool stand_in_load(const std::string &, stand_in_model &, gpt_vocab &, int) { return false; }

} // namespace

int fuzz_loader_template_check(const uint8_t *data, size_t size) {
    return fuzz_model_load<stand_in_model>(data, size, stand_in_load);
}
