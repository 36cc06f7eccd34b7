// Header lists, form encoding and reason phrases.
#include <gtest/gtest.h>

#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/http/status.hpp"

namespace qavo::http {
namespace {

// Lookup, replacement and removal must all match names without regard to case, while the list
// keeps insertion order and the spelling each name was given. Repeated names stay separate entries
// until set() collapses them.
TEST(HttpHeaders, LookupIgnoresCaseAndKeepsOrder) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}};
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  EXPECT_FALSE(h.get("content-typ"));
  EXPECT_EQ(h.get_all("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));

  h.set("X-multi", "3");  // replaces both, at the first one's place
  EXPECT_EQ(h, (Headers{{"Content-Type", "a"}, {"X-multi", "3"}}));
  // A name not yet present is appended at the end, so the size goes from 2 to 3.
  h.set("New", "n");
  EXPECT_EQ(h.size(), 3u);
  h.remove("content-TYPE");
  EXPECT_EQ(h, (Headers{{"X-multi", "3"}, {"New", "n"}}));
}

TEST(HttpHeaders, ValidityOfNamesAndValues) {
  struct Case {
    std::string text;
    bool name, value, visible;
  };
  // The three checks differ on purpose. An empty string or a tab fails only as a name, and the
  // bytes of é pass only as a value. CR, LF, NUL and DEL fail all three. The NUL case passes its
  // length, 4, because a plain literal would stop at the NUL and test just "nul".
  const Case cases[] = {
      {"Content-Type", true, true, true},
      {"x!#$%&'*+-.^_`|~9", true, true, true},
      {"", false, true, true},
      {"a b", false, true, true},
      {"a:b", false, true, true},
      {"tab\tin", false, true, true},
      {"cr\rlf", false, false, false},
      {"lf\n", false, false, false},
      {std::string("nul\0", 4), false, false, false},
      {"del\x7F", false, false, false},
      {"caf\xC3\xA9", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_header_name(c.text), c.name);
    EXPECT_EQ(is_valid_header_value(c.text), c.value);
    EXPECT_EQ(is_visible_ascii(c.text), c.visible);
  }
}

TEST(HttpForm, EncodesLikeAnHtmlForm) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* encoded;
  };
  // A space becomes "+", so a literal "+" has to become %2B. "~" is escaped although "*" is not,
  // and non-ASCII text is escaped byte by byte.
  const Case cases[] = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"grant_type", "client_credentials"}, {"scope", "read write"}},
       "grant_type=client_credentials&scope=read+write"},
      {{{"k", "*-._~!+=&/?"}}, "k=*-._%7E%21%2B%3D%26%2F%3F"},
      {{{"n a", "caf\xC3\xA9"}}, "n+a=caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(form_urlencode(c.fields), c.encoded);
  }
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
  EXPECT_EQ(reason_phrase(200), "OK");
}

}  // namespace
}  // namespace qavo::http
