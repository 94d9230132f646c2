#include "background/src/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

namespace tolmark::background {
namespace {

TEST(BoundedChannel, CapacityOneHoldsOneMessage) {
  auto [tx, rx] = make_channel<int>(1);
  int a = 1, b = 2;
  EXPECT_EQ(tx.try_send(a), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(b), SendStatus::Full);
  EXPECT_EQ(b, 2);  // a refused message stays with the sender
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(tx.try_send(b), SendStatus::Sent);
  EXPECT_EQ(*rx.recv(), 2);
}

TEST(BoundedChannel, RendezvousNeedsAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>(0);
  int v = 7;
  EXPECT_EQ(tx.try_send(v), SendStatus::Full);
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    int w = 8;
    EXPECT_EQ(tx.send(w), SendStatus::Sent);
    sent.store(true);
  });
  // The blocking send returns only once the message was taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*rx.recv(), 8);
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(BoundedChannel, ClosedQueueDeliversTheRestThenEnds) {
  auto [tx, rx] = make_channel<int>(4);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_EQ(tx.try_send(v), SendStatus::Sent);
  }
  tx.reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*rx.recv(), i);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(BoundedChannel, GoneReceiverFailsSendsAndWakesBlockedOnes) {
  auto [tx, rx] = make_channel<int>(1);
  int v = 1;
  ASSERT_EQ(tx.try_send(v), SendStatus::Sent);
  std::thread producer([&] {
    int w = 2;
    EXPECT_EQ(tx.send(w), SendStatus::Gone);
    EXPECT_EQ(w, 2);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rx.reset();
  producer.join();
  int u = 3;
  EXPECT_EQ(tx.try_send(u), SendStatus::Gone);
}

// An abandoned queue is not served: the receiver's next look drops every
// message it holds (freed on the receiver's thread) and reports the queue
// ended; sends fail from then on, and a receiver or a sender parked on the
// queue wakes.
TEST(BoundedChannel, AbandonedQueueDropsWhatItHoldsUnserved) {
  for (const bool by_try : {false, true}) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(8);
    std::vector<std::weak_ptr<int>> held;
    for (int i = 0; i < 5; ++i) {
      auto p = std::make_shared<int>(i);
      held.push_back(p);
      ASSERT_EQ(tx.try_send(p), SendStatus::Sent);
    }
    EXPECT_FALSE(rx.abandoned());
    tx.abandon();
    EXPECT_TRUE(rx.abandoned());
    EXPECT_FALSE(held[0].expired());  // still queued: the receiver drops them
    auto p = std::make_shared<int>(9);
    EXPECT_EQ(tx.try_send(p), SendStatus::Gone);
    EXPECT_EQ(tx.send(p), SendStatus::Gone);
    EXPECT_EQ(tx.send_until(p, std::chrono::steady_clock::now() + std::chrono::hours(1)), SendStatus::Gone);
    EXPECT_NE(p, nullptr);  // a refused message stays with the sender
    EXPECT_FALSE((by_try ? rx.try_recv() : rx.recv()).has_value());
    EXPECT_EQ(rx.dropped(), 5u);
    for (const auto& w : held) EXPECT_TRUE(w.expired());
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_EQ(rx.dropped(), 5u);
  }
}

TEST(BoundedChannel, AbandonWakesAParkedReceiverAndSender) {
  {
    auto [tx, rx] = make_channel<int>(4);
    std::thread consumer([&] { EXPECT_FALSE(rx.recv().has_value()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.abandon();
    consumer.join();
  }
  for (const std::uint64_t cap : {0u, 1u}) {
    auto [tx, rx] = make_channel<int>(cap);
    int v = 1;
    if (cap == 1) {
      ASSERT_EQ(tx.try_send(v), SendStatus::Sent);
    }
    // Full (or no receiver waits): the send parks until the abandon.
    std::thread producer([&] {
      int w = 2;
      EXPECT_EQ(tx.send(w), SendStatus::Gone);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.abandon();
    producer.join();
    EXPECT_FALSE(rx.recv().has_value());
  }
}

// A timed send parks on the queue's condition: it fails only at its
// deadline, and a slot freed before then lets it through at once.
TEST(BoundedChannel, TimedSendWaitsForRoomUntilItsDeadline) {
  using namespace std::chrono;
  for (std::uint64_t cap : {0u, 1u}) {
    auto [tx, rx] = make_channel<int>(cap);
    int v = 1;
    if (cap == 1) {
      ASSERT_EQ(tx.try_send(v), SendStatus::Sent);
    }
    int w = 2;
    const auto t0 = steady_clock::now();
    EXPECT_EQ(tx.send_until(w, t0 + milliseconds(30)), SendStatus::Full) << cap;
    EXPECT_GE(steady_clock::now() - t0, milliseconds(30)) << cap;
    EXPECT_EQ(w, 2);  // a refused message stays with the sender
    // The receiver comes within the deadline: the send goes through then.
    std::thread consumer([&] {
      std::this_thread::sleep_for(milliseconds(20));
      if (cap == 1) {
        EXPECT_EQ(*rx.recv(), 1);
      }
      EXPECT_EQ(*rx.recv(), 2);
    });
    EXPECT_EQ(tx.send_until(w, steady_clock::now() + seconds(60)), SendStatus::Sent) << cap;
    consumer.join();
    rx.reset();
    int u = 3;
    EXPECT_EQ(tx.send_until(u, steady_clock::now() + seconds(60)), SendStatus::Gone);
  }
}

struct Msg {
  struct Barrier {
    BarrierReply reply;
  };
  std::variant<int, Barrier> value;
};

// A barrier returns once the receiver has served every message before it,
// and reports a receiver that went away.
TEST(BoundedChannel, DrainQueueWaitsForTheMessagesBeforeIt) {
  for (std::uint64_t cap : {0u, 1u, 8u}) {
    auto [tx, rx] = make_channel<Msg>(cap);
    std::atomic<int> served{0};
    std::thread worker([&, r = std::move(rx)]() mutable {
      while (auto m = r.recv()) {
        if (auto* b = std::get_if<Msg::Barrier>(&m->value)) {
          (void)b->reply.send(std::monostate{});
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (std::get<int>(m->value) < 0) return;  // ends with what is queued unserved
        served.fetch_add(1);
      }
    });
    for (int i = 0; i < 5; ++i) {
      Msg m{i};
      ASSERT_EQ(tx.send(m), SendStatus::Sent);
    }
    EXPECT_TRUE(drain_queue(tx));
    EXPECT_EQ(served.load(), 5) << cap;
    Msg stop{-1};
    ASSERT_EQ(tx.send(stop), SendStatus::Sent);
    worker.join();
    EXPECT_FALSE(drain_queue(tx));
  }
}

// Many producers (serialised by a mutex, as the evaluator's state mutex
// does) against one consumer, at the sizes where the rendezvous and the
// one-slot queue hand over each message.
TEST(BoundedChannel, ProducersAndConsumerLoseNothing) {
  for (std::uint64_t cap : {0u, 1u, 3u}) {
    auto [tx, rx] = make_channel<int>(cap);
    std::mutex state;
    constexpr int kThreads = 6, kEach = 300;
    std::atomic<long> sum_received{0};
    std::thread consumer([&, r = std::move(rx)]() mutable {
      while (auto m = r.recv()) sum_received.fetch_add(*m);
    });
    std::vector<std::thread> producers;
    std::atomic<long> sum_sent{0};
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int v = t * kEach + i;
          std::lock_guard<std::mutex> g(state);
          if (i % 2 == 0) {
            ASSERT_EQ(tx.send(v), SendStatus::Sent);
            sum_sent.fetch_add(t * kEach + i);
          } else if (tx.try_send(v) == SendStatus::Sent) {
            sum_sent.fetch_add(t * kEach + i);
          }
        }
      });
    for (auto& p : producers) p.join();
    tx.reset();
    consumer.join();
    EXPECT_EQ(sum_received.load(), sum_sent.load()) << "capacity " << cap;
  }
}

TEST(ReplySlot, DeliversOneValueOrReportsTheDroppedSender) {
  {
    auto [tx, slot] = ReplySlot<int>::make();
    std::thread w([t = std::move(tx)]() mutable { EXPECT_TRUE(t.send(5)); });
    EXPECT_EQ(slot->recv(), 5);
    w.join();
  }
  {
    auto [tx, slot] = ReplySlot<int>::make();
    std::thread w([t = std::move(tx)]() mutable { (void)t; });
    w.join();
    EXPECT_FALSE(slot->recv().has_value());
  }
  {
    auto [tx, slot] = ReplySlot<int>::make();
    slot->abandon();
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace tolmark::background
