#pragma once
// A depth-first walk over a subtree without recursion, so that the nesting
// depth of a page costs no stack. `v.enter(node)` returns whether to walk
// the node's children; `v.leave(node)` follows the children of each node
// whose enter returned true, in the reverse order of the enters.
#include "platform/html/document.hpp"

namespace qavo::html {

template <class Visitor>
void walk(Node root, Visitor& v) {
  if (!root || !v.enter(root)) return;
  Node cur = root;
  bool entered = true;  // cur's children are still to be walked
  for (;;) {
    if (entered) {
      if (Node child = cur.first_child()) {
        cur = child;
        entered = v.enter(cur);
        continue;
      }
      v.leave(cur);
    }
    // cur is done: go on with its next sibling, or finish its parents.
    for (;;) {
      if (cur == root) return;
      if (Node sibling = cur.next_sibling()) {
        cur = sibling;
        entered = v.enter(cur);
        break;
      }
      cur = cur.parent();
      v.leave(cur);
    }
  }
}

}  // namespace qavo::html
