// The builders of SessionOptions that do more than store their argument.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "api/session_options.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "store/session_store.hpp"
#include "support/temp_dir.hpp"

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

namespace qavo::testing {
namespace {

// A file store made at once. A directory that cannot be made (with a
// warning), or a runtime worker that must not block, leaves the directory
// for the opening to make, and no store: not the one set before, which the
// caller replaced.
TEST(SessionOptions, FileSessionStoreBuilder) {
  TempDir dir;
  auto earlier = std::make_shared<store::MemorySessionStore>();
  auto made = api::SessionOptions{}.with_session_store(earlier).with_file_session_store(dir.str("a/b"));
  ASSERT_NE(made.session_store, nullptr);
  EXPECT_EQ(made.session_store->backend_name(), "file");
  EXPECT_FALSE(made.file_session_store_dir.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));

  dir.write("file");
  trace::CaptureSink logs;
  auto failed = api::SessionOptions{}.with_session_store(earlier).with_file_session_store(dir.str("file/s"));
  EXPECT_EQ(failed.session_store, nullptr);
  EXPECT_EQ(failed.file_session_store_dir, dir.str("file/s"));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(
      logs.records()[0].message.starts_with("Failed to create file session store: Failed to create "
                                            "session directory: "))
      << logs.records()[0].message;
  // A store set afterwards replaces the one that could not be made.
  EXPECT_FALSE(std::move(failed).with_session_store(earlier).file_session_store_dir.has_value());

  logs.clear();
  auto on_worker = [earlier, path = dir.str("w")]() -> rt::Task<api::SessionOptions> {
    co_return api::SessionOptions{}.with_session_store(earlier).with_file_session_store(path);
  };
  auto deferred = rt::block_on(on_worker());
  EXPECT_EQ(deferred.session_store, nullptr);
  EXPECT_EQ(deferred.file_session_store_dir, dir.str("w"));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "w"));
}

}  // namespace
}  // namespace qavo::testing
