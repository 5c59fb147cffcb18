#pragma once
// Which models the user's own Ollama server offers.
#include "core/json.h"
#include "core/loop.h"

namespace obrik::keys {

// GET {local Ollama}/api/tags → {"models": [names, in the server's order], "available": true}.
// The local server is local_ollama_url() whatever ollama.base_url says. Any failure (no server,
// time-out, an answer that is not the tag list) gives {"models": [], "available": false}; it never
// throws. Asynchronous: the loop keeps serving while the server is slow.
Awaitable<Json> list_local_models_direct(Clock::duration timeout = 5s);

}  // namespace obrik::keys
