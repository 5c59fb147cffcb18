// Terminal output reaches viewers as WebSocket text, which must be valid UTF-8 and must not
// mangle a character that the pseudo-terminal happened to deliver in two reads.
#include "terminal/utf8.h"

#include <gtest/gtest.h>

namespace obrik::terminal {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + FFFD + "b"},         // never valid
      {"\xC0\xAF", FFFD + FFFD},  // overlong lead bytes
      {"\xE2\x82"
       "x",
       FFFD + "x"},                                     // truncated 3-byte: one replacement
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate: lead then two strays
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xF0\x9F\x98", FFFD},                           // cut at the end
      {"\x80\x80", FFFD + FFFD},                        // lone continuations
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Stream, CharacterSplitAcrossFeedsArrivesWhole) {
  const std::string text =
      "a\xC3\xA9"
      "b\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80"
      "d";
  // Every way of cutting the text in two, and one byte at a time.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8StreamDecoder d;
    std::string out = d.feed(text.substr(0, cut));
    out += d.feed(text.substr(cut));
    EXPECT_EQ(out, text) << "cut at " << cut;
    EXPECT_EQ(d.pending_size(), 0u);
  }
  Utf8StreamDecoder d;
  std::string out;
  for (char ch : text) out += d.feed(std::string(1, ch));
  EXPECT_EQ(out, text);
}

TEST(Utf8Stream, HoldsOnlyWhatCouldStillBecomeACharacter) {
  Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("x\xF0\x9F"), "x");
  EXPECT_EQ(d.pending_size(), 2u);
  // The continuation never comes: the held bytes become one replacement, the rest passes.
  EXPECT_EQ(d.feed("y"), FFFD + "y");
  EXPECT_EQ(d.pending_size(), 0u);

  EXPECT_EQ(d.feed("\xFF"), FFFD);  // cannot start a character: not held
  EXPECT_EQ(d.pending_size(), 0u);

  EXPECT_EQ(d.feed("\xE2\x82"), "");
  EXPECT_EQ(d.flush(), FFFD);  // the stream ended inside a character
  EXPECT_EQ(d.pending_size(), 0u);
}

}  // namespace
}  // namespace obrik::terminal
