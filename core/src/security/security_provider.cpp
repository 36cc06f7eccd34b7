#include "security/security_provider.hpp"

#include <utility>

namespace qavo::security {
namespace {

// Nothing is known of how far a match can reach, so nothing is released early.
class WholeText final : public OutputStream {
 public:
  explicit WholeText(SecurityProvider& provider) : provider_(provider) {}
  std::string push(std::string_view piece) override {
    held_.append(piece);
    return {};
  }
  std::string finish() override {
    if (held_.empty()) return {};
    std::string text = std::exchange(held_, {});
    return provider_.sanitize_output(text);
  }

 private:
  SecurityProvider& provider_;  // the provider opened the stream and outlives it
  std::string held_;
};

class PassThrough final : public OutputStream {
 public:
  std::string push(std::string_view piece) override { return std::string(piece); }
  std::string finish() override { return {}; }
};

}  // namespace

std::unique_ptr<OutputStream> SecurityProvider::sanitize_stream() {
  return std::make_unique<WholeText>(*this);
}

std::unique_ptr<OutputStream> open_output_stream(SecurityProvider* provider) {
  if (provider == nullptr) return std::make_unique<PassThrough>();
  return provider->sanitize_stream();
}

}  // namespace qavo::security
