#include <gtest/gtest.h>

#include <string>

#include "platform/ids/base64.hpp"
#include "platform/ids/sha256.hpp"

namespace qavo::ids {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Multi-byte UTF-8 is hashed as its bytes.
      {"h\xc3\xa9llo", "3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179"},
      // Embedded NUL bytes are part of the input.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().to_string();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
  }

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    auto slice = all.substr(0, len);
    auto decoded = base64_decode(base64_encode(slice));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), slice);
  }
}

TEST(Base64, RefusesBadInputAsAValue) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Zg", "invalid base64: length 2 is not a multiple of 4"},
      {"Zm9vY", "invalid base64: length 5 is not a multiple of 4"},
      {"Zm9v\nYmFy", "invalid base64: length 9 is not a multiple of 4"},
      {"Zm 9", "invalid base64: invalid character at offset 2"},
      {"Zm9-", "invalid base64: invalid character at offset 3"},  // URL-safe alphabet
      {"Zm_v", "invalid base64: invalid character at offset 2"},
      {"Z===", "invalid base64: misplaced padding at offset 1"},
      {"====", "invalid base64: misplaced padding at offset 0"},
      {"Zg==Zm9v", "invalid base64: misplaced padding at offset 2"},
      {"Zm=v", "invalid base64: misplaced padding at offset 2"},
      {"Zh==", "invalid base64: non-zero trailing bits at offset 1"},
      {"Zm9=", "invalid base64: non-zero trailing bits at offset 2"},
      {"Zg\xc3\xa9", "invalid base64: invalid character at offset 2"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace qavo::ids
