// EvalError: the error of the instance core (loading, evaluation, summaries,
// partial blobs); the JSON reader, masks, panoptic and semantic code have
// their own (docs/architecture.md, Errors). Each kind carries
// the data of one fixed English message, and that message is its only text.
// The kinds' order is fixed: the Python error mappers switch on `kind()`.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/json/json_error.hpp"

namespace tolmark {

using Digest32 = std::array<std::uint8_t, 32>;

struct EvalError {
  enum class Kind : std::uint8_t {
    DimensionMismatch = 0,
    InvalidAnnotation = 1,
    Json = 2,
    Mask = 3,
    NonFinite = 4,
    InvalidConfig = 5,
    OutOfBudget = 6,
    NotImplemented = 7,
    PerPairOverflow = 8,
    LvisFederatedConflict = 9,
    LvisMissingFrequency = 10,
    PartialWireFormat = 11,
    PartialDatasetMismatch = 12,
    PartialParamsMismatch = 13,
    PartialPartitionOverlap = 14,
    PartialRankCollision = 15,
  };

  struct DimensionMismatch {
    std::string detail;
  };
  struct InvalidAnnotation {
    std::string detail;
  };
  struct Json {
    JsonError error;
  };
  // The mask layer's error value, kept as it was received, with its text.
  // Held type-erased so this header does not depend on the mask layer;
  // `mask_error<MaskError>()` gives it back.
  struct Mask {
    std::any error;
    std::string text;
  };
  // "{record}: non-finite value in {what}", or without `record` (empty)
  // "non-finite value in {what}".
  struct NonFinite {
    std::string what;    // the value's name, and which record holds it
    std::string record{};  // the record's place in its list, as "detections[3].score"
  };
  struct InvalidConfig {
    std::string detail;
  };
  struct OutOfBudget {
    std::uint64_t used_bytes = 0;
    std::uint64_t budget_bytes = 0;
    std::map<std::string_view, std::uint64_t> breakdown;  // names are static texts
  };
  struct NotImplemented {
    std::string_view what;  // static text
  };
  struct PerPairOverflow {
    std::uint64_t rows = 0;
    std::uint64_t cap = 0;
  };
  struct LvisFederatedConflict {
    std::int64_t image_id = 0;
    std::int64_t category_id = 0;
    std::string_view reason;  // static text
  };
  struct LvisMissingFrequency {
    std::vector<std::int64_t> category_ids;
  };
  // The partial wire-format error, kept as received (type-erased like Mask),
  // with its text; `partial_wire_error<PartialWireError>()` gives it back.
  struct PartialWireFormat {
    std::any error;
    std::string text;
  };
  // `detail`: the setting that differs and the blob's rank, when known.
  struct PartialDatasetMismatch {
    Digest32 expected{};
    Digest32 actual{};
    std::string detail{};
  };
  // `detail`: the setting that differs and the blob's rank, when known.
  struct PartialParamsMismatch {
    Digest32 expected{};
    Digest32 actual{};
    std::string detail{};
  };
  struct PartialPartitionOverlap {
    std::uint32_t rank_a = 0;
    std::uint32_t rank_b = 0;
    std::int64_t image_id = 0;
  };
  struct PartialRankCollision {
    std::uint32_t rank_id = 0;
  };

  using Variant =
      std::variant<DimensionMismatch, InvalidAnnotation, Json, Mask, NonFinite, InvalidConfig,
                   OutOfBudget, NotImplemented, PerPairOverflow, LvisFederatedConflict,
                   LvisMissingFrequency, PartialWireFormat, PartialDatasetMismatch,
                   PartialParamsMismatch, PartialPartitionOverlap, PartialRankCollision>;
  Variant v;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  EvalError(T&& alt) : v(std::forward<T>(alt)) {}

  // Constructors by kind.
  static EvalError dimension_mismatch(std::string detail) {
    return DimensionMismatch{std::move(detail)};
  }
  static EvalError invalid_annotation(std::string detail) {
    return InvalidAnnotation{std::move(detail)};
  }
  static EvalError json(JsonError e) { return Json{std::move(e)}; }
  template <class M>
  static EvalError mask(M e, std::string text) {
    return Mask{std::any(std::move(e)), std::move(text)};
  }
  // A mask error whose text is its `text()`.
  template <class M>
  static EvalError mask(M e) {
    std::string text = e.text();
    return mask(std::move(e), std::move(text));
  }
  static EvalError non_finite(std::string what, std::string record = {}) {
    return NonFinite{std::move(what), std::move(record)};
  }
  static EvalError invalid_config(std::string detail) { return InvalidConfig{std::move(detail)}; }
  static EvalError out_of_budget(std::uint64_t used, std::uint64_t budget,
                                 std::map<std::string_view, std::uint64_t> breakdown = {}) {
    return OutOfBudget{used, budget, std::move(breakdown)};
  }
  static EvalError not_implemented(std::string_view what) { return NotImplemented{what}; }
  static EvalError per_pair_overflow(std::uint64_t rows, std::uint64_t cap) {
    return PerPairOverflow{rows, cap};
  }
  static EvalError lvis_federated_conflict(std::int64_t image_id, std::int64_t category_id,
                                           std::string_view reason) {
    return LvisFederatedConflict{image_id, category_id, reason};
  }
  static EvalError lvis_missing_frequency(std::vector<std::int64_t> ids) {
    return LvisMissingFrequency{std::move(ids)};
  }
  template <class W>
  static EvalError partial_wire_format(W e, std::string text) {
    return PartialWireFormat{std::any(std::move(e)), std::move(text)};
  }
  // A wire-format error whose text is its `text()`.
  template <class W>
  static EvalError partial_wire_format(W e) {
    std::string text = e.text();
    return partial_wire_format(std::move(e), std::move(text));
  }
  static EvalError partial_dataset_mismatch(const Digest32& expected, const Digest32& actual,
                                            std::string detail = {}) {
    return PartialDatasetMismatch{expected, actual, std::move(detail)};
  }
  static EvalError partial_params_mismatch(const Digest32& expected, const Digest32& actual,
                                           std::string detail = {}) {
    return PartialParamsMismatch{expected, actual, std::move(detail)};
  }
  static EvalError partial_partition_overlap(std::uint32_t rank_a, std::uint32_t rank_b,
                                             std::int64_t image_id) {
    return PartialPartitionOverlap{rank_a, rank_b, image_id};
  }
  static EvalError partial_rank_collision(std::uint32_t rank_id) {
    return PartialRankCollision{rank_id};
  }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The discriminant, 0 to 15.
  std::uint8_t index() const { return static_cast<std::uint8_t>(v.index()); }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class M>
  const M* mask_error() const {
    const Mask* m = std::get_if<Mask>(&v);
    return m ? std::any_cast<M>(&m->error) : nullptr;
  }
  template <class W>
  const W* partial_wire_error() const {
    const PartialWireFormat* w = std::get_if<PartialWireFormat>(&v);
    return w ? std::any_cast<W>(&w->error) : nullptr;
  }

  // The kind's text with its arguments filled in; nothing else.
  std::string text() const;
  void append_text(std::string& out) const;
};

}  // namespace tolmark
