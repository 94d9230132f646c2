#include "core/src/tide/fix_scorer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/cancel.hpp"
#include "core/src/tide/rewrite.hpp"

namespace tolmark {
namespace {

// The cells a fix is accumulated over, area range 0 only: for a touched
// category the new cells of its evaluated pairs, and the baseline's cells
// of the others, less the columns dropped from them, in image order;
// nothing for the other categories, whose AP is the baseline's.
class FixCells final : public PatchedCellSource {
 public:
  FixCells(const EvalGrid& base, const EvalGrid* patch, const std::vector<std::uint64_t>& dirty_bits,
           const std::vector<std::uint8_t>& pair_dropping, const std::vector<std::uint32_t>& pair_column,
           const std::vector<std::uint8_t>& dropped)
      : base_(base), patch_(patch), bits_(dirty_bits), pair_dropping_(pair_dropping), pair_column_(pair_column),
        dropped_(dropped) {
    if (patch_ != nullptr) {
      patch_views_.resize(patch_->n_pairs());
      for (std::size_t q = 0; q < patch_->n_pairs(); ++q) patch_views_[q] = GridCellSource::view(patch_->pair_cell(q, 0));
    }
  }
  void gather(std::size_t k, std::size_t a, std::vector<PatchedCell>& out) const override {
    out.clear();
    if (a != 0 || k >= base_.n_categories()) return;
    const std::size_t p0 = base_.pair_begin(k);
    std::size_t p = p0;
    const std::size_t pe = base_.pair_end(k);
    const bool with_patch = patch_ != nullptr && k < patch_->n_categories();
    std::size_t q = with_patch ? patch_->pair_begin(k) : 0;
    const std::size_t qe = with_patch ? patch_->pair_end(k) : 0;
    constexpr std::size_t kNoImage = std::numeric_limits<std::size_t>::max();
    while (p < pe || q < qe) {
      const std::size_t ib = p < pe ? base_.pair_image(p) : kNoImage;
      const std::size_t ip = q < qe ? patch_->pair_image(q) : kNoImage;
      if (ip <= ib) {
        // Only evaluated pairs have records in the patch.
        PatchedCell c;
        c.view = &patch_views_[q++];
        out.push_back(c);
        if (ip == ib) ++p;
        continue;
      }
      const std::size_t bit = k * base_.n_images() + ib;
      if (!((bits_[bit / 64] >> (bit % 64)) & 1)) {
        PatchedCell c;
        c.kept = static_cast<std::uint32_t>(p - p0);
        if (!pair_dropping_.empty() && pair_dropping_[p]) c.drop = dropped_.data() + pair_column_[p];
        out.push_back(c);
      }
      ++p;
    }
  }

