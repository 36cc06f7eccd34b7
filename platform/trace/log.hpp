#pragma once
// Levelled structured logging.
//
//   trace::warn("Failed to connect MCP server", {{"server", name}, {"error", err}});
//   trace::info("Tool {} completed with exit_code={}", name, code);
//
// A record is a fixed message with key-value fields, or a message formatted
// fmt-style from its arguments. Below the active level a call does one
// atomic load and returns: nothing is formatted or copied. Every record
// carries the name of the thread's current span (span.hpp).
//
// Silent by default: nothing is written anywhere until the host calls
// init_stderr or set_forwarder (forward.hpp), or a test installs a
// CaptureSink. Nothing in this layer logs on its own, and records are written
// exactly as given: callers must not pass secrets (API keys, tokens,
// credentials) as messages or fields.
#include <fmt/core.h>

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "platform/trace/level.hpp"
#include "platform/trace/value.hpp"

namespace qavo::trace {

// Writes records at or above `level` to standard error through spdlog, one
// line each: UTC time, level, current span with its recorded fields, the
// message and the fields. Calling again only changes the level.
void init_stderr(Level level);

// Changes the level of the standard-error output set up by init_stderr
// (Level::Off silences it); without that output, nothing is written.
void set_level(Level level);

// The level of the standard-error output; Off until init_stderr.
Level level();

namespace detail {
void emit(Level level, std::string_view message, std::span<const Field> fields);
}  // namespace detail

// A fixed message with fields.
inline void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(level)) detail::emit(level, message, std::span(fields.begin(), fields.size()));
}

// A message formatted from its arguments, formatted only when enabled.
template <class... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) detail::emit(level, fmt::format(format, std::forward<Args>(args)...), {});
}

// The same at a fixed level: debug, info, warn, error.
inline void debug(std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Debug, message, fields);
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, format, std::forward<Args>(args)...);
}

inline void info(std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Info, message, fields);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, format, std::forward<Args>(args)...);
}

inline void warn(std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Warn, message, fields);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, format, std::forward<Args>(args)...);
}

inline void error(std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Error, message, fields);
}
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, format, std::forward<Args>(args)...);
}

}  // namespace qavo::trace
