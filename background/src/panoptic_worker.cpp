/*
 * Turns queued messages into calls on the evaluator. An update becomes a decoded image pair first,
 * whichever form it arrived in, and is then applied alone or in a batch that uses the pool for
 * decoding and evaluation. Refusals come back as values, one optional per update, where none means
 * applied. Messages that are not updates take a separate step, whose result is true only for a
 * barrier.
 */
#include "background/src/panoptic_worker.hpp"

#include <utility>

#include "panoptic/src/decode.hpp"

namespace tolmark::background {

namespace {

using panoptic::PanopticError;
using panoptic::PanopticImage;
using panoptic::StreamItem;

// Ground truth first, then the prediction; the bytes are let go either way.
Result<StreamItem, PanopticError> decode_png_pair(PanopticWorkerMessage::Png& m) {
  auto gt = panoptic::decode_panoptic_png(m.image_id, m.gt_png.bytes(), m.gt_segments, "gt");
  m.gt_png.reset();
  // When both sides are bad, only the ground-truth error is reported, since the prediction is
  // never decoded.
  if (!gt.ok()) {
    m.dt_png.reset();
    return err(std::move(gt).error());
  }
  auto dt = panoptic::decode_panoptic_png(m.image_id, m.dt_png.bytes(), m.dt_segments, "dt");
  m.dt_png.reset();
  if (!dt.ok()) return err(std::move(dt).error());
  return StreamItem{m.image_id, std::move(gt).value(), std::move(dt).value()};
}

// Needs a message for which is_update holds: on any other alternative std::get throws
// std::bad_variant_access.
Result<StreamItem, PanopticError> to_item(PanopticWorkerMessage&& m) {
  if (auto* d = std::get_if<PanopticWorkerMessage::Decoded>(&m.value))
    return StreamItem{d->image_id, std::move(d->gt), std::move(d->dt)};
  return decode_png_pair(std::get<PanopticWorkerMessage::Png>(m.value));
}

}  // namespace

std::optional<PanopticError> PanopticWorker::apply_one(Evaluator& ev, Message&& m) {
  auto item = to_item(std::move(m));
  if (!item.ok()) return std::move(item).error();  // its id is not recorded
  StreamItem it = std::move(item).value();
  auto r = ev.update(it.image_id, it.gt, it.dt);
  if (!r.ok()) return std::move(r).error();
  return std::nullopt;
}

std::vector<std::optional<PanopticError>> PanopticWorker::apply_batch(Evaluator& ev, std::vector<Message>& batch,
                                                                       ThreadPool& pool) {
  const std::size_t n = batch.size();
  // Decoded in parallel, each pair on its own.
  std::vector<std::optional<Result<StreamItem, PanopticError>>> decoded(n);
  parallel_for(&pool, 0, n, 1, [&](std::size_t lo, std::size_t hi) {
    // Each index writes only its own preallocated slot, so the tasks need no lock.
    for (std::size_t i = lo; i < hi; ++i) decoded[i].emplace(to_item(std::move(batch[i])));
  });
  std::vector<std::optional<PanopticError>> failures(n);
  std::vector<StreamItem> items;
  // at[k] is the batch index of items[k]. If the middle of three pairs fails to decode, at is {0,
  // 2} and a refusal in evaluated[1] lands in failures[2].
  std::vector<std::size_t> at;
  items.reserve(n);
  at.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (decoded[i]->ok()) {
      items.push_back(std::move(*decoded[i]).value());
      at.push_back(i);
    } else {
      failures[i].emplace(std::move(*decoded[i]).error());
    }
  }
  decoded.clear();
  std::vector<std::optional<PanopticError>> evaluated = ev.update_each(std::move(items), &pool);
  for (std::size_t k = 0; k < at.size(); ++k)
    if (evaluated[k]) failures[at[k]] = std::move(evaluated[k]);
  return failures;
}

bool PanopticWorker::answer(Evaluator& ev, Message&& m) {
  if (auto* b = std::get_if<Message::Barrier>(&m.value)) {
    (void)b->reply.send(std::monostate{});
    return true;
  }
  // A requester that stopped waiting releases the value as it goes.
  if (auto* f = std::get_if<Message::Finalize>(&m.value)) {
    // Read before the next statement moves the evaluator away; notes may be null.
    if (f->notes) f->notes->declarations = ev.declaration_notice();
    (void)f->reply.send(Evaluator::finalize(std::move(ev)));
  } else if (auto* p = std::get_if<Message::FinalizeToPartial>(&m.value)) {
    if (p->notes) p->notes->declarations = ev.declaration_notice();
    (void)p->reply.send(Evaluator::to_partial(std::move(ev)));
  }
  // Shutdown: the evaluator goes with the thread, unfinalized.
  return false;
}

}  // namespace tolmark::background
