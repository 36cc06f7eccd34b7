/*
 * Turns documents into JSON text, either compact or indented by two spaces. A single recursive
 * write() serves the dump, pretty and append functions, with indent 0 meaning compact.
 * CompactWriter and PrettyWriter build the same kind of text call by call instead, using first_ to
 * decide where commas go. Strings and keys on both routes pass through append_quoted, which keeps
 * the escaping the same.
 */
#include "platform/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/json/utf8.hpp"
#include "platform/json/word_scan.hpp"

namespace qavo::json {

// Invalid UTF-8 is replaced instead of refused, so what is appended is valid whatever bytes `s`
// holds.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII goes out in runs: most of a conversation's text needs no
    // escape, and one append per run is far cheaper than one per byte.
    std::uint64_t high = 0;
    // The run stops at a quote, a backslash, a control byte or a non-ASCII byte, so the code below
    // handles just those. `high` is required by the call but not used here.
    const std::size_t run = detail::plain_run(s, i, high, /*ascii_only=*/true);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const detail::Utf8Step step = detail::utf8_step(s, i);
      if (step.valid)
        out.append(s.substr(i, step.length));
      else
        out.append("\xEF\xBF\xBD");
      // For an invalid sequence this skips the whole bad part, so E2 82 followed by "A" becomes
      // one U+FFFD and then "A".
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  // Depth counts levels, not spaces: indent 2 at depth 3 gives six.
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent 0 writes compact text.
template <class J>
void write(std::string& out, const J& j, int indent, int depth) {
  using Type = nlohmann::detail::value_t;
  switch (j.type()) {
    case Type::null:
    case Type::discarded: out.append("null"); return;
    case Type::boolean: out.append(j.template get<bool>() ? "true" : "false"); return;
    case Type::number_integer: append_integer(out, j.template get<std::int64_t>()); return;
    // Kept apart from the signed case so that values above the int64 maximum keep their magnitude.
    case Type::number_unsigned: append_integer(out, j.template get<std::uint64_t>()); return;
    case Type::number_float: out.append(format_double(j.template get<double>())); return;
    case Type::string: append_quoted(out, j.template get_ref<const std::string&>()); return;
    case Type::binary: {
      // Not produced by this code base; written as the array of its bytes.
      const auto& bytes = j.get_binary();
      out.push_back('[');
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out.push_back(',');
        append_integer(out, static_cast<unsigned>(bytes[k]));
      }
      out.push_back(']');
      return;
    }
    case Type::array: {
      // Returns early, since the indented form would otherwise put the closing bracket on a line
      // of its own.
      if (j.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : j) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      // Back at the container's own depth, one level less than its items, so the bracket lines up
      // with the line that opened it.
      if (indent) newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Type::object: {
      if (j.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, depth + 1);
        append_quoted(out, it.key());
        out.append(indent ? ": " : ":");
        write(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

template <class J>
std::string write_text(const J& j, int indent) {
  std::string out;
  write(out, j, indent, 0);
  return out;
}

}  // namespace

std::string dump(const Value& v) { return write_text(v, 0); }
std::string dump(const Ordered& v) { return write_text(v, 0); }
std::string pretty(const Value& v) { return write_text(v, 2); }
std::string pretty(const Ordered& v) { return write_text(v, 2); }
// `depth` is the level the value sits at in the surrounding text. The first bracket goes where
// `out` ends; at depth 1 the members are indented by four spaces and the closing bracket by two.
void append_pretty(std::string& out, const Value& v, int depth) { write(out, v, 2, depth); }
void append_compact(std::string& out, const Value& v) { write(out, v, 0, 0); }

void CompactWriter::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  first_ = true;  // the value follows without a comma
}

void CompactWriter::unsigned_integer(std::uint64_t v) {
  separate();
  append_integer(out_, v);
}

void CompactWriter::floating(double v) {
  separate();
  // NaN and the infinities come out as null.
  out_.append(format_double(v));
}

// Writes no line break; that is left to next(), which is what lets an empty container close on the
// same line.
void PrettyWriter::open(char bracket) {
  out_.push_back(bracket);
  ++depth_;
  first_ = true;
}

// An empty container closes right after its opening bracket: {} and [].
void PrettyWriter::close(char bracket) {
  --depth_;
  if (!first_) newline(out_, 2, depth_);
  out_.push_back(bracket);
  // The closed container is itself an item of the one around it, so whatever follows there needs a
  // comma.
  first_ = false;
}

// Goes before each item. key() calls it for object members, but string() adds no separator, so a
// string in an array needs a call to next() first.
void PrettyWriter::next() {
  if (!first_) out_.push_back(',');
  first_ = false;
  newline(out_, 2, depth_);
}

void PrettyWriter::key(std::string_view k) {
  next();
  append_quoted(out_, k);
  out_.append(": ");
}

void PrettyWriter::string(std::string_view s) { append_quoted(out_, s); }

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Goes through the float's shortest decimal text instead of widening its bits: 0.1f becomes the
// double 0.1, where a plain conversion would print as 0.10000000149011612.
double shortest_double(float v) {
  if (!std::isfinite(v)) return v;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

// The shortest digits that read back as v (std::to_chars guarantees that),
// laid out as: digits with ".0" for whole numbers up to 16 digits, a plain
// decimal down to 0.00001, and d.ddde±x otherwise (exponent without "+" or
// leading zeros).
std::string format_double(double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e±xx

  std::string out;
  // With the sign set aside, the layout below deals with digits alone; negative zero keeps its
  // sign and gives -0.0.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // atoi copes with the explicit "+" and the leading zeros of an exponent such as +03.
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());

  const int n = static_cast<int>(digits.size());
  // For 1234.5 the scientific text is 1.2345e+03, so digits is 12345, n is 5, point is 4 and k is
  // -1.
  const int point = exp10 + 1;  // digits before the decimal point
  const int k = point - n;      // power of ten of the last digit
  // Whole numbers: 1500 has digits 15, point 4 and k 2, giving 1500.0. 1e16 has point 17 and falls
  // through to the exponent form.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    // The point falls inside the digits: 12345 with point 4 splits into 1234 and 5.
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    // 0.00012 has digits 12 and point -3, so three zeros come before them.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    // A single digit takes no decimal point: 1e16 stays 1e16, while digits 15 with point -6 give
    // 1.5e-7.
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace qavo::json
