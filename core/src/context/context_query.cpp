/*
 * Builds a query from its text and attaches a session id, on a copy or in place.
 */
#include "context/context_query.hpp"

#include <utility>

namespace qavo {

ContextQuery::ContextQuery(std::string query_text)
    : query(std::move(query_text)), context_types{ContextType::Resource} {}

ContextQuery ContextQuery::with_session_id(std::string id) const& {
  ContextQuery copy = *this;
  copy.session_id = std::move(id);
  return copy;
}

ContextQuery ContextQuery::with_session_id(std::string id) && {
  session_id = std::move(id);
  // Without std::move the result would be copied from this object.
  return std::move(*this);
}

}  // namespace qavo
