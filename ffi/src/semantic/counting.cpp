#include "ffi/src/semantic/counting.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/base/block_cache.hpp"
#include "core/src/base/cancel.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/semantic/frame.hpp"

namespace tolmark::ffi {

// Every width pairing reaches here from the rank partials of
// tests/test_semantic_crossings.py.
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

namespace {

// Pixels one copy or count piece covers (64 K: tens of microseconds of
// work, enough for the pool's claims to cost nothing beside it).
constexpr std::uint64_t kPiecePixels = std::uint64_t{1} << 16;
// Pixel copies a batch holds. On the calling thread alone, 2 MiB (a block
// of the cache): the copy is still in the cache when it is counted, so a
// batch costs one read of its input from memory. On a pool, 2 MiB a thread
// (the workers and the calling thread) and at most 16 MiB: two batches are
// alive at once, one being copied while the last one is counted, 32 MiB in
// all.
constexpr std::size_t kSoloBatchBytes = kBlockMinBytes;
constexpr std::size_t kPoolBatchBytesPerWorker = std::size_t{2} << 20;
constexpr std::size_t kPoolBatchBytes = std::size_t{16} << 20;

// Cells: both maps C-contiguous, of any widths, without a remap and with
// n_classes <= MAX_CELL_CLASSES, copied as the counter's table cells (a
// 16-bit cell and no offset tables to read a run); Bytes: both maps as u8
// (narrowed when n_classes <= 255, or both 8-bit), the predictions remapped;
// RawBytes: the same with 8-bit predictions not yet remapped (their counter
// takes the remap in its column table, so the remap costs nothing a pixel);
// Wide: both widened to u32.
enum class PixelKind { Cells, Bytes, RawBytes, Wide };

std::uint64_t pixel_pair_bytes(PixelKind k) { return k == PixelKind::Wide ? 8 : 2; }

// Whether some pair of a count may go the Wide way: one whose ground truth
// narrowed to bytes would not keep its ignored pixels apart, a class count
// past the bytes, or the byte paths turned off.
bool may_count_wide(std::uint32_t n_classes, std::optional<std::uint32_t> ignore, const PairPaths& paths) {
  return n_classes > MAX_NARROW_CLASSES || !narrowed_gt_exact(32, ignore) || !paths.allows(PairPath::Bytes);
}

struct OpenPair {
  OpenLabelMap gt;
  OpenLabelMap dt;
  std::uint64_t pixels = 0;
  PixelKind kind = PixelKind::Bytes;
  // Both maps C-contiguous bytes, copied as they are: the copy writes the
  // counter's run starts too.
  bool byte_copy = false;

  PairPath path() const {
    switch (kind) {
      case PixelKind::Cells: return PairPath::Cells;
      case PixelKind::Bytes: return byte_copy ? PairPath::ByteCopy : PairPath::Bytes;
      case PixelKind::RawBytes: return byte_copy ? PairPath::RawByteCopy : PairPath::RawBytes;
      default: return PairPath::Wide;
    }
  }
};

struct Piece {
  const OpenPair* pair;  // read by the copy only
  std::uint64_t lo, hi;  // pixels of the pair
  std::uint64_t at;      // where they land in the batch's buffers
  bool byte_copy;
};

struct Batch {
  PixelKind kind = PixelKind::Bytes;
  std::vector<Piece> pieces;
  std::uint64_t pixels = 0;
};

// A block of the cache split into the ground-truth and predicted halves (or
// one array of cells over both) and, after them, the run starts the copies
// write (a bit a pixel: 1/17 of it).
class BatchBuffers {
 public:
  explicit BatchBuffers(std::size_t bytes) : block_(take_block(bytes, false, true)) {
    if (block_.ptr == nullptr) throw std::bad_alloc();
    half_ = (bytes - 64) * 8 / 17 / 64 * 64;
  }
  BatchBuffers(const BatchBuffers&) = delete;
  BatchBuffers& operator=(const BatchBuffers&) = delete;
  ~BatchBuffers() { give_block(block_); }
  void swap(BatchBuffers& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(half_, o.half_);
  }
  std::size_t bytes() const { return 2 * half_; }
  // Cells, one a pixel: the two halves.
  std::uint16_t* cells() const { return static_cast<std::uint16_t*>(block_.ptr); }
  template <class T>
  T* gt() const {
    return static_cast<T*>(block_.ptr);
  }
  template <class T>
  T* dt() const {
    return reinterpret_cast<T*>(static_cast<char*>(block_.ptr) + half_);
  }
  // The run starts of the pixels from `at` on (at most half_ / 64 + 1 words
  // for a batch, well inside the block).
  std::uint64_t* starts(std::uint64_t at) const {
    return reinterpret_cast<std::uint64_t*>(static_cast<char*>(block_.ptr) + 2 * half_) + at / 64;
  }

