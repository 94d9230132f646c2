// The background evaluators' queues: a bounded many-producer, one-consumer
// channel (capacity 0 is a rendezvous: a send completes only once the
// receiver has taken the message), and the one-shot reply channel of a
// finalize request. Neither touches Python; the slots are a deque that grows
// with what is queued, so a huge capacity reserves nothing up front. A
// sender may abandon the channel: nobody will ask for the results, so the
// receiver drops what is queued instead of serving it. The waits of a
// caller working for an interruptible call throw Cancelled once it is
// stopped (cancel.hpp); a worker, which works for none, waits plainly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/src/base/cancel.hpp"

namespace tolmark::background {

enum class SendStatus { Sent, Full, Gone };

namespace channel_detail {

template <class T>
struct Core {
  explicit Core(std::uint64_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // a message arrived, or the senders left
  std::condition_variable writable;  // a slot freed, a receiver waits, or it left
  std::deque<T> items;
  std::uint64_t capacity;
  std::uint64_t pushed = 0;  // tickets: the n-th message pushed has ticket n
  std::uint64_t taken = 0;
  std::size_t senders = 0;
  std::size_t waiting_receivers = 0;
  std::uint64_t dropped = 0;  // messages the receiver let go unserved
  bool receiver_alive = true;
  bool abandoned = false;

  // A send cannot complete any more (lock held).
  bool refused() const { return !receiver_alive || abandoned; }

  // Room for one more message now (lock held). Rendezvous: only a receiver
  // that waits and has not yet been handed a message.
  bool has_room() const {
    if (capacity == 0) return items.size() < waiting_receivers;
    return items.size() < capacity;
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Waits for room (rendezvous: for the receiver to take the message).
  // Gone: the message comes back in `msg`'s place (left unchanged). With
  // `commit`, queueing the message is its call's point of no return
  // (`commit_call`), passed once there is room: a call stopped while it
  // waits queues nothing.
  SendStatus send(T& msg, bool commit = false) {
    auto& c = *core_;
    std::unique_lock<std::mutex> lk(c.mu);
    wait_cancellable(c.writable, lk, [&] { return c.refused() || c.has_room(); });
    if (c.refused()) return SendStatus::Gone;
    if (commit) commit_call();
    const std::uint64_t ticket = push_locked(c, msg);
    if (c.capacity == 0) wait_cancellable(c.writable, lk, [&] { return c.refused() || c.taken >= ticket; });
    return SendStatus::Sent;
  }

  // Waits for room until `deadline`, parked on the queue's condition: Full
  // when none came by then. A rendezvous hands the message to a receiver
  // that waits, as `try_send` does.
  template <class C, class D>
  SendStatus send_until(T& msg, std::chrono::time_point<C, D> deadline, bool commit = false) {
    auto& c = *core_;
    std::unique_lock<std::mutex> lk(c.mu);
    if (!wait_until_cancellable(c.writable, lk, deadline, [&] { return c.refused() || c.has_room(); }))
      return SendStatus::Full;
    if (c.refused()) return SendStatus::Gone;
    if (commit) commit_call();
    push_locked(c, msg);
    return SendStatus::Sent;
  }

  // One attempt without waiting; the message stays in `msg` unless sent.
  SendStatus try_send(T& msg, bool commit = false) {
    auto& c = *core_;
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.refused()) return SendStatus::Gone;
    if (!c.has_room()) return SendStatus::Full;
    if (commit) commit_call();
    push_locked(c, msg);
    return SendStatus::Sent;
  }

  // Nobody will ask for the results of what is queued: the receiver drops
  // it unserved at its next receive (a message it is serving completes), and
  // every later send, this sender's or another's, fails as Gone. Dropping
  // at the receiver frees the messages on its thread, not the caller's.
  void abandon() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->abandoned = true;
    }
    core_->readable.notify_all();
    core_->writable.notify_all();
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      --core_->senders;
    }
    core_->readable.notify_all();
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::uint64_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> c) : core_(std::move(c)) {}

