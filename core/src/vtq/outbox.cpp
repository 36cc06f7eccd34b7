#include "vtq/outbox.hpp"

namespace qavo::vtq {

std::pair<Outbox, rt::Task<void>> Outbox::make(Sink sink) {
  auto [tx, rx] = rt::unbounded_channel<Item>();
  return {Outbox(std::move(tx)), run(std::move(rx), std::move(sink))};
}

rt::Task<void> Outbox::run(rt::Receiver<Item> queue, Sink sink) {
  while (auto item = co_await queue.recv()) {
    auto written = co_await sink(item->message);
    (void)item->done.send(std::move(written));  // a sender that has gone is ignored
  }
}

rt::Task<VtqResult<void>> Outbox::send(Outgoing::Kind kind, std::string bytes) const {
  auto [done, written] = rt::oneshot<VtqResult<void>>();
  Item item{Outgoing{kind, std::move(bytes)}, std::move(done)};
  if (!tx_.send(std::move(item))) co_return std::unexpected(VtqError::connection_closed());
  auto outcome = co_await written.recv();
  if (!outcome) co_return std::unexpected(VtqError::connection_closed());
  co_return std::move(*outcome);
}

void Outbox::post(Outgoing::Kind kind, std::string bytes) const {
  auto [done, ignored] = rt::oneshot<VtqResult<void>>();
  (void)tx_.send(Item{Outgoing{kind, std::move(bytes)}, std::move(done)});
}

}  // namespace qavo::vtq
