#include "ffi/src/background_streaming/semantic_worker.hpp"

#include <span>
#include <unordered_set>
#include <utility>

namespace tolmark::background {

namespace {

std::optional<SemanticError> as_failure(Status<SemanticError> r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

template <class T>
const SemanticUpdate<T>* update_of(const SemanticWorkerMessage& m) {
  return std::get_if<SemanticUpdate<T>>(&m.value);
}

// The image id and the two lengths of an update.
struct UpdateShape {
  std::int64_t image_id;
  std::size_t gt, dt;
};
UpdateShape shape_of(const SemanticWorkerMessage& m) {
  return std::visit(
      [](const auto& v) -> UpdateShape {
        if constexpr (requires { v.gt.size(); })
          return {v.image_id, v.gt.size(), v.dt.size()};
        else
          return {0, 0, 0};
      },
      m.value);
}

// The refusal of one update before it is counted: an id counted before (or
// earlier in the batch), then maps that differ in length. Neither counts
// the image nor records its id.
std::optional<SemanticError> refusal(const StreamingSemanticEvaluator& ev, const UpdateShape& u,
                                     const std::unordered_set<std::int64_t, IdHash>* batch_ids) {
  if (ev.seen_image_ids().contains(u.image_id) || (batch_ids != nullptr && batch_ids->contains(u.image_id)))
    return SemanticError(SemanticError::DuplicateImageId{u.image_id});
  if (u.gt != u.dt) return SemanticError::flat_shape_mismatch(u.image_id, u.gt, u.dt);
  return std::nullopt;
}

// The items of one width in arrival order, those not refused.
template <class T>
void fold_width(StreamingSemanticEvaluator& ev, std::vector<SemanticWorkerMessage>& batch,
                const std::vector<std::optional<SemanticError>>& failures, ThreadPool& pool) {
  std::vector<BatchItem<T>> items;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto* u = update_of<T>(batch[i]);
    if (u == nullptr || failures[i]) continue;
    items.push_back(BatchItem<T>{u->image_id, std::span<const T>(u->gt), std::span<const T>(u->dt)});
  }
  if (items.empty()) return;
  // Every length was checked before: the fold cannot fail.
  (void)ev.update_batch(&pool, std::span<const BatchItem<T>>(items));
}

}  // namespace

std::optional<SemanticError> SemanticWorker::apply_one(Evaluator& ev, Message&& m) {
  if (auto e = refusal(ev, shape_of(m), nullptr)) return e;
  Message held = std::move(m);  // the pixels go when this returns
  if (auto* u = std::get_if<Message::UpdateU32>(&held.value)) return as_failure(ev.update_u32(u->image_id, u->gt, u->dt));
  if (auto* u = std::get_if<Message::UpdateU16>(&held.value)) return as_failure(ev.update_u16(u->image_id, u->gt, u->dt));
  auto& u = std::get<Message::UpdateU8>(held.value);
  return as_failure(ev.update_u8(u.image_id, u.gt, u.dt));
}

std::vector<std::optional<SemanticError>> SemanticWorker::apply_batch(Evaluator& ev, std::vector<Message>& batch,
                                                                      ThreadPool& pool) {
  // Refusals in arrival order first, as one by one would meet them: the
  // second of two equal ids fails, whatever the widths.
  std::vector<std::optional<SemanticError>> failures(batch.size());
  std::unordered_set<std::int64_t, IdHash> ids;
  ids.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const UpdateShape u = shape_of(batch[i]);
    failures[i] = refusal(ev, u, &ids);
    if (!failures[i]) ids.insert(u.image_id);
  }
  fold_width<std::uint32_t>(ev, batch, failures, pool);
  fold_width<std::uint16_t>(ev, batch, failures, pool);
  fold_width<std::uint8_t>(ev, batch, failures, pool);
  return failures;
}

bool SemanticWorker::answer(Evaluator& ev, Message&& m) {
  if (auto* b = std::get_if<Message::Barrier>(&m.value)) {
    (void)b->reply.send(std::monostate{});
    return true;
  }
  if (auto* f = std::get_if<Message::Finalize>(&m.value)) {
    (void)f->reply.send(Result<SemanticSummary, SemanticError>(std::move(ev).finalize()));
  } else if (auto* p = std::get_if<Message::FinalizeToPartial>(&m.value)) {
    (void)p->reply.send(std::move(ev).to_partial());
  }
  return false;
}

}  // namespace tolmark::background