 private:
  const EvalGrid& base_;
  const EvalGrid* patch_;  // null: no pair evaluated again
  const std::vector<std::uint64_t>& bits_;  // K·I, set for the pairs evaluated again
  const std::vector<std::uint8_t>& pair_dropping_;
  const std::vector<std::uint32_t>& pair_column_;
  const std::vector<std::uint8_t>& dropped_;
  std::vector<CellView> patch_views_;  // per patch pair
};

// A bitmap of K·I bits stays below this (16 MB); larger axes are scored in full.
constexpr std::size_t kMaxPairBits = std::size_t{1} << 27;

}  // namespace

Result<FixScorer, EvalError> FixScorer::make(const Dataset& dataset, const CocoDetections& detections,
                                             const TideConfig& config, ParityMode parity, const KindOptions& kind,
                                             ThreadPool* pool) {
  FixScorer s;
  s.ds_ = &dataset;
  s.dets_ = &detections;
  s.config_ = &config;
  s.parity_ = parity;
  s.kind_ = kind;
  s.pool_ = pool;
  TOLMARK_ASSIGN_OR_RETURN(s.base_, tide_evaluate(dataset, detections, config, parity, kind, pool));
  return s;
}

Result<double, EvalError> FixScorer::score_baseline() {
  TOLMARK_ASSIGN_OR_RETURN(table_, ap_table(GridCellSource(base_), base_.n_categories(), base_.n_area_ranges(),
                                            base_.n_images(), config_->iou_thresholds,
                                            config_->max_dets_per_image, parity_, pool_, nullptr, &kept_));
  baseline_map_ = mean_ap(table_);
  scored_ = true;
  index_records();
  return baseline_map_;
}

void FixScorer::index_records() {
  const Dataset& ds = *ds_;
  const auto& dets = dets_->detections();
  incremental_ = false;
  n_categories_ = base_.n_categories();
  n_images_ = base_.n_images();
  if (ds.is_federated() || base_.n_area_ranges() != 1) return;
  std::vector<std::int64_t> image_ids;
  image_ids.reserve(ds.images().size());
  for (const auto& im : ds.images()) image_ids.push_back(im.id);
  std::sort(image_ids.begin(), image_ids.end());
  if (std::adjacent_find(image_ids.begin(), image_ids.end()) != image_ids.end() || image_ids.size() != n_images_)
    return;
  if (config_->use_cats) {
    for (const auto& c : ds.categories()) category_axis_.push_back(c.id);
    std::sort(category_axis_.begin(), category_axis_.end());
    if (std::adjacent_find(category_axis_.begin(), category_axis_.end()) != category_axis_.end() ||
        category_axis_.size() != n_categories_)
      return;
  } else if (n_categories_ != 1) {
    return;
  }
  // Every pass over the records counts them down to a checkpoint: the
  // index of 1.2 million detections takes about a fifth of a second.
  CheckpointCountdown countdown(kCheckWork);
  // The rewrite gives every detection its box area.
  for (const CocoDetection& d : dets) {
    countdown.spend(kRecordWork);
    if (!(d.area == d.bbox[2] * d.bbox[3])) return;
  }
  if (n_images_ != 0 && n_categories_ > kMaxPairBits / n_images_) return;
  if (n_images_ >= kNone || n_categories_ >= kNone) return;

  std::unordered_map<std::int64_t, std::uint32_t> image_pos;
  image_pos.reserve(image_ids.size());
  for (std::size_t i = 0; i < image_ids.size(); ++i) image_pos.emplace(image_ids[i], static_cast<std::uint32_t>(i));
  auto image_of = [&](std::int64_t id) {
    const auto it = image_pos.find(id);
    return it == image_pos.end() ? kNone : it->second;
  };
  const auto& anns = ds.annotations();
  ann_k_.resize(anns.size());
  ann_i_.resize(anns.size());
  for (std::size_t a = 0; a < anns.size(); ++a) {
    countdown.spend(kRecordWork);
    ann_k_[a] = category_position(anns[a].category_id);
    ann_i_[a] = image_of(anns[a].image_id);
  }
  // By (image, category) group: one lookup of each per group.
  det_k_.assign(dets.size(), kNone);
  det_i_.assign(dets.size(), kNone);
  for (const auto& g : dets_->by_image_category()) {
    const std::uint32_t k = category_position(g.first.second), i = image_of(g.first.first);
    countdown.spend(kRecordWork * (1 + g.second.size()));
    for (std::uint64_t j : g.second) {
      if (j >= dets.size()) return;
      det_k_[j] = k;
      det_i_[j] = i;
    }
  }
  dirty_bits_.assign((n_categories_ * n_images_ + 63) / 64, 0);
  dirty_categories_.assign(n_categories_, 0);
  incremental_ = true;
  index_cell_ranks();
}

void FixScorer::index_cell_ranks() {
  // Pooled pairs order their detections by category first (strict mode);
  // only per-category cells are read by position here.
  droppable_ = false;
  if (!config_->use_cats || !kept_) return;
  const auto& dets = dets_->detections();
  // The scores, copied out in one pass over the records: the groups below
  // read them image by image but category by category within an image, and
  // read from the 96-byte records each is a miss (5 of the 11 ms this index
  // would take on the 1,000-image generated set).
  CheckpointCountdown countdown(kCheckWork);
  std::vector<double> score_of(dets.size());
  for (std::size_t j = 0; j < dets.size(); ++j) {
    countdown.spend(kRecordWork);
    score_of[j] = dets[j].score;
    if (!std::isfinite(score_of[j])) return;
  }
  const std::size_t P = base_.n_pairs();
  if (P >= kNone || dets.size() >= kNone) return;
  // Each (image, category) group of the detections is the list of one
  // pair, ascending: put in the kernel's matching order (a stable
  // descending sort by score) and checked against its cell's scores. The
  // groups come image by image, so each category's pairs are met in image
  // order, mostly: a cursor per category finds them.
  // A pair's columns follow its detections' ranks; the pairs met hold every
  // column that can be dropped.
  det_pair_.assign(dets.size(), kNone);
  det_column_.assign(dets.size(), kNone);
  pair_cut_.assign(P, 0);
  pair_column_.assign(P + 1, 0);
  std::vector<std::uint8_t> det_matched(dets.size(), 0);
  const std::size_t T = config_->iou_thresholds.size();
  std::vector<std::size_t> cursor(n_categories_);
  for (std::size_t k = 0; k < n_categories_; ++k) cursor[k] = base_.pair_begin(k);
  std::vector<double> keys;
  std::vector<std::uint32_t> members;
  std::vector<std::pair<std::uint32_t, std::span<const std::uint64_t>>> groups_of;
  groups_of.reserve(P);
  for (const auto& g : dets_->by_image_category()) {
    if (g.second.empty()) continue;
    const std::uint32_t k = det_k_[g.second[0]], i = det_i_[g.second[0]];
    if (k == kNone || i == kNone) continue;
    std::size_t p = cursor[k];
    if (p >= base_.pair_end(k) || base_.pair_image(p) != i) {
      const auto found = base_.find_pair(k, i);
      if (!found) return;
      p = *found;
    }
    cursor[k] = p + 1;
    const std::size_t n = g.second.size();
    countdown.spend(kRecordWork * (1 + n));
    members.resize(n);
    keys.resize(n);
    for (std::size_t x = 0; x < n; ++x) {
      members[x] = static_cast<std::uint32_t>(g.second[x]);
      keys[x] = score_of[members[x]];
    }
    // Most pairs hold a detection or two: insertion sort; the long ones
    // merge. Both stable, so equal scores keep ascending indices.
    if (n <= 16) {
      for (std::size_t x = 1; x < n; ++x) {
        const double kv = keys[x];
        const std::uint32_t v = members[x];
        std::size_t y = x;
        for (; y > 0 && kv > keys[y - 1]; --y) {
          keys[y] = keys[y - 1];
          members[y] = members[y - 1];
        }
        keys[y] = kv;
        members[y] = v;
      }
    } else {
      stable_sort_in_pieces(members, [&](std::uint32_t a, std::uint32_t b) { return score_of[a] > score_of[b]; });
      for (std::size_t x = 0; x < n; ++x) keys[x] = score_of[members[x]];
    }
    const PerImageEval& cell = base_.pair_cell(p, 0);
    const std::size_t kept = std::min(n, config_->max_dets_per_image);
    if (cell.n_dets() != kept || cell.n_thresholds() != T) return;
    const auto scores = cell.dt_scores();
    const auto matched = cell.dt_matched();
    for (std::size_t r = 0; r < kept; ++r) {
      if (std::bit_cast<std::uint64_t>(keys[r]) != std::bit_cast<std::uint64_t>(scores[r])) return;
      det_column_[members[r]] = static_cast<std::uint32_t>(r);  // the rank, for now
      std::uint8_t any = 0;
      for (std::size_t t = 0; t < T; ++t) any |= matched[t * kept + r];
      det_matched[members[r]] = any != 0;
    }
    for (std::uint32_t j : members) det_pair_[j] = static_cast<std::uint32_t>(p);
    groups_of.emplace_back(static_cast<std::uint32_t>(p), g.second);
    pair_cut_[p] = n > kept;
    pair_column_[p + 1] = static_cast<std::uint32_t>(kept);
  }
  for (std::size_t p = 0; p < P; ++p) {
    const std::size_t next = std::size_t{pair_column_[p]} + pair_column_[p + 1];
    if (next >= kNone) return;
    pair_column_[p + 1] = static_cast<std::uint32_t>(next);
  }
  members_begin_.assign(P + 1, 0);
  for (const auto& [p, g] : groups_of) members_begin_[p + 1] = static_cast<std::uint32_t>(g.size());
  for (std::size_t p = 0; p < P; ++p) members_begin_[p + 1] += members_begin_[p];
  members_.resize(members_begin_[P]);
  for (const auto& [p, g] : groups_of)
    for (std::size_t x = 0; x < g.size(); ++x) members_[members_begin_[p] + x] = static_cast<std::uint32_t>(g[x]);
  column_matched_.assign(pair_column_[P], 0);
  for (std::size_t j = 0; j < dets.size(); ++j) {
    countdown.spend(kRecordWork);
    if (det_column_[j] == kNone) continue;
    det_column_[j] += pair_column_[det_pair_[j]];
    column_matched_[det_column_[j]] = det_matched[j];
  }
  dropped_.assign(pair_column_[P], 0);
  pair_dropping_.assign(P, 0);
  droppable_ = true;
}

std::uint32_t FixScorer::category_position(std::int64_t category_id) const {
  if (!config_->use_cats) return n_categories_ == 1 ? 0 : kNone;
  const auto it = std::lower_bound(category_axis_.begin(), category_axis_.end(), category_id);
  if (it == category_axis_.end() || *it != category_id) return kNone;
  return static_cast<std::uint32_t>(it - category_axis_.begin());
}

void FixScorer::mark(std::uint32_t k, std::uint32_t i) {
  if (k == kNone || i == kNone) return;
  const std::uint64_t bit = static_cast<std::uint64_t>(k) * n_images_ + i;
  std::uint64_t& w = dirty_bits_[bit / 64];
  const std::uint64_t m = std::uint64_t{1} << (bit % 64);
  if (w & m) return;
  w |= m;
  dirty_pairs_.push_back(bit);
  dirty_categories_[k] = 1;
}

bool FixScorer::dirty(std::uint32_t k, std::uint32_t i) const {
  if (k == kNone || i == kNone) return false;
  const std::uint64_t bit = static_cast<std::uint64_t>(k) * n_images_ + i;
  return (dirty_bits_[bit / 64] >> (bit % 64)) & 1;
}

Result<double, EvalError> FixScorer::gain(const ErrorAssignment& assignment, FixKind fix) {
  if (!scored_) return err(EvalError::invalid_config("rewrite: the baseline was not scored"));
  if (!incremental_)
    return ap_after_rewrite(baseline_map_, *ds_, *dets_, assignment, fix, *config_, parity_, kind_, pool_);
  for (std::uint64_t bit : dirty_pairs_) dirty_bits_[bit / 64] = 0;
  dirty_pairs_.clear();
  for (std::uint32_t j : dropped_dets_) dropped_[det_column_[j]] = 0;
  dropped_dets_.clear();
  for (std::uint32_t p : dropping_pairs_) pair_dropping_[p] = 0;
  dropping_pairs_.clear();
  std::fill(dirty_categories_.begin(), dirty_categories_.end(), std::uint8_t{0});
  return gain_incremental(assignment, fix);
}

void FixScorer::index_labels(const ErrorAssignment& a) {
  if (labels_of_ == &a && labels_data_ == a.labels.data() && labels_n_ == a.labels.size()) return;
  for (auto& v : by_outcome_) v.clear();
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t j = 0; j < a.labels.size(); ++j) {
    countdown.spend(kRecordWork);
    const auto& l = a.labels[j];
    if (l && is_error_outcome(l->outcome))
      by_outcome_[static_cast<std::uint8_t>(l->outcome) - 2].push_back(static_cast<std::uint32_t>(j));
  }
  labels_of_ = &a;
  labels_data_ = a.labels.data();
  labels_n_ = a.labels.size();
}

