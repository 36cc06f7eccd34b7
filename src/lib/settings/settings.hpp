#pragma once
// The records behind the settings classes that a caller hands to a session
// (transports, stores, queue, search and plugin settings), and their Python
// types. The records only carry values; the options conversion reads them
// when a session is opened.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/py/python.hpp"
#include "session_lane_queue/queue_config.hpp"
#include "store/session_store.hpp"

namespace binding::settings {

struct StdioTransport {
  std::string program;
  std::vector<std::string> args;
};

// HttpTransport and WebSocketTransport: the same fields, two classes. The
// token is write-only from Python.
template <class Kind>
struct UrlTransport {
  std::string url;
  std::optional<std::string> auth_token;
};
struct HttpKind;
struct WebSocketKind;
using HttpTransport = UrlTransport<HttpKind>;
using WebSocketTransport = UrlTransport<WebSocketKind>;

struct UnixSocketTransport {
  std::string path;
};

struct FileMemoryStore {
  std::string dir;
};
struct FileSessionStore {
  std::string dir;
};
// One core store per Python object: sessions saved through it can be
// resumed through the same object.
struct MemorySessionStore {
  std::shared_ptr<qavo::store::MemorySessionStore> core = std::make_shared<qavo::store::MemorySessionStore>();
};

struct QueueConfig {
  qavo::session_lane_queue::SessionQueueConfig core;
};

struct SearchHealthConfig {
  std::uint32_t max_failures = 3;
  std::uint64_t suspend_seconds = 60;
};
struct SearchEngineConfig {
  bool enabled = true;
  double weight = 1.0;
  std::optional<std::uint64_t> timeout;
};
struct SearchConfig {
  std::uint64_t timeout = 10;
  std::optional<SearchHealthConfig> health;
  std::map<std::string, SearchEngineConfig> engines;
};

struct SkillPlugin {
  std::string name;
  std::vector<std::string> skills;  // skill texts, parsed only when a session is opened
};
// Markers: their class is all they say.
struct AgenticSearch {};
struct AgenticParse {};
struct DocumentParserRegistry {};
struct DefaultSecurityProvider {};

// The Python types, each built on first use (nullptr with the error set).
PyTypeObject* stdio_transport_type();
PyTypeObject* http_transport_type();
PyTypeObject* websocket_transport_type();
PyTypeObject* unix_socket_transport_type();
PyTypeObject* file_memory_store_type();
PyTypeObject* file_session_store_type();
PyTypeObject* memory_session_store_type();
PyTypeObject* session_queue_config_type();
PyTypeObject* search_config_type();
PyTypeObject* search_engine_config_type();
PyTypeObject* search_health_config_type();
PyTypeObject* skill_plugin_type();
PyTypeObject* agentic_search_type();
PyTypeObject* agentic_parse_type();
PyTypeObject* document_parser_registry_type();
PyTypeObject* default_security_provider_type();

}  // namespace binding::settings
