// The confirmation settings as JSON: written in field order, read back, and
// the strict reading (every key required, exact variant names).
#include "hitl/confirmation_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace qavo::hitl {
namespace {

using protocol::SessionLane;

TEST(ConfirmationPolicyJson, WrittenInFieldOrderAndReadBack) {
  // The lanes are given with Query first, yet the expected text has Control first: the written
  // order does not follow the initializer.
  const ConfirmationPolicy policy{
      true, 30000, TimeoutAction::AutoApprove, {SessionLane::Query, SessionLane::Control}};
  const std::string text = json::dump(policy);
  EXPECT_EQ(text, R"({"enabled":true,"default_timeout_ms":30000,"timeout_action":"AutoApprove",)"
                  R"("yolo_lanes":["Control","Query"]})");
  auto read = json::from_text<ConfirmationPolicy>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, policy);

  // In the first row the keys come in another order and the unknown key "x" is skipped; the result
  // equals a default policy, so the defaults are disabled, 0 ms, Reject and no lanes. In the
  // second row an array is read by position, a variant may be an object holding null, and the
  // repeated Execute collapses into one lane.
  const std::pair<const char*, ConfirmationPolicy> cases[] = {
      {R"({"yolo_lanes":[],"timeout_action":"Reject","default_timeout_ms":0,"enabled":false,"x":1})",
       ConfirmationPolicy{}},
      {R"([true,5,{"AutoApprove":null},["Execute","Execute"]])",
       ConfirmationPolicy{true, 5, TimeoutAction::AutoApprove, {SessionLane::Execute}}},
  };
  for (const auto& [text, expected] : cases) {
    auto p = json::from_text<ConfirmationPolicy>(text);
    ASSERT_TRUE(p) << text << "\n" << p.error().to_string();
    EXPECT_EQ(*p, expected) << text;
  }
}

TEST(ConfirmationPolicyJson, RejectsIncompleteOrMisspelledSettings) {
  // Each row has one defect, so the message can be traced to it. A timeout of -1 is refused rather
  // than wrapped into a large unsigned number.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject"})", "missing field `yolo_lanes`"},
      {R"({"enabled":true,"default_timeout_ms":1,"yolo_lanes":[]})", "missing field `timeout_action`"},
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"reject","yolo_lanes":[]})",
       "unknown variant `reject`"},
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject","yolo_lanes":["query"]})",
       "unknown variant `query`"},
      {R"({"enabled":true,"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject","yolo_lanes":[]})",
       "duplicate field `enabled`"},
      {R"({"enabled":true,"default_timeout_ms":-1,"timeout_action":"Reject","yolo_lanes":[]})",
       "invalid value"},
  };
  for (const auto& [text, message] : cases) {
    const auto p = json::from_text<ConfirmationPolicy>(text);
    ASSERT_FALSE(p) << text;
    // Looks for the message as a part of the text, so whatever the error adds around it does not
    // matter.
    EXPECT_NE(p.error().to_string().find(message), std::string::npos) << p.error().to_string();
  }
}

}  // namespace
}  // namespace qavo::hitl
