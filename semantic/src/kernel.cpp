#include "semantic/src/kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace tolmark {

Status<SemanticError> check_n_classes(std::uint32_t n_classes) {
  if (n_classes == 0)
    return err(SemanticError(SemanticError::InvalidConfig{"n_classes must be at least 1"}));
  const std::uint64_t counters = std::uint64_t{n_classes} * n_classes;
  if (counters > MAX_CONFUSION_COUNTERS)
    return err(SemanticError(SemanticError::InvalidConfig{
        "n_classes=" + std::to_string(n_classes) + " needs " + std::to_string(counters) +
        " confusion counters, more than the " + std::to_string(MAX_CONFUSION_COUNTERS) +
        " (n_classes <= 8192) a confusion matrix may hold"}));
  return Unit{};
}

Result<ConfusionAccumulator, SemanticError> ConfusionAccumulator::create(std::uint32_t n_classes) {
  TOLMARK_RETURN_IF_ERROR(check_n_classes(n_classes));
  return ConfusionAccumulator(n_classes);
}

void ConfusionAccumulator::merge(const ConfusionAccumulator& other) {
  const std::size_t n = std::min(counts.size(), other.counts.size());
  std::uint64_t* a = counts.data();
  const std::uint64_t* b = other.counts.data();
  for (std::size_t i = 0; i < n; ++i) a[i] += b[i];
}

std::size_t SemanticLabelMap::size() const {
  return std::visit([](const auto& v) { return v.size(); }, pixels);
}

LabelView SemanticLabelMap::view() const {
  return std::visit([](const auto& v) -> LabelView { return std::span(v.data(), v.size()); },
                    pixels);
}

namespace {

// The rule on 64-bit words, straight into the u64 counters: for maps too
// short to repay the table of count_u8_table.
void count_u8_direct(const std::uint8_t* g8, const std::uint8_t* d8, std::size_t len,
                     std::uint32_t ign, ConfusionAccumulator& acc) {
  const std::uint32_t n = acc.n_classes;
  const std::size_t diag = std::size_t{n} + 1;
  std::uint64_t* c = acc.counts.data();
  auto pair = [&](std::uint32_t g, std::uint32_t d) {
    if (g != ign && g < n && d < n) ++c[std::size_t{g} * n + d];
  };
  const std::size_t words = len / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t a, b;
    std::memcpy(&a, g8 + w * 8, 8);
    std::memcpy(&b, d8 + w * 8, 8);
    if (a == b && a == std::rotr(a, 8)) {
      // Eight identical correct pixels: one addition.
      const auto v = static_cast<std::uint32_t>(a & 0xff);
      if (v != ign && v < n) c[v * diag] += 8;
      continue;
    }
    for (int k = 0; k < 64; k += 8)
      pair(static_cast<std::uint32_t>((a >> k) & 0xff), static_cast<std::uint32_t>((b >> k) & 0xff));
  }
  for (std::size_t i = words * 8; i < len; ++i) pair(g8[i], d8[i]);
}

// A table of (m + 1) x (m + 1) u32 counters, m = min(n, 256) (a byte names
// no class above 255): ignored and out-of-range pixels land in its last row
// or column, found through two 256-entry offset tables, so a mixed word costs
// eight loads and increments and no branch. A table of at most
// U8_COPY_CELLS cells is kept in four copies, a pixel's copy chosen by its
// byte position: the runs of one pair along a region edge then do not wait
// on each other's increments (on the Cityscapes-sized bench pair, 25% of the
// time). Counters are added into the u64 matrix every `chunk` pixels, before
// any can wrap.
constexpr std::size_t U8_COPY_CELLS = 1024;
constexpr std::size_t U8_COPIES = 4;

void count_u8_table(const std::uint8_t* g8, const std::uint8_t* d8, std::size_t len,
                    std::uint32_t ign, ConfusionAccumulator& acc, std::size_t chunk) {
  const std::uint32_t n = acc.n_classes;
  const std::uint32_t m = std::min<std::uint32_t>(n, 256);
  const std::size_t s = std::size_t{m} + 1;
  const std::size_t cells = s * s;
  const std::size_t copies = cells <= U8_COPY_CELLS ? U8_COPIES : 1;
  std::vector<std::uint32_t> table(cells * copies, 0);
  std::uint32_t row[256], col[256];
  for (std::uint32_t v = 0; v < 256; ++v) {
    row[v] = static_cast<std::uint32_t>((v < m && v != ign ? v : m) * s);
    col[v] = v < m ? v : m;
  }
  std::uint32_t* t[U8_COPIES];
  for (std::size_t k = 0; k < U8_COPIES; ++k) t[k] = table.data() + (copies == 1 ? 0 : k * cells);
  auto flush = [&] {
    for (std::uint32_t g = 0; g < m; ++g)
      for (std::uint32_t d = 0; d < m; ++d) {
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < copies; ++k) sum += table[k * cells + g * s + d];
        acc.counts[std::size_t{g} * n + d] += sum;
      }
    std::fill(table.begin(), table.end(), 0u);
  };
  chunk = std::max<std::size_t>(chunk / 8 * 8, 8);
  for (std::size_t lo = 0; lo < len; lo += chunk) {
    const std::size_t hi = std::min(len, lo + chunk);
    const std::size_t end = lo + (hi - lo) / 8 * 8;
    for (std::size_t i = lo; i < end; i += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, g8 + i, 8);
      std::memcpy(&b, d8 + i, 8);
      if (a == b && a == std::rotr(a, 8)) {
        const auto v = static_cast<std::uint32_t>(a & 0xff);
        t[0][row[v] + col[v]] += 8;
        continue;
      }
      for (int k = 0; k < 8; ++k)
        ++t[k & 3][row[(a >> (8 * k)) & 0xff] + col[(b >> (8 * k)) & 0xff]];
    }
    for (std::size_t i = end; i < hi; ++i) ++t[0][row[g8[i]] + col[d8[i]]];
    flush();
  }
}

}  // namespace

