/*
 * Checks the UTF-8 helpers against tables of inputs and expected results. valid must refuse every
 * ill-formed form, is_white_space must match the Unicode White_Space property exactly, and
 * trim_white_space must strip only whitespace that decodes. lossy must put one U+FFFD in place of
 * each maximal ill-formed part. Every row is checked on its own, and a failure prints its input
 * escaped, so the message names the bytes readably.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace tessaline::utf8 {
namespace {

using testing::shown;

// The valid rows run from empty and ASCII up to four-byte sequences at the top of the code point
// range. The invalid rows cover the separate ways decoding can fail: overlong forms, a surrogate,
// a value past the range, truncation at the end, a stray continuation byte, and a byte that starts
// no sequence.
TEST(Utf8, ValidRefusesOverlongSurrogatesAndTruncation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", true},  // é, U+2028, U+1F600
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},  // U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},
      {"a\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << shown(c.text);
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes the stream print the failing code point as a hex number.
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Neighbours and look-alikes that are not White_Space.
  const char32_t not_white[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0xA1, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// Trimming decodes from each end. A byte that does not decode, or a truncated sequence, counts as
// content, so trimming stops there even if a complete form of it would be space. A zero-width
// space is not White_Space and survives on both sides.
TEST(Utf8, TrimWhiteSpaceStopsAtContentAndAtBytesThatDoNotDecode) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u2029", ""},
      {"  a b  ", "a b"},
      {"\u00A0x\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xFF ", "\xFF"},
      {" \xE3\x80", "\xE3\x80"},  // a truncated ideographic space is content, not space
      {"x \xC3\xA9 ", "x \xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << shown(c.text);
}

// A truncated sequence whose bytes so far could still have become valid yields one replacement.
// Bytes that no valid sequence could begin with (overlong, surrogate, past the range, lone
// continuation) each yield their own replacement.
TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
  // The UTF-8 encoding of the replacement character U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"0.4.1\n", "0.4.1\n"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is well-formed
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd},                        // a truncated three-byte sequence is one error
      {"\xE2\x82" "x", fffd + "x"},
      {"\xF0\x9F\x98", fffd},                    // a truncated four-byte one too
      {"\xE0\x80\x80", fffd + fffd + fffd},     // overlong: no prefix could be completed
      {"\xED\xA0\x80", fffd + fffd + fffd},     // a surrogate
      {"\x80\x80", fffd + fffd},                // lone continuation bytes
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tessaline::utf8