  static std::uint64_t push_locked(channel_detail::Core<T>& c, T& msg) {
    c.items.push_back(std::move(msg));
    c.readable.notify_one();
    return ++c.pushed;
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next message; empty once every sender is gone and nothing is left,
  // or once the channel is abandoned (what it held is dropped here).
  std::optional<T> recv() {
    auto& c = *core_;
    std::deque<T> unserved;  // goes after the lock is released
    std::unique_lock<std::mutex> lk(c.mu);
    ++c.waiting_receivers;
    if (c.capacity == 0) c.writable.notify_all();
    c.readable.wait(lk, [&] { return !c.items.empty() || c.senders == 0 || c.abandoned; });
    --c.waiting_receivers;
    if (c.abandoned) {
      drop_locked(c, unserved);
      return std::nullopt;
    }
    return pop_locked(c);
  }

  // The number of messages the channel holds (0: a rendezvous).
  std::uint64_t capacity() const { return core_->capacity; }

  // A message ready now, without waiting; empty when none is (a rendezvous
  // holds a message only for a receiver that waits, so it has none).
  std::optional<T> try_recv() {
    auto& c = *core_;
    std::deque<T> unserved;
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.abandoned) {
      drop_locked(c, unserved);
      return std::nullopt;
    }
    return pop_locked(c);
  }

  // A sender abandoned the channel: what the receiver holds is unwanted.
  bool abandoned() const {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->abandoned;
  }
  // The messages dropped unserved because the channel was abandoned.
  std::uint64_t dropped() const {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->dropped;
  }

  // Closes the channel: later sends fail, queued messages are released.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->writable.notify_all();
    core_.reset();
    // The messages go after the lock is released: they may own anything.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::uint64_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> c) : core_(std::move(c)) {}
  // The oldest message, if any (lock held); its slot is free again.
  // Moves every queued message into `out`, counted as dropped (lock held);
  // the slots are free again.
  static void drop_locked(channel_detail::Core<T>& c, std::deque<T>& out) {
    if (c.items.empty()) return;
    c.dropped += c.items.size();
    c.taken += c.items.size();
    out.swap(c.items);
    c.writable.notify_all();
  }
  static std::optional<T> pop_locked(channel_detail::Core<T>& c) {
    if (c.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(c.items.front()));
    c.items.pop_front();
    ++c.taken;
    c.writable.notify_all();
    return out;
  }
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::uint64_t capacity) {
  auto core = std::make_shared<channel_detail::Core<T>>(capacity);
  core->senders = 1;
  return {Sender<T>(core), Receiver<T>(core)};
}

// One value from the worker to the thread that asked for it.
template <class T>
class ReplySlot {
 public:
  // The sending half travels in the request; dropping it unsent wakes the
  // receiver with nothing.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<ReplySlot> s) : slot_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (slot_) slot_->close();
    }
    // False when the requester stopped waiting (the value is released).
    bool send(T value) {
      auto s = std::move(slot_);
      return s->put(std::move(value));
    }

   private:
    std::shared_ptr<ReplySlot> slot_;
  };

  static std::pair<Sender, std::shared_ptr<ReplySlot>> make() {
    auto s = std::make_shared<ReplySlot>();
    return {Sender(s), s};
  }

  // Waits for the value; empty when the sender went away without one.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(mu_);
    wait_cancellable(cv_, lk, [&] { return value_.has_value() || closed_; });
    return std::move(value_);
  }
  // The requester stops waiting; a later send releases its value.
  void abandon() {
    std::lock_guard<std::mutex> lk(mu_);
    abandoned_ = true;
  }

 private:
  bool put(T value) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (abandoned_) return false;
      value_.emplace(std::move(value));
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The answer to a barrier: a request that the worker answers when it
// reaches it, after every message queued before it, and then goes on.
using BarrierReply = ReplySlot<std::monostate>::Sender;

// Waits until the receiver has served every message queued before this
// call: `M::Barrier` sent behind them, and its answer. False when the
// receiver went away first.
template <class M>
bool drain_queue(Sender<M>& tx) {
  auto [reply, slot] = ReplySlot<std::monostate>::make();
  M msg{typename M::Barrier{std::move(reply)}};
  if (tx.send(msg) == SendStatus::Gone) return false;
  return slot->recv().has_value();
}

}  // namespace tolmark::background
