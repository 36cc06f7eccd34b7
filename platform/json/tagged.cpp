/*
 * Splits a tagged value into the index of its variant and the rest, from which read_variant reads
 * the chosen alternative's fields.
 */
#include "platform/json/tagged.hpp"

namespace qavo::json {

Expected<Tag> read_tag(In in, const TagSpec& spec) {
  if (in.is_object()) {
    std::optional<std::size_t> index;
    for (const Member& m : in.members()) {
      if (m.key != spec.key) continue;
      // The scan goes on after the tag is found, so that a second one is noticed.
      if (index) return std::unexpected(in.duplicate_field(m, spec.key));
      std::size_t i = 0;
      Status st = detail::read_identifier(m.value, spec.names, i);
      if (!st) return std::unexpected(in.after_member(m, std::move(st).error()));
      // The position in spec.names doubles as the variant's index.
      index = i;
    }
    if (!index) return std::unexpected(in.missing_field(spec.key));
    return Tag{*index, in.buffered().without_key(spec.key)};
  }
  if (in.is_array()) {
    // An empty array is reported as lacking its tag.
    if (in.size() == 0) return std::unexpected(in.missing_field(spec.key));
    std::size_t i = 0;
    Status st = detail::read_identifier(in[0], spec.names, i);
    if (!st) return std::unexpected(in.after_element(0, std::move(st).error()));
    return Tag{i, in.buffered().without_first()};
  }
  return std::unexpected(in.invalid_type(spec.expecting));
}

}  // namespace qavo::json
