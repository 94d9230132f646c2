/*
 * Turns a panoptic evaluator's counts into a byte blob and merges such blobs from several ranks
 * into one evaluator. Writing goes from state to body (class totals, optional per-image counts,
 * image ids, a fixed root at the very end), then adds a header whose hashes cover the categories
 * and settings. Merging runs the other way for each blob: frame, header against this merge's
 * settings, rank, body layout, then body values, and only then are its counts used. Writer and
 * reader share offsets, array order and hash inputs, so a change on one side has to be matched on
 * the other.
 */
#include "panoptic/src/partial.hpp"

#include <algorithm>
#include <cstring>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/text.hpp"
#include "core/src/dataset/blake3.hpp"
#include "core/src/stream/archive.hpp"

namespace tolmark::panoptic {
namespace {

// Stamped into the header by the writer and expected by the merge, so the two must keep using this
// one constant.
constexpr std::uint32_t PANOPTIC_KERNEL_KIND = 0;

// Copies the value's own memory, so the output is little-endian only because the assertion
// restricts the build to little-endian hosts. It relies on T being a plain number; padding bytes
// would end up in the hash input.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// The enum's numeric value goes into the header and the params hash, so renumbering `ParityMode`
// would stop existing blobs from matching.
std::uint8_t parity_byte(ParityMode p) { return static_cast<std::uint8_t>(p); }

// Only the first slot carries information, the number of categories. The ids themselves are
// covered by the dataset hash.
ShapeFingerprint fingerprint_of(const CategoryMap& categories) {
  return {static_cast<std::uint32_t>(categories.size()), 0, 0, 0};
}

// Ordering by category id makes the bytes independent of the map's iteration order, so equal
// counts serialize equally.
std::vector<ClassCountRecord> sorted_records(const ClassCountsMap& m) {
  std::vector<ClassCountRecord> out;
  out.reserve(m.size());
  for (const auto& [id, c] : m) out.push_back(ClassCountRecord{id, c});
  std::sort(out.begin(), out.end(), [](const ClassCountRecord& a, const ClassCountRecord& b) {
    return a.category_id < b.category_id;
  });
  return out;
}

// Returns the offset of the first record, which the caller later stores in an offset/count pair.
// The alignment to 8 is required even for an empty list, since `BodyReader::array` rejects any
// other start.
std::size_t write_records(archive::Writer& w, const std::vector<ClassCountRecord>& recs) {
  w.align(8);
  const std::size_t at = w.reserve(recs.size() * CLASS_COUNT_RECORD_SIZE);
  for (std::size_t k = 0; k < recs.size(); ++k) {
    // Five 8-byte fields follow one another, the last ending at byte 40 of the record.
    // `BodyReader::records` reads the same offsets.
    const std::size_t r = at + k * CLASS_COUNT_RECORD_SIZE;
    w.put<std::int64_t>(r + 0, recs[k].category_id);
    w.put<double>(r + 8, recs[k].counts.iou_sum);
    w.put<std::uint64_t>(r + 16, recs[k].counts.n_tp);
    w.put<std::uint64_t>(r + 24, recs[k].counts.n_fp);
    w.put<std::uint64_t>(r + 32, recs[k].counts.n_fn);
  }
  return at;
}

// Reads a body's arrays in the order they were written: each must start on
// an 8-byte boundary at or after the end of the one before, and end before
// the root.
class BodyReader {
 public:
  // `root` is the upper bound for arrays only: fields of the root lie past it and are read with
  // `get`, which does not consult the limit.
  BodyReader(std::span<const std::uint8_t> body, std::size_t root) : r_(body), limit_(root) {}

