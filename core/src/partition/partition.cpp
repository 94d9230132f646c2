/*
 * Turns a manifest and the image index of a dataset into slices of image ids and grid positions.
 * Both forms of resolve_partition come down to one map from axis to value to id set, filled with
 * known images, which expand_partition then checks, counts against the cap and expands. Keys that
 * match no image are set aside in missing_keys. The id loops spend from a countdown, so a long
 * build can be stopped part way by an exception, while refusals of input come back as an
 * EvalError.
 */
#include "core/src/partition/partition.hpp"

#include <algorithm>
#include <functional>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"

namespace tolmark {

namespace {

// Past the top of the range the result stays there, so a huge product of value counts can't wrap
// round to a number under the cap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return saturating_mul(a, b); }

// A set of ids is a record's work an id (a hash insert or probe, 50 to
// 200 ns): the sets of a dataset of 300,000 images take tens of
// milliseconds each, and a partition builds a dozen of them.
void spend_id(CheckpointCountdown& countdown) { countdown.spend(kRecordWork); }

// Values of one axis in ascending byte order, with their id sets.
std::vector<std::pair<const std::string*, const ImageIdSet*>> sorted_values(const AxisValueIds& m) {
  // The pairs point into m, so the map has to outlive the result and stay unchanged while it is
  // used.
  std::vector<std::pair<const std::string*, const ImageIdSet*>> out;
  out.reserve(m.size());
  for (const auto& [value, ids] : m) out.emplace_back(&value, &ids);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return out;
}

ImageIdSet minus(const ImageIdSet& all, const ImageIdSet& covered) {
  ImageIdSet out;
  CheckpointCountdown countdown(kCheckWork);
  for (std::int64_t id : all) {
    spend_id(countdown);
    if (!covered.contains(id)) out.insert(id);
  }
  return out;
}

// Inserts one id at a time instead of by range so that the countdown runs between ids. Ids already
// in the target are left as they are.
template <class Set>
void insert_all(Set& into, const Set& from) {
  CheckpointCountdown countdown(kCheckWork);
  for (const auto x : from) {
    spend_id(countdown);
    into.insert(x);
  }
}

ImageIdSet copy_ids(const ImageIdSet& ids) {
  ImageIdSet out;
  out.reserve(ids.size());
  insert_all(out, ids);
  return out;
}

// Iterates the smaller set and probes the larger.
ImageIdSet intersect(const ImageIdSet& a, const ImageIdSet& b) {
  const ImageIdSet& small = a.size() <= b.size() ? a : b;
  const ImageIdSet& large = a.size() <= b.size() ? b : a;
  ImageIdSet out;
  CheckpointCountdown countdown(kCheckWork);
  for (std::int64_t id : small) {
    spend_id(countdown);
    if (large.contains(id)) out.insert(id);
  }
  return out;
}

std::string tuple_text(const std::vector<std::string>& t) { return list_form(t); }

std::string join(std::span<const std::string* const> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "::";
    out += *parts[i];
  }
  return out;
}

}  // namespace

ImageIndex image_index_map(std::span<const ImageMeta> images) {
  std::vector<std::int64_t> ids;
  ids.reserve(images.size());
  for (const ImageMeta& m : images) ids.push_back(m.id);
  // Positions follow ascending id whatever the input order: ids 30, -2, 7 give -2 at 0, 7 at 1 and
  // 30 at 2.
  stable_sort_in_pieces(ids, std::less<>{});
  ImageIndex out;
  out.reserve(ids.size());
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    spend_id(countdown);
    out.emplace(ids[i], static_cast<std::uint64_t>(i));
  }
  return out;
}

