// Semantic partial blobs into the merge: whole blobs as given (frame, CRC
// and header checks first), or bodies framed with the header the merge
// expects, so every input reaches the body reader. Whatever a merge accepts
// finalizes, and writing the merged state out and merging that blob again
// gives the same counts, update total and image ids. Its counts are the
// bodies' sums exactly, all of them together within 2^64 - 1, the ignore
// label's row 0.
//
// First byte: strict parity in bit 0, whole blobs in bit 1, a second blob in
// bit 2, an ignore label (255) in bit 3, n_classes = 1 + bits 4-6.
#include <vector>

#include "core/src/base/checked.hpp"
#include "fuzz/fuzz_input.hpp"
#include "semantic/src/distributed.hpp"

namespace {

using namespace tolmark;

Result<StreamingSemanticEvaluator, SemanticError> merge(std::uint32_t n, std::optional<std::uint32_t> ignore,
                                                        ParityMode parity,
                                                        const std::vector<std::vector<std::uint8_t>>& blobs) {
  std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
  return merge_semantic_partials_core(n, ignore, parity, views);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteStream in(data, size);
  const auto flags = in.take<std::uint8_t>();
  const ParityMode parity = (flags & 1) ? ParityMode::Strict : ParityMode::Corrected;
  const bool raw = (flags & 2) != 0, two = (flags & 4) != 0;
  const std::optional<std::uint32_t> ignore = (flags & 8) ? std::optional<std::uint32_t>(255) : std::nullopt;
  const std::uint32_t n = 1 + ((flags >> 4) & 7);
  std::span<const std::uint8_t> parts[2];
  if (two) parts[0] = in.take_bytes(in.take<std::uint16_t>());
  parts[two ? 1 : 0] = in.take_bytes(in.remaining());
  const PartialExpectation e = semantic_partial_expectation(n, ignore, parity);
  std::vector<std::vector<std::uint8_t>> blobs;
  for (int b = 0; b < (two ? 2 : 1); ++b) {
    if (raw) {
      blobs.emplace_back(parts[b].begin(), parts[b].end());
      continue;
    }
    PartialHeader h{e.paradigm_kind, e.kernel_kind, e.parity_mode, static_cast<std::uint32_t>(b),
                    e.dataset_hash,  e.params_hash, e.shape_fingerprint};
    auto blob = write_partial_blob(h, parts[b]);
    FUZZ_CHECK(blob.ok());
    blobs.push_back(std::move(blob).value());
  }
  auto merged = merge(n, ignore, parity, blobs);
  if (!merged.ok()) {
    FUZZ_CHECK(!merged.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(merged->confusion().counts.size() == std::size_t{n} * n);
  const ConfusionAccumulator counts = merged->confusion();
  // Each blob's body is what the merge read: the same sums, none wrapped.
  std::vector<std::uint64_t> sums(counts.counts.size(), 0);
  std::uint64_t total = 0;
  for (const auto& blob : blobs) {
    auto opened = open_partial_frame(blob);
    FUZZ_CHECK(opened.ok());
    auto body = read_semantic_partial_body(opened->body);
    FUZZ_CHECK(body.ok() && body->counts.size() == sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const auto next = checked_add(total, body->counts[i]);
      FUZZ_CHECK(next);
      total = *next;
      sums[i] += body->counts[i];
    }
  }
  FUZZ_CHECK(counts.counts == sums);
  if (ignore && *ignore < n)
    for (std::uint32_t d = 0; d < n; ++d) FUZZ_CHECK(counts.counts[std::size_t{*ignore} * n + d] == 0);
  const std::uint64_t updates = merged->n_updates();
  const auto ids = merged->seen_image_ids();
  auto again = merge(n, ignore, parity, blobs);
  FUZZ_CHECK(again.ok());
  SemanticSummary s = std::move(*merged).finalize();
  FUZZ_CHECK(s.per_class.size() == n);
  auto written = std::move(*again).to_partial();
  FUZZ_CHECK(written.ok(), written.ok() ? "" : written.error().text());
  std::vector<std::vector<std::uint8_t>> one;
  one.push_back(std::move(written).value());
  auto round = merge(n, ignore, parity, one);
  FUZZ_CHECK(round.ok(), round.ok() ? "" : round.error().text());
  FUZZ_CHECK(round->confusion() == counts && round->n_updates() == updates && round->seen_image_ids() == ids);
  return 0;
}
