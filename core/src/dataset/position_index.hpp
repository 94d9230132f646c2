// A lookup from ids (one i64 or a pair) to the ascending positions of the
// records that carry them. Built in two passes over the records: all
// positions sit in one array grouped by key, and an open-addressing table
// maps a key to its group, so a lookup allocates nothing and building makes
// no per-key allocation. Iteration order is first appearance.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/no_init.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/dataset/id_hash.hpp"

namespace tolmark {

template <class Key, class Hash>
class PositionIndex {
 public:
  struct Entry {
    Key first;
    std::span<const std::uint64_t> second;
  };
  using const_iterator = const Entry*;

  PositionIndex() = default;
  PositionIndex(PositionIndex&&) noexcept = default;
  PositionIndex& operator=(PositionIndex&&) noexcept = default;
  // The entries view the position array, so copies are not made.
  PositionIndex(const PositionIndex&) = delete;
  PositionIndex& operator=(const PositionIndex&) = delete;

  // Groups positions 0..n-1 by `key_of(p)`.
  template <class KeyOf>
  static PositionIndex build(std::size_t n, KeyOf&& key_of) {
    {
      PositionIndex runs;
      if (runs.build_from_runs(n, key_of)) return runs;
    }
    PositionIndex ix;
    NoInitVector<std::uint32_t> group_of(n);  // every element written below
    std::vector<std::uint64_t> counts;
    // Records usually arrive grouped (result files list an image's
    // detections together): a repeat of the previous key skips the probe.
    Key last{};
    std::uint32_t last_group = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const Key k = key_of(p);
      std::uint32_t g = (p > 0 && k == last) ? last_group : ix.find_slot_or_insert(k, counts);
      ++counts[g];
      group_of[p] = g;
      last = k;
      last_group = g;
    }
    std::vector<std::uint64_t> fill(counts.size());
    std::uint64_t off = 0;
    for (std::size_t g = 0; g < counts.size(); ++g) {
      fill[g] = off;
      off += counts[g];
    }
    ix.positions_.resize(n);
    for (std::size_t p = 0; p < n; ++p) ix.positions_[fill[group_of[p]]++] = p;
    const std::uint64_t* base = ix.positions_.data();
    for (std::size_t g = 0; g < counts.size(); ++g) {
      const std::uint64_t end = fill[g];
      ix.entries_[g].second = std::span<const std::uint64_t>(base + (end - counts[g]), counts[g]);
    }
    return ix;
  }

