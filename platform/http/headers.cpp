/*
 * Keeps header fields in insertion order, repeats included, and matches names without regard to
 * ASCII case. Lookups scan from the front, so the earliest of several equal names wins. The
 * validators stand apart: add and set do not call them, so checking is up to the caller.
 */
#include "platform/http/headers.hpp"

#include <algorithm>
#include <string_view>

namespace qavo::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(),
                            [&](const Header& h) { return header_name_equal(h.name, name); });
  if (first == items_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  // The new field takes the first match's place and later matches go: setting A to 9 in A:1, B:2,
  // a:3 leaves A:9, B:2. The lambda below compares with first->name because name has been moved
  // from.
  first->name = std::move(name);
  first->value = std::move(value);
  auto keep = std::remove_if(std::next(first), items_.end(),
                             [&](const Header& h) { return header_name_equal(h.name, first->name); });
  items_.erase(keep, items_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return header_name_equal(h.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    // The view points into the stored value, so changing or removing the field can invalidate it.
    if (header_name_equal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : items_) {
    if (header_name_equal(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses CR, LF and NUL but lets bytes from 0x80 up pass; an empty value is valid.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Unlike is_valid_header_value, this also refuses bytes from 0x80 up.
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace qavo::http
