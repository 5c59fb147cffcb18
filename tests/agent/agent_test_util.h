#pragma once
// Shared by the agent tests: process-table checks and reading a run to its end.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_runtime.h"

namespace obrik::agent::testing {

// Fields of /proc/<pid>/stat: state and process group. False when the process is gone.
inline bool read_stat(pid_t pid, char& state, pid_t& pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  pid_t ppid;
  rest >> state >> ppid >> pgrp;
  return static_cast<bool>(rest);
}

// A process counts as alive until it has exited (a zombie nobody reaped has already exited).
inline bool alive(pid_t pid) {
  char state;
  pid_t pgrp;
  return read_stat(pid, state, pgrp) && state != 'Z';
}

// Whether any live process is in process group `pgid`.
inline bool group_alive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t pgrp;
    if (read_stat(static_cast<pid_t>(std::stol(name)), state, pgrp) && pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

inline Awaitable<std::vector<AgentMessage>> read_all(AgentRun& run) {
  std::vector<AgentMessage> out;
  while (auto m = co_await run.next()) out.push_back(std::move(*m));
  co_return out;
}

}  // namespace obrik::agent::testing
