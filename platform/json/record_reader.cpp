/*
 * Reads one record from a JSON object or array into the places its fields are bound to. Slots are
 * pushed in declaration order, and that order serves twice: it matches array elements to fields
 * and decides which missing field is reported first. read() picks the object or array path, and
 * both hand each value to read_one. The seen marks are not cleared afterwards, so a reader is good
 * for one read.
 */
#include "platform/json/record_reader.hpp"

#include <memory>
#include <utility>

namespace qavo::json {

// Members of a union are not destroyed on their own, so the slots made by push() are destroyed
// here; more_ looks after its own.
RecordReader::~RecordReader() {
  for (std::size_t k = 0; k < count_ && k < kInPlace; ++k) std::destroy_at(&in_place_.at[k]);
}

RecordReader& RecordReader::push(Slot slot) {
  if (count_ < kInPlace)
    std::construct_at(&in_place_.at[count_], std::move(slot));
  else
    more_.push_back(std::move(slot));
  // Raised last: if push_back throws, count_ still matches the slots that exist.
  ++count_;
  return *this;
}

RecordReader& RecordReader::custom(Key key, Presence presence, std::function<Status(In)> read) {
  // The bare pointers stay null, so `read` must hold a callable: read_one tells a custom slot by
  // that alone.
  return push(Slot{key, presence, nullptr, nullptr, nullptr, std::move(read)});
}

Status RecordReader::read() {
  if (in_.is_object()) return read_object();
  if (in_.is_array()) return read_array();
  return std::unexpected(in_.invalid_type(expecting_));
}

Status RecordReader::read_one(Slot& slot, In value) {
  return slot.custom ? slot.custom(value) : slot.read(value, slot.out);
}

Status RecordReader::read_object() {
  for (const Member& m : in_.members()) {
    Slot* slot = nullptr;
    for (std::size_t k = 0; k < count_; ++k) {
      Slot& s = slot_at(k);
      // Without the empty check, a member whose key is "" would match every field that has no
      // alias.
      if (m.key == s.key.name || (!s.key.alias.empty() && m.key == s.key.alias)) {
        slot = &s;
        break;
      }
    }
    if (!slot) continue;  // unknown keys are skipped with their values
    if (slot->seen) return std::unexpected(in_.duplicate_field(m, slot->key.name));
    slot->seen = true;
    Status st = read_one(*slot, m.value);
    if (!st) return std::unexpected(in_.after_member(m, std::move(st).error()));
  }
  // Absent fields are settled in declaration order once the object is read.
  for (std::size_t k = 0; k < count_; ++k) {
    Slot& s = slot_at(k);
    if (s.seen) continue;
    if (s.presence == Presence::required) return std::unexpected(in_.missing_field(s.key.name));
    // Set for fields declared with optional(); defaulted and custom ones are left untouched.
    if (s.absent) s.absent(s.out);
  }
  return {};
}

Status RecordReader::read_array() {
  const std::size_t length = in_.size();
  for (std::size_t i = 0; i < count_; ++i) {
    if (i >= length) {
      // Only defaulted fields may be cut off the end; an optional one must be present, if only as
      // null.
      if (slot_at(i).presence == Presence::defaulted) continue;
      const std::size_t n = count_;
      return std::unexpected(in_.invalid_length(
          i, std::string(expecting_) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
    Status st = read_one(slot_at(i), in_[i]);
    if (!st) return std::unexpected(in_.after_element(i, std::move(st).error()));
  }
  // Stricter than the object form, where unknown members are passed over.
  if (length > count_) return std::unexpected(in_.too_many_elements(count_));
  return {};
}

}  // namespace qavo::json
