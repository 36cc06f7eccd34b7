#include "lib/py/warn.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace py {

void warn(std::string_view message) {
  std::string line = "qavo-code: ";
  line += message;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace py
