/*
 * Checks render, which fills {key} placeholders one pair at a time in the order of the vars. Each
 * pair works on the text the earlier pairs left, so the order of pairs can change the result. A
 * placeholder without a matching pair stays as written.
 */
#include "prompts/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::prompts {
namespace {

TEST(Render, FillsPlaceholdersPairByPair) {
  struct Case {
    const char* name;
    std::string template_text;
    TemplateVars vars;
    std::string expected;
  };
  // In the chained case goal first gives "Goal: do {steps}", then steps gives "Goal: do X". With
  // the pairs swapped, {steps} would not yet be in the text at its turn and would stay.
  const std::vector<Case> cases = {
      {"no pairs", "Goal: {goal}", {}, "Goal: {goal}"},
      {"every occurrence", "{x}+{x}={y}", {{"x", "1"}, {"y", "2"}}, "1+1=2"},
      {"later pair sees inserted text",
       "Goal: {goal}",
       {{"goal", "do {steps}"}, {"steps", "X"}},
       "Goal: do X"},
      {"earlier pair does not see later values", "{steps}", {{"goal", "G"}, {"steps", "{goal}"}}, "{goal}"},
      {"a value naming its own key is inserted once", "{goal}", {{"goal", "<{goal}>"}}, "<{goal}>"},
      {"unknown placeholder stays", "{goal} {results}", {{"goal", "g"}}, "g {results}"},
      {"case-sensitive keys", "{Goal} {goal}", {{"goal", "g"}}, "{Goal} g"},
      {"double braces keep the outer pair", "{{goal}}", {{"goal", "g"}}, "{g}"},
      {"empty key matches {}", "a{}b", {{"", "-"}}, "a-b"},
      {"empty value removes", "[{step_num}]", {{"step_num", ""}}, "[]"},
      {"multi-byte text around", "é{k}ü", {{"k", "日本"}}, "é日本ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.template_text, c.vars), c.expected);
  }
}

}  // namespace
}  // namespace qavo::prompts