 private:
  MappedBlock block_;
  std::size_t half_ = 0;
};

// The sorted pairs handed out as batches of pixels: each pair opened (and
// checked again) when the first batch reaches it, and released once copied.
class PairFeed {
 public:
  PairFeed(std::span<const PairRef> pairs, std::uint32_t n_classes, bool remapped, std::optional<std::uint32_t> ignore,
           const PairPaths& paths)
      : pairs_(pairs),
        ignore_(ignore),
        paths_(paths),
        narrow_(n_classes <= MAX_NARROW_CLASSES),
        cells_(n_classes <= MAX_CELL_CLASSES && !remapped),
        remapped_(remapped) {}

  // The next batch of at most `bytes` of copies, all of one kind; false at
  // the end. Lock held.
  PyResult<bool> next(Batch& b, std::size_t bytes) {
    b.pieces.clear();
    b.pixels = 0;
    while (next_pair_ < pairs_.size()) {
      if (!current_open_) {
        TOLMARK_RETURN_IF_ERROR(stops_.record());
        TOLMARK_RETURN_IF_ERROR(open(pairs_[next_pair_]));
        current_open_ = true;
      }
      const OpenPair& cur = open_.back();
      if (!b.pieces.empty() && cur.kind != b.kind) break;
      b.kind = cur.kind;
      const std::uint64_t cap = bytes / pixel_pair_bytes(cur.kind);
      const std::uint64_t take = std::min(cur.pixels - next_pixel_, cap - b.pixels);
      for (std::uint64_t lo = next_pixel_; lo < next_pixel_ + take; lo += kPiecePixels) {
        const std::uint64_t hi = std::min(next_pixel_ + take, lo + kPiecePixels);
        b.pieces.push_back(Piece{&cur, lo, hi, b.pixels + (lo - next_pixel_), cur.byte_copy});
      }
      b.pixels += take;
      next_pixel_ += take;
      if (next_pixel_ == cur.pixels) {
        ++next_pair_;
        next_pixel_ = 0;
        current_open_ = false;
      }
      if (b.pixels == cap) break;
    }
    return !b.pieces.empty();
  }

  // Releases the pairs no later batch reads (their copies are done), after
  // the check of what their copies read (values of a checked type that no
  // class id can be). Lock held.
  PyStatus release_copied() {
    const std::size_t keep = current_open_ ? 1 : 0;
    while (open_.size() > keep) {
      TOLMARK_RETURN_IF_ERROR(open_.front().gt.check_copied());
      TOLMARK_RETURN_IF_ERROR(open_.front().dt.check_copied());
      open_.pop_front();
    }
    return Unit{};
  }

 private:
  PyStatus open(const PairRef& ref) {
    TOLMARK_ASSIGN_OR_RETURN(OpenLabelMap gt, OpenLabelMap::open(ref.gt->array.get(), kSemanticGtSide, ref.image_id));
    TOLMARK_ASSIGN_OR_RETURN(OpenLabelMap dt, OpenLabelMap::open(ref.dt->array.get(), kSemanticDtSide, ref.image_id));
    if (gt.shape() != dt.shape())
      return err(semantic_error_to_pyerr(SemanticError::ShapeMismatch{ref.image_id, gt.shape(), dt.shape()}));
    const std::uint64_t pixels = std::uint64_t{gt.height()} * gt.width();
    // The fastest path that counts this pair by the rule. Each is held
    // against the plain rule on the same pixels, every one forced in turn,
    // by tests/test_semantic_paths.py, and on every drawn form and option by
    // tests/test_semantic_crossings.py. Wide takes any pair (the predictions
    // remapped in its copy whatever the class count).
    PixelKind kind = PixelKind::Wide;
    // Wide ground truth narrowed to bytes must keep its ignored pixels apart
    // from those out of range, which are counted.
    const bool narrow = narrow_ && narrowed_gt_exact(gt.bits(), ignore_);
    if (cells_ && paths_.allows(PairPath::Cells) && gt.contiguous_pixels() != nullptr &&
        dt.contiguous_pixels() != nullptr)
      kind = PixelKind::Cells;
    else if (narrow && remapped_ && dt.bits() == 8 && paths_.allows(PairPath::RawBytes))
      kind = PixelKind::RawBytes;
    else if ((narrow || (gt.bits() == 8 && dt.bits() == 8 && !remapped_)) && paths_.allows(PairPath::Bytes))
      kind = PixelKind::Bytes;
    // Bytes left as they are: no remap in the copy.
    const bool byte_copy = gt.contiguous_bytes() != nullptr && dt.contiguous_bytes() != nullptr &&
                           ((kind == PixelKind::RawBytes && paths_.allows(PairPath::RawByteCopy)) ||
                            (kind == PixelKind::Bytes && !remapped_ && paths_.allows(PairPath::ByteCopy)));
    open_.push_back(OpenPair{std::move(gt), std::move(dt), pixels, kind, byte_copy});
    if (paths_.taken != nullptr) ++(*paths_.taken)[static_cast<std::size_t>(open_.back().path())];
    return Unit{};
  }

