#include "terminal/utf8.h"

#include <cstdint>

namespace obrik::terminal {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Appends the decoding of `in` to `out`. Returns how many bytes at the end were left undecoded
// because they start a character that `in` does not finish (only when `hold_tail`).
std::size_t decode_into(std::string_view in, std::string& out, bool hold_tail) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case in terminal output: copy them whole.
    std::size_t start = i;
    while (i < n && s[i] < 0x80) ++i;
    if (i > start) out.append(in.data() + start, i - start);
    if (i >= n) break;

    const std::uint8_t b = s[i];
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }

    std::size_t j = 1;
    bool bad = false;
    for (; j < len; ++j) {
      if (i + j >= n) break;
      const std::uint8_t c = s[i + j];
      const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        bad = true;
        break;
      }
    }
    if (bad) {
      // The bytes read so far form one maximal ill-formed subpart.
      out.append(REPLACEMENT);
      i += j;
    } else if (j < len) {
      // A well-formed beginning cut off by the end of the input.
      if (hold_tail) return n - i;
      out.append(REPLACEMENT);
      i = n;
    } else {
      out.append(in.data() + i, len);
      i += len;
    }
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + pending_.size());
  if (pending_.empty()) {
    std::size_t held = decode_into(bytes, out, true);
    pending_.assign(bytes.substr(bytes.size() - held));
    return out;
  }
  std::string joined = std::move(pending_);
  joined.append(bytes);
  std::size_t held = decode_into(joined, out, true);
  pending_ = joined.substr(joined.size() - held);
  return out;
}

std::string Utf8StreamDecoder::flush() {
  std::string out;
  decode_into(pending_, out, false);
  pending_.clear();
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(bytes, out, false);
  return out;
}

}  // namespace obrik::terminal
