#include "core/src/json_split/json_split.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "core/src/base/no_init.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/dataset/detection_layout.hpp"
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
  std::size_t check_at = pos + json::kCheckBytes;
  while (pos < chunk.end) {
    if (pos >= check_at) {
      throw_if_cancelled();
      check_at = pos + json::kCheckBytes;
    }
    pos = skip_json_ws(doc.substr(0, chunk.end), pos);
    if (pos >= chunk.end) break;
    std::size_t end = pos;
    auto rec = read_record_at<T>(doc, pos, chunk.end, depth, end);
    TOLMARK_RETURN_IF_ERROR(rec);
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

namespace {

// No runs: every element is read alone.
struct NoRuns {
  std::size_t operator()(json::Reader&, std::size_t, std::size_t) const { return 0; }
};

// The chunk parser's loop with one reader over the chunk, `each(reader, k)`
// reading element k in place. `run(reader, k, left)` may first take a run of
// elements from k on (at most `left`) and say how many it took; 0 leaves
// element k to `each`. A failed read gives its error; a chunk whose records
// do not match its element count (the scanners and the reader disagree)
// gives `mismatch`.
template <class Each, class Run = NoRuns>
Status<JsonError> read_chunk_records(std::string_view doc, const ElementChunk& chunk,
                                     std::uint32_t depth, Each&& each, Run&& run = {}) {
  json::Reader r(doc.substr(0, chunk.end), chunk.start, depth);
  std::size_t k = 0;
  while (r.peek_ws() != -1) {
    if (k == chunk.count) break;
    r.checkpoint();
    r.prefetch_ahead();
    if (const std::size_t n = run(r, k, chunk.count - k); n != 0) {
      k += n;
    } else {
      json::Status s = each(r, k);
      TOLMARK_RETURN_IF_ERROR(s, r.to_json_error);
      ++k;
    }
    if (r.peek_ws() == ',') r.bump();
  }
  if (k != chunk.count || r.peek_ws() != -1)
    return err(JsonError{"element count mismatch in parallel split", 0, 0});
  return Unit{};
}

template <class T>
constexpr std::uint32_t element_depth() {
  return std::is_same_v<T, DetectionInput> ? kDetectionElementDepth : kGtElementDepth;
}

// Lists are built on the pool in pieces of this many bytes, from this size on.
constexpr std::size_t kPrefaultPiece = std::size_t{1} << 18;
constexpr std::size_t kPrefaultMinBytes = std::size_t{8} << 20;

// A list of `n` default records whose fresh pages the pool faults in while
// this call constructs the records behind them: the kernel fills pages for
// several threads at once, and the serial construction then only writes
// memory that is already there. Each piece of pages is claimed by whoever
// reaches it first (a worker, or the constructing arm, which never waits for
// queued work), and records are constructed only over pieces fully touched,
// so no byte is written by two threads.
template <class T, class Alloc = std::allocator<T>>
std::vector<T, Alloc> prefaulted_list(ThreadPool* pool, std::size_t n) {
  std::vector<T, Alloc> out;
  out.reserve(n);
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kPiece = kPrefaultPiece;
  constexpr std::size_t kMinBytes = kPrefaultMinBytes;
  const auto at = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t begin = (at + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (at + n * sizeof(T)) & ~(kPage - 1);
  if (pool == nullptr || pool->num_threads() < 2 || end <= begin || end - begin < kMinBytes) {
    out.resize(n);
    return out;
  }
  const std::size_t pieces = (end - begin + kPiece - 1) / kPiece;
  enum : std::uint8_t { kUntouched, kTouching, kTouched };
  std::unique_ptr<std::atomic<std::uint8_t>[]> state(new std::atomic<std::uint8_t>[pieces]);
  for (std::size_t j = 0; j < pieces; ++j) state[j].store(kUntouched, std::memory_order_relaxed);
  auto claim = [&](std::size_t j) {
    std::uint8_t expected = kUntouched;
    return state[j].compare_exchange_strong(expected, kTouching, std::memory_order_acq_rel);
  };
  auto touch = [&](std::size_t j) {
    const std::uintptr_t a = begin + j * kPiece;
    const std::uintptr_t b = std::min<std::uintptr_t>(end, a + kPiece);
    // One write a page: plain faults lock only this mapping, where the
    // populate advice holds the address-space lock for a whole piece and
    // stalls every thread that maps or grows memory meanwhile.
    for (std::uintptr_t q = a; q < b; q += kPage) *reinterpret_cast<volatile char*>(q) = 0;
    state[j].store(kTouched, std::memory_order_release);
  };
  auto construct = [&] {
    for (std::size_t j = 0; j < pieces; ++j) {
      if (claim(j)) {
        touch(j);
      } else {
        while (state[j].load(std::memory_order_acquire) != kTouched) cpu_relax();
      }
      // The records that end within the pieces touched so far.
      const std::uintptr_t limit = std::min<std::uintptr_t>(end, begin + (j + 1) * kPiece);
      const std::size_t upto = std::min<std::size_t>(n, (limit - at) / sizeof(T));
      if (upto > out.size()) out.resize(upto);
    }
    out.resize(n);
  };
  pool->join(
      [&] {
        parallel_for(pool, 0, pieces, 1, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t j = lo; j < hi; ++j)
            if (claim(j)) touch(j);
        });
      },
      construct);
  return out;
}

// Where each chunk's records start in the whole list.
std::vector<std::size_t> chunk_bases(std::span<const ElementChunk> chunks) {
  std::vector<std::size_t> base(chunks.size() + 1, 0);
  for (std::size_t i = 0; i < chunks.size(); ++i) base[i + 1] = base[i] + chunks[i].count;
  return base;
}

// The records of `chunks`, in document order, read on `pool`.
template <class T>
Result<std::vector<T>, JsonError> parse_chunks(ThreadPool* pool, std::string_view doc,
                                               std::span<const ElementChunk> chunks) {
  const std::vector<std::size_t> base = chunk_bases(chunks);
  if (base.back() == 0) return std::vector<T>{};
  // One list for all records, read in place chunk by chunk: no chunk lists
  // to gather afterwards.
  std::vector<T> out = prefaulted_list<T>(pool, base.back());
  auto parts = try_parallel_map(pool, chunks.size(), 1, [&](std::size_t i) {
    T* slots = out.data() + base[i];
    ListRecordReader<T> reading;
    return read_chunk_records(doc, chunks[i], element_depth<T>(),
                              [&](json::Reader& r, std::size_t k) { return reading.read(r, slots[k]); });
  });
  TOLMARK_RETURN_IF_ERROR(parts);
  return out;
}

}  // namespace

