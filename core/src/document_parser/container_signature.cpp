/*
 * Compares the start of a file with a small table of signatures; the first match gives the kind.
 */
#include "document_parser/container_signature.hpp"

namespace qavo::document_parser {

std::optional<std::string_view> container_kind(std::string_view head) {
  struct Signature {
    std::string_view bytes;
    std::string_view kind;
  };
  static constexpr Signature kSignatures[] = {{"%PDF-", "PDF"}, {std::string_view("PK\x03\x04", 4), "ZIP"}};
  // A head shorter than a signature cannot match it.
  for (const Signature& s : kSignatures)
    if (head.starts_with(s.bytes)) return s.kind;
  return std::nullopt;
}

}  // namespace qavo::document_parser
