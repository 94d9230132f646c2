#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "background/src/panoptic_worker.hpp"
#include "background/src/semantic_worker.hpp"
#include "background/src/worker_thread.hpp"
#include "core/src/base/png_test_util.hpp"
#include "panoptic/src/test_util.hpp"

namespace tolmark::background {
namespace {

using panoptic::StreamingPanopticEvaluator;
using panoptic::testing::dt_image;
using panoptic::testing::gt_image;
using panoptic::testing::seg;

const panoptic::CategoryMap kCats = {{1, true}, {2, false}};

ThreadPool make_pool() {
  return ThreadPool(3, [](std::size_t i) { return "sw-" + std::to_string(i); });
}

// Releases of held bytes, counted instead of a Python reference.
std::atomic<int> g_released{0};
void count_release(void*) noexcept { g_released.fetch_add(1); }

// An 8-bit RGB PNG of one segment id per pixel.
std::vector<std::uint8_t> rgb_png(const panoptic::testing::Grid& g) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t id : g.labels) {
    px.push_back(id & 0xff);
    px.push_back((id >> 8) & 0xff);
    px.push_back((id >> 16) & 0xff);
  }
  return ::tolmark::testing::write_png(::tolmark::testing::PngSpec{g.width, g.height, PNG_COLOR_TYPE_RGB, 8, false},
                                       px);
}

struct PanopticCase {
  std::vector<PanopticWorkerMessage> messages;
  std::vector<std::vector<std::uint8_t>> pngs;  // kept alive for the Png form
};

// Images 0..n-1 shuffled, half in PNG form; one repeated id, one corrupt
// PNG, one shape mismatch, and an id whose PNG failed sent again decoded.
PanopticCase panoptic_case(std::uint64_t seed, int n, PanopticCase* storage = nullptr) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> ids;
  for (int k = 0; k < n; ++k) ids.push_back(k);
  std::shuffle(ids.begin(), ids.end(), rng);
  ids.insert(ids.begin() + n / 3, ids[1]);       // repeat
  ids.push_back(ids[n / 2]);                     // its retry after a corrupt PNG
  const std::int64_t corrupt = ids[n / 2], mismatch = ids[n / 4];
  PanopticCase c;
  PanopticCase& keep = storage != nullptr ? *storage : c;
  keep.pngs.reserve(4 * ids.size());
  std::set<std::int64_t> retried;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::int64_t id = ids[k];
    std::mt19937_64 r(static_cast<std::uint64_t>(id) * 977 + 1);
    const std::uint32_t h = 10 + r() % 12, w = 10 + r() % 12;
    auto g = panoptic::testing::random_blocks(r, h, w, {1, 2, 3});
    auto d = g;
    for (auto& v : d.labels)
      if (v != 0) v = (r() % 5 == 0) ? 0 : v + 10;
    std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
    std::vector<panoptic::SegmentInfo> gs, ds;
    for (std::uint32_t j : {1u, 2u, 3u}) gs.push_back(seg(j, 1 + j % 2));
    for (std::uint32_t j : {11u, 12u, 13u})
      if (present.contains(j)) ds.push_back(seg(j, 1 + j % 2));
    const bool is_retry = id == corrupt && !retried.insert(id).second;
    if (k % 2 == 1 && !is_retry) {
      auto gimg = gt_image(g, gs);
      PanopticWorkerMessage::Png m;
      m.image_id = id;
      keep.pngs.push_back(rgb_png(g));
      keep.pngs.push_back(id == corrupt ? std::vector<std::uint8_t>{1, 2, 3} : rgb_png(d));
      const auto& gp = keep.pngs[keep.pngs.size() - 2];
      const auto& dp = keep.pngs.back();
      m.gt_png = HeldBytes({gp.data(), gp.size()}, &g_released, &count_release);
      m.dt_png = HeldBytes({dp.data(), dp.size()}, &g_released, &count_release);
      for (auto& [sid, s] : gimg.segments()) m.gt_segments.push_back(s);
      m.dt_segments = ds;
      c.messages.push_back(PanopticWorkerMessage{std::move(m)});
    } else {
      PanopticWorkerMessage::Decoded m{id, gt_image(g, gs), id == mismatch ? dt_image("11", {seg(11, 1)}) : dt_image(d, ds)};
      c.messages.push_back(PanopticWorkerMessage{std::move(m)});
    }
  }
  return c;
}

