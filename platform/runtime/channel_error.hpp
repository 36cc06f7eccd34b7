#pragma once
// Results of the channel operations that give no value.
#include <cstdint>
#include <variant>

namespace qavo::rt {

// A send refused because the receiving side is closed or gone; the value
// comes back.
template <class T>
struct SendError {
  T value;
};

// A try_send refused: the channel is full, or closed; the value comes back.
template <class T>
struct TrySendError {
  enum class Reason { Full, Closed };
  Reason reason;
  T value;
};

// Why a try_recv gave nothing: nothing is queued yet, or nothing ever will be.
enum class TryRecvError { Empty, Closed };

// Broadcast receive results without a value.
struct Lagged {
  std::uint64_t missed;  // values this receiver missed; it goes on with the oldest still kept
};
struct Closed {};  // every sender is gone and this receiver has taken what was left
struct Empty {};   // try_recv only: nothing new yet

using BroadcastRecvError = std::variant<Lagged, Closed>;
using BroadcastTryRecvError = std::variant<Empty, Lagged, Closed>;

}  // namespace qavo::rt
