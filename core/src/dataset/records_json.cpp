#include "core/src/dataset/records_json.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

namespace tolmark {

using json::FieldDesc;
using json::kOptional;
using json::kRequired;
using json::Number;
using json::Reader;
using json::RecordDesc;


namespace {

constexpr std::string_view kBoolOrIntMismatch =
    "expected a boolean or an integer (true, false, 0 or 1)";
constexpr std::string_view kSegmentationMismatch =
    "expected a segmentation: a list of polygons or an RLE object with size and counts";

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// --- Trial readers of the untagged alternatives. They read straight from the
// bytes and say only whether the value has the alternative's shape; the
// caller rewinds on failure, so their errors are never seen.

bool try_u32(Reader& r, std::uint32_t& out) {
  if (!starts_number(r.peek_ws())) return false;
  std::uint64_t v;
  if (r.short_u64(v, std::numeric_limits<std::uint32_t>::max())) {
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  auto n = r.number();
  if (!n.ok()) return false;
  if (n->kind == Number::Kind::U64 && n->u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n->u);
    return true;
  }
  // An integral float (480.0) in an RLE size or run length, as the
  // reference reads it; a fraction stands for no size and is refused.
  if (n->kind != Number::Kind::F64) return false;
  const double f = n->as_f64();
  if (!(f >= 0.0 && f <= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) || std::trunc(f) != f)
    return false;
  out = static_cast<std::uint32_t>(f);
  return true;
}

bool try_f64(Reader& r, double& out) {
  if (!starts_number(r.peek_ws())) return false;
  if (r.short_f64(out)) return true;
  auto n = r.number();
  if (!n.ok()) return false;
  out = n->as_f64();
  return out - out == 0.0 || n->kind != Number::Kind::BigInt;
}

// Reads "[" elem ("," elem)* "]" with `elem` a bool(Reader&) callback.
template <class F>
bool try_list(Reader& r, F&& elem) {
  if (r.peek_ws() != '[') return false;
  if (!r.enter().ok()) return false;
  bool first = true;
  for (;;) {
    auto more = r.seq_next(first);
    if (!more.ok()) return false;
    if (!*more) break;
    if (!elem()) return false;
  }
  if (!r.seq_end().ok()) return false;
  r.leave();
  return true;
}

// "[" number ("," number)* "]" or "[]", each number as `try_f64` takes it,
// written to the packer as one polygon. The same shapes as `try_list` over
// `try_f64`, in one tight loop: polygons are most of a ground-truth file's
// bytes. The values go straight to the packer's chunk through a raw cursor,
// so the loop keeps the room's ends in registers and no polygon is copied.
bool try_number_list(Reader& r, mask::PolygonPacker& pk) {
  if (r.peek_ws() != '[') return false;
  if (!r.enter().ok()) return false;
  double* at = pk.cursor();
  if (r.peek_ws() == ']') {
    r.bump();
    r.leave();
    pk.end_polygon(at);
    return true;
  }
  double* lim = pk.limit();
  // Room for a run of values and the one after it.
  constexpr std::size_t kRoom = json::detail::kShortRunMax + 1;
  for (;;) {
    {
      // The usual spelling ("12.5, 7, 300.25]") on a cursor of its own; the
      // first element spelled otherwise goes to the full rules below.
      const std::string_view rest = r.rest();
      const char* p = rest.data();
      const char* const e = p + rest.size();
      for (;;) {
        if (static_cast<std::size_t>(lim - at) < kRoom) {
          at = pk.grow(at, kRoom);
          lim = pk.limit();
        }
        // The windows end at the first value they could not take; with
        // room left, only that value (the last of a list, an unusual
        // spelling) is read alone, else the run goes on in fresh room.
        const std::size_t taken = json::detail::short_f64_run(p, e, at, static_cast<std::size_t>(lim - at));
        at += taken;
        if (taken != 0 && static_cast<std::size_t>(lim - at) < json::detail::kShortRunMax) continue;
        double v;
        const char* q = json::detail::short_f64_fast(p, e, v);
        if (q == nullptr) break;
        while (q != e && json::detail::is_json_ws(*q)) ++q;
        if (q == e || (*q != ',' && *q != ']')) break;
        *at++ = v;
        if (*q == ']') {
          r.skip_bytes(static_cast<std::size_t>(q + 1 - rest.data()));
          r.leave();
          pk.end_polygon(at);
          return true;
        }
        p = q + 1;
        while (p != e && json::detail::is_json_ws(*p)) ++p;
      }
      r.skip_bytes(static_cast<std::size_t>(p - rest.data()));
    }
    double v;
    if (!try_f64(r, v)) return false;
    if (lim == at) {
      at = pk.grow(at, kRoom);
      lim = pk.limit();
    }
    *at++ = v;
    const int c = r.peek_ws();
    if (c == ',') {
      r.bump();
    } else if (c == ']') {
      r.bump();
      r.leave();
      pk.end_polygon(at);
      return true;
    } else {
      return false;
    }
  }
}

bool try_polygons(Reader& r, PolygonList& out) {
  mask::PolygonPacker& pk = mask::thread_polygon_packer();
  pk.begin();
  // Abandoned too when a stopped call unwinds from a polygon's checkpoint.
  struct Abandon {
    mask::PolygonPacker& pk;
    bool done = false;
    ~Abandon() {
      if (!done) pk.abandon();
    }
  } abandon{pk};
  if (!try_list(r, [&] {
        r.checkpoint();
        return try_number_list(r, pk);
      }))
    return false;
  out = pk.finish();
  abandon.done = true;
  return true;
}

bool try_size(Reader& r, std::array<std::uint32_t, 2>& out) {
  std::size_t n = 0;
  bool ok = try_list(r, [&] {
    if (n == 2) return false;
    return try_u32(r, out[n++]);
  });
  return ok && n == 2;
}

// A list of run lengths of 1 to 7 digits each ("[3, 120, 4]"), on a cursor
// of its own: what `try_list` over `try_u32` gives for it. False for any
// other spelling (the caller rewinds and reads by the full rules): the
// full rules cost about 210 instructions a run of a crowd region's list.
bool short_runs(Reader& r, std::vector<std::uint32_t>& runs) {
  if (r.peek_ws() != '[' || !r.enter().ok()) return false;
  const std::string_view rest = r.rest();
  const char* p = rest.data();
  const char* const e = p + rest.size();
  auto skip_ws = [&](const char* q) {
    while (q != e && json::detail::is_json_ws(*q)) ++q;
    return q;
  };
  p = skip_ws(p);
  if (p != e && *p == ']') {
    r.skip_bytes(static_cast<std::size_t>(p + 1 - rest.data()));
    r.leave();
    return true;
  }
  for (;;) {
    if (e - p < 16) return false;
    std::uint64_t x;
    const unsigned n = json::detail::digit_run8(p, x);
    if (n - 1 >= 7 || (n > 1 && *p == '0')) return false;
    runs.push_back(static_cast<std::uint32_t>(json::detail::digits_value(x, n)));
    p = skip_ws(p + n);
    if (p == e) return false;
    if (*p == ']') break;
    if (*p != ',') return false;
    p = skip_ws(p + 1);
  }
  r.skip_bytes(static_cast<std::size_t>(p + 1 - rest.data()));
  r.leave();
  return true;
}

bool try_counts(Reader& r, SegmentationRleCounts& out) {
  int c = r.peek_ws();
  if (c == '"') {
    std::string scratch;
    auto s = r.string(scratch);
    if (!s.ok()) return false;
    out.value = thread_text_packer().copy(*s);
    return true;
  }
  std::vector<std::uint32_t> runs;
  const Reader::Mark m = r.mark();
  if (!short_runs(r, runs)) {
    r.reset(m);
    runs.clear();
    bool ok = try_list(r, [&] {
      std::uint32_t v = 0;
      if (!try_u32(r, v)) return false;
      runs.push_back(v);
      return true;
    });
    if (!ok) return false;
  }
  out.value = RunList(std::make_shared<const std::vector<std::uint32_t>>(std::move(runs)));
  return true;
}

bool try_rle(Reader& r, SegmentationRle& out) {
  int c = r.peek_ws();
  if (c == '[') {
    if (!r.enter().ok()) return false;
    bool first = true;
    auto more = r.seq_next(first);
    if (!more.ok() || !*more || !try_size(r, out.size)) return false;
    more = r.seq_next(first);
    if (!more.ok() || !*more || !try_counts(r, out.counts)) return false;
    if (!r.seq_end().ok()) return false;
    r.leave();
    return true;
  }
  if (c != '{') return false;
  if (!r.enter().ok()) return false;
  bool first = true;
  bool have_size = false, have_counts = false;
  std::string scratch;
  for (;;) {
    std::string_view key;
    auto more = r.map_next_key(first, key, scratch);
    if (!more.ok()) return false;
    if (!*more) break;
    const bool is_size = key == "size";
    const bool is_counts = key == "counts";
    if ((is_size && have_size) || (is_counts && have_counts)) return false;
    if (!r.map_colon().ok()) return false;
    if (is_size) {
      if (!try_size(r, out.size)) return false;
      have_size = true;
    } else if (is_counts) {
      if (!try_counts(r, out.counts)) return false;
      have_counts = true;
    } else if (!r.skip_value().ok()) {
      return false;
    }
  }
  r.bump();
  r.leave();
  return have_size && have_counts;
}

// `bbox` of a detection: four numbers, or an empty list standing for none.
json::Status read_detection_bbox(Reader& r, std::optional<Bbox>& out) {
  if (r.peek_ws() == '[') {
    Reader::Mark m = r.mark();
    TOLMARK_RETURN_IF_ERROR(r.enter());
    if (r.peek_ws() == ']') {
      r.bump();
      r.leave();
      out.reset();
      return json::ok();
    }
    r.reset(m);
  }
  Bbox b{};
  TOLMARK_RETURN_IF_ERROR(json::read_into(r, b));
  out = b;
  return json::ok();
}

bool detection_bbox_given(const void* o) {
  return static_cast<const DetectionInput*>(o)->bbox.has_value();
}
// Without a box, a run-length segmentation or keypoints give one.
bool detection_bbox_derivable(const void* o) {
  const auto* d = static_cast<const DetectionInput*>(o);
  return (d->segmentation && d->segmentation->rle() != nullptr) ||
         (d->keypoints && !d->keypoints->empty());
}

FieldDesc detection_bbox_field() {
  FieldDesc f = json::field_with<&DetectionInput::bbox, read_detection_bbox>("bbox", kRequired);
  f.given = detection_bbox_given;
  f.waived = detection_bbox_derivable;
  return f;
}

const FieldDesc kImageFields[] = {
    json::integral_field<&ImageMeta::id>("id", kRequired),
    json::integral_field<&ImageMeta::width>("width", kRequired),
    json::integral_field<&ImageMeta::height>("height", kRequired),
    json::field<&ImageMeta::file_name>("file_name", kOptional),
};
const FieldDesc kCategoryFields[] = {
    json::integral_field<&CategoryMeta::id>("id", kRequired),
    json::field<&CategoryMeta::name>("name", kRequired),
    json::field<&CategoryMeta::supercategory>("supercategory", kOptional),
};
const FieldDesc kAnnotationFields[] = {
    json::integral_field<&CocoAnnotation::id>("id", kRequired),
    json::integral_field<&CocoAnnotation::image_id>("image_id", kRequired),
    json::integral_field<&CocoAnnotation::category_id>("category_id", kRequired),
    json::field<&CocoAnnotation::area>("area", kRequired),
    json::field_with<&CocoAnnotation::iscrowd, read_bool_or_int>("iscrowd", kOptional),
    json::field_with<&CocoAnnotation::ignore, read_coco_bool>("ignore", kOptional),
    json::field<&CocoAnnotation::bbox>("bbox", kRequired),
    json::field_with<&CocoAnnotation::segmentation, read_segmentation>("segmentation", kOptional),
    json::field<&CocoAnnotation::keypoints>("keypoints", kOptional),
    json::integral_field<&CocoAnnotation::num_keypoints>("num_keypoints", kOptional),
};
// 1 to 16 digits without a leading zero, optionally negative, at `p` (24
// bytes readable): the value the i64 reader gives ("-0" is 0). Null for any
// other spelling.
const char* short_i64_at(const char* p, std::int64_t& out) {
  const bool neg = *p == '-';
  p += neg;
  std::uint64_t x;
  const unsigned n = json::detail::digit_run8(p, x);
  if (n == 0 || (n > 1 && *p == '0')) return nullptr;
  std::uint64_t v = json::detail::digits_value(x, n);
  const char* q = p + n;
  if (n == 8) {
    std::uint64_t y;
    const unsigned more = json::detail::digit_run8(q, y);
    if (more == 8) return nullptr;
    if (more != 0) {
      v = v * json::detail::kPow10<std::uint64_t>[more] + json::detail::digits_value(y, more);
      q += more;
    }
  }
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return q;
}

// 1 to 7 digits without a leading zero at `p` (8 bytes readable): the value
// the u32 reader gives. Null for any other spelling.
const char* short_u32_at(const char* p, std::uint32_t& out) {
  std::uint64_t x;
  const unsigned n = json::detail::digit_run8(p, x);
  if (n - 1 >= 7 || (n > 1 && *p == '0')) return nullptr;
  out = static_cast<std::uint32_t>(json::detail::digits_value(x, n));
  return p + n;
}

// Records of a list read in the layout of the one before them: a ground
// truth written by one program repeats the keys of its first record in the
// same order and spacing, so each key with its separators is one compare of
// up to three words against the learned bytes, and the commonest values
// are converted in place by `Fast::value` (outside the polygons an
// annotation costs about 2,000 instructions in the general reader, the
// keys matched one by one and each value read through its field's reader).
// A record that differs anywhere is read again from its start by the
// general reader, which then gives its own result and error texts.
//
// `Fast::value(field, p, r, out)`: with the reader at the value's first byte
// `p` (48 bytes readable), the end of the value when it converted it
// (nothing else consumed), or null (nothing consumed) for the field's own
// reader. A converted number must end where the general reader's literal
// ends: the next byte is the learned run's first, never a digit, point,
// sign or exponent.
template <class T, class Fast>
class RecordLayout {
 public:
  bool learned() const { return n_steps_ != 0; }
  void clear() { n_steps_ = 0; }

