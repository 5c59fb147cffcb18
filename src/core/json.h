#pragma once
// JSON everywhere in the daemon is ordered: answers keep the member order they were built in.
#include <nlohmann/json.hpp>

namespace obrik {
using Json = nlohmann::ordered_json;
}