PartitionSlice build_slice(std::string_view axis, std::string_view value, ImageIdSet ids,
                           const ImageIndex& image_index) {
  PartitionSlice s;
  s.axis.assign(axis);
  s.value.assign(value);
  s.image_indices.reserve(ids.size());
  CheckpointCountdown countdown(kCheckWork);
  for (std::int64_t id : ids) {
    spend_id(countdown);
    // An id without a position stays in image_ids but adds nothing to image_indices, so the two
    // sets can differ in size.
    auto it = image_index.find(id);
    if (it != image_index.end()) s.image_indices.insert(it->second);
  }
  s.image_ids = std::move(ids);
  return s;
}

PartitionSlice copy_slice(const PartitionSlice& from) {
  PartitionSlice s;
  s.axis = from.axis;
  s.value = from.value;
  s.image_ids = copy_ids(from.image_ids);
  s.image_indices.reserve(from.image_indices.size());
  insert_all(s.image_indices, from.image_indices);
  return s;
}

// Validates the tuples, then the slice count, and builds sets after both have passed, so a refused
// request costs no set work.
Result<std::vector<PartitionSlice>, EvalError> expand_partition(
    const std::unordered_map<std::string, AxisValueIds>& by_axis, const ImageIdSet& known_image_ids,
    const ImageIndex& image_index, std::span<const std::vector<std::string>> cross_axes) {
  // 1. The tuples.
  for (const std::vector<std::string>& tuple : cross_axes) {
    // Step 4 reads the first two names of a tuple without a test, so shorter tuples have to stop
    // here.
    if (tuple.size() < 2) {
      return err(EvalError::invalid_config("cross_axes requires at least two axes per tuple; got " +
                                           std::to_string(tuple.size()) + " (" + tuple_text(tuple) +
                                           ")"));
    }
    for (std::size_t j = 0; j < tuple.size(); ++j) {
      // Tested before repetition, so {"lens", "lens"} with no such axis is refused as absent. It
      // also makes the at() lookups below certain to find their axis.
      if (!by_axis.contains(tuple[j])) {
        return err(EvalError::invalid_config("cross_axes references axis " + quoted_form(tuple[j]) +
                                             " which is not present in the manifest"));
      }
      if (std::find(tuple.begin(), tuple.begin() + static_cast<std::ptrdiff_t>(j), tuple[j]) !=
          tuple.begin() + static_cast<std::ptrdiff_t>(j)) {
        return err(EvalError::invalid_config("cross_axes tuple " + tuple_text(tuple) +
                                             " repeats axis " + quoted_form(tuple[j])));
      }
    }
  }

  // 2. The cap, from the value counts alone.
  std::uint64_t count = 0;
  // One slice per value plus the unassigned one. Axes of 84 and 2 values give 85 + 3 = 88, and
  // their cross adds 84 * 2 + 1 = 169, for 257 in all.
  for (const auto& [axis, values] : by_axis) count = sat_add(count, sat_add(values.size(), 1));
  for (const std::vector<std::string>& tuple : cross_axes) {
    std::uint64_t prod = 1;
    for (const std::string& name : tuple) prod = sat_mul(prod, by_axis.at(name).size());
    count = sat_add(count, sat_add(prod, 1));
  }
  if (count > SLICES_CAP) {
    return err(EvalError::invalid_config("partition would produce " + std::to_string(count) +
                                         " slices but the cap is " + std::to_string(SLICES_CAP) +
                                         "; reduce cross_axes or narrow the manifest"));
  }

  std::vector<PartitionSlice> out;
  // count is at most 256 here and equals the number of slices pushed below, so the vector doesn't
  // reallocate.
  out.reserve(static_cast<std::size_t>(count));

  // 3. Single-axis slices, axes and values in byte order.
  std::vector<const std::string*> axes;
  axes.reserve(by_axis.size());
  for (const auto& [axis, values] : by_axis) axes.push_back(&axis);
  std::sort(axes.begin(), axes.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* axis : axes) {
    ImageIdSet covered;
    for (const auto& [value, ids] : sorted_values(by_axis.at(*axis))) {
      out.push_back(build_slice(*axis, *value, copy_ids(*ids), image_index));
      insert_all(covered, *ids);
    }
    // Pushed after the values and not sorted among them, so it ends its axis whatever bytes the
    // values hold.
    out.push_back(build_slice(*axis, kUnassignedValue, minus(known_image_ids, covered), image_index));
  }

  // 4. Cross slices, tuple by tuple, combinations with the first name
  // outermost; then 5. one stable sort of all of them by (axis, value).
  const std::size_t n_single = out.size();
  for (const std::vector<std::string>& tuple : cross_axes) {
    std::vector<std::vector<std::pair<const std::string*, const ImageIdSet*>>> values;
    values.reserve(tuple.size());
    for (const std::string& name : tuple) values.push_back(sorted_values(by_axis.at(name)));
    std::vector<const std::string*> names;
    for (const std::string& name : tuple) names.push_back(&name);
    const std::string axis = join(names);
    ImageIdSet covered;
    // Every name has at least one value (no empty inner map), so the odometer
    // below visits each combination once.
    std::vector<std::size_t> pos(tuple.size(), 0);
    std::vector<const std::string*> parts(tuple.size());
    for (;;) {
      // Every tuple has two names at least (checked above).
      ImageIdSet ids = intersect(*values[0][pos[0]].second, *values[1][pos[1]].second);
      parts[0] = values[0][pos[0]].first;
      parts[1] = values[1][pos[1]].first;
      for (std::size_t j = 2; j < tuple.size(); ++j) {
        ids = intersect(ids, *values[j][pos[j]].second);
        parts[j] = values[j][pos[j]].first;
      }
      // Has to run before the next line moves ids into the slice.
      insert_all(covered, ids);
      out.push_back(build_slice(axis, join(parts), std::move(ids), image_index));
      bool done = true;
      // Steps the last position first and carries leftward. With 2 and 3 values the visits are
      // (0,0), (0,1), (0,2), (1,0), (1,1), (1,2); the next step wraps both positions to 0 and
      // leaves done true, which ends the loop.
      for (std::size_t j = tuple.size(); j-- > 0;) {
        if (++pos[j] < values[j].size()) {
          done = false;
          break;
        }
        pos[j] = 0;
      }
      if (done) break;
    }
    out.push_back(build_slice(axis, kUnassignedValue, minus(known_image_ids, covered), image_index));
  }
  // Here the unassigned slice is sorted by its bytes like any value: "_" comes after uppercase and
  // before lowercase letters, so the order is "Rain::a", "__unassigned__", "sun::a". A tuple given
  // twice has equal keys, and stability keeps its slices in tuple order.
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(n_single), out.end(),
                   [](const PartitionSlice& a, const PartitionSlice& b) {
                     if (a.axis != b.axis) return a.axis < b.axis;
                     return a.value < b.value;
                   });
  return out;
}

