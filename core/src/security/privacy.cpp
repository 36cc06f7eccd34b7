/*
 * Writes a classification rule as a JSON object and reads it back through the same four keys, so a
 * key renamed in one function must be renamed in the other or stored rules stop reading.
 */
#include "security/privacy.hpp"

#include "platform/json/record.hpp"

namespace qavo::security {

void to_json(json::Ordered& j, const ClassificationRule& r) {
  json::ObjectWriter(j)
      .field("name", r.name)
      .field("pattern", r.pattern)
      .field("level", r.level)
      .field("description", r.description);
}

json::Status read_json(json::In in, ClassificationRule& r) {
  return json::RecordReader(in, "struct ClassificationRule")
      .required("name", r.name)
      .required("pattern", r.pattern)
      .required("level", r.level)
      .required("description", r.description)
      .read();
}

}  // namespace qavo::security
