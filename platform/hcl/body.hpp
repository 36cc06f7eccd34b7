#pragma once
// The structure of an HCL text: a body of attributes and blocks.
#include <string>
#include <vector>

#include "platform/hcl/expression.hpp"

namespace qavo::hcl {

struct Block;

// `key = expr`
struct Attribute {
  std::string key;
  Expression expr;
};

// Attributes in source order, then blocks in source order. An attribute given
// twice is kept twice: deciding which one counts is the reader's business.
struct Body {
  std::vector<Attribute> attributes;
  std::vector<Block> blocks;
};

// `identifier "label" label2 { body }`; labels decoded (quoted or bare names).
struct Block {
  std::string identifier;
  std::vector<std::string> labels;
  Body body;
};

}  // namespace qavo::hcl