  // The same on `pool`: each piece of the positions groups its own keys,
  // the pieces' keys are merged in piece order (so first appearance still
  // orders the groups), and each piece places its positions.
  template <class KeyOf>
  static PositionIndex build(std::size_t n, KeyOf&& key_of, ThreadPool* pool) {
    constexpr std::size_t kMinPiece = std::size_t{1} << 14;
    if (pool == nullptr || pool->num_threads() < 2 || n < 2 * kMinPiece) return build(n, key_of);
    const std::size_t parts = std::min(pool->num_threads() * 4, n / kMinPiece);
    auto part_begin = [&](std::size_t k) { return k * n / parts; };
    {
      PositionIndex runs;
      if (runs.build_from_runs(n, key_of, pool, parts)) return runs;
    }
    struct Part {
      PositionIndex local;
      std::vector<std::uint64_t> counts;  // by local group
      std::vector<std::uint64_t> cursor;  // next slot, by local group
    };
    std::vector<Part> part(parts);
    NoInitVector<std::uint32_t> group_of(n);  // local group, each written by its piece
    parallel_for(pool, 0, parts, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        Part& pt = part[k];
        Key last{};
        std::uint32_t last_group = 0;
        for (std::size_t p = part_begin(k); p < part_begin(k + 1); ++p) {
          const Key key = key_of(p);
          const std::uint32_t g = (p > part_begin(k) && key == last)
                                      ? last_group
                                      : pt.local.find_slot_or_insert(key, pt.counts);
          ++pt.counts[g];
          group_of[p] = g;
          last = key;
          last_group = g;
        }
      }
    });
    PositionIndex ix;
    std::vector<std::uint64_t> counts;
    std::vector<std::vector<std::uint32_t>> global_of(parts);
    for (std::size_t k = 0; k < parts; ++k) {
      Part& pt = part[k];
      global_of[k].resize(pt.local.entries_.size());
      for (std::size_t e = 0; e < pt.local.entries_.size(); ++e) {
        const std::uint32_t g = ix.find_slot_or_insert(pt.local.entries_[e].first, counts);
        counts[g] += pt.counts[e];
        global_of[k][e] = g;
      }
    }
    std::vector<std::uint64_t> fill(counts.size());
    std::uint64_t off = 0;
    for (std::size_t g = 0; g < counts.size(); ++g) {
      fill[g] = off;
      off += counts[g];
    }
    const std::vector<std::uint64_t> start = fill;
    for (std::size_t k = 0; k < parts; ++k) {
      Part& pt = part[k];
      pt.cursor.resize(pt.counts.size());
      for (std::size_t e = 0; e < pt.counts.size(); ++e) {
        pt.cursor[e] = fill[global_of[k][e]];
        fill[global_of[k][e]] += pt.counts[e];
      }
    }
    ix.positions_.resize(n);
    parallel_for(pool, 0, parts, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k)
        for (std::size_t p = part_begin(k); p < part_begin(k + 1); ++p)
          ix.positions_[part[k].cursor[group_of[p]]++] = p;
    });
    const std::uint64_t* base = ix.positions_.data();
    for (std::size_t g = 0; g < counts.size(); ++g)
      ix.entries_[g].second = std::span<const std::uint64_t>(base + start[g], counts[g]);
    return ix;
  }

  const Entry* find(const Key& k) const {
    if (slots_.empty()) return end();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(k) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == 0) return end();
      if (s.key == k) return &entries_[s.entry - 1];
    }
  }
  // The positions of `k`, or an empty view.
  std::span<const std::uint64_t> positions(const Key& k) const {
    const Entry* e = find(k);
    return e == end() ? std::span<const std::uint64_t>() : e->second;
  }
  bool contains(const Key& k) const { return find(k) != end(); }

  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + entries_.size(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  // When each key's records form one run (a result file listing each
  // image's detections together), the positions are 0..n-1 in order and
  // each group one stretch of them: no group per position is kept and no
  // position scattered (for 500,000 detections listed image by image those
  // take a third of the general build's time). False as soon as a key comes
  // back after another; the general build then starts over, at the cost of
  // one pass over a prefix.
  template <class KeyOf>
  bool build_from_runs(std::size_t n, KeyOf& key_of) {
    std::vector<std::uint64_t> counts;
    for (std::size_t p = 0; p < n;) {
      const Key k = key_of(p);
      const std::size_t groups = entries_.size();
      if (find_slot_or_insert(k, counts) != groups) return false;
      std::size_t q = p + 1;
      while (q < n && key_of(q) == k) ++q;
      counts.back() = q - p;
      p = q;
    }
    positions_.resize(n);
    for (std::size_t p = 0; p < n; ++p) positions_[p] = p;
    const std::uint64_t* base = positions_.data();
    std::uint64_t off = 0;
    for (std::size_t g = 0; g < counts.size(); ++g) {
      entries_[g].second = std::span<const std::uint64_t>(base + off, counts[g]);
      off += counts[g];
    }
    return true;
  }

  // The same on `pool`: each of `parts` pieces finds its own runs, which
  // are then joined in order (a run cut by a piece boundary is one). Where
  // the keys form runs this spares the general build's group per position
  // and its scattering pass (for 500,000 detections listed image by image,
  // its second pass and the join of the pieces' tables on one thread take
  // longer on eight threads than this whole build on one).
  template <class KeyOf>
  bool build_from_runs(std::size_t n, KeyOf& key_of, ThreadPool* pool, std::size_t parts) {
    struct Run {
      Key key;
      std::uint64_t begin;
    };
    std::vector<std::vector<Run>> part_runs(parts);
    std::atomic<bool> short_runs{false};
    auto part_begin = [&](std::size_t k) { return k * n / parts; };
    parallel_for(pool, 0, parts, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const std::size_t begin = part_begin(k), end = part_begin(k + 1);
        // Runs of fewer than four records on average: the general build
        // costs no more, and keys scattered over the list end here early.
        const std::size_t most = (end - begin) / 4 + 1;
        std::vector<Run>& out = part_runs[k];
        for (std::size_t p = begin; p < end;) {
          if (out.size() == most || short_runs.load(std::memory_order_relaxed)) {
            short_runs.store(true, std::memory_order_relaxed);
            return;
          }
          const Key key = key_of(p);
          std::size_t q = p + 1;
          while (q < end && key_of(q) == key) ++q;
          out.push_back(Run{key, p});
          p = q;
        }
      }
    });
    if (short_runs.load(std::memory_order_relaxed)) return false;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> starts;
    for (const std::vector<Run>& runs : part_runs) {
      for (const Run& r : runs) {
        // The previous run's key is the last group's: a key is never added twice.
        if (!entries_.empty() && r.key == entries_.back().first) continue;
        const std::size_t groups = entries_.size();
        if (find_slot_or_insert(r.key, counts) != groups) return false;
        starts.push_back(r.begin);
      }
    }
    positions_.resize(n);
    parallel_for(pool, 0, n, std::size_t{1} << 15, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t p = lo; p < hi; ++p) positions_[p] = p;
    });
    const std::uint64_t* base = positions_.data();
    for (std::size_t g = 0; g < starts.size(); ++g) {
      const std::uint64_t end = g + 1 < starts.size() ? starts[g + 1] : n;
      entries_[g].second = std::span<const std::uint64_t>(base + starts[g], end - starts[g]);
    }
    return true;
  }

  std::uint32_t find_slot_or_insert(const Key& k, std::vector<std::uint64_t>& counts) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(k) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.entry == 0) {
        entries_.push_back(Entry{k, {}});
        counts.push_back(0);
        s.key = k;
        s.entry = static_cast<std::uint32_t>(entries_.size());
        return s.entry - 1;
      }
      if (s.key == k) return s.entry - 1;
    }
  }
  void grow() {
    std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, Slot{});
    const std::size_t mask = cap - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = Hash{}(entries_[e].first) & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = Slot{entries_[e].first, static_cast<std::uint32_t>(e + 1)};
    }
  }

  // The key sits in the slot so a probe touches one cache line.
  struct Slot {
    Key key{};
    std::uint32_t entry = 0;  // entry index + 1; 0 = free
  };
  BlockNoInitVector<std::uint64_t> positions_;  // every position placed by the build
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

