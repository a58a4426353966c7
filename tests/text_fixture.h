// A tiny checkpoint written and converted for the text tests: the model file
// and its tokenizer sidecar. Its tokenizer's ids 0-255 are the bytes, 256-258
// merges (" t", "he", " the"), 259 "<|endoftext|>" (the end of text), and the
// model's ids 260-263 are defined by no token.
#pragma once

#include "checkpoint/checkpoint.h"
#include "checkpoint_fixture.h"

#include <map>
#include <string>

namespace tool_test {

struct converted_checkpoint {
    scratch_dir d;
    ck_spec spec;
    ck_weights weights;
    std::string model;

    explicit converted_checkpoint(const std::string &name, const std::string &model_type = "gptj")
        : d(name), model(d / "model.bin") {
        spec.model_type = model_type;
    }

    // Writes the checkpoint (and extra files) and converts it with f32 weights.
    bool convert(const std::map<std::string, std::string> &files = {}) {
        weights = ck_make_weights(spec);
        ck_write(d.path, spec, weights);
        for (const auto &f : files) {
            write_file(d / f.first, f.second);
        }
        std::string err;
        const bool ok = convert_checkpoint(d.path, model, MODEL_F32, nullptr, err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
};

} // namespace tool_test
