// JSON documents (request bodies, fixture files) as chat template values,
// their objects in the order they were written, as Python reads them.
#pragma once

#include "text/chat_template.h"

#include <nlohmann/json_fwd.hpp>

chat_value chat_value_from_json(const nlohmann::ordered_json &doc);
