#include "ffi/src/background_streaming/semantic_worker.hpp"

#include <span>
#include <utility>

namespace tolmark::background {

namespace {

template <class T>
std::optional<SemanticError> as_failure(Status<SemanticError> r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

// The items of one width in arrival order; an item whose maps differ in
// length is left out and noted in `failures` at its place in the batch.
template <class T>
void fold_width(StreamingSemanticEvaluator& ev, std::vector<SemanticWorkerMessage>& batch,
                std::vector<std::optional<SemanticError>>& failures, ThreadPool& pool) {
  std::vector<BatchItem<T>> items;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto* u = std::get_if<SemanticUpdate<T>>(&batch[i].value);
    if (u == nullptr) continue;
    if (u->gt.size() != u->dt.size()) {
      failures[i].emplace(SemanticError::flat_shape_mismatch(u->image_id, u->gt.size(), u->dt.size()));
      continue;
    }
    items.push_back(BatchItem<T>{u->image_id, std::span<const T>(u->gt), std::span<const T>(u->dt)});
  }
  if (items.empty()) return;
  // Every length was checked above: the fold cannot fail.
  (void)ev.update_batch(&pool, std::span<const BatchItem<T>>(items));
}

}  // namespace

std::optional<SemanticError> SemanticWorker::apply_one(Evaluator& ev, Message&& m) {
  Message held = std::move(m);  // the pixels go when this returns
  if (auto* u = std::get_if<Message::UpdateU32>(&held.value)) return as_failure<std::uint32_t>(ev.update_u32(u->image_id, u->gt, u->dt));
  if (auto* u = std::get_if<Message::UpdateU16>(&held.value)) return as_failure<std::uint16_t>(ev.update_u16(u->image_id, u->gt, u->dt));
  auto& u = std::get<Message::UpdateU8>(held.value);
  return as_failure<std::uint8_t>(ev.update_u8(u.image_id, u.gt, u.dt));
}

std::optional<SemanticError> SemanticWorker::apply_batch(Evaluator& ev, std::vector<Message>& batch,
                                                         ThreadPool& pool) {
  std::vector<std::optional<SemanticError>> failures(batch.size());
  fold_width<std::uint32_t>(ev, batch, failures, pool);
  fold_width<std::uint16_t>(ev, batch, failures, pool);
  fold_width<std::uint8_t>(ev, batch, failures, pool);
  for (std::size_t i = batch.size(); i-- > 0;)
    if (failures[i]) return std::move(failures[i]);
  return std::nullopt;
}

void SemanticWorker::answer(Evaluator& ev, Message&& m) {
  if (auto* f = std::get_if<Message::Finalize>(&m.value)) {
    (void)f->reply.send(Result<SemanticSummary, SemanticError>(std::move(ev).finalize()));
  } else if (auto* p = std::get_if<Message::FinalizeToPartial>(&m.value)) {
    (void)p->reply.send(std::move(ev).to_partial());
  }
}

}  // namespace tolmark::background