  // Learns the layout of the record at `at` without consuming it: plain
  // keys, each of the record's fields at most once, the required ones all
  // there, every key with its separators within `kRunBytes`.
  bool learn(const Reader& at) {
    const RecordDesc& d = json::record_desc<T>();
    n_steps_ = 0;
    Reader r = at;
    if (r.peek_ws() != '{' || !r.enter().ok()) return false;
    const char* run_begin = r.rest().data() - 1;
    std::uint64_t seen = 0;
    std::size_t n = 0;
    for (bool first = true;; first = false) {
      int c = r.peek_ws();
      if (!first) {
        if (c != ',') return false;
        r.bump();
        c = r.peek_ws();
      }
      std::string_view key;
      if (c != '"' || n == kMaxSteps || !r.plain_string(key)) return false;
      if (!r.map_colon().ok() || r.peek_ws() == -1) return false;
      Step& s = steps_[n++];
      s.field = -1;
      for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (d.fields[i].name == key) s.field = static_cast<std::int8_t>(i);
      if (s.field >= 0) {
        if ((seen >> s.field) & 1u) return false;
        seen |= std::uint64_t{1} << s.field;
      }
      if (!set_run(s.run, run_begin, r.rest().data())) return false;
      if (!r.skip_value().ok()) return false;
      run_begin = r.rest().data();
      if (r.peek_ws() == '}') break;
    }
    r.bump();
    if (!set_run(close_, run_begin, r.rest().data())) return false;
    for (std::size_t i = 0; i < d.fields.size(); ++i)
      if (d.fields[i].required && !((seen >> i) & 1u)) return false;
    n_steps_ = n;
    return true;
  }

