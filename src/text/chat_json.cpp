/*
 * Turns a parsed JSON document into a chat_value by walking it recursively: scalars convert
 * directly, lists and dictionaries are built item by item in document order, and a kind without a
 * counterpart becomes none.
 */
#include "text/chat_json.h"

#include <nlohmann/json.hpp>

chat_value chat_value_from_json(const nlohmann::ordered_json &doc) {
    switch (doc.type()) {
    case nlohmann::ordered_json::value_t::null: return chat_value::none();
    case nlohmann::ordered_json::value_t::boolean: return chat_value::boolean(doc.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return chat_value::integer(doc.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
        uint64_t u = doc.get<uint64_t>();
        // chat_value holds signed 64-bit integers, so 9223372036854775807 stays an integer and the
        // next number up becomes a double.
        return u <= uint64_t(INT64_MAX) ? chat_value::integer(int64_t(u)) : chat_value::number(double(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return chat_value::number(doc.get<double>());
    case nlohmann::ordered_json::value_t::string: return chat_value::string(doc.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        chat_value list = chat_value::new_list();
        for (const auto &item : doc)
            list.push(chat_value_from_json(item));
        return list;
    }
    case nlohmann::ordered_json::value_t::object: {
        chat_value dict = chat_value::new_dict();
        for (auto it = doc.begin(); it != doc.end(); ++it)
            dict.set(it.key(), chat_value_from_json(it.value()));
        return dict;
    }
    // Binary and discarded values end here.
    default: return chat_value::none();
    }
}