std::vector<std::uint8_t> partial_of(StreamingPanopticEvaluator&& e) {
  auto r = StreamingPanopticEvaluator::to_partial(std::move(e));
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<std::uint8_t>{};
}

// A batch on the pool has the effect of its messages one by one: every bad
// image fails alone and the state (counts, seen ids, retained records in
// arrival order) is the same, whatever the cut into batches.
TEST(PanopticWorker, BatchesEqualMessagesOneByOne) {
  ThreadPool pool = make_pool();
  PanopticCase keep_a, keep_b;
  PanopticCase one = panoptic_case(3, 40, &keep_a);
  StreamingPanopticEvaluator want(kCats, ParityMode::Strict, true, true);
  std::optional<panoptic::PanopticError> last;
  int failures = 0;
  for (auto& m : one.messages)
    if (auto e = PanopticWorker::apply_one(want, std::move(m))) {
      last = std::move(e);
      ++failures;
    }
  EXPECT_EQ(failures, 3);  // the repeat, the corrupt PNG, the mismatch
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    g_released = 0;
    PanopticCase many = panoptic_case(3, 40, &keep_b);
    const int held = static_cast<int>(2 * std::count_if(many.messages.begin(), many.messages.end(), [](auto& m) {
                                        return std::holds_alternative<PanopticWorkerMessage::Png>(m.value);
                                      }));
    StreamingPanopticEvaluator got(kCats, ParityMode::Strict, true, true);
    std::optional<panoptic::PanopticError> got_last;
    int got_failures = 0;
    for (std::size_t at = 0; at < many.messages.size(); at += cut) {
      std::vector<PanopticWorkerMessage> batch;
      for (std::size_t k = at; k < std::min(many.messages.size(), at + cut); ++k)
        batch.push_back(std::move(many.messages[k]));
      for (auto& e : pool.install([&] { return PanopticWorker::apply_batch(got, batch, pool); }))
        if (e) {
          got_last = std::move(e);
          ++got_failures;
        }
    }
    EXPECT_EQ(g_released.load(), held) << cut;
    ASSERT_TRUE(got_last.has_value());
    EXPECT_EQ(got_last->text(), last->text()) << cut;
    EXPECT_EQ(got_failures, failures) << cut;
    EXPECT_EQ(got.seen().size(), want.seen().size());
    StreamingPanopticEvaluator copy = want;
    EXPECT_EQ(partial_of(std::move(got)), partial_of(std::move(copy))) << cut;
  }
}

template <class T>
SemanticWorkerMessage sem(std::int64_t id, std::vector<T> gt, std::vector<T> dt) {
  return SemanticWorkerMessage{SemanticUpdate<T>{id, std::move(gt), std::move(dt)}};
}

std::vector<SemanticWorkerMessage> semantic_case(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<SemanticWorkerMessage> out;
  for (int k = 0; k < 30; ++k) {
    const std::size_t n = 1 + rng() % 300;
    auto fill = [&](auto zero) {
      std::vector<decltype(zero)> v(n);
      for (auto& x : v) x = static_cast<decltype(zero)>(rng() % 7);
      return v;
    };
    switch (k % 3) {
      case 0: out.push_back(sem(k, fill(std::uint32_t{}), fill(std::uint32_t{}))); break;
      case 1: out.push_back(sem(k, fill(std::uint16_t{}), fill(std::uint16_t{}))); break;
      default: out.push_back(sem(k, fill(std::uint8_t{}), fill(std::uint8_t{}))); break;
    }
  }
  // A u16 image of lengths 100 and 99, and two repeated ids at other widths:
  // one right behind its first (one batch), one at the end.
  out.insert(out.begin() + 10, sem<std::uint16_t>(99, std::vector<std::uint16_t>(100, 1), std::vector<std::uint16_t>(99, 1)));
  out.insert(out.begin() + 6, sem<std::uint16_t>(5, {1, 2}, {1, 2}));
  out.push_back(sem<std::uint8_t>(3, {1, 2}, {1, 2}));
  return out;
}

