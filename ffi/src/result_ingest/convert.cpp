// DetectionsSource into validated CocoDetections, without the interpreter
// lock: JSON bytes are parsed here, records validated. A JSON failure is
// noted with the argument it came from, since its text alone does not say
// whether the ground truth or the detections were being read.
#include "ffi/src/result_ingest/convert.hpp"

#include "core/src/errors/eval_error.hpp"
#include "core/src/json_split/json_split.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/json_documents.hpp"

namespace tolmark::ffi {
namespace {

PyResult<CocoDetections> from_records(std::vector<DetectionInput> records, DtArea dt_area,
                                      std::int64_t* next_auto_id, DtIds ids) {
  auto r = validate_detections(std::move(records), dt_area, next_auto_id, ids);
  if (!r.ok()) {
    std::string text = "detections array ingest: " + r.error().text();
    return err(eval_error_to_pyerr(std::move(r).error(), std::move(text)));
  }
  return std::move(r).value();
}

}  // namespace

PyResult<CocoDetections> into_coco_detections(DetectionsSource source, DtArea dt_area, ThreadPool* pool,
                                              std::int64_t* next_auto_id, const char* arg, DtIds ids) {
  if (auto* json = std::get_if<JsonSource>(&source.value)) {
    const std::string_view doc(json->data, json->size);
    auto r = load_results_json(doc, dt_area, pool, next_auto_id, ids);
    if (!r.ok()) return err(json_argument_error(std::move(r).error(), doc, arg, JsonDocument::Results));
    return std::move(r).value();
  }
  return from_records(std::move(std::get<std::vector<DetectionInput>>(source.value)), dt_area, next_auto_id, ids);
}

DtArea resolve_source_dt_area(const DetectionsSource& source, DtArea dt_area) {
  if (dt_area != DtArea::FirstRecord) return dt_area;
  if (const auto* json = std::get_if<JsonSource>(&source.value))
    return first_record_rule(std::string_view(json->data, json->size)).value_or(DtArea::FirstRecord);
  const auto& records = std::get<std::vector<DetectionInput>>(source.value);
  if (records.empty()) return DtArea::FirstRecord;
  return resolve_dt_area(DtArea::FirstRecord, records.front());
}

}  // namespace tolmark::ffi
