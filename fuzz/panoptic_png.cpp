// Panoptic PNG label maps: any bytes, with up to four declared segments
// taken from the front, decode on both sides or fail with an error text. A
// decoded prediction holds only declared ids and its areas add up to its
// non-void pixels; a ground truth keeps its declared areas.
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "panoptic/src/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark::panoptic;
  tolmark::fuzz::ByteStream in(data, size);
  std::vector<SegmentInfo> segs(in.take<std::uint8_t>() % 5);
  for (SegmentInfo& s : segs) {
    // Small ids for the dense index, the raw word for the hashed one.
    const std::uint32_t raw = in.take<std::uint32_t>();
    s.id = raw & 0x80000000u ? raw : raw & 0xFF;
    s.category_id = in.take<std::uint8_t>();
    s.area = in.take<std::uint8_t>();
  }
  const std::span<const std::uint8_t> png = in.take_bytes(in.remaining());
  for (const char* side : {"gt", "dt"}) {
    auto r = decode_panoptic_png(3, png, segs, side);
    if (!r.ok()) {
      FUZZ_CHECK(!r.error().text().empty());
      continue;
    }
    const PanopticImage& img = r.value();
    FUZZ_CHECK(img.label_map().size() == img.pixel_count());
    FUZZ_CHECK(img.segments().size() == segs.size());
    if (side[0] == 'g') {
      for (const SegmentInfo& s : segs) FUZZ_CHECK(img.find(s.id) && img.find(s.id)->area == s.area);
      continue;
    }
    std::uint64_t labelled = 0, areas = 0;
    for (std::uint32_t v : img.label_map()) {
      if (v == 0) continue;
      FUZZ_CHECK(img.find(v) != nullptr);
      ++labelled;
    }
    for (const auto& [id, s] : img.segments()) {
      FUZZ_CHECK(s.area > 0);
      areas += s.area;
    }
    FUZZ_CHECK(labelled == areas);
  }
  return 0;
}
