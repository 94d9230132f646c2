#include "core/src/stream/instance_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <unordered_set>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/text.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/similarity_values.hpp"
#include "core/src/stream/partial_eval_error.hpp"

namespace tolmark {
namespace {

// Records of a blob checked and copied between two looks at a stop of the
// call: a blob of a hundred megabytes holds millions of cells.
constexpr std::size_t kRecordsPerCheck = 4096;
inline void check_every(std::size_t j) {
  if (j % kRecordsPerCheck == kRecordsPerCheck - 1) throw_if_cancelled();
}

PartialMergeError archive_error(std::string text) {
  return PartialMergeError(PartialWireError(PartialWireError::ArchiveDecode{std::move(text)}));
}

// "(k, a, i)" or "(k, i)", built by appending (GCC 12 misreads the
// operator+ chain as an overlapping copy).
std::string key_text(std::initializer_list<std::uint64_t> parts) {
  std::string s = "(";
  bool first = true;
  for (std::uint64_t v : parts) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(v);
  }
  s += ')';
  return s;
}
std::string key_text(std::uint64_t k, std::uint64_t a, std::uint64_t i) { return key_text({k, a, i}); }

std::string shape_text(std::uint32_t rows, std::uint32_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// Checks a record's key against the receiving grid and the blob's images.
class KeyCheck {
 public:
  KeyCheck(const InstanceMergeShape& shape, const std::vector<std::int64_t>& blob_images)
      : shape_(shape), own_(blob_images.begin(), blob_images.end()), own_index_(shape.image_ids.size(), 0) {
    // The cells name images by index: one flag per index spares a lookup by
    // id for each of the blob's cells.
    for (const std::int64_t id : blob_images) {
      const auto it = std::lower_bound(shape.image_ids.begin(), shape.image_ids.end(), id);
      if (it != shape.image_ids.end() && *it == id)
        own_index_[static_cast<std::size_t>(it - shape.image_ids.begin())] = 1;
    }
  }

  std::optional<std::string> cell(const char* what, std::uint64_t k, std::uint64_t a, std::uint64_t i) const {
    if (k >= shape_.n_categories || a >= shape_.n_area_ranges || i >= shape_.n_images)
      return std::string(what) + " " + key_text(k, a, i) + " lies outside the grid of " +
             std::to_string(shape_.n_categories) + " categories, " + std::to_string(shape_.n_area_ranges) +
             " area ranges and " + std::to_string(shape_.n_images) + " images";
    if (i < own_index_.size() && own_index_[i]) return std::nullopt;
    return image(what, key_text(k, a, i), shape_.image_ids[i]);
  }
  std::optional<std::string> pair(const char* what, std::uint64_t k, std::uint64_t i) const {
    const std::string key = key_text({k, i});
    if (k >= shape_.n_categories || i >= shape_.n_images)
      return std::string(what) + " " + key + " lies outside the grid of " + std::to_string(shape_.n_categories) +
             " categories and " + std::to_string(shape_.n_images) + " images";
    return image(what, key, shape_.image_ids[i]);
  }
  std::optional<std::string> image(const char* what, const std::string& key, std::int64_t image_id) const {
    if (own_.count(image_id)) return std::nullopt;
    return std::string(what) + " " + key + " belongs to image_id=" + std::to_string(image_id) +
           ", which the partial does not list";
  }

 private:
  const InstanceMergeShape& shape_;
  std::unordered_set<std::int64_t, IdHash> own_;
  std::vector<std::uint8_t> own_index_;  // by image index
};

std::optional<std::string> cell_problem(const PartialCellView& c, std::uint64_t n_thresholds) {
  if (auto e = flat_shape_error("dt_matched", c.dt_matched)) return e;
  if (auto e = flat_shape_error("dt_ignore", c.dt_ignore)) return e;
  if (c.dt_ignore.rows == c.dt_matched.rows && c.dt_ignore.cols == c.dt_matched.cols &&
      c.dt_matched.cols == c.dt_scores.size() && c.dt_matched.rows == n_thresholds)
    return std::nullopt;  // the key's text only for a message
  const std::string key = key_text(c.k, c.a, c.i);
  if (c.dt_ignore.rows != c.dt_matched.rows || c.dt_ignore.cols != c.dt_matched.cols)
    return "cell " + key + ": dt_ignore shape " + shape_text(c.dt_ignore.rows, c.dt_ignore.cols) +
           " differs from dt_matched shape " + shape_text(c.dt_matched.rows, c.dt_matched.cols);
  if (c.dt_matched.cols != c.dt_scores.size())
    return "cell " + key + ": dt_matched has " + std::to_string(c.dt_matched.cols) + " columns for " +
           std::to_string(c.dt_scores.size()) + " dt_scores";
  if (c.dt_matched.rows != n_thresholds)
    return "cell " + key + ": dt_matched has " + std::to_string(c.dt_matched.rows) + " rows for " +
           std::to_string(n_thresholds) + " IoU thresholds";
  return std::nullopt;
}

std::optional<std::string> meta_problem(const PartialCellMetaRecord& m, std::uint64_t n_thresholds) {
  if (auto e = flat_shape_error("dt_matches", m.dt_matches)) return e;
  if (auto e = flat_shape_error("gt_matches", m.gt_matches)) return e;
  const std::string key = key_text(m.k, m.a, m.i);
  if (m.dt_matches.rows != n_thresholds || m.gt_matches.rows != n_thresholds)
    return "cell_meta " + key + ": match matrices have " + std::to_string(m.dt_matches.rows) + " and " +
           std::to_string(m.gt_matches.rows) + " rows for " + std::to_string(n_thresholds) + " IoU thresholds";
  if (m.dt_matches.cols != m.dt_ids.size() || m.gt_matches.cols != m.gt_ids.size())
    return "cell_meta " + key + ": dt_matches " + shape_text(m.dt_matches.rows, m.dt_matches.cols) +
           " and gt_matches " + shape_text(m.gt_matches.rows, m.gt_matches.cols) + " do not fit " +
           std::to_string(m.dt_ids.size()) + " dt_ids and " + std::to_string(m.gt_ids.size()) + " gt_ids";
  return std::nullopt;
}

// A cell's scores as the kernel leaves them: finite (a NaN or infinite
// score is refused on input) and in descending order (accumulation takes
// the first detections of each cell up to the cap).
std::optional<std::string> score_problem(const PartialCellView& c) {
  double before = 0.0;
  for (std::size_t j = 0; j < c.dt_scores.size(); ++j) {
    const double v = c.dt_scores[j];
    if (!std::isfinite(v))
      return "cell " + key_text(c.k, c.a, c.i) + ": dt_scores[" + std::to_string(j) + "] is " + format_f64(v);
    if (j > 0 && v > before)
      return "cell " + key_text(c.k, c.a, c.i) + ": dt_scores[" + std::to_string(j) + "] = " + format_f64(v) +
             " follows " + format_f64(before) + "; a cell's scores descend";
    before = v;
  }
  return std::nullopt;
}

// The most detections one partial, or a merge of several, counts: the
// tally past them is an i64.
constexpr std::uint64_t kMostSeen = static_cast<std::uint64_t>(INT64_MAX) - 1;

// The two counters a writer keeps: the tally starts at 1 and grows with
// every detection seen (a merged state keeps the largest tally and the sum
// of the counts), so it never passes the count + 1, and the count stays
// where an i64 tally can follow it; with IoUs retained, no more
// detections are kept than were seen (every one, from a writer; a blob
// without the part merges, and so writes, none).
std::optional<std::string> counter_problem(const InstancePartialBody& b) {
  if (b.detections_seen > kMostSeen)
    return "detections_seen=" + std::to_string(b.detections_seen) + " is more than the " +
           std::to_string(kMostSeen) + " detections a partial can count";
  if (b.detection_tally < 1 || static_cast<std::uint64_t>(b.detection_tally - 1) > b.detections_seen)
    return "detection_tally=" + std::to_string(b.detection_tally) + " does not lie between 1 and detections_seen + 1 = " +
           std::to_string(b.detections_seen + 1);
  if (b.detections && b.detections->size() > b.detections_seen)
    return "detections_seen=" + std::to_string(b.detections_seen) + " but " + std::to_string(b.detections->size()) +
           " retained detections";
  return std::nullopt;
}

// A retained similarity holds only what its kind's arithmetic gives under
// the blob's parity (past 1, NaN and negative box IoUs among them).
std::optional<std::string> iou_problem(const PartialIouRecord& m, KernelKind kind, ParityMode parity) {
  for (std::size_t j = 0; j < m.retained_iou.data.size(); ++j) {
    const double v = m.retained_iou.data[j];
    if (!similarity_value_possible(kind, parity, v))
      return "retained_iou " + key_text({m.k, m.i}) + ": value " + std::to_string(j) + " is " + format_f64(v) +
             std::string(similarity_values_text(kind, parity));
  }
  return std::nullopt;
}

std::optional<std::string> detection_problem(const PartialDetectionRecord& d) {
  bool finite = std::isfinite(d.score);
  for (double v : d.bbox) finite = finite && std::isfinite(v);
  if (finite) return std::nullopt;
  return "detection id=" + std::to_string(d.id) + ": score " + format_f64(d.score) + " and bbox [" +
         format_f64(d.bbox[0]) + ", " + format_f64(d.bbox[1]) + ", " + format_f64(d.bbox[2]) + ", " +
         format_f64(d.bbox[3]) + "] must be finite";
}

// A detection id moved on by `shift`, modulo 2^64 (a sound writer's ids
// and counts stay far below the wrap).
std::int64_t shifted_id(std::int64_t id, std::uint64_t shift) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(id) + shift);
}

