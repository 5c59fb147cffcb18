#pragma once
// Filling the cloud task table while the daemon starts, and the small readers that rows share.
// (TaskTable, contribute_task_rows and the forwarders are declared in cloud/task_table.h.)
#include <initializer_list>
#include <string>
#include <string_view>

#include "cloud/task_table.h"

namespace obrik::cloud {

// Adds the general rows every subsystem contributed, in the daemon's order, then logs
// "Registered cloud task handlers for all daemon operations".
void register_cloud_task_handlers(TaskTable& table = TaskTable::global());
// The same for the terminal rows; logs "Registered cloud task handlers for terminal operations".
void register_terminal_task_handlers(TaskTable& table = TaskTable::global());

// The position of a row in the daemon's task table (1 for "validate_repo_path" ...), for the
// `order` of contribute_task_rows; names the table does not list come after every listed row.
int task_row_order(std::string_view name);

// Posts `body` to one of the daemon's own endpoints through the loopback client.
Awaitable<Json> forward(std::string endpoint, Json body, std::string method = "POST");

// data[key] when the member is present (whatever its value, null included), else `fallback`.
Json value_or(const Json& data, const std::string& key, Json fallback);
// The same as text: a string as it is, null as "", anything else as JSON text.
std::string text_or(const Json& data, const std::string& key, const std::string& fallback = "");
// Copies each member of `keys` that `data` holds with a value that is not empty (null, "", 0,
// false, [] and {} count as empty).
void copy_non_empty(Json& out, const Json& data, std::initializer_list<const char*> keys);
bool is_empty_value(const Json& value);

}  // namespace obrik::cloud