template <class T>
Result<std::vector<T>, JsonError> parse_elements(ThreadPool* pool, std::string_view doc,
                                                 std::span<const ElementRange> elements, std::size_t chunk_count) {
  return parse_chunks<T>(pool, doc, chunk_elements(elements, chunk_count));
}

template Result<std::vector<ImageMeta>, JsonError> parse_elements<ImageMeta>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);
template Result<std::vector<CocoAnnotation>, JsonError> parse_elements<CocoAnnotation>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);
template Result<std::vector<CategoryMeta>, JsonError> parse_elements<CategoryMeta>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);
template Result<std::vector<DetectionInput>, JsonError> parse_elements<DetectionInput>(
    ThreadPool*, std::string_view, std::span<const ElementRange>, std::size_t);

// ---------------------------------------------------------------------------
// The loaders.

namespace {

// Arrays this big are split by byte ranges on the pool; smaller ones in one
// pass, grouped into chunks afterwards.
constexpr std::size_t kRangeSplitBytes = std::size_t{1} << 20;

// `may_close_early`: the array is a member, not the whole document. The range
// split scans from the array's start to the document's end, so a member that
// closes within its first kRangeSplitBytes is split in one pass on this
// thread instead: a ground truth's 0.5 MB "images" would have the pool scan
// all its 26.5 MB, a tenth of an 8-thread load's work.
std::optional<std::pair<std::vector<ElementChunk>, std::size_t>> array_chunks(
    ThreadPool* pool, std::string_view b, std::size_t s, std::size_t chunk_count, bool may_close_early) {
  if (pool != nullptr && pool->num_threads() > 1 && s < b.size() && b.size() - s >= kRangeSplitBytes) {
    // A head that does not close is no verdict on the document: the range
    // split over all of it decides (a failure anywhere ends in the
    // sequential loader, which alone reports errors).
    if (may_close_early) {
      if (auto head = split_array_elements(b.substr(0, s + kRangeSplitBytes), s))
        return std::make_pair(chunk_elements(head->first, chunk_count), head->second);
    }
    return split_array_by_ranges(pool, b, s, chunk_count);
  }
  auto split = split_array_elements(b, s);
  if (!split) return std::nullopt;
  return std::make_pair(chunk_elements(split->first, chunk_count), split->second);
}

std::size_t chunk_count_for(std::size_t num_threads) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  return num_threads > max / 4 ? max : num_threads * 4;
}

