// The bound on an event's payload: what is cut, how it is marked, and what
// is left as it was.
#include "vtq/event_bound.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/write.hpp"

namespace qavo::vtq {
namespace {

TEST(EventBound, APayloadIsCutToItsBudgetAndMarked) {
  json::Value many_small = json::Value::array();
  for (int i = 0; i < 100'000; ++i) many_small.push_back(i);
  json::Value wide = json::Value::object();
  for (int i = 0; i < 20'000; ++i) wide["k" + std::to_string(i)] = "v";
  struct Case {
    const char* name;
    json::Value payload;
    const char* marker;  // in the cut member; null when nothing is cut
  };
  const Case cases[] = {
      {"small", {{"tool", "bash"}, {"arguments", {{"command", "ls"}}}}, nullptr},
      {"long string",
       {{"tool", "bash"}, {"arguments", {{"command", std::string(300'000, 'x')}}}},
       " bytes cut]"},
      {"many long strings",
       {{"tool", "bash"},
        {"arguments", json::Value::array({std::string(100'000, 'x'), std::string(100'000, 'y'),
                                          std::string(100'000, 'z')})}},
       " bytes cut]"},
      {"long array", {{"tool", "bash"}, {"arguments", many_small}}, " bytes of JSON cut]"},
      {"wide object", {{"tool", "bash"}, {"arguments", wide}}, " bytes of JSON cut]"},
  };
  constexpr std::size_t kBudget = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value payload = c.payload;
    EXPECT_EQ(bound_payload(payload, kBudget), c.marker != nullptr);
    EXPECT_LE(json::dump(payload).size(), kBudget);
    EXPECT_EQ(payload["tool"], "bash");  // small members stay as they were
    if (!c.marker) {
      EXPECT_EQ(payload, c.payload);
      continue;
    }
    EXPECT_NE(json::dump(payload["arguments"]).find(c.marker), std::string::npos);
  }
}

// A cut never splits a character: the kept head is valid UTF-8.
TEST(EventBound, ACutKeepsWholeCharacters) {
  std::string text;
  while (text.size() < 200'000) text += "\xC3\xA9";  // é
  json::Value payload = {{"output", "a" + text}};    // the odd byte puts every cut point mid-character
  ASSERT_TRUE(bound_payload(payload, 32 * 1024));
  const auto& cut = payload["output"].get_ref<const std::string&>();
  const std::string head = cut.substr(0, cut.find(" [... "));
  EXPECT_EQ(head.size() % 2, 1u);
  EXPECT_NO_THROW((void)json::Value(cut).dump());
}

}  // namespace
}  // namespace qavo::vtq
