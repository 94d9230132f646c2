#include "core/src/json_split/json_split.hpp"

#include <limits>

#include "core/src/dataset/records_json.hpp"

namespace tolmark {

std::vector<ElementChunk> chunk_elements(std::span<const ElementRange> elements,
                                         std::size_t chunk_count) {
  std::vector<ElementChunk> out;
  const std::size_t n = elements.size();
  if (n == 0) return out;
  std::size_t total = 0;
  for (const ElementRange& e : elements) total += e.size();
  const std::size_t parts = chunk_count == 0 ? 1 : chunk_count;
  const std::size_t target = std::max<std::size_t>(1, total / parts + (total % parts != 0));
  out.reserve(std::min(n, parts + 1));
  std::size_t acc = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 != n) {
      acc += elements[i].size();
      if (acc < target) continue;
    }
    out.push_back(ElementChunk{i + 1 - first, elements[first].start, elements[i].end});
    first = i + 1;
    acc = 0;
  }
  return out;
}

namespace {

template <class T>
Result<std::vector<T>, JsonError> parse_chunk(std::string_view doc, const ElementChunk& chunk,
                                              std::uint32_t depth) {
  std::vector<T> out;
  out.reserve(chunk.count);
  std::size_t pos = chunk.start;
  while (pos < chunk.end) {
    pos = skip_json_ws(doc.substr(0, chunk.end), pos);
    if (pos >= chunk.end) break;
    std::size_t end = pos;
    auto rec = read_record_at<T>(doc, pos, chunk.end, depth, end);
    if (!rec.ok()) return err(std::move(rec).error());
    out.push_back(std::move(rec).value());
    pos = skip_json_ws(doc.substr(0, chunk.end), end);
    if (pos < chunk.end && doc[pos] == ',') pos = skip_json_ws(doc.substr(0, chunk.end), pos + 1);
  }
  return out;
}

// Ground-truth arrays are members of the document's object: two levels.
constexpr std::uint32_t kGtElementDepth = 2;
constexpr std::uint32_t kDetectionElementDepth = 1;

}  // namespace

Result<std::vector<ImageMeta>, JsonError> parse_images_chunk(std::string_view doc,
                                                             const ElementChunk& chunk) {
  return parse_chunk<ImageMeta>(doc, chunk, kGtElementDepth);
}
Result<std::vector<CocoAnnotation>, JsonError> parse_annotations_chunk(std::string_view doc,
                                                                       const ElementChunk& chunk) {
  return parse_chunk<CocoAnnotation>(doc, chunk, kGtElementDepth);
}
Result<std::vector<CategoryMeta>, JsonError> parse_categories_chunk(std::string_view doc,
                                                                    const ElementChunk& chunk) {
  return parse_chunk<CategoryMeta>(doc, chunk, kGtElementDepth);
}
Result<std::vector<DetectionInput>, JsonError> parse_detections_chunk(std::string_view doc,
                                                                      const ElementChunk& chunk) {
  return parse_chunk<DetectionInput>(doc, chunk, kDetectionElementDepth);
}

namespace {
template <class T>
Result<std::vector<T>, JsonError> parse_one_chunk(std::string_view doc, const ElementChunk& c) {
  if constexpr (std::is_same_v<T, ImageMeta>) return parse_images_chunk(doc, c);
  else if constexpr (std::is_same_v<T, CocoAnnotation>) return parse_annotations_chunk(doc, c);
  else if constexpr (std::is_same_v<T, CategoryMeta>) return parse_categories_chunk(doc, c);
  else return parse_detections_chunk(doc, c);
}
}  // namespace

template <class T>
Result<std::vector<T>, JsonError> parse_elements_parallel(ThreadPool* pool, std::string_view doc,
                                                          std::span<const ElementRange> elements,
                                                          std::size_t chunk_count) {
  if (elements.empty()) return std::vector<T>{};
  const std::vector<ElementChunk> chunks = chunk_elements(elements, chunk_count);
  auto parts = try_parallel_map(pool, chunks.size(), 1, [&](std::size_t i) {
    return parse_one_chunk<T>(doc, chunks[i]);
  });
  if (!parts.ok()) return err(std::move(parts).error());
  std::size_t total = 0;
  for (const auto& p : *parts) total += p.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : *parts)
    for (T& rec : p) out.push_back(std::move(rec));
  return out;
}

template Result<std::vector<ImageMeta>, JsonError> parse_elements_parallel<ImageMeta>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);
template Result<std::vector<CocoAnnotation>, JsonError> parse_elements_parallel<CocoAnnotation>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);
template Result<std::vector<CategoryMeta>, JsonError> parse_elements_parallel<CategoryMeta>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);
template Result<std::vector<DetectionInput>, JsonError> parse_elements_parallel<DetectionInput>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);

}  // namespace tolmark
