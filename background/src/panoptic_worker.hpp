// The panoptic background worker: its queue's messages and the steps the
// shared stream loop runs for them. An update is one image pair, decoded by
// the submitter or still PNG bytes that the worker's pool decodes. A batch
// has exactly the effect of its updates applied one by one in arrival order:
// each image fails alone (an undecodable PNG, a duplicate id, a failed
// match) and the counts are added in arrival order, so neither num_threads
// nor how the queue happened to be drained changes a result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "background/src/channel.hpp"
#include "background/src/held_bytes.hpp"
#include "background/src/stream_worker.hpp"
#include "core/src/base/pool.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/image.hpp"
#include "panoptic/src/streaming.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::background {

template <class T>
using PanopticReply = typename ReplySlot<Result<T, panoptic::PanopticError>>::Sender;

struct PanopticWorkerMessage {
  // An update, decoded on the submitting thread.
  struct Decoded {
    std::int64_t image_id = 0;
    panoptic::PanopticImage gt;
    panoptic::PanopticImage dt;
  };
  // An update still in PNG form: the caller's bytes, held, and the parsed
  // segments of each side.
  struct Png {
    std::int64_t image_id = 0;
    HeldBytes gt_png;
    HeldBytes dt_png;
    std::vector<panoptic::SegmentInfo> gt_segments;
    std::vector<panoptic::SegmentInfo> dt_segments;
  };
  // Neither the summary nor the blob carries the ground-truth images that
  // disagree with their segments_info: the worker writes them to `notes`
  // before it replies, for the caller to warn of.
  struct Notes {
    panoptic::DeclarationNotice declarations;
  };
  using FinalizeNotes = Notes;
  using PartialNotes = Notes;
  struct Finalize {
    PanopticReply<panoptic::PanopticSummary> reply;
    std::shared_ptr<Notes> notes;
  };
  struct FinalizeToPartial {
    PanopticReply<std::vector<std::uint8_t>> reply;
    std::shared_ptr<Notes> notes;
  };
  struct Shutdown {};
  // Answered once every update queued before it has been applied.
  struct Barrier {
    BarrierReply reply;
  };
  std::variant<Decoded, Png, Finalize, FinalizeToPartial, Shutdown, Barrier> value;
};

struct PanopticWorker {
  using Evaluator = panoptic::StreamingPanopticEvaluator;
  using Message = PanopticWorkerMessage;
  using Error = panoptic::PanopticError;

  static bool is_update(const Message& m) {
    return std::holds_alternative<Message::Decoded>(m.value) || std::holds_alternative<Message::Png>(m.value);
  }
  static std::optional<Error> apply_one(Evaluator& ev, Message&& m);
  static std::vector<std::optional<Error>> apply_batch(Evaluator& ev, std::vector<Message>& batch,
                                                       ThreadPool& pool);
  static std::int64_t image_id(const Message& m) {
    if (const auto* d = std::get_if<Message::Decoded>(&m.value)) return d->image_id;
    if (const auto* p = std::get_if<Message::Png>(&m.value)) return p->image_id;
    return 0;
  }
  static bool answer(Evaluator& ev, Message&& m);
  static std::uint64_t n_images(const Evaluator& ev) { return ev.seen().size(); }
};

using PanopticSender = Sender<PanopticWorkerMessage>;
using PanopticShared = StreamWorkerShared<panoptic::PanopticError>;
using PanopticWorkerStart = StreamWorkerStart<PanopticWorker>;

}  // namespace tolmark::background
