// Instance partial blobs into the module's merge entry, then the finalize:
// either whole blobs as given (frame, CRC and header checks first), or
// bodies framed with the header the merge expects, so every input reaches
// the body reader. Whatever a merge accepts must finalize, and writing the
// merged state out and merging that blob again gives the same summary. Its
// cells' scores are finite and descend, its retained similarities are values
// their kind's arithmetic gives under the parity (a strict box IoU may be
// NaN, past 1 or negative), and its detection counter is the blobs' sum
// without a wrap (one more than the tally's start for one blob).
#include <cmath>
#include <algorithm>
#include <cstring>
#include <variant>

#include "core/src/base/checked.hpp"
#include "core/src/evaluate/similarity_values.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/partial_setup.hpp"

namespace {

using namespace tolmark;

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

bool same(const Summary& a, const Summary& b) {
  if (a.lines.size() != b.lines.size()) return false;
  for (std::size_t i = 0; i < a.lines.size(); ++i)
    if (std::memcmp(&a.lines[i].value, &b.lines[i].value, sizeof(double)) != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteStream in(data, size);
  const fuzz::PartialFlags f = fuzz::PartialFlags::of(in.take<std::uint8_t>());
  std::vector<std::vector<std::uint8_t>> blobs;
  // With two blobs a 16-bit length splits the rest.
  std::span<const std::uint8_t> parts[2];
  if (f.two_blobs) {
    const std::size_t first = in.take<std::uint16_t>();
    parts[0] = in.take_bytes(first);
  }
  parts[f.two_blobs ? 1 : 0] = in.take_bytes(in.remaining());
  for (int b = 0; b < (f.two_blobs ? 2 : 1); ++b) {
    if (f.raw_blobs) {
      blobs.push_back(bytes_of(parts[b]));
      continue;
    }
    auto blob = write_partial_blob(fuzz::expected_header(f, static_cast<std::uint32_t>(b)), parts[b]);
    FUZZ_CHECK(blob.ok());
    blobs.push_back(std::move(blob).value());
  }

  auto merged = merge_instance_partials_core(fuzz::merge_request(f, blobs));
  if (!merged.ok()) {
    FUZZ_CHECK(!merged.error().text().empty());
    return 0;
  }
  std::visit(
      [&](const auto& ev) {
        for (const auto& [key, cell] : ev.cells()) {
          const auto scores = cell.dt_scores();
          for (std::size_t j = 0; j < scores.size(); ++j)
            FUZZ_CHECK(std::isfinite(scores[j]) && (j == 0 || scores[j] <= scores[j - 1]));
        }
        if (ev.retained_ious())
          for (const auto& [key, m] : *ev.retained_ious())
            for (double v : m.values()) FUZZ_CHECK(similarity_value_possible(f.kind, f.parity, v));
        for (const auto& d : ev.retained_detections()) FUZZ_CHECK(std::isfinite(d.score));
      },
      *merged);
  // The counters: the exact sum of the blobs' counts, each of which an i64
  // tally can follow, and the largest tally, none past its count + 1.
  std::uint64_t seen = 0;
  std::int64_t tally = 1;
  for (const auto& blob : blobs) {
    auto opened = open_partial_frame(blob);
    FUZZ_CHECK(opened.ok());
    auto body = access_instance_body(opened->body);
    FUZZ_CHECK(body.ok());
    FUZZ_CHECK(body->detections_seen < static_cast<std::uint64_t>(INT64_MAX) && body->detection_tally >= 1 &&
               static_cast<std::uint64_t>(body->detection_tally - 1) <= body->detections_seen);
    const auto sum = checked_add(seen, body->detections_seen);
    FUZZ_CHECK(sum);
    seen = *sum;
    tally = std::max(tally, body->detection_tally);
  }
  std::visit([&](const auto& ev) { FUZZ_CHECK(ev.detections_seen() == seen && ev.detection_tally() == tally); },
             *merged);
  auto again = merge_instance_partials_core(fuzz::merge_request(f, blobs));
  FUZZ_CHECK(again.ok());
  auto summary = std::visit([](auto&& ev) { return std::move(ev).finalize(); }, std::move(*merged));
  FUZZ_CHECK(summary.ok(), summary.ok() ? "" : summary.error().text());
  auto written = std::visit([](auto&& ev) { return std::move(ev).to_partial(); }, std::move(*again));
  FUZZ_CHECK(written.ok(), written.ok() ? "" : written.error().text());
  std::vector<std::vector<std::uint8_t>> one;
  one.push_back(std::move(written).value());
  auto round = merge_instance_partials_core(fuzz::merge_request(f, std::move(one)));
  FUZZ_CHECK(round.ok(), round.ok() ? "" : round.error().text());
  auto summary2 = std::visit([](auto&& ev) { return std::move(ev).finalize(); }, std::move(*round));
  FUZZ_CHECK(summary2.ok() && same(*summary, *summary2));
  return 0;
}
