/*
 * Turns the bytes of an 8-bit RGB PNG and its declared segments into a PanopticImage, on one of
 * two paths picked by the side name. Both open the file through read_png_info, which refuses a
 * wrong mode or size first, then stream rows through for_each_row and compare the pixel total with
 * the header. The prediction path indexes the declared ids beforehand, so it counts and checks
 * pixels while rows arrive; the ground-truth path collects ids and validates the finished image.
 * The row buffer and dense id table are kept in thread slots between images, so a call must leave
 * the table's entries cleared.
 */
#include "panoptic/src/decode.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/src/base/block_cache.hpp"
#include "core/src/base/thread_slot.hpp"
#include "panoptic/src/id_lookup.hpp"
#include "panoptic/src/pixel_pack.hpp"

namespace tolmark::panoptic {
namespace {

PanopticError png_error(std::int64_t image_id, const char* stage, const std::string& why) {
  return PanopticError::PngDecode{"image_id=" + std::to_string(image_id) + ": " + stage + ": " + why};
}

// Calls on_row(row) for every row top first; an error of on_row ends the
// walk. The decoder's buffer for a small image is kept by the thread from
// image to image (under 2 MiB: bigger ones come from the block cache).
template <class F>
Status<PanopticError> for_each_row(std::int64_t image_id, PngDecoder& dec, F&& on_row) {
  // A static local of a template exists once per callable type, so the prediction and ground-truth
  // row handlers each have their own slot.
  static ThreadSlot<std::vector<std::uint8_t>> slot;
  std::vector<std::uint8_t>& scratch = slot.get();
  std::optional<PanopticError> failed;
  // The sink can only answer continue or stop, so the handler's error is parked in failed and
  // returned after the walk.
  auto sink = [&](std::uint32_t, std::span<const std::uint8_t> row) {
    auto st = on_row(row);
    if (st.ok()) return true;
    failed.emplace(std::move(st).error());
    return false;
  };
  auto st = dec.for_each_row(scratch, PngRowSink(sink));
  // Swapping with an empty vector gives the memory back, which clear() would not do. It comes
  // before the error returns so that a failed image releases its buffer too.
  if (scratch.capacity() > kBlockMinBytes) std::vector<std::uint8_t>().swap(scratch);  // an interlaced image
  if (!st.ok()) return err(next_row_error(image_id, st.error()));
  if (failed) return err(std::move(*failed));
  return Unit{};
}

// Appends the packed ids of one row (whole triples only).
std::uint32_t* append_row(LabelIds& labels, std::span<const std::uint8_t> row) {
  // Integer division drops a partial triple: a 7-byte row yields 2 pixels.
  const std::size_t n = row.size() / 3;
  const std::size_t at = labels.size();
  // The returned pointer holds only until the next append, since growing past the reserved
  // capacity would move the ids.
  labels.resize(at + n);
  pack_rgb(row.data(), n, labels.data() + at);
  return labels.data() + at;
}

// The decoded pixel count must be the header's: a short decode must not
// pass as a smaller image.
Status<PanopticError> check_pixel_count(std::int64_t image_id, const PngHeader& h,
                                        std::size_t decoded) {
  // Widened before the multiplication: 65536 x 65536 would come out as 0 in 32 bits.
  const std::uint64_t want = std::uint64_t{h.height} * h.width;
  if (decoded != want)
    return err(png_error(image_id, "next_row",
                         "decoded " + std::to_string(decoded) + " pixels but the header declares " +
                             std::to_string(want)));
  return Unit{};
}

// The per-thread dense id -> declaration index of the prediction path. Its
// entries are all NO_POSITION between calls: a call sets the declared ids
// and resets exactly those on the way out, so the table is never refilled.
struct DenseIndex {
  std::vector<std::uint32_t> table;
  // The ids written by the current call, so that the reset costs one step per declared id rather
  // than one per table entry.
  std::vector<std::uint32_t> set_ids;
};
ThreadSlot<DenseIndex>& dense_index_slot() {
  static ThreadSlot<DenseIndex> slot;
  return slot;
}

// Resets the table on scope exit, early error returns included. A position left behind would make
// the next image on this thread see a declared id as a duplicate, or accept a colour it never
// declared.
struct DenseIndexLease {
  DenseIndex& ix;
  ~DenseIndexLease() {
    for (std::uint32_t id : ix.set_ids) ix.table[id] = NO_POSITION;
    ix.set_ids.clear();
  }
};

Result<PanopticImage, PanopticError> decode_prediction(std::int64_t image_id,
                                                       std::span<const std::uint8_t> png,
                                                       std::span<const SegmentInfo> segments) {
  TOLMARK_ASSIGN_OR_RETURN(PngDecoder dec, read_png_info(image_id, png));
  const std::size_t n = segments.size();
  std::uint32_t max_id = 0;
  for (const SegmentInfo& s : segments) max_id = std::max(max_id, s.id);
  // One declared id above the limit sends the whole image to the hashed index. With no segments
  // max_id stays 0 and the dense form is used.
  const bool dense = max_id <= DENSE_ID_LIMIT;

  DenseIndex& ix = dense_index_slot().get();
  DenseIndexLease lease{ix};
  IdLookup hashed;
  if (dense) {
    // The table only grows, and only the new tail is filled; older entries are already
    // NO_POSITION. The extra slot makes max_id itself a valid index.
    if (ix.table.size() < std::size_t{max_id} + 1) ix.table.resize(std::size_t{max_id} + 1, NO_POSITION);
  } else {
    hashed.build({}, 0, false);
  }
  // For ids 5, 6, 5 the table gets 5 -> 0 and 6 -> 1, then k = 2 finds 5 already taken and the
  // call fails before a row is decoded.
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t id = segments[k].id;
    bool fresh;
    if (dense) {
      fresh = ix.table[id] == NO_POSITION;
      if (fresh) {
        ix.table[id] = static_cast<std::uint32_t>(k);
        ix.set_ids.push_back(id);
      }
    } else {
      fresh = hashed.find(id) == NO_POSITION;
      if (fresh) hashed.set(id, static_cast<std::uint32_t>(k));
    }
    if (!fresh)
      return err(PanopticError(PanopticError::DuplicateSegmentId{"dt", image_id, id}));
  }
  // A pixel id can be as large as 16777215, hence the bounds check. A table left longer by an
  // earlier image does no harm, as its extra entries read NO_POSITION.
  auto position = [&](std::uint32_t id) -> std::uint32_t {
    if (dense) return id < ix.table.size() ? ix.table[id] : NO_POSITION;
    return hashed.find(id);
  };

