#include "background/src/semantic_worker.hpp"

#include <span>
#include <type_traits>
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
Status<SemanticError> update_of_width(StreamingSemanticEvaluator& ev, std::int64_t image_id, std::span<const T> gt,
                                      std::span<const T> dt) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return ev.update_u8(image_id, gt, dt);
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return ev.update_u16(image_id, gt, dt);
  else
    return ev.update_u32(image_id, gt, dt);
}

template <class T>
void fold_width(StreamingSemanticEvaluator& ev, std::vector<SemanticWorkerMessage>& batch,
                std::vector<std::optional<SemanticError>>& failures, ThreadPool& pool) {
  std::vector<BatchItem<T>> items;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto* u = update_of<T>(batch[i]);
    if (u == nullptr || failures[i]) continue;
    items.push_back(BatchItem<T>{u->image_id, std::span<const T>(u->gt), std::span<const T>(u->dt)});
    at.push_back(i);
  }
  if (items.empty()) return;
  // Every length was checked before: only the refusal of a prediction out
  // of range (corrected parity) fails the fold, and leaves the evaluator as
  // it was. The images then go one by one, so that only the refused ones
  // fail, as if submitted alone (an error path).
  if (ev.update_batch(&pool, std::span<const BatchItem<T>>(items)).ok()) return;
  for (std::size_t k = 0; k < items.size(); ++k)
    failures[at[k]] = as_failure(update_of_width<T>(ev, items[k].image_id, items[k].gt, items[k].dt));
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
    if (p->notes) *p->notes = Message::PartialNotes{ev.confusion().skipped, ev.confusion().n_classes};
    (void)p->reply.send(std::move(ev).to_partial());
  }
  return false;
}

}  // namespace tolmark::background
