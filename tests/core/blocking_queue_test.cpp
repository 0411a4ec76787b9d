/*
 * Tests a thread-safe FIFO queue where put appends, get waits (optionally up to a time-out) and
 * returns an optional that is empty when the wait ends with nothing, try_get never waits, drain
 * takes all items at once and clear discards them. The cases cover move-only items, time-outs too
 * long for the clock, waking a blocked reader, and several writers and readers sharing one queue
 * without losing an item or reordering one writer's items.
 */
#include "hand/core/blocking_queue.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hand::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BlockingQueue, FifoOrderTryGetDrainAndClear) {
  BlockingQueue<std::unique_ptr<int>> queue;  // move-only items work
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_get().has_value());
  for (int i = 0; i < 5; ++i) queue.put(std::make_unique<int>(i));
  EXPECT_EQ(queue.size(), 5u);
  // The first star opens the optional and the second the pointer; with items 0..4 queued, get
  // takes 0, try_get takes 1 and drain leaves 2, 3, 4.
  EXPECT_EQ(**queue.get(), 0);
  EXPECT_EQ(**queue.try_get(), 1);
  auto rest = queue.drain();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(*rest[0], 2);
  EXPECT_EQ(*rest[2], 4);
  EXPECT_TRUE(queue.empty());
  queue.put(std::make_unique<int>(9));
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueue, AnEndlessTimeOutWaitsLikeNone) {
  // A time-out too long for the clock (duration::max() as "forever") must neither overflow
  // the deadline nor end the wait at once.
  BlockingQueue<int> queue;
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    queue.put(7);
  });
  // Adding duration::max() to now would overflow, so the queue must still wait here until the
  // producer's put about 50ms later.
  EXPECT_EQ(queue.get(Clock::duration::max()), std::optional<int>(7));
  producer.join();
  queue.put(8);
  // Two hundred years stays within the duration type but comes close to the clock's range, so the
  // deadline must not wrap and end the wait at once.
  EXPECT_EQ(queue.get(std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 200))),
            std::optional<int>(8));
}

TEST(BlockingQueue, TimedGetReturnsEmptyAfterTheTimeout) {
  BlockingQueue<int> queue;
  const auto start = Clock::now();
  EXPECT_FALSE(queue.get(100ms).has_value());
  const auto waited = Clock::now() - start;
  // The lower bound shows the wait really lasted; the upper bound is loose so slow machines still
  // pass.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
  queue.put(3);
  EXPECT_EQ(queue.get(0ms), 3);  // an item already there is returned even with no time to wait
}

TEST(BlockingQueue, BlockedGetWakesOnPut) {
  BlockingQueue<std::string> queue;
  std::atomic<bool> waiting{false};
  std::optional<std::string> got;
  std::thread consumer([&] {
    waiting = true;
    got = queue.get();  // no time-out: waits for the put
  });
  while (!waiting) std::this_thread::yield();
  queue.put("frame");
  consumer.join();
  EXPECT_EQ(got, "frame");
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseNothingAndKeepOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  BlockingQueue<std::pair<int, int>> queue;  // (producer, sequence); (-1, -1) stops a consumer
  std::vector<std::vector<std::pair<int, int>>> received(2);
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      while (true) {
        // A lost item shows up as a failed assertion after 10s instead of a hang.
        auto item = queue.get(10s);
        ASSERT_TRUE(item.has_value());
        if (item->first < 0) return;
        received[c].push_back(*item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) queue.put({p, i});
    });
  }
  for (auto& t : producers) t.join();
  // The stop pairs are queued only after every producer has joined, so FIFO puts them behind all
  // real items, and each consumer quits after taking one.
  queue.put({-1, -1});
  queue.put({-1, -1});
  for (auto& t : threads) t.join();

  std::size_t total = 0;
  for (const auto& list : received) {
    // One producer puts its sequence in rising order and the queue is FIFO, so whatever share a
    // consumer gets must still be rising.
    std::map<int, int> last;  // per producer: each consumer sees its sequence rising
    for (const auto& [p, i] : list) {
      if (last.count(p) != 0) {
        EXPECT_LT(last[p], i) << "order broken for producer " << p;
      }
      last[p] = i;
    }
    total += list.size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kProducers * kItems));
  // Each (producer, sequence) pair maps to its own slot, e.g. (1, 0) to 2000, so a count other
  // than 1 means an item was lost or duplicated.
  std::vector<int> seen(kProducers * kItems, 0);
  for (const auto& list : received) {
    for (const auto& [p, i] : list) ++seen[p * kItems + i];
  }
  for (int count : seen) ASSERT_EQ(count, 1);
}

}  // namespace
}  // namespace hand::core
