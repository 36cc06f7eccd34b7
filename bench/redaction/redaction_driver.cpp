// Redacts one file with the default security provider's built-in patterns:
// prints the median time of `runs` calls as {"median_ms": ...} and writes the
// redacted text to `out`, so run.sh can compare it with the reference's.
//   bench_redaction <in> <runs> <out>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "security/default_security_provider.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_redaction <in> <runs> <out>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const int runs = std::max(1, std::atoi(argv[2]));

  auto provider = qavo::security::DefaultSecurityProvider::with_config({});
  std::string out = provider->sanitize_output(text);  // warm-up: JIT pages, match data
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    out = provider->sanitize_output(text);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::ofstream(argv[3], std::ios::binary) << out;
  std::printf("{\"median_ms\": %.3f}\n", ms[ms.size() / 2]);
  return 0;
}
