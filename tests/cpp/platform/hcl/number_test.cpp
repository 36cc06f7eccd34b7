/*
 * Pins down how number literals are classed and converted: as a signed 64-bit integer when the
 * exact value is whole and in range, otherwise as a double. Each literal is parsed through expr,
 * and is_integer() is asserted before the value is read. The last test settles when a minus sign
 * is part of the literal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hcl_test_helpers.hpp"

namespace qavo::hcl {
namespace {

using testing::expr;

TEST(HclNumber, WholeValuesWithinSigned64BitsAreIntegersHoweverWritten) {
  struct Case {
    std::string literal;
    std::int64_t value;
  };
  // The value decides, not the spelling: 2000e-3 is exactly 2. The row 9.223372036854775807e18
  // would be rounded up by one if it went through a double, so the digits must be handled exactly.
  const std::vector<Case> cases = {
      {"0", 0},
      {"007", 7},
      {"1.0", 1},
      {"1.500e1", 15},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-1", 2},  // 2.5: not whole
      {"2000e-3", 2},
      {"0.0", 0},
      {"-0", 0},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9.223372036854775807e18", std::numeric_limits<std::int64_t>::max()},
      {"0.000e999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const Number n = expr(c.literal).as<Number>();
    // The counter-example of the table: it is checked as a double and skips the integer checks.
    if (c.literal == "25e-1") {
      ASSERT_FALSE(n.is_integer());
      EXPECT_EQ(n.as_double(), 2.5);
      continue;
    }
    ASSERT_TRUE(n.is_integer());
    EXPECT_EQ(n.integer(), c.value);
    EXPECT_EQ(expr(c.literal).source_text(), c.literal);  // the literal as written
  }
}

TEST(HclNumber, OtherValuesAreDoubles) {
  struct Case {
    std::string literal;
    double value;
  };
  // Too large a magnitude becomes infinity instead of an error. 1e-400 underflows to 0.0 but stays
  // a double, because its exact value is not whole.
  const std::vector<Case> cases = {
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"1e-3", 0.001},
      {"9223372036854775808", 9223372036854775808.0},  // one above the signed maximum
      {"-9223372036854775809", -9223372036854775809.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e19", 1e19},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const Number n = expr(c.literal).as<Number>();
    ASSERT_FALSE(n.is_integer());
    EXPECT_EQ(n.as_double(), c.value);
  }
}

TEST(HclNumber, MinusBelongsToTheLiteralOnlyWhenWrittenAgainstIt) {
  EXPECT_EQ(expr("-5").kind(), Kind::Number);
  EXPECT_EQ(expr("- 5").kind(), Kind::Operation);
  // The second minus touches the 5 and joins the literal; the first becomes a unary operation on
  // -5.
  EXPECT_EQ(expr("--5").as<UnaryOp>().operand.as<Number>().integer(), -5);
  const auto& sub = expr("3 -5").as<BinaryOp>();  // binary minus, not a negative literal
  EXPECT_EQ(sub.op, BinaryOperator::Subtract);
  EXPECT_EQ(sub.rhs.as<Number>().integer(), 5);
}

}  // namespace
}  // namespace qavo::hcl
