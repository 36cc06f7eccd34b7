/*
 * Tests Regex from compiling through finding and replacing to subjects with broken UTF-8. Most
 * cases are tables of pattern, subject and expected byte range, which small helpers compile and
 * run. Failures come back as values: a bad pattern gives an error from compile, and a match that
 * exceeds its limit gives one from the matching call, which is distinct from finding nothing. That
 * is why many results are unwrapped twice, first the expected and then the optional. All offsets
 * count bytes, not characters, so an é moves them by two.
 */
#include "platform/text/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qavo::text {

// Lets GoogleTest print a Span in failure messages. It must stay outside the unnamed namespace
// below, since argument-dependent lookup searches the namespace of Span itself.
void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.start << ", " << s.end << ")"; }

namespace {

Regex compiled(std::string_view pattern, RegexOptions options = {}) {
  auto re = Regex::compile(pattern, options);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error().to_string());
  // For a pattern that does not compile, value() throws, so the test fails here and does not go on
  // without a Regex.
  return std::move(re).value();
}

// The first match of `pattern` in `subject`: its byte range, or nullopt.
std::optional<Span> first_span(std::string_view pattern, std::string_view subject,
                               RegexOptions options = {}) {
  // The Regex is a temporary that is gone after this statement, so the offsets read below must not
  // depend on it.
  auto m = compiled(pattern, options).find(subject);
  EXPECT_TRUE(m.has_value()) << m.error().to_string();
  if (!*m) return std::nullopt;
  return Span{(*m)->start(), (*m)->end()};
}

std::vector<Span> all_spans(std::string_view pattern, std::string_view subject) {
  auto all = compiled(pattern).find_all(subject);
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<Span> spans;
  for (const Match& m : *all) spans.push_back({m.start(), m.end()});
  return spans;
}

// The range is half open and counted in bytes; nullopt means that the pattern must not match at
// all.
struct FindCase {
  const char* pattern;
  std::string subject;
  std::optional<Span> expected;
};

void run_find_cases(const std::vector<FindCase>& cases, RegexOptions options = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << c.pattern << " on \"" << c.subject << "\"");
    auto got = first_span(c.pattern, c.subject, options);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Regex, ClassesAndBoundariesFollowUnicode) {
  // The first range, traced: x takes byte 0 and the two digits two bytes each, so the match runs
  // from 1 to 5. In the Cyrillic case five letters fill ten bytes and "word" follows without a
  // boundary, so the match is the second "word", at 15.
  run_find_cases({
      {R"(\d+)", "x\u0663\u0664y", Span{1, 5}},  // Arabic-Indic digits
      {R"(\d)", "\u00bd", std::nullopt},         // a fraction is numeric but no decimal digit
      {R"(\w+)", "caf\u00e9 au", Span{0, 5}},
      {R"(\w+)", "\u65e5\u672c\u8a9e!", Span{0, 9}},
      {R"(\s)", "a\u3000b", Span{1, 4}},
      {R"(\s)", "a\u00a0b", Span{1, 3}},
      {R"(\s)", "a\u200bb", std::nullopt},            // zero width space is no white space
      {"\\b\u00e9", "caf\u00e9 \u00e9", Span{6, 8}},  // no boundary inside "café"
      {R"(\b\d+)", "\u00e9123 456", Span{6, 9}},      // a letter before digits is no boundary
      {R"(\bword\b)", "\u0441\u043b\u043e\u0432\u043eword word", Span{15, 19}},
      {R"(^.$)", "\u00e9", Span{0, 2}},  // "." takes a whole character
      {R"(\p{Greek}+)", "abc \u03b1\u03b2\u03b3", Span{4, 10}},
      {R"(a$)", "a\n", std::nullopt},  // "$" is the end of the subject only
      {R"((?m)a$)", "a\nb", Span{0, 1}},
      {R"(.+)", "a\nb", Span{0, 1}},
      {R"((?s).+)", "a\nb", Span{0, 3}},
  });
}

TEST(Regex, PatternsWithDigitRunsAndBoundaries) {
  // Leftmost-first with backtracking: of sixteen digits only the last ten end
  // at a word boundary, so a ten-digit pattern without a leading \b takes them.
  const char* phone = R"((?:\+\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)";
  // In the mail case the domain part first swallows "ex.org." and then backs off until a dot and
  // at least two letters follow it. That leaves the final dot outside, and the match ends at 15.
  run_find_cases({
      {phone, "1234567890123456", Span{6, 16}},
      {phone, "call +1.555.123.4567 now", Span{5, 20}},
      {phone, "(555) 123-4567", Span{0, 14}},
      {R"(\b\d{3}-\d{2}-\d{4}\b)", "ssn 123-45-6789 ok", Span{4, 15}},
      {R"(\b\d{3}-\d{2}-\d{4}\b)", "x123-45-6789", std::nullopt},
      {R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "mail a.b@ex.org.", Span{5, 15}},
  });
}

