// A scripted stand-in for the Claude Code CLI in its stream-json mode, for fast agent-runtime
// tests. It ignores its arguments (it records them) and plays the steps of the JSON array in the
// file named by FAKE_CLAUDE_SCRIPT, then exits 0:
//
//   {"emit": {...}}            write one object as a line of standard output
//   {"raw": "text"}            write text as it is, plus a line feed unless "newline": false
//   {"long_line": n}           write one JSON object line of n bytes
//   {"read_input": true}       read one line of standard input; emit {"type": "fake_input", "message": ...}
//   {"control": {...}}         write a control_request with this body, wait for the control_response
//                              with its id; emit {"type": "fake_control_response", "response": ...}
//                              ({"type": "fake_control_response", "eof": true} if input ends first)
//   {"wait_eof": true}         read standard input until it ends
//   {"sleep_ms": n}            pause
//   {"hang": true}             pause for good (input ending changes nothing)
//   {"ignore_sigterm": true}   ignore SIGTERM from here on
//   {"spawn_sleeper": true}    start a child that sleeps in the same process group
//   {"touch": "/path"}         create a file (what the real CLI does with its session on the way out)
//   {"stderr": "text"}         write to standard error
//   {"exit": n}                exit with status n
//   {"kill_self": sig}         die by a signal
//
// With FAKE_CLAUDE_RECORD set, it writes {"argv", "env", "cwd", "pid", "children"} there.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

Json record;

void save_record() {
  const char* path = std::getenv("FAKE_CLAUDE_RECORD");
  if (!path) return;
  std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream out(tmp);
    out << record.dump();
  }
  std::rename(tmp.c_str(), path);
}

void write_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

bool read_line(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  record["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) record["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = static_cast<long>(::getpid());
  record["children"] = Json::array();
  save_record();

  const char* script_path = std::getenv("FAKE_CLAUDE_SCRIPT");
  Json script = Json::array();
  if (script_path) {
    std::ifstream in(script_path);
    script = Json::parse(in, nullptr, false);
    if (script.is_discarded() || !script.is_array()) {
      std::cerr << "fake-claude: bad script " << script_path << '\n';
      return 97;
    }
  }

  int control_id = 0;
  for (const auto& step : script) {
    if (step.contains("emit")) {
      write_line(step["emit"].dump());
    } else if (step.contains("raw")) {
      std::cout << step["raw"].get<std::string>();
      if (step.value("newline", true)) std::cout << '\n';
      std::cout.flush();
    } else if (step.contains("long_line")) {
      const std::size_t n = step["long_line"].get<std::size_t>();
      std::string head = R"({"type":"assistant","padding":")";
      std::string line = head + std::string(n > head.size() + 2 ? n - head.size() - 2 : 0, 'x') + "\"}";
      write_line(line);
    } else if (step.contains("read_input")) {
      std::string line;
      if (!read_line(line)) {
        write_line(Json{{"type", "fake_input"}, {"eof", true}}.dump());
        continue;
      }
      Json parsed = Json::parse(line, nullptr, false);
      write_line(Json{{"type", "fake_input"}, {"message", parsed.is_discarded() ? Json(line) : parsed}}.dump());
    } else if (step.contains("control")) {
      const std::string id = "fake-" + std::to_string(++control_id);
      write_line(Json{{"type", "control_request"}, {"request_id", id}, {"request", step["control"]}}.dump());
      std::string line;
      bool answered = false;
      while (read_line(line)) {
        Json msg = Json::parse(line, nullptr, false);
        if (msg.is_discarded() || msg.value("type", "") != "control_response") continue;
        if (!msg.contains("response") || msg["response"].value("request_id", "") != id) continue;
        write_line(Json{{"type", "fake_control_response"}, {"request_id", id}, {"response", msg["response"]}}.dump());
        answered = true;
        break;
      }
      if (!answered) write_line(Json{{"type", "fake_control_response"}, {"request_id", id}, {"eof", true}}.dump());
    } else if (step.contains("wait_eof")) {
      std::string line;
      while (read_line(line)) {
      }
    } else if (step.contains("sleep_ms")) {
      sleep_ms(step["sleep_ms"].get<long>());
    } else if (step.contains("hang")) {
      for (;;) ::pause();
    } else if (step.contains("ignore_sigterm")) {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step.contains("spawn_sleeper")) {
      pid_t child = ::fork();
      if (child == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      record["children"].push_back(static_cast<long>(child));
      save_record();
    } else if (step.contains("touch")) {
      std::ofstream(step["touch"].get<std::string>()) << "flushed\n";
    } else if (step.contains("stderr")) {
      std::cerr << step["stderr"].get<std::string>();
      std::cerr.flush();
    } else if (step.contains("exit")) {
      std::cout.flush();
      return step["exit"].get<int>();
    } else if (step.contains("kill_self")) {
      std::cout.flush();
      ::signal(step["kill_self"].get<int>(), SIG_DFL);
      ::raise(step["kill_self"].get<int>());
    }
  }
  return 0;
}