void FixScorer::drop(std::size_t j) {
  const std::uint32_t c = droppable_ ? det_column_[j] : kNone;
  if (c == kNone) {
    mark(det_k_[j], det_i_[j]);
    return;
  }
  dropped_[c] = 1;
  dropped_dets_.push_back(static_cast<std::uint32_t>(j));
  const std::uint32_t p = det_pair_[j];
  if (!pair_dropping_[p]) {
    pair_dropping_[p] = 1;
    dropping_pairs_.push_back(p);
  }
}

void FixScorer::settle_drops() {
  // A pair is evaluated again instead when a dropped detection was matched
  // at some threshold (its ground truth goes to another detection) or the
  // cap cut detections off the pair (the next one comes in).
  CheckpointCountdown countdown(kCheckWork);
  for (std::uint32_t j : dropped_dets_) {
    countdown.spend(kRecordWork);
    const std::uint32_t p = det_pair_[j];
    if (column_matched_[det_column_[j]] || pair_cut_[p]) mark(det_k_[j], det_i_[j]);
  }
  for (std::uint32_t j : dropped_dets_) dirty_categories_[det_k_[j]] = 1;
}

Result<double, EvalError> FixScorer::gain_incremental(const ErrorAssignment& assignment, FixKind fix) {
  const Dataset& ds = *ds_;
  const auto& anns = ds.annotations();
  const auto& dets = dets_->detections();

  // The pairs the fix touches, in the order the full rewrite meets its
  // errors: the targets in detection order, counted down to a checkpoint.
  CheckpointCountdown countdown(kCheckWork);
  if (fix == FixKind::Missed) {
    removed_anns_.assign(anns.size(), 0);
    for (const auto& [image_id, index] : assignment.missed) {
      countdown.spend(kRecordWork);
      if (index >= anns.size() || anns[index].image_id != image_id) continue;
      removed_anns_[index] = 1;
      mark(ann_k_[index], ann_i_[index]);
    }
  } else {
    if (fix == FixKind::Cls) {
      new_k_.assign(dets.size(), kNone);
      new_category_.resize(dets.size());
    }
    // Only the labels of the outcomes the fix acts on, each list ascending:
    // the targets are met in detection order, as the full rewrite meets them.
    index_labels(assignment);
    for (std::size_t x = 0; x < 5; ++x) {
      const auto o = static_cast<DtOutcome>(x + 2);
      if (!fix_removes(fix, o) && !(fix == FixKind::Loc && o == DtOutcome::Loc) &&
          !(fix == FixKind::Cls && o == DtOutcome::Cls))
        continue;
      for (std::uint32_t j : by_outcome_[x]) {
        countdown.spend(kRecordWork);
        const DtLabel* l = assignment.label(j);
        if (l == nullptr || l->outcome != o || j >= dets.size()) continue;
        if (fix_removes(fix, l->outcome)) {
          drop(j);
        } else if (fix == FixKind::Loc && l->outcome == DtOutcome::Loc) {
          TOLMARK_RETURN_IF_ERROR(validate_rewrite_target(ds, dets[j].id, dets[j].image_id,
                                                          static_cast<std::int32_t>(l->target_gt_local_idx)));
          mark(det_k_[j], det_i_[j]);
        } else if (fix == FixKind::Cls && l->outcome == DtOutcome::Cls) {
          TOLMARK_ASSIGN_OR_RETURN(const CocoAnnotation* target, validate_rewrite_target(
              ds, dets[j].id, dets[j].image_id, static_cast<std::int32_t>(l->target_gt_local_idx)));
          new_k_[j] = category_position(target->category_id);
          new_category_[j] = target->category_id;
          // It leaves its own pair as a removal would and joins another.
          if (new_k_[j] == det_k_[j]) {
            mark(det_k_[j], det_i_[j]);
          } else {
            drop(j);
            mark(new_k_[j], det_i_[j]);
          }
        }
      }
    }
    settle_drops();
  }

  // The rewritten records of the pairs evaluated again, in input order.
  std::optional<EvalGrid> patch;
  if (!dirty_pairs_.empty()) {
    TOLMARK_ASSIGN_OR_RETURN(patch, evaluate_dirty_pairs(assignment, fix));
    if (patch->n_categories() != n_categories_ || patch->n_images() != n_images_ || patch->n_area_ranges() != 1)
      return err(EvalError::dimension_mismatch("rewrite: the evaluation of the fixed pairs has other axes"));
  }
  const std::size_t ladder[1] = {config_->max_dets_per_image};
  const AccumulateParams params =
      ap_params(n_categories_, 1, n_images_, config_->iou_thresholds, ladder, parity_);
  const FixCells cells(base_, patch ? &*patch : nullptr, dirty_bits_, pair_dropping_, pair_column_, dropped_);
  TOLMARK_ASSIGN_OR_RETURN(const Accumulated acc, accumulate_patched(*kept_, cells, dirty_categories_, params, pool_));
  TOLMARK_ASSIGN_OR_RETURN(auto table, ap_table_of(acc, config_->iou_thresholds.size(), n_categories_, 1));
  if (table.size() != table_.size())
    return err(EvalError::dimension_mismatch("rewrite: the fixed AP table has another shape"));
  for (std::size_t e = 0; e < table.size(); ++e)
    if (!dirty_categories_[e % n_categories_]) table[e] = table_[e];
  return mean_ap(table) - baseline_map_;
}