TEST(Regex, CaseInsensitiveMatchingFoldsUnicode) {
  run_find_cases(
      {
          {"hello", "say HeLLo", Span{4, 9}},
          {"\u00e9cole", "\u00c9COLE", Span{0, 6}},
          {"\u03c3", "\u03a3", Span{0, 2}},
          {"stra\u00dfe", "STRASSE", std::nullopt},  // simple folding: ß does not become ss
      },
      RegexOptions{.case_insensitive = true});
  // Without the option, (?i) inside the pattern does the same, and a pattern with neither stays
  // case-sensitive.
  run_find_cases({
      {"(?i)todo", "a ToDo", Span{2, 6}},
      {"todo", "a ToDo", std::nullopt},
  });
}

TEST(Regex, CompileErrorsCarryTheMessageAndOffset) {
  struct Case {
    std::string pattern;
    const char* message;
  };
  // The offset is where parsing stopped, not where the faulty construct began: "(abc" gives 4, its
  // full length, although the open parenthesis is at 0. The wording comes from PCRE2, so a library
  // release that rewords a message fails here. Broken UTF-8 is an error in a pattern, while in a
  // subject it is tolerated.
  const std::vector<Case> cases = {
      {"(abc", "regex parse error at offset 4: missing closing parenthesis"},
      {"a[b", "regex parse error at offset 3: missing terminating ] for character class"},
      {"*a", "regex parse error at offset 0: quantifier does not follow a repeatable item"},
      {"a{2,1}", "regex parse error at offset 5: numbers out of order in {} quantifier"},
      {"ab\\", "regex parse error at offset 3: \\ at end of pattern"},
      {"(?<n>a)(?<n>b)",
       "regex parse error at offset 12: two named subpatterns have the same name (PCRE2_DUPNAMES not set)"},
      {"\\C", "regex parse error at offset 2: using \\C is disabled by the application"},
      {"a\xff", "regex parse error at offset 1: UTF-8 error: illegal byte (0xfe or 0xff)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::compile(c.pattern);
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().to_string(), c.message);
  }
}

TEST(Regex, RunawayBacktrackingIsAnErrorValue) {
  // A run of n letters can be split among the repeated group in 2^(n-1) ways, four for "aaa", and
  // the b at the end makes each of them fail at "$". With 5000 letters only the match limit ends
  // the search.
  auto re = compiled("(a+)+$");
  std::string subject(5000, 'a');
  subject += 'b';
  auto found = re.find(subject);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().to_string(), "regex match failed: match limit exceeded");
  // No value means that the search was given up. A plain "no match" would be a value holding
  // false.
  EXPECT_FALSE(re.is_match(subject).has_value());
  EXPECT_FALSE(re.replace_all(subject, "x").has_value());
  // The same Regex still works on a subject it can handle.
  EXPECT_EQ(re.is_match("aaa"), true);
}

TEST(Regex, DeepButBoundedMatchesSucceed) {
  // Each repetition of the group keeps a backtracking point: far more than
  // the JIT's small stack holds, well within the interpreter's limits.
  std::string subject(200'000, 'a');
  // The match can succeed only after the group has repeated 200,000 times and then meets this
  // letter, so its end is 200,001.
  subject += 'c';
  auto m = compiled("^(?:a|b)*c$").find(subject);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->end(), subject.size());
}

TEST(Regex, FindGivesCapturesAndNamedGroups) {
  auto re = compiled(R"((?<key>\w+)=(\d+)?)");
  // Counts the groups written in the pattern. group_count on a match is one higher, as group 0,
  // the whole match, is included.
  EXPECT_EQ(re.capture_count(), 2u);
  EXPECT_EQ(re.capture_index("key"), 1u);
  EXPECT_EQ(re.capture_index("nope"), std::nullopt);

  std::string subject = "x \u00e9t\u00e9=42 b=";
  auto m = re.find(subject).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "\u00e9t\u00e9=42");
  EXPECT_EQ(m->group(1), "\u00e9t\u00e9");
  EXPECT_EQ(m->group(2), "42");
  EXPECT_EQ(m->group_count(), 3u);
  // A group number past the last one gives nullopt, the same answer as for a group that took no
  // part.
  EXPECT_EQ(m->group(3), std::nullopt);

  // Searching on from the end of the last match: the first covers bytes 2 to 10, the next one 11
  // to 13.
  auto next = re.find(subject, m->end()).value();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->str(), "b=");
  EXPECT_EQ(next->group(2), std::nullopt);  // took no part
  EXPECT_EQ(re.find(subject, next->end()).value(), std::nullopt);
  // A start past the end of the subject is no error, just no match.
  EXPECT_EQ(re.find(subject, subject.size() + 5).value(), std::nullopt);
}

