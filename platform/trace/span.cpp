/*
 * Creates spans, tracks the one current on a thread and passes recorded values and events to the
 * dispatcher. Span handles share one state through a shared pointer, and a null pointer stands for
 * a disabled span. After construction only the slot values change, under the state's mutex, so
 * slot names and types are read without locking.
 */
#include "platform/trace/span.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include "platform/trace/dispatch.hpp"

namespace qavo::trace {
namespace {

thread_local std::shared_ptr<detail::SpanState> t_current;

std::atomic<std::uint64_t> g_next_id{1};

// The value to store in a field of type `declared`, or nothing on a mismatch.
std::optional<ValueRef> fit(FieldType declared, const ValueRef& value) {
  if (value.type() == declared) return value;
  const auto& v = value.get();
  // An int 5 fits a U64 field as 5, while -1 is refused because it would wrap to a huge number.
  if (declared == FieldType::U64 && value.type() == FieldType::I64 && std::get<std::int64_t>(v) >= 0) {
    return ValueRef(static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
  }
  if (declared == FieldType::I64 && value.type() == FieldType::U64 &&
      std::get<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ValueRef(static_cast<std::int64_t>(std::get<std::uint64_t>(v)));
  }
  return std::nullopt;
}

}  // namespace

namespace detail {
SpanState* current_state() { return t_current.get(); }
}  // namespace detail

Span::Span(std::string_view name, std::initializer_list<FieldDecl> fields) {
  // Nothing listens: stay disabled and allocate nothing.
  if (detail::g_threshold.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(Level::Off)) return;
  auto state = std::make_shared<detail::SpanState>();
  state->name = std::string(name);
  state->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  state->slots.reserve(fields.size());
  for (const auto& decl : fields) {
    state->slots.push_back({std::string(decl.name), decl.type, std::nullopt});
  }
  // The state must be in place first, because record() does nothing while state_ is null.
  state_ = std::move(state);
  for (const auto& decl : fields) {
    if (decl.initial) record(decl.name, *decl.initial);
  }
}

std::string_view Span::name() const { return state_ ? std::string_view(state_->name) : std::string_view(); }

std::uint64_t Span::id() const { return state_ ? state_->id : 0; }

bool Span::declares(std::string_view field) const {
  if (!state_) return false;
  for (const auto& slot : state_->slots) {
    if (slot.name == field) return true;
  }
  return false;
}

void Span::record(std::string_view field, ValueRef value) const {
  if (!state_) return;
  // With a name declared twice, only the first slot is set.
  for (auto& slot : state_->slots) {
    if (slot.name != field) continue;
    auto fitted = fit(slot.type, value);
    if (!fitted) return;
    Value stored = fitted->to_value();
    {
      std::lock_guard lock(state_->mu);
      slot.value = stored;
    }
    // Sent from the local copy after the lock is released, so a concurrent record() cannot alter
    // the value reported here.
    detail::emit_span_field(*state_, slot.name, stored);
    return;
  }
}

void Span::event(std::string_view message) const { event(Level::Info, message); }

void Span::event(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (!state_ || !trace::enabled(level)) return;
  detail::emit_in(state_.get(), level, message, std::span(fields.begin(), fields.size()));
}

// The guard owns the displaced span until it ends. Nested guards must end in reverse order, or an
// outdated span becomes current again.
Span::Entered::Entered(std::shared_ptr<detail::SpanState> state)
    : previous_(std::exchange(t_current, std::move(state))) {}

Span::Entered::~Entered() { t_current = std::move(previous_); }

// Entering a disabled span leaves the thread with no current span until the guard ends, even
// inside another span.
Span::Entered Span::enter() const { return Entered(state_); }

Span current_span() { return Span(t_current); }

}  // namespace qavo::trace
