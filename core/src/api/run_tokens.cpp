/*
 * Registers a token under a fresh id for a Registration's lifetime, with every access to the map
 * under one mutex.
 */
#include "api/run_tokens.hpp"

namespace qavo::api {

RunTokens::Registration::~Registration() {
  std::lock_guard lock(owner_->mu_);
  owner_->tokens_.erase(id_);
}

RunTokens::Registration::Registration(RunTokens& owner, const rt::CancellationToken& token) : owner_(&owner) {
  std::lock_guard lock(owner_->mu_);
  id_ = owner_->next_++;
  owner_->tokens_.emplace(id_, token);
}

bool RunTokens::cancel_all() {
  std::lock_guard lock(mu_);
  // Entries stay until their registrations are destroyed, so a second call before then returns
  // true again.
  for (const auto& [id, token] : tokens_) token.cancel();
  return !tokens_.empty();
}

bool RunTokens::empty() const {
  std::lock_guard lock(mu_);
  return tokens_.empty();
}

std::size_t RunTokens::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace qavo::api
