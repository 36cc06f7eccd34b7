#include "context/context_result.hpp"

namespace qavo {

// Nothing is escaped: the text goes to the model, which reads the items as
// written by the provider, quotes and angle brackets included.
std::string ContextItem::to_xml() const {
  std::string xml = "<context";
  if (source) {
    xml += " source=\"";
    xml += *source;
    xml += '"';
  }
  xml += " type=\"";
  xml += context_type_name(context_type);
  xml += "\">\n";
  xml += content;
  xml += "\n</context>";
  return xml;
}

std::string ContextResult::to_xml() const {
  std::string xml;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) xml += "\n\n";
    xml += items[i].to_xml();
  }
  return xml;
}

}  // namespace qavo
