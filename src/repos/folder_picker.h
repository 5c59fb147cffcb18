#pragma once
// The operating system's folder dialog, opened on the machine where the daemon runs (also when the
// cloud asked). Answers are always a FolderChoice, never an error status.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::repos {

inline constexpr auto DIALOG_TIMEOUT = std::chrono::seconds(120);
inline constexpr const char* DIALOG_TITLE = "Select Repository Folder";

struct FolderChoice {
  std::optional<std::string> path;
  bool cancelled = false;
  std::optional<std::string> error;
};

Json folder_choice_json(const FolderChoice& c);

// The AppleScript expression that asks for a folder; `start` (already resolved) goes inside a
// string literal with every backslash and double quote escaped.
std::string applescript_choose_folder(const std::optional<std::string>& start);

// Shows the dialog: osascript on macOS; elsewhere zenity or kdialog when one is installed and a
// display is set, otherwise the error "Folder picker not available on this system".
Awaitable<FolderChoice> browse_folder(std::optional<std::string> start_path);

}  // namespace obrik::repos
