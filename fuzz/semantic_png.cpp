// Semantic label PNGs: any bytes decode to (height, width) with exactly
// height * width class bytes, or fail with a PNG error of the image; a
// decoded map counted against itself puts every pixel on the diagonal.
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "semantic/src/png_labels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  std::vector<std::uint8_t> pixels;
  auto r = decode_label_png(7, std::span<const std::uint8_t>(data, size), pixels);
  if (!r.ok()) {
    const SemanticError::Kind k = r.error().kind();
    FUZZ_CHECK(k == SemanticError::Kind::PngDecode || k == SemanticError::Kind::UnsupportedPngFormat,
               r.error().text());
    FUZZ_CHECK(r.error().text().find("image_id=7") != std::string::npos, r.error().text());
    return 0;
  }
  const auto [height, width] = *r;
  FUZZ_CHECK(pixels.size() == std::size_t{height} * width);
  ConfusionAccumulator acc(256);
  accumulate_confusion_u8(pixels, pixels, std::nullopt, acc);
  std::uint64_t diagonal = 0, total = 0;
  for (std::uint32_t c = 0; c < 256; ++c) diagonal += acc.at(c, c);
  for (std::uint64_t v : acc.counts) total += v;
  FUZZ_CHECK(diagonal == pixels.size() && total == diagonal);
  return 0;
}
