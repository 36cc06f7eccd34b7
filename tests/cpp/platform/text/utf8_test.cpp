/*
 * Runs byte strings through UTF-8 repair, checking, decoding, encoding, counting, cutting and
 * chunked decoding. One rule links the tests: a cut-off or malformed sequence yields one U+FFFD
 * per maximal invalid subpart, whether the text arrives whole or in pieces. The stream decoder
 * takes chunks through push and needs a closing finish to give up bytes it still holds back.
 * Offsets and lengths are in bytes, while char_count and truncate_chars work in characters.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::text {
namespace {

// A std::string rather than a literal, so the tables can join it to other text with +.
const std::string R = "\uFFFD";

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A hex escape takes in every hex digit after it, so a literal is split where the next character
  // is one, such as b after \x80. ED cannot be followed by A0, so ED A0 80 has no valid prefix
  // longer than a byte and gives three replacements. In the long example F1 80 80, E1 80 and C2
  // are each a cut-off prefix and give one replacement apiece, while the later 80 BF are two stray
  // bytes and give two.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \u00e9\u65e5\U0001F600", "plain \u00e9\u65e5\U0001F600"},
      {"\xff", R},
      {"a\x80"
       "b",
       "a" + R + "b"},
      {"\xc3", R},      // cut off
      {"\xe6\x97", R},  // cut off after two of three bytes: one subpart
      {"\xe6\x97"
       "a",
       R + "a"},
      {"\xf0\x9f\x98", R},
      {"\xed\xa0\x80", R + R + R},  // a surrogate is not a character
      {"\xc0\xaf", R + R},          // overlong
      {"\xe0\x80\x80", R + R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xf5\x80", R + R},
      // The standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.expected);
    // Repair leaves valid text alone and changes anything else, so the text is valid exactly when
    // the expected output equals the input.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
  }
}

TEST(Utf8, CheckTellsWhereAndWhyTextStopsBeingUtf8) {
  struct Case {
    std::string bytes;
    std::string message;  // empty: valid
  };
  // The offset is where the bad sequence starts, not where it breaks: ab E6 97 reports byte 2. It
  // is incomplete only if the text ends while the sequence could still go on; with z after it, the
  // same prefix is invalid.
  const std::vector<Case> cases = {
      {"ok \u00e9", ""},
      {"abc\xff"
       "def",
       "invalid UTF-8 sequence at byte 3"},
      {"ab\xe6\x97", "incomplete UTF-8 sequence at byte 2"},
      {"ab\xe6\x97z", "invalid UTF-8 sequence at byte 2"},
      {"\xed\xa0\x80", "invalid UTF-8 sequence at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto err = check_utf8(c.bytes);
    EXPECT_EQ(err ? err->to_string() : "", c.message);
  }
}

TEST(Utf8, CheckFindsTheFirstBadByteWhereverItStands) {
  // ASCII is skipped a word at a time: a bad or multi-byte sequence at every
  // offset around the word boundaries, with ASCII before and after it.
  for (std::size_t before = 0; before <= 17; ++before) {
    // Up to 17 bytes before the sequence carry it past offsets 8 and 16, and the tail lengths put
    // the end of the text just before, on and just after such a boundary.
    for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
      const std::string head(before, 'a'), tail(after, 'z');
      SCOPED_TRACE(::testing::Message() << before << " before, " << after << " after");
      EXPECT_FALSE(check_utf8(head + "\u00e9" + tail).has_value());
      EXPECT_FALSE(check_utf8(head + tail).has_value());
      auto bad = check_utf8(head + "\xff" + tail);
      ASSERT_TRUE(bad.has_value());
      EXPECT_EQ(bad->to_string(), "invalid UTF-8 sequence at byte " + std::to_string(before));
      // The cut sequence goes after the tail, since only at the very end of the text does it count
      // as incomplete. With 17 before and 9 after, it is reported at byte 26.
      auto cut = check_utf8(head + tail + "\xe6\x97");
      ASSERT_TRUE(cut.has_value());
      EXPECT_EQ(cut->to_string(), "incomplete UTF-8 sequence at byte " + std::to_string(before + after));
    }
  }
}

TEST(Utf8, CodePointsCarryByteOffsets) {
  std::string text =
      "a\u00e9\u65e5\U0001F600\xff"
      "b";
  // The two iterators come from separate calls, so they have to be comparable across two ranges
  // over the same text.
  std::vector<CodePoint> got(code_points(text).begin(), code_points(text).end());
  struct Want {
    std::size_t offset, length;
    char32_t value;
    bool valid;
  };
  // Each offset is the previous offset plus its length: 0, 1, 3, 6, 10, 11. The FF byte takes up
  // one byte and carries the replacement value, with valid set to false to tell it from a real
  // U+FFFD in the text.
  const std::vector<Want> want = {
      {0, 1, U'a', true},          {1, 2, U'\u00e9', true},          {3, 3, U'\u65e5', true},
      {6, 4, U'\U0001F600', true}, {10, 1, kReplacementChar, false}, {11, 1, U'b', true}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].length, want[i].length);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].valid, want[i].valid);
  }
}

TEST(Utf8, AppendEncodesScalarValuesOnly) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\u00e9\u20ac\U0010FFFF");
  std::string bad;
  // A surrogate and a value just past U+10FFFF have no UTF-8 form; each still appends one
  // replacement, so the output never silently loses a character.
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, R + R);
}

TEST(Utf8, CountsAndCutsAtCharacterBoundaries) {
  const std::string text = "a\u00e9\u65e5\U0001F600";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(char_count(""), 0u);
  // The two bytes of the cut sequence count as one character, just as they would become one
  // replacement, and the a is the second.
  EXPECT_EQ(char_count("\xe6\x97"
                       "a"),
            2u);

  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 2), "a\u00e9");
  EXPECT_EQ(truncate_chars(text, 4), text);
  EXPECT_EQ(truncate_chars(text, 99), text);

  struct Case {
    std::size_t max_bytes;
    std::string expected;
  };
  // The characters end at bytes 1, 3, 6 and 10, and a limit between two ends falls back to the
  // lower one: 9 bytes would split the last character, so 6 are kept.
  const std::vector<Case> cases = {{0, ""},
                                   {1, "a"},
                                   {2, "a"},
                                   {3, "a\u00e9"},
                                   {5, "a\u00e9"},
                                   {6, "a\u00e9\u65e5"},
                                   {9, "a\u00e9\u65e5"},
                                   {10, text},
                                   {500, text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(truncate_bytes(text, c.max_bytes), c.expected);
  }
}

TEST(Utf8, StreamDecoderJoinsCharactersSplitAcrossChunks) {
  const std::string text = "a\u00e9\u65e5\U0001F600z";
  // The cut runs through text.size() itself, so an empty first chunk and an empty last chunk are
  // covered as well as every split inside a character.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Utf8StreamDecoder d;
    std::string out = d.push(text.substr(0, cut));
    out += d.push(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, text);
  }
  Utf8StreamDecoder bytewise;
  std::string out;
  for (char c : text) out += bytewise.push(std::string_view(&c, 1));
  // No finish is needed here: the text ends in an ASCII z, which completes at once and leaves
  // nothing held back.
  EXPECT_EQ(out, text);

  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"ab\xe6\x97"}, "ab" + R},  // never completed: replaced at the end
      {{"\xe6", "a"}, R + "a"},    // the next chunk does not continue it
      {{"x\xff", "\x80y"}, "x" + R + R + "y"},
      {{"\xf0\x9f", "\x98", "\x80!"}, "\U0001F600!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    Utf8StreamDecoder d;
    std::string got;
    for (const auto& chunk : c.chunks) got += d.push(chunk);
    got += d.finish();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace qavo::text
