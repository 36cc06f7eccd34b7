#include "platform/ids/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qavo::ids {

std::string uuid_v4() {
  // A generator is not safe to share between threads; each thread keeps its
  // own. It draws from the kernel's random source on every call and holds no
  // file descriptor, so the blocking pool's many threads cost nothing.
  try {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
  } catch (const std::exception& e) {
    // Without the kernel's randomness no identifier can be trusted to be
    // unique; carrying on would hand out colliding session and request ids.
    std::fprintf(stderr, "qavo: cannot generate a random UUID: %s\n", e.what());
    std::abort();
  }
}

}  // namespace qavo::ids
