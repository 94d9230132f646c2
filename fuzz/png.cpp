// PNG label maps: any bytes open and decode or fail with an error text;
// a decoded image has height x row_bytes bytes, and decoding it row by row
// gives the same rows as decoding it whole.
#include <cstring>
#include <vector>

#include "core/src/base/png.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  const std::span<const std::uint8_t> bytes(data, size);
  // The module's limits, with a lower pixel cap so one input stays fast.
  PngLimits limits;
  limits.max_pixels = std::uint64_t{1} << 22;
  auto dec = PngDecoder::open(bytes, limits);
  if (!dec.ok()) {
    FUZZ_CHECK(!dec.error().text().empty());
    return 0;
  }
  std::vector<std::uint8_t> whole;
  auto st = dec->read_image(whole);
  if (!st.ok()) {
    FUZZ_CHECK(!st.error().text().empty());
    return 0;
  }
  const PngHeader h = dec->header();
  const std::size_t rb = dec->row_bytes();
  FUZZ_CHECK(whole.size() == std::size_t{h.height} * rb);
  auto again = PngDecoder::open(bytes, limits);
  FUZZ_CHECK(again.ok());
  std::vector<std::uint8_t> scratch;
  auto rows = for_each_png_row(*again, scratch, [&](std::uint32_t y, std::span<const std::uint8_t> row) {
    FUZZ_CHECK(row.size() == rb && std::memcmp(row.data(), whole.data() + std::size_t{y} * rb, rb) == 0);
  });
  FUZZ_CHECK(rows.ok());
  return 0;
}
