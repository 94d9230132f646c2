// The worker loop shared by the panoptic and semantic background
// evaluators: start-up (nice value, pin, report, private pool), then the
// queue served in arrival order. Without a pool each update is applied
// alone; with one, the updates ready in the queue are drained into a batch
// (at most the queue's capacity or the pool's thread count, whichever is
// larger) and applied inside the pool with one hand-off. A barrier is
// answered and serving goes on; any other request ends the loop, and so
// does an abandoned queue, at the next batch boundary, its updates dropped
// unapplied. Nothing here touches Python.
//
// A kind `W` names its types and four steps:
//   W::Evaluator, W::Message, W::Error;
//   bool W::is_update(const Message&);
//   std::optional<Error> W::apply_one(Evaluator&, Message&&);
//   std::vector<std::optional<Error>> W::apply_batch(Evaluator&, std::vector<Message>&, ThreadPool&)
//       (one entry per update, in arrival order);
//   std::int64_t W::image_id(const Message&) (of an update);
//   bool W::answer(Evaluator&, Message&&)   (a request; true for a barrier,
//       false once it ended the loop, having perhaps consumed the evaluator)
//   std::uint64_t W::n_images(const Evaluator&).
// Every failed update is kept with its image, in arrival order, so a batch
// reports the failures the same updates would leave one by one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "background/src/channel.hpp"
#include "background/src/scheduling.hpp"
#include "core/src/base/pool.hpp"

namespace tolmark::background {

// What the object and its worker share. The counters are advisory.
template <class E>
struct StreamWorkerShared : ErrorSlot<E> {
  std::atomic<std::uint64_t> n_images{0};
  std::atomic<std::uint64_t> queue_depth{0};
  ReportSlot report;
};

// "tolmark-bg-strm": the stream workers' name within the 15 bytes Linux keeps.
inline constexpr const char kStreamWorkerName[] = "tolmark-bg-strm";

struct StreamWorkerSettings {
  std::optional<std::uint64_t> affinity;
  std::uint64_t num_threads = 0;  // 0: no pool
  std::int32_t nice = 5;
};

// A batch starts with room for this many updates and grows as needed.
inline constexpr std::size_t kBatchReserve = 8;

// The most updates one drain takes. Each one taken frees a slot the
// submitter fills at once, so a drain bounded only by an empty queue goes
// on while the submitter keeps up: 92 of 100 panoptic PNG pairs (270 MB
// decoded) in one batch behind a queue of 8. Bounded so, at most two
// queues' worth (or a batch a thread) is alive at once.
inline std::size_t max_stream_batch(std::uint64_t capacity, const ThreadPool& pool) {
  return static_cast<std::size_t>(std::max<std::uint64_t>({capacity, pool.num_threads(), 1}));
}

template <class W>
void serve_stream(typename W::Evaluator& ev, Receiver<typename W::Message>& rx,
                  StreamWorkerShared<typename W::Error>& shared, ThreadPool* pool) {
  using Message = typename W::Message;
  std::vector<Message> batch;
  std::vector<std::int64_t> ids;  // of the batch's updates
  const std::size_t max_batch = pool != nullptr ? max_stream_batch(rx.capacity(), *pool) : 1;
  if (pool != nullptr) batch.reserve(std::min(kBatchReserve, max_batch));
  for (;;) {
    std::optional<Message> msg = rx.recv();
    if (!msg) return;  // closed and drained, or abandoned (the queue dropped unserved)
    if (W::is_update(*msg)) {
      std::optional<Message> held;  // a request met while draining
      if (pool == nullptr) {
        shared.queue_depth.fetch_sub(1, std::memory_order_relaxed);
        const std::int64_t id = W::image_id(*msg);
        // The error first (its mutex publishes it), then the mirror: a
        // reader that sees the new count finds the error of the same
        // updates. The mirror follows the evaluator, which a failed update
        // may also have changed (an id recorded as seen).
        if (auto failure = W::apply_one(ev, std::move(*msg))) shared.store_error(std::move(*failure), {id});
      } else {
        batch.push_back(std::move(*msg));
        while (batch.size() < max_batch) {
          std::optional<Message> next = rx.try_recv();
          if (!next) break;
          if (!W::is_update(*next)) {
            held = std::move(next);
            break;
          }
          batch.push_back(std::move(*next));
        }
        shared.queue_depth.fetch_sub(batch.size(), std::memory_order_relaxed);
        // Abandoned while draining: the batch is dropped unapplied.
        if (rx.abandoned()) return;
        ids.clear();
        for (const Message& m : batch) ids.push_back(W::image_id(m));
        std::vector<std::optional<typename W::Error>> failures =
            pool->install([&] { return W::apply_batch(ev, batch, *pool); });
        batch.clear();
        for (std::size_t i = 0; i < failures.size() && i < ids.size(); ++i)
          if (failures[i]) shared.store_error(std::move(*failures[i]), {ids[i]});
      }
      shared.n_images.store(W::n_images(ev), std::memory_order_release);
      if (!held) continue;
      msg = std::move(held);
    }
    if (!W::answer(ev, std::move(*msg))) return;
  }
}

// The thread body: owns the evaluator, the receiving end and its share of
// the record. At its end it releases the pool, the record, the receiving
// end (later sends fail, queued messages are dropped), then the evaluator.
template <class W>
struct StreamWorkerStart {
  StreamWorkerSettings settings;
  Receiver<typename W::Message> rx;
  typename W::Evaluator evaluator;
  std::shared_ptr<StreamWorkerShared<typename W::Error>> shared;

  void run() {
    std::unique_ptr<ThreadPool> pool =
        start_worker(shared->report, settings.nice, settings.affinity, settings.num_threads);
    serve_stream<W>(evaluator, rx, *shared, pool.get());
    pool.reset();
    shared.reset();
    rx.reset();
  }
};

}  // namespace tolmark::background