  // Reads the record at `r` when it has the learned layout and every value
  // reads; false with `r` where it was (`out` then holds leftovers).
  bool read(Reader& r, T& out) const {
    const RecordDesc& d = json::record_desc<T>();
    const Reader::Mark m = r.mark();
    auto fail = [&] {
      r.reset(m);
      return false;
    };
    for (std::size_t k = 0; k < n_steps_; ++k) {
      const Step& s = steps_[k];
      const std::string_view rest = r.rest();
      if (rest.size() < kSlack || !same(rest.data(), s.run)) return fail();
      if (k == 0) {
        if (!r.enter().ok()) return fail();
        r.skip_bytes(s.run.len - 1u);
      } else {
        r.skip_bytes(s.run.len);
      }
      const char* p = rest.data() + s.run.len;
      if (s.field >= 0) {
        if (const char* q = Fast::value(s.field, p, r, out)) {
          r.skip_bytes(static_cast<std::size_t>(q - p));
          continue;
        }
      }
      const json::Status st = s.field < 0 ? r.skip_value() : d.fields[s.field].read(r, &out);
      if (!st.ok()) return fail();
    }
    const std::string_view rest = r.rest();
    if (rest.size() < kRunBytes || !same(rest.data(), close_)) return fail();
    r.skip_bytes(close_.len);
    r.leave();
    return true;
  }

