#pragma once
// Writing records in declaration order.
//
// A record's writer is a `to_json(json::Ordered&, const T&)` found by
// argument lookup; it lists the fields in declaration order:
//
//   void to_json(json::Ordered& j, const Message& m) {
//     json::ObjectWriter(j)
//         .field("role", m.role)
//         .field("content", m.content)
//         .field_if_present("reasoning_content", m.reasoning_content);
//   }
//
// Field values may be anything with a writer: strings, numbers (a float is
// widened to double), bools, std::optional (null when absent), vectors,
// string-keyed maps, named enumerations, Values (which keep their byte
// order), and other records.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace qavo::json {

class ObjectWriter {
 public:
  // Makes `out` an empty object, so a record without fields is written {}.
  // Room for a record's usual handful of fields is made at once: a member
  // whose key is const is copied, value and all, whenever the object grows.
  explicit ObjectWriter(Ordered& out) : out_(out) {
    out_ = Ordered::object();
    out_.get_ref<Ordered::object_t&>().reserve(kUsualFields);
  }

  // Always written; an empty optional as null.
  template <class T>
  ObjectWriter& field(std::string_view key, const T& value) {
    out_[std::string(key)] = Ordered(value);
    return *this;
  }
  // The key is left out when the value is absent.
  template <class T>
  ObjectWriter& field_if_present(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
    return *this;
  }
  // The key is left out when the container is empty.
  template <class C>
  ObjectWriter& field_if_nonempty(std::string_view key, const C& value) {
    if (!value.empty()) field(key, value);
    return *this;
  }

 private:
  static constexpr std::size_t kUsualFields = 8;
  Ordered& out_;
};

}  // namespace qavo::json