  template <class T>
  T get(std::size_t at) const {
    return r_.get<T>(at);
  }
  // Failure is sticky: once an error is set, `array` returns an empty range without reading, so a
  // caller may test once after a call instead of inside it.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Keeps the first error, which names the array where the reading went wrong.
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  // The array of the i32 offset / u32 count pair at `field`.
  std::pair<std::size_t, std::uint32_t> array(std::size_t field, std::size_t elem, const char* what) {
    if (!ok()) return {0, 0};
    // The stored offset is relative to the field itself and is negative for data that precedes the
    // root: a field at 1000 holding -760 gives a start of 240.
    const std::int64_t start = static_cast<std::int64_t>(field) + get<std::int32_t>(field);
    const std::uint32_t count = get<std::uint32_t>(field + 4);
    // Widened to 64 bits before multiplying, so a large u32 count cannot wrap to a small size.
    const std::uint64_t bytes = std::uint64_t{count} * elem;
    // The order of the tests matters: a negative start is excluded before the cast to unsigned,
    // and start <= limit is established before the subtraction, which would otherwise wrap.
    // Comparing `bytes` with the room left also avoids forming start + bytes too early. With a
    // limit of 1000 and a start of 240, at most 760 bytes fit.
    if (start < 0 || static_cast<std::uint64_t>(start) < cursor_ ||
        static_cast<std::uint64_t>(start) > limit_ || bytes > limit_ - static_cast<std::uint64_t>(start)) {
      fail(std::string(what) + ": " + std::to_string(count) + " elements at offset " +
           std::to_string(start) + " do not lie between offset " + std::to_string(cursor_) +
           " and the root at " + std::to_string(limit_));
      return {0, 0};
    }
    if (start % 8 != 0) {
      fail(std::string(what) + " at offset " + std::to_string(start) + " is not aligned to 8");
      return {0, 0};
    }
    // The next array has to begin here or later, so arrays cannot overlap or be read out of order.
    cursor_ = static_cast<std::uint64_t>(start) + bytes;
    return {static_cast<std::size_t>(start), count};
  }

  // An empty result can mean no records or a failure, so callers must look at `ok()` afterwards.
  // The reservation comes after the range check, which bounds the count by what the body can hold.
  std::vector<ClassCountRecord> records(std::size_t field, const char* what) {
    const auto [at, n] = array(field, CLASS_COUNT_RECORD_SIZE, what);
    std::vector<ClassCountRecord> out;
    if (!ok()) return out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t r = at + k * CLASS_COUNT_RECORD_SIZE;
      out.push_back(ClassCountRecord{get<std::int64_t>(r), {get<double>(r + 8), get<std::uint64_t>(r + 16),
                                                          get<std::uint64_t>(r + 24), get<std::uint64_t>(r + 32)}});
    }
    return out;
  }

  // The cursor is exposed so that several readers over one body can pick up where another stopped;
  // see the per-image part of `access_panoptic_body`.
  std::uint64_t cursor() const { return cursor_; }
  void move_cursor(std::uint64_t to) { cursor_ = to; }