  std::span<const PairRef> pairs_;
  std::optional<std::uint32_t> ignore_;
  PairPaths paths_;
  bool narrow_;
  bool cells_;
  bool remapped_;
  std::deque<OpenPair> open_;
  std::size_t next_pair_ = 0;
  std::uint64_t next_pixel_ = 0;
  bool current_open_ = false;
  LockedStops stops_;  // the opens of many small maps, lock held
};

// One counting state: a matrix and the narrow counters summed into it.
struct CountSlot {
  std::mutex mu;
  ConfusionAccumulator acc;
  std::optional<U8Counter> bytes;
  std::optional<U8Counter> raw_bytes;
};

class PairCounter {
 public:
  PairCounter(const std::optional<LabelRemap>& remap, std::optional<std::uint32_t> ignore, std::uint32_t n_classes,
              std::size_t slots, const PairPaths& paths)
      : ignore_(ignore), cell_code_(pair_cell_code(n_classes, ignore)) {
    // Every value of 8- and 16-bit maps in the table; larger ones through
    // the map. The table of each path the pairs may take: a pair counted
    // without its remap is counted wrong without a word.
    if (remap) {
      if (n_classes <= MAX_NARROW_CLASSES) {
        bytes_remap_.emplace(*remap, 65536);
        for (std::uint32_t v = 0; v < 256; ++v) {
          auto it = remap->find(v);
          byte_values_[v] = it == remap->end() ? v : it->second;
        }
      }
      if (may_count_wide(n_classes, ignore, paths)) wide_remap_.emplace(*remap, 65536);
    }
    // Every counter made here, so that counting allocates nothing (a worker
    // must not fail halfway through a round).
    for (std::size_t k = 0; k < slots; ++k) {
      slots_.push_back(std::make_unique<CountSlot>());
      CountSlot& s = *slots_.back();
      s.acc = ConfusionAccumulator(n_classes);
      s.bytes.emplace(s.acc, ignore_);
      if (bytes_remap_) {
        s.raw_bytes.emplace(s.acc, ignore_);
        s.raw_bytes->count_predictions_as(byte_values_);
      }
    }
  }

  // Reads the arrays: lock held.
  void copy(const Batch& b, const Piece& p, const BatchBuffers& buf) const {
    const std::uint64_t at = p.at;
    if (b.kind == PixelKind::Cells) {
      copy_cells(p.pair->gt, p.pair->dt, p.lo, static_cast<std::size_t>(p.hi - p.lo), buf.cells() + at,
                 buf.starts(at));
    } else if (p.byte_copy) {
      copy_byte_pairs(p.pair->gt.contiguous_bytes() + p.lo, p.pair->dt.contiguous_bytes() + p.lo,
                      static_cast<std::size_t>(p.hi - p.lo), buf.gt<std::uint8_t>() + at,
                      buf.dt<std::uint8_t>() + at, buf.starts(at));
    } else if (b.kind != PixelKind::Wide) {
      const bool remap_now = b.kind == PixelKind::Bytes && bytes_remap_;
      p.pair->gt.copy(p.lo, p.hi, buf.gt<std::uint8_t>() + at, nullptr);
      p.pair->dt.copy(p.lo, p.hi, buf.dt<std::uint8_t>() + at, remap_now ? &*bytes_remap_ : nullptr);
    } else {
      p.pair->gt.copy(p.lo, p.hi, buf.gt<std::uint32_t>() + at, nullptr);
      p.pair->dt.copy(p.lo, p.hi, buf.dt<std::uint32_t>() + at, wide_remap_ ? &*wide_remap_ : nullptr);
    }
  }

