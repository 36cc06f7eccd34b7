// Lenient argument lookups: the wrong JSON type counts as absent.
#include <gtest/gtest.h>

#include "platform/json/args.hpp"
#include "platform/json/node.hpp"

namespace qavo::json {
namespace {

TEST(JsonArgs, WrongTypesReadAsAbsent) {
  const Value args = parse(R"({"path":"a","n":5,"neg":-3,"big":18446744073709551615,"f":1.5,"five":5.0,)"
                           R"("b":true,"arr":[1],"obj":{},"nul":null})")
                         .value();
  EXPECT_EQ(get_string(args, "path"), "a");
  for (const char* key : {"n", "b", "arr", "nul", "missing"})
    EXPECT_EQ(get_string(args, key), std::nullopt) << key;
  EXPECT_EQ(get_string(Value::array({"path"}), "path"), std::nullopt);
  EXPECT_EQ(get_string(Value("path"), "path"), std::nullopt);

  struct IntCase {
    const char* key;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<double> f64;
  };
  const IntCase ints[] = {
      {"n", 5, 5u, 5.0},
      {"neg", -3, std::nullopt, -3.0},
      {"big", std::nullopt, 18446744073709551615u, 18446744073709551615.0},
      {"f", std::nullopt, std::nullopt, 1.5},
      {"five", std::nullopt, std::nullopt, 5.0},
      {"path", std::nullopt, std::nullopt, std::nullopt},
      {"nul", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(get_i64(args, c.key), c.i64) << c.key;
    EXPECT_EQ(get_u64(args, c.key), c.u64) << c.key;
    EXPECT_EQ(get_f64(args, c.key), c.f64) << c.key;
  }
  EXPECT_EQ(get_i64(Value{{"n", -3}}, "n"), -3);  // a signed value built in code
  EXPECT_EQ(get_u64(Value{{"n", 3}}, "n"), 3u);

  EXPECT_EQ(get_bool(args, "b"), true);
  EXPECT_EQ(get_bool(args, "n"), std::nullopt);
  ASSERT_NE(get_array(args, "arr"), nullptr);
  EXPECT_EQ(get_array(args, "arr")->size(), 1u);
  EXPECT_EQ(get_array(args, "obj"), nullptr);
  EXPECT_NE(get_object(args, "obj"), nullptr);
  EXPECT_EQ(get_object(args, "arr"), nullptr);
  EXPECT_EQ(get(args, "nul")->is_null(), true);
}

}  // namespace
}  // namespace qavo::json
