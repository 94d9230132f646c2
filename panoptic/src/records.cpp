/*
 * Turns JSON text into segment lists and category flags in two steps: the text is read into plain
 * record structs, which are then checked and converted. A flag other than 0, 1, true or false does
 * not stop the first step; its text stays in the record, and the second step refuses it with a
 * message naming that record. Key errors of the per-image object are set aside too, so a JSON
 * error anywhere in the document is reported before either kind.
 */
#include "panoptic/src/records.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/src/base/text.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/json/record.hpp"

namespace tolmark::json {
// These specializations have to be declared before code below uses the templates for these types;
// the two functions are defined at the end, once the field tables exist.
template <>
inline constexpr bool kIsRecord<panoptic::SegmentInfoJson> = true;
template <>
inline constexpr bool kIsRecord<panoptic::CategoryMetaJson> = true;
template <>
const RecordDesc& record_desc<panoptic::SegmentInfoJson>();
template <>
const RecordDesc& record_desc<panoptic::CategoryMetaJson>();
}  // namespace tolmark::json

namespace tolmark::panoptic {

namespace {

using json::Number;
using json::Reader;

// 0, 1, true or false; anything else (2, -1, 1.0, null, a string, a
// container) is kept as its text, at most 40 bytes of it.
json::Status read_zero_one(Reader& r, ZeroOneFlag& out) {
  const int c = r.peek_ws();
  // Starting from a fresh flag means a refused value ends with value false and invalid set, and an
  // accepted one with invalid empty.
  out = ZeroOneFlag{};
  if (c == 't' || c == 'f') {
    TOLMARK_RETURN_IF_ERROR(r.literal(c == 't' ? "true" : "false"));
    out.value = c == 't';
    return json::ok();
  }
  // The start of the value is kept so that its exact spelling can be cut out once the reader has
  // moved past it.
  const std::string_view from = r.rest();
  // A minus sign is outside this range, so -1 goes to skip_value() and is kept as text. In the
  // number branch 2 and 1.0 both fall through to the same place, the first by its size and the
  // second by its kind. Malformed JSON still returns as a JSON error.
  if (c >= '0' && c <= '9') {
    TOLMARK_ASSIGN_OR_RETURN(Number n, r.number());
    if (n.kind == Number::Kind::U64 && n.u <= 1) {
      out.value = n.u == 1;
      return json::ok();
    }
  } else {
    TOLMARK_RETURN_IF_ERROR(r.skip_value());
  }
  // The consumed text is the difference of the two remainders: with 1.0}] ahead, 5 bytes before
  // and 2 after leave the 3 bytes 1.0.
  std::string_view text = from.substr(0, from.size() - r.rest().size());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  constexpr std::size_t kShown = 40;
  out.invalid = text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text);
  return json::ok();
}

// `iscrowd` may also be null, as absent: not crowd, here and in the
// reference.
json::Status read_crowd(Reader& r, ZeroOneFlag& out) {
  // isthing goes straight to read_zero_one, where null is stored as an invalid value, so the
  // exception for null has to stay in this wrapper.
  if (r.peek_ws() == 'n') {
    out = ZeroOneFlag{};
    return r.literal("null");
  }
  return read_zero_one(r, out);
}

// The order is part of the format: a record written as an array is read by position, so [9, 3, 1,
// 4] is id 9, category 3, crowd, area 4. Optional fields left out keep the defaults of the struct.
const json::FieldDesc kSegmentFields[] = {
    json::field<&SegmentInfoJson::id>("id", json::kRequired),
    json::field<&SegmentInfoJson::category_id>("category_id", json::kRequired),
    json::field_with<&SegmentInfoJson::iscrowd, read_crowd>("iscrowd", json::kOptional),
    json::field<&SegmentInfoJson::area>("area", json::kOptional),
};
const json::FieldDesc kCategoryFields[] = {
    json::field<&CategoryMetaJson::id>("id", json::kRequired),
    json::field_with<&CategoryMetaJson::isthing, read_zero_one>("isthing", json::kRequired),
};

// The one conversion of an image's records, on every route.
Result<std::vector<panoptic::SegmentInfo>, panoptic::PanopticError> to_segments(
    std::int64_t image_id, const std::vector<SegmentInfoJson>& in) {
  std::vector<panoptic::SegmentInfo> out;
  out.reserve(in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    const SegmentInfoJson& s = in[k];
    // The first bad flag ends the conversion and no partial list is returned; the record number in
    // the message counts from 0.
    if (s.iscrowd.invalid)
      return err(panoptic::PanopticError(panoptic::PanopticError::InvalidInput{
          "segments_info record " + std::to_string(k) + " (id=" + std::to_string(s.id) + ") of image_id=" +
          std::to_string(image_id) + " has iscrowd " + *s.iscrowd.invalid +
          "; iscrowd must be 0, 1, true or false"}));
    out.push_back(panoptic::SegmentInfo{s.id, s.category_id, s.iscrowd.value, s.area});
  }
  return out;
}

// lists and ids grow together, so ids[k] is the image of lists[k], and slot gives that k for an
// id. failed holds the first key error.
struct KeyedLists {
  // Image id -> (the key as written, its records), kept in first-seen order.
  std::unordered_map<std::int64_t, std::size_t, IdHash> slot;
  std::vector<std::pair<std::string, std::vector<SegmentInfoJson>>> lists;
  std::vector<std::int64_t> ids;
  std::optional<panoptic::PanopticError> failed;
};

// The object of arrays; key errors are kept aside (they are not JSON
// errors) and end the walk.
json::Status read_keyed_lists(Reader& r, KeyedLists& out) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '{') return err(r.invalid_type("a map"));
  TOLMARK_RETURN_IF_ERROR(r.enter());
  bool first = true;
  std::string scratch;
  for (;;) {
    std::string_view key;
    auto more = r.map_next_key(first, key, scratch);
    TOLMARK_RETURN_IF_ERROR(more);
    if (!*more) break;
    std::string key_text(key);
    TOLMARK_RETURN_IF_ERROR(r.map_colon());
    std::vector<SegmentInfoJson> records;
    // The records are read even after a key has failed: the reader must get past them to check the
    // rest of the document, where a JSON error would take precedence.
    json::Status s = json::read_into(r, records);
    if (!s.ok()) return json::fail_in_map(r, std::move(s).error());
    if (out.failed) continue;
    std::int64_t id = 0;
    if (!parse_image_id_key(key_text, id)) {
      out.failed = panoptic::PanopticError(
          panoptic::PanopticError::InvalidInput{"segments_info key " + key_text + " is not an integer image id"});
      continue;
    }
    // The size before the append is the index the new list will get. For {"7": [], "+7": []} the
    // first key takes slot 0; the second also parses to 7, nothing is inserted, and the spelling
    // stored at slot 0 decides which message is given.
    auto [it, fresh] = out.slot.try_emplace(id, out.lists.size());
    if (fresh) {
      out.lists.emplace_back(std::move(key_text), std::move(records));
      out.ids.push_back(id);
    } else if (out.lists[it->second].first == key_text) {
      // JSON's later-wins would drop the earlier list's segments unseen.
      out.failed = panoptic::PanopticError(panoptic::PanopticError::InvalidInput{
          "segments_info key " + debug_quoted(key_text) + " is given twice"});
    } else {
      out.failed = panoptic::PanopticError(panoptic::PanopticError::InvalidInput{
          "segments_info keys " + debug_quoted(out.lists[it->second].first) + " and " + debug_quoted(key_text) +
          " both name image_id=" + std::to_string(id)});
    }
  }
  r.bump();  // the closing brace
  r.leave();
  return json::ok();
}

