// Panoptic partial bodies: any bytes read back or fail with a text; a body
// that reads back is written again and reads back the same, and the same
// bytes framed under the merge's own header merge or fail with an error.
// What a merge accepts holds only declared categories, IoU sums between 0
// and the matches and counts that do not wrap, and finalizes into
// qualities between 0 and 1.
#include <bit>
#include <vector>

#include "core/src/base/checked.hpp"
#include "core/src/stream/partial_frame.hpp"
#include "fuzz/fuzz_input.hpp"
#include "panoptic/src/partial.hpp"

namespace {

// Bit for bit: a body may carry a NaN IoU sum (the reader takes the doubles
// as written), and NaN != NaN would call a faithful round trip a change.
bool same_deltas(const std::vector<tolmark::panoptic::PerImageDeltas>& a,
                 const std::vector<tolmark::panoptic::PerImageDeltas>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].image_id != b[i].image_id || a[i].counts.size() != b[i].counts.size()) return false;
    for (const auto& [cat, c] : a[i].counts) {
      const auto it = b[i].counts.find(cat);
      if (it == b[i].counts.end()) return false;
      const auto& d = it->second;
      if (std::bit_cast<std::uint64_t>(c.iou_sum) != std::bit_cast<std::uint64_t>(d.iou_sum) || c.n_tp != d.n_tp ||
          c.n_fp != d.n_fp || c.n_fn != d.n_fn)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  using namespace tolmark::panoptic;
  const std::span<const std::uint8_t> body(data, size);
  const CategoryMap cats = {{1, true}, {2, false}};
  auto decoded = access_panoptic_body(body);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().empty());
  } else {
    const PanopticBody& b = decoded.value();
    ClassCountsMap counts;
    for (const ClassCountRecord& r : b.totals) counts.insert_or_assign(r.category_id, r.counts);
    ImageIdSet seen(b.image_ids.begin(), b.image_ids.end());
    PanopticPartialState s;
    s.categories = &cats;
    s.counts = &counts;
    s.seen = &seen;
    s.retained = b.has_deltas ? &b.deltas : nullptr;
    auto again = archive_panoptic_body(s);
    FUZZ_CHECK(again.ok());
    auto back = access_panoptic_body(again.value());
    FUZZ_CHECK(back.ok(), back.ok() ? "" : back.error());
    FUZZ_CHECK(same_deltas(back.value().deltas, b.deltas) && back.value().has_deltas == b.has_deltas);
    FUZZ_CHECK(back.value().image_ids.size() == b.image_ids.size());
  }
  for (bool retain : {false, true}) {
    PartialHeader h;
    h.paradigm_kind = static_cast<std::uint8_t>(ParadigmKind::Panoptic);
    h.rank_id = 1;
    h.dataset_hash = panoptic_dataset_hash(cats);
    h.params_hash = panoptic_params_hash(ParityMode::Strict, true, retain, false, 0.0);
    h.shape_fingerprint = {2, 0, 0, 0};
    auto blob = write_partial_blob(h, body);
    FUZZ_CHECK(blob.ok());
    const std::vector<std::vector<std::uint8_t>> blobs = {blob.value()};
    auto merged = merge_panoptic_partials_core(cats, ParityMode::Strict, true, retain, false, blobs, 0.0);
    if (!merged.ok()) {
      FUZZ_CHECK(!merged.error().text().empty());
      continue;
    }
    FUZZ_CHECK(merged.value().seen().size() <= size / 8);
    for (const auto& [cat, c] : merged.value().counts()) {
      FUZZ_CHECK(cats.contains(cat));
      FUZZ_CHECK(c.iou_sum >= 0.0 && c.iou_sum <= static_cast<double>(c.n_tp));
      const auto some = checked_add(c.n_tp, c.n_fp);
      FUZZ_CHECK(some && checked_add(*some, c.n_fn));
    }
    auto summary = StreamingPanopticEvaluator::finalize(std::move(merged).value());
    if (summary.ok())
      for (const auto& [cat, row] : summary.value().per_class)
        FUZZ_CHECK(row.pq >= 0.0 && row.pq <= 1.0 && row.sq >= 0.0 && row.sq <= 1.0 && row.rq >= 0.0 &&
                   row.rq <= 1.0);
  }
  return 0;
}
