// Semantic label maps read from 8-bit grayscale PNG files (pixel = class
// id), and the evaluation over a list of ground-truth and prediction files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark {

// Decodes one label PNG into `pixels` (resized to height * width, row-major).
// Result: (height, width). Anything but 8-bit grayscale is
// UnsupportedPngFormat, decided from the header before any pixel is decoded.
Result<std::pair<std::uint32_t, std::uint32_t>, SemanticError> decode_label_png(
    std::int64_t image_id, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& pixels);

// Reads a whole file into `out` (reused); Io with the path on failure. A
// path that is not a regular file, or a file over max_label_file_bytes(),
// is refused before anything is read or allocated.
Status<SemanticError> read_label_file(const std::string& path, std::vector<std::uint8_t>& out);
std::uint64_t max_label_file_bytes();

using SemanticPngList = std::vector<std::pair<std::int64_t, std::string>>;
using SemanticPngLookup = std::unordered_map<std::int64_t, std::string, IdHash>;

// For each ground-truth (image id, path) in order: the prediction path is
// looked up, both files are read, then both decoded, their shapes compared
// and their pixels counted. On `pool` (null: the calling thread) the list is
// split; the error reported is always that of the first bad image in list
// order, as on one thread. Under the corrected parity an image with
// predictions at or above n_classes is a bad image (PredictionOutOfRange);
// under the strict one their pixels are skipped and counted in the
// summary's confusion_matrix.skipped.
Result<SemanticSummary, SemanticError> evaluate_from_pngs(
    ThreadPool* pool, const SemanticPngList& ground_truth, const SemanticPngLookup& predictions,
    std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label, ParityMode parity);

}  // namespace tolmark
