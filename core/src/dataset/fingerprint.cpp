/*
 * Turns a dataset into one byte stream that does not depend on record order, and hashes it with
 * BLAKE3. encode_dataset writes images, categories, annotations and then the federated maps
 * through an Encoder, which gathers small writes in a buffer and passes them to the hasher and, on
 * request, to a capture vector. Records are visited by id, and counts and presence bytes keep
 * neighbouring fields from running together. A change to the order, width or tags of the writes
 * changes the fingerprints.
 */
#include "core/src/dataset/fingerprint.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "core/src/base/stable_order.hpp"
#include "core/src/dataset/blake3.hpp"
#include "core/src/dataset/dataset.hpp"

namespace tolmark {

namespace {

// Feeds the hasher through a small buffer, so that field-sized writes stay
// cheap; the stream itself is never held whole.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>* capture = nullptr) : capture_(capture) {}
  void bytes(const void* p, std::size_t n) {
    // Flushing before the direct sink keeps the bytes in write order. With 4090 bytes buffered, an
    // 8-byte write finds 6 free, so the buffer is emptied first and the write lands at 0.
    if (n > sizeof buf_ - len_) {
      flush();
      if (n > sizeof buf_) {
        sink(static_cast<const std::uint8_t*>(p), n);
        return;
      }
    }
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  void tag(std::string_view t) { bytes(t.data(), t.size()); }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    // Lowest byte first by shifting, so the host's byte order does not matter: 640 becomes 80 02
    // 00 00 in hex.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, 8);
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // Hashes the bit pattern, so 0.0 and -0.0 differ, as do NaNs with different payloads.
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  // The length in front keeps neighbours apart: "ab" then "c" encodes differently from "a" then
  // "bc".
  void str(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  void opt_str(const std::optional<std::string>& s) {
    if (!s) {
      u8(0);
      return;
    }
    u8(1);
    str(*s);
  }
  Digest32 finish() {
    flush();
    return hasher_.finalize();
  }

 private:
  // Both flush and oversized writes end here, so the capture holds exactly the hashed bytes.
  void sink(const std::uint8_t* p, std::size_t n) {
    if (capture_) capture_->insert(capture_->end(), p, p + n);
    hasher_.update(p, n);
  }
  void flush() {
    sink(buf_, len_);
    len_ = 0;
  }
  std::vector<std::uint8_t>* capture_;
  Blake3 hasher_;
  std::uint8_t buf_[4096];
  std::size_t len_ = 0;
};

// The leading byte names the stored form: 0 none, 1 polygons, 2 compressed text, 3 run list. Forms
// are not converted, so the same mask held as text and as runs gives different bytes.
void encode_segmentation(Encoder& e, const std::optional<Segmentation>& seg) {
  if (!seg) {
    e.u8(0);
    return;
  }
  if (const auto* polys = seg->polygons()) {
    e.u8(1);
    e.u64(polys->size());
    for (const std::span<const double> p : *polys) {
      e.u64(p.size());
      for (double v : p) e.f64(v);
    }
    return;
  }
  const SegmentationRle& rle = *seg->rle();
  if (const RleText* s = rle.counts.compressed()) {
    e.u8(2);
    e.u32(rle.size[0]);
    e.u32(rle.size[1]);
    e.str(*s);
    return;
  }
  e.u8(3);
  e.u32(rle.size[0]);
  e.u32(rle.size[1]);
  const RunList& runs = *rle.counts.runs();
  // A null run list is written as count 0, just like an empty one.
  const std::size_t n = runs ? runs->size() : 0;
  e.u64(n);
  for (std::size_t i = 0; i < n; ++i) e.u32((*runs)[i]);
}

void encode_id_sets(Encoder& e, std::string_view tag, const ImageIdSets& map) {
  e.tag(tag);
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> entries;
  entries.reserve(map.size());
  // Hash maps iterate in no fixed order, so entries and members are both sorted. Keys are unique,
  // so comparing ids alone settles the order.
  for (const auto& entry : map) entries.push_back(sorted_id_sets(entry));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  e.u64(entries.size());
  for (const auto& [image_id, members] : entries) {
    e.i64(image_id);
    e.u64(members.size());
    for (std::int64_t c : members) e.i64(c);
  }
}

}  // namespace

std::pair<std::int64_t, std::vector<std::int64_t>> sorted_id_sets(
    const std::pair<const std::int64_t, IdSet>& entry) {
  std::vector<std::int64_t> members(entry.second.begin(), entry.second.end());
  std::sort(members.begin(), members.end());
  return {entry.first, std::move(members)};
}

namespace {

Digest32 encode_dataset(const Dataset& ds, std::vector<std::uint8_t>* capture) {
  Encoder e(capture);
  e.tag("DSET");
  e.u8(1);

  const auto& images = ds.images();
  e.tag("IMGS");
  e.u64(images.size());
  for (std::size_t p : argsort_by_id(images)) {
    const ImageMeta& im = images[p];
    e.i64(im.id);
    e.u32(im.width);
    e.u32(im.height);
    e.opt_str(im.file_name);
  }

  const auto& cats = ds.categories();
  e.tag("CATS");
  e.u64(cats.size());
  for (std::size_t p : argsort_by_id(cats)) {
    const CategoryMeta& c = cats[p];
    e.i64(c.id);
    e.str(c.name);
    e.opt_str(c.supercategory);
  }

  const auto& anns = ds.annotations();
  e.tag("ANNS");
  e.u64(anns.size());
  for (std::size_t p : argsort_by_id(anns)) {
    const CocoAnnotation& a = anns[p];
    e.i64(a.id);
    e.i64(a.image_id);
    e.i64(a.category_id);
    e.f64(a.area);
    e.u8(a.iscrowd ? 1 : 0);
    // Three states stay distinct: 0 for unset, 1 0 for false, 1 1 for true.
    if (a.ignore) {
      e.u8(1);
      e.u8(*a.ignore ? 1 : 0);
    } else {
      e.u8(0);
    }
    for (double v : a.bbox) e.f64(v);
    encode_segmentation(e, a.segmentation);
    if (a.keypoints) {
      e.u8(1);
      e.u64(a.keypoints->size());
      for (double v : *a.keypoints) e.f64(v);
    } else {
      e.u8(0);
    }
    if (a.num_keypoints) {
      e.u8(1);
      e.u32(*a.num_keypoints);
    } else {
      e.u8(0);
    }
  }

  const FederatedMeta* fed = ds.federated();
  // The presence byte separates a dataset without federated metadata from one whose maps are all
  // empty. The conflict field is not written, so it has no effect on the hash.
  if (!fed) {
    e.u8(0);
    return e.finish();
  }
  e.u8(1);
  e.tag("FEDM");
  std::vector<std::pair<std::int64_t, LvisFrequency>> freq(fed->category_frequency.begin(),
                                                           fed->category_frequency.end());
  std::sort(freq.begin(), freq.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  e.u64(freq.size());
  for (const auto& [id, f] : freq) {
    e.i64(id);
    e.u8(static_cast<std::uint8_t>(lvis_frequency_letter(f)));
  }
  encode_id_sets(e, "POS", fed->pos_category_ids);
  encode_id_sets(e, "NEG", fed->neg_category_ids);
  encode_id_sets(e, "NEX", fed->not_exhaustive_category_ids);
  return e.finish();
}

}  // namespace

Digest32 compute_dataset_hash(const Dataset& ds) { return encode_dataset(ds, nullptr); }

std::vector<std::uint8_t> dataset_hash_stream(const Dataset& ds) {
  std::vector<std::uint8_t> out;
  // The digest is dropped, but the call also flushes the buffered tail into out.
  encode_dataset(ds, &out);
  return out;
}

}  // namespace tolmark
