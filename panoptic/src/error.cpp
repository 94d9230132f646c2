/*
 * Turns a PanopticError into its English message and builds the nested form of an archive decoding
 * failure. text() visits the variant and passes the alternative it holds to the lambda taking that
 * type, and the Partial alternative hands over to its inner error's own text. The driver tests
 * compare whole messages, so a change of wording here has to be made there too.
 */
#include "panoptic/src/error.hpp"

namespace tolmark::panoptic {
namespace {

// Inherits the call operators of all its lambdas, so overload resolution picks one by argument
// type. There is no catch-all: a new alternative without its own lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the compiler deduce F from the constructor-style arguments, as lambda types have no names
// to spell out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Height comes first: 480 rows by 640 columns print as (480, 640).
std::string shape_text(std::uint32_t h, std::uint32_t w) {
  return "(" + std::to_string(h) + ", " + std::to_string(w) + ")";
}

}  // namespace

// Wraps the text in three layers, wire error, merge error, then Partial, so kind() reports Partial
// and not PngDecode or InvalidInput.
PanopticError PanopticError::archive_decode(std::string text) {
  return Partial{PartialMergeError(PartialWireError(PartialWireError::ArchiveDecode{std::move(text)}))};
}

std::string PanopticError::text() const {
  using std::to_string;
  // std::visit needs one return type from all the lambdas, so each must yield a std::string.
  return std::visit(
      Overload{
          [](const ShapeMismatch& e) {
            return "panoptic shape mismatch on image_id=" + to_string(e.image_id) +
                   ": gt=" + shape_text(e.gt_height, e.gt_width) +
                   ", dt=" + shape_text(e.dt_height, e.dt_width);
          },
          [](const UnknownSegmentId& e) {
            // The explicit std::string is needed: two character pointers cannot be joined with +.
            return std::string("unknown panoptic ") + (e.ground_truth ? "ground-truth" : "prediction") +
                   " segment id " + to_string(e.segment_id) + " on image_id=" + to_string(e.image_id);
          },
          [](const DeclaredSegmentMissing& e) {
            return std::string("panoptic ") + (e.ground_truth ? "ground-truth" : "prediction") + " segment id " +
                   to_string(e.segment_id) + " declared in segments_info missing from PNG (image_id=" +
                   to_string(e.image_id) + ")";
          },
          [](const DuplicateSegmentId& e) {
            return "duplicate panoptic segment id " + to_string(e.segment_id) + " on image_id=" +
                   to_string(e.image_id) + " (side=" + e.side + ")";
          },
          [](const MissingPng& e) {
            return "missing panoptic PNG for image_id=" + to_string(e.image_id) + ": " + e.text;
          },
          [](const MissingPrediction& e) {
            return "missing panoptic prediction for image_id=" + to_string(e.image_id);
          },
          [](const NotRgb& e) {
            return "panoptic PNG for image_id=" + to_string(e.image_id) + " is not RGB (mode=" +
                   e.mode + ")";
          },
          [](const EmptyCategoryFilter& e) {
            // The reference averages an empty set to an error; corrected
            // parity reports 0 there.
            const std::string where = e.slice.empty() ? std::string() : "the slice " + e.slice + ": ";
            // The label is dropped for "all": "things" reads "has no things average to report",
            // "all" just "has no average to report".
            if (e.filtered)
              return where + "panoptic category filter for " + e.label + " is empty: parity_mode=\"strict\" has no " +
                     (e.label == "all" ? std::string() : e.label + " ") +
                     "average to report over the categories scored (parity_mode=\"corrected\" reports 0)";
            // From here on no filter was involved; the average is empty because nothing was
            // scored.
            if (e.label == "all")
              return where + "no panoptic segment was scored (none matched, and none was left unmatched), so "
                             "parity_mode=\"strict\" has no average to report, as the reference's average over no "
                             "category fails; parity_mode=\"corrected\" reports 0";
            // "all" has already returned, so any label other than "things" is worded as stuff.
            const std::string kind = e.label == "things" ? "thing" : "stuff";
            return where + "no panoptic " + kind + " segment was scored, so parity_mode=\"strict\" with the "
                   "things/stuff split has no " + e.label + " average to report; pass things_stuff_split=False, or "
                   "parity_mode=\"corrected\", which reports 0";
          },
          [](const Json& e) { return "panoptic JSON parse error: " + e.message; },
          [](const PngDecode& e) { return "panoptic PNG decode error: " + e.text; },
          [](const InvalidInput& e) { return "invalid panoptic input: " + e.text; },
          [](const DuplicateImageId& e) {
            return "duplicate panoptic image_id=" + to_string(e.image_id) +
                   " in streaming evaluator";
          },
          [](const Partial& e) { return e.error.text(); },
      },
      v);
}

}  // namespace tolmark::panoptic
