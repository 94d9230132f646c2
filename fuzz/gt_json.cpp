// Ground-truth JSON: the sequential loader and the parallel splitter with 2,
// 3 and 8 workers must give the same dataset fingerprint or the same error
// text for any document.
#include <string>

#include "core/src/dataset/dataset.hpp"
#include "core/src/json_split/json_split.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/outcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  const std::string_view json = fuzz::as_text(data, size);
  const std::string want = fuzz::outcome(Dataset::from_coco_json(json));
  for (std::size_t threads : {2, 3, 8}) {
    const std::string got =
        fuzz::on_pool(threads, [&](ThreadPool* pool) { return fuzz::outcome(load_coco_json(json, pool)); });
    FUZZ_CHECK(got == want, "sequential: " + want, std::to_string(threads) + " workers: " + got);
  }
  return 0;
}
