#pragma once
// Where the search services are reached: the scheme and host of each, as
// settings, so that a test or a mirror can stand in for the real service.
#include <string>
#include <string_view>

namespace qavo::search {

struct Endpoints {
  std::string duckduckgo = "https://html.duckduckgo.com";  // plain-HTML result pages
  std::string duckduckgo_main_host = "duckduckgo.com";     // host of its redirect links (no scheme)
  std::string brave = "https://search.brave.com";
  std::string sogou = "https://www.sogou.com";
  std::string so360 = "https://www.so.com";
  std::string wikipedia = "https://{lang}.wikipedia.org";  // "{lang}" stands for the edition's language code

  // `wikipedia` with "{lang}" replaced by `language`.
  std::string wikipedia_for(std::string_view language) const;
};

}  // namespace qavo::search