PerImageEval to_cell(const PartialCellView& c, CellArena& arena) {
  PerImageEval cell(c.dt_matched.rows, c.dt_matched.cols, c.gt_ignore.size(), arena);
  if (c.dt_scores.count != 0)
    std::memcpy(cell.dt_scores().data(), c.dt_scores.bytes, c.dt_scores.size() * sizeof(double));
  auto flags = [](const ArchivedRun<std::uint8_t>& from, std::span<std::uint8_t> to) {
    // The blob's bytes and the cell never overlap: said so, the loop runs in
    // vector registers.
    const std::uint8_t* __restrict src = from.bytes;
    std::uint8_t* __restrict dst = to.data();
    for (std::size_t j = 0; j < from.size(); ++j) dst[j] = src[j] != 0;
  };
  flags(c.dt_matched.data, cell.dt_matched());
  flags(c.dt_ignore.data, cell.dt_ignore());
  flags(c.gt_ignore, cell.gt_ignore());
  return cell;
}

CellMeta to_meta(PartialCellMetaRecord&& m) {
  CellMeta out;
  out.dt_ids = std::move(m.dt_ids);
  out.gt_ids = std::move(m.gt_ids);
  out.dt_matches = OwnedMatrix<std::int64_t>(m.dt_matches.rows, m.dt_matches.cols, std::move(m.dt_matches.data));
  out.gt_matches = OwnedMatrix<std::int64_t>(m.gt_matches.rows, m.gt_matches.cols, std::move(m.gt_matches.data));
  out.image_id = m.image_id;
  out.category_id = m.category_id;
  out.area_lo = m.area_lo;
  out.area_hi = m.area_hi;
  out.max_det = m.max_det;
  return out;
}