namespace {

EvalError result_kind_refused() {
  return EvalError::invalid_config(
      "evaluate_partitioned consumes key_kind=\"image_id\" manifests; a key_kind=\"result\" "
      "manifest must be routed through tolmark.aggregate / `tolmark aggregate`");
}

Result<ParsedManifest, EvalError> parse_image_manifest(std::string_view manifest_bytes, const ImageIdSet& known) {
  const std::unordered_set<std::string> no_result_keys;
  TOLMARK_ASSIGN_OR_RETURN(ParsedManifest parsed, parse_manifest(manifest_bytes, known, no_result_keys));
  // The key kind is looked at after the parse succeeds, so a malformed row reports its own error
  // ahead of the refusal of the kind.
  if (parsed.key_kind == ManifestKeyKind::Result) return err(result_kind_refused());
  return parsed;
}

}  // namespace

Result<ManifestIndex, EvalError> index_partition_manifest(std::string_view manifest_bytes) {
  TOLMARK_ASSIGN_OR_RETURN(ManifestIndex index, index_manifest(manifest_bytes));
  if (index.key_kind == ManifestKeyKind::Result) return err(result_kind_refused());
  return index;
}

Status<EvalError> check_partition_manifest(std::string_view manifest_bytes) {
  // Against no known image every row is a missing key: the document, its
  // version, key kind, keys and axis names are checked, the axis values of
  // the rows the dataset holds wait for the images.
  TOLMARK_RETURN_IF_ERROR(index_partition_manifest(manifest_bytes));
  return Unit{};
}

