#pragma once
// Failures of an agent run. Callers tell the three start-up kinds apart (the program is missing;
// it started and failed; anything else) to word their messages; the rest end a run midway.
#include <stdexcept>
#include <string>

namespace obrik::agent {

// Base of every failure the agent runtime reports.
struct AgentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command-line program could not be found or is not executable.
struct AgentCliNotFound : AgentError {
  using AgentError::AgentError;
};

// The program started and then failed: it exited with a non-zero status (or was killed) before it
// reported a result. `exit_code` follows core::Process::wait (128 + signal for a signal).
struct AgentProcessFailed : AgentError {
  AgentProcessFailed(int exit_code, std::string stderr_text);
  int exit_code;
  std::string stderr_text;  // the tail of its error output
};

// Anything else that kept a run from starting (a working directory that does not exist, a
// failed fork, options that cannot be passed).
struct AgentStartError : AgentError {
  using AgentError::AgentError;
};

// The program broke the stream-json protocol: a line that starts like JSON but does not parse, or
// a JSON value that is not an object.
struct AgentProtocolError : AgentError {
  using AgentError::AgentError;
};

// One message from the program was longer than the run's buffer limit.
struct AgentBufferOverflow : AgentError {
  using AgentError::AgentError;
};

// The program wrote nothing for longer than the run's idle limit.
struct AgentTimeout : AgentError {
  using AgentError::AgentError;
};

}  // namespace obrik::agent