// The element chunks of "images", "annotations" and "categories" when the
// document has the regular layout; none otherwise.
struct GtLayout {
  std::optional<std::vector<ElementChunk>> slots[3];
};

std::optional<GtLayout> scan_coco_layout(ThreadPool* pool, std::string_view b, std::size_t chunk_count) {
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
      auto split = array_chunks(pool, b, value_start, chunk_count, true);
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

Result<Dataset, EvalError> load_coco_json(std::string_view json, ThreadPool* pool) {
  if (pool == nullptr || pool->num_threads() < 2 || json.empty()) return Dataset::from_coco_json(json);
  const std::size_t chunks = chunk_count_for(pool->num_threads());
  return pool->install([&]() -> Result<Dataset, EvalError> {
    auto layout = scan_coco_layout(pool, json, chunks);
    if (!layout) return Dataset::from_coco_json(json);
    auto images = parse_chunks<ImageMeta>(pool, json, *layout->slots[0]);
    if (!images.ok()) return Dataset::from_coco_json(json);
    auto anns = parse_chunks<CocoAnnotation>(pool, json, *layout->slots[1]);
    if (!anns.ok()) return Dataset::from_coco_json(json);
    const std::vector<ElementChunk>& cat_chunks = *layout->slots[2];
    auto cats = parse_chunks<CategoryMeta>(pool, json, cat_chunks);
    if (!cats.ok()) return Dataset::from_coco_json(json);
    TOLMARK_ASSIGN_OR_RETURN(Dataset ds, Dataset::from_document(std::move(images).value(), std::move(anns).value(),
                                                                std::move(cats).value(), pool));
    // One look over the category records' bytes, as the sequential loader
    // looks over each record's (a chunk ends between records).
    for (const ElementChunk& c : cat_chunks) {
      if (c.count == 0 || c.start >= c.end || c.end > json.size()) continue;
      if (!names_lvis_frequency(json.substr(c.start, c.end - c.start))) continue;
      DatasetBuilderAccess::mark_lvis_read_as_coco(ds);
      break;
    }
    return ds;
  });
}

namespace {

std::int64_t wrapping_add(std::int64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

// One chunk of detections read and validated in place. Records without an id
// get provisional ids counted on from a guess of the count before the chunk;
// `first_invalid` keeps the chunk's first record that fails validation, to be
// judged again with its final id once the counts of the chunks before it are
// known.
struct DetectionChunk {
  std::size_t without_id = 0;
  // A record of the chunk kept a segmentation or keypoints.
  bool owns = false;
  struct Invalid {
    DetectionInput record;
    std::int64_t without_id_before = 0;
    std::size_t index = 0;  // in the whole list
  };
  std::optional<Invalid> first_invalid;
};

// The detections of `chunks` (`count` in all), validated; none when a chunk
// fails to read (the caller then hands the document to the sequential
// loader).
//
// Each chunk's task constructs its own records just before it reads them,
// so the list's fresh pages (48 MB for 500,000 boxes) are first touched by
// the threads that fill them, between their reads. Touching them all in a
// pass of their own before the reads has eight threads faulting at once for
// 15 ms of a 40 ms parse, where faults scale worst.
std::optional<Result<CocoDetections, EvalError>> detections_in_place(
    ThreadPool* pool, std::string_view doc, const std::vector<ElementChunk>& chunks,
    std::size_t count, DtArea dt_area, std::int64_t* next_auto_id, DtIds ids) {
  if (count == 0) return validate_detections({}, dt_area, next_auto_id, ids);
  if (dt_area == DtArea::FirstRecord) {
    // Every chunk reads its records the way the list's first one asks.
    std::size_t end = 0;
    auto first = read_record_at<DetectionInput>(doc, chunks.front().start, chunks.front().end,
                                                kDetectionElementDepth, end);
    if (!first.ok()) return std::nullopt;
    dt_area = resolve_dt_area(dt_area, first.value());
  }
  const std::vector<std::size_t> base = chunk_bases(chunks);
  DetectionList out;
  DetectionKeys keys;
  out.reserve(count);
  keys.reserve(count);
  CocoDetection* const records = out.data();
  IdPair* const key_room = keys.data();
  // However the tasks end, the lists then adopt `count` live records and
  // release them as usual: the chunks a failure stopped before they started
  // are made here.
  std::vector<std::uint8_t> built(chunks.size(), 0);
  auto build_chunk = [&](std::size_t i) {
    for (std::size_t p = base[i]; p < base[i + 1]; ++p) ::new (static_cast<void*>(records + p)) CocoDetection();
    built[i] = 1;
  };
  auto adopt_all = [&] {
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (!built[i]) build_chunk(i);
    AdoptBuiltRecords adopt;
    out.resize(count);
    keys.resize(count);
  };
  struct AdoptOnUnwind {
    decltype(adopt_all)& adopt;
    bool done = false;
    ~AdoptOnUnwind() {
      if (!done) adopt();
    }
  } on_unwind{adopt_all};
  // Written for every record that validates; read only when all did.
  NoInitVector<std::uint8_t> provisional(count);
  // Each chunk counts on from the count it would follow if no record before
  // it had an id, as detectors write their files: the ids are then final as
  // read, and only records after numbered ones are corrected afterwards (a
  // pass over every record, 4% of the 8-thread load of 500,000 boxes).
  // Counted modulo 2^64 (a guess may pass the largest id that the real
  // count never reaches; corrected ids are exact).
  const std::int64_t first_id = next_auto_id != nullptr ? *next_auto_id : 1;
  auto guessed_before = [&](std::size_t i) { return wrapping_add(first_id - 1, base[i]); };
  auto parts = try_parallel_map(pool, chunks.size(), 1, [&](std::size_t i) -> Result<DetectionChunk, JsonError> {
    build_chunk(i);
    DetectionChunk c;
    DetectionInput rec;
    std::vector<std::uint32_t> scratch;
    const std::size_t b = base[i];
    const std::int64_t guess = guessed_before(i);
    auto each = [&](json::Reader& r, std::size_t k) -> json::Status {
      rec = DetectionInput{};
      TOLMARK_RETURN_IF_ERROR(json::read_into(r, rec));
      if (ids == DtIds::Numbered) rec.id.reset();
      if (c.first_invalid) return json::ok();  // only JSON errors matter now
      const std::int64_t auto_id = wrapping_add(guess, c.without_id + 1);
      if (!validate_detection(rec, dt_area, auto_id, records[b + k], scratch, b + k).ok()) {
        c.first_invalid.emplace(DetectionChunk::Invalid{std::move(rec),
                                                        static_cast<std::int64_t>(c.without_id), b + k});
        return json::ok();
      }
      key_room[b + k] = IdPair{rec.image_id, rec.category_id};
      c.owns |= records[b + k].segmentation.has_value() || records[b + k].keypoints.has_value();
      provisional[b + k] = rec.id ? 0 : 1;
      if (!rec.id) ++c.without_id;
      return json::ok();
    };
    // Runs in the chunk's learned layout go straight into their slots; ids
    // are counted on from the guess as `each` counts them.
    // After a record fails validation only JSON errors matter, which runs
    // never hold, so the general reader takes the rest.
    DetectionLayoutReader layout(dt_area, ids);
    auto run = [&](json::Reader& r, std::size_t k, std::size_t left) -> std::size_t {
      if (c.first_invalid) return 0;
      const std::int64_t first = wrapping_add(guess, c.without_id + 1);
      std::int64_t next = first;
      const std::size_t n = layout.read_run(r, records + b + k, key_room + b + k, next, left);
      // One layout for the whole run: every record has its id, or none has.
      const bool counted = next != first;
      std::fill_n(provisional.data() + b + k, n, counted ? 1 : 0);
      c.without_id += static_cast<std::size_t>(static_cast<std::uint64_t>(next) - static_cast<std::uint64_t>(first));
      return n;
    };
    auto s = read_chunk_records(doc, chunks[i], kDetectionElementDepth, each, run);
    c.owns |= layout.owns();
    TOLMARK_RETURN_IF_ERROR(s);
    return c;
  });
  on_unwind.done = true;
  adopt_all();
  if (!parts.ok()) return std::nullopt;
  // Provisional ids become final: each chunk's count follows the counts of
  // the chunks before it, as one pass over the whole list counts.
  std::vector<std::int64_t> before(chunks.size(), 0);
  if (!chunks.empty()) before[0] = first_id - 1;
  for (std::size_t i = 1; i < chunks.size(); ++i)
    before[i] = before[i - 1] + static_cast<std::int64_t>((*parts)[i - 1].without_id);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto& inv = (*parts)[i].first_invalid;
    if (!inv) continue;
    CocoDetection probe;
    std::vector<std::uint32_t> scratch;
    auto v = validate_detection(inv->record, dt_area, before[i] + inv->without_id_before + 1,
                                probe, scratch, inv->index);
    return Result<CocoDetections, EvalError>(err(std::move(v).error()));
  }
  parallel_for(pool, 0, chunks.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t shift =
          static_cast<std::uint64_t>(before[i]) - static_cast<std::uint64_t>(guessed_before(i));
      if (shift == 0) continue;
      for (std::size_t p = base[i]; p < base[i + 1]; ++p)
        if (provisional[p]) out[p].id = wrapping_add(out[p].id, shift);
    }
  });
  if (next_auto_id != nullptr && !chunks.empty())
    *next_auto_id = before.back() + static_cast<std::int64_t>(parts->back().without_id) + 1;
  // Records read in a box layout own nothing, nor do the defaults past them.
  bool plain = true;
  for (const DetectionChunk& c : *parts) plain &= !c.owns;
  return Result<CocoDetections, EvalError>(CocoDetections(std::move(out), keys, pool, plain));
}

}  // namespace

Result<CocoDetections, EvalError> load_results_json(std::string_view json, DtArea dt_area, ThreadPool* pool,
                                                    std::int64_t* next_auto_id, DtIds ids) {
  if (pool == nullptr || pool->num_threads() < 2) return load_detections_json(json, dt_area, next_auto_id, ids);
  const std::size_t start = skip_json_ws(json, 0);
  const std::size_t chunks = chunk_count_for(pool->num_threads());
  return pool->install([&]() -> Result<CocoDetections, EvalError> {
    auto split = array_chunks(pool, json, start, chunks, false);
    if (!split || skip_json_ws(json, split->second) != json.size())
      return load_detections_json(json, dt_area, next_auto_id, ids);
    std::size_t count = 0;
    for (const ElementChunk& c : split->first) count += c.count;
    auto got = detections_in_place(pool, json, split->first, count, dt_area, next_auto_id, ids);
    if (!got) return load_detections_json(json, dt_area, next_auto_id, ids);
    return std::move(*got);
  });
}

}  // namespace tolmark