TEST(Regex, FindFromAnOffsetSeesTheTextBeforeIt) {
  auto re = compiled(R"(\bb)");
  // Passing an offset differs from passing a shortened subject: cut at 1, "b b" would match at its
  // first letter, while here the a before it rules that out and the match is at 3.
  EXPECT_EQ(re.find("ab b", 1).value()->start(), 3u);  // offset 1 is inside a word
  EXPECT_EQ(compiled("(?<=a)b").find("ab", 1).value()->start(), 1u);
}

TEST(Regex, FindAllHandlesEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::vector<Span> expected;
  };
  // An empty match is dropped where the match before it ended: "a*" on "baaa" gives nothing at 4,
  // and "a|" on "bab" nothing at 2. Matches that are not empty may touch, as the two in "foo" do.
  const std::vector<Case> cases = {
      {"a*", "baaa", {{0, 0}, {1, 4}}},
      {"", "a\u00e9", {{0, 0}, {1, 1}, {3, 3}}},  // never inside a character
      {"", "\u65e5", {{0, 0}, {3, 3}}},
      {"x*", "", {{0, 0}}},
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"a|", "bab", {{0, 0}, {1, 2}, {3, 3}}},
      {"o", "foo", {{1, 2}, {2, 3}}},
      {R"(\d+)", "no digits", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " on \"" << c.subject << "\"");
    EXPECT_EQ(all_spans(c.pattern, c.subject), c.expected);
  }
}

TEST(Regex, ReplaceAllExpandsTemplates) {
  struct Case {
    const char* pattern;
    std::string subject;
    const char* replacement;
    std::string expected;
  };
  // A name after "$" runs as far as word characters go, so "$1x" asks for a group "1x", and braces
  // are needed to put text right after a number. Unknown and unmatched groups expand to nothing, a
  // number too large for any integer included. A "$" that starts no reference stays as it is, and
  // "$$" gives one "$".
  const std::vector<Case> cases = {
      {R"((\w+)@(\w+))", "x a@b y", "$2 at $1", "x b at a y"},
      {R"((?<user>\w+)@)", "a@b", "${user}!", "a!b"},
      {R"((?<user>\w+)@)", "a@b", "$user!", "a!b"},
      {"(a)", "a", "$1x", ""},  // the group "1x" does not exist
      {"(a)", "a", "${1}x", "ax"},
      {"a", "a", "$$1", "$1"},
      {"a", "a", "$9", ""},
      {"(a)|(b)", "b", "[$1]", "[]"},  // group 1 took no part
      {"a", "a", "cost $", "cost $"},
      {"a", "a", "${", "${"},
      {"a", "a", "${}", "${}"},
      {"a", "a", "$-", "$-"},
      {"(a)", "a", "$99999999999999999999999", ""},
      {"a*", "baaa", "-", "-b-"},
      {"o", "f\u00f6o o", "0", "f\u00f60 0"},
      {R"(\d{3}-\d{2}-\d{4})", "id 123-45-6789 ok", "[REDACTED:SSN]", "id [REDACTED:SSN] ok"},
      {"x", "nothing here", "y", "nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " / " << c.replacement);
    auto out = compiled(c.pattern).replace_all(c.subject, c.replacement);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(*out, c.expected);
  }
}

// What more text could change is reported as where it begins; a match that
// never looked past the end stands.
TEST(Regex, FindPartialTellsWhereMoreTextCouldStillMatch) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::size_t start;
    std::optional<Span> match;
    std::optional<std::size_t> pending_from;
  };
  // In "xx sk-ab" the key begins at 3 but has two of its five letters when the text ends, so 3 is
  // pending. "[a-z]+" from offset 2 of "ab cd" finds "cd", yet more letters could lengthen it, so
  // it is pending and not a match; "ab" was stopped by the space and stands.
  const std::vector<Case> cases = {
      {"sk-[a-z]{5}", "xx sk-ab", 0, std::nullopt, 3},
      {"sk-[a-z]{5}", "xx sk-abcde!", 0, Span{3, 11}, std::nullopt},
      {"sk-[a-z]{5}", "hello", 0, std::nullopt, std::nullopt},
      {R"(\bfoo\b)", "a foo", 0, std::nullopt, 2},  // the boundary after it looks past the end
      {R"(\bfoo\b)", "a foo.", 0, Span{2, 5}, std::nullopt},
      {"[a-z]+@x", "mail bob", 0, std::nullopt, 5},  // "mail" failed before the end
      {"[a-z]+", "ab cd", 0, Span{0, 2}, std::nullopt},
      {"[a-z]+", "ab cd", 2, std::nullopt, 3},
      {R"((?<=key=)\w+)", "key=abc", 4, std::nullopt, 4},
      {"a", "ab", 3, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " on \"" << c.subject << "\" from " << c.start);
    auto found = compiled(c.pattern).find_partial(c.subject, c.start);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->match ? std::optional(Span{found->match->start(), found->match->end()}) : std::nullopt,
              c.match);
    EXPECT_EQ(found->pending_from, c.pending_from);
  }
  // How far back a pattern may look: one character for \b, four for "key=". Whoever drops text
  // already searched has to keep that much before the next start.
  EXPECT_EQ(compiled(R"(\bb)").max_lookbehind(), 1u);
  EXPECT_EQ(compiled("(?<=key=)x").max_lookbehind(), 4u);
  EXPECT_EQ(compiled("x").max_lookbehind(), 0u);
  auto re = compiled(R"((\w+)@(\w+))");
  EXPECT_EQ(re.expand(**re.find("to a@b"), "<$2 at $1>"), "<b at a>");
}

