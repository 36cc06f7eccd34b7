#include "platform/ids/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qavo::ids {
namespace {

// Reference outputs of an independent SipHash-1-3 under the key (0, 0): the
// interpreter hash of bytes objects in CPython 3.11 with PYTHONHASHSEED=0,
// taken modulo 2^64. (That hash is defined as 0 for the empty input, so the
// empty input has no reference here.)

// Input of length n: the bytes 0, 1, ..., n - 1.
constexpr std::uint64_t kByLength[] = {
    0,  // unused
    7541581120933061747ULL,
    75343234424780393ULL,
    5569996484167262381ULL,
    8990380680374275517ULL,
    6538700447601091189ULL,
    16411785027166084315ULL,
    3389392686435873370ULL,
    16921169381604339434ULL,
    8471974163824919394ULL,
    12654965034304477725ULL,
    18331003481413385471ULL,
    12014184315100324290ULL,
    11587535417075797517ULL,
    9189037121149337191ULL,
    17514137373579004394ULL,
    9904005486622393783ULL,
    5225236159122152477ULL,
    12520781802769745533ULL,
    657325654227320089ULL,
    7178233520606413056ULL,
};

TEST(SipHash13, MatchesReferenceForEveryLengthUpToTwoWords) {
  std::string input;
  for (std::size_t n = 1; n <= 20; ++n) {
    input.push_back(static_cast<char>(n - 1));
    EXPECT_EQ(siphash13(input), kByLength[n]) << "length " << n;
  }
}

TEST(SipHash13, MatchesReferenceForTextsAndLongInputs) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  struct Case {
    std::string input;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"abc", 13851880170939887858ULL},
      {"hello world", 12804282289674824842ULL},
      {std::string(63, 'a'), 11941232798855164934ULL},
      {std::string(64, 'a'), 9111623225855908923ULL},
      {all, 3579909164457460488ULL},
      // Longer than 255 bytes: only the length's low byte enters the hash.
      {std::string(1000, '\xFF'), 12356146250798557590ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(c.input), c.expected) << "input of " << c.input.size() << " bytes";
  }
}

TEST(SipHash13, TextFormAppendsTheByte0xFF) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 3476900567878811119ULL},
      {"a1b2c3d4", 9510366741574242762ULL},
      {"deadbeef", 11215715748746730848ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13_text(c.text), c.expected) << c.text;
    EXPECT_EQ(siphash13_text(c.text), siphash13(std::string(c.text) + '\xFF')) << c.text;
    EXPECT_NE(siphash13_text(c.text), siphash13(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace qavo::ids
