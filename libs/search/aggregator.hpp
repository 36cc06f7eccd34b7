#pragma once
// Aggregator: merges the hit lists of several engines into one list without
// duplicate addresses, ranked by score = n × W × S, where n is the number of
// engines that found a hit, W the product of their weights and S the sum of
// 1/position over every list the hit stood in.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/search/result.hpp"

namespace qavo::search {

// The key under which two addresses count as one hit: leading "https://"
// then "http://" removed (each as often as it occurs), trailing "/"
// removed, the rest lower-cased.
std::string address_key(std::string_view url);

// One engine's name with its hits in the engine's order.
using EngineHits = std::pair<std::string, Hits>;

class Aggregator {
 public:
  // Sets the weight of an engine name (replacing an earlier one).
  void set_weight(const std::string& name, double weight) { weights_[name] = weight; }
  const std::map<std::string, double>& weights() const { return weights_; }

  // Every hit of every list, merged by address key and sorted by score,
  // highest first (ties in first-seen order); errors empty, time 0.
  SearchResults aggregate(std::vector<EngineHits> lists) const;

 private:
  std::map<std::string, double> weights_;  // by engine name; a missing name weighs 1
};

}  // namespace qavo::search
