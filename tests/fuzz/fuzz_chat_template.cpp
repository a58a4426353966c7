// Chat templates on arbitrary bytes: a template is refused with its line and
// column or loaded; a loaded one renders a conversation or fails with a
// message, within the step and output budgets, and renders the same twice.
#include "fuzz_common.h"
#include "text/chat_template.h"

#include <string>

namespace {

chat_value conversation() {
    chat_value messages = chat_value::new_list();
    const char *turns[][2] = {{"system", "Be brief."}, {"user", "Hi {{ x }} \xc3\xa9\n"}, {"assistant", " ok "}};
    for (const auto &t : turns) {
        chat_value m = chat_value::new_dict();
        m.set("role", chat_value::string(t[0]));
        m.set("content", chat_value::string(t[1]));
        messages.push(m);
    }
    chat_value vars = chat_value::new_dict();
    vars.set("messages", messages);
    vars.set("add_generation_prompt", chat_value::boolean(true));
    vars.set("bos_token", chat_value::string("<s>"));
    vars.set("eos_token", chat_value::string("</s>"));
    vars.set("tools", chat_value::none());
    return vars;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const chat_value vars = conversation();
    const std::string source = fuzz_bytes(data, size);
    chat_template t;
    std::string err;
    if (!t.load(source, err)) {
        FUZZ_CHECK(err.compare(0, 5, "line ") == 0 && err.find(" column ") != std::string::npos);
        FUZZ_CHECK(!t.loaded());
        return 0;
    }
    std::string out, again, err2;
    const bool ok = t.render(vars, out, err);
    FUZZ_CHECK(ok || out.empty());
    FUZZ_CHECK(t.render(vars, again, err2) == ok);
    FUZZ_CHECK(!ok || again == out);
    return 0;
}