  // Reads only the copies.
  void count(const Batch& b, const Piece& p, const BatchBuffers& buf, std::size_t slot) {
    CountSlot& s = *slots_[slot % slots_.size()];
    std::lock_guard<std::mutex> g(s.mu);
    const std::size_t len = static_cast<std::size_t>(p.hi - p.lo);
    if (b.kind == PixelKind::Cells) {
      s.bytes->add_cells(buf.cells() + p.at, buf.starts(p.at), len);
    } else if (b.kind != PixelKind::Wide) {
      U8Counter& c = b.kind == PixelKind::Bytes ? *s.bytes : *s.raw_bytes;
      if (p.byte_copy)
        c.add_with_starts(buf.gt<std::uint8_t>() + p.at, buf.dt<std::uint8_t>() + p.at, buf.starts(p.at), len);
      else
        c.add(buf.gt<std::uint8_t>() + p.at, buf.dt<std::uint8_t>() + p.at, len);
    } else {
      accumulate_confusion_u32(std::span<const std::uint32_t>(buf.gt<std::uint32_t>() + p.at, len),
                               std::span<const std::uint32_t>(buf.dt<std::uint32_t>() + p.at, len), ignore_, s.acc);
    }
  }

  void finish(ConfusionAccumulator& acc) {
    for (auto& s : slots_) {
      if (s->bytes) s->bytes->finish();
      if (s->raw_bytes) s->raw_bytes->finish();
      acc.merge(s->acc);
    }
  }

 private:
  // Pixels [lo, lo + n) of two contiguous maps of any widths.
  void copy_cells(const OpenLabelMap& gt, const OpenLabelMap& dt, std::uint64_t lo, std::size_t n,
                  std::uint16_t* cells, std::uint64_t* starts) const {
    auto as = [&](const OpenLabelMap& m, auto fn) {
      switch (m.bits()) {
        case 8: return fn(static_cast<const std::uint8_t*>(m.contiguous_pixels()) + lo);
        case 16: return fn(static_cast<const std::uint16_t*>(m.contiguous_pixels()) + lo);
        default: return fn(static_cast<const std::uint32_t*>(m.contiguous_pixels()) + lo);
      }
    };
    as(gt, [&](auto g) { as(dt, [&](auto d) { copy_pairs_as_cells(g, d, n, *cell_code_, cells, starts); }); });
  }

  std::optional<std::uint32_t> ignore_;
  std::optional<PairCellCode> cell_code_;
  std::optional<RemapTable<std::uint8_t>> bytes_remap_;
  std::optional<RemapTable<std::uint32_t>> wide_remap_;
  std::array<std::uint32_t, 256> byte_values_{};
  std::vector<std::unique_ptr<CountSlot>> slots_;
};

// The rounds of the pooled count. Round r copies batch r into one buffer
// (the lock held by the calling thread until every copy is done) while batch
// r - 1, copied the round before, is counted from the other. Each thread
// (the workers and the calling thread) owns one share of a batch's pieces:
// it copies its share in one round and counts the same pieces in the next,
// from its own caches; counting what another processor copied reads it back
// across the machine and makes the copies twice as slow as on one thread.
// A thread done with its share takes pieces from the others' (a processor
// taken by another program would stall the round otherwise). The workers stay
// in one job for the whole call and wait for the next round spinning and
// yielding a little (a round is a millisecond or two); waking them each
// round cost more.
class Rounds {
 public:
  Rounds(PairCounter& counter, std::size_t threads) : counter_(counter), shares_(threads) {}
  Rounds(const Rounds&) = delete;
  Rounds& operator=(const Rounds&) = delete;

  // Calling thread: makes the next round current once no worker is inside
  // the last one. Null batches have no pieces.
  void publish(const Batch* copy, const BatchBuffers* copy_buf, const Batch* count, const BatchBuffers* count_buf) {
    const std::uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1);  // odd: a round is being written
    wait_until([&] { return active_.load() == 0; });
    copy_ = copy;
    copy_buf_ = copy_buf;
    count_ = count;
    count_buf_ = count_buf;
    n_copy_ = copy != nullptr ? copy->pieces.size() : 0;
    n_count_ = count != nullptr ? count->pieces.size() : 0;
    const std::size_t t = shares_.size();
    for (std::size_t j = 0; j < t; ++j) {
      // The same split of the same piece list in both rounds.
      shares_[j].copy.reset(n_copy_ * j / t, n_copy_ * (j + 1) / t);
      shares_[j].count.reset(n_count_ * j / t, n_count_ * (j + 1) / t);
    }
    copied_.store(0, std::memory_order_relaxed);
    counted_.store(0, std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
    seq_.notify_all();
  }