 private:
  archive::Reader r_;
  // Arrays must end at or before this offset: the root for the main reader, the first delta entry
  // for the reader of per-image records.
  std::uint64_t limit_;
  // End of the last accepted array, and the lowest offset at which the next may start.
  std::uint64_t cursor_ = 0;
  std::string error_;
};

// What no evaluator writes, in a record of category counts: a category the
// merge's taxonomy lacks (the segments of an image are checked against it),
// a record that counts nothing (an entry exists only once something was
// counted), counts whose sum passes 2^64 - 1, or an IoU sum that is not a
// number between 0 and n_tp (each match adds an IoU of at most 1; more
// would give a quality above 1).
std::optional<std::string> record_problem(const ClassCountRecord& rec, const CategoryMap& categories) {
  const PanopticClassCounts& c = rec.counts;
  if (!categories.contains(rec.category_id))
    return "category_id=" + std::to_string(rec.category_id) + ", which the " + std::to_string(categories.size()) +
           " categories do not declare";
  // The sum is tested for overflow before it is compared with zero, as a wrapped sum could come
  // out as 0 and be reported as an empty record.
  const auto matched_or_missed = checked_add(c.n_tp, c.n_fp);
  const auto all = matched_or_missed ? checked_add(*matched_or_missed, c.n_fn) : std::nullopt;
  if (!all)
    return "category_id=" + std::to_string(rec.category_id) + ": n_tp=" + std::to_string(c.n_tp) +
           ", n_fp=" + std::to_string(c.n_fp) + " and n_fn=" + std::to_string(c.n_fn) + " add up past 2^64 - 1";
  if (*all == 0)
    return "category_id=" + std::to_string(rec.category_id) + " with no match, false positive or false negative";
  // Written as a negated range so that a NaN, for which both comparisons are false, is rejected as
  // well. With n_tp=3 an iou_sum of 2.7 passes and 3.2 does not.
  if (!(c.iou_sum >= 0.0 && c.iou_sum <= static_cast<double>(c.n_tp)))
    return "category_id=" + std::to_string(rec.category_id) + ": iou_sum " + format_f64(c.iou_sum) +
           " is not between 0 and n_tp=" + std::to_string(c.n_tp);
  return std::nullopt;
}

// `c` added into `into`, unless a count or the three counts' sum would pass
// 2^64 - 1 (two ranks' totals that each fit).
bool add_without_wrap(PanopticClassCounts& into, const PanopticClassCounts& c) {
  // All sums are formed before anything is stored, so a false return leaves `into` as it was.
  const auto tp = checked_add(into.n_tp, c.n_tp), fp = checked_add(into.n_fp, c.n_fp),
             fn = checked_add(into.n_fn, c.n_fn);
  if (!tp || !fp || !fn) return false;
  // Each count may fit while their total does not. Refusing that here keeps merged totals under
  // the same bound that `record_problem` demands of a single record.
  const auto sum = checked_add(*tp, *fp);
  if (!sum || !checked_add(*sum, *fn)) return false;
  into.iou_sum += c.iou_sum;
  into.n_tp = *tp;
  into.n_fp = *fp;
  into.n_fn = *fn;
  return true;
}

// The values of a body that read back: every record sound, the seen count
// that of the image ids.
std::optional<std::string> value_problem(const PanopticBody& body, const CategoryMap& categories) {
  // Runs on a body whose layout has already been accepted. The records are checked before they are
  // added up, so the merge can take each one as sound by itself and watch only the running totals.
  for (const ClassCountRecord& rec : body.totals)
    if (auto e = record_problem(rec, categories)) return "class counts of " + *e;
  for (const PerImageDeltas& d : body.deltas)
    for (const auto& [cat, c] : d.counts)
      if (auto e = record_problem(ClassCountRecord{cat, c}, categories))
        return "per-image class counts of image " + std::to_string(d.image_id) + ", " + *e;
  if (body.seen_count != static_cast<std::uint32_t>(body.image_ids.size()))
    return "seen image count " + std::to_string(body.seen_count) + " differs from the " +
           std::to_string(body.image_ids.size()) + " image ids";
  return std::nullopt;
}

// The index is the blob's position in the list given to the merge, counted from 0, not its rank.
std::string blob_text(std::size_t index) { return "panoptic partial " + std::to_string(index) + ": "; }

// `access_panoptic_body` reports plain text; this wraps it in the error type the merge returns.
PanopticError body_error(const std::string& why) {
  return PanopticError::archive_decode("its body does not decode: " + why);
}

}  // namespace

std::vector<std::uint8_t> panoptic_dataset_hash_input(const CategoryMap& categories) {
  // Copied into a vector and sorted by id, so that two ranks declaring the same categories in a
  // different order hash alike.
  std::vector<std::pair<std::int64_t, bool>> cats(categories.begin(), categories.end());
  std::sort(cats.begin(), cats.end());
  std::vector<std::uint8_t> out;
  // Four bytes of count, then nine per category: eight for the id and one for the thing flag. Two
  // categories give 4 + 18 = 22 bytes.
  out.reserve(4 + 9 * cats.size());
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(cats.size()));
  for (const auto& [id, thing] : cats) {
    append_le<std::int64_t>(out, id);
    out.push_back(thing ? 1 : 0);
  }
  return out;
}

