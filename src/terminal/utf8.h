#pragma once
// Turning terminal output (raw bytes) into the text that WebSocket text frames must carry.
#include <cstddef>
#include <string>
#include <string_view>

namespace obrik::terminal {

// Decodes a byte stream as UTF-8 in pieces. A character split across two pieces is held back
// until its last byte arrives, so the text reaching a viewer matches the bytes the shell wrote;
// bytes that can never form a character become U+FFFD, one per maximal ill-formed subpart (the
// replacement Python's "replace" error handler and browsers' decoders make).
class Utf8StreamDecoder {
 public:
  // Valid UTF-8 for `bytes`, less an incomplete character at its end (kept for the next call).
  std::string feed(std::string_view bytes);
  // Bytes held back from the last feed (0 to 3).
  std::size_t pending_size() const { return pending_.size(); }
  // Ends the stream: the held-back bytes, which will never be completed, as U+FFFD.
  std::string flush();

 private:
  std::string pending_;
};

// `bytes` as valid UTF-8, every ill-formed part (an incomplete tail included) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace obrik::terminal