// Reads exactly one value: blank input is an end-of-input error, and anything but white space
// after the value is refused.
template <class T, class Read>
Result<T, JsonError> read_whole(std::string_view doc, Read&& read) {
  Reader r(doc);
  T out{};
  if (r.peek_ws() == -1) return err(r.to_json_error(r.eof_value()));
  json::Status s = read(r, out);
  if (!s.ok()) return err(r.to_json_error(std::move(s).error()));
  if (r.peek_ws() != -1) return err(r.to_json_error(r.peek_error("trailing characters")));
  return out;
}

panoptic::PanopticError json_failure(const JsonError& e) {
  return panoptic::PanopticError::Json{e.text(), e.non_finite};
}

}  // namespace

// out is written on success alone; a refused key leaves it as it was.
bool parse_image_id_key(std::string_view key, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
    neg = key[0] == '-';
    i = 1;
  }
  if (i == key.size()) return false;
  // Accumulated negatively so that INT64_MIN is reachable.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < key.size(); ++i) {
    const char ch = key[i];
    if (ch < '0' || ch > '9') return false;
    const int d = ch - '0';
    // Division rounds toward zero, so this tells whether v * 10 - d would pass kMin without
    // computing it. With v = -922337203685477580, digit 8 gives a limit equal to v and is taken,
    // while digit 9 gives -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // kMin has no positive counterpart: an unsigned 9223372036854775808 gets this far, and
    // negating it would overflow.
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

