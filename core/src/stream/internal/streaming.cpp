/*
 * Holds the state of an evaluator fed in batches: the cells computed so far, the images already
 * submitted and the memory charged for them. A batch first has its image ids checked by
 * batch_image_ids, then append_cells charges its grid against the budget and moves the cells into
 * one append-only list. A second index lists the positions of those cells per category and area
 * range; it must be sorted by image before summarize_cells reads it. Summaries merge the stored
 * cells with ground-truth-only cells of images not yet submitted. partial_body copies the state
 * out in key order, and install replaces it with a merge's result.
 */
#include "core/src/stream/internal/streaming.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/evaluate/entry.hpp"

namespace tolmark {

// Estimates what a stored cell costs: a fixed 176 bytes, 8 per detection score and 2 per threshold
// and detection. Ten thresholds and 100 detections give 176 + 800 + 2,000 bytes.
CellCharge cell_charge(std::uint64_t n_thresholds, std::uint64_t n_dets) {
  CellCharge c;
  c.cells_store = 176;
  c.scores = saturating_mul(n_dets, std::uint64_t{8});
  // The bound keeps the doubling from wrapping. A product past it is charged as the largest value,
  // which the saturating sums of the caller then hold on to.
  const auto td = checked_mul(n_thresholds, n_dets);
  if (!td || *td > std::uint64_t{INT64_MAX})
    c.match_flags = ~std::uint64_t{0};
  else
    c.match_flags = 2 * *td;
  return c;
}

std::uint64_t soft_warn_threshold(std::uint64_t budget, double fraction) {
  const double v = static_cast<double>(budget) * fraction;
  if (!(v > 0.0)) return 0;  // NaN and negatives
  // The literal is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is
  // clamped first; smaller values are cut to whole bytes.
  if (v >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(v);
}

std::string soft_warn_message(std::uint64_t used_bytes) {
  return "evaluation memory use crossed the soft-warn threshold of memory_budget_bytes (" + std::to_string(used_bytes) +
         " bytes used)";
}

// One list per category and area range, at k * a_ + a, with the entries of a list keyed by image.
StreamCellList::StreamCellList(std::uint64_t n_categories, std::uint64_t n_area_ranges, std::uint64_t n_images)
    : k_(n_categories), a_(n_area_ranges), i_(n_images), by_ka_(n_categories * n_area_ranges) {}

std::size_t StreamCellList::n_cells() const {
  std::size_t n = 0;
  for (const auto& v : by_ka_) n += v.size();
  return n;
}

// Needs the list sorted by image, which build_cell_grid sees to. A null result means either an
// index outside the axes or an image with no cell there.
const PerImageEval* StreamCellList::cell(std::uint64_t k, std::uint64_t a, std::uint64_t i) const {
  if (k >= k_ || a >= a_ || i >= i_) return nullptr;
  const auto& v = by_ka_[k * a_ + a];
  auto it = std::lower_bound(v.begin(), v.end(), i, [](const auto& e, std::uint64_t x) { return e.first < x; });
  return it != v.end() && it->first == i ? &it->second : nullptr;
}

void StreamCellList::gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const {
  out.clear();
  if (k >= k_ || a >= a_) return;
  for (const auto& [i, c] : by_ka_[k * a_ + a]) out.push_back(GridCellSource::view(c));
}

// Gives images and categories dense positions by ascending id: ids 7, 3, 9 become 1, 0, 2.
// Position order is thus id order, whatever order the dataset lists them in.
StreamingIndex build_image_index(const Dataset& dataset, const OwnedEvaluateParams& params) {
  StreamingIndex idx;
  std::vector<std::int64_t> ids;
  ids.reserve(dataset.images().size());
  for (const auto& im : dataset.images()) ids.push_back(im.id);
  std::sort(ids.begin(), ids.end());
  idx.image_index.reserve(ids.size());
  // With a repeated id the first position is kept, while the count still includes the repeat: 3,
  // 3, 9 maps 3 to 0 and 9 to 2, with three images.
  for (std::size_t j = 0; j < ids.size(); ++j) idx.image_index.try_emplace(ids[j], j);
  idx.n_images = ids.size();
  if (params.use_cats) {
    std::vector<std::int64_t> cats;
    for (const auto& c : dataset.categories()) cats.push_back(c.id);
    std::sort(cats.begin(), cats.end());
    for (std::size_t j = 0; j < cats.size(); ++j) idx.category_index.try_emplace(cats[j], j);
    idx.n_categories = cats.size();
  } else {
    // Without categories everything falls into the single category 0, and category_index stays
    // empty.
    idx.n_categories = 1;
  }
  idx.n_area_ranges = params.area_ranges.size();
  return idx;
}

// The index is built from the members, as the arguments have been moved from by then. dataset_ and
// params_ must therefore be declared before index_ in the class.
StreamingState::StreamingState(Dataset dataset, OwnedEvaluateParams params, ParityMode parity,
                               std::uint64_t budget, double soft_warn_fraction, bool keypoints)
    : params_(std::move(params)),
      dataset_(std::move(dataset)),
      index_(build_image_index(dataset_, params_)),
      memory_budget_bytes_(budget),
      soft_warn_fraction_(soft_warn_fraction),
      parity_(parity) {
  // The IoU list exists exactly when the parameters ask for it; later code tests the optional
  // itself.
  if (params_.retain_iou) retained_ious_.emplace();
  cell_index_.resize(index_.n_categories * index_.n_area_ranges);
  keypoints_ = keypoints;
  if (keypoints)
    ladder_ = {20};
  else
    ladder_ = {1, 10, 100};
}

namespace {
constexpr std::size_t kDetectionLadder[] = {1, 10, 100};
}

// The ladder for the accumulated tables. A keypoints evaluator accumulates on 1, 10, 100 although
// its summary lines use ladder_. Otherwise the span points into ladder_ and is void once
// set_summary_ladder replaces it.
std::span<const std::size_t> StreamingState::accumulated_ladder() const {
  if (keypoints_) return kDetectionLadder;
  return ladder_;
}

// Works on a sorted copy and assigns it only after the checks pass, so a refused ladder leaves the
// former one in force. For example 100, 1, 10 becomes 1, 10, 100, and is refused if the
// evaluator's detection cap is 50.
Status<EvalError> StreamingState::set_summary_ladder(std::span<const std::uint64_t> ladder) {
  if (ladder.empty()) return err(EvalError::invalid_config("max_dets must contain at least one entry"));
  std::vector<std::size_t> sorted(ladder.begin(), ladder.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.back() > params_.max_dets_per_image)
    return err(EvalError::invalid_config("the largest max_dets entry " + std::to_string(sorted.back()) +
                                         " is past the detection cap " +
                                         std::to_string(params_.max_dets_per_image) + " of the evaluator"));
  // The one-shot summary refuses a ladder its lines cannot read: so is it
  // here, before any batch.
  if (keypoints_) {
    TOLMARK_RETURN_IF_ERROR(check_plan_ladder(keypoints_requests(parity_), sorted));
  } else {
    TOLMARK_RETURN_IF_ERROR(check_detection_ladder(sorted, parity_));
  }
  ladder_ = std::move(sorted);
  return Unit{};
}

// Sorts the blocks that need it and sets the flag once the whole loop is done. A block belongs to
// a single range, so the workers share no data they write.
void StreamingState::sort_cell_index(ThreadPool* pool) {
  if (cell_index_sorted_) return;
  parallel_for(pool, 0, cell_index_.size(), 1, [&](std::size_t lo, std::size_t hi) {
    auto by_image = [](const StoredCellRef& x, const StoredCellRef& y) { return x.image < y.image; };
    for (std::size_t b = lo; b < hi; ++b)
      if (!std::is_sorted(cell_index_[b].begin(), cell_index_[b].end(), by_image))
        std::sort(cell_index_[b].begin(), cell_index_[b].end(), by_image);
  });
  cell_index_sorted_ = true;
}

// Must run directly after its cell is appended, because it records the last position of cells_.
// Comparing with the last entry is enough to notice disorder: images 4, 9 and then 6 clear the
// flag, which stays down until the next sort.
void StreamingState::index_cell(const CellKey& key) {
  auto& block = cell_index_[key.k * index_.n_area_ranges + key.a];
  if (!block.empty() && block.back().image > key.i) cell_index_sorted_ = false;
  block.push_back(StoredCellRef{key.i, cells_.size() - 1});
}

// Runs the checks a batch must pass before evaluation and returns its distinct image ids. It is
// const: the ids are recorded as seen only by append_cells, so a batch that fails in between can
// be submitted again.
Result<std::unordered_set<std::int64_t, IdHash>, EvalError> StreamingState::batch_image_ids(
    const CocoDetections& batch, DetectionNotices& notices) const {
  // Strict parity refuses a detection on an image the ground truth lacks
  // before anything else, and corrected parity a ground truth that repeats a
  // category or annotation id, as every other route does.
  if (parity_ == ParityMode::Corrected) TOLMARK_RETURN_IF_ERROR(refuse_for_corrected_parity(dataset_));
  auto known_image = [&](std::int64_t id) { return index_.image_index.count(id) != 0; };
  TOLMARK_RETURN_IF_ERROR(check_detection_images_by(batch, parity_, known_image));
  notices = gather_detection_notices(batch, parity_, params_.use_cats, known_image, [&](std::int64_t id) {
    return index_.category_index.count(id) != 0;
  });
  note_corrected_departures(notices, dataset_, parity_, keypoints_, params_.use_cats);
  std::unordered_set<std::int64_t, IdHash> ids;
  // Id 0 is a possible image id. Without this flag a batch starting with it would match the
  // initial value of previous and the image would be skipped.
  bool any = false;
  std::int64_t previous = 0;
  for (const auto& d : batch.detections()) {
    // Detections usually come grouped by image: a run of one id costs one
    // comparison a detection instead of a hash insert (50 of the 5,000
    // detections of a COCO-sized batch of 50 images start a run).
    if (any && d.image_id == previous) continue;
    any = true;
    previous = d.image_id;
    // An id is looked up in the stream's set once, at its first detection,
    // which is also where the first repeated image shows.
    if (!ids.insert(d.image_id).second) continue;
    // The set holds raw ids, including those the ground truth lacks, so a repeat of such an image
    // is refused as well.
    if (seen_image_ids_.count(d.image_id))
      return err(EvalError::invalid_annotation(
          "image_id=" + std::to_string(d.image_id) +
          " was already submitted in an earlier batch; an image's detections are not merged across batches \u2014 "
          "submit all detections for an image in a single batch (a submit that Ctrl-C interrupted may have "
          "queued its batch all the same)"));
  }
  return ids;
}

// Stores an evaluated batch in two phases. Up to the budget check only local values change, so a
// refusal leaves the evaluator as it was; after it the cells, charges and image sets are updated
// together.
Result<UpdateStats, EvalError> StreamingState::append_cells(
    const CocoDetections& batch, const std::unordered_set<std::int64_t, IdHash>& batch_ids, EvalGrid&& grid) {
  // Ids without a ground-truth image have no position and drop out here. The list is sorted for
  // the binary search below.
  std::vector<std::uint64_t> images;
  for (std::int64_t id : batch_ids)
    if (auto it = index_.image_index.find(id); it != index_.image_index.end()) images.push_back(it->second);
  std::sort(images.begin(), images.end());
  const std::uint64_t K = index_.n_categories, A = index_.n_area_ranges, I = index_.n_images;
  const std::uint64_t T = params_.iou_thresholds.size();

  // A grid of other axes would file its cells under the wrong keys: refuse
  // it rather than store nothing.
  if (grid.n_categories() != K || grid.n_area_ranges() != A || grid.n_images() != I)
    return err(EvalError::dimension_mismatch(
        "batch grid of " + std::to_string(grid.n_categories()) + " categories, " +
        std::to_string(grid.n_area_ranges()) + " area ranges and " + std::to_string(grid.n_images()) +
        " images does not match the evaluator's " + std::to_string(K) + ", " + std::to_string(A) + " and " +
        std::to_string(I)));

  // The grid's evaluated pairs that belong to a batch image: a walk over the
  // pairs, not a lookup per (category, area range, image).
  struct BatchPair {
    std::size_t pair;
    std::uint64_t k, i;
  };
  std::vector<BatchPair> pairs;
  if (!images.empty())
    for (std::uint64_t k = 0; k < K; ++k)
      for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p)
        if (std::binary_search(images.begin(), images.end(), std::uint64_t{grid.pair_image(p)}))
          pairs.push_back(BatchPair{p, k, grid.pair_image(p)});

  CellCharge add;
  // The detection counts must be read here, before the cells are moved out of the grid.
  for (const BatchPair& bp : pairs)
    for (std::uint64_t a = 0; a < A; ++a) {
      const CellCharge ch = cell_charge(T, grid.pair_cell(bp.pair, a).n_dets());
      add.cells_store = sat_add(add.cells_store, ch.cells_store);
      add.scores = sat_add(add.scores, ch.scores);
      add.match_flags = sat_add(add.match_flags, ch.match_flags);
    }

  const std::uint64_t new_cells_store = sat_add(cells_store_, add.cells_store);
  const std::uint64_t new_scores = sat_add(scores_, add.scores);
  const std::uint64_t new_match_flags = sat_add(match_flags_, add.match_flags);
  // The limit applies to the whole evaluator after this batch, not to the batch alone. Reaching
  // the budget exactly is allowed.
  const std::uint64_t projected = sat_add(sat_add(new_cells_store, new_scores), new_match_flags);
  if (projected > memory_budget_bytes_)
    return err(EvalError::out_of_budget(projected, memory_budget_bytes_,
                                        {{MEM_CELLS_STORE, new_cells_store},
                                         {MEM_SCORES, new_scores},
                                         {MEM_MATCH_FLAGS, new_match_flags}}));

  // Moved, not copied: a copy costs one allocation per cell (about 600,000
  // for a COCO-val-sized stream), all on the thread that runs the update.
  for (const BatchPair& bp : pairs)
    for (std::uint64_t a = 0; a < A; ++a) {
      // The order matters: index_cell takes the position of the cell just appended.
      cells_.emplace_back(CellKey{bp.k, a, bp.i}, grid.take_pair_cell(bp.pair, a));
      index_cell(CellKey{bp.k, a, bp.i});
    }
  cells_arena_.arena.adopt(grid.take_storage());
  cells_store_ = new_cells_store;
  scores_ = new_scores;
  match_flags_ = new_match_flags;

  // IoUs do not depend on the area range, so they are taken once per category and image, while the
  // metadata below is kept per area range too.
  if (retained_ious_ && grid.has_retained_ious())
    for (const BatchPair& bp : pairs)
      if (auto m = grid.take_pair_iou(bp.pair)) retained_ious_->emplace_back(PairKey{bp.k, bp.i}, std::move(*m));
  if (params_.retain_iou) {
    if (grid.meta_retained())
      for (const BatchPair& bp : pairs)
        for (std::uint64_t a = 0; a < A; ++a)
          if (auto m = grid.take_pair_meta(bp.pair, a))
            cell_meta_.emplace_back(CellKey{bp.k, a, bp.i}, std::move(*m));
    // The whole batch is kept, including detections that gave no cell.
    retained_detections_.insert(retained_detections_.end(), batch.detections().begin(), batch.detections().end());
  }

  const std::uint64_t n = batch.size();
  detections_seen_ = sat_add(detections_seen_, n);
  // n is never negative, so the sum can only overflow upwards.
  detection_tally_ = n > static_cast<std::uint64_t>(INT64_MAX)
                         ? INT64_MAX
                         : saturating_add(detection_tally_, static_cast<std::int64_t>(n));
  // Images count as submitted even if no pair of the grid belonged to them, which also keeps their
  // ground-truth-only cells out of later summaries.
  seen_image_ids_.insert(batch_ids.begin(), batch_ids.end());
  stored_image_indices_.insert(images.begin(), images.end());

  UpdateStats st;
  st.new_detections = n;
  st.new_images = batch_ids.size();
  st.new_cells = pairs.size() * A;
  const std::uint64_t threshold = soft_warn_threshold(memory_budget_bytes_, soft_warn_fraction_);
  // Warns once in the evaluator's life, at the first batch that reaches the threshold. A threshold
  // of 0 is met by the first batch. The flag is set before the hook runs, and the batch is already
  // stored by then.
  if (memory_used_bytes() >= threshold && !soft_warn_triggered_) {
    soft_warn_triggered_ = true;
    st.soft_warn_triggered = true;
    if (soft_warn_hook_) {
      const std::uint64_t used = memory_used_bytes();
      soft_warn_hook_(SoftWarning{used, memory_budget_bytes_, threshold, soft_warn_message(used)});
    }
  }
  return st;
}

// Describes the evaluator by its parity, hashes and axis sizes. The summary ladder is not part of
// it, so evaluators that differ only there produce the same header.
PartialHeader StreamingState::partial_header(KernelKind kind) const {
  PartialHeader h;
  h.paradigm_kind = static_cast<std::uint8_t>(ParadigmKind::Instance);
  h.kernel_kind = static_cast<std::uint32_t>(kind);
  h.parity_mode = static_cast<std::uint8_t>(parity_);
  h.rank_id = rank_id_;
  h.dataset_hash = dataset_.dataset_hash();
  h.params_hash = instance_params_hash(params_, area_rule_);
  h.shape_fingerprint =
      instance_shape_fingerprint(index_.n_categories, index_.n_area_ranges, index_.n_images, params_.retain_iou);
  return h;
}

// Orders ids, cells, metadata and IoUs by key, so that these parts do not depend on the order in
// which batches arrived.
InstancePartialBody StreamingState::partial_body() const {
  // A copy of every stored record, a look every 4,096 of them: a million
  // cells take a second to order and copy.
  CheckpointCountdown countdown(kCheckWork);
  auto by_key = [](auto* x, auto* y) { return x->first < y->first; };
  // Sorting addresses moves pointers instead of whole cells; the cells stay in their lists and are
  // copied once, into the record.
  auto address = [](const auto& e) { return &e; };
  InstancePartialBody b;
  b.detections_seen = detections_seen_;
  b.detection_tally = detection_tally_;
  b.image_ids = sorted_in_pieces(seen_image_ids_);
  // Keys are unique: the stable sorts in pieces give std::sort's order.
  const auto cells = sorted_in_pieces(cells_, by_key, address);
  b.cells.reserve(cells.size());
  for (const auto* e : cells) {
    countdown.spend(kRecordWork);
    b.cells.push_back(cell_record(static_cast<std::uint32_t>(e->first.k), static_cast<std::uint32_t>(e->first.a),
                                  static_cast<std::uint32_t>(e->first.i), e->second));
  }
  if (params_.retain_iou) {
    const auto metas = sorted_in_pieces(cell_meta_, by_key, address);
    auto& out = b.cell_meta.emplace();
    for (const auto* e : metas) {
      countdown.spend(kRecordWork);
      out.push_back(cell_meta_record(static_cast<std::uint32_t>(e->first.k), static_cast<std::uint32_t>(e->first.a),
                                     static_cast<std::uint32_t>(e->first.i), e->second));
    }
    auto& dets = b.detections.emplace();
    dets.reserve(retained_detections_.size());
    // Detections keep their arrival order, unlike the keyed parts.
    for (const auto& d : retained_detections_) {
      countdown.spend(kRecordWork);
      dets.push_back(detection_record(d));
    }
  }
  if (retained_ious_) {
    const auto ious = sorted_in_pieces(*retained_ious_, by_key, address);
    auto& out = b.retained_ious.emplace();
    for (const auto* e : ious) {
      // An IoU matrix can be far larger than a plain record, so its values count towards the next
      // look for a stop.
      countdown.spend(kRecordWork + e->second.values().size());
      out.push_back(iou_record(static_cast<std::uint32_t>(e->first.k), static_cast<std::uint32_t>(e->first.i),
                               e->second));
    }
  }
  return b;
}

namespace {
// The entries of a merge's table, moved into a store list.
template <class List, class Map>
void take_entries(List& out, Map& from) {
  // The entries arrive in the map's own order. That is enough, as partial_body sorts these lists
  // by key when it reads them.
  out.clear();
  out.reserve(from.size());
  for (auto& [key, value] : from) out.emplace_back(key, std::move(value));
}
}  // namespace

// Replaces the stored records with those of a merge and rebuilds what is derived from them: the
// submitted images, their positions and the cell index.
void StreamingState::install(InstanceMergeState&& m) {
  detections_seen_ = m.detections_seen;
  detection_tally_ = m.detection_tally;
  stored_image_indices_.clear();
  seen_image_ids_.clear();
  for (const auto& [id, rank] : m.image_owner) {
    (void)rank;
    // Only the id matters here, not the rank that owned it. Marking it as seen makes a later batch
    // on a merged image fail like any repeat.
    seen_image_ids_.insert(id);
    if (auto it = index_.image_index.find(id); it != index_.image_index.end())
      stored_image_indices_.insert(it->second);
  }
  cells_ = CellList(std::move(m.cells));
  for (auto& block : cell_index_) block.clear();
  // Empty blocks are in order; the loop clears the flag again as soon as a block receives an image
  // smaller than its last. index_cell cannot be used, since the cells are already all in place.
  cell_index_sorted_ = true;
  std::uint64_t at = 0;
  for (const auto& entry : cells_) {
    const CellKey& key = entry.first;
    // A merge keeps only cells inside the axes; the index skips any other.
    if (key.k < index_.n_categories && key.a < index_.n_area_ranges && key.i < index_.n_images) {
      auto& block = cell_index_[key.k * index_.n_area_ranges + key.a];
      if (!block.empty() && block.back().image > key.i) cell_index_sorted_ = false;
      block.push_back(StoredCellRef{key.i, at});
    }
    // Counts skipped entries too, otherwise the positions after one would point at the wrong
    // cells.
    ++at;
  }
  cells_arena_.arena.adopt(std::move(m.arena));
  take_entries(cell_meta_, m.cell_meta);
  // The optional is made anew, which drops the IoUs held before the merge.
  if (params_.retain_iou) take_entries(retained_ious_.emplace(), m.retained_ious);
  retained_detections_ = std::move(m.retained_detections);
}

namespace {

// The evaluator's cell list as accumulation reads it: for each (k, a) the
// stored cells and, for images never submitted, the ground-truth-only cells,
// in image order. Memory follows the occupied cells, never K·A·I.
class StreamCellSource final : public CellSource {
 public:
  using Index = std::vector<std::vector<StoredCellRef>>;
  // `index` must be sorted by image in every block.
  StreamCellSource(const StreamingState::CellList& cells, const Index& index,
                   const std::unordered_set<std::uint64_t>& stored, const EvalGrid* gt_only, std::uint64_t K,
                   std::uint64_t A, std::uint64_t I)
      : cells_(cells), index_(index), gt_only_(gt_only), stored_(stored), a_(A), size_(K * A * I) {}
  // The size of the full grid the source stands for, not the number of stored cells.
  std::size_t size() const override { return size_; }
  // Merges two lists in image order, relying on for_each_cell to visit images in ascending order.
  // With stored images 2 and 5 and ground-truth cells for 0, 2, 3 and 7, the output is 0, 2, 3, 5,
  // 7, where 2 and 5 come from the stream.
  void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const override {
    out.clear();
    const std::size_t b = k * a_ + a;
    if (b >= index_.size()) return;
    const auto& mine = index_[b];
    std::size_t j = 0;
    auto flush_until = [&](std::uint64_t limit) {
      while (j < mine.size() && mine[j].image < limit) out.push_back(GridCellSource::view(cells_[mine[j++].at].second));
    };
    if (gt_only_ && k < gt_only_->n_categories() && a < gt_only_->n_area_ranges()) {
      gt_only_->for_each_cell(k, a, [&](std::size_t i, const PerImageEval& c) {
        // A submitted image is represented by its stored cells; adding its ground-truth-only cell
        // would count its ground truth twice.
        if (stored_.count(i)) return;
        flush_until(i);
        out.push_back(GridCellSource::view(c));
      });
    }
    // Emits the stored images past the last ground-truth-only one, or the whole block when there
    // is no such grid.
    flush_until(~std::uint64_t{0});
  }

