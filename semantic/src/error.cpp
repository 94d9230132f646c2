/*
 * Builds the semantic errors that need some preparation and turns each error into the message a
 * user reads. The factories fill one alternative of the variant, which converts implicitly to
 * SemanticError on return. text() then dispatches on the alternative held and formats its fields;
 * a Partial error supplies its own wording.
 */
#include "semantic/src/error.hpp"

namespace tolmark {
namespace {

// A pair {512, 1024} reads "(512, 1024)".
std::string shape_text(const SemanticError::Shape& s) {
  std::string out = "(";
  out += std::to_string(s.first);
  out += ", ";
  out += std::to_string(s.second);
  out += ')';
  return out;
}

// Merges the lambdas' call operators into one overload set, so std::visit picks the handler by
// alternative type. There is no catch-all handler in text(), so a new alternative without its own
// lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

SemanticError SemanticError::flat_shape_mismatch(std::int64_t image_id, std::uint64_t gt_len,
                                                 std::uint64_t dt_len) {
  // Lengths 6 and 4 give the shapes (1, 6) and (1, 4).
  return ShapeMismatch{image_id, {1, static_cast<std::uint32_t>(gt_len)},
                       {1, static_cast<std::uint32_t>(dt_len)}};
}

SemanticError SemanticError::png_decode(std::int64_t image_id, std::string source) {
  // The id survives only inside the subject text, not as a number.
  return PngDecode{"image_id=" + std::to_string(image_id), std::move(source)};
}

std::string SemanticError::text() const {
  return std::visit(
      Overloaded{
          [](const ShapeMismatch& e) {
            std::string s = "semantic shape mismatch on image_id=";
            s += std::to_string(e.image_id);
            s += ": gt=";
            s += shape_text(e.gt);
            s += ", dt=";
            s += shape_text(e.dt);
            return s;
          },
          [](const MissingPrediction& e) {
            return "missing prediction for image_id=" + std::to_string(e.image_id);
          },
          [](const EmptyDataset&) {
            // std::visit needs one return type from all handlers; a bare literal would return
            // const char*.
            return std::string("semantic dataset is empty: no images to evaluate");
          },
          [](const PngDecode& e) { return "PNG decode failed for " + e.subject + ": " + e.source; },
          [](const Io& e) { return "I/O error reading " + e.path + ": " + e.source; },
          [](const UnsupportedPngFormat& e) {
            std::string s = "image_id=";
            s += std::to_string(e.image_id);
            s += ": unsupported PNG format ";
            s += e.format;
            s += "; evaluate_from_pngs requires 8-bit grayscale label maps";
            return s;
          },
          [](const Partial& e) { return e.error.text(); },
          [](const InvalidConfig& e) { return "invalid semantic configuration: " + e.text; },
          [](const DuplicateImageId& e) {
            return "duplicate semantic image_id=" + std::to_string(e.image_id) + " in streaming evaluator";
          },
          [](const PredictionOutOfRange& e) {
            // Class ids run from 0 to n_classes - 1, so with 19 classes a prediction of 19 is
            // already out of range.
            const std::string n = std::to_string(e.n_classes);
            return "image_id=" + std::to_string(e.image_id) + ": " + std::to_string(e.pixels) +
                   (e.pixels == 1 ? " pixel is" : " pixels are") + " predicted at or above n_classes=" + n +
                   " (the first as " + std::to_string(e.value) +
                   "); parity_mode=\"corrected\" counts every prediction: map such values to class ids below " + n +
                   " (label_remap on the array paths), or pass parity_mode=\"strict\" to leave these pixels out";
          },
      },
      v);
}

}  // namespace tolmark