// Orders cells[from..] by key and drops every copy of a key but the last.
void keep_last_of_each_key(std::vector<std::pair<CellKey, PerImageEval>>& cells, std::size_t from) {
  const auto begin = cells.begin() + static_cast<std::ptrdiff_t>(from);
  std::stable_sort(begin, cells.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  auto out = begin;
  for (auto it = begin; it != cells.end(); ++it) {
    const auto next = std::next(it);
    if (next != cells.end() && next->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  cells.erase(out, cells.end());
}

}  // namespace

InstanceMergeShape InstanceMergeShape::of(const Dataset& dataset, const OwnedEvaluateParams& params) {
  InstanceMergeShape s;
  s.image_ids.reserve(dataset.images().size());
  for (const auto& im : dataset.images()) s.image_ids.push_back(im.id);
  std::sort(s.image_ids.begin(), s.image_ids.end());
  s.n_images = s.image_ids.size();
  s.n_categories = params.use_cats ? dataset.categories().size() : 1;
  s.n_area_ranges = params.area_ranges.size();
  s.n_thresholds = params.iou_thresholds.size();
  return s;
}

PartialExpectation instance_partial_expectation(const Dataset& dataset, const OwnedEvaluateParams& params,
                                                KernelKind kind, ParityMode parity) {
  PartialExpectation e;
  e.paradigm_kind = static_cast<std::uint8_t>(ParadigmKind::Instance);
  e.kernel_kind = static_cast<std::uint32_t>(kind);
  e.parity_mode = static_cast<std::uint8_t>(parity);
  const std::uint64_t k = params.use_cats ? dataset.categories().size() : 1;
  e.shape_fingerprint =
      instance_shape_fingerprint(k, params.area_ranges.size(), dataset.images().size(), params.retain_iou);
  e.dataset_hash = dataset.dataset_hash();
  e.params_hash = instance_params_hash(params);
  return e;
}

Status<PartialMergeError> read_instance_partial_body(InstanceMergeState& state, const PartialHeader& header,
                                                     std::span<const std::uint8_t> body,
                                                     const InstanceMergeShape& shape) {
  TOLMARK_RETURN_IF_ERROR(check_rank_unique(state.rank_set, header.rank_id));

  std::vector<PartialCellView>& cells = state.cell_views;
  auto decoded = access_instance_body(body, cells);
  if (!decoded.ok()) return err(archive_error("its body does not decode: " + decoded.error()));
  InstancePartialBody b = std::move(decoded).value();

  const std::uint32_t rank = header.rank_id.value_or(PartialMergeError::NO_RANK);
  for (const std::int64_t id : b.image_ids) {
    auto [it, fresh] = state.image_owner.try_emplace(id, rank);
    if (!fresh) return err(PartialMergeError::overlap(rank, it->second, id));
  }

  if (auto e = counter_problem(b)) return err(archive_error(*e));
  // A strict rank numbers its detections 1..n as the reference's result
  // loader numbers a list; the one-shot over the ranks' lists in the order
  // their partials come numbers them on from the detections of the
  // partials before, so each rank's numbers move past those.
  const std::uint64_t id_shift =
      header.parity_mode == static_cast<std::uint8_t>(ParityMode::Strict) ? state.detections_seen : 0;
  // The sum stays where one blob's count may be, so the merged state
  // written out merges again.
  const auto seen = checked_add(state.detections_seen, b.detections_seen);
  if (!seen || *seen > kMostSeen)
    return err(archive_error("detections_seen=" + std::to_string(b.detections_seen) + " and the " +
                             std::to_string(state.detections_seen) + " of the partials before add up past the " +
                             std::to_string(kMostSeen) + " detections a partial can count"));
  state.detections_seen = *seen;
  state.detection_tally = std::max(state.detection_tally, b.detection_tally);

  const KeyCheck keys(shape, b.image_ids);
  const std::size_t first = state.cells.size();
  // Grown by doubling: a reserve of the exact total blob by blob would move
  // every earlier cell again for each blob.
  if (first + cells.size() > state.cells.capacity())
    state.cells.reserve(std::max(first + cells.size(), 2 * state.cells.capacity()));
  bool ascending = true;
  std::size_t seen_records = 0;
  for (const auto& c : cells) {
    check_every(seen_records++);
    if (auto e = cell_problem(c, shape.n_thresholds)) return err(archive_error(*e));
    if (auto e = keys.cell("cell", c.k, c.a, c.i)) return err(archive_error(*e));
    if (auto e = score_problem(c)) return err(archive_error(*e));
    const CellKey key{c.k, c.a, c.i};
    if (state.cells.size() > first && !(state.cells.back().first < key)) ascending = false;
    state.cells.emplace_back(key, to_cell(c, state.arena));
  }
  // A writer lists its cells ascending, each once; a blob that repeats a
  // key keeps the last of its copies.
  if (!ascending) keep_last_of_each_key(state.cells, first);
  // A detection lies in one cell of each area range (its image's, its
  // category's) or in none past the cap: no range holds more than were seen.
  std::vector<std::uint64_t> per_range(shape.n_area_ranges, 0);
  for (std::size_t j = first; j < state.cells.size(); ++j) {
    std::uint64_t& n = per_range[state.cells[j].first.a];
    n += state.cells[j].second.dt_scores().size();
    if (n > b.detections_seen)
      return err(archive_error("the cells of area range " + std::to_string(state.cells[j].first.a) + " hold " +
                               std::to_string(n) + " or more detections, more than detections_seen=" +
                               std::to_string(b.detections_seen)));
  }
  if (b.cell_meta) {
    for (auto& m : *b.cell_meta) {
      check_every(seen_records++);
      if (auto e = meta_problem(m, shape.n_thresholds)) return err(archive_error(*e));
      if (auto e = keys.cell("cell_meta", m.k, m.a, m.i)) return err(archive_error(*e));
      if (id_shift != 0) {
        for (std::int64_t& id : m.dt_ids) id = shifted_id(id, id_shift);
        for (std::int64_t& id : m.gt_matches.data)
          if (id != 0) id = shifted_id(id, id_shift);  // 0: no match
      }
      const CellKey key{m.k, m.a, m.i};
      state.cell_meta.insert_or_assign(key, to_meta(std::move(m)));
    }
  }
  if (b.retained_ious) {
    const auto kind = static_cast<KernelKind>(header.kernel_kind);
    const auto parity = static_cast<ParityMode>(header.parity_mode);
    for (auto& m : *b.retained_ious) {
      check_every(seen_records++);
      if (auto e = flat_shape_error("retained_iou", m.retained_iou)) return err(archive_error(*e));
      if (auto e = keys.pair("retained_iou", m.k, m.i)) return err(archive_error(*e));
      if (auto e = iou_problem(m, kind, parity)) return err(archive_error(*e));
      state.retained_ious.insert_or_assign(
          PairKey{m.k, m.i}, OwnedMatrix<double>(m.retained_iou.rows, m.retained_iou.cols, std::move(m.retained_iou.data)));
    }
  }
  if (b.detections) {
    state.retained_detections.reserve(state.retained_detections.size() + b.detections->size());
    for (auto& d : *b.detections) {
      check_every(seen_records++);
      if (auto e = keys.image("detection", "id=" + std::to_string(d.id), d.image_id)) return err(archive_error(*e));
      if (auto e = detection_problem(d)) return err(archive_error(*e));
      d.id = shifted_id(d.id, id_shift);
      state.retained_detections.push_back(coco_detection(std::move(d)));
    }
  }
  return Unit{};
}

namespace {

// A strict rank refuses detections on images the ground truth lacks, so a
// strict blob that lists one was not written by a sound strict rank: refused
// as the one-shot evaluation refuses such results (the smallest such id).
Status<EvalError> check_merged_images(const InstanceMergeState& state, const PartialExpectation& expect,
                                      const InstanceMergeShape& shape) {
  if (expect.parity_mode != static_cast<std::uint8_t>(ParityMode::Strict)) return Unit{};
  std::optional<std::pair<std::int64_t, std::uint32_t>> first;
  for (const auto& [id, rank] : state.image_owner) {
    if (std::binary_search(shape.image_ids.begin(), shape.image_ids.end(), id)) continue;
    if (!first || id < first->first) first.emplace(id, rank);
  }
  if (!first) return Unit{};
  return err(unknown_image_error("partial of rank " + std::to_string(first->second) +
                                 ": image_id=" + std::to_string(first->first)));
}

}  // namespace

namespace {

std::string rank_text(std::optional<std::uint32_t> rank) {
  return rank ? "rank " + std::to_string(*rank) : std::string("a blob without rank");
}

// Two ranks whose detections got their areas by different rules: their
// cells cannot sum to the one-shot's, which reads every record one way.
EvalError area_rule_mismatch(PartialAreaRule a, std::optional<std::uint32_t> rank_a, PartialAreaRule b,
                             std::optional<std::uint32_t> rank_b) {
  return EvalError::invalid_config(
      "the partials of " + rank_text(rank_a) + " and " + rank_text(rank_b) +
      " read their detections' areas by different rules (" + rank_text(rank_a) + ": " +
      partial_area_rule_text(a) + ", " + rank_text(rank_b) + ": " + partial_area_rule_text(b) +
      "): with dt_area=\"bbox\" under parity_mode=\"strict\" each rank reads its detections the way its own "
      "first record asks (a `bbox` or not), where the one-shot reads all of them the way the first record of the "
      "whole input asks; pass every rank the same dt_area (\"mask\" reads each area from the record's mask)");
}

std::string values_text(std::span<const double> values) {
  std::string s = "[";
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (j) s += ", ";
    s += format_f64(values[j]);
  }
  return s + "]";
}

// What makes a blob's params hash differ from this merge's, told from what
// can be decoded: the hash holds the settings only as a digest, so this
// merge's settings are hashed again with one of them changed (under every
// area rule, which the check accepts on its own), and the blob's cells give
// their IoU-threshold count and their largest cell. Empty when the merge
// has no settings to compare.
std::string params_difference(const OwnedEvaluateParams& params, KernelKind kind, const OpenedPartial& blob) {
  const std::string who = partial_owner_text(blob.header.rank_id);
  const Digest32& got = blob.header.params_hash;
  auto written_with = [&](const OwnedEvaluateParams& p) {
    for (std::uint8_t code = 0; code < PARTIAL_AREA_RULE_COUNT; ++code)
      if (instance_params_hash(p, static_cast<PartialAreaRule>(code)) == got) return true;
    return false;
  };
  const std::string setting_of = who + " was written with ";
  {
    OwnedEvaluateParams p = params;
    p.use_cats = !p.use_cats;
    if (written_with(p))
      return setting_of + "use_cats=" + flag_text(p.use_cats) + ", this merge has use_cats=" +
             flag_text(params.use_cats);
  }
  // The detection cap: the usual ones, and the largest cell of the blob
  // (a cell holds at most the cap, and reaches it when an image has more).
  std::vector<std::uint64_t> caps = {1, 10, 20, 50, 100, 200, 300, 500, 1000, 10000};
  std::optional<std::uint64_t> thresholds;
  if (auto body = access_instance_body(blob.body); body.ok()) {
    std::uint64_t largest = 0;
    for (const PartialCellRecord& c : body->cells) {
      largest = std::max<std::uint64_t>(largest, c.dt_scores.size());
      if (!thresholds) thresholds = c.dt_matched.rows;
    }
    if (body->cell_meta)
      for (const PartialCellMetaRecord& m : *body->cell_meta) caps.push_back(m.max_det);
    if (largest != 0) caps.push_back(largest);
  }
  for (const std::uint64_t cap : caps) {
    if (cap == params.max_dets_per_image) continue;
    OwnedEvaluateParams p = params;
    p.max_dets_per_image = cap;
    if (written_with(p))
      return setting_of + "max_dets up to " + std::to_string(cap) + ", this merge has max_dets up to " +
             std::to_string(params.max_dets_per_image);
  }
  if (thresholds && *thresholds != params.iou_thresholds.size())
    return who + " holds " + std::to_string(*thresholds) + " IoU thresholds a cell, this merge's iou_thresholds " +
           std::to_string(params.iou_thresholds.size()) + " " + values_text(params.iou_thresholds);
  {
    OwnedEvaluateParams p = params;
    const auto defaults = default_iou_thresholds();
    p.iou_thresholds.assign(defaults.begin(), defaults.end());
    if (p.iou_thresholds != params.iou_thresholds && written_with(p))
      return setting_of + "the default iou_thresholds (0.50:0.05:0.95), this merge has " +
             values_text(params.iou_thresholds);
  }
  {
    OwnedEvaluateParams p = params;
    p.area_ranges = kind == KernelKind::Keypoints ? default_keypoint_area_ranges() : default_area_ranges();
    if (written_with(p)) return setting_of + "the default area ranges, this merge has others";
  }
  return setting_of + "other settings: its iou_thresholds, area ranges, max_dets or use_cats differ from this "
                      "merge's";
}

}  // namespace

Status<EvalError> merge_instance_blobs(InstanceMergeState& state,
                                       std::span<const std::span<const std::uint8_t>> blobs,
                                       const PartialExpectation& expect, const InstanceMergeShape& shape,
                                       std::span<const Digest32> rule_hashes, const OwnedEvaluateParams* params) {
  for (const auto blob : blobs) {
    throw_if_cancelled();
    auto opened = open_partial_frame(blob);
    TOLMARK_RETURN_IF_ERROR(opened, to_eval_error);
    // The rule the blob was read under is the one whose hash it carries;
    // a blob whose hash is none of them meets the header check against
    // `expect` unchanged.
    PartialExpectation want = expect;
    std::optional<PartialAreaRule> rule;
    for (std::size_t code = 0; code < rule_hashes.size(); ++code)
      if (opened->header.params_hash == rule_hashes[code]) {
        rule = static_cast<PartialAreaRule>(code);
        want.params_hash = rule_hashes[code];
        break;
      }
    if (auto c = check_partial_header(opened->header, want); !c.ok()) {
      PartialMergeError e = std::move(c).error();
      if (auto* h = std::get_if<PartialMergeError::ParamsHashMismatch>(&e.v); h && params)
        h->detail = params_difference(*params, static_cast<KernelKind>(expect.kernel_kind), *opened);
      return err(to_eval_error(std::move(e)));
    }
    if (rule && *rule != PartialAreaRule::NoRecords) {
      if (!state.area_rule)
        state.area_rule.emplace(*rule, opened->header.rank_id);
      else if (state.area_rule->first != *rule)
        return err(area_rule_mismatch(state.area_rule->first, state.area_rule->second, *rule,
                                      opened->header.rank_id));
    }
    if (auto r = read_instance_partial_body(state, opened->header, opened->body, shape); !r.ok())
      return err(to_eval_error(std::move(r).error()));
  }
  return check_merged_images(state, expect, shape);
}

PartialDetectionRecord detection_record(const CocoDetection& d) {
  PartialDetectionRecord r;
  r.id = d.id;
  r.image_id = d.image_id;
  r.category_id = d.category_id;
  r.score = d.score;
  r.bbox = d.bbox;
  r.area = d.area;
  if (d.segmentation) {
    if (const auto* polys = d.segmentation->polygons()) {
      r.segmentation = polys->to_vectors();
    } else {
      const SegmentationRle& rle = *d.segmentation->rle();
      PartialRle out;
      out.height = rle.size[0];
      out.width = rle.size[1];
      if (const auto* s = rle.counts.compressed())
        out.counts = s->str();
      else if (const auto* runs = rle.counts.runs(); runs && *runs)
        out.counts = **runs;
      else
        out.counts = std::vector<std::uint32_t>{};
      r.segmentation = std::move(out);
    }
  }
  r.keypoints = d.keypoints;
  r.num_keypoints = d.num_keypoints;
  return r;
}

CocoDetection coco_detection(PartialDetectionRecord&& r) {
  CocoDetection d;
  d.id = r.id;
  d.image_id = r.image_id;
  d.category_id = r.category_id;
  d.score = r.score;
  d.bbox = r.bbox;
  d.area = r.area;
  if (r.segmentation) {
    Segmentation seg;
    if (auto* polys = std::get_if<std::vector<std::vector<double>>>(&*r.segmentation)) {
      seg.value = PolygonList(*polys);
    } else {
      auto& rle = std::get<PartialRle>(*r.segmentation);
      SegmentationRle out;
      out.size = {rle.height, rle.width};
      if (auto* s = std::get_if<std::string>(&rle.counts))
        out.counts.value = std::move(*s);
      else
        out.counts.value = std::make_shared<const std::vector<std::uint32_t>>(
            std::move(std::get<std::vector<std::uint32_t>>(rle.counts)));
      seg.value = std::move(out);
    }
    d.segmentation = std::move(seg);
  }
  d.keypoints = std::move(r.keypoints);
  d.num_keypoints = r.num_keypoints;
  return d;
}

Result<std::vector<std::uint8_t>, EvalError> write_instance_partial(const PartialHeader& header,
                                                                    const InstancePartialBody& body) {
  auto bytes = archive_instance_body(body);
  if (!bytes.ok())
    return err(to_eval_error(PartialWireError(PartialWireError::ArchiveDecode{
        "its body could not be written: " + bytes.error()})));
  auto blob = write_partial_blob(header, *bytes);
  TOLMARK_RETURN_IF_ERROR(blob, to_eval_error);
  return std::move(blob).value();
}

}  // namespace tolmark