  const PngHeader& h = dec.header();
  LabelIds labels;  // grown a row at a time, never zero-filled
  labels.reserve(std::size_t{h.height} * h.width);
  std::vector<std::uint64_t> pixels(n, 0);
  // Pixels are counted a run at a time: one increment a pixel into the
  // same counter makes each wait on the last.
  std::uint32_t last_id = 0, last_pos = NO_POSITION;
  // Kept outside the row handler, so a run carries on across row ends. With 5 and 6 declared in
  // that order, pixels 5 5 0 5 6 build a run of 3, the 6 flushes it into pixels[0], and the last
  // run of 1 is added after the walk.
  std::uint64_t run = 0;
  TOLMARK_RETURN_IF_ERROR(for_each_row(image_id, dec, [&](std::span<const std::uint8_t> row)
                                                       -> Status<PanopticError> {
    const std::uint32_t* ids = append_row(labels, row);
    const std::size_t w = row.size() / 3;
    for (std::size_t c = 0; c < w; ++c) {
      const std::uint32_t id = ids[c];
      // Zero pixels belong to no segment and do not break a run. A declared id 0 therefore never
      // gets a count and is reported missing below.
      if (id == 0) continue;
      if (id != last_id || last_pos == NO_POSITION) {
        // Added rather than assigned, because an id can come back after another one has
        // interrupted it.
        if (last_pos != NO_POSITION) pixels[last_pos] += run;
        run = 0;
        last_id = id;
        last_pos = position(id);
        if (last_pos == NO_POSITION)
          return err(PanopticError(PanopticError::UnknownSegmentId{image_id, id}));
      }
      ++run;
    }
    return Unit{};
  }));
  // No later id change flushes the final run. last_pos is still NO_POSITION here only if no
  // nonzero pixel was seen.
  if (last_pos != NO_POSITION) pixels[last_pos] += run;
  // Tested before the missing-segment check, so a short decode is reported as such and not as a
  // segment without pixels.
  TOLMARK_RETURN_IF_ERROR(check_pixel_count(image_id, h, labels.size()));
  for (std::size_t k = 0; k < n; ++k)
    if (pixels[k] == 0)
      return err(PanopticError(PanopticError::DeclaredSegmentMissing{image_id, segments[k].id}));
  SegmentMap map;
  map.reserve(n);
  // The counted area replaces the declared one. Ids are known to be distinct by now, so emplace
  // drops none.
  for (std::size_t k = 0; k < n; ++k) {
    SegmentInfo s = segments[k];
    s.area = pixels[k];
    map.emplace(s.id, s);
  }
  return PanopticImage::assemble(h.height, h.width, std::move(labels), std::move(map));
}

Result<PanopticImage, PanopticError> decode_ground_truth(std::int64_t image_id,
                                                         std::span<const std::uint8_t> png,
                                                         std::span<const SegmentInfo> segments) {
  TOLMARK_ASSIGN_OR_RETURN(PngDecoder dec, read_png_info(image_id, png));
  const PngHeader& h = dec.header();
  LabelIds labels;  // grown a row at a time, never zero-filled
  labels.reserve(std::size_t{h.height} * h.width);
  TOLMARK_RETURN_IF_ERROR(for_each_row(image_id, dec, [&](std::span<const std::uint8_t> row) {
    append_row(labels, row);
    return Status<PanopticError>(Unit{});
  }));
  TOLMARK_RETURN_IF_ERROR(check_pixel_count(image_id, h, labels.size()));
  // Repeated ids are looked for only now, so on this side a decode error takes precedence over a
  // duplicate.
  TOLMARK_ASSIGN_OR_RETURN(SegmentMap map, 
      index_segments(image_id, std::vector<SegmentInfo>(segments.begin(), segments.end()), "gt"));
  PanopticImage image =
      PanopticImage::assemble(h.height, h.width, std::move(labels), std::move(map), strict_crowds(segments));
  TOLMARK_RETURN_IF_ERROR(image.check_ground_truth(image_id));
  return image;
}

}  // namespace

