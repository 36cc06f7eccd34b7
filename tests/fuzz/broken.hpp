#pragma once
// What a harness does when its parser breaks a promise: say which, show the
// detail (cut to 400 bytes) and abort, so that libFuzzer keeps the input.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qavo::fuzz {

[[noreturn]] inline void broken(const char* harness, const char* promise, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: broken promise: %s\n  %.*s\n", harness, promise,
               static_cast<int>(std::min<std::size_t>(detail.size(), 400)), detail.data());
  std::abort();
}

}  // namespace qavo::fuzz