  // Calling thread (share `self`), lock held: copies until every copy of the
  // round is done.
  void copy_as_caller(std::size_t self) {
    copy_all(self);
    // A worker's last copy piece is tens of microseconds.
    wait_until([&] { return copied_.load(std::memory_order_acquire) >= n_copy_; });
  }

  // Calling thread, lock released: counts until every count of the round is
  // done.
  void count_as_caller(std::size_t self) {
    count_all(self);
    wait_until([&] { return counted_.load(std::memory_order_acquire) >= n_count_; });
  }

  // Calling thread: lets the workers leave.
  void stop() {
    stop_.store(true);
    publish(nullptr, nullptr, nullptr, nullptr);
  }

  // A worker (share `self`), until stop().
  void serve(std::size_t self) {
    std::uint32_t last = 0;
    for (;;) {
      const std::uint32_t s = wait_for_round(last);
      active_.fetch_add(1);
      if (seq_.load() != s) {
        active_.fetch_sub(1);
        continue;
      }
      last = s;
      if (stop_.load(std::memory_order_relaxed)) {
        active_.fetch_sub(1);
        return;
      }
      copy_all(self);
      count_all(self);
      active_.fetch_sub(1, std::memory_order_release);
    }
  }

 private:
  struct Range {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
    void reset(std::size_t lo, std::size_t hi) {
      next.store(lo, std::memory_order_relaxed);
      end = hi;
    }
    // The next piece, or `end` when none is left.
    std::size_t claim() {
      if (next.load(std::memory_order_relaxed) >= end) return end;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      return i < end ? i : end;
    }
  };
  struct alignas(64) Share {
    Range copy, count;
  };

  // Own share first, then the others' from the next one on.
  template <class Member, class Do>
  void drain(std::size_t self, Member member, Do&& run) {
    const std::size_t t = shares_.size();
    for (std::size_t k = 0; k < t; ++k) {
      Range& r = shares_[(self + k) % t].*member;
      for (std::size_t i = r.claim(); i < r.end; i = r.claim()) run(i);
    }
  }
  void copy_all(std::size_t self) {
    drain(self, &Share::copy, [&](std::size_t i) {
      counter_.copy(*copy_, copy_->pieces[i], *copy_buf_);
      copied_.fetch_add(1, std::memory_order_release);
    });
  }
  void count_all(std::size_t self) {
    drain(self, &Share::count, [&](std::size_t i) {
      counter_.count(*count_, count_->pieces[i], *count_buf_, self);
      counted_.fetch_add(1, std::memory_order_release);
    });
  }

  // Spins a little, then gives the processor to whoever waits for it: on a
  // machine whose processors are all taken, the thread waited for may be
  // queued behind this one.
  template <class Done>
  static void wait_until(Done&& done) {
    for (int spins = 0; !done(); ++spins) {
      if (spins < kQuickSpins)
        cpu_relax();
      else
        std::this_thread::yield();
    }
  }

  // A published round other than `last`.
  std::uint32_t wait_for_round(std::uint32_t last) {
    for (int spins = 0;; ++spins) {
      const std::uint32_t s = seq_.load(std::memory_order_acquire);
      if (s != last && (s & 1) == 0) return s;
      if (spins < kQuickSpins) {
        cpu_relax();
      } else if (spins < kSpins) {
        std::this_thread::yield();
      } else {
        seq_.wait(s, std::memory_order_acquire);
      }
    }
  }

  // Pauses (about 30 ns each here) before yielding: 200 microseconds, several
  // pieces' work, so that only a wait for a thread that lost its processor
  // yields; then yields (a microsecond or more each) before sleeping.
  static constexpr int kQuickSpins = 6000;
  static constexpr int kSpins = 20000;

