// The terminal relay's binary framing and its connection address.
#include "terminal/relay_frames.h"

#include <gtest/gtest.h>

namespace obrik::terminal {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(RelayFrames, ParsesEveryKindAndIgnoresWhatItCannotUse) {
  // The UTF-8 bytes of U+FFFD, the replacement character that input decoding puts in place of an
  // invalid byte such as 0xFF.
  const std::string FFFD = "\xEF\xBF\xBD";
  // The resize cases show rows then columns as two 16-bit values, low byte first: 0x28 0x00 is 40
  // and 0x78 0x00 is 120. Fewer than four payload bytes gives IgnoredFrame.
  struct Case {
    const char* name;
    std::string message;
    RelayFrame expected;
  } cases[] = {
      {"empty", "", IgnoredFrame{}},
      {"type byte only: empty input", bytes({1}), InputFrame{""}},
      {"input", bytes({1}) + "ls\n", InputFrame{"ls\n"}},
      {"input not UTF-8", bytes({1, 'a', 0xFF, 'b'}), InputFrame{"a" + FFFD + "b"}},
      {"resize 40x120", bytes({2, 0x28, 0x00, 0x78, 0x00}), ResizeFrame{{40, 120}}},
      {"resize extremes", bytes({2, 0x00, 0x00, 0xFF, 0xFF}), ResizeFrame{{0, 65535}}},
      {"resize uses the first four payload bytes", bytes({2, 0x18, 0x00, 0x50, 0x00, 0x01, 0x02}),
       ResizeFrame{{24, 80}}},
      {"resize too short", bytes({2, 0x28, 0x00, 0x78}), IgnoredFrame{}},
      {"resize type byte only", bytes({2}), IgnoredFrame{}},
      {"control", bytes({3}) + R"({"kind":"ping"})", IgnoredFrame{}},
      {"control not JSON", bytes({3}) + "{oops", IgnoredFrame{}},
      {"output from the relay", bytes({0}) + "x", IgnoredFrame{}},
      {"unknown type", bytes({9}) + "x", IgnoredFrame{}},
  };
  for (auto& c : cases) {
    auto got = parse_relay_frame(c.message);
    // ASSERT_EQ on the variant index returns on a mismatch, so the field checks below only run
    // when both sides hold the same alternative and std::get cannot throw.
    ASSERT_EQ(got.index(), c.expected.index()) << c.name;
    if (auto* in = std::get_if<InputFrame>(&got)) EXPECT_EQ(in->text, std::get<InputFrame>(c.expected).text) << c.name;
    if (auto* rs = std::get_if<ResizeFrame>(&got)) {
      EXPECT_EQ(rs->size.rows, std::get<ResizeFrame>(c.expected).size.rows) << c.name;
      EXPECT_EQ(rs->size.cols, std::get<ResizeFrame>(c.expected).size.cols) << c.name;
    }
  }
}

TEST(RelayFrames, OutputFrameIsTheTypeByteAndTheRawBytes) {
  EXPECT_EQ(output_frame("ls\r\n"), bytes({0x00, 0x6C, 0x73, 0x0D, 0x0A}));
  // Output framing does no UTF-8 handling, so half a character passes byte for byte.
  EXPECT_EQ(output_frame("\xF0\x9F"), bytes({0x00, 0xF0, 0x9F}));  // half a character stays raw
}

TEST(RelayUrl, SchemeHostAndRoom) {
  struct Case {
    std::string host, url;
  } cases[] = {
      {"localhost:1999", "ws://localhost:1999/parties/terminal/u1:s1?daemon=true&daemonId=d1"},
      {"localhost", "ws://localhost/parties/terminal/u1:s1?daemon=true&daemonId=d1"},
      {"https://relay.example.dev", "wss://relay.example.dev/parties/terminal/u1:s1?daemon=true&daemonId=d1"},
      {"  http://localhost:1999 \n", "ws://localhost:1999/parties/terminal/u1:s1?daemon=true&daemonId=d1"},
      {"relay.example.dev", "wss://relay.example.dev/parties/terminal/u1:s1?daemon=true&daemonId=d1"},
  };
  // Per the cases, a host without a scheme gets ws for localhost and wss otherwise. An http or
  // https prefix picks ws or wss, and surrounding whitespace is trimmed.
  for (auto& c : cases) EXPECT_EQ(terminal_relay_url(c.host, "u1", "s1", "d1"), c.url) << c.host;
}

TEST(RelayUrl, IdsCannotReshapeTheAddress) {
  // Separators in the ids are percent-encoded (/ as %2F, ? %3F, = %3D, # %23, space %20, & %26),
  // so the user id stays inside the room segment and the daemon id inside its query value.
  EXPECT_EQ(terminal_relay_url("localhost:1", "../x?y=1#", "s1", "d 1&z"),
            "ws://localhost:1/parties/terminal/..%2Fx%3Fy%3D1%23:s1?daemon=true&daemonId=d%201%26z");
}

}  // namespace
}  // namespace obrik::terminal