TEST(SemanticWorker, BatchesEqualMessagesOneByOne) {
  ThreadPool pool = make_pool();
  auto make = [] { return std::move(StreamingSemanticEvaluator::create(7, 5, ParityMode::Strict)).value(); };
  StreamingSemanticEvaluator want = make();
  std::vector<std::string> failures;
  for (auto& m : semantic_case(1))
    if (auto e = SemanticWorker::apply_one(want, std::move(m))) failures.push_back(e->text());
  // A repeated id is refused, not counted twice, as merging the partials
  // refuses it.
  EXPECT_EQ(failures, (std::vector<std::string>{"duplicate semantic image_id=5 in streaming evaluator",
                                                "semantic shape mismatch on image_id=99: gt=(1, 100), dt=(1, 99)",
                                                "duplicate semantic image_id=3 in streaming evaluator"}));
  EXPECT_EQ(want.n_updates(), 30u);
  EXPECT_EQ(want.seen_image_ids().size(), 30u);
  const std::string last = failures.back();
  for (std::size_t cut : {std::size_t{4}, std::size_t{1000}}) {
    auto msgs = semantic_case(1);
    StreamingSemanticEvaluator got = make();
    std::vector<std::string> got_failures;
    for (std::size_t at = 0; at < msgs.size(); at += cut) {
      std::vector<SemanticWorkerMessage> batch;
      for (std::size_t k = at; k < std::min(msgs.size(), at + cut); ++k) batch.push_back(std::move(msgs[k]));
      for (auto& e : SemanticWorker::apply_batch(got, batch, pool))
        if (e) got_failures.push_back(e->text());
    }
    EXPECT_EQ(got_failures, failures) << cut;
    EXPECT_EQ(got_failures.back(), last);
    EXPECT_EQ(got.confusion().counts, want.confusion().counts) << cut;
    EXPECT_EQ(got.n_updates(), want.n_updates());
  }
}

template <class W>
struct Loop {
  Sender<typename W::Message> tx;
  std::shared_ptr<StreamWorkerShared<typename W::Error>> shared;
  WorkerThread thread;
};

template <class W>
Loop<W> start_loop(typename W::Evaluator ev, std::uint64_t capacity, std::uint64_t threads) {
  auto [tx, rx] = make_channel<typename W::Message>(capacity);
  auto shared = std::make_shared<StreamWorkerShared<typename W::Error>>();
  auto start = std::make_shared<StreamWorkerStart<W>>(
      StreamWorkerStart<W>{StreamWorkerSettings{std::nullopt, threads, 0}, std::move(rx), std::move(ev), shared});
  auto t = WorkerThread::start(kStreamWorkerName, [start] { start->run(); });
  EXPECT_TRUE(t.ok());
  return Loop<W>{std::move(tx), std::move(shared), std::move(t).value()};
}

// A barrier is answered once the updates before it are applied (drained
// into one batch on a pool or one by one), every refusal among them in
// the slot in arrival order, and the loop goes on to the next request.
TEST(StreamWorker, BarrierAnswersAfterTheQueuedUpdates) {
  StreamingPanopticEvaluator direct(kCats, ParityMode::Strict, true, true);
  std::vector<std::string> refused;
  {
    PanopticCase keep;
    for (auto& m : panoptic_case(5, 24, &keep).messages)
      if (auto e = PanopticWorker::apply_one(direct, std::move(m))) refused.push_back(e->text());
  }
  ASSERT_FALSE(refused.empty());
  for (std::uint64_t capacity : {0u, 64u}) {
    for (std::uint64_t threads : {0u, 3u}) {
      PanopticCase keep;
      PanopticCase c = panoptic_case(5, 24, &keep);
      const std::size_t n = c.messages.size();
      Loop<PanopticWorker> loop = start_loop<PanopticWorker>(
          StreamingPanopticEvaluator(kCats, ParityMode::Strict, true, true), capacity, threads);
      for (auto& m : c.messages) {
        loop.shared->queue_depth.fetch_add(1);
        ASSERT_EQ(loop.tx.send(m), SendStatus::Sent);
      }
      ASSERT_TRUE(drain_queue(loop.tx));
      EXPECT_EQ(loop.shared->queue_depth.load(), 0u);
      EXPECT_EQ(loop.shared->n_images.load(), direct.seen().size()) << capacity << " " << threads << " " << n;
      auto e = loop.shared->take_error();
      ASSERT_TRUE(e.has_value());
      // Every refusal is kept, in arrival order, one by one or in batches.
      std::vector<std::string> kept;
      for (const auto& r : *e) kept.push_back(r.error.text());
      EXPECT_EQ(kept, refused);
      auto [reply, slot] = ReplySlot<Result<std::vector<std::uint8_t>, panoptic::PanopticError>>::make();
      PanopticWorkerMessage fin{PanopticWorkerMessage::FinalizeToPartial{std::move(reply), nullptr}};
      ASSERT_EQ(loop.tx.send(fin), SendStatus::Sent);
      auto got = slot->recv();
      EXPECT_FALSE(loop.thread.join());
      ASSERT_TRUE(got && got->ok());
      StreamingPanopticEvaluator copy = direct;
      EXPECT_EQ(got->value(), partial_of(std::move(copy)));
      EXPECT_FALSE(drain_queue(loop.tx));
    }
  }
}

