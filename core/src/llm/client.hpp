#pragma once
// The model-provider interface. One client serves several sessions, runs and
// child runs at once, so implementations must accept concurrent calls.
//
// The arguments are borrowed: the caller keeps them alive until the returned
// task has completed (await it directly).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "llm/message_list.hpp"
#include "llm/types.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::llm {

// Room in the channel of a streamed reply; its reader waits while it is full.
inline constexpr std::size_t kStreamChannelCapacity = 100;

// How long a call waits on a silent provider by default: for a waiting
// call's whole exchange, for a stream's head and then between its chunks.
// A provider may think for minutes before it answers, so this is no
// shorter than the ten minutes providers allow one request.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{600'000};

// Takes the items of a streamed reply in the coroutine that reads it.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The provider accepted the request; the items follow.
  virtual void opened() {}
  // One item, awaited before the next is read; false when the rest is not
  // wanted (the reading stops and drops the body, which ends the transfer).
  virtual rt::Task<bool> take(StreamEvent item) = 0;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // The whole reply to the conversation, with `system` sent apart from the
  // messages and `tools` (possibly empty) offered to the model.
  virtual rt::Task<Expected<LlmResponse>> complete(MessageList messages,
                                                   const std::optional<std::string>& system,
                                                   const std::vector<ToolDefinition>& tools) = 0;

  // Once the provider has accepted the request: the receiving end of a
  // channel of kStreamChannelCapacity events that ends with exactly one Done,
  // or with one Error when the reply failed midway. A channel that closes
  // with neither means the reply was cut off.
  virtual rt::Task<Expected<rt::Receiver<StreamEvent>>> complete_streaming(
      MessageList messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools) = 0;

  // complete_streaming's reply read in the caller's own coroutine, with no
  // task or channel of its own: once the provider has accepted the request,
  // the same items, each handed to `sink`; the error when it did not accept
  // it. `sink` is borrowed like the arguments. This default reads
  // complete_streaming's channel.
  virtual rt::Task<Expected<void>> stream_into(MessageList messages, const std::optional<std::string>& system,
                                               const std::vector<ToolDefinition>& tools, StreamSink& sink);
};

}  // namespace qavo::llm
