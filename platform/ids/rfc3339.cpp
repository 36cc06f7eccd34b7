/*
 * Writes instants as RFC 3339 text and reads them back. Parsing walks the text once from left to
 * right with a small cursor, collecting plain integers, and checks calendar and clock ranges after
 * the whole text has matched. The fields are then combined into seconds since the epoch, shifted
 * by the offset to UTC and joined with the fraction. Formatting goes the other way, from
 * nanoseconds to a day and a time within it.
 */
#include "platform/ids/rfc3339.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace qavo::ids {
namespace {

using namespace std::chrono;

// Grammar read by parse_rfc3339 (RFC 3339, section 5.6):
//   date-time  = full-date ("T" / "t" / " ") full-time
//   full-date  = 4DIGIT "-" 2DIGIT "-" 2DIGIT
//   full-time  = 2DIGIT ":" 2DIGIT ":" 2DIGIT ["." 1*DIGIT] time-offset
//   time-offset = "Z" / "z" / ("+" / "-") 2DIGIT ":" 2DIGIT
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly count digits. On failure the cursor stays after the digits already taken, so a
  // caller must give up and not try another form from there.
  bool digits(std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  // Moves the cursor on a match alone, which lets callers try alternatives one after another at
  // the same place.
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // The NUL at the end of the text matches neither sign, so a missing offset falls through to the
  // error.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() { ++pos_; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Error invalid(std::string_view text, std::string_view why) {
  return Error(fmt::format("invalid RFC 3339 date-time '{}': {}", text, why));
}

}  // namespace

std::string format_rfc3339(SysTime t, UtcSuffix suffix) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so that the time of day is not negative before the epoch: -1 ns
  // becomes 1969-12-31T23:59:59.999999999.
  const auto midnight = floor<days>(ns);
  const year_month_day date{sys_days{midnight}};
  const hh_mm_ss<nanoseconds> time{ns - midnight};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto fraction = time.subseconds().count();
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives ".500",
  // 1,500,000 ns gives ".001500", and a zero fraction is left out.
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

Expected<SysTime> parse_rfc3339(std::string_view text) {
  Reader in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!in.digits(4, y) || !in.literal('-') || !in.digits(2, mo) || !in.literal('-') || !in.digits(2, d)) {
    return std::unexpected(invalid(text, "expected a date YYYY-MM-DD"));
  }
  if (!in.literal('T') && !in.literal('t') && !in.literal(' ')) {
    return std::unexpected(invalid(text, "expected 'T' after the date"));
  }
  if (!in.digits(2, h) || !in.literal(':') || !in.digits(2, mi) || !in.literal(':') || !in.digits(2, s)) {
    return std::unexpected(invalid(text, "expected a time HH:MM:SS"));
  }
  std::int64_t fraction_ns = 0;
  if (in.literal('.')) {
    if (!in.at_digit()) return std::unexpected(invalid(text, "expected digits after '.'"));
    int placed = 0;
    while (in.at_digit()) {
      int digit = 0;
      in.digits(1, digit);
      // Digits after the ninth are read but dropped, so finer fractions are cut, not rounded, and
      // a long run cannot overflow.
      if (placed < 9) {
        fraction_ns = fraction_ns * 10 + digit;
        ++placed;
      }
    }
    // Scales a short fraction up to nanoseconds: ".25" has placed 2 digits, and seven more factors
    // of ten make 250,000,000.
    for (; placed < 9; ++placed) fraction_ns *= 10;
  }
  int offset_minutes = 0;
  // Nothing to do for UTC: the offset stays 0.
  if (in.literal('Z') || in.literal('z')) {
  } else if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.skip();
    int oh = 0, om = 0;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om)) {
      return std::unexpected(invalid(text, "expected an offset +HH:MM"));
    }
    if (oh > 23 || om > 59) return std::unexpected(invalid(text, "offset out of range"));
    // Minutes ahead of UTC, subtracted further down: "-05:30" gives -330, which adds 19,800
    // seconds to the local time.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::unexpected(invalid(text, "expected 'Z' or an offset"));
  }
  if (!in.done()) return std::unexpected(invalid(text, "unexpected text after the offset"));

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches what two digits allow but the calendar does not, such as month 13 or 29 February 2023.
  if (!date.ok()) return std::unexpected(invalid(text, "no such date"));
  // A leap second written as 60 is refused too.
  if (h > 23 || mi > 59 || s > 59) return std::unexpected(invalid(text, "time out of range"));

  // Whole seconds first, so the range check happens before nanoseconds could
  // overflow.
  const std::int64_t secs = sys_days{date}.time_since_epoch().count() * std::int64_t{86'400} + h * 3'600 +
                            mi * 60 + s - offset_minutes * 60;
  // One second below the largest whole count leaves room for the fraction: 9,223,372,035 seconds
  // plus 999,999,999 ns still fits in 64 bits.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return std::unexpected(invalid(text, "instant out of the supported range"));
  }
  // The fraction is added before the epoch as well, since secs counts the second it lies in:
  // 23:59:59.5 on 1969-12-31 is -1 s plus 500,000,000 ns.
  return SysTime{nanoseconds(secs * 1'000'000'000 + fraction_ns)};
}

}  // namespace qavo::ids