 private:
  static constexpr std::size_t kRunBytes = 24;
  static constexpr std::size_t kMaxSteps = 16;
  // A run's compare looks at 24 bytes, a value's conversion at 24 more.
  static constexpr std::size_t kSlack = 2 * kRunBytes;
  struct Run {
    std::uint64_t w[3] = {}, m[3] = {};
    std::uint8_t len = 0;
  };
  struct Step {
    Run run;
    std::int8_t field = -1;  // -1: a key the record does not declare
  };

  static std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static bool set_run(Run& run, const char* b, const char* e) {
    const std::size_t len = static_cast<std::size_t>(e - b);
    if (len == 0 || len > kRunBytes) return false;
    char head[kRunBytes] = {};
    std::memcpy(head, b, len);
    run.len = static_cast<std::uint8_t>(len);
    for (std::size_t k = 0; k < 3; ++k) {
      run.w[k] = load8(head + 8 * k);
      const std::size_t have = len > 8 * k ? len - 8 * k : 0;
      run.m[k] = have >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * have)) - 1;
    }
    return true;
  }
  static bool same(const char* p, const Run& run) {
    return (((load8(p) ^ run.w[0]) & run.m[0]) | ((load8(p + 8) ^ run.w[1]) & run.m[1]) |
            ((load8(p + 16) ^ run.w[2]) & run.m[2])) == 0;
  }