// The boundary fields are appended only when boundary is on: three bytes without it, twelve with
// it (3 + 1 + 8). Without boundary the ratio therefore has no effect on the hash, and two ranks
// that differ only in an unused ratio still merge. The ratio is hashed by its bits, so it must be
// exactly the same double on both sides.
std::vector<std::uint8_t> panoptic_params_hash_input(ParityMode parity, bool things_stuff_split,
                                                     bool retain_per_image_deltas, bool boundary,
                                                     double dilation_ratio) {
  std::vector<std::uint8_t> out = {parity_byte(parity), std::uint8_t(things_stuff_split ? 1 : 0),
                                   std::uint8_t(retain_per_image_deltas ? 1 : 0)};
  if (boundary) {
    out.push_back(1);
    append_le<double>(out, dilation_ratio);
  }
  return out;
}

Digest32 panoptic_dataset_hash(const CategoryMap& categories) {
  return blake3_digest(panoptic_dataset_hash_input(categories));
}

Digest32 panoptic_params_hash(ParityMode parity, bool things_stuff_split,
                              bool retain_per_image_deltas, bool boundary, double dilation_ratio) {
  return blake3_digest(panoptic_params_hash_input(parity, things_stuff_split,
                                                  retain_per_image_deltas, boundary, dilation_ratio));
}

Result<std::vector<std::uint8_t>, PanopticError> archive_panoptic_body(
    const PanopticPartialState& s) {
  // `counts` and `seen` are dereferenced unconditionally, so the state must point at both;
  // `retained` may be absent. Arrays are laid down in the order the reader's cursor expects:
  // totals, per-image records, entries, image ids, root.
  archive::Writer w;
  const std::vector<ClassCountRecord> totals = sorted_records(*s.counts);
  const std::size_t totals_at = write_records(w, totals);

  // A look every 4,096 images written: the per-image counts of 300,000
  // images take half a second.
  CheckpointCountdown countdown(kCheckWork);
  std::vector<std::pair<std::size_t, std::size_t>> image_records;  // position, count
  if (s.retained) {
    image_records.reserve(s.retained->size());
    for (const PerImageDeltas& d : *s.retained) {
      countdown.spend(kRecordWork + d.counts.size());
      // The position is kept because the entry that refers to these records is written only after
      // the records of every image.
      image_records.emplace_back(write_records(w, sorted_records(d.counts)), d.counts.size());
    }
  }
  std::size_t entries_at = 0;
  if (s.retained) {
    w.align(8);
    entries_at = w.reserve(s.retained->size() * DELTA_ENTRY_SIZE);
    for (std::size_t k = 0; k < s.retained->size(); ++k) {
      countdown.spend(kRecordWork / 4);
      // An entry is the image id in its first 8 bytes, then the offset/count pair of that image's
      // records at byte 8.
      const std::size_t e = entries_at + k * DELTA_ENTRY_SIZE;
      w.put<std::int64_t>(e, (*s.retained)[k].image_id);
      w.put_vec(e + 8, image_records[k].first, image_records[k].second);
    }
  }
  // Sorted so that the bytes do not depend on the order in which images were seen.
  const std::vector<std::int64_t> ids = sorted_in_pieces(*s.seen);
  const std::size_t ids_at = w.array<std::int64_t>(ids, 8);

  w.align(8);
  // Must be the last room taken: the reader finds the root by subtracting its size from the body's
  // length, so anything reserved after it would shift the root.
  const std::size_t root = w.reserve(PANOPTIC_ROOT_SIZE);
  // Root fields: totals pair at 0, presence byte at 8, entries pair at 12, image ids pair at 20,
  // seen count at 28. The gap after the presence byte keeps the pairs on 4-byte boundaries.
  w.put_vec(root + 0, totals_at, totals.size());
  if (s.retained) {
    w.put<std::uint8_t>(root + 8, 1);
    w.put_vec(root + 12, entries_at, s.retained->size());
  }
  w.put_vec(root + 20, ids_at, ids.size());
  // Repeats the length of the id list, which `value_problem` compares when the blob is merged.
  w.put<std::uint32_t>(root + 28, static_cast<std::uint32_t>(s.seen->size()));
  // One look at the end covers the writes above, so nothing may use the bytes before this test.
  if (w.failed())
    return err(PanopticError::archive_decode("serializing the panoptic partial body failed: " +
                                             w.error()));
  return w.take();
}

