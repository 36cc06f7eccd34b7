/*
 * Checks the kind of a parsed node and copies its value out, for the scalar and enumeration
 * branches of the read template. Each reader writes its result through the last parameter and
 * reports a mismatch as an error built by the In it was given. Integers arrive in 64 bits with the
 * target type's limits passed in, so one function serves every width.
 */
#include "platform/json/read.hpp"

namespace qavo::json {
namespace {

// Linear search; the position found becomes the enumerator's value in read, so the names must
// stand in enumerator order.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

namespace detail {

Status read_bool(In in, bool& out) {
  if (in.kind() != Node::Kind::Bool) return std::unexpected(in.invalid_type("a boolean"));
  out = in.node().boolean;
  return {};
}

Status read_string(In in, std::string& out) {
  if (!in.is_string()) return std::unexpected(in.invalid_type("a string"));
  out = in.node().text;
  return {};
}

Status read_path(In in, std::filesystem::path& out) {
  if (!in.is_string()) return std::unexpected(in.invalid_type("path string"));
  out = std::string_view(in.node().text);
  return {};
}

Status read_unsigned(In in, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  const Node& n = in.node();
  if (n.kind == Node::Kind::Unsigned && n.u <= max) {
    out = n.u;
    return {};
  }
  // The sign test comes before the cast: -1 would otherwise turn into 2^64-1 and pass a u64's max.
  if (n.kind == Node::Kind::Signed && n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max) {
    out = static_cast<std::uint64_t>(n.i);
    return {};
  }
  // An integer that doesn't fit is a wrong value, anything else a wrong type: for a u8, 300 fails
  // here and 3.0 below.
  if (n.kind == Node::Kind::Unsigned || n.kind == Node::Kind::Signed)
    return std::unexpected(in.invalid_value(name));
  return std::unexpected(in.invalid_type(name));
}

Status read_signed(In in, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  const Node& n = in.node();
  // Compared as unsigned, so 2^63 fails for an i64 instead of wrapping to a negative number; max
  // must not be negative.
  if (n.kind == Node::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return {};
  }
  if (n.kind == Node::Kind::Signed && n.i >= min && n.i <= max) {
    out = n.i;
    return {};
  }
  if (n.kind == Node::Kind::Unsigned || n.kind == Node::Kind::Signed)
    return std::unexpected(in.invalid_value(name));
  return std::unexpected(in.invalid_type(name));
}

Status read_double(In in, std::string_view name, double& out) {
  const Node& n = in.node();
  switch (n.kind) {
    // Integers beyond 2^53 may be rounded, as a double can't hold them all.
    case Node::Kind::Unsigned: out = static_cast<double>(n.u); return {};
    case Node::Kind::Signed: out = static_cast<double>(n.i); return {};
    case Node::Kind::Float: out = n.f; return {};
    default: return std::unexpected(in.invalid_type(name));
  }
}

Status read_identifier(In in, std::span<const std::string_view> names, std::size_t& index) {
  const Text* name = in.string();
  if (!name) return std::unexpected(in.invalid_type("variant identifier"));
  auto i = index_of(names, *name);
  if (!i) return std::unexpected(in.unknown_variant(*name, names));
  index = *i;
  return {};
}

Status read_enum(In in, std::span<const std::string_view> names, std::size_t& index) {
  if (in.is_string()) return read_identifier(in, names, index);
  if (!in.is_object()) return std::unexpected(in.invalid_type("string or map"));
  // The externally tagged form of a variant without data: {"Name": null}.
  std::optional<Member> single;
  std::size_t count = 0;
  for (const Member& m : in.members()) {
    ++count;
    single = m;
  }
  // Must precede the dereference below, since an empty object leaves single unset.
  if (count != 1) return std::unexpected(in.error("invalid value: map, expected map with a single key"));
  const Member m = *single;
  Status st = read_identifier(m.name, names, index);
  // By now index is already set, so callers may use it only on success.
  if (st && !m.value.is_null()) st = std::unexpected(m.value.invalid_type("unit"));
  if (!st) return std::unexpected(in.after_member(m, std::move(st).error()));
  return {};
}

}  // namespace detail

}  // namespace qavo::json
