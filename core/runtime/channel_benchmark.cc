// Cost of the channel against the plainest queue that does the same job (a
// std::deque under a std::mutex), on one thread and between two tasks. Prints the
// ratios measured in this run; nothing here is a pass/fail check.
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include <benchmark/benchmark.h>

#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"

namespace quorbelle::runtime {
namespace {

// Each workload pushes the integers 0 to items - 1 through a queue and adds them up on the far
// side, so every item is really moved and read. The library's registered benchmarks loop over
// these workloads first; main then times one extra run of each by hand and divides by the deque
// time, so the printed ratios come from single runs.
constexpr int kItems = 100000;

void deque_round_trip(int items) {
  std::mutex lock;
  std::deque<int> q;
  long sum = 0;
  for (int i = 0; i < items; ++i) {
    {
      // This guard must end before the next one locks the same non-recursive mutex. Two lock
      // rounds per item also match try_send plus try_recv.
      std::lock_guard g(lock);
      q.push_back(i);
    }
    std::lock_guard g(lock);
    sum += q.front();
    q.pop_front();
  }
  benchmark::DoNotOptimize(sum);
}

void channel_round_trip(int items) {
  auto [tx, rx] = channel<int>(1024);
  long sum = 0;
  for (int i = 0; i < items; ++i) {
    (void)tx.try_send(i);
    // Taking each item before the next send keeps at most one queued, so the 1024 capacity is
    // never reached.
    sum += rx.try_recv().value();
  }
  benchmark::DoNotOptimize(sum);
}

// One producer task and one consumer task on a two-thread runtime.
void channel_between_tasks(Runtime& rt, int items) {
  auto [tx, rx] = channel<int>(64);
  // The task owns the only sender, passed as a parameter because the lambda object dies with this
  // statement. When the task ends, the sender goes and the receiving loop sees the close.
  spawn(rt.executor(), [](Sender<int> s, int n) -> Task<void> {
    for (int i = 0; i < n; ++i) {
      Status sent = co_await s.send(i);
      if (!sent) co_return;
    }
  }(std::move(tx), items));
  long sum = rt.block_on([](Receiver<int>& r) -> Task<long> {
    long total = 0;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) break;
      total += *v;
    }
    co_return total;
  }(rx));
  benchmark::DoNotOptimize(sum);
}

void BM_DequeRoundTrip(benchmark::State& state) {
  for (auto _ : state) deque_round_trip(kItems);
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_DequeRoundTrip);

void BM_ChannelTryRoundTrip(benchmark::State& state) {
  for (auto _ : state) channel_round_trip(kItems);
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelTryRoundTrip);

void BM_ChannelBetweenTasks(benchmark::State& state) {
  // Built outside the loop so that starting the runtime is not measured.
  Runtime rt(2, 1);
  for (auto _ : state) channel_between_tasks(rt, kItems);
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelBetweenTasks);

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace
}  // namespace quorbelle::runtime

int main(int argc, char** argv) {
  using namespace quorbelle::runtime;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Runtime rt(2, 1);
  const double deque = seconds([] { deque_round_trip(kItems); });
  const double channel = seconds([] { channel_round_trip(kItems); });
  const double tasks = seconds([&] { channel_between_tasks(rt, kItems); });
  // For example, 0.010 s against 0.004 s prints 2.50x.
  std::printf("channel try_send/try_recv vs mutex+deque: %.2fx\n", channel / deque);
  std::printf("channel send/recv between two tasks vs mutex+deque on one thread: %.2fx\n", tasks / deque);
  return 0;
}
