#include "platform/hcl/detail/number.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace qavo::hcl::detail {
namespace {

// The literal as digits times a power of ten: value = digits * 10^exponent,
// with no leading or trailing zeros in `digits` (empty for zero).
struct Decimal {
  std::string digits;
  long long exponent = 0;
};

Decimal decompose(std::string_view literal) {
  Decimal d;
  std::size_t i = 0;
  for (; i < literal.size() && literal[i] != '.' && literal[i] != 'e' && literal[i] != 'E'; ++i)
    d.digits += literal[i];
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
      d.digits += literal[i];
      --d.exponent;
    }
  }
  if (i < literal.size()) {  // exponent: saturate, any value this large is far out of range anyway
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    long long e = 0;
    for (; i < literal.size(); ++i) e = std::min<long long>(e * 10 + (literal[i] - '0'), 1'000'000'000);
    d.exponent += negative ? -e : e;
  }
  const std::size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  d.digits.erase(0, first);
  const std::size_t last = d.digits.find_last_not_of('0');
  d.exponent += static_cast<long long>(d.digits.size() - last - 1);
  d.digits.erase(last + 1);
  return d;
}

// The integer value when it is whole and fits (negated when asked).
std::optional<std::int64_t> as_integer(const Decimal& d, bool negative) {
  if (d.digits.empty()) return 0;
  if (d.exponent < 0 || static_cast<long long>(d.digits.size()) + d.exponent > 19) return std::nullopt;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  unsigned __int128 value = 0;
  for (char c : d.digits) value = value * 10 + static_cast<unsigned>(c - '0');
  for (long long k = 0; k < d.exponent; ++k) value *= 10;
  if (value > limit) return std::nullopt;
  const auto magnitude = static_cast<std::uint64_t>(value);
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

Number number_from_literal(std::string_view literal, bool negative) {
  const Decimal d = decompose(literal);
  if (auto integer = as_integer(d, negative)) return Number{*integer};
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite; too small (the value is not zero) rounds to zero.
    const bool large = static_cast<long long>(d.digits.size()) + d.exponent > 0;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  (void)end;
  return Number{negative ? -value : value};
}

}  // namespace qavo::hcl::detail