TEST(Regex, EscapedTextMatchesItselfOnly) {
  const std::vector<std::string> literals = {"a.b*c",
                                             "(x|y)",
                                             "[a-z]{2}",
                                             "$100 ^ \\d",
                                             "# not a comment",
                                             "tab\there",
                                             std::string("nul\0x", 5),
                                             "\u00e9t\u00e9?",
                                             "-_~/&"};
  for (const auto& lit : literals) {
    SCOPED_TRACE(lit);
    // Extended mode skips white space and takes "#" as the start of a comment, so escape has to
    // cover those as well as the usual special characters.
    auto re = compiled("(?x)" + Regex::escape(lit));  // even in extended mode
    std::string subject = "<" + lit + "><" + lit + ">";
    auto all = re.find_all(subject).value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].str(), lit);
    // None of the literals is "a", so each must refuse it.
    EXPECT_EQ(compiled(Regex::escape(lit)).is_match("a"), lit == "a");
  }
  EXPECT_EQ(compiled("(?i)" + Regex::escape("auth.rs")).is_match("src/AUTH.rs"), true);
  EXPECT_EQ(compiled("(?i)" + Regex::escape("auth.rs")).is_match("authxrs"), false);
}

TEST(Regex, SubjectsThatAreNotUtf8NeverCrashAndNeverMatchTheBadBytes) {
  // The literal is split because a hex escape takes in every hex digit after it, and b is one. The
  // bad byte is stepped over and the match found behind it.
  EXPECT_EQ(first_span("b",
                       "a\xff"
                       "b"),
            (Span{2, 3}));
  EXPECT_EQ(first_span(".", "\xff\xfe"), std::nullopt);
  // The dot does not stand for a bad byte, so a match cannot reach across one.
  EXPECT_EQ(first_span("a.b",
                       "a\xff"
                       "b"),
            std::nullopt);
  EXPECT_EQ(first_span(R"(\w+)",
                       "\xe6\x97"
                       "ab"),
            (Span{2, 4}));  // a cut-off character first
  // "$" holds at the very end of the subject, and the cut-off character lies between it and the
  // letters. Without the "$" the same letters match.
  EXPECT_EQ(first_span(R"(\w+$)", "ab\xe6\x97"), std::nullopt);
  EXPECT_EQ(first_span(R"(\w+)", "ab\xe6\x97"), (Span{0, 2}));

  std::string mixed =
      "ab\xff\xfe"
      "cd\xc3";
  auto found = compiled(R"(\w+)").find_all(mixed).value();
  std::vector<std::string> words;
  for (const Match& m : found) words.emplace_back(m.str());
  EXPECT_EQ(words, (std::vector<std::string>{"ab", "cd"}));

  // Bytes outside the matches are copied as they are, so bad ones survive a replacement.
  EXPECT_EQ(compiled("x").replace_all("\xffx\xfe", "y").value(), "\xffy\xfe");
  // Empty matches walk over bad bytes one at a time.
  EXPECT_EQ(compiled("").find_all("\xff\xfe").value().size(), 3u);
  // A start offset inside a character lands on a bad byte: nothing matches there.
  EXPECT_EQ(compiled(".").find("\u00e9", 1).value(), std::nullopt);
  // Offset 1 is the second byte of the é; the search moves past it to the x at 2.
  EXPECT_EQ(compiled(".").find("\u00e9x", 1).value()->start(), 2u);
}

TEST(Regex, CopiesShareTheCompiledPattern) {
  auto re = compiled("a+");
  // The copy is used for matching in its own right and must give the same pattern text and
  // results.
  Regex copy = re;
  EXPECT_EQ(copy.pattern(), "a+");
  EXPECT_EQ(copy.find("baa").value()->str(), "aa");
  EXPECT_EQ(Regex::compile("").value().is_match(""), true);
}

}  // namespace
}  // namespace qavo::text
