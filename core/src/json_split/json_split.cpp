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

// ---------------------------------------------------------------------------
// The loaders.

namespace {

std::size_t chunk_count_for(std::size_t num_threads) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  return num_threads > max / 4 ? max : num_threads * 4;
}

// The element ranges of "images", "annotations" and "categories" when the
// document has the regular layout; none otherwise.
struct GtLayout {
  std::optional<std::vector<ElementRange>> slots[3];
};

std::optional<GtLayout> scan_coco_layout(std::string_view b) {
  const std::size_t len = b.size();
  std::size_t pos = skip_json_ws(b, 0);
  if (pos >= len || b[pos] != '{') return std::nullopt;
  pos = skip_json_ws(b, pos + 1);
  if (pos >= len || b[pos] == '}') return std::nullopt;
  GtLayout layout;
  static constexpr std::string_view kNames[3] = {"images", "annotations", "categories"};
  for (;;) {
    if (b[pos] != '"') return std::nullopt;
    const std::size_t key_start = pos;
    auto k = skip_json_string(b, pos);
    if (!k) return std::nullopt;
    std::string_view key = b.substr(pos + 1, *k - pos - 2);
    // An escaped key may decode to a known name, which the sequential
    // reader would count as that member; only it can decide.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    if (*k >= len) return std::nullopt;
    std::size_t c = skip_json_ws(b, *k);
    if (c >= len || b[c] != ':') return std::nullopt;
    const std::size_t value_start = skip_json_ws(b, c + 1);
    std::size_t member_end;
    int slot = -1;
    for (int s = 0; s < 3; ++s)
      if (key == kNames[s]) slot = s;
    if (slot >= 0) {
      if (layout.slots[slot]) return std::nullopt;
      auto split = split_array_elements(b, value_start);
      if (!split) return std::nullopt;
      layout.slots[slot] = std::move(split->first);
      member_end = split->second;
    } else {
      auto e = skip_json_value(b, key_start, value_start, 1);
      if (!e) return std::nullopt;
      member_end = *e;
    }
    if (member_end >= len) return std::nullopt;
    pos = skip_json_ws(b, member_end);
    if (pos >= len) return std::nullopt;
    if (b[pos] == ',') {
      pos = skip_json_ws(b, pos + 1);
      if (pos >= len) return std::nullopt;
      continue;
    }
    if (b[pos] == '}') {
      if (skip_json_ws(b, pos + 1) != len) return std::nullopt;
      break;
    }
    return std::nullopt;
  }
  for (const auto& s : layout.slots)
    if (!s) return std::nullopt;
  return layout;
}

}  // namespace

Result<Dataset, EvalError> Dataset::from_coco_json_parallel(std::string_view json,
                                                            std::size_t num_threads) {
  if (num_threads < 2 || json.empty()) return from_coco_json(json);
  auto layout = scan_coco_layout(json);
  if (!layout) return from_coco_json(json);
  const std::size_t chunks = chunk_count_for(num_threads);
  return with_loader_pool(num_threads, [&](ThreadPool* pool) -> Result<Dataset, EvalError> {
    auto images = parse_elements_parallel<ImageMeta>(pool, json, *layout->slots[0], chunks);
    if (!images.ok()) return from_coco_json(json);
    auto anns = parse_elements_parallel<CocoAnnotation>(pool, json, *layout->slots[1], chunks);
    if (!anns.ok()) return from_coco_json(json);
    auto cats = parse_elements_parallel<CategoryMeta>(pool, json, *layout->slots[2], chunks);
    if (!cats.ok()) return from_coco_json(json);
    return from_parts(std::move(images).value(), std::move(anns).value(),
                      std::move(cats).value());
  });
}

Result<CocoDetections, EvalError> load_detections_json_parallel(std::string_view json,
                                                                std::size_t num_threads,
                                                                DtArea dt_area) {
  if (num_threads < 2) return load_detections_json(json, dt_area);
  const std::size_t start = skip_json_ws(json, 0);
  auto split = split_array_elements(json, start);
  if (!split || skip_json_ws(json, split->second) != json.size())
    return load_detections_json(json, dt_area);
  const std::size_t chunks = chunk_count_for(num_threads);
  return with_loader_pool(num_threads, [&](ThreadPool* pool) -> Result<CocoDetections, EvalError> {
    auto recs = parse_elements_parallel<DetectionInput>(pool, json, split->first, chunks);
    if (!recs.ok()) return load_detections_json(json, dt_area);
    return validate_detections(std::move(recs).value(), dt_area);
  });
}

}  // namespace tolmark
