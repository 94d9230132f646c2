// PQ, SQ and RQ per class and averaged over all, thing, stuff and caller
// classes, from the folded per-category counts:
//   PQ = sum IoU / (TP + FP/2 + FN/2), SQ = sum IoU / TP, RQ = TP / (TP + FP/2 + FN/2).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/evaluate/params.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/kernel.hpp"

namespace tolmark::panoptic {

// category id -> isthing
using CategoryMap = std::unordered_map<std::int64_t, bool, IdHash>;

struct ClassPanopticStats {
  double pq = 0.0, sq = 0.0, rq = 0.0;
  std::uint64_t n_tp = 0, n_fp = 0, n_fn = 0;
  double iou_sum = 0.0;
  friend bool operator==(const ClassPanopticStats&, const ClassPanopticStats&) = default;
};

struct GroupPanopticStats {
  std::string label;
  double pq = 0.0, sq = 0.0, rq = 0.0;
  std::uint64_t n = 0;
  std::vector<std::int64_t> member_category_ids;  // distinct, ascending
  friend bool operator==(const GroupPanopticStats&, const GroupPanopticStats&) = default;
};

struct PanopticSummary {
  double pq = 0.0, sq = 0.0, rq = 0.0;
  std::uint64_t n = 0;
  std::optional<double> pq_things, sq_things, rq_things;
  std::optional<std::uint64_t> n_things;
  std::optional<double> pq_stuff, sq_stuff, rq_stuff;
  std::optional<std::uint64_t> n_stuff;
  std::map<std::int64_t, ClassPanopticStats> per_class;
  std::map<std::string, GroupPanopticStats> per_group;  // byte-wise label order
  friend bool operator==(const PanopticSummary&, const PanopticSummary&) = default;
};

struct PanopticClassGroup {
  std::string label;
  std::vector<std::uint32_t> category_ids;
};

struct PanopticSummaryOptions {
  std::optional<std::vector<std::uint32_t>> category_filter;
  std::optional<std::vector<PanopticClassGroup>> class_grouping;
};

// Strict parity with the things/stuff split refuses, at any finalize, a
// category set without a thing or without a stuff category: the evaluators
// check it when they are built, before any image is taken in.
Status<PanopticError> check_split_categories(const CategoryMap& categories, ParityMode parity,
                                             bool things_stuff_split);

// Strict parity refuses an empty "all", "things" or "stuff" average
// (EmptyCategoryFilter, tested in that order); corrected parity reports 0.
Result<PanopticSummary, PanopticError> summarize_panoptic(const ClassCountsMap& counts,
                                                          const CategoryMap& categories,
                                                          ParityMode parity,
                                                          bool things_stuff_split,
                                                          const PanopticSummaryOptions& options);

}  // namespace tolmark::panoptic
