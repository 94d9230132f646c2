#include "core/src/dataset/detection_layout.hpp"

#include <cstring>
#include <limits>
#include <string_view>

namespace tolmark {

bool DetectionLayoutReader::adopt() {
  using Kind = json::ObjectShape::Kind;
  id_ = image_id_ = category_id_ = score_ = box_ = area_ = segmentation_ = counts_ = size_ = kept_id_ = kNone;
  for (std::size_t k = 0; k < shape_.member_count(); ++k) {
    const json::ObjectShape::Member& m = shape_.member(k);
    int* slot = nullptr;
    bool integer = false;
    if (m.parent != json::ObjectShape::kTop) {
      // Inside the segmentation: its size and a counts string, nothing else
      // (run-length lists and other keys go to the general reader).
      if (segmentation_ == kNone || m.parent != static_cast<std::size_t>(segmentation_) || m.object) return false;
      if (m.key == "counts") {
        if (counts_ != kNone || m.list || shape_.kind(m.first) != Kind::Str) return false;
        counts_ = m.first;
        continue;
      }
      if (m.key != "size" || size_ != kNone || !m.list || m.count != 2) return false;
      size_ = m.first;
      // Unsigned: the general reader refuses a sign, "-0" too.
      shape_.set_kind(m.first, Kind::U64);
      shape_.set_kind(m.first + 1, Kind::U64);
      continue;
    }
    if (m.key == "segmentation") {
      if (segmentation_ != kNone || !m.object) return false;
      segmentation_ = static_cast<int>(k);
      continue;
    }
    if (m.key == "image_id") {
      slot = &image_id_;
      integer = true;
    } else if (m.key == "category_id") {
      slot = &category_id_;
      integer = true;
    } else if (m.key == "id") {
      slot = &id_;
      integer = true;
    } else if (m.key == "score") {
      slot = &score_;
    } else if (m.key == "area") {
      slot = &area_;
    } else if (m.key == "bbox") {
      slot = &box_;
    } else {
      return false;  // keypoints and undeclared keys: the general reader
    }
    const bool is_box = slot == &box_;
    // A repeated key, a list where a number belongs, a string or an object
    // anywhere here or a box of another length is an error the general
    // reader reports.
    if (*slot != kNone || m.list != is_box || m.object || (is_box && m.count != 4)) return false;
    *slot = m.first;
    for (std::size_t v = m.first; v < m.first + m.count; ++v) {
      if (shape_.kind(v) == Kind::Str) return false;
      shape_.set_kind(v, integer ? Kind::I64 : Kind::F64);
    }
  }
  if (segmentation_ != kNone && (counts_ == kNone || size_ == kNone)) return false;
  kept_id_ = ids_ == DtIds::Numbered ? kNone : id_;
  return image_id_ != kNone && category_id_ != kNone && score_ != kNone && box_ != kNone;
}

bool DetectionLayoutReader::acceptable(const json::ObjectShape::Values& v) const {
  if (segmentation_ == kNone) return true;
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return v.i[size_] <= kMax && v.i[size_ + 1] <= kMax;
}

// Inlined into the runs: out of line, the call costs a box record about 50
// instructions (25 M of a 500,000-box load); the segmentation is its own.
inline void DetectionLayoutReader::fill(const json::ObjectShape::Values& v, CocoDetection& out,
                                        std::int64_t& next_id) {
  out.id = kept_id_ != kNone ? v.i[kept_id_] : next_id++;
  out.image_id = v.i[image_id_];
  out.category_id = v.i[category_id_];
  // A short literal is always finite, so the score and box pass validation.
  out.score = v.f[score_];
  out.bbox = {v.f[box_], v.f[box_ + 1], v.f[box_ + 2], v.f[box_ + 3]};
  out.area = dt_area_ == DtArea::Supplied && area_ != kNone ? v.f[area_] : out.bbox[2] * out.bbox[3];
  if (segmentation_ != kNone) fill_segmentation(v, out);
}

void DetectionLayoutReader::fill_segmentation(const json::ObjectShape::Values& v, CocoDetection& out) {
  {
    // The text as the general reader decodes it: each escape stands for the
    // byte after its backslash.
    const json::ObjectShape::Text& t = v.s[counts_];
    const std::size_t n = t.len - t.escapes;
    TextPacker& pk = thread_text_packer();
    char* dst = pk.room(n);
    if (t.escapes == 0) {
      if (n != 0) std::memcpy(dst, t.p, n);
    } else {
      const char* s = t.p;
      const char* const e = t.p + t.len;
      char* d = dst;
      while (s != e) {
        const void* bs = std::memchr(s, '\\', static_cast<std::size_t>(e - s));
        const char* stop = bs == nullptr ? e : static_cast<const char*>(bs);
        std::memcpy(d, s, static_cast<std::size_t>(stop - s));
        d += stop - s;
        if (stop == e) break;
        *d++ = stop[1];
        s = stop + 2;
      }
    }
    SegmentationRle rle;
    rle.size = {static_cast<std::uint32_t>(v.i[size_]), static_cast<std::uint32_t>(v.i[size_ + 1])};
    rle.counts.value = pk.take(dst, n);
    out.segmentation.emplace_packed(Segmentation{std::move(rle)});
    owns_ = true;
  }
}

template <class Put>
std::size_t DetectionLayoutReader::run(json::Reader& r, std::size_t limit, Put&& put) {
  // The mask rules decode the segmentation, which the general reader does;
  // a list read by its keypoints has none of its records in a box layout.
  if (limit == 0 || dt_area_ == DtArea::Mask || dt_area_ == DtArea::FirstMask ||
      dt_area_ == DtArea::FirstKeypoints)
    return 0;
  const std::string_view rest = r.rest();
  const char* const p = rest.data();
  const char* const e = p + rest.size();
  json::ObjectShape::Values v;
  const char* q = shape_.learned() ? shape_.match(p, e, v) : nullptr;
  if (q == nullptr) {
    if (learn_budget_ == 0) return 0;
    --learn_budget_;
    if (!shape_.learn(p, e) || !adopt()) {
      shape_.clear();
      return 0;
    }
    q = shape_.match(p, e, v);
    if (q == nullptr) return 0;
  }
  // The record object and its lists and objects must open below the
  // nesting limit.
  if (r.depth() + shape_.depth() >= json::kRecursionLimit || !acceptable(v)) return 0;
  learn_budget_ = kLearnBudget;
  put(v);
  std::size_t n = 1;
  // The records that follow, each after a comma (whitespace around it), as
  // the list reader would take them; the reader is left after the last one
  // read, before the separator it did not take.
  // A run ends after about kCheckBytes, so that the list's loop looks at a
  // stop of the call (`Reader::checkpoint`) between runs.
  while (n < limit && static_cast<std::size_t>(q - p) < json::kCheckBytes) {
    const char* s = q;
    while (s != e && json::detail::is_json_ws(*s)) ++s;
    if (s == e || *s != ',') break;
    ++s;
    while (s != e && json::detail::is_json_ws(*s)) ++s;
    if (e - s > 1024) __builtin_prefetch(s + 1024);
    const char* t = shape_.match(s, e, v);
    if (t == nullptr || !acceptable(v)) break;
    put(v);
    q = t;
    ++n;
  }
  r.skip_bytes(static_cast<std::size_t>(q - p));
  return n;
}

std::size_t DetectionLayoutReader::read_run(json::Reader& r, DetectionList& out,
                                            DetectionKeys& keys, std::int64_t& next_id,
                                            std::size_t limit) {
  return run(r, limit, [&](const json::ObjectShape::Values& v) {
    fill(v, out.emplace_back(), next_id);
    keys.emplace_back(out.back().image_id, out.back().category_id);
  });
}

std::size_t DetectionLayoutReader::read_run(json::Reader& r, CocoDetection* out, IdPair* keys,
                                            std::int64_t& next_id, std::size_t limit) {
  std::size_t k = 0;
  return run(r, limit, [&](const json::ObjectShape::Values& v) {
    fill(v, out[k], next_id);
    keys[k] = IdPair(out[k].image_id, out[k].category_id);
    ++k;
  });
}

}  // namespace tolmark
