// The byte scanners behind the parallel loaders: splitting an array by byte
// ranges on 2, 3 or 8 workers finds the same elements, in the same chunks'
// order, and the same end as the one-pass split, or refuses the same
// documents; grouping elements into chunks covers each once, in order.
#include <string>
#include <vector>

#include "core/src/json_split/json_split.hpp"
#include "core/src/json_split/scanners.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/outcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmark;
  fuzz::ByteStream in(data, size);
  const std::size_t pieces = 1 + in.take<std::uint8_t>() % 16;
  const std::string_view doc = in.rest();
  const std::size_t s = doc.find('[');
  if (s == std::string_view::npos) return 0;

  const auto one = split_array_elements(doc, s);
  if (one) {
    FUZZ_CHECK(one->second > s && one->second <= doc.size());
    std::size_t at = s;
    for (const ElementRange& e : one->first) {
      FUZZ_CHECK(e.start > at && e.start < e.end && e.end <= one->second && doc[e.start] == '{' &&
                 doc[e.end - 1] == '}');
      at = e.end - 1;
    }
    const auto chunks = chunk_elements(one->first, pieces);
    std::size_t next = 0;
    for (const ElementChunk& c : chunks) {
      FUZZ_CHECK(c.count > 0 && next + c.count <= one->first.size());
      FUZZ_CHECK(c.start == one->first[next].start && c.end == one->first[next + c.count - 1].end);
      next += c.count;
    }
    FUZZ_CHECK(next == one->first.size());
  }
  for (std::size_t threads : {2, 3, 8}) {
    fuzz::on_pool(threads, [&](ThreadPool*) {
      ThreadPool* pool = current_worker()->pool;
      const auto by_ranges = split_array_by_ranges(pool, doc, s, pieces);
      FUZZ_CHECK(by_ranges.has_value() == one.has_value(), std::to_string(threads) + " workers");
      if (!one) return 0;
      FUZZ_CHECK(by_ranges->second == one->second);
      std::size_t next = 0;
      for (const ElementChunk& c : by_ranges->first) {
        FUZZ_CHECK(c.count > 0 && next + c.count <= one->first.size());
        FUZZ_CHECK(c.start == one->first[next].start && c.end == one->first[next + c.count - 1].end);
        next += c.count;
      }
      FUZZ_CHECK(next == one->first.size());
      return 0;
    });
  }
  return 0;
}
