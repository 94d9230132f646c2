// The error kinds of the semantic segmentation core. Every fallible semantic
// operation returns its value or one of these; the Python layer maps each
// kind to the class of its fault (docs/architecture.md, Errors).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/stream/partial_error.hpp"

namespace tolmark {

struct SemanticError {
  // (height, width), or (1, pixels) for flat sequences.
  using Shape = std::pair<std::uint32_t, std::uint32_t>;

  struct ShapeMismatch {
    std::int64_t image_id;
    Shape gt;
    Shape dt;
    friend bool operator==(const ShapeMismatch&, const ShapeMismatch&) = default;
  };
  struct MissingPrediction {
    std::int64_t image_id;
    friend bool operator==(const MissingPrediction&, const MissingPrediction&) = default;
  };
  struct EmptyDataset {
    friend bool operator==(const EmptyDataset&, const EmptyDataset&) = default;
  };
  struct PngDecode {
    std::string subject;  // "image_id={}"
    std::string source;   // the decoder's text
    friend bool operator==(const PngDecode&, const PngDecode&) = default;
  };
  struct Io {
    std::string path;
    std::string source;  // the operating system's text
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct UnsupportedPngFormat {
    std::string format;  // "Rgb/Eight"
    std::int64_t image_id;
    friend bool operator==(const UnsupportedPngFormat&, const UnsupportedPngFormat&) = default;
  };
  struct Partial {
    PartialMergeError error;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  // A class count whose n^2 counters cannot be held; refused before any
  // allocation.
  struct InvalidConfig {
    std::string text;
    friend bool operator==(const InvalidConfig&, const InvalidConfig&) = default;
  };
  // An image id the background evaluator has counted already.
  struct DuplicateImageId {
    std::int64_t image_id;
    friend bool operator==(const DuplicateImageId&, const DuplicateImageId&) = default;
  };

  // Predictions at or above n_classes under a ground-truth class, refused
  // under the corrected parity: the image, its first such value, how many.
  struct PredictionOutOfRange {
    std::int64_t image_id;
    std::uint64_t value;
    std::uint64_t pixels;
    std::uint32_t n_classes;
    friend bool operator==(const PredictionOutOfRange&, const PredictionOutOfRange&) = default;
  };

  enum class Kind : std::uint8_t {
    ShapeMismatch = 0,
    MissingPrediction = 1,
    EmptyDataset = 2,
    PngDecode = 3,
    Io = 4,
    UnsupportedPngFormat = 5,
    Partial = 6,
    InvalidConfig = 7,
    DuplicateImageId = 8,
    PredictionOutOfRange = 9,
  };

  using Variant = std::variant<ShapeMismatch, MissingPrediction, EmptyDataset, PngDecode, Io,
                               UnsupportedPngFormat, Partial, InvalidConfig, DuplicateImageId,
                               PredictionOutOfRange>;
  Variant v;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  SemanticError(T&& alt) : v(std::forward<T>(alt)) {}
  // Any error of the shared partial machinery, unchanged.
  SemanticError(PartialMergeError e) : v(Partial{std::move(e)}) {}

  // A shape mismatch of two flat sequences: (1, length) each, lengths cut to
  // their low 32 bits.
  static SemanticError flat_shape_mismatch(std::int64_t image_id, std::uint64_t gt_len,
                                           std::uint64_t dt_len);
  static SemanticError png_decode(std::int64_t image_id, std::string source);

  Kind kind() const { return static_cast<Kind>(v.index()); }
  std::string text() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const SemanticError&, const SemanticError&) = default;
};

}  // namespace tolmark