// The whole loop on its thread: several producers behind one mutex (as the
// Python object serialises them), a rendezvous or a small queue, with and
// without a pool; the reply reflects every update sent before the request.
TEST(StreamWorker, ProducersThenFinalizeSeeEveryUpdate) {
  for (std::uint64_t capacity : {0u, 1u, 64u}) {
    for (std::uint64_t threads : {0u, 3u}) {
      auto [tx, rx] = make_channel<SemanticWorkerMessage>(capacity);
      auto shared = std::make_shared<SemanticShared>();
      auto start = std::make_shared<SemanticWorkerStart>(SemanticWorkerStart{
          StreamWorkerSettings{std::nullopt, threads, 0}, std::move(rx),
          std::move(StreamingSemanticEvaluator::create(4, std::nullopt, ParityMode::Strict)).value(), shared});
      auto t = WorkerThread::start(kStreamWorkerName, [start] { start->run(); });
      ASSERT_TRUE(t.ok());
      std::mutex mu;
      std::vector<std::thread> producers;
      for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
          for (int k = 0; k < 50; ++k) {
            auto m = sem<std::uint8_t>(p * 100 + k, std::vector<std::uint8_t>(64, p), std::vector<std::uint8_t>(64, 3));
            std::lock_guard<std::mutex> g(mu);
            shared->queue_depth.fetch_add(1);
            ASSERT_EQ(tx.send(m), SendStatus::Sent);
          }
        });
      std::thread reader([&] {
        for (int k = 0; k < 200; ++k) (void)(shared->n_images.load() + shared->queue_depth.load());
      });
      for (auto& p : producers) p.join();
      reader.join();
      auto [reply, slot] = ReplySlot<Result<SemanticSummary, SemanticError>>::make();
      SemanticWorkerMessage fin{SemanticWorkerMessage::Finalize{std::move(reply)}};
      ASSERT_EQ(tx.send(fin), SendStatus::Sent);
      auto got = slot->recv();
      WorkerThread handle = std::move(t).value();
      EXPECT_FALSE(handle.join());
      ASSERT_TRUE(got && got->ok());
      EXPECT_EQ(shared->n_images.load(), 200u);
      EXPECT_EQ(shared->queue_depth.load(), 0u);
      // Every later send fails: the worker has let go of the queue.
      SemanticWorkerMessage late{SemanticWorkerMessage::Shutdown{}};
      EXPECT_EQ(tx.send(late), SendStatus::Gone);
    }
  }
}


// A drain on a pool stops at its bound even when the queue never runs dry:
// here each update is only looked at once the next one has been sent, so
// an unbounded drain would take every update into one batch.
struct RefillingW {
  struct Message {
    int k = -1;  // -1: stop
  };
  struct Error {};
  struct Evaluator {
    std::vector<std::size_t> batches;
    std::uint64_t applied = 0;
  };
  // Set by the test: the count sent so far, and its condition.
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int sent = 0;
  static inline int total = 0;
  static bool is_update(const Message& m) {
    if (m.k < 0) return false;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return sent > m.k + 1 || sent == total; });
    return true;
  }
  static std::optional<Error> apply_one(Evaluator& ev, Message&&) {
    ev.batches.push_back(1);
    ++ev.applied;
    return std::nullopt;
  }
  static std::vector<std::optional<Error>> apply_batch(Evaluator& ev, std::vector<Message>& batch, ThreadPool&) {
    ev.batches.push_back(batch.size());
    ev.applied += batch.size();
    return std::vector<std::optional<Error>>(batch.size());
  }
  static std::int64_t image_id(const Message& m) { return m.k; }
  static bool answer(Evaluator&, Message&&) { return false; }
  static std::uint64_t n_images(const Evaluator& ev) { return ev.applied; }
};

