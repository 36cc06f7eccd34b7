/*
 * Puts a language code into the configured Wikipedia address.
 */
#include "libs/search/endpoints.hpp"

namespace qavo::search {

std::string Endpoints::wikipedia_for(std::string_view language) const {
  static constexpr std::string_view kPlaceholder = "{lang}";
  std::string out = wikipedia;
  const std::size_t at = out.find(kPlaceholder);
  // A setting without the placeholder comes back unchanged for every language.
  if (at != std::string::npos) out.replace(at, kPlaceholder.size(), language);
  return out;
}

}  // namespace qavo::search
