// The instance background worker: the messages of its bounded queue, the
// record it shares with its evaluator object, and the loop that owns one
// streaming evaluator. Nothing here touches Python: the worker never takes
// the interpreter lock, and every value it drops is native.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "background/src/channel.hpp"
#include "background/src/scheduling.hpp"
#include "core/src/base/cancel.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/notices.hpp"
#include "core/src/summarize/summarize.hpp"
#include "core/src/tables/tables.hpp"

namespace tolmark::background {

struct WorkerOptions {
  std::optional<std::uint64_t> affinity;
  Span shutdown_timeout;
  std::uint64_t queue_capacity = 8;
  std::uint64_t pool_threads = 0;  // 0: no pool
  std::int32_t nice = 5;
};

// Mirrors and slots shared by the object and its worker. The counters are
// advisory: single atomics without ordering between them.
struct WorkerShared : ErrorSlot<EvalError> {
  std::atomic<std::uint64_t> images_seen{0};
  std::atomic<std::uint64_t> detections_seen{0};
  std::atomic<std::uint64_t> queue_depth{0};
  std::atomic<std::uint64_t> memory_used_bytes{0};
  ReportSlot report;
  // What the applied batches named that the ground truth lacks: written by
  // the worker before it answers a finalize, read by the finalize once the
  // answer is in (the reply orders the two), for its one warning.
  DetectionNotices notices;
};

// The final cells of a finalize with cells, (k, a)-major and ascending by
// image within each (k, a); slot k·A·I + a·I + i.
struct FinalCells {
  std::vector<std::vector<std::pair<std::uint64_t, PerImageEval>>> by_ka;
  std::vector<double> iou_thresholds;
  std::uint64_t n_categories = 0;
  std::uint64_t n_area_ranges = 0;
  std::uint64_t n_images = 0;
  ParityMode parity = ParityMode::Strict;
};

struct CellsReply {
  Summary summary;
  FinalCells cells;
};

struct TablesReply {
  Summary summary;
  TableSet tables;
};

template <class T>
using Reply = typename ReplySlot<Result<T, EvalError>>::Sender;

struct WorkerMessage {
  struct Update {
    CocoDetections batch;
    // The rule its areas were read by (FirstRecord: a batch of no record).
    DtArea area_rule = DtArea::FirstRecord;
  };
  struct Finalize {
    Reply<Summary> reply;
  };
  struct FinalizeWithTables {
    TableRequest flags;
    TableOptions options;
    Reply<TablesReply> reply;
  };
  struct FinalizeWithCells {
    Reply<CellsReply> reply;
  };
  struct FinalizeToPartial {
    Reply<std::vector<std::uint8_t>> reply;
  };
  struct Shutdown {};
  // Answered once every update queued before it has been applied; the
  // worker goes on serving.
  struct Barrier {
    BarrierReply reply;
  };
  std::variant<Update, Finalize, FinalizeWithTables, FinalizeWithCells, FinalizeToPartial, Shutdown, Barrier> value;
  // A finalize request's own token: a requester that stops waiting sets
  // it, and the worker stops the finalize at its next checkpoint.
  std::shared_ptr<CancelToken> cancel{};
};

using UpdateSender = Sender<WorkerMessage>;
using UpdateReceiver = Receiver<WorkerMessage>;

inline constexpr const char kRetainIouRequired[] =
    "per_detection / per_pair require retain_iou=True at BackgroundEvaluator construction; rebuild the "
    "evaluator with retain_iou=True to opt in";

// "tolmark-bg-wrk": the worker's name within the 15 bytes Linux keeps.
inline constexpr const char kInstanceWorkerName[] = "tolmark-bg-wrk";
// The thread that frees a finished worker's evaluator.
inline constexpr const char kReleaseThreadName[] = "tolmark-bg-free";

// A streaming evaluator of one kind, type-erased for the object's side.
struct InstanceEvaluatorBox;

// The body of the worker thread, owning `evaluator` from here on.
std::function<void()> instance_worker_body(std::unique_ptr<InstanceEvaluatorBox> evaluator, UpdateReceiver rx,
                                           std::shared_ptr<WorkerShared> shared, WorkerOptions options);

}  // namespace tolmark::background