  std::array<Step, kMaxSteps> steps_{};
  Run close_{};
  std::size_t n_steps_ = 0;
};

// The values converted in place, by position in kAnnotationFields.
struct AnnotationValues {
  static const char* value(int field, const char* p, Reader& r, CocoAnnotation& out) {
    switch (field) {
      case 0:
        return short_i64_at(p, out.id);
      case 1:
        return short_i64_at(p, out.image_id);
      case 2:
        return short_i64_at(p, out.category_id);
      case 3: {
        const std::string_view rest = r.rest();
        return json::detail::short_f64_fast(p, rest.data() + rest.size(), out.area);
      }
      case 4:
        // "0" or "1", which the next run's first byte ends.
        if (*p != '0' && *p != '1') return nullptr;
        out.iscrowd = *p == '1';
        return p + 1;
      case 6:
        // Through the reader, which it moves itself.
        if (!json::read_short_f64_array(r, out.bbox)) return nullptr;
        return p;
      default:
        return nullptr;
    }
  }
};

// By position in kImageFields.
struct ImageValues {
  static const char* value(int field, const char* p, Reader&, ImageMeta& out) {
    switch (field) {
      case 0:
        return short_i64_at(p, out.id);
      case 1:
        return short_u32_at(p, out.width);
      case 2:
        return short_u32_at(p, out.height);
      default:
        return nullptr;
    }
  }
};

// A record as the general reader reads it, first tried in the layout learned
// from the records before it.
template <class T, class Fast>
class LayoutReading {
 public:
  json::Status read(Reader& r, T& a) {
    bool done = false;
    if (!layout_.learned() && budget_ > 0) {
      --budget_;
      layout_.learn(r);
    }
    if (layout_.learned()) {
      done = layout_.read(r, a);
      if (done) {
        budget_ = kLearnBudget;
      } else {
        layout_.clear();
        a = T{};
      }
    }
    if (!done) return json::read_into(r, a);
    return json::ok();
  }