// Entries of a blob read or merged between two looks at a stop of the call.
constexpr std::size_t kEntriesPerCheck = 4096;

// Checks layout and identity only: ranges, alignment, order, and which images are named. Whether
// the counts make sense is left to `value_problem`, so callers need both. A stop of the call can
// leave by an exception rather than an error result.
Result<PanopticBody, std::string> access_panoptic_body(std::span<const std::uint8_t> body) {
  if (body.size() < PANOPTIC_ROOT_SIZE)
    return err("the " + std::to_string(body.size()) + "-byte body cannot hold the " +
               std::to_string(PANOPTIC_ROOT_SIZE) + "-byte root");
  const std::size_t root = body.size() - PANOPTIC_ROOT_SIZE;
  if (root % 4 != 0) return err("root at offset " + std::to_string(root) + " is not aligned to 4");
  BodyReader r(body, root);
  PanopticBody out;
  const std::uint8_t present = r.get<std::uint8_t>(root + 8);
  // Only 0 and 1 are written; another value is refused rather than read as true.
  if (present > 1) return err("invalid per_image_deltas tag " + std::to_string(present));
  out.has_deltas = present == 1;
  out.totals = r.records(root + 0, "class counts");
  if (!r.ok()) return err(r.error());

  if (out.has_deltas) {
    // The per-image records come before the entries that point at them, so
    // the entries are located first and the records checked in entry order.
    BodyReader probe(body, root);
    // Starts after the totals. `r` itself stays there for now, because advancing it to the entries
    // would rule out the records that lie in between.
    probe.move_cursor(r.cursor());
    const auto [entries_at, n_entries] = probe.array(root + 12, DELTA_ENTRY_SIZE, "delta entries");
    if (!probe.ok()) return err(probe.error());
    // Limited by the start of the entries, so per-image records have to fit between the totals and
    // the entries, one image after another.
    BodyReader records(body, entries_at);
    records.move_cursor(r.cursor());
    out.deltas.reserve(n_entries);
    for (std::size_t k = 0; k < n_entries; ++k) {
      // True at k = 4095, 8191 and so on, so a shorter list finishes without a look.
      if (k % kEntriesPerCheck == kEntriesPerCheck - 1) throw_if_cancelled();
      const std::size_t e = entries_at + k * DELTA_ENTRY_SIZE;
      PerImageDeltas d;
      d.image_id = r.get<std::int64_t>(e);
      // A category repeated within one image keeps its last record.
      for (const ClassCountRecord& rec : records.records(e + 8, "per-image class counts"))
        d.counts.insert_or_assign(rec.category_id, rec.counts);
      if (!records.ok()) return err(records.error());
      out.deltas.push_back(std::move(d));
    }
    // Brings the main reader past the entries, so that the image ids must start behind them.
    r.move_cursor(entries_at + std::uint64_t{n_entries} * DELTA_ENTRY_SIZE);
  }
  const auto [ids_at, n_ids] = r.array(root + 20, 8, "image ids");
  if (!r.ok()) return err(r.error());
  out.image_ids.reserve(n_ids);
  for (std::size_t k = 0; k < n_ids; ++k) out.image_ids.push_back(r.get<std::int64_t>(ids_at + 8 * k));
  out.seen_count = r.get<std::uint32_t>(root + 28);

  // A body names each image once, and per-image counts only of its images.
  ImageIdSet ids;
  // Building the set serves two checks: it finds repeated ids here and lets the per-image entries
  // be matched against it below.
  ids.reserve(out.image_ids.size());
  for (std::size_t k = 0; k < out.image_ids.size(); ++k) {
    if (k % kEntriesPerCheck == kEntriesPerCheck - 1) throw_if_cancelled();
    const std::int64_t id = out.image_ids[k];
    if (!ids.insert(id).second) return err("image id " + std::to_string(id) + " is listed twice");
  }
  ImageIdSet with_deltas;
  // The match goes one way: an image may be listed without an entry, but an entry needs a listed
  // image, and only one entry per image is accepted.
  for (std::size_t k = 0; k < out.deltas.size(); ++k) {
    if (k % kEntriesPerCheck == kEntriesPerCheck - 1) throw_if_cancelled();
    const PerImageDeltas& d = out.deltas[k];
    if (!ids.contains(d.image_id))
      return err("per-image counts of image " + std::to_string(d.image_id) +
                 " which the image ids do not list");
    if (!with_deltas.insert(d.image_id).second)
      return err("per-image counts of image " + std::to_string(d.image_id) + " appear twice");
  }
  return out;
}

