#include "core/src/mask/polygon_list.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/src/base/thread_slot.hpp"

namespace tolmark::mask {

namespace {

// Words of a fresh chunk: 256 KB, about 100 COCO-val annotations' polygons.
// A thread keeps at most one chunk of this size between reads; a list that
// needs more gets a chunk of its own, dropped by the packer once finished.
constexpr std::size_t kChunkWords = std::size_t{1} << 15;

std::shared_ptr<std::byte[]> new_chunk(std::size_t words) {
  // Left uninitialised: every word is written before it is read.
  return std::shared_ptr<std::byte[]>(new std::byte[words * sizeof(std::uint64_t)]);
}

template <class Polys>
PolygonList pack_all(const Polys& polygons) {
  if (std::size(polygons) == 0) return PolygonList();
  PolygonPacker& packer = thread_polygon_packer();
  packer.begin();
  for (const auto& p : polygons) {
    double* at = packer.cursor();
    const std::size_t n = std::size(p);
    if (static_cast<std::size_t>(packer.limit() - at) < n) at = packer.grow(at, n);
    if (n != 0) std::memcpy(at, std::data(p), n * sizeof(double));
    packer.end_polygon(at + n);
  }
  return packer.finish();
}

}  // namespace

PolygonList::PolygonList(std::initializer_list<std::initializer_list<double>> polygons)
    : PolygonList(pack_all(polygons)) {}

PolygonList::PolygonList(const std::vector<std::vector<double>>& polygons)
    : PolygonList(pack_all(polygons)) {}

std::vector<std::vector<double>> PolygonList::to_vectors() const {
  std::vector<std::vector<double>> out;
  out.reserve(size());
  for (std::span<const double> p : *this) out.emplace_back(p.begin(), p.end());
  return out;
}

bool operator==(const PolygonList& a, const PolygonList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::span<const double> x = a[i], y = b[i];
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  return true;
}

PolygonPacker::PolygonPacker() = default;
PolygonPacker::~PolygonPacker() = default;

void PolygonPacker::begin() {
  ends_.clear();
  if (chunk_ == nullptr) {
    start_ = cur_ = lim_ = nullptr;
    return;
  }
  double* words = reinterpret_cast<double*>(chunk_.get());
  start_ = cur_ = words + used_;
  lim_ = words + chunk_words_;
}

double* PolygonPacker::grow(double* at, std::size_t more) {
  const std::size_t kept = static_cast<std::size_t>(at - start_);
  if (static_cast<std::size_t>(lim_ - at) >= more) return at;
  // The list so far, its head (count and ends) and the room asked for, with
  // as much again so a long list moves O(log n) times.
  const std::size_t need = kept + more + ends_.size() + 2;
  const std::size_t words = std::max(kChunkWords, need > kChunkWords / 2 ? 2 * need : need);
  std::shared_ptr<std::byte[]> next = new_chunk(words);
  double* base = reinterpret_cast<double*>(next.get());
  if (kept != 0) std::memcpy(base, start_, kept * sizeof(double));
  chunk_ = std::move(next);
  chunk_words_ = words;
  used_ = 0;
  start_ = base;
  lim_ = base + words;
  cur_ = base + kept;
  return cur_;
}

void PolygonPacker::end_polygon(double* at) {
  ends_.push_back(static_cast<std::uint64_t>(at - start_));
  cur_ = at;
}

PolygonList PolygonPacker::finish() {
  if (ends_.empty()) {
    abandon();
    return PolygonList();
  }
  const std::size_t n = ends_.size();
  double* at = start_ + ends_.back();
  if (static_cast<std::size_t>(lim_ - at) < n + 1) at = grow(at, n + 1);
  auto* head = reinterpret_cast<std::uint64_t*>(at);
  head[0] = n;
  std::memcpy(head + 1, ends_.data(), n * sizeof(std::uint64_t));
  PolygonList out(chunk_, head);
  used_ = static_cast<std::size_t>(at - reinterpret_cast<double*>(chunk_.get())) + n + 1;
  ends_.clear();
  // A chunk grown for one long list is that list's alone.
  if (chunk_words_ > kChunkWords) {
    chunk_.reset();
    chunk_words_ = used_ = 0;
  }
  start_ = cur_ = lim_ = nullptr;
  return out;
}

void PolygonPacker::abandon() {
  ends_.clear();
  if (chunk_words_ > kChunkWords) {
    chunk_.reset();
    chunk_words_ = used_ = 0;
  }
  start_ = cur_ = lim_ = nullptr;
}

PolygonPacker& thread_polygon_packer() {
  static ThreadSlot<PolygonPacker> slot;
  return slot.get();
}

}  // namespace tolmark::mask
