// The whole-document loaders: COCO and LVIS ground truth, detection results.
#include <algorithm>
#include <string>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detection_layout.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/records_json.hpp"

namespace tolmark {

Result<Dataset, EvalError> Dataset::from_coco_json(std::string_view json) {
  auto doc = read_coco_json(json);
  TOLMARK_RETURN_IF_ERROR(doc, EvalError::json);
  CocoJson& d = doc.value();
  TOLMARK_ASSIGN_OR_RETURN(Dataset ds, from_document(std::move(d.images), std::move(d.annotations),
                                                     std::move(d.categories)));
  if (d.lvis_frequency_seen) DatasetBuilderAccess::mark_lvis_read_as_coco(ds);
  return ds;
}

namespace {

constexpr std::string_view kNegConflict =
    "category has GT on image but is also in neg_category_ids; corrected parity refuses such a ground truth, "
    "strict evaluates it as the LVIS API does";
constexpr std::string_view kNotExhaustiveConflict =
    "category in not_exhaustive_category_ids but not in pos (no GT on image); corrected parity refuses such a "
    "ground truth, strict evaluates it as the LVIS API does";

IdSet to_set(const std::optional<std::vector<std::int64_t>>& list) {
  IdSet s;
  if (list) {
    s.reserve(list->size());
    s.insert(list->begin(), list->end());
  }
  return s;
}

}  // namespace

Result<Dataset, EvalError> Dataset::from_lvis_json(std::string_view json) {
  auto doc = read_lvis_json(json);
  TOLMARK_RETURN_IF_ERROR(doc, EvalError::json);
  LvisJson& d = doc.value();

  // The id lists leave the image records; the records become ImageMeta.
  const std::size_t n_images = d.images.size();
  std::vector<std::int64_t> image_ids(n_images);
  std::vector<IdSet> neg_sets(n_images), nex_sets(n_images);
  std::vector<ImageMeta> images;
  images.reserve(n_images);
  for (std::size_t i = 0; i < n_images; ++i) {
    LvisImageRaw& im = d.images[i];
    image_ids[i] = im.id;
    neg_sets[i] = to_set(im.neg_category_ids);
    nex_sets[i] = to_set(im.not_exhaustive_category_ids);
    images.push_back(ImageMeta{im.id, im.width, im.height, std::move(im.file_name)});
  }
  std::vector<CategoryMeta> categories;
  categories.reserve(d.categories.size());
  std::vector<std::int64_t> missing;
  FederatedMeta meta;
  meta.category_frequency.reserve(d.categories.size());
  for (LvisCategoryRaw& c : d.categories) {
    if (!c.frequency)
      missing.push_back(c.id);
    else
      meta.category_frequency[c.id] = *c.frequency;
    categories.push_back(CategoryMeta{c.id, std::move(c.name), std::move(c.supercategory)});
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return err(EvalError::lvis_missing_frequency(std::move(missing)));
  }

  auto built = from_document(std::move(images), std::move(d.annotations), std::move(categories));
  if (!built.ok()) return built;
  Dataset ds = std::move(built).value();

  meta.pos_category_ids.reserve(n_images);
  for (std::int64_t id : image_ids) meta.pos_category_ids.try_emplace(id);
  for (const CocoAnnotation& a : ds.annotations())
    meta.pos_category_ids[a.image_id].insert(a.category_id);
  meta.neg_category_ids.reserve(n_images);
  meta.not_exhaustive_category_ids.reserve(n_images);
  for (std::size_t i = 0; i < n_images; ++i) {
    meta.neg_category_ids[image_ids[i]] = std::move(neg_sets[i]);
    meta.not_exhaustive_category_ids[image_ids[i]] = std::move(nex_sets[i]);
  }

  // Consistency, image records in document order; the conflict names the
  // smallest offending category so the text is deterministic. It is kept,
  // not raised: only corrected parity refuses it.
  for (std::int64_t id : image_ids) {
    const IdSet& pos = meta.pos_category_ids[id];
    const IdSet& neg = meta.neg_category_ids[id];
    const IdSet& nex = meta.not_exhaustive_category_ids[id];
    std::optional<std::int64_t> shared;
    for (std::int64_t c : neg)
      if (pos.count(c) && (!shared || c < *shared)) shared = c;
    if (shared) {
      meta.conflict = FederatedConflict{id, *shared, kNegConflict};
      break;
    }
    std::optional<std::int64_t> stray;
    for (std::int64_t c : nex)
      if (!pos.count(c) && (!stray || c < *stray)) stray = c;
    if (stray) {
      meta.conflict = FederatedConflict{id, *stray, kNotExhaustiveConflict};
      break;
    }
  }

  DatasetBuilderAccess::attach_federated(ds, std::move(meta));
  return ds;
}

std::optional<DtArea> first_record_rule(std::string_view json) {
  auto skip = [&](std::size_t i) {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = skip(0);
  if (i >= json.size() || json[i] != '[') return std::nullopt;
  i = skip(i + 1);
  if (i >= json.size() || json[i] == ']') return std::nullopt;
  std::size_t end = 0;
  auto first = read_record_at<DetectionInput>(json, i, json.size(), 1, end);
  if (!first.ok()) return std::nullopt;
  return resolve_dt_area(DtArea::FirstRecord, first.value());
}

Result<CocoDetections, EvalError> load_detections_json(std::string_view json, DtArea dt_area,
                                                       std::int64_t* next_auto_id, DtIds ids) {
  // Each record is validated as soon as it is read, so no list of raw
  // records is built. A JSON error anywhere still wins over a record that
  // fails validation, as when the whole list is read first.
  json::Reader r(json);
  auto fail = [&](json::ReadError e) -> Result<CocoDetections, EvalError> {
    return err(EvalError::json(r.to_json_error(std::move(e))));
  };
  if (r.peek_ws() == -1) return fail(r.eof_value());
  DetectionList out;
  DetectionKeys keys;  // for the lookups, gathered while the record is at hand
  std::optional<EvalError> invalid;
  std::int64_t next_id = next_auto_id != nullptr ? *next_auto_id : 1;
  std::vector<std::uint32_t> scratch;
  DetectionInput rec;
  DetectionLayoutReader layout(dt_area, ids);
  bool first = true;
  // A record of the list kept a segmentation or keypoints (records read in
  // the layout say so through it).
  bool owns = false;
  json::Status s = json::read_seq(r, [&](json::Reader& r) -> json::Status {
    const std::size_t before = r.offset();
    auto reserve_once = [&] {
      if (!first) return;
      first = false;
      const std::size_t room = json::estimated_records(r.offset() - before, r.size() - r.offset());
      reserve_detection_lists(out, keys, room);
    };
    if (!invalid) {
      // Records in the learned layout go straight into the list, the first
      // alone so that the list is sized from it.
      if (layout.read_run(r, out, keys, next_id, first ? 1 : static_cast<std::size_t>(-1)) != 0) {
        // Layout records have a box.
        if (first && dt_area == DtArea::FirstRecord) layout.set_dt_area(dt_area = DtArea::FirstBox);
        reserve_once();
        return json::ok();
      }
    }
    rec = DetectionInput{};
    TOLMARK_RETURN_IF_ERROR(json::read_into(r, rec));
    if (ids == DtIds::Numbered) rec.id.reset();
    if (first && dt_area == DtArea::FirstRecord) layout.set_dt_area(dt_area = resolve_dt_area(dt_area, rec));
    reserve_once();
    if (!invalid) {
      const std::size_t index = out.size();
      auto v = validate_detection(rec, dt_area, next_id, out.emplace_back(), scratch, index);
      if (!v.ok()) {
        invalid.emplace(std::move(v).error());
        out = {};
      } else {
        keys.emplace_back(rec.image_id, rec.category_id);
        owns |= out.back().segmentation.has_value() || out.back().keypoints.has_value();
        if (!rec.id) ++next_id;
      }
    }
    return json::ok();
  });
  owns |= layout.owns();
  if (!s.ok()) return fail(std::move(s).error());
  if (r.peek_ws() != -1) return fail(r.peek_error("trailing characters"));
  if (invalid) return err(std::move(*invalid));
  if (next_auto_id != nullptr) *next_auto_id = next_id;
  // A list that owns nothing is dropped without a walk over its records
  // (4-8 ms for 500,000 boxes).
  return CocoDetections(std::move(out), keys, nullptr, !owns);
}

}  // namespace tolmark
