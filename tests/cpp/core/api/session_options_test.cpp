// The builders of SessionOptions that do more than store their argument.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/session_options.hpp"
#include "permissions/permission_policy.hpp"

namespace qavo::testing {
namespace {

TEST(SessionOptions, AutoCompactThresholdIsClamped) {
  const std::vector<std::pair<float, float>> cases = {
      {-0.5f, 0.0f}, {1.7f, 1.0f}, {0.3f, 0.3f}, {1.0f, 1.0f}};
  for (auto [given, stored] : cases) {
    SCOPED_TRACE(given);
    auto o = api::SessionOptions{}.with_auto_compact_threshold(given);
    EXPECT_EQ(o.auto_compact_threshold, stored);
    EXPECT_FALSE(o.auto_compact);
  }
  auto nan = api::SessionOptions{}.with_auto_compact_threshold(std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(nan.auto_compact_threshold.has_value());
  EXPECT_TRUE(std::isnan(*nan.auto_compact_threshold));
}

TEST(SessionOptions, RegistryAndPolicyBuilders) {
  auto own = std::make_shared<skills::SkillRegistry>();
  // with_builtin_skills replaces an earlier registry; the other order keeps the given one.
  auto replaced = api::SessionOptions{}.with_skill_registry(own).with_builtin_skills();
  ASSERT_NE(replaced.skill_registry, nullptr);
  EXPECT_NE(replaced.skill_registry, own);
  EXPECT_EQ(api::SessionOptions{}.with_builtin_skills().with_skill_registry(own).skill_registry, own);

  auto permissive = api::SessionOptions{}.with_permissive_policy();
  ASSERT_NE(permissive.permission_checker, nullptr);
  EXPECT_EQ(permissive.permission_checker->check("bash", json::Value{{"command", "rm -rf /"}}),
            permissions::PermissionDecision::Allow);
}

}  // namespace
}  // namespace qavo::testing
