// PanopticError: the one error type of the panoptic core. Each kind carries
// the data of one fixed English message; the kinds' order is fixed because
// the Python error mapper switches on `kind()`.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/stream/partial_error.hpp"

namespace tolmark::panoptic {

struct PanopticError {
  struct ShapeMismatch {
    std::int64_t image_id;
    std::uint32_t gt_height, gt_width;
    std::uint32_t dt_height, dt_width;
    friend bool operator==(const ShapeMismatch&, const ShapeMismatch&) = default;
  };
  // A label map and its segments_info disagree: the prediction's, or under
  // corrected parity the ground truth's (`ground_truth`).
  struct UnknownSegmentId {
    std::int64_t image_id;
    std::uint32_t segment_id;
    bool ground_truth = false;
    friend bool operator==(const UnknownSegmentId&, const UnknownSegmentId&) = default;
  };
  struct DeclaredSegmentMissing {
    std::int64_t image_id;
    std::uint32_t segment_id;
    bool ground_truth = false;
    friend bool operator==(const DeclaredSegmentMissing&, const DeclaredSegmentMissing&) = default;
  };
  struct DuplicateSegmentId {
    std::string side;
    std::int64_t image_id;
    std::uint32_t segment_id;
    friend bool operator==(const DuplicateSegmentId&, const DuplicateSegmentId&) = default;
  };
  struct MissingPng {
    std::int64_t image_id;
    std::string text;
    friend bool operator==(const MissingPng&, const MissingPng&) = default;
  };
  struct MissingPrediction {
    std::int64_t image_id;
    friend bool operator==(const MissingPrediction&, const MissingPrediction&) = default;
  };
  struct NotRgb {
    std::int64_t image_id;
    std::string mode;
    friend bool operator==(const NotRgb&, const NotRgb&) = default;
  };
  // An average strict parity cannot take: `label` "all", "things" or
  // "stuff"; `filtered` when a category filter chose the categories (else
  // no segment of that kind was scored); `slice` names the manifest slice
  // ("camera=rear") when the average is a slice's.
  struct EmptyCategoryFilter {
    std::string label;
    bool filtered = true;
    std::string slice{};
    friend bool operator==(const EmptyCategoryFilter&, const EmptyCategoryFilter&) = default;
  };
  // The JSON reader's message.
  struct Json {
    std::string message;
    bool non_finite = false;  // a NaN or an infinity, which JSON has not
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct PngDecode {
    std::string text;
    friend bool operator==(const PngDecode&, const PngDecode&) = default;
  };
  struct InvalidInput {
    std::string text;
    bool non_finite = false;  // a NaN or an infinity, which JSON has not
    friend bool operator==(const InvalidInput&, const InvalidInput&) = default;
  };
  struct DuplicateImageId {
    std::int64_t image_id;
    friend bool operator==(const DuplicateImageId&, const DuplicateImageId&) = default;
  };
  struct Partial {
    PartialMergeError error;
    friend bool operator==(const Partial&, const Partial&) = default;
  };

  enum class Kind : std::uint8_t {
    ShapeMismatch = 0,
    UnknownSegmentId = 1,
    DeclaredSegmentMissing = 2,
    DuplicateSegmentId = 3,
    MissingPng = 4,
    MissingPrediction = 5,
    NotRgb = 6,
    EmptyCategoryFilter = 7,
    Json = 8,
    PngDecode = 9,
    InvalidInput = 10,
    DuplicateImageId = 11,
    Partial = 12,
  };

  using Variant =
      std::variant<ShapeMismatch, UnknownSegmentId, DeclaredSegmentMissing, DuplicateSegmentId,
                   MissingPng, MissingPrediction, NotRgb, EmptyCategoryFilter, Json, PngDecode,
                   InvalidInput, DuplicateImageId, Partial>;
  Variant v;

  PanopticError() : v(InvalidInput{}) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  PanopticError(T&& alt) : v(std::forward<T>(alt)) {}

  // A partial-blob failure, wrapped as the Partial kind.
  static PanopticError partial(PartialMergeError e) { return Partial{std::move(e)}; }
  // The Partial kind around an ArchiveDecode wire error with `text`.
  static PanopticError archive_decode(std::string text);

  Kind kind() const { return static_cast<Kind>(v.index()); }
  std::string text() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const PanopticError&, const PanopticError&) = default;
};

}  // namespace tolmark::panoptic