using ImagePositions = PositionIndex<std::int64_t, IdHash>;

// (image, category) to ascending positions, built on top of the lookup by
// image: within each image the positions are regrouped by category, so the
// build touches the records once and no table spans all pairs. A lookup
// finds the image, then binary-searches its categories.
class ImageCategoryPositions {
 public:
  struct Entry {
    IdPair first;
    std::span<const std::uint64_t> second;
  };
  using const_iterator = const Entry*;

  ImageCategoryPositions() = default;
  ImageCategoryPositions(ImageCategoryPositions&&) noexcept = default;
  ImageCategoryPositions& operator=(ImageCategoryPositions&&) noexcept = default;
  ImageCategoryPositions(const ImageCategoryPositions&) = delete;
  ImageCategoryPositions& operator=(const ImageCategoryPositions&) = delete;

  // Groups positions 0..n-1 by `key_of(p)`, an IdPair (image, category);
  // with a pool, the keys are gathered and the images' groups sorted on it.
  template <class KeyOf>
  static ImageCategoryPositions build(std::size_t n, KeyOf&& key_of, ThreadPool* pool = nullptr) {
    std::vector<IdPair> keys(n);
    parallel_for(pool, 0, n, 1 << 14, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t p = lo; p < hi; ++p) keys[p] = key_of(p);
    });
    return from_keys(keys, pool);
  }

  // The same from the keys of positions 0..n-1, gathered by the caller (a
  // loader collects them while the records are still in cache).
  static ImageCategoryPositions from_keys(std::span<const IdPair> keys, ThreadPool* pool = nullptr) {
    const std::size_t n = keys.size();
    ImageCategoryPositions ix;
    ix.images_ = ImagePositions::build(n, [&](std::size_t p) { return keys[p].first; }, pool);
    const std::size_t groups = ix.images_.size();
    // Each image's positions keep their place in the array (image order);
    // within it they are regrouped by category.
    std::vector<std::size_t> offset(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g)
      offset[g + 1] = offset[g] + ix.images_.begin()[g].second.size();
    ix.positions_.resize(n);
    std::vector<std::size_t> pair_count(groups + 1, 0);
    // The lengths of each image's category runs, in order, from the image's
    // offset on (an image has no more runs than positions): the entries are
    // then made run by run. Finding the runs again by comparing neighbours'
    // categories (one or two positions a run for 100 detections an image
    // over 80 categories) mispredicted a branch a run, 5% of a
    // 500,000-detection load.
    NoInitVector<std::uint32_t> run_len(n);  // each image's first pair_count written
    // Categories and positions packed in one word sort without indirection
    // (the position keeps equal categories ascending) when both fit 32 bits,
    // which an image's category range tells; other images sort (category,
    // position) pairs, in the same order.
    const bool short_positions = n <= (std::size_t{1} << 32);
    auto cat = [&](std::uint64_t p) { return keys[p].second; };
    parallel_for(pool, 0, groups, 16, [&](std::size_t lo, std::size_t hi) {
      std::vector<std::uint64_t> packed;
      std::vector<IdPair> pairs;
      std::vector<std::uint32_t> bins, rank, lens;
      for (std::size_t g = lo; g < hi; ++g) {
        const auto img = ix.images_.begin()[g].second;
        std::uint64_t* seg = ix.positions_.data() + offset[g];
        std::uint32_t* runs = run_len.data() + offset[g];
        const std::size_t len = img.size();
        std::int64_t lo_cat = 0, hi_cat = 0;
        if (len > 16) {
          lo_cat = hi_cat = cat(img[0]);
          for (std::uint64_t p : img) {
            lo_cat = std::min(lo_cat, cat(p));
            hi_cat = std::max(hi_cat, cat(p));
          }
        }
        // Category ids usually span a small range: a counting sort, stable
        // as the positions arrive ascending. Each position takes its rank
        // among its category's while they are counted, so placing them
        // bumps no bin: a bin bumped again a few positions later waits on
        // the store before (100 detections an image over 80 categories;
        // with a bump in both loops they take 9.3% of a 500,000-detection
        // load, 8.0% so).
        const std::uint64_t span = static_cast<std::uint64_t>(hi_cat) - static_cast<std::uint64_t>(lo_cat);
        if (len > 16 && span < 2 * len + 64) {
          bins.assign(span + 1, 0);
          rank.resize(len);
          lens.resize(span + 2);
          for (std::size_t i = 0; i < len; ++i) rank[i] = bins[static_cast<std::uint64_t>(cat(img[i]) - lo_cat)]++;
          std::size_t distinct = 0;
          std::uint32_t below = 0;
          for (std::uint32_t& b : bins) {
            // Every count stored, only the non-zero ones kept: no branch.
            lens[distinct] = b;
            distinct += b != 0;
            const std::uint32_t c = b;
            b = below;
            below += c;
          }
          std::copy_n(lens.data(), distinct, runs);
          for (std::size_t i = 0; i < len; ++i)
            seg[bins[static_cast<std::uint64_t>(cat(img[i]) - lo_cat)] + rank[i]] = img[i];
          pair_count[g + 1] = distinct;
          continue;
        }
        if (len <= 16) {
          std::copy(img.begin(), img.end(), seg);
          for (std::size_t i = 1; i < len; ++i) {
            const std::uint64_t v = seg[i];
            std::size_t j = i;
            while (j > 0 && cat(v) < cat(seg[j - 1])) {
              seg[j] = seg[j - 1];
              --j;
            }
            seg[j] = v;
          }
        } else if (short_positions && lo_cat >= INT32_MIN && hi_cat <= INT32_MAX) {
          packed.clear();
          for (std::uint64_t p : img) {
            const std::uint32_t c = static_cast<std::uint32_t>(cat(p)) ^ 0x80000000u;
            packed.push_back((std::uint64_t{c} << 32) | p);
          }
          std::sort(packed.begin(), packed.end());
          for (std::size_t i = 0; i < len; ++i) seg[i] = packed[i] & 0xFFFFFFFFu;
        } else {
          pairs.clear();
          for (std::uint64_t p : img) pairs.emplace_back(cat(p), static_cast<std::int64_t>(p));
          std::sort(pairs.begin(), pairs.end());
          for (std::size_t i = 0; i < len; ++i) seg[i] = static_cast<std::uint64_t>(pairs[i].second);
        }
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < len;) {
          std::size_t j = i + 1;
          while (j < len && cat(seg[j]) == cat(seg[i])) ++j;
          runs[distinct++] = static_cast<std::uint32_t>(j - i);
          i = j;
        }
        pair_count[g + 1] = distinct;
      }
    });
    ix.image_ranges_.resize(groups + 1);
    ix.image_ranges_[0] = 0;
    for (std::size_t g = 0; g < groups; ++g)
      ix.image_ranges_[g + 1] = ix.image_ranges_[g] + pair_count[g + 1];
    ix.entries_.resize(ix.image_ranges_[groups]);
    parallel_for(pool, 0, groups, 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t g = lo; g < hi; ++g) {
        const std::int64_t image = ix.images_.begin()[g].first;
        const std::uint64_t* seg = ix.positions_.data() + offset[g];
        const std::uint32_t* runs = run_len.data() + offset[g];
        const std::size_t pairs = ix.image_ranges_[g + 1] - ix.image_ranges_[g];
        Entry* e = ix.entries_.data() + ix.image_ranges_[g];
        for (std::size_t k = 0; k < pairs; ++k) {
          e[k] = Entry{IdPair{image, cat(*seg)}, std::span<const std::uint64_t>(seg, runs[k])};
          seg += runs[k];
        }
      }
    });
    return ix;
  }

  const Entry* find(const IdPair& k) const {
    const auto* img = images_.find(k.first);
    if (img == images_.end()) return end();
    const std::size_t i = static_cast<std::size_t>(img - images_.begin());
    const Entry* lo = entries_.data() + image_ranges_[i];
    const Entry* hi = entries_.data() + image_ranges_[i + 1];
    const Entry* it = std::lower_bound(
        lo, hi, k.second, [](const Entry& e, std::int64_t c) { return e.first.second < c; });
    return (it != hi && it->first.second == k.second) ? it : end();
  }
  std::span<const std::uint64_t> positions(const IdPair& k) const {
    const Entry* e = find(k);
    return e == end() ? std::span<const std::uint64_t>() : e->second;
  }
  bool contains(const IdPair& k) const { return find(k) != end(); }

  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + entries_.size(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The lookup by image the pairs were grouped under.
  const ImagePositions& images() const { return images_; }

 private:
  // Sized first, then every element written on the pool.
  ImagePositions images_;
  BlockNoInitVector<std::uint64_t> positions_;
  NoInitVector<Entry> entries_;            // image by image, categories ascending
  std::vector<std::size_t> image_ranges_;  // entries of image i: [r[i], r[i+1])
};

}  // namespace tolmark
