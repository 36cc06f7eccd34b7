#pragma once
// Enumerations with data: internally tagged (an object whose tag member names
// the variant, or an array whose first element does) and untagged (the first
// alternative that reads the value).
//
//   inline constexpr std::string_view kBlockTags[] = {"text", "image"};
//   inline constexpr json::TagSpec kBlockTag{"type", "internally tagged enum ContentBlock", kBlockTags};
//   json::Status read_json(json::In in, ContentBlock& b) { return json::read_variant(in, kBlockTag, b); }
//   void to_json(json::Ordered& j, const ContentBlock& b) { json::write_variant(j, kBlockTag, b); }
#include <cassert>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace qavo::json {

// An internally tagged enumeration: an object whose member `key` names the
// variant, or an array whose first element does.
struct TagSpec {
  std::string_view key;                     // "type"
  std::string_view expecting;               // "internally tagged enum ContentBlock"
  std::span<const std::string_view> names;  // tag values, in variant order
};

// The variant chosen by the tag, and the rest of the value (the object
// without the tag member, or the array after the tag) from which the
// variant's fields are read.
struct Tag {
  std::size_t index;
  In rest;
};
Expected<Tag> read_tag(In in, const TagSpec& spec);

// A std::variant whose alternatives follow the tag values' order; each
// alternative reads its fields from the rest (its read_json names it, e.g.
// "struct variant ContentBlock::Text").
template <class... Ts>
Status read_variant(In in, const TagSpec& spec, std::variant<Ts...>& out) {
  assert(spec.names.size() == sizeof...(Ts) && "one tag value per alternative");
  auto tag = read_tag(in, spec);
  if (!tag) return std::unexpected(std::move(tag).error());
  using V = std::variant<Ts...>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Fn = Status (*)(In, V&);
    static constexpr Fn kReaders[] = {
        [](In rest, V& v) { return json::read(rest, v.template emplace<I>()); }...};
    return kReaders[tag->index](tag->rest, out);
  }
  (std::index_sequence_for<Ts...>{});
}

// An untagged enumeration: the first alternative, in order, that reads the
// value; none gives "data did not match any variant of untagged enum <name>".
template <class... Ts>
Status read_untagged(In in, std::string_view name, std::variant<Ts...>& out) {
  using V = std::variant<Ts...>;
  const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      std::variant_alternative_t<I, V> alt{};
      if (!read(in.buffered(), alt)) return false;
      out.template emplace<I>(std::move(alt));
      return true;
    }() || ...);
  }
  (std::index_sequence_for<Ts...>{});
  if (matched) return {};
  return std::unexpected(Error("data did not match any variant of untagged enum " + std::string(name)));
}

// Written as the tag member first, then the alternative's own fields (its
// to_json writes an object).
template <class... Ts>
void write_variant(Ordered& j, const TagSpec& spec, const std::variant<Ts...>& v) {
  assert(spec.names.size() == sizeof...(Ts) && "one tag value per alternative");
  j = Ordered::object();
  j[std::string(spec.key)] = spec.names[v.index()];
  std::visit(
      [&](const auto& alternative) {
        const Ordered fields(alternative);
        assert(fields.is_object() && "a tagged alternative is written as an object");
        for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
      },
      v);
}

}  // namespace qavo::json
