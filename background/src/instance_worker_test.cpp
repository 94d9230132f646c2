#include "background/src/instance_worker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "background/src/instance_evaluator.hpp"
#include "background/src/worker_thread.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/stream/internal/streaming_merge.hpp"

namespace tolmark::background {
namespace {

struct Data {
  Dataset ds;
  std::vector<std::vector<DetectionInput>> batches;  // one image each
};

// Forty images, two categories, boxes jittered around the ground truth.
Data make_data(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ImageMeta> images;
  std::vector<CategoryMeta> cats = {{1, "a", std::nullopt}, {2, "b", std::nullopt}};
  std::vector<CocoAnnotation> anns;
  std::vector<std::vector<DetectionInput>> batches;
  std::int64_t ann_id = 1, det_id = 1;
  for (std::int64_t im = 1; im <= 40; ++im) {
    images.push_back(ImageMeta{im, 640, 480, std::nullopt});
    std::vector<DetectionInput> batch;
    for (int g = 0; g < 3; ++g) {
      CocoAnnotation a;
      a.id = ann_id++;
      a.image_id = im;
      a.category_id = 1 + static_cast<std::int64_t>(rng() % 2);
      const double w = 10 + 150 * u(rng), h = 10 + 150 * u(rng);
      a.bbox = {u(rng) * 400, u(rng) * 300, w, h};
      a.area = w * h;
      anns.push_back(a);
      DetectionInput di;
      di.id = det_id++;
      di.image_id = im;
      di.category_id = a.category_id;
      di.score = u(rng);
      di.bbox = {a.bbox[0] + 8 * (u(rng) - 0.5), a.bbox[1] + 8 * (u(rng) - 0.5), w, h};
      batch.push_back(di);
    }
    if (im % 5 != 0) batches.push_back(std::move(batch));  // some images get none
  }
  auto ds = Dataset::from_parts(std::move(images), std::move(anns), std::move(cats));
  EXPECT_TRUE(ds.ok());
  return Data{std::move(ds).value(), std::move(batches)};
}

CocoDetections validated(std::vector<DetectionInput> in) {
  auto r = validate_detections(std::move(in), DtArea::Bbox);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

BboxStreamingEvaluator fresh(const Data& d, bool retain = false) {
  auto ev = make_bbox_evaluator(d.ds, merge_params(KernelKind::Bbox, 100, true, retain), ParityMode::Strict,
                                8589934592ull);
  EXPECT_TRUE(ev.ok());
  return std::move(ev).value();
}

struct Running {
  UpdateSender tx;
  std::shared_ptr<WorkerShared> shared;
  WorkerThread thread;
};

Running start(BboxStreamingEvaluator ev, std::uint64_t capacity, std::uint64_t pool_threads) {
  auto [tx, rx] = make_channel<WorkerMessage>(capacity);
  auto shared = std::make_shared<WorkerShared>();
  WorkerOptions opt;
  opt.queue_capacity = capacity;
  opt.pool_threads = pool_threads;
  auto box = std::make_unique<InstanceEvaluatorBox>(InstanceEvaluatorBox{std::move(ev)});
  auto t = WorkerThread::start(kInstanceWorkerName, instance_worker_body(std::move(box), std::move(rx), shared, opt));
  EXPECT_TRUE(t.ok());
  return Running{std::move(tx), std::move(shared), std::move(t).value()};
}

void submit(Running& r, CocoDetections batch) {
  r.shared->queue_depth.fetch_add(1);
  WorkerMessage m{WorkerMessage::Update{std::move(batch)}};
  ASSERT_EQ(r.tx.send(m), SendStatus::Sent);
}

Summary finalize(Running& r) {
  auto [reply, slot] = ReplySlot<Result<Summary, EvalError>>::make();
  WorkerMessage m{WorkerMessage::Finalize{std::move(reply)}};
  EXPECT_EQ(r.tx.send(m), SendStatus::Sent);
  auto got = slot->recv();
  // The worker serves on after a reply (a requester stopped meanwhile keeps
  // its evaluator) and ends once the queue is closed.
  r.tx.reset();
  EXPECT_FALSE(r.thread.join());
  EXPECT_TRUE(got.has_value() && got->ok());
  return std::move(*got).value();
}

void expect_same(const Summary& a, const Summary& b) {
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (std::size_t j = 0; j < a.lines.size(); ++j) EXPECT_EQ(a.lines[j].value, b.lines[j].value) << j;
}

// The summary after every batch went through the queue equals one evaluator
// fed directly, with and without a pool, at the queue sizes that hand over
// each message (rendezvous and one slot) and one that buffers.
TEST(InstanceWorker, QueuedBatchesEqualTheDirectEvaluator) {
  const Data d = make_data(3);
  BboxStreamingEvaluator direct = fresh(d);
  for (const auto& b : d.batches) ASSERT_TRUE(direct.update(validated(b)).ok());
  const Summary want = std::move(direct).finalize().value();
  for (std::uint64_t cap : {0u, 1u, 8u})
    for (std::uint64_t pool : {0u, 3u}) {
      Running r = start(fresh(d), cap, pool);
      for (const auto& b : d.batches) submit(r, validated(b));
      expect_same(finalize(r), want);
      EXPECT_EQ(r.shared->queue_depth.load(), 0u);
      EXPECT_EQ(r.shared->images_seen.load(), d.batches.size());
      EXPECT_EQ(r.shared->detections_seen.load(), 3 * d.batches.size());
    }
}

// A refused batch keeps the counters and leaves its error in the slot; the
// next error replaces it; later batches still count.
TEST(InstanceWorker, FailedUpdatesStoreEveryRefusal) {
  const Data d = make_data(4);
  Running r = start(fresh(d), 2, 0);
  submit(r, validated(d.batches[0]));
  submit(r, validated(d.batches[0]));  // repeat of image 1
  submit(r, validated(d.batches[1]));
  submit(r, validated(d.batches[1]));  // repeat of image 2
  submit(r, validated(d.batches[2]));
  const Summary s = finalize(r);
  EXPECT_EQ(s.lines.size(), 12u);
  auto e = r.shared->take_error();
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->size(), 2u);
  EXPECT_NE((*e)[0].error.text().find("image_id=1 was already submitted"), std::string::npos) << (*e)[0].error.text();
  EXPECT_NE((*e)[1].error.text().find("image_id=2 was already submitted"), std::string::npos) << (*e)[1].error.text();
  EXPECT_EQ((*e)[0].image_ids, std::vector<std::int64_t>{1});
  EXPECT_EQ((*e)[1].image_ids, std::vector<std::int64_t>{2});
  EXPECT_EQ(r.shared->images_seen.load(), 3u);
}

// A barrier behind queued batches is answered once they are applied, with
// the refusal of one of them in the slot, and the worker goes on serving:
// what a finalize needs to raise that refusal and keep the evaluator.
TEST(InstanceWorker, BarrierAnswersAfterTheQueuedBatchesAndServingGoesOn) {
  const Data d = make_data(8);
  for (std::uint64_t cap : {0u, 1u, 8u})
    for (std::uint64_t pool : {0u, 3u}) {
      Running r = start(fresh(d), cap, pool);
      for (std::size_t j = 0; j < 6; ++j) submit(r, validated(d.batches[j]));
      submit(r, validated(d.batches[2]));  // a repeat, last in the queue
      ASSERT_TRUE(drain_queue(r.tx));
      EXPECT_EQ(r.shared->queue_depth.load(), 0u);
      EXPECT_EQ(r.shared->images_seen.load(), 6u);
      auto e = r.shared->take_error();
      ASSERT_TRUE(e.has_value()) << cap << " " << pool;
      ASSERT_EQ(e->size(), 1u);
      EXPECT_NE(e->front().error.text().find("was already submitted"), std::string::npos) << e->front().error.text();
      ASSERT_TRUE(drain_queue(r.tx));  // nothing new: no error
      EXPECT_FALSE(r.shared->take_error().has_value());
      for (std::size_t j = 6; j < d.batches.size(); ++j) submit(r, validated(d.batches[j]));
      (void)finalize(r);
      EXPECT_EQ(r.shared->images_seen.load(), d.batches.size());
    }
}

// A finalize whose requester stopped (its token set) sends nothing and
// leaves the worker serving: the next finalize gives the whole summary.
TEST(InstanceWorker, StoppedFinalizeKeepsTheEvaluator) {
  const Data d = make_data(9);
  BboxStreamingEvaluator direct = fresh(d);
  for (const auto& b : d.batches) ASSERT_TRUE(direct.update(validated(b)).ok());
  const Summary want = std::move(direct).finalize().value();
  for (std::uint64_t pool : {0u, 3u}) {
    Running r = start(fresh(d), 4, pool);
    for (const auto& b : d.batches) submit(r, validated(b));
    auto [reply, slot] = ReplySlot<Result<Summary, EvalError>>::make();
    WorkerMessage m{WorkerMessage::Finalize{std::move(reply)}};
    m.cancel = std::make_shared<CancelToken>();
    m.cancel->request();
    ASSERT_EQ(r.tx.send(m), SendStatus::Sent);
    EXPECT_FALSE(slot->recv().has_value());  // dropped unanswered
    expect_same(finalize(r), want);
    EXPECT_EQ(r.shared->images_seen.load(), d.batches.size());
  }
}

TEST(InstanceWorker, ClosedQueueAppliesWhatIsQueuedThenEnds) {
  const Data d = make_data(5);
  Running r = start(fresh(d), 64, 0);
  for (const auto& b : d.batches) submit(r, validated(b));
  r.tx.reset();
  EXPECT_FALSE(r.thread.join());
  EXPECT_EQ(r.shared->images_seen.load(), d.batches.size());
  EXPECT_EQ(r.shared->queue_depth.load(), 0u);
}

// An abandoned queue is dropped, not evaluated: here every batch is queued
// and the queue abandoned before the worker starts, so none of them may be
// applied, and the worker ends on its own.
TEST(InstanceWorker, AbandonedQueueIsDroppedUnevaluated) {
  const Data d = make_data(6);
  for (std::uint64_t pool : {0u, 3u}) {
    auto [tx, rx] = make_channel<WorkerMessage>(64);
    auto shared = std::make_shared<WorkerShared>();
    for (const auto& b : d.batches) {
      WorkerMessage m{WorkerMessage::Update{validated(b)}};
      ASSERT_EQ(tx.try_send(m), SendStatus::Sent);
    }
    tx.abandon();
    WorkerOptions opt;
    opt.queue_capacity = 64;
    opt.pool_threads = pool;
    auto box = std::make_unique<InstanceEvaluatorBox>(InstanceEvaluatorBox{fresh(d)});
    auto t = WorkerThread::start(kInstanceWorkerName, instance_worker_body(std::move(box), std::move(rx), shared, opt));
    ASSERT_TRUE(t.ok());
    WorkerThread handle = std::move(t).value();
    EXPECT_FALSE(handle.join());  // ends with the sender still alive
    EXPECT_EQ(shared->images_seen.load(), 0u) << pool;
    WorkerMessage late{WorkerMessage::Update{validated(d.batches[0])}};
    EXPECT_EQ(tx.send(late), SendStatus::Gone);
  }
}

// A worker waiting on an empty queue wakes when it is abandoned and ends,
// what it applied before unchanged.
TEST(InstanceWorker, AbandonWakesAWaitingWorker) {
  const Data d = make_data(7);
  Running r = start(fresh(d), 8, 0);
  for (std::size_t j = 0; j < 5; ++j) submit(r, validated(d.batches[j]));
  ASSERT_TRUE(drain_queue(r.tx));
  r.tx.abandon();
  EXPECT_FALSE(r.thread.join());
  EXPECT_EQ(r.shared->images_seen.load(), 5u);
}

TEST(InstanceWorker, TablesNeedRetainedIousForDetectionsAndPairs) {
  const Data d = make_data(6);
  Running r = start(fresh(d), 4, 0);
  auto [reply, slot] = ReplySlot<Result<TablesReply, EvalError>>::make();
  WorkerMessage m{WorkerMessage::FinalizeWithTables{TableRequest{false, false, true, false}, TableOptions{},
                                                    std::move(reply)}};
  ASSERT_EQ(r.tx.send(m), SendStatus::Sent);
  auto got = slot->recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().text(), std::string("invalid config: ") + kRetainIouRequired);
  // A failed finalize leaves the evaluator as it was: the worker goes on
  // serving and a later finalize gives the result.
  for (std::size_t j = 0; j < 3; ++j) submit(r, validated(d.batches[j]));
  EXPECT_EQ(finalize(r).lines.size(), 12u);  // joins the worker
  EXPECT_EQ(r.shared->images_seen.load(), 3u);
}

TEST(InstanceWorker, PartialsOfTwoWorkersMergeToOneEvaluator) {
  const Data d = make_data(7);
  BboxStreamingEvaluator direct = fresh(d, true);
  for (const auto& b : d.batches) ASSERT_TRUE(direct.update(validated(b)).ok());
  const Summary want = std::move(direct).finalize().value();
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::uint32_t rank : {0u, 1u}) {
    auto ev = BboxStreamingEvaluator::with_rank(fresh(d, true), rank);
    ASSERT_TRUE(ev.ok());
    Running r = start(std::move(ev).value(), 1, 2);
    for (std::size_t j = rank; j < d.batches.size(); j += 2) submit(r, validated(d.batches[j]));
    auto [reply, slot] = ReplySlot<Result<std::vector<std::uint8_t>, EvalError>>::make();
    WorkerMessage m{WorkerMessage::FinalizeToPartial{std::move(reply)}};
    ASSERT_EQ(r.tx.send(m), SendStatus::Sent);
    auto got = slot->recv();
    r.tx.reset();
    r.thread.join();
    ASSERT_TRUE(got.has_value() && got->ok());
    blobs.push_back(std::move(*got).value());
  }
  BboxStreamingEvaluator merged = fresh(d, true);
  std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
  ASSERT_TRUE(merged.merge_partials(views).ok());
  expect_same(std::move(merged).finalize().value(), want);
}

}  // namespace
}  // namespace tolmark::background
