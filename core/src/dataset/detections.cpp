#include "core/src/dataset/detections.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/src/base/text.hpp"
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include "core/src/mask/rle.hpp"

namespace tolmark {

CocoDetections::CocoDetections(DetectionList detections, ThreadPool* pool) {
  auto index = std::make_shared<Index>();
  index->by_image_category = ImageCategoryPositions::build(
      detections.size(),
      [&](std::size_t p) { return IdPair{detections[p].image_id, detections[p].category_id}; },
      pool);
  detections_ = std::make_shared<const DetectionList>(std::move(detections));
  index_ = std::move(index);
}

CocoDetections::CocoDetections(DetectionList detections,
                               std::span<const IdPair> keys, ThreadPool* pool)
    : CocoDetections(std::move(detections), keys, pool, false) {}

namespace {
// Drops a plain list's records without their destructors.
struct DropPlainList {
  void operator()(const DetectionList* d) const {
    DropPlainRecords guard(true);
    delete d;
  }
};
}  // namespace

CocoDetections::CocoDetections(DetectionList detections, std::span<const IdPair> keys, ThreadPool* pool,
                               bool plain) {
  auto index = std::make_shared<Index>();
  index->by_image_category = ImageCategoryPositions::from_keys(keys, pool);
  if (plain) {
    detections_ = std::shared_ptr<const DetectionList>(new DetectionList(std::move(detections)), DropPlainList{});
  } else {
    detections_ = std::make_shared<const DetectionList>(std::move(detections));
  }
  index_ = std::move(index);
}

std::span<const std::uint64_t> CocoDetections::det_indices(
    std::int64_t image_id, std::optional<std::int64_t> category_id) const {
  if (category_id) return index_->by_image_category.positions(IdPair{image_id, *category_id});
  return index_->by_image_category.images().positions(image_id);
}

namespace {

std::uint64_t foreground_sum(std::span<const std::uint32_t> runs) {
  std::uint64_t s = 0;
  for (std::size_t i = 1; i < runs.size(); i += 2) s += runs[i];
  return s;
}

// The runs of an RLE segmentation, decoding a compressed string into
// `scratch`.
Result<std::span<const std::uint32_t>, EvalError> rle_runs(const SegmentationRle& rle,
                                                            std::vector<std::uint32_t>& scratch) {
  if (const RleText* s = rle.counts.compressed()) {
    auto decoded = mask::decode_coco_rle_string(*s);
    TOLMARK_RETURN_IF_ERROR(decoded, EvalError::mask);
    scratch = std::move(decoded).value();
    return std::span<const std::uint32_t>(scratch);
  }
  const RunList& runs = *rle.counts.runs();
  if (!runs) return std::span<const std::uint32_t>();
  return std::span<const std::uint32_t>(*runs);
}

std::string mask_rule_error(std::int64_t id, std::int64_t image_id, std::string_view reason) {
  std::string s = "DT id=" + std::to_string(id);
  s += " on image ";
  s += std::to_string(image_id);
  s += ": dt_area=\"mask\" requires an RLE `segmentation` (maskUtils.area does not take ";
  s += reason;
  s += ")";
  return s;
}

// A record that does not fit the way its list's first record asks the list
// to be read (`rule`, resolved).
std::string first_record_error(std::int64_t id, std::int64_t image_id, std::string_view what, DtArea rule) {
  std::string s = "DT id=" + std::to_string(id);
  s += " on image ";
  s += std::to_string(image_id);
  s += " ";
  s += what;
  s += "; strict parity reads a result list as the reference's result loader does, the way its first detection "
       "asks, and that one has ";
  switch (rule) {
    case DtArea::FirstKeypoints:
      s += "keypoints and neither a `bbox` nor a `segmentation`: every detection needs `keypoints`, whose extent "
           "gives its box and area";
      break;
    case DtArea::FirstMask:
      s += "a `segmentation` and no `bbox`: every detection needs an RLE `segmentation`, whose pixel count is its "
           "area";
      break;
    default:
      s += "a `bbox`: every detection needs one, whose width x height is its area";
      break;
  }
  return s;
}

// NumPy's min and max: a NaN anywhere is the result.
double nan_min(double a, double b) { return (std::isnan(a) || a < b) ? a : b; }
double nan_max(double a, double b) { return (std::isnan(a) || a > b) ? a : b; }

// The extent box and its area from flat (x, y, v) keypoints, as the
// reference's result loader derives them; with `float32` (keypoints that
// are float32 numbers) the differences and the product in float32, as
// NumPy computes them there.
bool keypoint_box(const std::vector<double>& kp, Bbox& box, double& area, bool float32 = false) {
  if (kp.size() < 2) return false;
  double x0 = kp[0], x1 = kp[0], y0 = kp[1], y1 = kp[1];
  for (std::size_t i = 3; i < kp.size(); i += 3) {
    x0 = nan_min(x0, kp[i]);
    x1 = nan_max(x1, kp[i]);
  }
  for (std::size_t i = 4; i < kp.size(); i += 3) {
    y0 = nan_min(y0, kp[i]);
    y1 = nan_max(y1, kp[i]);
  }
  if (float32) {
    const float w = static_cast<float>(x1) - static_cast<float>(x0);
    const float h = static_cast<float>(y1) - static_cast<float>(y0);
    box = {x0, y0, w, h};
    area = w * h;
    return true;
  }
  const double w = x1 - x0;
  const double h = y1 - y0;
  box = {x0, y0, w, h};
  area = w * h;
  return true;
}

// Width times height; for a float32 box in float32, as NumPy multiplies two
// float32 numbers.
double box_area(const Bbox& b, bool float32) {
  if (float32) return static_cast<float>(b[2]) * static_cast<float>(b[3]);
  return b[2] * b[3];
}

}  // namespace

Bbox rle_tight_box(std::span<const std::uint32_t> runs, std::uint32_t h, std::uint32_t w) {
  // A trailing background run adds nothing. Each non-empty foreground run
  // contributes its first and last pixel, and a run that crosses a column
  // spans every row. A list without such a run keeps the reference's
  // starting extremes (x w, y h) and gives its wrapped-around sizes.
  const std::size_t m = runs.size() / 2 * 2;
  if (m == 0 || h == 0) return {0, 0, 0, 0};
  // Pixel positions are taken in 32 bits, wrapping as the reference's do.
  std::uint32_t xs = w, ys = h, xe = 0, ye = 0;
  std::uint32_t cc = 0;
  for (std::size_t j = 0; j < m; j += 2) {
    cc += runs[j];
    const std::uint32_t fg = runs[j + 1];
    if (fg == 0) continue;
    const std::uint32_t first = cc;
    cc += fg;
    const std::uint32_t last = cc - 1;
    const std::uint32_t y0 = first % h, x0 = first / h;
    const std::uint32_t y1 = last % h, x1 = last / h;
    if (x0 < x1) {
      ys = 0;
      ye = h - 1;
    }
    xs = std::min({xs, x0, x1});
    xe = std::max({xe, x0, x1});
    ys = std::min({ys, y0, y1});
    ye = std::max({ye, y0, y1});
  }
  return {static_cast<double>(xs), static_cast<double>(ys),
          static_cast<double>(static_cast<std::uint32_t>(xe - xs + 1)),
          static_cast<double>(static_cast<std::uint32_t>(ye - ys + 1))};
}

DtArea resolve_dt_area(DtArea rule, const DetectionInput& first) {
  if (rule != DtArea::FirstRecord) return rule;
  // The reference tests the first record for a box, then a segmentation,
  // then keypoints; a record with none is read as a box record here, and
  // fails as one.
  if (first.bbox) return DtArea::FirstBox;
  if (first.segmentation) return DtArea::FirstMask;
  if (first.keypoints) return DtArea::FirstKeypoints;
  return DtArea::FirstBox;
}

Result<std::optional<std::uint64_t>, EvalError> segmentation_rle_area(const Segmentation& seg) {
  const SegmentationRle* rle = seg.rle();
  if (!rle) return std::optional<std::uint64_t>();
  std::vector<std::uint32_t> scratch;
  TOLMARK_ASSIGN_OR_RETURN(auto runs, rle_runs(*rle, scratch));
  return std::optional<std::uint64_t>(foreground_sum(runs));
}

EvalError non_finite_score(std::size_t index, double score, std::int64_t image_id) {
  return EvalError::non_finite("detection score (" + format_f64(score) + ") on image " + std::to_string(image_id),
                               "detections[" + std::to_string(index) + "].score");
}

Status<EvalError> validate_detection(DetectionInput& in, DtArea dt_area, std::int64_t auto_id,
                                     CocoDetection& d, std::vector<std::uint32_t>& scratch,
                                     std::optional<std::size_t> index) {
  if (!std::isfinite(in.score))
    return err(index ? non_finite_score(*index, in.score, in.image_id) : EvalError::non_finite("detection score"));
  d.id = in.id ? *in.id : auto_id;
  d.image_id = in.image_id;
  d.category_id = in.category_id;
  d.score = in.score;

  if (dt_area == DtArea::FirstRecord) dt_area = resolve_dt_area(dt_area, in);
  // A record without a box derives it as the reference's result loader
  // does: the tight box and pixel area of an RLE segmentation, else the
  // extent of the keypoints. A list read by its keypoints takes their
  // extent whatever box it was given.
  std::optional<double> derived_area;
  if (dt_area == DtArea::FirstKeypoints) {
    double a = 0;
    if (!in.keypoints || !keypoint_box(*in.keypoints, d.bbox, a, in.float32_keypoints))
      return err(EvalError::invalid_annotation(first_record_error(
          d.id, d.image_id, in.keypoints ? "has fewer than 2 values in `keypoints`" : "has no `keypoints`",
          dt_area)));
    derived_area = a;
  } else if (in.bbox) {
    // A NaN box would compare as a perfect match in the IoU kernels.
    for (std::size_t j = 0; j < 4; ++j) {
      if (!std::isfinite((*in.bbox)[j]))
        return err(EvalError::non_finite("detection bbox[" + std::to_string(j) + "] (" + format_f64((*in.bbox)[j]) +
                                         ") of DT id=" + std::to_string(d.id) + " on image " +
                                         std::to_string(d.image_id)));
    }
    d.bbox = *in.bbox;
  } else if (dt_area == DtArea::FirstBox) {
    return err(EvalError::invalid_annotation(first_record_error(d.id, d.image_id, "has no `bbox`", dt_area)));
  } else if (in.segmentation && in.segmentation->rle()) {
    TOLMARK_ASSIGN_OR_RETURN(auto runs, rle_runs(*in.segmentation->rle(), scratch));
    const auto& size = in.segmentation->rle()->size;
    d.bbox = rle_tight_box(runs, size[0], size[1]);
    derived_area = static_cast<double>(foreground_sum(runs));
  } else if (in.keypoints && !in.keypoints->empty()) {
    double a = 0;
    if (!keypoint_box(*in.keypoints, d.bbox, a))
      return err(EvalError::json(JsonError{"missing field `bbox`", 0, 0}));
    derived_area = a;
  } else {
    return err(EvalError::json(JsonError{"missing field `bbox`", 0, 0}));
  }

  switch (dt_area) {
    case DtArea::Bbox:
      d.area = derived_area ? *derived_area : d.bbox[2] * d.bbox[3];
      break;
    case DtArea::FirstRecord:  // resolved above
    case DtArea::FirstBox:
      d.area = box_area(d.bbox, in.float32_box);
      break;
    case DtArea::FirstKeypoints:
      d.area = *derived_area;
      break;
    case DtArea::FirstMask: {
      const bool polygons = in.segmentation && !in.segmentation->rle();
      if (!in.segmentation || polygons)
        return err(EvalError::invalid_annotation(first_record_error(
            d.id, d.image_id, polygons ? "has a polygon `segmentation`" : "has no `segmentation`", dt_area)));
      // The mask's pixel count even when the box was given (the derived
      // area, when there was none, is that count already).
      if (derived_area) {
        d.area = *derived_area;
      } else {
        TOLMARK_ASSIGN_OR_RETURN(auto area, segmentation_rle_area(*in.segmentation));
        d.area = static_cast<double>(*area);
      }
      break;
    }
    case DtArea::Supplied:
      d.area = in.area ? *in.area : derived_area ? *derived_area : d.bbox[2] * d.bbox[3];
      break;
    case DtArea::Mask: {
      if (!in.segmentation)
        return err(EvalError::invalid_annotation(
            mask_rule_error(d.id, d.image_id, "a missing segmentation")));
      TOLMARK_ASSIGN_OR_RETURN(auto area, segmentation_rle_area(*in.segmentation));
      if (!area)
        return err(EvalError::invalid_annotation(mask_rule_error(d.id, d.image_id, "polygons")));
      d.area = static_cast<double>(*area);
      break;
    }
  }
  // Packed: a load's records then hold no heap block of their own.
  if (in.segmentation)
    d.segmentation.emplace_packed(std::move(*in.segmentation));
  else
    d.segmentation.reset();
  if (in.keypoints)
    d.keypoints.emplace_packed(std::move(*in.keypoints));
  else
    d.keypoints.reset();
  d.num_keypoints = in.num_keypoints;
  return Unit{};
}

Result<CocoDetections, EvalError> validate_detections(std::vector<DetectionInput> inputs,
                                                      DtArea dt_area, std::int64_t* next_auto_id, DtIds ids) {
  DetectionList out;
  out.reserve(inputs.size());
  std::int64_t next_id = next_auto_id != nullptr ? *next_auto_id : 1;
  std::vector<std::uint32_t> scratch;
  if (!inputs.empty()) dt_area = resolve_dt_area(dt_area, inputs.front());
  // A list of a million records takes a tenth of a second: counted down to
  // a checkpoint.
  CheckpointCountdown countdown(kCheckWork);
  for (DetectionInput& in : inputs) {
    countdown.spend(kRecordWork);
    if (ids == DtIds::Numbered) in.id.reset();
    TOLMARK_RETURN_IF_ERROR(validate_detection(in, dt_area, next_id, out.emplace_back(), scratch));
    if (!in.id) ++next_id;
  }
  if (next_auto_id != nullptr) *next_auto_id = next_id;
  return CocoDetections(std::move(out));
}

namespace {

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes).
// Only blocks of 32 MiB and more, which are block-cache mappings of their
// own: the advice stays with the mapping while the cache keeps it, for the
// next big list. For the 48 MB record list of a 500,000-detection file in
// fresh memory the kernel's share of the load is then a quarter, against
// about a third in small pages.
void advise_huge_pages(const void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < (std::size_t{32} << 20)) return;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  // Advice only: where it is refused the list is used as it is.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

void reserve_detection_lists(DetectionList& out, DetectionKeys& keys, std::size_t n) {
  out.reserve(n);
  keys.reserve(n);
  advise_huge_pages(out.data(), out.capacity() * sizeof(CocoDetection));
  advise_huge_pages(keys.data(), keys.capacity() * sizeof(IdPair));
}

void sort_by_score_desc(std::span<std::uint64_t> positions,
                        const DetectionList& detections) {
  auto before = [&](std::uint64_t a, std::uint64_t b) {
    return detections[a].score > detections[b].score;
  };
  if (positions.size() <= 20) {
    for (std::size_t i = 1; i < positions.size(); ++i) {
      const std::uint64_t v = positions[i];
      std::size_t j = i;
      while (j > 0 && before(v, positions[j - 1])) {
        positions[j] = positions[j - 1];
        --j;
      }
      positions[j] = v;
    }
    return;
  }
  std::stable_sort(positions.begin(), positions.end(), before);
}

namespace {

// The LVIS API's numbers for the images `image_ids` (each an entry of
// `groups`): its result loader keeps the images in the order of their first
// detection, so an image's first kept detection takes 1 + the count kept of
// the images whose first detection comes before its own.
std::vector<std::int64_t> lvis_bases(const ImagePositions& groups, std::span<const std::int64_t> image_ids,
                                     std::uint64_t cap) {
  std::vector<std::pair<std::uint64_t, std::size_t>> firsts;
  firsts.reserve(image_ids.size());
  for (std::size_t g = 0; g < image_ids.size(); ++g) firsts.emplace_back(groups.positions(image_ids[g]).front(), g);
  std::sort(firsts.begin(), firsts.end());
  std::vector<std::int64_t> base(image_ids.size(), 0);
  std::int64_t before = 1;
  for (const auto& [first, g] : firsts) {
    base[g] = before;
    before += static_cast<std::int64_t>(std::min<std::uint64_t>(groups.positions(image_ids[g]).size(), cap));
  }
  return base;
}

}  // namespace

CocoDetections limit_detections_per_image(const CocoDetections& dets, std::int64_t cap, DtIds ids) {
  if (cap < 0) {
    if (ids == DtIds::Given) return dets;
    // No cap: the loader keeps the list as it is; its numbers are 1..N.
    cap = std::numeric_limits<std::int64_t>::max();
  }
  const auto& all = dets.detections();
  const ImagePositions& groups = dets.by_image();
  std::vector<std::int64_t> image_ids;
  image_ids.reserve(groups.size());
  for (const auto& g : groups) image_ids.push_back(g.first);
  std::sort(image_ids.begin(), image_ids.end());

  const std::uint64_t ucap = static_cast<std::uint64_t>(cap);
  const std::uint64_t n_images = image_ids.size();
  std::uint64_t room = all.size();
  if (n_images == 0 || ucap <= std::numeric_limits<std::uint64_t>::max() / n_images)
    room = std::min<std::uint64_t>(room, ucap * n_images);
  DetectionList kept;
  kept.reserve(room);
  std::vector<std::uint64_t> list;
  if (ids == DtIds::Given) {
    for (std::int64_t image_id : image_ids) {
      auto group = groups.positions(image_id);
      list.assign(group.begin(), group.end());
      if (list.size() >= 2) sort_by_score_desc(list, all);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(list.size(), ucap));
      for (std::size_t i = 0; i < take; ++i) kept.push_back(all[list[i]]);
    }
    return CocoDetections(std::move(kept));
  }
  // Numbered: the same detections in the same order, each numbered by its
  // place in the LVIS loader's list. Places within the image are sorted
  // (the same stable order by score), so that an image under the cap
  // numbers its detections by place, in input order.
  const std::vector<std::int64_t> base = lvis_bases(groups, image_ids, ucap);
  for (std::size_t g = 0; g < image_ids.size(); ++g) {
    auto group = groups.positions(image_ids[g]);
    list.resize(group.size());
    for (std::size_t j = 0; j < group.size(); ++j) list[j] = j;
    auto before = [&](std::uint64_t a, std::uint64_t b) { return all[group[a]].score > all[group[b]].score; };
    if (list.size() <= 20) {
      // As `sort_by_score_desc` sorts a short list.
      for (std::size_t i = 1; i < list.size(); ++i) {
        const std::uint64_t v = list[i];
        std::size_t j = i;
        for (; j > 0 && before(v, list[j - 1]); --j) list[j] = list[j - 1];
        list[j] = v;
      }
    } else {
      std::stable_sort(list.begin(), list.end(), before);
    }
    const bool over = group.size() > ucap;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(list.size(), ucap));
    for (std::size_t i = 0; i < take; ++i) {
      kept.push_back(all[group[list[i]]]);
      kept.back().id = base[g] + static_cast<std::int64_t>(over ? i : list[i]);
    }
  }
  return CocoDetections(std::move(kept));
}

}  // namespace tolmark