PngLimits panoptic_png_limits() {
  PngLimits l;
  l.max_decoder_bytes = std::size_t{64} << 20;
  l.max_pixels = std::uint64_t{1} << 28;
  return l;
}

PanopticError next_row_error(std::int64_t image_id, const PngError& e) {
  return png_error(image_id, "next_row", e.text());
}

Result<PngDecoder, PanopticError> read_png_info(std::int64_t image_id,
                                                std::span<const std::uint8_t> png) {
  auto opened = PngDecoder::open(png, panoptic_png_limits());
  if (!opened.ok()) return err(png_error(image_id, "read_info", opened.error().text()));
  PngDecoder dec = std::move(opened).value();
  const PngHeader& h = dec.header();
  // Both tests are needed: 16-bit RGB has the same colour type but six bytes a pixel, which would
  // break the packing by triples.
  if (h.color_type != static_cast<std::uint8_t>(PngColorType::Rgb) || h.bit_depth != 8)
    return err(PanopticError(
        PanopticError::NotRgb{image_id, std::string(png_mode_name(h.color_type, h.bit_depth))}));
  // Before the label map is reserved from the header's claim.
  if (auto st = dec.check_size(); !st.ok())
    return err(png_error(image_id, "read_info", st.error().text()));
  return dec;
}

Result<PanopticImage, PanopticError> decode_panoptic_png(std::int64_t image_id,
                                                         std::span<const std::uint8_t> png,
                                                         std::span<const SegmentInfo> segments,
                                                         std::string_view side) {
  return is_prediction_side(side) ? decode_prediction(image_id, png, segments)
                                  : decode_ground_truth(image_id, png, segments);
}

Result<std::vector<DecodedPair>, PanopticError> decode_png_pair_job(
    std::span<const PngPairItem> items, ThreadPool* pool) {
  return try_parallel_map(pool, items.size(), 1,
                          [&](std::size_t i) -> Result<DecodedPair, PanopticError> {
                            const PngPairItem& it = items[i];
                            // Ground truth goes first, so an item with faults on both sides
                            // reports the ground-truth one and its prediction is not decoded.
                            TOLMARK_ASSIGN_OR_RETURN(PanopticImage gt, 
                                decode_panoptic_png(it.image_id, it.gt_png, it.gt_segments, "gt"));
                            TOLMARK_ASSIGN_OR_RETURN(PanopticImage dt, 
                                decode_panoptic_png(it.image_id, it.dt_png, it.dt_segments, "dt"));
                            return DecodedPair{it.image_id, std::move(gt), std::move(dt)};
                          });
}

}  // namespace tolmark::panoptic
