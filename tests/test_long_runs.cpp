// Runs up to the full context: for every family, a prompt of 400 ids and a
// request for more ids than fit, at batch sizes 1, 8 and 64. The program
// lowers the request to 112, prints all 512 ids, evaluates 511 positions
// without error, and draws the same ids whatever the batch size: a position's
// scores do not depend on how the prompt was cut into batches.
//
// The models have a vocabulary of two ids, so the stop id 2 can never be
// drawn and every run reaches the end of the context.
#include "model_test_util.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace model_test;

namespace {

std::vector<std::string> ids_between_markers(const std::string &out) {
    const size_t begin = out.find("\n<|BEGIN> ");
    const size_t end = out.find(" <END|>\n");
    std::vector<std::string> ids;
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        return ids;
    }
    std::istringstream in(out.substr(begin + 10, end - begin - 10));
    std::string id;
    while (in >> id) {
        ids.push_back(id);
    }
    return ids;
}

TEST(LongRuns, EveryFamilyReachesTheEndOfTheContext) {
    std::string prompt;
    for (int i = 0; i < 400; i++) {
        prompt += (i ? " " : "") + std::to_string((i * i + i / 3) % 2);
    }
    const struct {
        const char *family;
        int32_t ftype;
    } models[] = {{"gptj", 1}, {"gptneox", 2}, {"bloom", 3}};
    for (const auto &m : models) {
        model_spec s = tiny_spec(m.family, m.ftype);
        s.hp.n_vocab = 2;
        s.hp.n_layer = 2;
        s.hp.n_rot = 8;
        temp_file f(model_bytes(s), m.family);

        std::vector<std::string> first;
        for (const char *batch : {"1", "8", "64"}) {
            SCOPED_TRACE(std::string(m.family) + " -b " + batch);
            const command_result r =
                run_command("timeout -s KILL 120 " + std::string(ENGINE_BIN_DIR) + "/main " +
                            m.family + " -m " + f.path + " -p '" + prompt +
                            "' -n 1000 -t 1 -s 5 -b " + batch);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::vector<std::string> ids = ids_between_markers(r.out);
            ASSERT_EQ(ids.size(), 512u);
            EXPECT_NE(r.out.find("main_" + std::string(m.family) + ":    total time = "),
                      std::string::npos);
            if (first.empty()) {
                first = ids;
            } else {
                EXPECT_EQ(ids, first) << "the drawn ids depend on the batch size";
            }
        }
    }
}

} // namespace
