/*
 * Opens the platform's folder dialog as a child process and turns its exit status and output into
 * a FolderChoice. On macOS the dialog is an osascript expression. Elsewhere chooser_command picks
 * zenity or kdialog, and only when a display variable is set. Any exception becomes an error
 * choice, so callers always receive a FolderChoice.
 */
#include "repos/folder_picker.h"

#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "core/util.h"
#include "repos/git.h"
#include "repos/paths.h"

namespace obrik::repos {
namespace {

// A lone "/" is kept as it is, and "/home/me/" becomes "/home/me".
std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

#ifndef __APPLE__
bool display_available() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty string does not count as a display.
    if (v && *v) return true;
  }
  return false;
}

// The argument list of the first installed desktop chooser, or nothing.
std::optional<std::vector<std::string>> chooser_command(const std::optional<std::string>& start_dir) {
  if (!display_available()) return std::nullopt;
  if (core::find_program("zenity")) {
    std::vector<std::string> argv{"zenity", "--file-selection", "--directory", "--modal",
                                  std::string("--title=") + DIALOG_TITLE};
    // One argument, so the path can never be read as an option of its own.
    if (start_dir) argv.push_back("--filename=" + *start_dir + "/");
    return argv;
  }
  if (core::find_program("kdialog")) {
    return std::vector<std::string>{"kdialog", "--title", DIALOG_TITLE, "--getexistingdirectory",
                                    start_dir.value_or(core::home_dir().string())};
  }
  return std::nullopt;
}
#endif

}  // namespace

Json folder_choice_json(const FolderChoice& c) {
  return Json{{"path", c.path ? Json(*c.path) : Json(nullptr)},
              {"cancelled", c.cancelled},
              {"error", c.error ? Json(*c.error) : Json(nullptr)}};
}

std::string applescript_choose_folder(const std::optional<std::string>& start) {
  if (!start) return "POSIX path of (choose folder)";
  std::string escaped;
  for (char c : *start) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  // For example, the start /a"b yields default location POSIX file "/a\"b".
  return "POSIX path of (choose folder default location POSIX file \"" + escaped + "\")";
}

Awaitable<FolderChoice> browse_folder(std::optional<std::string> start_path) {
  FolderChoice choice;
  try {
    std::optional<std::string> start;
    // An empty start path is treated as none.
    if (start_path && !start_path->empty()) start = resolve_path(*start_path);
    core::ProcessOptions opts;
#ifdef __APPLE__
    opts.argv = {"osascript", "-e", applescript_choose_folder(start)};
#else
    // Off macOS, a start that is not an existing directory is dropped, so the dialog opens at its
    // own default.
    if (start && !is_directory(*start)) start.reset();
    auto argv = chooser_command(start);
    if (!argv) {
      choice.error = "Folder picker not available on this system";
      co_return choice;
    }
    opts.argv = std::move(*argv);
#endif
    auto r = co_await core::run_process(std::move(opts), DIALOG_TIMEOUT);
    if (r.timed_out) {
      choice.error = "Dialog timed out";
    } else if (r.exit_code == 0 && !trimmed(r.out).empty()) {
      choice.path = without_trailing_slash(trimmed(r.out));
    } else if (r.exit_code == 0) {
      choice.cancelled = true;
    } else {
#ifdef __APPLE__
      // osascript reports a closed dialog through a non-zero exit with "User canceled" on stderr.
      if (r.err.find("User canceled") != std::string::npos) {
        choice.cancelled = true;
      } else {
        choice.error = trimmed(r.err);
      }
#else
      // zenity and kdialog both exit with 1 when the user closes the dialog without a choice.
      if (r.exit_code == 1) {
        choice.cancelled = true;
      } else {
        auto err = trimmed(r.err);
        choice.error = err.empty() ? "Folder picker exited with status " + std::to_string(r.exit_code) : err;
      }
#endif
    }
  } catch (const std::exception& e) {
    core::logger("repos")->error("Failed to open folder picker: {}", e.what());
    // The choice is reset so that no partial result accompanies the error.
    choice = FolderChoice{};
    choice.error = e.what();
  }
  co_return choice;
}

}  // namespace obrik::repos
