#pragma once
// What a context provider returns, and the XML text in which the items are
// placed in the system prompt.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/context_type.hpp"
#include "platform/json/value.hpp"

namespace qavo {

struct ContextItem {
  std::string id;                               // the provider's identifier; not rendered
  std::string content;                          // the context text itself
  std::optional<std::string> source;            // rendered as an attribute when present
  std::map<std::string, json::Value> metadata;  // provider data; not rendered
  ContextType context_type = ContextType::Resource;

  // `<context source="S" type="T">\n{content}\n</context>`, the source
  // attribute only when present. Values are inserted exactly as they are.
  std::string to_xml() const;
};

struct ContextResult {
  std::vector<ContextItem> items;  // in the provider's order
  std::string provider;            // the provider's name; not rendered
  std::uint64_t total_tokens = 0;  // as counted by the provider
  bool truncated = false;          // reported by the provider

  // The items' XML joined by one empty line; empty without items.
  std::string to_xml() const;
};

}  // namespace qavo