// The header is filled from the same helpers the merge uses for its expectation, so a blob matches
// exactly when categories and settings agree.
Result<std::vector<std::uint8_t>, PanopticError> write_panoptic_partial(
    const PanopticPartialState& s) {
  PartialHeader h;
  h.paradigm_kind = static_cast<std::uint8_t>(ParadigmKind::Panoptic);
  h.kernel_kind = PANOPTIC_KERNEL_KIND;
  h.parity_mode = parity_byte(s.parity);
  h.rank_id = s.rank_id;
  h.dataset_hash = panoptic_dataset_hash(*s.categories);
  h.params_hash = panoptic_params_hash(s.parity, s.things_stuff_split, s.retain_per_image_deltas,
                                       s.boundary, s.dilation_ratio);
  h.shape_fingerprint = fingerprint_of(*s.categories);
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> body, archive_panoptic_body(s));
  auto blob = write_partial_blob(h, body);
  TOLMARK_RETURN_IF_ERROR(blob, PanopticError::partial);
  return std::move(blob).value();
}

namespace {

// What makes a blob's params hash differ from this merge's: the hash holds
// the settings only as a digest, so this merge's are hashed again with one
// of them changed (a boundary blob's ratio tried as this merge's and as the
// default 0.02).
std::string params_difference(const PartialHeader& h, ParityMode parity, bool split, bool deltas, bool boundary,
                              double ratio) {
  const std::string written = partial_owner_text(h.rank_id) + " was written with ";
  // Parity is passed unchanged, since the header carries it in a field of its own. A single
  // changed setting can be named this way; two changed at once end in the general message.
  auto was = [&](bool s, bool d, bool b, double r) { return panoptic_params_hash(parity, s, d, b, r) == h.params_hash; };
  if (was(!split, deltas, boundary, ratio))
    return written + "things_stuff_split=" + flag_text(!split) + ", this merge has things_stuff_split=" +
           flag_text(split);
  if (was(split, !deltas, boundary, ratio))
    return written + "retain_per_image_deltas=" + flag_text(!deltas) + ", this merge has retain_per_image_deltas=" +
           flag_text(deltas);
  if (boundary && was(split, deltas, false, ratio)) return written + "boundary=False, this merge has boundary=True";
  // For a merge with boundary at 0.05, the first pass is skipped as its own ratio and the second
  // tries 0.02. A blob written at 0.03 matches neither and gets the general message.
  for (const double r : {ratio, 0.02}) {
    if (!boundary && was(split, deltas, true, r))
      return written + "boundary=True (dilation_ratio=" + format_f64(r) + "), this merge has boundary=False";
    if (boundary && r != ratio && was(split, deltas, true, r))
      return written + "dilation_ratio=" + format_f64(r) + ", this merge has dilation_ratio=" + format_f64(ratio);
  }
  return written + "other settings: its things_stuff_split, retain_per_image_deltas, boundary or dilation_ratio "
                   "differ from this merge's";
}

}  // namespace

