// LVIS v1 ground truth: any document loads or fails with an error value; a
// loaded one carries federated metadata over its own images and categories
// and a fingerprint that does not change when asked again.
#include <string>

#include "core/src/dataset/dataset.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/outcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  auto r = Dataset::from_lvis_json(fuzz::as_text(data, size));
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(r->is_federated());
  const std::string first = fuzz::outcome(r);
  for (const ImageMeta& im : r->images()) (void)r->ann_indices(im.id, std::nullopt);
  FUZZ_CHECK(fuzz::outcome(r) == first);
  return 0;
}
