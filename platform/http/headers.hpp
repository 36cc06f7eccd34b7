#pragma once
// HTTP header fields: an ordered list of (name, value) pairs whose lookups
// compare names without regard to ASCII case. Values are raw bytes as sent or
// received (surrounding blanks of received values removed).
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavo::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : items_(init) {}

  // Appends a field (an existing one of the same name stays).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one with this value, at the place
  // of the first one (at the end when there was none).
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);

  // The value of the first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  // The values of every field of that name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void clear() { items_.clear(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Header> items_;
};

// ASCII case-insensitive equality of two header names.
bool header_name_equal(std::string_view a, std::string_view b);

// A name made only of token characters (letters, digits, !#$%&'*+-.^_`|~).
bool is_valid_header_name(std::string_view name);
// A value without control characters other than tab (no byte below 0x20,
// no 0x7F), so that it cannot end the field or the head early.
bool is_valid_header_value(std::string_view value);
// Every byte is a tab or visible ASCII (0x20 to 0x7E).
bool is_visible_ascii(std::string_view value);

}  // namespace qavo::http