namespace {

ImageIdSet known_ids(const ImageIndex& image_index) {
  ImageIdSet known;
  known.reserve(image_index.size());
  CheckpointCountdown countdown(kCheckWork);
  for (const auto& [id, pos] : image_index) {
    spend_id(countdown);
    known.insert(id);
  }
  return known;
}

}  // namespace

Result<Partition, EvalError> resolve_partition(const ManifestIndex& manifest, const ImageIndex& image_index,
                                               std::span<const std::vector<std::string>> cross_axes) {
  const ImageIdSet known = known_ids(image_index);
  Partition out;
  // Rows in order, as parse_manifest takes them: each value's id set filled
  // in the same order, made when a known image first has the value.
  std::unordered_map<std::string, AxisValueIds> by_axis;
  const std::size_t n_axes = manifest.axes.size();
  // Pointers to the elements of an unordered_map survive a rehash, so these caches stay valid
  // while by_axis grows.
  std::vector<AxisValueIds*> axis_ids(n_axes, nullptr);
  std::vector<std::vector<ImageIdSet*>> value_ids(n_axes);
  for (std::size_t j = 0; j < n_axes; ++j) value_ids[j].assign(manifest.values[j].size(), nullptr);
  for (std::size_t i = 0; i < manifest.ids.size(); ++i) {
    // Looks for a stop at rows 4095, 8191 and so on, ahead of the row's work, so rows of unknown
    // ids count too.
    if (i % 4096 == 4095) throw_if_cancelled();
    const std::int64_t id = manifest.ids[i];
    if (!known.contains(id)) {
      // Unknown ids leave before their cells are read, so a refused value in such a row raises no
      // error and a value found there alone makes no slice.
      out.missing_keys.push_back(std::to_string(id));
      continue;
    }
    // The first known row creates all axes together, so one pointer tells for the rest. With no
    // known row by_axis stays empty and there are no slices.
    if (axis_ids[0] == nullptr) {
      for (std::size_t j = 0; j < n_axes; ++j) axis_ids[j] = &by_axis[manifest.axes[j]];
    }
    for (std::size_t j = 0; j < n_axes; ++j) {
      // cells holds the rows end to end: with 3 axes, row 2, axis 1 is at 2 * 3 + 1 = 7.
      const std::uint32_t v = manifest.cells[i * n_axes + j];
      const ManifestIndex::Value& value = manifest.values[j][v];
      if (value.refused) {
        return err(EvalError::invalid_config("row " + std::to_string(i) + " axis " + quoted_form(manifest.axes[j]) +
                                             ": " + value.text));
      }
      // A reference into the cache, so the lookup by text happens once for a value index and later
      // rows go straight to its set.
      ImageIdSet*& ids = value_ids[j][v];
      if (ids == nullptr) ids = &(*axis_ids[j])[value.text];
      ids->insert(id);
    }
  }
  TOLMARK_ASSIGN_OR_RETURN(out.slices, expand_partition(by_axis, known, image_index, cross_axes));
  return out;
}

Result<Partition, EvalError> resolve_partition(std::string_view manifest_bytes,
                                               const ImageIndex& image_index,
                                               std::span<const std::vector<std::string>> cross_axes) {
  const ImageIdSet known = known_ids(image_index);
  TOLMARK_ASSIGN_OR_RETURN(ParsedManifest parsed, parse_image_manifest(manifest_bytes, known));
  Partition out;
  TOLMARK_ASSIGN_OR_RETURN(out.slices, expand_partition(parsed.by_axis, known, image_index, cross_axes));
  out.missing_keys = std::move(parsed.missing_keys);
  return out;
}

}  // namespace tolmark