Result<StreamingPanopticEvaluator, PanopticError> merge_panoptic_partials_core(
    CategoryMap categories, ParityMode parity, bool things_stuff_split,
    bool retain_per_image_deltas, bool boundary,
    const std::vector<std::vector<std::uint8_t>>& blobs, double dilation_ratio) {
  // Spans over the caller's vectors, so the blob bytes are not copied; they need to stay alive
  // only for this call.
  const std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
  return merge_panoptic_partials_core(std::move(categories), parity, things_stuff_split, retain_per_image_deltas,
                                      boundary, views, dilation_ratio);
}

// Any failure returns an error and no evaluator; nothing of the blobs already added survives. A
// stop of the call leaves by an exception.
Result<StreamingPanopticEvaluator, PanopticError> merge_panoptic_partials_core(
    CategoryMap categories, ParityMode parity, bool things_stuff_split,
    bool retain_per_image_deltas, bool boundary,
    std::span<const std::span<const std::uint8_t>> blobs, double dilation_ratio) {
  PartialExpectation want;
  want.paradigm_kind = static_cast<std::uint8_t>(ParadigmKind::Panoptic);
  want.kernel_kind = PANOPTIC_KERNEL_KIND;
  want.parity_mode = parity_byte(parity);
  want.shape_fingerprint = fingerprint_of(categories);
  want.dataset_hash = panoptic_dataset_hash(categories);
  want.params_hash = panoptic_params_hash(parity, things_stuff_split, retain_per_image_deltas,
                                          boundary, dilation_ratio);

  ClassCountsMap totals;
  std::unordered_map<std::int64_t, std::uint32_t, IdHash> owner;  // image id -> rank
  RankSet ranks(parity == ParityMode::Strict);
  std::vector<PerImageDeltas> collected;
  for (std::size_t index = 0; index < blobs.size(); ++index) {
    throw_if_cancelled();
    const std::span<const std::uint8_t> blob = blobs[index];
    auto opened = open_partial_frame(blob);
    if (!opened.ok()) return err(PanopticError::partial(PartialMergeError(std::move(opened).error())));
    const OpenedPartial& p = *opened;
    // Comes before the body is decoded, so a blob of other categories or settings is reported as
    // such, not as an odd count or unknown category.
    if (auto st = check_partial_header(p.header, want); !st.ok()) {
      PartialMergeError e = std::move(st).error();
      if (auto* m = std::get_if<PartialMergeError::ParamsHashMismatch>(&e.v))
        m->detail = params_difference(p.header, parity, things_stuff_split, retain_per_image_deltas, boundary,
                                      dilation_ratio);
      return err(PanopticError::partial(std::move(e)));
    }
    if (auto st = check_rank_unique(ranks, p.header.rank_id); !st.ok())
      return err(PanopticError::partial(std::move(st).error()));
    auto body = access_panoptic_body(p.body);
    if (!body.ok()) return err(body_error(body.error()));
    if (auto e = value_problem(*body, categories)) return err(PanopticError::archive_decode(blob_text(index) + *e));
    const std::uint32_t rank = p.header.rank_id.value_or(PartialMergeError::NO_RANK);
    for (std::size_t k = 0; k < body->image_ids.size(); ++k) {
      if (k % kEntriesPerCheck == kEntriesPerCheck - 1) throw_if_cancelled();
      const std::int64_t id = body->image_ids[k];
      // `emplace` leaves an existing entry alone, so on a clash `it->second` is still the rank
      // that brought the image first, and the error can name both. Adding the same image twice
      // would count it twice.
      auto [it, fresh] = owner.emplace(id, rank);
      if (!fresh) return err(PanopticError::partial(PartialMergeError::overlap(it->second, rank, id)));
    }
    // Without per-image counts the class totals are added blob by blob. Floating-point addition
    // depends on order, so the last bits of `iou_sum` can vary with the order of the blobs.
    if (!retain_per_image_deltas) {
      for (const ClassCountRecord& rec : body->totals)
        if (!add_without_wrap(totals[rec.category_id], rec.counts))
          return err(PanopticError::archive_decode(blob_text(index) + "the counts of category_id=" +
                                                   std::to_string(rec.category_id) +
                                                   " add up past 2^64 - 1 with those of the partials before"));
      continue;
    }
    if (!body->has_deltas)
      return err(PanopticError::archive_decode(
          "strict-mode panoptic merge expected per_image_deltas; partial was emitted with "
          "retain_per_image_deltas=false"));
    // Here the totals come from the per-image counts, not from the body's class totals; adding
    // both would double the counts.
    for (PerImageDeltas& d : body->deltas) collected.push_back(std::move(d));
  }
  // The counts are added by image id, ties in blob order. The records stay
  // where they are and their positions are sorted: moving 600,000 records,
  // each with a map of its own, took a quarter second in one call.
  std::vector<std::size_t> by_image(collected.size());
  // Starts as the identity, then is sorted by image id: collected ids 7, 3, 5 turn 0, 1, 2 into 1,
  // 2, 0.
  for (std::size_t k = 0; k < by_image.size(); ++k) by_image[k] = k;
  // The sort below has no look of its own, so a stop is noticed before it starts.
  throw_if_cancelled();
  // A fixed order by image id makes the rounding of `iou_sum` the same however the images were
  // split over ranks or the blobs were ordered.
  std::sort(by_image.begin(), by_image.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t ia = collected[a].image_id, ib = collected[b].image_id;
    return ia != ib ? ia < ib : a < b;
  });
  for (std::size_t k = 0; k < collected.size(); ++k) {
    if (k % kEntriesPerCheck == kEntriesPerCheck - 1) throw_if_cancelled();
    PerImageDeltas& d = collected[by_image[k]];
    for (const auto& [cat, c] : d.counts)
      if (!add_without_wrap(totals[cat], c))
        return err(PanopticError::archive_decode("panoptic partials: the counts of category_id=" +
                                                 std::to_string(cat) + " add up past 2^64 - 1 at image " +
                                                 std::to_string(d.image_id)));
    // Freed once added, between the looks at a stop, not all at the end.
    d.counts = ClassCountsMap{};
  }

  // `categories` is moved away here, after its last use in the hashes and value checks; code below
  // must not read it.
  StreamingPanopticEvaluator e(std::move(categories), parity, things_stuff_split,
                               retain_per_image_deltas);
  e.counts_ = std::move(totals);
  // The keys of `owner` are the union of the blobs' images, already proven distinct. The ranks
  // served only the overlap message and are dropped.
  e.seen_.reserve(owner.size());
  std::size_t k = 0;
  for (const auto& [id, rank] : owner) {
    if (k++ % kEntriesPerCheck == kEntriesPerCheck - 1) throw_if_cancelled();
    e.seen_.insert(id);
  }
  // The per-image counts were emptied while being added, so the result holds totals only and its
  // flag is cleared to agree, even when this merge was asked to retain them.
  e.retained_.reset();
  e.retain_per_image_deltas_ = false;
  e.boundary_ = boundary;
  e.dilation_ratio_ = dilation_ratio;
  // The result stands for the whole merge, so it carries no single rank's id.
  e.rank_id_.reset();
  return e;
}

}  // namespace tolmark::panoptic
