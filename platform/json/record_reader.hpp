#pragma once
// The reader of one record: declare the fields in declaration order, bound
// to where their values go, then read() them in one pass over the members in
// document order, so the first fault in the text is the one reported.
//
//   json::Status read_json(json::In in, Message& m) {
//     return json::RecordReader(in, "struct Message")
//         .required("role", m.role)
//         .required("content", m.content)
//         .optional("reasoning_content", m.reasoning_content)
//         .read();
//   }
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/read.hpp"

namespace qavo::json {

// A field's key and, optionally, a second name it may be given under (both
// present is a duplicate of the key).
struct Key {
  Key(const char* name) : name(name) {}
  Key(std::string_view name, std::string_view alias) : name(name), alias(alias) {}
  std::string_view name;
  std::string_view alias;
};

enum class Presence {
  required,   // missing: "missing field `k`"
  optional,   // missing or null: absent
  defaulted,  // missing: the field keeps the value it had (its default)
};

// The reader of one record: declare the fields in declaration order, bound
// to where their values go, then read(). The record is read from an object
// or from an array of the field values in declaration order; `expecting`
// names it in type errors ("struct Message").
class RecordReader {
 public:
  RecordReader(In in, std::string_view expecting) : in_(in), expecting_(expecting) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  template <class T>
  RecordReader& required(Key key, T& out) {
    return add(key, Presence::required, &out, &read_slot<T>, nullptr);
  }
  // Absent or null leaves the field empty.
  template <class T>
  RecordReader& optional(Key key, std::optional<T>& out) {
    return add(key, Presence::optional, &out, &read_slot<std::optional<T>>, &reset_slot<T>);
  }
  // Absent keeps the field's current value; null is read as a T.
  template <class T>
  RecordReader& defaulted(Key key, T& out) {
    return add(key, Presence::defaulted, &out, &read_slot<T>, nullptr);
  }
  // A field with its own reading; `read` gets the member's value.
  RecordReader& custom(Key key, Presence presence, std::function<Status(In)> read);

  Status read();

 private:
  struct Slot {
    Key key;
    Presence presence;
    void* out;
    Status (*read)(In, void*);
    void (*absent)(void*);
    std::function<Status(In)> custom;
    bool seen = false;
  };

  template <class T>
  static Status read_slot(In in, void* out) {
    return json::read(in, *static_cast<T*>(out));
  }
  template <class T>
  static void reset_slot(void* out) {
    static_cast<std::optional<T>*>(out)->reset();
  }
  RecordReader& add(Key key, Presence presence, void* out, Status (*read)(In, void*), void (*absent)(void*)) {
    return push(Slot{key, presence, out, read, absent, {}});
  }
  RecordReader& push(Slot slot);
  Slot& slot_at(std::size_t k) { return k < kInPlace ? in_place_.at[k] : more_[k - kInPlace]; }
  Status read_one(Slot& slot, In value);
  Status read_object();
  Status read_array();

  In in_;
  std::string_view expecting_;
  // A reader is made for every record read, so the slots of the first
  // fields live in it: a heap vector apiece was a noticeable share of the
  // reading of a long history. Only the first min(count_, kInPlace) of
  // in_place_ are made.
  static constexpr std::size_t kInPlace = 16;
  union InPlace {
    InPlace() {}
    ~InPlace() {}
    Slot at[kInPlace];
  } in_place_;
  std::vector<Slot> more_;
  std::size_t count_ = 0;
};

}  // namespace qavo::json
