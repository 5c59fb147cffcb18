// The folder dialog: the AppleScript literal, the Linux choosers (a stand-in zenity records its
// arguments), cancellation and a system without any chooser.
#include "repos/folder_picker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "api_client.h"
#include "core/util.h"
#include "repo_fixture.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  // Saves only the value found the first time a variable is touched, so later sets in one test
  // never replace what will be restored.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was unset, so the destructor unsets it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Puts back every variable this guard touched.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using FolderPickerTest = RepoTest;

TEST(AppleScript, StartPathIsEscapedInsideTheStringLiteral) {
  // Without a start path, the script has no default location.
  EXPECT_EQ(applescript_choose_folder(std::nullopt), "POSIX path of (choose folder)");
  // Inside the AppleScript literal, `"` becomes `\"` and `\` becomes `\\`.
  EXPECT_EQ(applescript_choose_folder(std::string("/Users/me/a \"b\" \\c")),
            "POSIX path of (choose folder default location POSIX file \"/Users/me/a \\\"b\\\" \\\\c\")");
}

#ifndef __APPLE__
// With neither DISPLAY nor WAYLAND_DISPLAY set, the endpoint answers 200 with an error instead of
// running a chooser.
TEST_F(FolderPickerTest, WithoutADisplayThePickerIsNotAvailable) {
  EnvGuard env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  auto r = call("POST", "/api/repos/browse", {{"startPath", "~"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            Json({{"path", nullptr}, {"cancelled", false}, {"error", "Folder picker not available on this system"}}));
  // No body at all is allowed, and the cloud row answers the same.
  EXPECT_EQ(call_raw("POST", "/api/repos/browse", "", "").body["error"], "Folder picker not available on this system");
  // The browse_folder cloud row gives the same error.
  EXPECT_EQ(run_task("browse_folder", {{"taskId", "t"}})["error"], "Folder picker not available on this system");
}

TEST_F(FolderPickerTest, ZenityChoiceCancelAndFailure) {
  auto bin = sandbox.root() / "bin";
  auto args_file = sandbox.root() / "zenity-args";
  auto start = sandbox.root() / "start \"here\"";
  fs::create_directories(start);
  // The stand-in prints what its environment asks and records its arguments, one per line.
  sandbox.write(bin, "zenity",
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                    "'\nif [ -n \"$ZENITY_OUT\" ]; then printf '%s\\n' \"$ZENITY_OUT\"; fi\n"
                    "[ -n \"$ZENITY_ERR\" ] && echo \"$ZENITY_ERR\" >&2\nexit ${ZENITY_CODE:-0}\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  EnvGuard env;
  env.set("DISPLAY", ":99");
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));

  env.set("ZENITY_OUT", "/chosen/folder/");
  // The "~" resolves to the sandbox root here, where "start \"here\"" was created.
  auto chosen = call("POST", "/api/repos/browse", {{"startPath", "~/start \"here\""}});
  // The trailing "/" of the chosen folder is stripped.
  EXPECT_EQ(chosen.body, Json({{"path", "/chosen/folder"}, {"cancelled", false}, {"error", nullptr}}));
  auto args = core::read_file(args_file).value_or("");
  EXPECT_NE(args.find("--directory\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--title=Select Repository Folder\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--filename=" + start.string() + "/\n"), std::string::npos) << args;

  env.set("ZENITY_OUT", std::nullopt);
  // Exit status 1 with no output reads as a cancel, not an error.
  env.set("ZENITY_CODE", "1");
  EXPECT_EQ(call("POST", "/api/repos/browse", Json::object()).body,
            Json({{"path", nullptr}, {"cancelled", true}, {"error", nullptr}}));

  // Another nonzero status reports the chooser's stderr as the error.
  env.set("ZENITY_CODE", "5");
  env.set("ZENITY_ERR", "cannot open display");
  EXPECT_EQ(call("POST", "/api/repos/browse", Json::object()).body["error"], "cannot open display");
}
#endif

}  // namespace
}  // namespace obrik::repos::testing
