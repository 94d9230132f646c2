/*
 * Compares each image's capped detections with all of its ground truths, whatever their
 * categories, by box, mask or mask boundary. Each similarity entry builds a fill callback and
 * hands it to cross_class_pass, which walks the images by ascending id, orders the detections,
 * checks the categories and allocates the matrix that the callback writes. The two mask entries
 * share mask_fill and differ only in the kernel they give it. Results are keyed by an image's
 * rank, not its id, and tide_image_order gives the id at each rank.
 */
#include "core/src/tide/cross_class.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/stable_order.hpp"
#include "core/src/evaluate/internal/cell_masks.hpp"
#include "core/src/parity/ordering.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/matrix.hpp"
#include "core/src/similarity/segm.hpp"
#include "core/src/tide/confusion.hpp"

namespace tolmark {
namespace {

using similarity::MatrixView;

// The dataset's image records, stable by ascending id.
std::vector<std::size_t> image_records(const Dataset& ds) {
  const auto& images = ds.images();
  return stable_argsort(images.size(), [&](std::size_t a, std::size_t b) { return images[a].id < images[b].id; });
}

// One image's G x D block (ground truths as rows) is written through a
// column-major view of the D x G matrix: the stored transpose costs no copy.
template <class Fill>
Result<CrossClassIous, EvalError> cross_class_pass(const Dataset& ds, const CocoDetections& dets, std::size_t cap,
                                                   ThreadPool* pool, const Fill& fill) {
  const CategoryIndex index(ds);
  const std::vector<std::size_t> recs = image_records(ds);
  const auto& anns = ds.annotations();
  const auto& det_list = dets.detections();
  // Sized before the parallel map so that each task writes only its own slot and the outer vector
  // never reallocates under another worker.
  std::vector<std::vector<std::size_t>> orders(recs.size());
  auto per_image = [&](std::size_t p) -> Result<std::optional<OwnedMatrix<double>>, EvalError> {
    const ImageMeta& image = ds.images()[recs[p]];
    const auto gts = ds.ann_indices(image.id, std::nullopt);
    // No category is given here or for the ground truths, so both lists span all categories.
    // Detections beyond the cap get no matrix row, and their categories are not checked below
    // either.
    orders[p] = cell_detection_order(dets, image.id, std::optional<std::int64_t>{}, cap);
    const std::vector<std::size_t>& order = orders[p];
    // Only an image with neither side yields an empty optional. With detections but no ground
    // truths it still yields a D x 0 matrix, and the fill still runs.
    if (gts.empty() && order.empty()) return std::optional<OwnedMatrix<double>>{};
    // The error is built only for an unknown category (a result per record
    // costs 4 ms on the 1,000-image generated set).
    for (std::size_t d : order)
      if (index.find(det_list[d].category_id) < 0)
        TOLMARK_RETURN_IF_ERROR(unknown_category_error(index, det_list[d].category_id, "DT", det_list[d].id, image.id));
    for (std::uint64_t g : gts)
      if (index.find(anns[g].category_id) < 0)
        TOLMARK_RETURN_IF_ERROR(unknown_category_error(index, anns[g].category_id, "GT", anns[g].id, image.id));
    // Grown in pieces of 8 MiB with a look at a stop between: the matrix of
    // one crowded image (3,000 x 40,000) is a gigabyte.
    const auto n = checked_mul(order.size(), gts.size());
    // The product is checked before any allocation, since a wrapped count would give a buffer
    // smaller than the two dimensions claim. A zero on either side is valid and gives an empty
    // matrix.
    if (!n)
      return err(EvalError::invalid_config("cross-class matrix of " + std::to_string(order.size()) + " x " +
                                           std::to_string(gts.size()) + " entries is too large"));
    std::vector<double> values;
    // The piece is counted in entries: 1,048,576 doubles of 8 bytes make the 8 MiB. The
    // 120,000,000 entries of a 3,000 x 40,000 image therefore take 115 pieces.
    resize_in_pieces(values, *n, std::size_t{1} << 20);
    OwnedMatrix<double> m(order.size(), gts.size(), std::move(values));
    // With G = 2 and D = 3, the kernel's entry (g 1, d 2) lands at 2 * 2 + 1 = 5, which is row 2,
    // column 1 of the stored 3 x 2 matrix. Swapping the two sizes here would scramble the entries
    // without any error.
    const MatrixView view = MatrixView::col_major(m.values().data(), gts.size(), order.size());
    TOLMARK_RETURN_IF_ERROR(fill(image, gts, std::span<const std::size_t>(order), view));
    return std::optional<OwnedMatrix<double>>(std::move(m));
  };
  TOLMARK_ASSIGN_OR_RETURN(auto mats, try_parallel_map(pool, recs.size(), 8, per_image));
  CrossClassIous out;
  // Both vectors share the rank p: row d of by_image[p] belongs to the detection whose index is
  // orders[p][d], so they must stay together.
  out.by_image = std::move(mats);
  out.orders = std::move(orders);
  return out;
}

// Mask rows of both sides, ground truths first, for every visited image:
// a conversion error surfaces also when the other side is empty.
template <class Kernel>
auto mask_fill(const Dataset& ds, const CocoDetections& dets, ParityMode parity, CrowdForm crowd,
               const Kernel& kernel) {
  // The kernel is held by reference, so the closure must not outlive it. Both callers keep the
  // kernel in a local variable and use the closure within the same call expression.
  return [&ds, &dets, parity, crowd, &kernel](const ImageMeta& image, std::span<const std::uint64_t> gts,
                                              std::span<const std::size_t> order,
                                              const MatrixView& view) -> Status<EvalError> {
    // The rows are local to this call, so clearing their crowd flags below leaves the dataset's
    // annotations as they are.
    std::vector<similarity::MaskRow> gt_rows, dt_rows;
    TOLMARK_RETURN_IF_ERROR(cell_gt_rles(ds.annotations(), gts, image, parity, gt_rows));
    TOLMARK_RETURN_IF_ERROR(cell_dt_rles(dets.detections(), order, image, parity, dt_rows));
    if (gts.empty() || order.empty()) return Unit{};
    // The error labels read the plain mask overlap; the confusion pairing
    // lets a crowd region absorb what lies inside it, as the boxes do.
    if (crowd == CrowdForm::Plain)
      for (auto& r : gt_rows) r.crowd = false;
    return kernel(gt_rows, dt_rows, view);
  };
}

}  // namespace

// Uses the same image_records order as the pass, so entry p here is the id of the image behind
// by_image[p] and orders[p].
std::vector<std::int64_t> tide_image_order(const Dataset& dataset) {
  std::vector<std::int64_t> ids;
  for (std::size_t r : image_records(dataset)) ids.push_back(dataset.images()[r].id);
  return ids;
}

Result<CrossClassIous, EvalError> cross_class_ious_bbox(const Dataset& dataset, const CocoDetections& detections,
                                                        std::size_t max_dets_per_image, ThreadPool* pool) {
  const auto& anns = dataset.annotations();
  const auto& dets = detections.detections();
  auto fill = [&](const ImageMeta&, std::span<const std::uint64_t> gts, std::span<const std::size_t> order,
                  const MatrixView& view) -> Status<EvalError> {
    // With one side empty the matrix has no entries, and boxes need no conversion that could fail,
    // so nothing is left to do.
    if (gts.empty() || order.empty()) return Unit{};
    std::vector<similarity::BoxRow> gt_rows, dt_rows;
    gt_rows.reserve(gts.size());
    dt_rows.reserve(order.size());
    for (std::uint64_t g : gts) {
      const Bbox& b = anns[g].bbox;
      // The crowd flag is passed on unconditionally, which is why this entry takes no CrowdForm,
      // unlike the mask entries.
      gt_rows.push_back({b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(anns[g].iscrowd ? 1 : 0)});
    }
    for (std::size_t d : order) {
      const Bbox& b = dets[d].bbox;
      dt_rows.push_back({b[0], b[1], b[2], b[3], 0});
    }
    return similarity::bbox_iou(gt_rows, dt_rows, view);
  };
  return cross_class_pass(dataset, detections, max_dets_per_image, pool, fill);
}

Result<CrossClassIous, EvalError> cross_class_ious_segm(const Dataset& dataset, const CocoDetections& detections,
                                                        ParityMode parity, std::size_t max_dets_per_image,
                                                        ThreadPool* pool, CrowdForm crowd) {
  auto kernel = [](std::span<const similarity::MaskRow> g, std::span<const similarity::MaskRow> d,
                   const MatrixView& v) { return similarity::segm_iou(g, d, v); };
  return cross_class_pass(dataset, detections, max_dets_per_image, pool,
                          mask_fill(dataset, detections, parity, crowd, kernel));
}

Result<CrossClassIous, EvalError> cross_class_ious_boundary(const Dataset& dataset,
                                                            const CocoDetections& detections, double dilation_ratio,
                                                            ParityMode parity, std::size_t max_dets_per_image,
                                                            ThreadPool* pool, CrowdForm crowd) {
  // Binds the ratio by value, which gives boundary_iou the three-argument shape that mask_fill
  // calls.
  auto kernel = [dilation_ratio](std::span<const similarity::MaskRow> g, std::span<const similarity::MaskRow> d,
                                 const MatrixView& v) { return similarity::boundary_iou(g, d, v, dilation_ratio); };
  return cross_class_pass(dataset, detections, max_dets_per_image, pool,
                          mask_fill(dataset, detections, parity, crowd, kernel));
}

}  // namespace tolmark