Result<EvalGrid, EvalError> FixScorer::evaluate_dirty_pairs(const ErrorAssignment& assignment, FixKind fix) {
  const Dataset& ds = *ds_;
  const auto& anns = ds.annotations();
  const auto& dets = dets_->detections();
  CheckpointCountdown countdown(kCheckWork);
  std::vector<CocoAnnotation> kept;
  for (std::size_t a = 0; a < anns.size(); ++a) {
    countdown.spend(kRecordWork);
    if (dirty(ann_k_[a], ann_i_[a]) && !(fix == FixKind::Missed && removed_anns_[a])) kept.push_back(anns[a]);
  }
  TOLMARK_ASSIGN_OR_RETURN(Dataset patch_ds, Dataset::from_parts(ds.images(), std::move(kept), ds.categories()));
  // The detections that can lie in a marked pair: its own (and, for a
  // class fix, those moved into it), in input order; all when the pairs'
  // lists are not known.
  candidates_.clear();
  if (droppable_) {
    for (std::uint64_t bit : dirty_pairs_) {
      const auto p = base_.find_pair(bit / n_images_, bit % n_images_);
      if (!p) continue;
      countdown.spend(kRecordWork * (1 + members_begin_[*p + 1] - members_begin_[*p]));
      candidates_.insert(candidates_.end(), members_.begin() + members_begin_[*p],
                         members_.begin() + members_begin_[*p + 1]);
    }
    if (fix == FixKind::Cls) {
      const auto& moved = by_outcome_[static_cast<std::uint8_t>(DtOutcome::Cls) - 2];
      candidates_.insert(candidates_.end(), moved.begin(), moved.end());
    }
    if (candidates_.size() > dets.size() / 64) {
      // Many: marked and read back in detection order, a pass that counts
      // down to a checkpoint where a sort would have none (and a pass over
      // a byte a detection costs about what sorting a sixty-fourth does).
      candidate_marks_.assign(dets.size(), 0);
      for (const std::uint32_t j : candidates_) candidate_marks_[j] = 1;
      candidates_.clear();
      for (std::size_t j = 0; j < dets.size(); ++j) {
        countdown.spend(1);
        if (candidate_marks_[j]) candidates_.push_back(static_cast<std::uint32_t>(j));
      }
    } else {
      std::sort(candidates_.begin(), candidates_.end());
      candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
    }
  } else {
    candidates_.resize(dets.size());
    for (std::size_t j = 0; j < dets.size(); ++j) candidates_[j] = static_cast<std::uint32_t>(j);
  }
  TOLMARK_ASSIGN_OR_RETURN(const CocoDetections patch_dets, patch_detections(assignment, fix));
  return tide_evaluate(patch_ds, patch_dets, *config_, parity_, kind_, pool_);
}

