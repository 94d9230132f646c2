// The in-memory form of one annotated panoptic image: a row-major map of
// segment ids (0 = void) and the segments the image declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "panoptic/src/label_storage.hpp"
#include "panoptic/src/error.hpp"

namespace tolmark::panoptic {

struct SegmentInfo {
  std::uint32_t id = 0;
  std::int64_t category_id = 0;
  bool iscrowd = false;
  // Declared for ground truth; recounted from the pixels for predictions.
  std::uint64_t area = 0;
  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};

using SegmentMap = std::unordered_map<std::uint32_t, SegmentInfo, IdHash>;

// The crowd segment of each category that strict parity reads, as
// panopticapi's pq_compute does: it keeps one crowd id per category in a dict
// filled in segments_info order, so the last crowd segment listed wins.
// (category, segment id) pairs, ascending category.
using StrictCrowds = std::vector<std::pair<std::int64_t, std::uint32_t>>;
StrictCrowds strict_crowds(std::span<const SegmentInfo> segments);

// A ground truth's label map and segments_info disagree: an id on a pixel
// that no segment declares, a declared segment on no pixel (a declared id 0
// always: void pixels are no segment's), or a declared area above the
// segment's pixel count. Strict parity reads such a ground truth as
// panopticapi does; corrected parity refuses it, as the prediction side
// refuses the first two.
struct DeclarationFault {
  enum class Kind : std::uint8_t { UndeclaredId, MissingSegment, AreaAbovePixels };
  Kind kind = Kind::UndeclaredId;
  std::uint32_t segment_id = 0;
  std::uint64_t declared_area = 0;
  std::uint64_t pixels = 0;
  friend bool operator==(const DeclarationFault&, const DeclarationFault&) = default;
};

// Corrected parity's refusal of `fault` on image `image_id`: the prediction
// side's kinds and texts, naming the ground truth.
PanopticError declaration_fault_error(std::int64_t image_id, const DeclarationFault& fault);

// The ground-truth images of one call with a fault: how many, and the one
// of lowest image id with its fault (so batches merge into what the whole
// set gives).
struct DeclarationNotice {
  std::uint64_t images = 0;
  std::int64_t first_image = 0;
  DeclarationFault first;

  void add(std::int64_t image_id, const DeclarationFault& fault);
  void merge(const DeclarationNotice& later);
  // The strict-parity warning; empty when no image has a fault.
  std::string text() const;
  friend bool operator==(const DeclarationNotice&, const DeclarationNotice&) = default;
};

// The label map again, one byte (up to 254 declared segments) or two (up to
// 65534) a pixel: 0 for void, k + 1 for the k-th declared id in ascending
// order, n + 1 for a non-zero id none of the n segments declares. The
// kernels read these instead of the 4-byte ids: 200 pairs of 640 x 480 maps
// are 491 MB of ids, and reading them alone takes longer than the whole
// evaluation may. An image built from a caller's array keeps only these
// when they give the ids back (no undeclared id), a quarter of the ids.
inline constexpr std::size_t MAX_BYTE_CODED_SEGMENTS = 254;
inline constexpr std::size_t MAX_SHORT_CODED_SEGMENTS = 65534;

using CodeBytes = std::vector<std::uint8_t, SlabAllocator<std::uint8_t>>;
using CodeShorts = std::vector<std::uint16_t, SlabAllocator<std::uint16_t>>;

// A label map of u32 ids read where it lies (a caller's array): pixel (r, c)
// at `base` + r * row_stride + c * col_stride bytes, strides of any sign.
struct LabelView {
  const unsigned char* base = nullptr;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 4;
  static LabelView of(const std::uint32_t* ids, std::uint32_t height, std::uint32_t width) {
    return {reinterpret_cast<const unsigned char*>(ids), height, width, std::ptrdiff_t{4} * width, 4};
  }
  std::uint64_t pixel_count() const { return std::uint64_t{height} * width; }
  // Row-major in one block of aligned ids (one run of reads).
  const std::uint32_t* contiguous() const;
  // The ids, row-major, appended to `out`.
  void copy_to(LabelIds& out) const;
};

class SegmentCodes {
 public:
  // 1 or 2 bytes a pixel; 0 when the image declares too many segments to
  // code (the kernel then reads the ids).
  unsigned width() const { return p_.width; }
  const std::uint8_t* bytes() const { return p_.bytes.data(); }
  const std::uint16_t* shorts() const { return p_.shorts.data(); }
  // Pixels of code k (k + 1 of the k-th declared id: its pixel count, 0 for
  // a declared id 0), counted while coding; 0 without codes.
  std::uint64_t pixels(std::size_t code) const { return code < p_.pixels.size() ? p_.pixels[code] : 0; }
  // The first pixel whose id no segment declares; the pixel count if none.
  std::size_t first_undeclared() const { return p_.first_undeclared; }
  // The code of pixel p (width() != 0).
  std::uint32_t at(std::size_t p) const { return p_.width == 1 ? p_.bytes[p] : p_.shorts[p]; }

  // The codes of `n` pixels of ids, `ids` being the declared ids ascending.
  static SegmentCodes encode(const std::uint32_t* labels, std::size_t n,
                             const std::vector<std::uint32_t>& ids);
  // The same from a view, in one read of it; the codes are taken from
  // `slab` (none: the heap).
  static SegmentCodes encode(const LabelView& labels, const std::vector<std::uint32_t>& ids,
                             const std::shared_ptr<LabelSlab>& slab);
  friend bool operator==(const SegmentCodes&, const SegmentCodes&) = default;

