#include "ffi/src/semantic/counting.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace tolmark::ffi {

WidthGroups group_by_width(std::span<const IngestedPair> pairs) {
  WidthGroups g;
  for (const IngestedPair& p : pairs) {
    const LabelView gt = p.gt.pixels.view();
    const LabelView dt = p.dt.pixels.view();
    if (gt.index() == dt.index()) {
      std::visit(
          [&](auto gs) {
            using T = typename decltype(gs)::value_type;
            auto ds = std::get<std::span<const T>>(dt);
            if constexpr (std::is_same_v<T, std::uint8_t>)
              g.u8.push_back({p.image_id, gs, ds});
            else if constexpr (std::is_same_v<T, std::uint16_t>)
              g.u16.push_back({p.image_id, gs, ds});
            else
              g.u32.push_back({p.image_id, gs, ds});
          },
          gt);
      continue;
    }
    // Moving a vector keeps its buffer, so the spans stay valid as storage grows.
    g.storage.push_back(widen_label_map(gt));
    std::span<const std::uint32_t> gw(g.storage.back());
    g.storage.push_back(widen_label_map(dt));
    std::span<const std::uint32_t> dw(g.storage.back());
    g.widened.push_back({p.image_id, gw, dw});
  }
  return g;
}

void count_pairs(ThreadPool* pool, std::span<const IngestedPair> pairs, std::optional<std::uint32_t> ignore_label,
                 ConfusionAccumulator& acc) {
  if (pool == nullptr) {
    for (const IngestedPair& p : pairs) accumulate_confusion(p.gt.pixels.view(), p.dt.pixels.view(), ignore_label, acc);
    return;
  }
  const WidthGroups g = group_by_width(pairs);
  const std::uint32_t n = acc.n_classes;
  if (!g.u8.empty()) acc.merge(count_batch(pool, std::span<const BatchItem<std::uint8_t>>(g.u8), ignore_label, n));
  if (!g.u16.empty()) acc.merge(count_batch(pool, std::span<const BatchItem<std::uint16_t>>(g.u16), ignore_label, n));
  if (!g.u32.empty()) acc.merge(count_batch(pool, std::span<const BatchItem<std::uint32_t>>(g.u32), ignore_label, n));
  if (!g.widened.empty())
    acc.merge(count_batch(pool, std::span<const BatchItem<std::uint32_t>>(g.widened), ignore_label, n));
}

}  // namespace tolmark::ffi