void accumulate_confusion_u8_chunked(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                                     std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                                     std::size_t chunk) {
  const std::size_t len = std::min(gt.size(), dt.size());
  // 256 stands for "no active ignore label": no byte equals it.
  const std::uint32_t ign = ignore_label && *ignore_label < 256 ? *ignore_label : 256;
  if (len < u8_table_min_pixels(acc.n_classes))
    count_u8_direct(gt.data(), dt.data(), len, ign, acc);
  else
    count_u8_table(gt.data(), dt.data(), len, ign, acc, chunk);
}

std::size_t u8_table_min_pixels(std::uint32_t n_classes) {
  const std::size_t s = std::size_t{std::min<std::uint32_t>(n_classes, 256)} + 1;
  const std::size_t cells = s * s;
  // Eight pixels a counter the table sets up, sums and clears.
  return 8 * cells * (cells <= U8_COPY_CELLS ? U8_COPIES : 1);
}

void accumulate_confusion_u8(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                             std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_confusion_u8_chunked(gt, dt, ignore_label, acc, U8_CHUNK_PIXELS);
}

namespace {

template <class T>
void accumulate_scalar(std::span<const T> gt, std::span<const T> dt,
                       std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  const std::size_t len = std::min(gt.size(), dt.size());
  const std::uint32_t n = acc.n_classes;
  const bool has_ign = ignore_label.has_value();
  const std::uint32_t ign = ignore_label.value_or(0);
  std::uint64_t* c = acc.counts.data();
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t g = gt[i];
    const std::uint32_t d = dt[i];
    if (has_ign && g == ign) continue;
    if (g >= n || d >= n) continue;
    ++c[std::size_t{g} * n + d];
  }
}

void accumulate_same(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                     std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_confusion_u8(gt, dt, ignore_label, acc);
}
// The scalar rule for 16- and 32-bit maps; the non-template overload above
// takes 8-bit maps.
template <class T>
void accumulate_same(std::span<const T> gt, std::span<const T> dt,
                     std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_scalar(gt, dt, ignore_label, acc);
}

// Pair and batch items alike: every item's two sequences counted.
template <class Item>
ConfusionAccumulator items_fold(ThreadPool* pool, std::span<const Item> items,
                                std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return fold_in_splits(
      pool, items.size(), fold_splits(pool, items.size(), n_classes),
      [&] { return ConfusionAccumulator(n_classes); },
      [&](ConfusionAccumulator& acc, std::size_t i) {
        accumulate_same(items[i].gt, items[i].dt, ignore_label, acc);
      },
      [](ConfusionAccumulator& l, ConfusionAccumulator&& r) { l.merge(r); });
}

}  // namespace

void accumulate_confusion_u16(std::span<const std::uint16_t> gt, std::span<const std::uint16_t> dt,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_scalar(gt, dt, ignore_label, acc);
}
void accumulate_confusion_u32(std::span<const std::uint32_t> gt, std::span<const std::uint32_t> dt,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_scalar(gt, dt, ignore_label, acc);
}

std::vector<std::uint32_t> widen_label_map(const LabelView& map) {
  return std::visit(
      [](auto s) { return std::vector<std::uint32_t>(s.begin(), s.end()); }, map);
}

void accumulate_confusion(const LabelView& gt, const LabelView& dt,
                          std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  if (gt.index() == dt.index()) {
    std::visit(
        [&](auto g) {
          using S = decltype(g);
          accumulate_same(g, std::get<S>(dt), ignore_label, acc);
        },
        gt);
    return;
  }
  const std::vector<std::uint32_t> g = widen_label_map(gt);
  const std::vector<std::uint32_t> d = widen_label_map(dt);
  accumulate_scalar<std::uint32_t>(g, d, ignore_label, acc);
}

std::size_t fold_splits(const ThreadPool* pool, std::size_t n_items, std::uint32_t n_classes) {
  if (pool == nullptr || pool->num_threads() < 2 || n_items <= 1) return 1;
  const std::uint64_t matrix_bytes = std::uint64_t{n_classes} * n_classes * 8;
  const std::uint64_t by_memory = std::max<std::uint64_t>(1, (std::uint64_t{1} << 30) / matrix_bytes);
  const std::uint64_t by_threads = std::uint64_t{pool->num_threads()} * 8;
  return static_cast<std::size_t>(std::min({std::uint64_t{n_items}, by_threads, by_memory}));
}

ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint8_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint16_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint32_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}

void count_confusion_parallel(ThreadPool* pool, std::span<const PairItem<std::uint32_t>> items,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  acc.merge(items_fold(pool, items, ignore_label, acc.n_classes));
}

ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint8_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint16_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint32_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}

std::vector<std::pair<std::int64_t, ConfusionAccumulator>> collect_confusion(
    ThreadPool* pool, std::span<const CollectItem> items, std::optional<std::uint32_t> ignore_label,
    std::uint32_t n_classes) {
  return parallel_map(pool, items.size(), 1, [&](std::size_t i) {
    ConfusionAccumulator acc(n_classes);
    accumulate_confusion(items[i].gt, items[i].dt, ignore_label, acc);
    return std::pair<std::int64_t, ConfusionAccumulator>(items[i].image_id, std::move(acc));
  });
}

}  // namespace tolmark
