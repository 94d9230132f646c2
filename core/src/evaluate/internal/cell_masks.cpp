#include "core/src/evaluate/internal/cell_masks.hpp"

#include <string>
#include <utility>

#include "core/src/base/cancel.hpp"
#include "core/src/mask/polygon.hpp"

namespace tolmark {

namespace {

std::string no_segmentation_message(std::int64_t id, std::int64_t image_id) {
  return std::string("DT") + " id=" + std::to_string(id) + " on image " + std::to_string(image_id) +
         " has no `segmentation` field; segm eval in corrected mode requires one on every entry. pycocotools "
         "synthesizes a bbox-rectangle polygon here (quirks J2/J6); pass parity_mode=\"strict\" to opt into that "
         "behavior.";
}

Result<mask::Rle, EvalError> from_polygons(const PolygonList& polys, std::uint32_t h, std::uint32_t w) {
  auto r = mask::Rle::from_polygons(polys, h, w);
  TOLMARK_RETURN_IF_ERROR(r, EvalError::mask);
  return std::move(r).value();
}

// A run-length segmentation declares its image's size.
Status<EvalError> check_declared_size(const SegmentationRle& rle, std::uint32_t height, std::uint32_t width) {
  if (rle.size[0] == height && rle.size[1] == width) return Unit{};
  return err(EvalError::dimension_mismatch("segmentation declares size [" + std::to_string(rle.size[0]) + ", " +
                                           std::to_string(rle.size[1]) + "] but image is [" +
                                           std::to_string(height) + ", " + std::to_string(width) + "]"));
}

// Runs that do not add up to the image's pixels are no mask of that image:
// pycocotools reads them as they stand, past the image too, and never
// returns from two overlapping masks whose totals differ; corrected parity
// refuses them (clipped, [0, 20000] on a 100 x 100 image would meet a
// 20 x 20 ground truth at 0.04).
Status<EvalError> check_run_total(const char* who, std::int64_t id, const ImageMeta& image, std::uint64_t total) {
  const std::uint64_t pixels = std::uint64_t{image.height} * image.width;
  if (total == pixels) return Unit{};
  return err(EvalError::invalid_annotation(
      std::string(who) + " id=" + std::to_string(id) + " on image " + std::to_string(image.id) +
      ": its RLE `segmentation` counts add up to " + std::to_string(total) + " pixels, but the image has " +
      std::to_string(pixels) + " (" + std::to_string(image.height) + " x " + std::to_string(image.width) +
      "); corrected mode requires runs that cover the image exactly. pycocotools reads such counts as they "
      "stand; pass parity_mode=\"strict\" to opt into that behavior."));
}

// The total check of a row just built from `seg`, in corrected parity.
Status<EvalError> check_row_total(const Segmentation& seg, const mask::Rle& rle, ParityMode parity, const char* who,
                                  std::int64_t id, const ImageMeta& image) {
  if (parity != ParityMode::Corrected || seg.rle() == nullptr) return Unit{};
  return check_run_total(who, id, image, mask::run_total(rle.counts()));
}

}  // namespace

Result<mask::Rle, EvalError> check_segmentation_size(const Segmentation& seg, std::uint32_t height,
                                                     std::uint32_t width, mask::RunArray* runs) {
  if (const auto* polys = seg.polygons()) return from_polygons(*polys, height, width);
  const SegmentationRle& rle = *seg.rle();
  TOLMARK_RETURN_IF_ERROR(check_declared_size(rle, height, width));
  if (const RleText* s = rle.counts.compressed()) {
    if (runs != nullptr) {
      auto d = mask::decode_coco_rle_string_into(*s, *runs);
      TOLMARK_RETURN_IF_ERROR(d, EvalError::mask);
      // Borrowed: an owner-less pointer to the caller's array.
      return mask::Rle::from_shared(height, width, mask::SharedRuns(mask::SharedRuns(), runs));
    }
    auto r = mask::Rle::from_coco_string(*s, height, width);
    TOLMARK_RETURN_IF_ERROR(r, EvalError::mask);
    return std::move(r).value();
  }
  return mask::Rle::from_shared(height, width, *rle.counts.runs());
}

Result<mask::Rle, EvalError> check_segmentation_size(const Segmentation& seg, std::uint32_t height,
                                                     std::uint32_t width) {
  return check_segmentation_size(seg, height, width, nullptr);
}

Result<MaskRow, EvalError> dt_segmentation_to_rle(const CocoDetection& d, const ImageMeta& image,
                                                  ParityMode parity, mask::RunArray* runs) {
  MaskRow row;
  row.id = d.id;
  if (d.segmentation) {
    TOLMARK_ASSIGN_OR_RETURN(row.rle, check_segmentation_size(*d.segmentation, image.height, image.width, runs));
    TOLMARK_RETURN_IF_ERROR(check_row_total(*d.segmentation, row.rle, parity, "DT", d.id, image));
    row.past_image = parity == ParityMode::Strict;
    return row;
  }
  if (parity == ParityMode::Corrected)
    return err(EvalError::invalid_annotation(no_segmentation_message(d.id, image.id)));
  // The reference gives a box-only result the rectangle of its box.
  const double x = d.bbox[0], y = d.bbox[1], x2 = d.bbox[0] + d.bbox[2], y2 = d.bbox[1] + d.bbox[3];
  const PolygonList rect{{x, y, x, y2, x2, y2, x2, y}};
  TOLMARK_ASSIGN_OR_RETURN(row.rle, from_polygons(rect, image.height, image.width));
  return row;
}

Result<MaskRow, EvalError> gt_segmentation_to_rle(const CocoAnnotation& a, std::uint64_t position,
                                                  const ImageMeta& image, ParityMode parity) {
  // Refused in both modes: pycocotools fails on such a ground truth too
  // (it reads `segmentation` unconditionally), so there is no mode to offer.
  if (!a.segmentation)
    return err(EvalError::invalid_annotation("GT id=" + std::to_string(a.id) + " on image " +
                                             std::to_string(image.id) +
                                             " has no `segmentation` field; segm eval requires one on every "
                                             "ground truth, in either parity_mode"));
  MaskRow row;
  TOLMARK_ASSIGN_OR_RETURN(row.rle, check_segmentation_size(*a.segmentation, image.height, image.width));
  TOLMARK_RETURN_IF_ERROR(check_row_total(*a.segmentation, row.rle, parity, "GT", a.id, image));
  row.past_image = parity == ParityMode::Strict;
  row.id = a.id;
  row.crowd = a.iscrowd;
  row.position = position;
  return row;
}

namespace {

// Masks converted between two looks at a stop: about a millisecond.
constexpr std::size_t kMasksPerCheck = 512;

Status<EvalError> dt_rows(const DetectionList& dets, std::span<const std::size_t> positions,
                          const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out,
                          std::vector<mask::RunArray>* runs) {
  out.clear();
  // Sized before any row borrows an element.
  if (runs != nullptr && runs->size() < positions.size()) runs->resize(positions.size());
  // A mask read or drawn takes a few microseconds: a look at a stop between
  // blocks of kMasksPerCheck, since one image can hold a hundred thousand.
  for (std::size_t j = 0; j < positions.size(); ++j) {
    if (j % kMasksPerCheck == 0 && j != 0) throw_if_cancelled();
    auto r = dt_segmentation_to_rle(dets[positions[j]], image, parity, runs != nullptr ? &(*runs)[j] : nullptr);
    if (!r.ok()) {
      out.clear();
      return err(std::move(r).error());
    }
    out.push_back(std::move(r).value());
  }
  return Unit{};
}

}  // namespace

Status<EvalError> cell_dt_rles(const DetectionList& dets, std::span<const std::size_t> positions,
                               const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out) {
  return dt_rows(dets, positions, image, parity, out, nullptr);
}

Status<EvalError> cell_dt_rles(const DetectionList& dets, std::span<const std::size_t> positions,
                               const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out,
                               std::vector<mask::RunArray>& runs) {
  return dt_rows(dets, positions, image, parity, out, &runs);
}

Status<EvalError> check_cell_dts(const DetectionList& dets, std::span<const std::size_t> positions,
                                 const ImageMeta& image, ParityMode parity, mask::RunArray& scratch) {
  for (const std::size_t p : positions) {
    const CocoDetection& d = dets[p];
    const SegmentationRle* rle = d.segmentation ? d.segmentation->rle() : nullptr;
    const RleText* text = rle != nullptr ? rle->counts.compressed() : nullptr;
    if (text == nullptr) {
      // Polygons, run lists and box-only results: as rarely found in result
      // files as they are cheap next to a string; built and dropped.
      TOLMARK_RETURN_IF_ERROR(dt_segmentation_to_rle(d, image, parity));
      continue;
    }
    TOLMARK_RETURN_IF_ERROR(check_declared_size(*rle, image.height, image.width));
    if (parity == ParityMode::Corrected) {
      // The total comes with the check's own pass (its blocks sum their
      // chains), not a second walk over decoded runs.
      auto total = mask::check_coco_rle_string_total(*text, scratch);
      TOLMARK_RETURN_IF_ERROR(total, EvalError::mask);
      TOLMARK_RETURN_IF_ERROR(check_run_total("DT", d.id, image, total.value()));
      continue;
    }
    auto c = mask::check_coco_rle_string(*text, scratch);
    TOLMARK_RETURN_IF_ERROR(c, EvalError::mask);
  }
  return Unit{};
}

Status<EvalError> cell_gt_rles(const std::vector<CocoAnnotation>& anns, std::span<const std::uint64_t> positions,
                               const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out) {
  out.clear();
  for (std::uint64_t p : positions) {
    auto r = gt_segmentation_to_rle(anns[p], p, image, parity);
    if (!r.ok()) {
      out.clear();
      return err(std::move(r).error());
    }
    out.push_back(std::move(r).value());
  }
  return Unit{};
}

Status<EvalError> cell_gt_segm_rows(const std::vector<CocoAnnotation>& anns, std::span<const std::uint64_t> positions,
                                    const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out) {
  out.clear();
  const std::uint64_t pixels = std::uint64_t{image.height} * image.width;
  const bool deferrable = pixels != 0 && pixels <= 0xFFFFFFFFull;
  for (std::uint64_t p : positions) {
    const CocoAnnotation& a = anns[p];
    const PolygonList* polys = a.segmentation ? a.segmentation->polygons() : nullptr;
    if (deferrable && polys != nullptr && polys->size() == 1) {
      auto v = mask::validate_polygons(*polys);
      if (!v.ok()) {
        out.clear();
        return err(EvalError::mask(std::move(v).error()));
      }
      MaskRow row;
      row.rle = mask::Rle::from_shared(image.height, image.width, nullptr);
      row.id = a.id;
      row.crowd = a.iscrowd;
      row.position = p;
      row.polygon = (*polys)[0];
      out.push_back(std::move(row));
      continue;
    }
    auto r = gt_segmentation_to_rle(a, p, image, parity);
    if (!r.ok()) {
      out.clear();
      return err(std::move(r).error());
    }
    out.push_back(std::move(r).value());
  }
  return Unit{};
}

}  // namespace tolmark
