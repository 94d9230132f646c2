// Detection-result JSON: the sequential loader under every area rule, and
// the parallel loader with 2, 3 and 8 workers under one rule (picked by the
// input's length), must agree on every detection or on the error text.
#include <string>

#include "core/src/dataset/detections.hpp"
#include "core/src/json_split/json_split.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/outcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  const std::string_view json = fuzz::as_text(data, size);
  const DtArea rules[3] = {DtArea::Bbox, DtArea::Supplied, DtArea::Mask};
  std::string outcomes[3];
  for (int k = 0; k < 3; ++k) outcomes[k] = fuzz::outcome(load_detections_json(json, rules[k]));
  const int k = static_cast<int>(size % 3);
  for (std::size_t threads : {2, 3, 8}) {
    const std::string got = fuzz::on_pool(
        threads, [&](ThreadPool* pool) { return fuzz::outcome(load_results_json(json, rules[k], pool)); });
    FUZZ_CHECK(got == outcomes[k], "sequential: " + outcomes[k], std::to_string(threads) + " workers: " + got);
  }
  return 0;
}
