// The polygons of one segmentation, each a flat [x0, y0, x1, y1, ...] list,
// held back to back in one immutable block that copies share. Readers see
// spans. A block is a region of a larger shared chunk: the JSON readers pack
// the polygons of many records into one chunk (`PolygonPacker`), so a record
// costs no allocation of its own and freeing a ground truth frees a few
// chunks instead of one vector per polygon (75,000 frees are 15% of a
// 36,000-annotation load).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace tolmark::mask {

class PolygonList {
 public:
  // No polygons.
  PolygonList() = default;
  // Packed copies of polygons built one by one (by hand, from Python
  // lists); not while this thread's packer holds an unfinished list.
  PolygonList(std::initializer_list<std::initializer_list<double>> polygons);
  PolygonList(const std::vector<std::vector<double>>& polygons);  // NOLINT: implicit on purpose
  // A region of a chunk that `owner` keeps alive: the coordinates, then at
  // `head` the polygon count n and the n cumulative coordinate ends.
  PolygonList(std::shared_ptr<const void> owner, const std::uint64_t* head)
      : owner_(std::move(owner)), head_(head) {}

  std::size_t size() const { return head_ == nullptr ? 0 : static_cast<std::size_t>(head_[0]); }
  // The head of counts (null without polygons), the coordinates just before
  // it: for prefetching, never read through.
  const void* storage() const { return head_; }
  bool empty() const { return size() == 0; }
  // Polygon i (i < size()).
  std::span<const double> operator[](std::size_t i) const {
    const std::uint64_t lo = i == 0 ? 0 : head_[i];
    return {base() + lo, static_cast<std::size_t>(head_[i + 1] - lo)};
  }
  // Every coordinate, polygon after polygon.
  std::span<const double> coordinates() const {
    return empty() ? std::span<const double>() : std::span<const double>(base(), total());
  }
  std::vector<std::vector<double>> to_vectors() const;

  class iterator {
   public:
    using value_type = std::span<const double>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const PolygonList* list, std::size_t i) : list_(list), i_(i) {}
    std::span<const double> operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const PolygonList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Same polygons, coordinate for coordinate (NaN never equals itself).
  friend bool operator==(const PolygonList& a, const PolygonList& b);

 private:
  std::size_t total() const { return static_cast<std::size_t>(head_[head_[0]]); }
  const double* base() const { return reinterpret_cast<const double*>(head_) - total(); }

  std::shared_ptr<const void> owner_;
  const std::uint64_t* head_ = nullptr;  // null: no polygons
};

// Builds polygon lists into this thread's current chunk, one list at a time:
// `begin`, then per polygon its coordinates through `room` (a cursor and a
// limit, refreshed by `grow` when the limit is reached) and `end_polygon`,
// then `finish` (the list) or `abandon` (nothing kept). The chunk is kept
// for the next list; a list that outgrows it moves to a new one.
class PolygonPacker {
 public:
  PolygonPacker();
  ~PolygonPacker();
  PolygonPacker(const PolygonPacker&) = delete;
  PolygonPacker& operator=(const PolygonPacker&) = delete;

  void begin();
  // The write cursor of the current polygon and its limit.
  double* cursor() const { return cur_; }
  double* limit() const { return lim_; }
  // Room for at least `more` coordinates past `at` (a cursor between the
  // list's start and the limit), moving the list to a new chunk when needed;
  // returns the cursor at the same place.
  double* grow(double* at, std::size_t more);
  // Ends the polygon whose last coordinate was written before `at`.
  void end_polygon(double* at);
  PolygonList finish();
  void abandon();

 private:
  std::shared_ptr<std::byte[]> chunk_;
  std::size_t chunk_words_ = 0;
  std::size_t used_ = 0;   // words of the chunk taken by finished lists
  double* start_ = nullptr;  // the current list's first coordinate
  double* cur_ = nullptr;
  double* lim_ = nullptr;
  std::vector<std::uint64_t> ends_;  // of the current list's polygons
};

// This thread's packer (one per thread, reused by every read).
PolygonPacker& thread_polygon_packer();

}  // namespace tolmark::mask
