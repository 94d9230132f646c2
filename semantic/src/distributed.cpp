/*
 * Accumulates a confusion matrix image by image, turns it into a checksummed blob for one rank,
 * and sums such blobs back into a single evaluator. An accepted update moves confusion_,
 * n_updates_ and seen_ together; one that returns an error leaves them as they were. to_partial
 * writes the counts, ids and update total behind a header of configuration hashes, and the merge
 * derives the same header values from its own arguments and compares them before it decodes a
 * body. A rank has to be set before the first update, and finalize and to_partial use the
 * evaluator up.
 */
#include "semantic/src/distributed.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/dataset/blake3.hpp"
#include "core/src/stream/archive.hpp"

namespace tolmark {
namespace {

// Two 8-byte vector records (offset, length) with the 4-byte update count between them: 8 + 4 + 8
// = 20. The reader finds the root by counting back from the end, so this size is part of the wire
// layout.
constexpr std::size_t ROOT_SIZE = 20;

// Nests the text in an archive, wire, merge and semantic error, so that bad bodies, impossible
// counts and even a late with_rank come back as the same kind of partial error.
SemanticError archive_error(std::string text) {
  return SemanticError(
      PartialMergeError(PartialWireError(PartialWireError::ArchiveDecode{std::move(text)})));
}

std::uint8_t parity_byte(ParityMode p) { return static_cast<std::uint8_t>(p); }

// Shifts instead of copying memory, so the hashed bytes do not depend on the host's byte order:
// 255 gives ff 00 00 00.
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

// The flag byte keeps "no label" apart from label 0. For 19 classes the input is 13 00 00 00 00
// without a label and 13 00 00 00 01 ff 00 00 00 with label 255. Changing these bytes makes
// existing blobs fail the merge.
Digest32 semantic_dataset_hash(std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label) {
  std::vector<std::uint8_t> in;
  put_u32_le(in, n_classes);
  in.push_back(ignore_label ? 1 : 0);
  if (ignore_label) put_u32_le(in, *ignore_label);
  return blake3_digest(in);
}

namespace {

std::string ignore_label_text(std::optional<std::uint32_t> ignore_label) {
  return ignore_label ? "ignore_label=" + std::to_string(*ignore_label) : std::string("ignore_label=None");
}

// What makes a blob's dataset hash differ from this merge's. The header
// checks n_classes (the shape fingerprint) first, so the ignore label is
// what differs; the hash holds it only as a digest, so the labels a rank
// is likely to pass (none, 0 to 65535 for 8- and 16-bit maps, and 2^32 - 1)
// are hashed again: 65,538 digests of 9 bytes, a few milliseconds, once, on
// a refusal.
std::string dataset_difference(const PartialHeader& h, std::uint32_t n_classes,
                               std::optional<std::uint32_t> ignore_label) {
  const std::string who = partial_owner_text(h.rank_id);
  const std::string here = ", this merge has " + ignore_label_text(ignore_label);
  auto written_with = [&](std::optional<std::uint32_t> label) {
    // The merge's own label is passed over before any hashing, so the text cannot claim that two
    // equal labels differ.
    return label != ignore_label && semantic_dataset_hash(n_classes, label) == h.dataset_hash;
  };
  if (written_with(std::nullopt)) return who + " was written with " + ignore_label_text(std::nullopt) + here;
  for (std::uint32_t label = 0; label <= 65535; ++label) {
    // Looks for a stop at 4095, 8191 and so on, 16 times over the whole loop.
    if (label % 4096 == 4095) throw_if_cancelled();
    if (written_with(label)) return who + " was written with " + ignore_label_text(label) + here;
  }
  if (written_with(std::numeric_limits<std::uint32_t>::max()))
    return who + " was written with " + ignore_label_text(std::numeric_limits<std::uint32_t>::max()) + here;
  // No tried label gave the blob's hash, as with label 70000, so the text can say that the labels
  // differ but not what the blob used.
  return who + " was written with another ignore_label" + here + "; pass every rank the same ignore_label";
}

}  // namespace

Digest32 semantic_params_hash(ParityMode parity) {
  const std::uint8_t b = parity_byte(parity);
  return blake3_digest(std::span<const std::uint8_t>(&b, 1));
}

// Both to_partial and the merge take their header values from here, which keeps the writing and
// the checking side in step.
PartialExpectation semantic_partial_expectation(std::uint32_t n_classes,
                                                std::optional<std::uint32_t> ignore_label,
                                                ParityMode parity) {
  PartialExpectation e;
  e.paradigm_kind = static_cast<std::uint8_t>(ParadigmKind::Semantic);
  e.kernel_kind = 0;
  e.parity_mode = parity_byte(parity);
  // The class count is also in the dataset hash, but here it is readable, so a merge with the
  // wrong count can report both numbers instead of two digests.
  e.shape_fingerprint = {n_classes, 0, 0, 0};
  e.dataset_hash = semantic_dataset_hash(n_classes, ignore_label);
  e.params_hash = semantic_params_hash(parity);
  return e;
}

// Writes the arrays first and the root last, so the offsets point backwards. With 4 counts and 1
// id the ids start at 32 and the root at 40: the count offset is 0 - 40 = -40, and the id offset,
// measured from its own field at 52, is 32 - 52 = -20.
Result<std::vector<std::uint8_t>, std::string> write_semantic_partial_body(
    std::span<const std::uint64_t> counts, std::span<const std::int64_t> image_ids,
    std::uint32_t n_updates) {
  archive::Writer w;
  const std::size_t counts_at = w.array(counts, 8);
  const std::size_t ids_at = w.array(image_ids, 8);
  w.align(8);
  const std::size_t root = w.reserve(ROOT_SIZE);
  w.put_vec(root, counts_at, counts.size());
  w.put<std::uint32_t>(root + 8, n_updates);
  w.put_vec(root + 12, ids_at, image_ids.size());
  // The writer is asked once, after the last write and before its bytes are taken, so this one
  // check stands for all the steps above.
  if (w.failed()) return err(w.error());
  return w.take();
}

// Works back from the end of the body: first the root, then the ranges it points to. They must lie
// in the order counts, ids, root without overlapping; gaps between them are not refused here.
Result<SemanticPartialBody, std::string> read_semantic_partial_body(std::span<const std::uint8_t> body) {
  archive::Reader r(body);
  // Has to come before the subtraction below, which is unsigned: a 19-byte body would wrap to a
  // huge root position.
  if (body.size() < ROOT_SIZE)
    return err("the " + std::to_string(body.size()) + "-byte body cannot hold the " +
               std::to_string(ROOT_SIZE) + "-byte root");
  const std::size_t root = body.size() - ROOT_SIZE;
  if (!r.record(root, ROOT_SIZE, 4, "root")) return err(r.error());
  const archive::Reader::Span counts = r.vec(root, 8, 8, "confusion_counts");
  if (!r.ok()) return err(r.error());
  // The count is widened before it is multiplied, so a count near 2^32 cannot wrap round to a
  // small end that would pass the comparison with the root.
  const std::uint64_t counts_end = counts.start + std::uint64_t{counts.count} * 8;
  if (counts_end > root) return err(std::string("confusion_counts run into the root"));
  const archive::Reader::Span ids = r.vec(root + 12, 8, 8, "image_ids");
  if (!r.ok()) return err(r.error());
  const std::uint64_t ids_end = ids.start + std::uint64_t{ids.count} * 8;
  // An empty id array covers no bytes, so its start is not compared. Otherwise, with four counts
  // at 0 the counts end at 32, and ids that start at 8 are refused.
  if (ids.count != 0 && ids.start < counts_end)
    return err(std::string("image_ids overlap confusion_counts"));
  if (ids_end > root) return err(std::string("image_ids run into the root"));
  SemanticPartialBody out;
  out.counts = r.copy<std::uint64_t>(counts);
  out.n_updates = r.get<std::uint32_t>(root + 8);
  out.image_ids = r.copy<std::int64_t>(ids);
  return out;
}

Result<StreamingSemanticEvaluator, SemanticError> StreamingSemanticEvaluator::create(
    std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label, ParityMode parity) {
  // Runs before the constructor, which sizes the counters from n_classes and has no way to return
  // an error.
  TOLMARK_RETURN_IF_ERROR(check_n_classes(n_classes));
  return StreamingSemanticEvaluator(n_classes, ignore_label, parity);
}

Result<StreamingSemanticEvaluator, SemanticError> StreamingSemanticEvaluator::with_rank(
    StreamingSemanticEvaluator&& self, std::uint32_t rank_id) {
  // Taken over before the check, so a refusal destroys the evaluator together with its counts, and
  // the caller's object is moved from in both cases.
  StreamingSemanticEvaluator ev = std::move(self);
  if (ev.n_updates_ != 0) return err(archive_error("with_rank must be called before the first update()"));
  ev.rank_id_ = rank_id;
  return ev;
}

// Counts straight into confusion_ and looks for a refusal afterwards, so an image without skipped
// predictions needs a single pass. A refused image is counted again into a separate accumulator
// and subtracted.
template <class T>
Status<SemanticError> StreamingSemanticEvaluator::update_one(std::int64_t image_id,
                                                             std::span<const T> gt,
                                                             std::span<const T> dt) {
  throw_if_cancelled();  // before anything changes
  if (gt.size() != dt.size())
    return err(SemanticError::flat_shape_mismatch(image_id, gt.size(), dt.size()));
  // The counter runs over all updates, so the change across this call, not its value, tells
  // whether this image had such pixels.
  const std::uint64_t skipped_before = confusion_.skipped.prediction;
  accumulate_confusion(LabelView(gt), LabelView(dt), ignore_label_, confusion_);
  if (parity_ == ParityMode::Corrected && confusion_.skipped.prediction != skipped_before) {
    if (auto refused = prediction_out_of_range(image_id, LabelView(gt), LabelView(dt), ignore_label_,
                                               confusion_.n_classes)) {
      // The refused image taken back out (an error path: counted again).
      ConfusionAccumulator counted(confusion_.n_classes);
      accumulate_confusion(LabelView(gt), LabelView(dt), ignore_label_, counted);
      confusion_.subtract(counted);
      return err(std::move(*refused));
    }
  }
  // Reached once the image is accepted. A repeated id raises the update count but not the set:
  // image 4 given twice makes 2 updates and 1 id.
  ++n_updates_;
  seen_.insert(image_id);
  return Unit{};
}

// Counts the batch into an accumulator of its own and merges that last, so, unlike in update_one,
// a refusal has nothing to take back.
template <class T>
Status<SemanticError> StreamingSemanticEvaluator::update_many(ThreadPool* pool,
                                                              std::span<const BatchItem<T>> items) {
  TOLMARK_RETURN_IF_ERROR(validate_batch(items));
  ConfusionAccumulator counted = count_batch(pool, items, ignore_label_, confusion_.n_classes);
  // The batch total tells only that some image had skipped predictions. The items are then
  // searched in order, so if the second and third are both bad, the second is the one reported.
  if (parity_ == ParityMode::Corrected && counted.skipped.prediction != 0)
    for (const auto& it : items)
      if (auto refused = prediction_out_of_range(it.image_id, LabelView(it.gt), LabelView(it.dt), ignore_label_,
                                                 confusion_.n_classes))
        return err(std::move(*refused));
  confusion_.merge(counted);
  n_updates_ += items.size();
  for (const auto& it : items) seen_.insert(it.image_id);
  return Unit{};
}

// The public overloads fix the pixel type, which lets the template bodies stay in this file
// instead of the header.
Status<SemanticError> StreamingSemanticEvaluator::update_u8(std::int64_t image_id,
                                                            std::span<const std::uint8_t> gt,
                                                            std::span<const std::uint8_t> dt) {
  return update_one(image_id, gt, dt);
}
Status<SemanticError> StreamingSemanticEvaluator::update_u16(std::int64_t image_id,
                                                             std::span<const std::uint16_t> gt,
                                                             std::span<const std::uint16_t> dt) {
  return update_one(image_id, gt, dt);
}
Status<SemanticError> StreamingSemanticEvaluator::update_u32(std::int64_t image_id,
                                                             std::span<const std::uint32_t> gt,
                                                             std::span<const std::uint32_t> dt) {
  return update_one(image_id, gt, dt);
}
Status<SemanticError> StreamingSemanticEvaluator::update_batch(
    ThreadPool* pool, std::span<const BatchItem<std::uint8_t>> items) {
  return update_many(pool, items);
}
Status<SemanticError> StreamingSemanticEvaluator::update_batch(
    ThreadPool* pool, std::span<const BatchItem<std::uint16_t>> items) {
  return update_many(pool, items);
}
Status<SemanticError> StreamingSemanticEvaluator::update_batch(
    ThreadPool* pool, std::span<const BatchItem<std::uint32_t>> items) {
  return update_many(pool, items);
}

// Callable on an rvalue only, because the counters are moved into the summary and the evaluator is
// spent.
SemanticSummary StreamingSemanticEvaluator::finalize() && {
  return summarize_confusion(std::move(confusion_), parity_);
}

Result<std::vector<std::uint8_t>, SemanticError> StreamingSemanticEvaluator::to_partial() && {
  const PartialExpectation e =
      semantic_partial_expectation(confusion_.n_classes, ignore_label_, parity_);
  // The set has no order of its own. Sorting gives the ascending ids of the layout, and the same
  // set of ids gives the same bytes.
  const std::vector<std::int64_t> ids = sorted_in_pieces(seen_);
  // The wire field has 32 bits, so 2^32 + 3 updates would be written as 3. The skipped-pixel
  // counters are not passed on, and a merged evaluator therefore starts with them at zero.
  auto body = write_semantic_partial_body(confusion_.counts, ids,
                                          static_cast<std::uint32_t>(n_updates_));
  if (!body.ok()) return err(archive_error("serializing the semantic partial body failed: " + body.error()));
  PartialHeader h;
  h.paradigm_kind = e.paradigm_kind;
  h.kernel_kind = e.kernel_kind;
  h.parity_mode = e.parity_mode;
  h.rank_id = rank_id_;
  h.dataset_hash = e.dataset_hash;
  h.params_hash = e.params_hash;
  h.shape_fingerprint = e.shape_fingerprint;
  auto blob = write_partial_blob(h, *body);
  TOLMARK_RETURN_IF_ERROR(blob, SemanticError);
  return std::move(blob).value();
}

Result<StreamingSemanticEvaluator, SemanticError> merge_semantic_partials_core(
    std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label, ParityMode parity,
    std::span<const std::span<const std::uint8_t>> blobs) {
  TOLMARK_RETURN_IF_ERROR(check_n_classes(n_classes));
  const PartialExpectation want = semantic_partial_expectation(n_classes, ignore_label, parity);
  const std::uint64_t n2 = std::uint64_t{n_classes} * n_classes;
  StreamingSemanticEvaluator out(n_classes, ignore_label, parity);
  // Remembers which rank brought each image, so that an overlap can name both. An id listed twice
  // in one body fails too, with the same rank on both sides.
  std::unordered_map<std::int64_t, std::uint32_t, IdHash> owner;
  RankSet ranks(parity == ParityMode::Strict);
  std::uint32_t updates = 0;
  std::uint64_t total = 0;  // of every count merged so far
  for (std::size_t index = 0; index < blobs.size(); ++index) {
    throw_if_cancelled();
    const std::span<const std::uint8_t> blob = blobs[index];
    auto opened = open_partial_frame(blob);
    if (!opened.ok()) return err(SemanticError(PartialMergeError(std::move(opened).error())));
    const PartialHeader& h = opened->header;
    if (auto st = check_partial_header(h, want); !st.ok()) {
      PartialMergeError e = std::move(st).error();
      // Two digests would not tell the user which setting to change, so this mismatch gets a text
      // naming the labels.
      if (auto* d = std::get_if<PartialMergeError::DatasetHashMismatch>(&e.v))
        d->detail = dataset_difference(h, n_classes, ignore_label);
      return err(SemanticError(std::move(e)));
    }
    if (auto st = check_rank_unique(ranks, h.rank_id); !st.ok())
      return err(SemanticError(std::move(st).error()));
    auto body = read_semantic_partial_body(opened->body);
    if (!body.ok())
      return err(archive_error("its body does not decode: " + body.error()));
    // The overlap error needs a number for a blob without a rank; its text then shows 4294967295.
    const std::uint32_t rank = h.rank_id.value_or(PartialMergeError::NO_RANK);
    for (std::int64_t id : body->image_ids) {
      auto [it, fresh] = owner.try_emplace(id, rank);
      if (!fresh) return err(SemanticError(PartialMergeError::overlap(rank, it->second, id)));
    }
    // The loops below index both matrices by n_classes^2, so a shorter or longer array must not
    // get past this point.
    if (body->counts.size() != n2)
      return err(archive_error("confusion_counts length " + std::to_string(body->counts.size()) +
                               " != n_classes^2 = " + std::to_string(n2)));
    // Names the position in the list, counted from 0, since a rank may be absent or, under the
    // corrected parity, repeated.
    const std::string which = "semantic partial " + std::to_string(index) + ": ";
    // Ground truth equal to the ignore label is never counted: its row is 0.
    if (ignore_label && *ignore_label < n_classes)
      for (std::uint32_t d = 0; d < n_classes; ++d)
        if (const std::uint64_t c = body->counts[std::size_t{*ignore_label} * n_classes + d]; c != 0)
          return err(archive_error(which + "confusion count " + std::to_string(c) + " at ground truth " +
                                   std::to_string(*ignore_label) + ", prediction " + std::to_string(d) +
                                   ", but ground truth " + std::to_string(*ignore_label) +
                                   " is the ignore label, whose pixels are not counted"));
    // A pixel counts once: all the counts together, and so every row, column
    // and total the summary adds, fit in 64 bits.
    std::uint64_t* acc = out.confusion_.counts.data();
    for (std::size_t i = 0; i < body->counts.size(); ++i) {
      // n_classes^2 counts: a look at a stop of the call every million.
      if (i % (std::size_t{1} << 20) == (std::size_t{1} << 20) - 1) throw_if_cancelled();
      // The total runs across cells and blobs, so two counts of 2^63 are refused even when they
      // sit in different cells.
      const auto sum = checked_add(total, body->counts[i]);
      if (!sum)
        return err(archive_error(which + "confusion counts add up past 2^64 - 1 at count " + std::to_string(i) +
                                 " (" + std::to_string(body->counts[i]) + ")"));
      total = *sum;
      // Cannot wrap: everything added to this cell is also part of the total just checked.
      acc[i] += body->counts[i];
    }
    // Saturates instead of failing: two blobs of 4000000000 updates give 4294967295, and their
    // counts are still summed exactly.
    updates = saturating_add<std::uint32_t>(updates, body->n_updates);
  }
  for (const auto& [id, rank] : owner) out.seen_.insert(id);
  out.n_updates_ = updates;
  return out;
}

}  // namespace tolmark