 private:
  // Layouts learned in a row without a record matching one; odd files stop
  // paying for the learning when they run out.
  static constexpr int kLearnBudget = 8;
  RecordLayout<T, Fast> layout_;
  int budget_ = kLearnBudget;
};

template <class T>
struct InPlaceValues;
template <>
struct InPlaceValues<CocoAnnotation> {
  using type = AnnotationValues;
};
template <>
struct InPlaceValues<ImageMeta> {
  using type = ImageValues;
};

template <class T>
json::Status read_layout_list(Reader& r, std::vector<T>& out) {
  LayoutReading<T, typename InPlaceValues<T>::type> reading;
  return json::read_seq(r, [&](Reader& r) -> json::Status {
    const std::size_t before = r.offset();
    TOLMARK_RETURN_IF_ERROR(reading.read(r, out.emplace_back()));
    if (out.size() == 1) out.reserve(json::estimated_records(r.offset() - before, r.size() - r.offset()));
    return json::ok();
  });
}

json::Status read_annotations(Reader& r, std::vector<CocoAnnotation>& out) { return read_layout_list(r, out); }
json::Status read_images(Reader& r, std::vector<ImageMeta>& out) { return read_layout_list(r, out); }


// The categories as a list of CategoryMeta reads (texts and all), noting a
// record that carries LVIS's `frequency` key: one look over each record's
// few bytes.
json::Status read_coco_categories(Reader& r, CocoJson& doc) {
  return json::read_seq(r, [&](Reader& r) -> json::Status {
    const char* start = r.rest().data();
    const std::size_t before = r.offset();
    doc.categories.emplace_back();
    TOLMARK_RETURN_IF_ERROR(json::read_into(r, doc.categories.back()));
    if (doc.categories.size() == 1)
      doc.categories.reserve(json::estimated_records(r.offset() - before, r.size() - r.offset()));
    if (!doc.lvis_frequency_seen)
      doc.lvis_frequency_seen =
          names_lvis_frequency(std::string_view(start, static_cast<std::size_t>(r.rest().data() - start)));
    return json::ok();
  });
}

const FieldDesc kCocoJsonFields[] = {
    json::field_with<&CocoJson::images, read_images>("images", kRequired),
    json::field_with<&CocoJson::annotations, read_annotations>("annotations", kRequired),
    FieldDesc{"categories", kRequired,
              [](Reader& r, void* o) -> json::Status { return read_coco_categories(r, *static_cast<CocoJson*>(o)); },
              nullptr, nullptr, json::name_word("categories", 0), json::name_word("categories", 8)},
};
const FieldDesc kLvisImageFields[] = {
    json::integral_field<&LvisImageRaw::id>("id", kRequired),
    json::integral_field<&LvisImageRaw::width>("width", kRequired),
    json::integral_field<&LvisImageRaw::height>("height", kRequired),
    json::field<&LvisImageRaw::file_name>("file_name", kOptional),
    json::integral_field<&LvisImageRaw::neg_category_ids>("neg_category_ids", kOptional),
    json::integral_field<&LvisImageRaw::not_exhaustive_category_ids>("not_exhaustive_category_ids", kOptional),
};
const FieldDesc kLvisCategoryFields[] = {
    json::integral_field<&LvisCategoryRaw::id>("id", kRequired),
    json::field<&LvisCategoryRaw::name>("name", kRequired),
    json::field<&LvisCategoryRaw::supercategory>("supercategory", kOptional),
    json::field_with<&LvisCategoryRaw::frequency, read_lvis_frequency>("frequency", kOptional),
};
const FieldDesc kLvisJsonFields[] = {
    json::field<&LvisJson::images>("images", kRequired),
    json::field_with<&LvisJson::annotations, read_annotations>("annotations", kRequired),
    json::field<&LvisJson::categories>("categories", kRequired),
};
const FieldDesc kDetectionFields[] = {
    json::field<&DetectionInput::id>("id", kOptional),
    json::field<&DetectionInput::image_id>("image_id", kRequired),
    json::field<&DetectionInput::category_id>("category_id", kRequired),
    json::field<&DetectionInput::score>("score", kRequired),
    detection_bbox_field(),
    json::field<&DetectionInput::area>("area", kOptional),
    json::field_with<&DetectionInput::segmentation, read_segmentation>("segmentation", kOptional),
    json::field<&DetectionInput::keypoints>("keypoints", kOptional),
    json::field<&DetectionInput::num_keypoints>("num_keypoints", kOptional),
};
const FieldDesc kRleFields[] = {
    json::field<&SegmentationRle::size>("size", kRequired),
    json::field_with<&SegmentationRle::counts, [](Reader& r, SegmentationRleCounts& c) -> json::Status {
      if (try_counts(r, c)) return json::ok();
      return json::unplaced(
          "expected RLE counts: a list of integers or a compressed string");
    }>("counts", kRequired),
};

}  // namespace

