/*
 * Prices each model call from the configuration and adds it to running totals under one mutex,
 * which readers also take to get their own copies.
 */
#include "api/session_usage.hpp"

#include "platform/ids/clock.hpp"

namespace qavo::api {
namespace {

// An absent part leaves the total as it is, so a total stays absent until some call reports that
// count: absent plus 5 gives 5, and a later absent part keeps 5.
void add(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& part) {
  if (part) total = total.value_or(0) + *part;
}

}  // namespace

void SessionUsage::record(const llm::TokenUsage& usage, std::string_view model, const CodeConfig& config,
                          const std::string& session_id) {
  // A model named without its provider is priced as one of no provider.
  const auto [provider, id] = ModelRef::parse(model).value_or(ModelRef{{}, model});
  const auto found = config.find_model(provider, id);
  // A model the configuration does not list gets default prices, and its tokens are still counted.
  const ModelCost price = found ? found->model.cost : ModelCost{};
  // Prices are per million tokens: 2000 prompt tokens at 3.0 and 500 completion tokens at 15.0
  // give (6000 + 7500) / 1e6 = 0.0135.
  const double cost = (static_cast<double>(usage.prompt_tokens) * price.input +
                       static_cast<double>(usage.completion_tokens) * price.output +
                       static_cast<double>(usage.cache_read_tokens.value_or(0)) * price.cache_read +
                       static_cast<double>(usage.cache_write_tokens.value_or(0)) * price.cache_write) /
                      1e6;
  // Built before the lock is taken, so the string copies and clock read do not hold up readers.
  telemetry::LlmCostRecord rec{.model = std::string(id),
                               .provider = std::string(provider),
                               .prompt_tokens = usage.prompt_tokens,
                               .completion_tokens = usage.completion_tokens,
                               .total_tokens = usage.total_tokens,
                               .cost_usd = cost,
                               .timestamp = ids::now_utc(),
                               .session_id = session_id};
  // One lock spans the sums and the append, so no reader sees tokens without their cost and
  // record.
  std::lock_guard lock(mu_);
  totals_.usage.prompt_tokens += usage.prompt_tokens;
  totals_.usage.completion_tokens += usage.completion_tokens;
  totals_.usage.total_tokens += usage.total_tokens;
  add(totals_.usage.cache_read_tokens, usage.cache_read_tokens);
  add(totals_.usage.cache_write_tokens, usage.cache_write_tokens);
  totals_.cost += cost;
  totals_.records.push_back(std::move(rec));
}

// Replaces the totals instead of adding to them, so calls recorded earlier would be lost.
void SessionUsage::carry_over(UsageTotals carried) {
  std::lock_guard lock(mu_);
  totals_ = std::move(carried);
}

UsageTotals SessionUsage::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

// Leaves the records uncopied, so the cost of a call does not grow with the session's length.
UsageTotals SessionUsage::summary() const {
  std::lock_guard lock(mu_);
  return UsageTotals{.usage = totals_.usage, .cost = totals_.cost, .records = {}};
}

}  // namespace qavo::api