 private:
  // Held by reference, so the evaluator must outlive the source and stay unchanged while it is
  // read.
  const StreamingState::CellList& cells_;
  const Index& index_;
  const EvalGrid* gt_only_;
  const std::unordered_set<std::uint64_t>& stored_;
  std::size_t a_;
  std::size_t size_;
};

}  // namespace

Result<Summary, EvalError> StreamingState::summarize_cells(const EvalGrid* gt_only, bool keypoints,
                                                           Accumulated* accumulated_out) const {
  // A const method cannot sort the index itself, so the caller has to run sort_cell_index after
  // the last change. Unsorted blocks would break the merge by image without any other sign.
  if (!cell_index_sorted_) throw std::logic_error("summarize_cells: the cell index is not sorted");
  const StreamCellSource source(cells_, cell_index_, stored_image_indices_, gt_only, index_.n_categories,
                                index_.n_area_ranges, index_.n_images);
  return summarize_source(source, keypoints, accumulated_out);
}

// Copies the stored cells into lists per category and area range, leaving the evaluator as it is.
// The sort is what the binary search of StreamCellList::cell depends on.
StreamCellList StreamingState::build_cell_grid() const {
  const std::uint64_t K = index_.n_categories, A = index_.n_area_ranges, I = index_.n_images;
  StreamCellList out(K, A, I);
  for (const auto& [key, cell] : cells_)
    if (key.k < K && key.a < A && key.i < I) out.by_ka_[key.k * A + key.a].emplace_back(key.i, cell);
  for (auto& v : out.by_ka_)
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

StreamCellList StreamingState::cells_with_gt_only(const EvalGrid* gt_only) const {
  StreamCellList out = build_cell_grid();
  // Once as many images are submitted as the dataset has, no ground-truth-only cell can be
  // missing.
  if (gt_only == nullptr || stored_image_indices_.size() >= index_.n_images) return out;
  // The smaller of the two axes keeps both sides in range. The block index below still multiplies
  // by the evaluator's own area count, since that is how the lists were laid out.
  const std::uint64_t K = std::min<std::uint64_t>(index_.n_categories, gt_only->n_categories());
  const std::uint64_t A = std::min<std::uint64_t>(index_.n_area_ranges, gt_only->n_area_ranges());
  for (std::uint64_t k = 0; k < K; ++k)
    for (std::uint64_t a = 0; a < A; ++a) {
      auto& v = out.by_ka_[k * index_.n_area_ranges + a];
      // Marks the end of the stored cells. Both halves are in image order, so merging them at this
      // point restores the order of the whole list without a full sort.
      const std::size_t before = v.size();
      gt_only->for_each_cell(k, a, [&](std::size_t i, const PerImageEval& c) {
        if (i < index_.n_images && !stored_image_indices_.count(i)) v.emplace_back(i, c);
      });
      if (v.size() != before)
        std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(before), v.end(),
                           [](const auto& x, const auto& y) { return x.first < y.first; });
    }
  return out;
}

// Accumulates the cells and turns them into summary lines. Detection needs one accumulation;
// keypoints run a second one, because the tables handed out and the lines use different ladders.
Result<Summary, EvalError> StreamingState::summarize_source(const CellSource& source, bool keypoints,
                                                            Accumulated* accumulated_out) const {
  // The one-shot summary's accumulation and lines, on the evaluator's ladder.
  AccumulateParams ap;
  ap.iou_thresholds = params_.iou_thresholds;
  ap.recall_thresholds = default_recall_thresholds();
  ap.max_dets = accumulated_ladder();
  ap.n_categories = index_.n_categories;
  ap.n_area_ranges = index_.n_area_ranges;
  ap.n_images = index_.n_images;
  ap.stop_at_first_unreached = parity_ == ParityMode::Strict;
  // Called on a pool's worker (a background worker's private pool), the
  // categories spread over that pool; the result does not depend on it.
  ThreadPool* pool = nullptr;
  // Outside a pool's worker the pointer stays null and no pool is handed on.
  if (auto w = current_worker()) pool = w->pool;
  TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, accumulate(source, ap, pool));
  Summary s;
  if (!keypoints) {
    TOLMARK_ASSIGN_OR_RETURN(s, summarize_detection(acc, params_.iou_thresholds, ladder_, parity_, pool));
  } else {
    // Only the ladder differs from the first run, so both see the same thresholds, axes and
    // parity.
    AccumulateParams kp = ap;
    kp.max_dets = ladder_;
    TOLMARK_ASSIGN_OR_RETURN(Accumulated on_ladder, accumulate(source, kp, pool));
    const std::vector<StatRequest> requests = keypoints_requests(parity_);
    TOLMARK_ASSIGN_OR_RETURN(s, summarize(on_ladder, requests, params_.iou_thresholds, ladder_, pool));
  }
  // Moved last, as the detection lines are read from it above. On an error the caller's object is
  // left untouched.
  if (accumulated_out) *accumulated_out = std::move(acc);
  return s;
}

}  // namespace tolmark
