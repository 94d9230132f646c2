#include "semantic/src/png_labels.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/src/base/file_read.hpp"
#include "core/src/base/png.hpp"

namespace tolmark {

Result<std::pair<std::uint32_t, std::uint32_t>, SemanticError> decode_label_png(
    std::int64_t image_id, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& pixels) {
  auto dec = PngDecoder::open(bytes);
  if (!dec.ok()) return err(SemanticError::png_decode(image_id, dec.error().text()));
  const PngHeader& h = dec->header();
  if (h.color_type != static_cast<std::uint8_t>(PngColorType::Grayscale) || h.bit_depth != 8) {
    std::string format(png_color_type_name(h.color_type));
    format += '/';
    format += png_bit_depth_name(h.bit_depth);
    return err(SemanticError(SemanticError::UnsupportedPngFormat{std::move(format), image_id}));
  }
  // read_image refuses oversized headers before it resizes `pixels`.
  if (auto st = dec->read_image(pixels); !st.ok())
    return err(SemanticError::png_decode(image_id, st.error().text()));
  return std::pair<std::uint32_t, std::uint32_t>(h.height, h.width);
}

std::uint64_t max_label_file_bytes() {
  // The largest image the decoder takes (the pixel cap, one byte a pixel),
  // stored without compression, and an eighth more for its filter bytes and
  // block and chunk headers: 288 MiB. A label map is smaller by far.
  const std::uint64_t pixels = PngLimits{}.max_pixels;
  return pixels + pixels / 8;
}

Status<SemanticError> read_label_file(const std::string& path, std::vector<std::uint8_t>& out) {
  if (auto st = read_bounded_file(path, max_label_file_bytes(), "a label PNG", out); !st.ok())
    return err(SemanticError(SemanticError::Io{path, std::move(st).error()}));
  return Unit{};
}

namespace {

// One split's accumulator and the buffers it reuses from image to image.
struct PngFold {
  ConfusionAccumulator acc;
  std::vector<std::uint8_t> gt_file, dt_file, gt_pixels, dt_pixels;
};

Status<SemanticError> count_png_pair(PngFold& f, std::int64_t image_id, const std::string& gt_path,
                                     const SemanticPngLookup& predictions,
                                     std::optional<std::uint32_t> ignore_label, ParityMode parity) {
  auto pred = predictions.find(image_id);
  if (pred == predictions.end())
    return err(SemanticError(SemanticError::MissingPrediction{image_id}));
  // Both files first: an unreadable prediction is reported even when the
  // ground truth would not decode.
  TOLMARK_RETURN_IF_ERROR(read_label_file(gt_path, f.gt_file));
  TOLMARK_RETURN_IF_ERROR(read_label_file(pred->second, f.dt_file));
  TOLMARK_ASSIGN_OR_RETURN(const auto gt_shape, decode_label_png(image_id, f.gt_file, f.gt_pixels));
  TOLMARK_ASSIGN_OR_RETURN(const auto dt_shape, decode_label_png(image_id, f.dt_file, f.dt_pixels));
  if (gt_shape != dt_shape)
    return err(SemanticError(SemanticError::ShapeMismatch{image_id, gt_shape, dt_shape}));
  const std::uint64_t skipped_before = f.acc.skipped.prediction;
  accumulate_confusion_u8(f.gt_pixels, f.dt_pixels, ignore_label, f.acc);
  if (parity == ParityMode::Corrected && f.acc.skipped.prediction != skipped_before)
    if (auto refused = prediction_out_of_range(image_id, LabelView(std::span<const std::uint8_t>(f.gt_pixels)),
                                               LabelView(std::span<const std::uint8_t>(f.dt_pixels)), ignore_label,
                                               f.acc.n_classes))
      return err(std::move(*refused));
  return Unit{};
}

}  // namespace

Result<SemanticSummary, SemanticError> evaluate_from_pngs(
    ThreadPool* pool, const SemanticPngList& ground_truth, const SemanticPngLookup& predictions,
    std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label, ParityMode parity) {
  if (ground_truth.empty()) return err(SemanticError(SemanticError::EmptyDataset{}));
  TOLMARK_RETURN_IF_ERROR(check_n_classes(n_classes));
  const std::size_t n = ground_truth.size();
  // The lowest failing index so far: later images are skipped, earlier ones
  // still run, so the error reported is the sequential one.
  std::atomic<std::size_t> first_bad{n};
  std::mutex error_mu;
  std::optional<SemanticError> error;
  PngFold total = fold_in_splits(
      pool, n, fold_splits(pool, n, n_classes), [&] { return PngFold{ConfusionAccumulator(n_classes), {}, {}, {}, {}}; },
      [&](PngFold& f, std::size_t i) {
        if (i > first_bad.load(std::memory_order_relaxed)) return;
        auto st = count_png_pair(f, ground_truth[i].first, ground_truth[i].second, predictions,
                                 ignore_label, parity);
        if (st.ok()) return;
        std::lock_guard<std::mutex> g(error_mu);
        if (i < first_bad.load(std::memory_order_relaxed)) {
          first_bad.store(i, std::memory_order_relaxed);
          error.emplace(std::move(st).error());
        }
      },
      [](PngFold& l, PngFold&& r) { l.acc.merge(r.acc); });
  if (error) return err(std::move(*error));
  return summarize_confusion(std::move(total.acc), parity);
}

}  // namespace tolmark
