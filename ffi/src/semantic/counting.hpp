// Counting of label-map pairs. The one-shot path streams the checked pairs
// through bounded batches (`count_label_pairs`); the rank path sorts the
// ingested pairs of a batch into width groups (both 8-bit, both 16-bit,
// both 32-bit, and mixed widths widened to 32 bits), so that equal widths
// are counted in their own width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ffi/src/semantic/ingest.hpp"
#include "semantic/src/kernel.hpp"

namespace tolmark::ffi {

struct WidthGroups {
  std::vector<BatchItem<std::uint8_t>> u8;
  std::vector<BatchItem<std::uint16_t>> u16;
  std::vector<BatchItem<std::uint32_t>> u32;
  std::vector<BatchItem<std::uint32_t>> widened;
  // The widened copies the `widened` items point into.
  std::vector<std::vector<std::uint32_t>> storage;
};

// Views into `pairs`, which must outlive the groups.
WidthGroups group_by_width(std::span<const IngestedPair> pairs);

// The copies count_label_pairs chooses from, pair by pair, by the maps'
// form and the options; each counts by the rule. Cells: two C-contiguous
// maps of unsigned ids without a remap and n_classes <= MAX_CELL_CLASSES,
// copied as the byte counter's cells; Bytes: both sides narrowed to bytes
// (n_classes <= MAX_NARROW_CLASSES, or two 8-bit maps without a remap), the
// predictions remapped on the way; RawBytes: the same with 8-bit predictions
// left as they are and the remap in the counter's columns; ByteCopy and
// RawByteCopy: Bytes without a remap and RawBytes of two C-contiguous 8-bit
// maps, copied as they are with their run starts; Wide: both sides widened
// to u32, the predictions remapped on the way (any pair).
enum class PairPath : std::uint8_t { Cells, Bytes, ByteCopy, RawBytes, RawByteCopy, Wide };
inline constexpr std::size_t kPairPaths = 6;
// The paths a count may take (Wide always) and, when `taken` is given, how
// many pairs it counted through each. All are allowed but in the tests of
// the paths, which turn the faster ones off so that the others are taken on
// the same pixels.
struct PairPaths {
  std::array<bool, kPairPaths> allowed{true, true, true, true, true, true};
  std::array<std::uint64_t, kPairPaths>* taken = nullptr;

  bool allows(PairPath p) const { return allowed[static_cast<std::size_t>(p)]; }
};

// Adds the counts of every pair into `acc`, the predictions remapped, on
// `pool` (null: the calling thread), through the paths `paths` allows.
// Called with the lock held. The maps are copied in batches of a few MiB,
// converted on the way by the pair's path (mostly narrowed to bytes for
// n_classes <= 255, so that most widths and the remap are counted by the
// byte kernel), with the lock held; each batch is counted with it released.
// On a pool the next batch is copied while the last one is counted, each
// thread (the calling one too) counting the pieces it copied. A map changed
// by another thread since it was checked is checked again when its first
// batch is copied, and raised as it would have been.
PyStatus count_label_pairs(std::span<const PairRef> pairs, const std::optional<LabelRemap>& remap,
                           std::optional<std::uint32_t> ignore, ThreadPool* pool, ConfusionAccumulator& acc,
                           const PairPaths& paths = {});

// The refusal of the first pair, in order, with a prediction (remapped)
// at or above n_classes under a ground-truth class, raised as ValueError;
// nothing when there is none. An error path: the count found that there is
// one (its skipped pixels), this names it, copying the pairs one at a time.
PyStatus refuse_out_of_range(std::span<const PairRef> pairs, const std::optional<LabelRemap>& remap,
                             std::optional<std::uint32_t> ignore, std::uint32_t n_classes);

}  // namespace tolmark::ffi