Result<SegmentsById, panoptic::PanopticError> ingest_segments_info(std::string_view doc) {
  auto read = read_whole<KeyedLists>(doc, [](Reader& r, KeyedLists& out) { return read_keyed_lists(r, out); });
  if (!read.ok()) return err(json_failure(read.error()));
  KeyedLists lists = std::move(read).value();
  if (lists.failed) return err(std::move(*lists.failed));
  SegmentsById out;
  out.reserve(lists.ids.size());
  // Conversion runs in document order, so among several images with bad flags the first written is
  // reported.
  for (std::size_t k = 0; k < lists.ids.size(); ++k) {
    TOLMARK_ASSIGN_OR_RETURN(auto segs, to_segments(lists.ids[k], lists.lists[k].second));
    out.emplace_back(lists.ids[k], std::move(segs));
  }
  // Ids are unique by now, so the result does not depend on the sort being stable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<panoptic::CategoryMap, panoptic::PanopticError> parse_category_meta_list(std::string_view doc) {
  auto read = json::read_document<std::vector<CategoryMetaJson>>(doc);
  if (!read.ok()) return err(json_failure(read.error()));
  panoptic::CategoryMap out;
  out.reserve(read.value().size());
  for (std::size_t k = 0; k < read.value().size(); ++k) {
    const CategoryMetaJson& c = read.value()[k];
    if (c.isthing.invalid)
      return err(panoptic::PanopticError(panoptic::PanopticError::InvalidInput{
          "categories record " + std::to_string(k) + " (id=" + std::to_string(c.id) + ") has isthing " +
          *c.isthing.invalid + "; isthing must be 0, 1, true or false"}));
    // Assigning through the index lets a repeated id take the later flag; inserting would keep the
    // earlier one.
    out[c.id] = c.isthing.value;
  }
  return out;
}

Result<std::vector<panoptic::SegmentInfo>, panoptic::PanopticError> parse_segment_list(std::int64_t image_id,
                                                                                      std::string_view doc) {
  auto read = json::read_document<std::vector<SegmentInfoJson>>(doc);
  // A JSON error becomes InvalidInput here so that the message can name the image, whereas
  // ingest_segments_info returns the Json kind.
  if (!read.ok())
    return err(panoptic::PanopticError(panoptic::PanopticError::InvalidInput{
        "segments_info JSON for image_id=" + std::to_string(image_id) + " is invalid: " + read.error().text(),
        read.error().non_finite}));
  return to_segments(image_id, read.value());
}

}  // namespace tolmark::panoptic

namespace tolmark::json {

template <>
const RecordDesc& record_desc<panoptic::SegmentInfoJson>() {
  // Built on the first call and kept from then on, so the returned reference stays valid. The
  // element count in the second text has to follow kSegmentFields.
  static const RecordDesc d{"a segments_info record", "a segments_info record with 4 elements",
                            panoptic::kSegmentFields};
  return d;
}

template <>
const RecordDesc& record_desc<panoptic::CategoryMetaJson>() {
  // The second text appears when an array has too few elements, such as [1]; its 2 must match
  // kCategoryFields.
  static const RecordDesc d{"a panoptic category record", "a panoptic category record with 2 elements",
                            panoptic::kCategoryFields};
  return d;
}

}  // namespace tolmark::json
