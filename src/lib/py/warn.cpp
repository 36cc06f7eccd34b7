#include "lib/py/warn.hpp"

#include <unistd.h>

#include <string>

#include "platform/fs/fd.hpp"

namespace py {

void warn(std::string_view message) {
  std::string line = "qavo-code: ";
  line += message;
  line += '\n';
  // A failure has nowhere left to be reported.
  (void)qavo::fs::write_all(STDERR_FILENO, line);
}

}  // namespace py