TEST(StreamWorker, DrainIsBoundedByTheQueueOrThePool) {
  constexpr int kUpdates = 200;
  for (auto [capacity, threads] : {std::pair<std::uint64_t, std::size_t>{1, 3}, {4, 2}}) {
    ThreadPool pool(threads, [](std::size_t i) { return "sw-" + std::to_string(i); });
    const std::size_t bound = std::max<std::size_t>(capacity, threads);
    EXPECT_EQ(max_stream_batch(capacity, pool), bound);
    {
      std::lock_guard<std::mutex> g(RefillingW::mu);
      RefillingW::sent = 0;
      RefillingW::total = kUpdates;
    }
    auto [tx, rx] = make_channel<RefillingW::Message>(capacity);
    StreamWorkerShared<RefillingW::Error> shared;
    RefillingW::Evaluator ev;
    std::thread worker([&] { serve_stream<RefillingW>(ev, rx, shared, &pool); });
    for (int k = 0; k < kUpdates; ++k) {
      RefillingW::Message m{k};
      shared.queue_depth.fetch_add(1);
      ASSERT_EQ(tx.send(m), SendStatus::Sent);
      std::lock_guard<std::mutex> g(RefillingW::mu);
      RefillingW::sent = k + 1;
      RefillingW::cv.notify_all();
    }
    RefillingW::Message stop{};
    ASSERT_EQ(tx.send(stop), SendStatus::Sent);
    worker.join();
    EXPECT_EQ(ev.applied, std::uint64_t{kUpdates});
    EXPECT_EQ(shared.queue_depth.load(), 0u);
    EXPECT_EQ(*std::max_element(ev.batches.begin(), ev.batches.end()), bound) << capacity << " " << threads;
  }
}

// Updates that count how many were applied and can hold the worker at a
// gate: in the first apply, or in the look at update `hold_check_at` while
// a batch is drained.
struct GatedW {
  struct Message {
    int k = -1;  // -1: stop
    std::shared_ptr<int> token;  // dropped with the message
  };
  struct Error {};
  struct Evaluator {
    std::uint64_t applied = 0;
  };
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool hold_apply = false;
  static inline int hold_check_at = -1;
  static inline bool entered = false;
  static inline bool open = false;

  static void reset(bool apply, int check_at) {
    std::lock_guard<std::mutex> g(mu);
    hold_apply = apply;
    hold_check_at = check_at;
    entered = open = false;
  }
  static void wait_gate() {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [] { return open; });
  }
  static void wait_entered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [] { return entered; });
  }
  static void open_gate() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  static bool is_update(const Message& m) {
    if (m.k < 0) return false;
    if (m.k == hold_check_at) wait_gate();
    return true;
  }
  static std::optional<Error> apply_one(Evaluator& ev, Message&&) {
    if (hold_apply && ev.applied == 0) wait_gate();
    ++ev.applied;
    return std::nullopt;
  }
  static std::vector<std::optional<Error>> apply_batch(Evaluator& ev, std::vector<Message>& batch, ThreadPool&) {
    if (hold_apply && ev.applied == 0) wait_gate();
    ev.applied += batch.size();
    return std::vector<std::optional<Error>>(batch.size());
  }
  static std::int64_t image_id(const Message& m) { return m.k; }
  static bool answer(Evaluator&, Message&&) { return false; }
  static std::uint64_t n_images(const Evaluator& ev) { return ev.applied; }
};

GatedW::Message gated(int k, std::vector<std::weak_ptr<int>>& tokens) {
  GatedW::Message m{k, std::make_shared<int>(k)};
  tokens.push_back(m.token);
  return m;
}