Result<CocoDetections, EvalError> FixScorer::patch_detections(const ErrorAssignment& assignment, FixKind fix) {
  const Dataset& ds = *ds_;
  const auto& dets = dets_->detections();
  auto in_patch = [&](std::uint32_t j) {
    const std::uint32_t k = fix == FixKind::Cls && new_k_[j] != kNone ? new_k_[j] : det_k_[j];
    return dirty(k, det_i_[j]);
  };
  // The records a rewrite keeps, or moves to another category, are copied
  // as they are: validating their rewritten inputs again gives the same
  // records (the scorer checked that every area is its box's), but building
  // and moving those inputs takes about 7 of the class fix's 23 ms (19,000
  // records on the 1,000-image generated set; copies take 2). A record that
  // validation would refuse takes the validating path, which reports it.
  CheckpointCountdown countdown(kCheckWork);
  if (fix != FixKind::Loc) {
    DetectionList records;
    records.reserve(candidates_.size());
    bool valid = true;
    for (const std::uint32_t j : candidates_) {
      countdown.spend(kRecordWork);
      if (!in_patch(j)) continue;
      const DtLabel* l = assignment.label(j);
      if (l != nullptr && fix_removes(fix, l->outcome)) continue;
      const CocoDetection& d = dets[j];
      valid = std::isfinite(d.score) && std::isfinite(d.bbox[0]) && std::isfinite(d.bbox[1]) &&
              std::isfinite(d.bbox[2]) && std::isfinite(d.bbox[3]);
      if (!valid) break;
      CocoDetection& out = records.emplace_back(d);
      // The class fix found (and checked) each target already.
      if (fix == FixKind::Cls && l != nullptr && l->outcome == DtOutcome::Cls) out.category_id = new_category_[j];
    }
    if (valid) return CocoDetections(std::move(records));
  }
  std::vector<DetectionInput> inputs;
  for (const std::uint32_t j : candidates_) {
    countdown.spend(kRecordWork);
    if (!in_patch(j)) continue;
    TOLMARK_ASSIGN_OR_RETURN(auto in, rewrite_detection(ds, dets[j], assignment.label(j), fix));
    if (in) inputs.push_back(std::move(*in));
  }
  return validate_detections(std::move(inputs), DtArea::Bbox);
}

}  // namespace tolmark
