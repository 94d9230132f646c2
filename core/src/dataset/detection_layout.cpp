#include "core/src/dataset/detection_layout.hpp"

#include <string_view>

namespace tolmark {

bool DetectionLayoutReader::adopt() {
  using Kind = json::ObjectShape::Kind;
  id_ = image_id_ = category_id_ = score_ = box_ = area_ = kNone;
  for (std::size_t k = 0; k < shape_.member_count(); ++k) {
    const json::ObjectShape::Member& m = shape_.member(k);
    int* slot = nullptr;
    bool integer = false;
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
      return false;  // segmentation, keypoints and undeclared keys: the general reader
    }
    const bool is_box = slot == &box_;
    // A repeated key, a list where a number belongs or a box of another
    // length is an error the general reader reports.
    if (*slot != kNone || m.list != is_box || (is_box && m.count != 4)) return false;
    *slot = m.first;
    for (std::size_t v = m.first; v < m.first + m.count; ++v)
      shape_.set_kind(v, integer ? Kind::I64 : Kind::F64);
  }
  return image_id_ != kNone && category_id_ != kNone && score_ != kNone && box_ != kNone;
}

void DetectionLayoutReader::fill(const json::ObjectShape::Values& v, CocoDetection& out,
                                 std::int64_t& next_id) const {
  out.id = id_ != kNone ? v.i[id_] : next_id++;
  out.image_id = v.i[image_id_];
  out.category_id = v.i[category_id_];
  // A short literal is always finite, so the score and box pass validation.
  out.score = v.f[score_];
  out.bbox = {v.f[box_], v.f[box_ + 1], v.f[box_ + 2], v.f[box_ + 3]};
  out.area = dt_area_ == DtArea::Supplied && area_ != kNone ? v.f[area_] : out.bbox[2] * out.bbox[3];
}

template <class Put>
std::size_t DetectionLayoutReader::run(json::Reader& r, std::size_t limit, Put&& put) {
  // The mask rule needs a segmentation, which this layout never has; the
  // record object and its box must open below the nesting limit.
  if (limit == 0 || dt_area_ == DtArea::Mask || r.depth() + 2 >= json::kRecursionLimit) return 0;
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
  learn_budget_ = kLearnBudget;
  put(v);
  std::size_t n = 1;
  // The records that follow, each after a comma (whitespace around it), as
  // the list reader would take them; the reader is left after the last one
  // read, before the separator it did not take.
  while (n < limit) {
    const char* s = q;
    while (s != e && json::detail::is_json_ws(*s)) ++s;
    if (s == e || *s != ',') break;
    ++s;
    while (s != e && json::detail::is_json_ws(*s)) ++s;
    if (e - s > 1024) __builtin_prefetch(s + 1024);
    const char* t = shape_.match(s, e, v);
    if (t == nullptr) break;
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
