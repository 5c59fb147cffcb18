#pragma once
#include "daemon/application.h"

namespace obrik::llm {

// The start-up model probe: when ANTHROPIC_API_KEY is set, a background task asks the model
// catalogue what the key can use and logs the outcome; the start never waits for it.
void install(daemon::Application& app);

}  // namespace obrik::llm
