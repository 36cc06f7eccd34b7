#pragma once
// A quick estimate, made before parsing, of the work and the memory that
// building the tree of a page takes beyond one step per tag. The browser
// algorithm searches the stack of open elements for many start and end
// tags, and re-creates formatting elements (<b>, <em>, ...) that a block
// closed around them at each later tag or text; a page of a few hundred
// kilobytes of unclosed <div>s, or of <p><b id=N>x</p> repeated, makes that
// quadratic in time and in nodes. The estimate follows the open elements
// with a light tag scanner.
#include <cstdint>
#include <string_view>

namespace qavo::html {

struct ParseCost {
  std::uint64_t work = 0;    // elements searched on the stack of open elements
  std::uint64_t clones = 0;  // formatting elements re-created
};

// The estimate; it stops early once either part passes `limit`'s.
ParseCost estimate_parse_cost(std::string_view html, ParseCost limit);

}  // namespace qavo::html
