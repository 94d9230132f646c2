// Counting of ingested pairs, shared by the one-shot and rank paths: the
// pairs of one batch sorted into width groups (both 8-bit, both 16-bit, both
// 32-bit, and mixed widths widened to 32 bits), so that equal widths are
// counted in their own width.
#pragma once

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

// Adds the counts of every pair into `acc`, on `pool` (null: one after the
// other on the calling thread). Touches no Python object.
void count_pairs(ThreadPool* pool, std::span<const IngestedPair> pairs, std::optional<std::uint32_t> ignore_label,
                 ConfusionAccumulator& acc);

}  // namespace tolmark::ffi
