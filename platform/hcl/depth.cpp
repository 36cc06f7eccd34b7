/*
 * Computes the nesting depth of an expression node from the depths already stored in its direct
 * children. node_depth takes the deepest child and adds one, so children must carry their depth
 * before their parent is measured. Expressions are not walked again; the one recursion here goes
 * through nested template directives, which are not expressions and store no depth.
 */
#include <algorithm>

#include "platform/hcl/detail/parser.hpp"

namespace qavo::hcl::detail {
namespace {

std::size_t depth_of(const Expression& expr);

// Deepest expression of template parts, nested directives included.
std::size_t parts_depth(const std::vector<TemplatePart>& parts) {
  // A directive adds no level of its own: an if whose condition has depth 1 and whose branch
  // interpolates an expression of depth 3 yields 3. Parts of other kinds count as 0, so a template
  // without expressions ends up at depth 1.
  std::size_t deepest = 0;
  for (const TemplatePart& part : parts) {
    if (const auto* interpolation = std::get_if<TemplateInterpolation>(&part.value)) {
      deepest = std::max(deepest, depth_of(interpolation->expr));
    } else if (const auto* branch = std::get_if<TemplateIf>(&part.value)) {
      deepest = std::max({deepest, depth_of(branch->condition), parts_depth(branch->then_parts),
                          parts_depth(branch->else_parts)});
    } else if (const auto* loop = std::get_if<TemplateFor>(&part.value)) {
      deepest = std::max({deepest, depth_of(loop->collection), parts_depth(loop->body)});
    }
  }
  return deepest;
}

// Merges the lambdas into one callable for std::visit. There is no catch-all among them, so a node
// type that none accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Parser is the friend that may look at an expression's depth.
std::size_t Parser::depth(const Expression& expr) { return expr.impl_->depth; }

namespace {
std::size_t depth_of(const Expression& expr) { return Parser::depth(expr); }
}  // namespace

std::size_t node_depth(const Node& node) {
  auto max_of = [](const std::vector<Expression>& list) {
    std::size_t deepest = 0;
    for (const Expression& e : list) deepest = std::max(deepest, depth_of(e));
    return deepest;
  };
  // An absent expression gives 0, which cannot raise the maximum.
  auto optional_depth = [](const std::optional<Expression>& e) { return e ? depth_of(*e) : 0; };
  // std::visit needs one return type from all the lambdas, hence the explicit std::size_t on those
  // returning a literal 0.
  const std::size_t below =
      std::visit(Overloaded{
                     [](const Null&) -> std::size_t { return 0; },
                     [](const Bool&) -> std::size_t { return 0; },
                     [](const Number&) -> std::size_t { return 0; },
                     [](const String&) -> std::size_t { return 0; },
                     [](const Variable&) -> std::size_t { return 0; },
                     [&](const Array& n) { return max_of(n.elements); },
                     [](const Object& n) {
                       std::size_t deepest = 0;
                       for (const ObjectItem& item : n.items)
                         deepest = std::max({deepest, depth_of(item.key), depth_of(item.value)});
                       return deepest;
                     },
                     [](const Template& n) { return parts_depth(n.parts); },
                     [](const Traversal& n) {
                       // Steps other than Index add nothing, so a longer chain of names is no
                       // deeper. For a[b[0]], the inner traversal has depth 2, and the outer one
                       // max(1, 2) + 1 = 3.
                       std::size_t deepest = depth_of(n.base);
                       for (const TraversalStep& step : n.steps)
                         if (const auto* index = std::get_if<Index>(&step))
                           deepest = std::max(deepest, depth_of(index->key));
                       return deepest;
                     },
                     [&](const FuncCall& n) { return max_of(n.args); },
                     [](const Parenthesis& n) { return depth_of(n.inner); },
                     [](const Conditional& n) {
                       return std::max({depth_of(n.condition), depth_of(n.then_expr), depth_of(n.else_expr)});
                     },
                     [](const UnaryOp& n) { return depth_of(n.operand); },
                     [](const BinaryOp& n) { return std::max(depth_of(n.lhs), depth_of(n.rhs)); },
                     [&](const ForExpr& n) {
                       return std::max({depth_of(n.collection), optional_depth(n.key_expr),
                                        depth_of(n.value_expr), optional_depth(n.condition)});
                     },
                 },
                 node);
  // A leaf is 1, not 0. In (1 + 2) the numbers are 1, the sum 2 and the parenthesis 3.
  return below + 1;
}

}  // namespace qavo::hcl::detail
