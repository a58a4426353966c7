// Chat templates: the Jinja program a chat checkpoint carries to turn a list
// of messages into its prompt text. This is an interpreter for the part of
// Jinja such templates use, with the environment transformers renders them in
// (trim_blocks and lstrip_blocks on, a trailing newline of the source
// dropped, tojson as Python's json.dumps, the globals raise_exception,
// namespace, range, dict and strftime_now, the loop controls break and
// continue). A template that uses anything else is refused when it is loaded,
// with the line and column of the construct.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A value of a template: what Python objects the template sees. Lists and
// dictionaries are shared (the template cannot change them; namespaces
// alone take assignments). Dictionaries keep their insertion order.
struct chat_value {
    enum kind_t { UNDEFINED, NONE, BOOL, INT, FLOAT, STRING, LIST, DICT, CALLABLE };
    using list_t = std::vector<chat_value>;
    using dict_t = std::vector<std::pair<std::string, chat_value>>;
    struct callable_t;

    kind_t kind = UNDEFINED;
    bool b = false;
    int64_t i = 0;
    double f = 0;
    std::string s; // a string's UTF-8 bytes; an undefined value's reason
    std::shared_ptr<list_t> list;
    std::shared_ptr<dict_t> dict;
    std::shared_ptr<callable_t> fn;
    bool is_namespace = false; // a dictionary made by namespace()

    chat_value() = default;
    static chat_value none();
    static chat_value boolean(bool v);
    static chat_value integer(int64_t v);
    static chat_value number(double v);
    static chat_value string(std::string v);
    static chat_value new_list();
    static chat_value new_dict();
    static chat_value undefined(std::string why);

    // Building values for a render: append to a list, set a dictionary key.
    chat_value &push(chat_value v);
    chat_value &set(const std::string &key, chat_value v);
    // A dictionary's member, or nullptr.
    const chat_value *find(const std::string &key) const;
};

struct chat_template_node;

class chat_template {
public:
    chat_template();
    ~chat_template();
    chat_template(chat_template &&) noexcept;
    chat_template &operator=(chat_template &&) noexcept;

    // Parses a template. On a refusal err says "line L column C: what".
    bool load(const std::string &source, std::string &err);
    bool loaded() const { return root_ != nullptr; }

    // Renders with the given variables (a dictionary: messages,
    // add_generation_prompt, bos_token, ...). A template that raises gives its
    // message in err; so do the errors of evaluation (an undefined value used,
    // a type that an operation does not take).
    bool render(const chat_value &vars, std::string &out, std::string &err) const;

private:
    std::unique_ptr<chat_template_node> root_;
};
