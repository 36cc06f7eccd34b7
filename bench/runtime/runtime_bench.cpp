// Runtime primitives against plain references, in one run:
//   bounded channel between two tasks   vs  mutex + condition-variable queue between two threads
//   spawn + join of short tasks          vs  asio::post of a callback with a countdown
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace {

using namespace qavo;

constexpr int kMessages = 100000;
constexpr std::size_t kCapacity = 128;
constexpr int kTasks = 10000;

void BM_ChannelTasks(benchmark::State& state) {
  for (auto _ : state) {
    long sum = rt::block_on([]() -> rt::Task<long> {
      auto [tx, rx] = rt::channel<int>(kCapacity);
      auto producer = rt::spawn([](rt::Sender<int> s) -> rt::Task<void> {
        for (int i = 0; i < kMessages; ++i) co_await s.send(i);
      }(std::move(tx)));
      auto consumer = rt::spawn([](rt::Receiver<int> r) -> rt::Task<long> {
        long s = 0;
        while (auto v = co_await r.recv()) s += *v;
        co_return s;
      }(std::move(rx)));
      co_await producer.join();
      co_return (co_await consumer.join()).value();
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// The reference: the usual blocking bounded queue between two threads.
class CondvarQueue {
 public:
  void push(int v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return q_.size() < kCapacity; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  int pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
};

void BM_CondvarQueueThreads(benchmark::State& state) {
  for (auto _ : state) {
    CondvarQueue q;
    std::thread producer([&] {
      for (int i = 0; i < kMessages; ++i) q.push(i);
    });
    long sum = 0;
    for (int i = 0; i < kMessages; ++i) sum += q.pop();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_SpawnJoin(benchmark::State& state) {
  for (auto _ : state) {
    long sum = rt::block_on([]() -> rt::Task<long> {
      std::vector<rt::JoinHandle<int>> handles;
      handles.reserve(kTasks);
      for (int i = 0; i < kTasks; ++i)
        handles.push_back(rt::spawn([](int v) -> rt::Task<int> { co_return v; }(i)));
      long s = 0;
      for (auto& h : handles) s += (co_await h.join()).value();
      co_return s;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// The reference: the same number of plain callbacks posted to the workers.
void BM_PostCallback(benchmark::State& state) {
  auto ex = rt::executor();
  for (auto _ : state) {
    std::atomic<int> left{kTasks};
    std::atomic<long> sum{0};
    std::promise<void> done;
    for (int i = 0; i < kTasks; ++i) {
      boost::asio::post(ex, [i, &left, &sum, &done] {
        sum += i;
        if (left.fetch_sub(1) == 1) done.set_value();
      });
    }
    done.get_future().wait();
    benchmark::DoNotOptimize(sum.load());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_ChannelTasks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondvarQueueThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnJoin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostCallback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
