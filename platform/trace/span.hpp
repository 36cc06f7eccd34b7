#pragma once
// Spans: named stretches of work with a fixed set of typed fields.
//
//   trace::Span span("agent.execute", {{"qavo.session.id", session_id},
//                                      {"qavo.agent.tool_calls_count", trace::FieldType::U64}});
//   auto entered = span.enter();   // span is now the thread's current span
//   span.record("qavo.agent.tool_calls_count", count);
//   span.event("qavo.agent.execute started");
//
// Field rules: the field set is fixed when the span is made. record() sets a
// declared field and does nothing for an undeclared name or a value of
// another type; the one conversion made is between the two integer types
// when the value fits (an int count into a U64 field).
//
// A span made while nothing listens (no output, no capture; see log.hpp) is
// disabled: it costs no allocation and every operation on it does nothing.
//
// Current span and coroutines: enter() marks the span current on the calling
// thread until the guard is destroyed, and log records and
// current_span() see it there. A coroutine may resume on another thread after
// any co_await, so in coroutine code a guard must never live across a
// co_await: enter in a block that holds no co_await, enter again after each
// resumption, or pass the Span itself to whoever records on it. Copies of a
// Span are handles to the same span and may be used from any thread.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/trace/level.hpp"
#include "platform/trace/value.hpp"

namespace qavo::trace {

namespace detail {
struct SpanState;
}

// A declared span field: a type alone ({"name", FieldType::U64}) or an
// initial value whose type becomes the field's ({"name", 10}).
struct FieldDecl {
  FieldDecl(std::string_view name, FieldType type) : name(name), type(type) {}
  FieldDecl(std::string_view name, ValueRef initial) : name(name), type(initial.type()), initial(initial) {}

  std::string_view name;
  FieldType type;
  std::optional<ValueRef> initial;
};

class Span {
 public:
  // A disabled span.
  Span() = default;
  // Opens a span; its fields are fixed from here on.
  explicit Span(std::string_view name, std::initializer_list<FieldDecl> fields = {});

  bool enabled() const { return state_ != nullptr; }
  // The span's name; empty for a disabled span.
  std::string_view name() const;
  // A process-unique id (from 1); 0 for a disabled span.
  std::uint64_t id() const;
  // True when the span declares a field of this exact name.
  bool declares(std::string_view field) const;

  // Sets a declared field (see the field rules above).
  void record(std::string_view field, ValueRef value) const;

  // A log record inside this span (current or not), at info level by default.
  void event(std::string_view message) const;
  void event(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

  // Marks this span current on this thread until destroyed; restores the
  // span that was current before. Destroy it on the thread that made it.
  class [[nodiscard]] Entered {
   public:
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(std::shared_ptr<detail::SpanState> state);
    std::shared_ptr<detail::SpanState> previous_;
  };
  Entered enter() const;

 private:
  friend Span current_span();
  explicit Span(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpanState> state_;
};

// The span current on this thread; a disabled span when none is.
Span current_span();

}  // namespace qavo::trace
