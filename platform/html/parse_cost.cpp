#include "platform/html/parse_cost.hpp"
#include "platform/html/ascii.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace qavo::html {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view n) {
  return one_of(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta",
                    "param", "source", "track", "wbr", "image", "basefont", "bgsound", "frame"});
}

// Start tags whose handling searches the whole stack (closing a <p> in
// scope, list items, headings, forms).
bool searches_stack(std::string_view n) {
  return one_of(
      n, {"address", "article", "aside",    "blockquote", "center", "details", "dialog",  "dir",
          "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",  "hgroup",
          "main",    "menu",    "nav",      "ol",         "p",      "section", "summary", "ul",
          "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",     "listing",
          "form",    "li",      "dd",       "dt",         "hr",     "xmp",     "button",  "plaintext"});
}

bool is_formatting(std::string_view n) {
  return one_of(
      n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Elements whose end tag may be left out: a start tag of the same name
// closes the one still open near the top.
bool ends_implicitly(std::string_view n) {
  return one_of(n, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rb", "rt", "rtc", "rp"});
}

// Their content runs to their end tag, tags inside included.
bool is_raw_text(std::string_view n) {
  return one_of(n,
                {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

constexpr std::size_t kImplicitEndReach = 4;

// Where "</name" (any case) next starts at or after `from`; npos when nowhere.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    if (s.size() - i - 2 < name.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(s[i + 2 + k]) == name[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

class Estimator {
 public:
  explicit Estimator(ParseCost limit) : limit_(limit) {}

  bool over() const { return cost_.work > limit_.work || cost_.clones > limit_.clones; }
  ParseCost cost() const { return cost_; }

  // `attributes`: the tag's text after its name.
  void start_tag(std::string name, std::string_view attributes, bool self_closing) {
    const bool block = searches_stack(name);
    if (block) {
      // A block start tag closes an open <p> first, searching the whole stack.
      cost_.work += open_.size();
      const std::size_t p = find_from_top("p", open_.size(), false);
      if (p < open_.size()) pop_to(p);
    } else {
      // Other tags first re-create the formatting elements that a block closed.
      cost_.work += 2 * active_.size();
      reconstruct();
    }
    if (is_void(name) || self_closing) return;
    if (name == "a") end_tag("a");  // a link inside a link ends the outer one first
    if (ends_implicitly(name)) {
      // <li> closes the open <li> above the nearest block; <td> and the like
      // the one near the top.
      const bool list_item = name == "li" || name == "dt" || name == "dd";
      const std::size_t at = find_from_top(name, list_item ? open_.size() : kImplicitEndReach, list_item);
      if (at < open_.size()) pop_to(at);
    }
    const bool formatting = is_formatting(name);
    if (formatting) add_active(name, attributes);
    open_.push_back(Open{std::move(name), formatting});
  }

  void end_tag(std::string_view name) {
    const std::size_t at = find_from_top(name, open_.size(), false);
    cost_.work += open_.size() - std::min(at, open_.size());
    if (!is_formatting(name)) {
      if (at < open_.size()) pop_to(at);
      return;
    }
    // Its entry leaves the list of active formatting elements.
    cost_.work += active_.size();
    for (std::size_t k = active_.size(); k > 0; --k) {
      if (active_[k - 1].name == name) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k - 1));
        break;
      }
    }
    if (at < open_.size()) {
      // With a block open inside it, the element alone leaves the stack and
      // the blocks stay (moved under a copy of it); else it closes like any other.
      const bool block_inside = std::any_of(open_.begin() + static_cast<std::ptrdiff_t>(at) + 1, open_.end(),
                                            [](const Open& o) { return searches_stack(o.name); });
      if (block_inside) {
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(at));
        if (formatting_open_ > 0) --formatting_open_;
        cost_.work += open_.size();
      } else {
        pop_to(at);
      }
    }
    formatting_open_ = std::min(formatting_open_, active_.size());
  }

  void text() {
    cost_.work += 2 * active_.size();
    reconstruct();
  }

 private:
  struct Open {
    std::string name;
    bool formatting;
  };

  // Formatting elements still active but closed by a block around them are
  // re-created, each a new node, and are open again.
  void reconstruct() {
    if (active_.size() <= formatting_open_) return;
    const std::size_t missing = active_.size() - formatting_open_;
    cost_.clones += missing;
    for (std::size_t k = 0; k < missing && !over(); ++k) open_.push_back(Open{"", true});
    formatting_open_ = active_.size();
  }

  // A new active formatting element; of identical ones (same name and
  // attributes) only the last three stay in the list.
  void add_active(const std::string& name, std::string_view attributes) {
    Active entry{name, std::string(attributes)};
    std::size_t same = 0, earliest = active_.size();
    for (std::size_t k = active_.size(); k > 0; --k) {
      if (active_[k - 1].name == entry.name && active_[k - 1].attributes == entry.attributes) {
        ++same;
        earliest = k - 1;
      }
    }
    cost_.work += active_.size();
    if (same >= 3) {
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
      if (formatting_open_ > 0) --formatting_open_;
    }
    active_.push_back(std::move(entry));
    ++formatting_open_;
  }

  // The topmost open element of that name within `reach` of the top, not
  // looking past a block other than <div>, <address> and <p> when
  // `stop_at_block`; open_.size() when there is none.
  std::size_t find_from_top(std::string_view name, std::size_t reach, bool stop_at_block) const {
    const std::size_t stop = open_.size() > reach ? open_.size() - reach : 0;
    for (std::size_t k = open_.size(); k > stop; --k) {
      const std::string& here = open_[k - 1].name;
      if (here == name) return k - 1;
      if (stop_at_block && searches_stack(here) && here != "div" && here != "address" && here != "p") break;
    }
    return open_.size();
  }

  void pop_to(std::size_t index) {
    for (std::size_t k = index; k < open_.size(); ++k) formatting_open_ -= open_[k].formatting ? 1 : 0;
    open_.resize(index);
  }

  ParseCost limit_;
  ParseCost cost_;
  std::vector<Open> open_;
  struct Active {
    std::string name;
    std::string attributes;
  };
  std::vector<Active> active_;       // formatting elements not yet ended by their own end tag
  std::size_t formatting_open_ = 0;  // how many of them are on the stack (an estimate)
};

}  // namespace

ParseCost estimate_parse_cost(std::string_view s, ParseCost limit) {
  Estimator est(limit);
  std::size_t i = 0;
  while (i < s.size() && !est.over()) {
    const std::size_t lt = s.find('<', i);
    const std::size_t text_end = lt == std::string_view::npos ? s.size() : lt;
    if (std::any_of(s.begin() + static_cast<std::ptrdiff_t>(i),
                    s.begin() + static_cast<std::ptrdiff_t>(text_end), [](char c) { return !is_space(c); })) {
      est.text();
    }
    if (lt == std::string_view::npos) break;
    i = lt + 1;
    if (s.substr(i).starts_with("!--")) {
      const std::size_t end = s.find("-->", i + 3);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool is_end = i < s.size() && s[i] == '/';
    if (is_end) ++i;
    if (i >= s.size() || !is_alpha(s[i])) continue;
    std::string name;
    while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') name += lower(s[i++]);
    // The attributes, quoted values included, up to the closing ">".
    const std::size_t attributes_start = i;
    bool self_closing = false;
    for (char quote = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        self_closing = s[i - 1] == '/';
        break;
      }
    }
    const std::string_view attributes = s.substr(attributes_start, i - attributes_start);
    if (i < s.size()) ++i;  // past ">"
    if (is_end) {
      est.end_tag(name);
      continue;
    }
    if (name == "plaintext") break;
    const bool raw = is_raw_text(name);
    est.start_tag(name, attributes, self_closing);
    if (raw) {
      i = find_end_tag(s, i, name);
      if (i == std::string_view::npos) break;
    }
  }
  return est.cost();
}

}  // namespace qavo::html