bool names_lvis_frequency(std::string_view text) {
  constexpr std::string_view kFrequencyKey = "\"frequency\"";
  for (std::size_t at = text.find(kFrequencyKey); at != std::string_view::npos;
       at = text.find(kFrequencyKey, at + 1)) {
    // A key: the spelling with a colon after it (a string value has none).
    std::size_t q = at + kFrequencyKey.size();
    while (q < text.size() && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r')) ++q;
    if (q < text.size() && text[q] == ':') return true;
  }
  return false;
}

template <class T>
struct ListRecordReader<T, true>::State {
  LayoutReading<T, typename InPlaceValues<T>::type> reading;
};

template <class T>
ListRecordReader<T, true>::ListRecordReader() : state_(std::make_unique<State>()) {}

template <class T>
ListRecordReader<T, true>::~ListRecordReader() = default;

template <class T>
json::Status ListRecordReader<T, true>::read(json::Reader& r, T& out) {
  return state_->reading.read(r, out);
}

template class ListRecordReader<CocoAnnotation, true>;
template class ListRecordReader<ImageMeta, true>;

json::Status read_bool_or_int(Reader& r, bool& out) {
  int c = r.peek_ws();
  if (c == 't' || c == 'f') {
    TOLMARK_RETURN_IF_ERROR(r.literal(c == 't' ? "true" : "false"));
    out = c == 't';
    return json::ok();
  }
  // A float that is not 0 or 1 (0.5, 2.0, NaN): refused with its field
  // and record named.
  auto refused_float = [&](const std::string& what) {
    return json::ReadError::named("expected 0 or 1 for COCO bool field, got " + what, r.offset());
  };
  if (c == 'N' || c == 'I' || c == '-') {
    if (const std::optional<std::string_view> t = r.non_finite_literal())
      return err(refused_float("floating point `" + std::string(*t) + "`").set_non_finite());
  }
  if (starts_number(c)) {
    TOLMARK_ASSIGN_OR_RETURN(Number n, r.number());
    std::int64_t v = 0;
    if (n.kind == Number::Kind::U64 &&
        n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v = static_cast<std::int64_t>(n.u);
    } else if (n.kind == Number::Kind::I64) {
      v = n.i;
    } else if (n.kind == Number::Kind::F64) {
      // 0.0 and 1.0, as files written through float arrays hold the flag.
      if (n.f != 0.0 && n.f != 1.0) return err(refused_float(n.describe()));
      out = n.f == 1.0;
      return json::ok();
    } else {
      return json::unplaced(std::string(kBoolOrIntMismatch));
    }
    if (v == 0 || v == 1) {
      out = v == 1;
      return json::ok();
    }
    return json::unplaced("expected 0 or 1 for COCO bool field, got " + std::to_string(v));
  }
  if (c == -1) return err(r.eof_value());
  TOLMARK_RETURN_IF_ERROR(r.skip_value());
  return json::unplaced(std::string(kBoolOrIntMismatch));
}

json::Status read_coco_bool(Reader& r, std::optional<bool>& out) {
  if (r.peek_ws() == 'n') {
    TOLMARK_RETURN_IF_ERROR(r.literal("null"));
    out.reset();
    return json::ok();
  }
  bool b = false;
  TOLMARK_RETURN_IF_ERROR(read_bool_or_int(r, b));
  out = b;
  return json::ok();
}

json::Status read_segmentation(Reader& r, std::optional<Segmentation>& out) {
  int c = r.peek_ws();
  if (c == 'n') {
    TOLMARK_RETURN_IF_ERROR(r.literal("null"));
    out.reset();
    return json::ok();
  }
  if (c == -1) return err(r.eof_value());
  const Reader::Mark m = r.mark();
  if (c == '[') {
    PolygonList polys;
    if (try_polygons(r, polys)) {
      out.emplace(Segmentation{std::move(polys)});
      return json::ok();
    }
    r.reset(m);
  }
  if (c == '[' || c == '{') {
    SegmentationRle rle;
    if (try_rle(r, rle)) {
      out.emplace(Segmentation{std::move(rle)});
      return json::ok();
    }
    r.reset(m);
  }
  // Neither shape: a syntax fault inside the value is reported as such.
  TOLMARK_RETURN_IF_ERROR(r.skip_value());
  return json::unplaced(std::string(kSegmentationMismatch));
}

json::Status read_lvis_frequency(Reader& r, std::optional<LvisFrequency>& out) {
  int c = r.peek_ws();
  if (c == 'n') {
    TOLMARK_RETURN_IF_ERROR(r.literal("null"));
    out.reset();
    return json::ok();
  }
  if (c == -1) return err(r.eof_value());
  if (c != '"') return err(r.invalid_type("a frequency (\"r\", \"c\" or \"f\")"));
  std::string scratch;
  TOLMARK_ASSIGN_OR_RETURN(std::string_view s, r.string(scratch));
  if (s == "r") {
    out = LvisFrequency::R;
  } else if (s == "c") {
    out = LvisFrequency::C;
  } else if (s == "f") {
    out = LvisFrequency::F;
  } else {
    std::string m = "unknown frequency `";
    m += s;
    m += "`, expected one of `r`, `c`, `f`";
    return err(r.error(std::move(m)));
  }
  return json::ok();
}

Result<CocoJson, JsonError> read_coco_json(std::string_view doc) {
  return json::read_document<CocoJson>(doc);
}
Result<LvisJson, JsonError> read_lvis_json(std::string_view doc) {
  return json::read_document<LvisJson>(doc);
}
Result<std::vector<DetectionInput>, JsonError> read_detections_json(std::string_view doc) {
  return json::read_document<std::vector<DetectionInput>>(doc);
}

}  // namespace tolmark

