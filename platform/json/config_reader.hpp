#pragma once
// The strict record reader of configuration records: RecordReader with the
// same fields and messages, which in addition logs each key of the
// object that no field takes, at warn level. Such keys are ignored, as the
// reading rules say, but a misspelt key or one in the wrong spelling (a
// snake_case key inside an object expression) is then not lost in silence.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/record_reader.hpp"

namespace qavo::json {

class ConfigReader {
 public:
  // `expecting` names the record in type errors ("struct ProviderConfig").
  ConfigReader(json::In in, std::string_view expecting)
      : in_(in), expecting_(expecting), reader_(in, expecting) {}

  template <class T>
  ConfigReader& required(json::Key key, T& out) {
    note(key);
    reader_.required(key, out);
    return *this;
  }
  template <class T>
  ConfigReader& optional(json::Key key, std::optional<T>& out) {
    note(key);
    reader_.optional(key, out);
    return *this;
  }
  template <class T>
  ConfigReader& defaulted(json::Key key, T& out) {
    note(key);
    reader_.defaulted(key, out);
    return *this;
  }
  ConfigReader& custom(json::Key key, json::Presence presence, std::function<json::Status(json::In)> read) {
    note(key);
    reader_.custom(key, presence, std::move(read));
    return *this;
  }

  // Warns about the unknown keys, then reads.
  json::Status read();

 private:
  void note(const json::Key& key) {
    known_.push_back(key.name);
    if (!key.alias.empty()) known_.push_back(key.alias);
  }

  json::In in_;
  std::string_view expecting_;
  std::vector<std::string_view> known_;
  json::RecordReader reader_;
};

// Logs "Ignoring unknown configuration key" for each member of `in` (an
// object) whose key is not in `known`; `record` names the record.
void warn_unknown_keys(json::In in, std::string_view record, const std::vector<std::string_view>& known);

}  // namespace qavo::json
