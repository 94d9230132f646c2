// The semantic background worker: its queue's messages and the steps the
// shared stream loop runs for them. An update carries both label maps of one
// image at one width (the submitter brings a mixed pair to u32). A batch
// counts each width with one parallel pass; an image whose id was counted
// before or whose two maps differ in length fails alone, so a batch has the
// effect of its updates one by one whatever the drain gave it (confusion
// counts are integer sums).
#pragma once

#include <memory>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "background/src/channel.hpp"
#include "background/src/stream_worker.hpp"
#include "core/src/base/pool.hpp"
#include "semantic/src/distributed.hpp"
#include "semantic/src/error.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark::background {

template <class T>
using SemanticReply = typename ReplySlot<Result<T, SemanticError>>::Sender;

template <class T>
struct SemanticUpdate {
  std::int64_t image_id = 0;
  std::vector<T> gt;
  std::vector<T> dt;
};

struct SemanticWorkerMessage {
  using UpdateU32 = SemanticUpdate<std::uint32_t>;
  using UpdateU16 = SemanticUpdate<std::uint16_t>;
  using UpdateU8 = SemanticUpdate<std::uint8_t>;
  struct Finalize {
    SemanticReply<SemanticSummary> reply;
  };
  // The blob carries no skipped pixels: the worker writes them to `notes`
  // (when given) before it replies, for the caller to report.
  struct PartialNotes {
    SkippedPixels skipped;
    std::uint32_t n_classes = 0;
  };
  struct FinalizeToPartial {
    SemanticReply<std::vector<std::uint8_t>> reply;
    std::shared_ptr<PartialNotes> notes;
  };
  struct Shutdown {};
  // Answered once every update queued before it has been applied.
  struct Barrier {
    BarrierReply reply;
  };
  std::variant<UpdateU32, UpdateU16, UpdateU8, Finalize, FinalizeToPartial, Shutdown, Barrier> value;
};

struct SemanticWorker {
  using Evaluator = StreamingSemanticEvaluator;
  using Message = SemanticWorkerMessage;
  using Error = SemanticError;

  static bool is_update(const Message& m) { return m.value.index() <= 2; }
  static std::optional<Error> apply_one(Evaluator& ev, Message&& m);
  static std::vector<std::optional<Error>> apply_batch(Evaluator& ev, std::vector<Message>& batch,
                                                       ThreadPool& pool);
  static std::int64_t image_id(const Message& m) {
    return std::visit(
        [](const auto& v) -> std::int64_t {
          if constexpr (requires { v.image_id; })
            return v.image_id;
          else
            return 0;
        },
        m.value);
  }
  static bool answer(Evaluator& ev, Message&& m);
  static std::uint64_t n_images(const Evaluator& ev) { return ev.n_updates(); }
};

using SemanticSender = Sender<SemanticWorkerMessage>;
using SemanticShared = StreamWorkerShared<SemanticError>;
using SemanticWorkerStart = StreamWorkerStart<SemanticWorker>;

}  // namespace tolmark::background