namespace tolmark::json {

// NAME is what the user's file holds, in words: messages name it
// ("expected an image record"), never the reader's type.
#define TOLMARK_RECORD_DESC(T, NAME, FIELDS, N)                                        \
  template <>                                                                          \
  const RecordDesc& record_desc<T>() {                                                 \
    static const RecordDesc d{NAME, NAME " with " #N " elements", FIELDS};             \
    return d;                                                                          \
  }

TOLMARK_RECORD_DESC(ImageMeta, "an image record", kImageFields, 4)
TOLMARK_RECORD_DESC(CategoryMeta, "a category record", kCategoryFields, 3)
TOLMARK_RECORD_DESC(CocoAnnotation, "an annotation record", kAnnotationFields, 10)
TOLMARK_RECORD_DESC(CocoJson, "a COCO ground-truth document", kCocoJsonFields, 3)
TOLMARK_RECORD_DESC(LvisImageRaw, "an LVIS image record", kLvisImageFields, 6)
TOLMARK_RECORD_DESC(LvisCategoryRaw, "an LVIS category record", kLvisCategoryFields, 4)
TOLMARK_RECORD_DESC(LvisJson, "an LVIS ground-truth document", kLvisJsonFields, 3)
// Result files come from Python tools: `NaN` scores and `5.0` ids are read
// as the values they stand for, and validation then treats the records as
// it treats the same records given as dicts.
template <>
const RecordDesc& record_desc<DetectionInput>() {
  static const RecordDesc d{"a detection record", "a detection record with 9 elements", kDetectionFields,
                            true};
  return d;
}
TOLMARK_RECORD_DESC(SegmentationRle, "an RLE segmentation", kRleFields, 2)

#undef TOLMARK_RECORD_DESC

}  // namespace tolmark::json