  PairCounter& counter_;
  std::vector<Share> shares_;
  const Batch* copy_ = nullptr;
  const BatchBuffers* copy_buf_ = nullptr;
  const Batch* count_ = nullptr;
  const BatchBuffers* count_buf_ = nullptr;
  std::size_t n_copy_ = 0, n_count_ = 0;
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> copied_{0}, counted_{0};
};

std::size_t worker_index() {
  const auto w = current_worker();
  return w ? w->index : 0;
}

}  // namespace

PyStatus refuse_out_of_range(std::span<const PairRef> pairs, const std::optional<LabelRemap>& remap,
                             std::optional<std::uint32_t> ignore, std::uint32_t n_classes) {
  return for_each_pair_batch(pairs, remap, 1, [&](std::span<const IngestedPair> batch) -> PyStatus {
    for (const IngestedPair& p : batch)
      if (auto refused = prediction_out_of_range(p.image_id, p.gt.pixels.view(), p.dt.pixels.view(), ignore, n_classes))
        return err(semantic_error_to_pyerr(*refused));
    return Unit{};
  });
}

PyStatus count_label_pairs(std::span<const PairRef> pairs, const std::optional<LabelRemap>& remap,
                           std::optional<std::uint32_t> ignore, ThreadPool* pool, ConfusionAccumulator& acc,
                           const PairPaths& paths) {
  const std::uint32_t n = acc.n_classes;
  const std::size_t workers = pool != nullptr ? pool->num_threads() : 1;
  // Per-thread matrices within 1 GiB (8192 classes: two of 512 MiB).
  const std::uint64_t matrix_bytes = std::uint64_t{n} * n * 8;
  const std::size_t slots = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      (std::uint64_t{1} << 30) / std::max<std::uint64_t>(matrix_bytes, 1), 1, pool != nullptr ? workers + 1 : 1));
  PairCounter counter(remap, ignore, n, slots, paths);
  PairFeed feed(pairs, n, remap.has_value(), ignore, paths);
  Batch a, b;

  if (pool == nullptr) {
    BatchBuffers buf(kSoloBatchBytes);
    for (;;) {
      TOLMARK_ASSIGN_OR_RETURN(const bool more, feed.next(a, buf.bytes()));
      if (!more) break;
      for (const Piece& p : a.pieces) counter.copy(a, p, buf);
      TOLMARK_RETURN_IF_ERROR(feed.release_copied());
      auto count = [&] {
        for (const Piece& p : a.pieces) {
          throw_if_cancelled();
          counter.count(a, p, buf, 0);
        }
      };
      TOLMARK_RETURN_IF_ERROR(run_unlocked(count));
    }
    auto finish = [&] { counter.finish(acc); };
    return run_unlocked(finish);
  }

  // The calling thread counts too, into a slot of its own.
  const std::size_t bytes = std::clamp((workers + 1) * kPoolBatchBytesPerWorker, kBlockMinBytes, kPoolBatchBytes);
  BatchBuffers buf_a(bytes), buf_b(bytes);
  Rounds rounds(counter, workers + 1);
  auto serve = [&] {
    parallel_for(pool, 0, workers, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) rounds.serve(worker_index());
    });
  };
  ThreadPool::Background<decltype(serve)> serving(*pool, serve);
  // An early return stops the workers before the rounds end (`serving`'s
  // end then waits for them).
  struct StopOnExit {
    Rounds& rounds;
    bool armed = true;
    ~StopOnExit() {
      if (armed) rounds.stop();
    }
  } stop_on_exit{rounds};
  const std::size_t caller_slot = workers;
  // a: the batch to count, copied the round before; b: the one to copy.
  bool have_a = false;
  for (;;) {
    TOLMARK_ASSIGN_OR_RETURN(const bool have_b, feed.next(b, buf_b.bytes()));
    if (!have_a && !have_b) break;
    rounds.publish(have_b ? &b : nullptr, have_b ? &buf_b : nullptr, have_a ? &a : nullptr, have_a ? &buf_a : nullptr);
    rounds.copy_as_caller(caller_slot);
    TOLMARK_RETURN_IF_ERROR(feed.release_copied());
    // Stopped, the caller leaves before its share: `stop_on_exit` lets the
    // workers go and `serving` waits for them.
    auto count = [&] {
      throw_if_cancelled();
      rounds.count_as_caller(caller_slot);
    };
    TOLMARK_RETURN_IF_ERROR(run_unlocked(count));
    if (!have_b) break;
    have_a = true;
    std::swap(a, b);
    buf_a.swap(buf_b);
  }
  stop_on_exit.armed = false;
  rounds.stop();
  auto finish = [&] {
    serving.wait();
    counter.finish(acc);
  };
  return run_unlocked(finish);
}

}  // namespace tolmark::ffi
