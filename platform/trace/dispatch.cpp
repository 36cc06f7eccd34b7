#include "platform/trace/dispatch.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <shared_mutex>

#include "platform/trace/forward.hpp"
#include "platform/trace/log.hpp"

namespace qavo::trace {
namespace detail {

std::atomic<std::uint8_t> g_threshold{static_cast<std::uint8_t>(Level::Off)};

namespace {

struct Dispatcher {
  std::shared_mutex mu;  // shared while dispatching, exclusive while changing outputs
  Level output_level = Level::Off;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::shared_ptr<CaptureState>> captures;
  Level forward_level = Level::Off;
  Forwarder forwarder = nullptr;

  // Called with mu held exclusively.
  void update_threshold() {
    Level lowest = logger ? output_level : Level::Off;
    if (forwarder) lowest = std::min(lowest, forward_level);
    if (!captures.empty()) lowest = Level::Debug;
    g_threshold.store(static_cast<std::uint8_t>(lowest), std::memory_order_relaxed);
  }
};

std::atomic<Dispatcher*> g_made{nullptr};

Dispatcher& dispatcher() {
  // Never destroyed: runtime threads may still log while static objects are
  // torn down at process exit.
  static Dispatcher* const instance = [] {
    auto* d = new Dispatcher;
    g_made.store(d);
    return d;
  }();
  return *instance;
}

// A child made by fork keeps the outputs but has none of the parent's other
// threads: a lock one of them held while it dispatched a record would stay
// held there, and the child's first change of level would wait for good.
// The lock is made anew in the child, on its only thread. A dispatch only
// reads the outputs; they are changed (exclusively) only as the host sets
// logging up, not while it forks. The stderr output writes under spdlog's
// one console lock, which a parent's thread may have held the same way.
void unlock_in_child() {
  Dispatcher* d = g_made.load();
  if (d == nullptr) return;
  new (&d->mu) std::shared_mutex();
  if (d->logger) new (&spdlog::details::console_mutex::mutex()) std::mutex();
}
[[gnu::constructor]] void unlock_in_children() { (void)pthread_atfork(nullptr, nullptr, &unlock_in_child); }

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// "span{a=1 b="x"}: message key=value ...", behind "<LEVEL> " when `level`
// is given.
std::string render(SpanState* span, std::optional<Level> level, std::string_view message,
                   std::span<const Field> fields) {
  fmt::memory_buffer out;
  if (level) fmt::format_to(std::back_inserter(out), "{:>5} ", level_name(*level));
  if (span != nullptr) {
    fmt::format_to(std::back_inserter(out), "{}", span->name);
    std::lock_guard lock(span->mu);
    char sep = '{';
    for (const auto& slot : span->slots) {
      if (!slot.value) continue;
      fmt::format_to(std::back_inserter(out), "{}{}={}", sep, slot.name, to_display(*slot.value));
      sep = ' ';
    }
    if (sep == ' ') out.push_back('}');
    fmt::format_to(std::back_inserter(out), ": ");
  }
  fmt::format_to(std::back_inserter(out), "{}", message);
  for (const auto& f : fields) {
    fmt::format_to(std::back_inserter(out), " {}={}", f.key, to_display(f.value.to_value()));
  }
  return fmt::to_string(out);
}

LogRecord make_record(SpanState* span, Level level, std::string_view message, std::span<const Field> fields) {
  LogRecord record{level, std::string(message), {}, {}, 0};
  record.fields.reserve(fields.size());
  for (const auto& f : fields) record.fields.emplace_back(std::string(f.key), f.value.to_value());
  if (span != nullptr) {
    record.span = span->name;
    record.span_id = span->id;
  }
  return record;
}

}  // namespace

void install(std::shared_ptr<CaptureState> capture) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mu);
  d.captures.push_back(std::move(capture));
  d.update_threshold();
}

void uninstall(const CaptureState* capture) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mu);
  std::erase_if(d.captures, [capture](const auto& c) { return c.get() == capture; });
  d.update_threshold();
}

void emit_in(SpanState* span, Level level, std::string_view message, std::span<const Field> fields) {
  auto& d = dispatcher();
  std::shared_lock lock(d.mu);
  if (d.logger && d.output_level != Level::Off && level >= d.output_level) {
    d.logger->log(to_spdlog(level), "{}", render(span, level, message, fields));
  }
  if (d.forwarder && level >= d.forward_level)
    d.forwarder(level, render(span, std::nullopt, message, fields));
  if (d.captures.empty()) return;
  auto record = make_record(span, level, message, fields);
  for (const auto& capture : d.captures) {
    {
      std::lock_guard capture_lock(capture->mu);
      capture->records.push_back(record);
    }
    capture->arrived.notify_all();
  }
}

void emit_span_field(const SpanState& span, const std::string& field, const Value& value) {
  auto& d = dispatcher();
  std::shared_lock lock(d.mu);
  for (const auto& capture : d.captures) {
    std::lock_guard capture_lock(capture->mu);
    capture->span_records.push_back(SpanFieldRecord{span.name, span.id, field, value});
  }
}

void emit(Level level, std::string_view message, std::span<const Field> fields) {
  emit_in(current_state(), level, message, fields);
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "OFF";
}

void init_stderr(Level level) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mu);
  if (!d.logger) {
    // Our own logger, kept out of spdlog's registry so that nothing else in
    // the process (or spdlog's default logger) writes through it.
    auto logger = std::make_shared<spdlog::logger>("qavo", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                      spdlog::pattern_time_type::utc));
    logger->set_level(spdlog::level::trace);  // the filtering is ours
    d.logger = std::move(logger);
  }
  d.output_level = level;
  d.update_threshold();
}

void set_level(Level level) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mu);
  d.output_level = level;
  d.update_threshold();
}

void set_forwarder(Level level, Forwarder forwarder) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mu);
  d.forwarder = forwarder;
  d.forward_level = d.forwarder ? level : Level::Off;
  d.update_threshold();
}

void set_forward_level(Level level) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mu);
  if (!d.forwarder) return;
  d.forward_level = level;
  d.update_threshold();
}

Level level() {
  auto& d = detail::dispatcher();
  std::shared_lock lock(d.mu);
  return d.logger ? d.output_level : Level::Off;
}

}  // namespace qavo::trace
