#include "core/src/tide/fix_scorer.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/tide/rewrite.hpp"

namespace tolmark {
namespace {

// The cells a fix is accumulated over, area range 0 only: for a touched
// category the baseline's cells of its untouched pairs and the new cells of
// its touched ones, in image order; nothing for the other categories,
// whose AP is the baseline's.
class PatchedCells final : public CellSource {
 public:
  PatchedCells(const EvalGrid& base, const std::vector<CellView>& base_views, const EvalGrid& patch,
               const std::vector<std::uint8_t>& categories, const std::vector<std::uint64_t>& dirty_bits)
      : base_(base), base_views_(base_views), patch_(patch), categories_(categories), bits_(dirty_bits) {}
  std::size_t size() const override { return base_.n_slots(); }
  void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const override {
    out.clear();
    if (k >= categories_.size() || !categories_[k] || a != 0 || k >= patch_.n_categories()) return;
    std::size_t p = base_.pair_begin(k);
    const std::size_t pe = base_.pair_end(k);
    std::size_t q = patch_.pair_begin(k);
    const std::size_t qe = patch_.pair_end(k);
    constexpr std::size_t kNoImage = std::numeric_limits<std::size_t>::max();
    while (p < pe || q < qe) {
      const std::size_t ib = p < pe ? base_.pair_image(p) : kNoImage;
      const std::size_t ip = q < qe ? patch_.pair_image(q) : kNoImage;
      if (ip <= ib) {
        // Only touched pairs have records in the patch.
        out.push_back(GridCellSource::view(patch_.pair_cell(q++, 0)));
        if (ip == ib) ++p;
        continue;
      }
      const std::size_t bit = k * base_.n_images() + ib;
      if (!((bits_[bit / 64] >> (bit % 64)) & 1)) out.push_back(base_views_[p]);
      ++p;
    }
  }

 private:
  const EvalGrid& base_;
  const std::vector<CellView>& base_views_;  // per baseline pair, area range 0
  const EvalGrid& patch_;
  const std::vector<std::uint8_t>& categories_;
  const std::vector<std::uint64_t>& bits_;  // K·I, set for the touched pairs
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
  // The rewrite gives every detection its box area.
  for (const CocoDetection& d : dets)
    if (!(d.area == d.bbox[2] * d.bbox[3])) return;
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
    ann_k_[a] = category_position(anns[a].category_id);
    ann_i_[a] = image_of(anns[a].image_id);
  }
  det_k_.resize(dets.size());
  det_i_.resize(dets.size());
  for (std::size_t j = 0; j < dets.size(); ++j) {
    det_k_[j] = category_position(dets[j].category_id);
    det_i_[j] = image_of(dets[j].image_id);
  }
  // Every fix reads most baseline cells again: their views (the count of
  // ground truths not ignored walks each cell's flags) are made once.
  base_views_.resize(base_.n_pairs());
  for (std::size_t p = 0; p < base_.n_pairs(); ++p) base_views_[p] = GridCellSource::view(base_.pair_cell(p, 0));
  dirty_bits_.assign((n_categories_ * n_images_ + 63) / 64, 0);
  dirty_categories_.assign(n_categories_, 0);
  incremental_ = true;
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
  std::fill(dirty_categories_.begin(), dirty_categories_.end(), std::uint8_t{0});
  return gain_incremental(assignment, fix);
}

Result<double, EvalError> FixScorer::gain_incremental(const ErrorAssignment& assignment, FixKind fix) {
  const Dataset& ds = *ds_;
  const auto& anns = ds.annotations();
  const auto& dets = dets_->detections();

  // The pairs the fix touches, in the order the full rewrite meets its
  // errors: the targets in detection order.
  if (fix == FixKind::Missed) {
    removed_anns_.assign(anns.size(), 0);
    for (const auto& [image_id, index] : assignment.missed) {
      if (index >= anns.size() || anns[index].image_id != image_id) continue;
      removed_anns_[index] = 1;
      mark(ann_k_[index], ann_i_[index]);
    }
  } else {
    if (fix == FixKind::Cls) new_k_.assign(dets.size(), kNone);
    for (std::size_t j = 0; j < dets.size(); ++j) {
      const DtLabel* l = assignment.label(j);
      if (!l) continue;
      if (fix_removes(fix, l->outcome) || (fix == FixKind::Loc && l->outcome == DtOutcome::Loc)) {
        if (fix == FixKind::Loc)
          TOLMARK_RETURN_IF_ERROR(validate_rewrite_target(ds, dets[j].id, dets[j].image_id,
                                                          static_cast<std::int32_t>(l->target_gt_local_idx)));
        mark(det_k_[j], det_i_[j]);
      } else if (fix == FixKind::Cls && l->outcome == DtOutcome::Cls) {
        TOLMARK_ASSIGN_OR_RETURN(const CocoAnnotation* target, validate_rewrite_target(
            ds, dets[j].id, dets[j].image_id, static_cast<std::int32_t>(l->target_gt_local_idx)));
        new_k_[j] = category_position(target->category_id);
        mark(det_k_[j], det_i_[j]);
        mark(new_k_[j], det_i_[j]);
      }
    }
  }

  // The rewritten records of the touched pairs, in input order.
  std::vector<CocoAnnotation> kept;
  for (std::size_t a = 0; a < anns.size(); ++a)
    if (dirty(ann_k_[a], ann_i_[a]) && !(fix == FixKind::Missed && removed_anns_[a])) kept.push_back(anns[a]);
  TOLMARK_ASSIGN_OR_RETURN(Dataset patch_ds, Dataset::from_parts(ds.images(), std::move(kept), ds.categories()));
  std::vector<DetectionInput> inputs;
  for (std::size_t j = 0; j < dets.size(); ++j) {
    const std::uint32_t k = fix == FixKind::Cls && new_k_[j] != kNone ? new_k_[j] : det_k_[j];
    if (!dirty(k, det_i_[j])) continue;
    TOLMARK_ASSIGN_OR_RETURN(auto in, rewrite_detection(ds, dets[j], assignment.label(j), fix));
    if (in) inputs.push_back(std::move(*in));
  }
  TOLMARK_ASSIGN_OR_RETURN(const CocoDetections patch_dets, validate_detections(std::move(inputs), DtArea::Bbox));
  TOLMARK_ASSIGN_OR_RETURN(const EvalGrid patch, tide_evaluate(patch_ds, patch_dets, *config_, parity_, kind_, pool_));
  if (patch.n_categories() != n_categories_ || patch.n_images() != n_images_ || patch.n_area_ranges() != 1)
    return err(EvalError::dimension_mismatch("rewrite: the evaluation of the fixed pairs has other axes"));

  const PatchedCells cells(base_, base_views_, patch, dirty_categories_, dirty_bits_);
  TOLMARK_ASSIGN_OR_RETURN(auto table, ap_table(cells, n_categories_, 1, n_images_, config_->iou_thresholds,
                                                config_->max_dets_per_image, parity_, pool_, kept_.get()));
  if (table.size() != table_.size())
    return err(EvalError::dimension_mismatch("rewrite: the fixed AP table has another shape"));
  for (std::size_t e = 0; e < table.size(); ++e)
    if (!dirty_categories_[e % n_categories_]) table[e] = table_[e];
  return mean_ap(table) - baseline_map_;
}

}  // namespace tolmark
