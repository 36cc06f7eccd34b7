/*
 * Splits a text at its first two fences by substring search: "a---b---c" gives yaml "b" and body
 * "c". The result holds views, so the caller's text must outlive it.
 */
#include "platform/yaml/front_matter.hpp"

#include "platform/text/whitespace.hpp"

namespace qavo::yaml {

std::optional<FrontMatter> split_front_matter(std::string_view text) {
  constexpr std::string_view kFence = "---";
  const auto open = text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(kFence, open + kFence.size());
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatter{.yaml = text::trim(text.substr(open + kFence.size(), close - open - kFence.size())),
                     .body = text::trim(text.substr(close + kFence.size()))};
}

}  // namespace qavo::yaml