// The queue abandoned while the worker applies an update: that update
// completes, every one queued behind it is dropped unapplied (and freed),
// and the loop ends though its sender is still alive.
TEST(StreamWorker, AbandonedQueueIsDroppedAfterTheUpdateInHand) {
  constexpr int kUpdates = 40;
  for (std::size_t threads : {0u, 3u}) {
    GatedW::reset(true, -1);
    std::optional<ThreadPool> pool;
    if (threads != 0) pool.emplace(threads, [](std::size_t i) { return "sw-" + std::to_string(i); });
    auto [tx, rx] = make_channel<GatedW::Message>(64);
    StreamWorkerShared<GatedW::Error> shared;
    GatedW::Evaluator ev;
    std::vector<std::weak_ptr<int>> tokens;
    std::thread worker([&] { serve_stream<GatedW>(ev, rx, shared, pool ? &*pool : nullptr); });
    auto first = gated(0, tokens);
    ASSERT_EQ(tx.send(first), SendStatus::Sent);
    GatedW::wait_entered();
    for (int k = 1; k < kUpdates; ++k) {
      auto m = gated(k, tokens);
      ASSERT_EQ(tx.send(m), SendStatus::Sent);
    }
    tx.abandon();
    GatedW::open_gate();
    worker.join();
    EXPECT_EQ(ev.applied, 1u) << threads;
    EXPECT_EQ(rx.dropped(), std::uint64_t{kUpdates - 1});
    for (const auto& t : tokens) EXPECT_TRUE(t.expired());
    auto late = gated(kUpdates, tokens);
    EXPECT_EQ(tx.send(late), SendStatus::Gone);
  }
}

// Abandoned while a batch is drained for the pool: the batch is dropped
// unapplied with the rest.
TEST(StreamWorker, AbandonedWhileDrainingDropsTheBatch) {
  constexpr int kUpdates = 10;
  GatedW::reset(false, 5);
  ThreadPool pool(3, [](std::size_t i) { return "sw-" + std::to_string(i); });
  auto [tx, rx] = make_channel<GatedW::Message>(64);
  StreamWorkerShared<GatedW::Error> shared;
  GatedW::Evaluator ev;
  std::vector<std::weak_ptr<int>> tokens;
  for (int k = 0; k < kUpdates; ++k) {
    auto m = gated(k, tokens);
    ASSERT_EQ(tx.send(m), SendStatus::Sent);
  }
  std::thread worker([&] { serve_stream<GatedW>(ev, rx, shared, &pool); });
  GatedW::wait_entered();  // updates 0 to 5 taken into the batch
  tx.abandon();
  GatedW::open_gate();
  worker.join();
  EXPECT_EQ(ev.applied, 0u);
  EXPECT_EQ(rx.dropped(), std::uint64_t{kUpdates - 6});
  for (const auto& t : tokens) EXPECT_TRUE(t.expired());
}

// The panoptic worker on its thread with many updates queued and the queue
// abandoned before it starts: none is applied, every held PNG is let go,
// and the thread ends.
TEST(StreamWorker, AbandonedPanopticQueueEndsTheWorkerUnapplied) {
  for (std::uint64_t threads : {0u, 3u}) {
    PanopticCase keep;
    PanopticCase c = panoptic_case(9, 24, &keep);
    auto [tx, rx] = make_channel<PanopticWorkerMessage>(64);
    auto shared = std::make_shared<PanopticShared>();
    std::size_t pngs = 0;
    for (auto& m : c.messages) {
      pngs += std::holds_alternative<PanopticWorkerMessage::Png>(m.value) ? 2 : 0;
      ASSERT_EQ(tx.try_send(m), SendStatus::Sent);
    }
    ASSERT_GT(pngs, 0u);
    tx.abandon();
    g_released.store(0);
    auto start = std::make_shared<PanopticWorkerStart>(PanopticWorkerStart{
        StreamWorkerSettings{std::nullopt, threads, 0}, std::move(rx),
        StreamingPanopticEvaluator(kCats, ParityMode::Strict, true, true), shared});
    auto t = WorkerThread::start(kStreamWorkerName, [start] { start->run(); });
    ASSERT_TRUE(t.ok());
    WorkerThread handle = std::move(t).value();
    EXPECT_FALSE(handle.join());
    EXPECT_EQ(shared->n_images.load(), 0u) << threads;
    EXPECT_EQ(g_released.load(), static_cast<int>(pngs));
  }
}

}  // namespace
}  // namespace tolmark::background