  // What the coding produces. The code lists are written whole by it: never
  // zero-filled first (that fill costs as much as the coding).
  struct Parts {
    CodeBytes bytes;
    CodeShorts shorts;
    std::vector<std::uint64_t> pixels;
    std::size_t first_undeclared = 0;
    unsigned width = 0;
    friend bool operator==(const Parts&, const Parts&) = default;
  };
  SegmentCodes() = default;
  explicit SegmentCodes(Parts parts) : p_(std::move(parts)) {}

 private:
  Parts p_;
};

// Only the exact side text "dt" selects the prediction checks.
inline bool is_prediction_side(std::string_view side) { return side == "dt"; }

class PanopticImage {
 public:
  PanopticImage() = default;

  // Builds an image from a decoded label map. Checks, in order: the map
  // holds height*width ids; no id is declared twice; on the "dt" side,
  // every non-zero pixel is declared and every declared id has a pixel; on
  // any other side, check_ground_truth.
  static Result<PanopticImage, PanopticError> from_label_ids(std::int64_t image_id, std::uint32_t height,
                                                             std::uint32_t width, LabelIds label_map,
                                                             std::vector<SegmentInfo> segments,
                                                             std::string_view side);
  // The same from a caller's map read in place: the codes come from `slab`
  // (none: the heap), and the ids are copied only when the codes cannot
  // give them back (too many segments, or an undeclared id).
  static Result<PanopticImage, PanopticError> from_label_view(std::int64_t image_id, const LabelView& labels,
                                                              std::vector<SegmentInfo> segments,
                                                              std::string_view side,
                                                              const std::shared_ptr<LabelSlab>& slab);
  // The same from a plain list (copied once into heap storage).
  static Result<PanopticImage, PanopticError> from_label_map(std::int64_t image_id,
                                                             std::uint32_t height,
                                                             std::uint32_t width,
                                                             const std::vector<std::uint32_t>& label_map,
                                                             std::vector<SegmentInfo> segments,
                                                             std::string_view side);

  std::uint32_t height() const { return height_; }
  std::uint32_t width() const { return width_; }
  std::uint64_t pixel_count() const { return std::uint64_t{height_} * width_; }
  // The ids as handed over (from_label_ids, from_label_map, assemble); an
  // image built from a view holds them only when the codes cannot give them
  // back, and is empty here otherwise. label_at reads either.
  const LabelIds& label_map() const { return label_map_; }
  bool holds_ids() const { return label_map_.size() == pixel_count(); }
  std::uint32_t label_at(std::size_t p) const;
  // The label map as positions among ids(), built with the image.
  const SegmentCodes& codes() const { return codes_; }
  const SegmentMap& segments() const { return segments_; }
  // The declared ids, ascending.
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  const SegmentInfo* find(std::uint32_t id) const {
    auto it = segments_.find(id);
    return it == segments_.end() ? nullptr : &it->second;
  }

  // The pixels of each declared id, in the order of ids() (0 for a
  // declared id 0, which is void).
  std::vector<std::uint64_t> pixel_counts() const;

  // The crowd segment of `category` that strict parity reads (StrictCrowds).
  std::optional<std::uint32_t> strict_crowd(std::int64_t category) const;
  // Ground truth: the first disagreement of its label map with its
  // segments_info (DeclarationFault, in that kind order; ids ascending, an
  // undeclared id at its first pixel), none when they agree.
  const std::optional<DeclarationFault>& declaration_fault() const { return declaration_fault_; }
  // Ground truth, after construction: every declared area at least the
  // segment's pixel count (the union of a match takes the declared area, and
  // one below the pixels gives an IoU, and so a quality, above 1: the first
  // such segment in ascending id fails with InvalidInput naming the image,
  // the segment and both areas, in both parities), and the fault above
  // noted.
  Status<PanopticError> check_ground_truth(std::int64_t image_id);

  // Every segment's area becomes its pixel count (ids no segment declares
  // are ignored). Run on predictions right after construction.
  friend void recompute_segment_areas(PanopticImage& image);

  // Assembles an image whose invariants the caller has already established
  // (the PNG decoder checks while it decodes). `crowds` are the strict
  // crowds of the segments in their listed order; none: in ascending id.
  static PanopticImage assemble(std::uint32_t height, std::uint32_t width,
                                LabelIds label_map, SegmentMap segments,
                                std::optional<StrictCrowds> crowds = std::nullopt);

 private:
  void sort_ids();
  // The checks after coding: on the "dt" side every non-zero pixel of
  // `labels` (this image's map) declared and every declared id on a pixel;
  // on any other, check_ground_truth.
  Status<PanopticError> check(std::int64_t image_id, const LabelView& labels, std::string_view side);

  LabelIds label_map_;
  SegmentMap segments_;
  std::vector<std::uint32_t> ids_;
  StrictCrowds strict_crowds_;
  std::optional<DeclarationFault> declaration_fault_;
  SegmentCodes codes_;
  std::uint32_t height_ = 0;
  std::uint32_t width_ = 0;
};

void recompute_segment_areas(PanopticImage& image);

// Inserts the declared segments in order; the first id declared twice fails
// with DuplicateSegmentId on `side`.
Result<SegmentMap, PanopticError> index_segments(std::int64_t image_id,
                                                 std::vector<SegmentInfo> segments,
                                                 std::string_view side);

}  // namespace tolmark::panoptic
