// Run-length masks: the one mask representation of tolmark.
//
// An `Rle` is an image size (h rows, w columns) and a shared, immutable list of
// u32 run lengths over the pixels in column-major order (pixel (x, y) has index
// x*h + y). Runs alternate background, foreground, background, ... starting
// with background, so foreground runs sit at odd indices; a zero-length run may
// stand anywhere and only shifts the parity. Pixel indices are u64 wherever one
// is computed, since h*w may exceed u32.
//
// Runs are meant to add up to h*w, but only the encoders in this library
// (`Rle::from_raster`, the polygon rasterizer, `Rle::merge`) guarantee it. Runs
// taken from outside (`from_counts`, `from_shared`, `from_coco_string`) are kept
// as they are; every reader in this library tolerates any total: pixels past
// h*w are treated as lying outside the image, or, where asked, read as the
// runs stand (see the interval helpers in core/src/mask/ops/mod.hpp), so no total
// ever makes a reader go out of bounds or take time by pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/mask/polygon_list.hpp"

namespace tolmark::mask {

using RunArray = std::vector<std::uint32_t>;
using SharedRuns = std::shared_ptr<const RunArray>;

// The process-wide empty run array, created on first use and never freed;
// every zero-pixel mask built here shares it.
const SharedRuns& shared_empty_runs();

// ---------------------------------------------------------------------------
// Errors

// Why a COCO compressed counts string (or a run that some encoder produced)
// was refused. Always travels inside MaskError::MalformedRleString.
enum class RleStringError : std::uint8_t {
  EndedMidRun = 0,     // "string ended mid-run (continuation bit set on final byte)"
  ByteOutOfRange = 1,  // "byte outside legal [0x30, 0x6F] range"
  TooManyChars = 2,    // "run encoding exceeds maximum char count"
  RunOutOfRange = 3,   // "decoded run length outside u32 range"
};
std::string_view rle_string_error_text(RleStringError kind);

enum class PolygonErrorKind : std::uint8_t {
  OddLength = 0,            // value: number of coordinates
  TooFewVertices = 1,       // value: number of vertices
  NonFiniteCoordinate = 2,  // value: index of the first non-finite coordinate
};

struct PolygonError {
  PolygonErrorKind kind;
  std::size_t value;
  std::string text() const;
  friend bool operator==(const PolygonError&, const PolygonError&) = default;
};

struct MaskShape {
  std::uint32_t h;
  std::uint32_t w;
  friend bool operator==(const MaskShape&, const MaskShape&) = default;
};

// The error of every mask operation. `kind()` follows the variant order.
struct MaskError {
  enum class Kind : std::uint8_t {
    DimensionMismatch = 0,
    MalformedRleString = 1,
    RasterShape = 2,
    MalformedPolygon = 3,
  };
  struct DimensionMismatch {
    MaskShape expected;
    MaskShape got;
  };
  struct MalformedRleString {
    RleStringError kind;
  };
  struct RasterShape {
    std::uint32_t h;
    std::uint32_t w;
    std::uint64_t expected;  // h*w
    std::uint64_t len;       // the raster's length
  };
  struct MalformedPolygon {
    PolygonError error;
  };
  std::variant<DimensionMismatch, MalformedRleString, RasterShape, MalformedPolygon> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  // The fixed text, e.g. "mask dimension mismatch: expected (480, 640), got (480, 641)".
  std::string text() const;

  static MaskError rle_string(RleStringError k) { return MaskError{MalformedRleString{k}}; }
  static MaskError polygon(PolygonErrorKind k, std::size_t v) {
    return MaskError{MalformedPolygon{PolygonError{k, v}}};
  }
};

template <class T>
using MaskResult = Result<T, MaskError>;

// ---------------------------------------------------------------------------
// The mask

// A rectangle of an image: columns x0 .. x0+cols-1, rows y0 .. y0+rows-1.
struct RasterWindow {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

class Rle {
 public:
  // A 0 x 0 mask sharing the empty run array.
  Rle();

  // Moves `counts` into a new shared array. No checks (any total is kept).
  static Rle from_counts(std::uint32_t h, std::uint32_t w, RunArray counts);
  // Shares an existing array (for instance an annotation's own run list).
  // A null pointer stands for the empty array.
  static Rle from_shared(std::uint32_t h, std::uint32_t w, SharedRuns counts);

  // Decodes a COCO compressed counts string (see decode_coco_rle_string). The
  // decoded total is not compared with h*w.
  static MaskResult<Rle> from_coco_string(std::string_view text, std::uint32_t h, std::uint32_t w);

  // Encodes a dense mask of h*w bytes in column-major order (nonzero is
  // foreground). Fails with RasterShape, before allocating, when the length
  // differs from h*w. Runs add up to h*w; the first run is 0 only when pixel 0
  // is foreground and no other run is 0. h*w = 0 shares the empty array.
  static MaskResult<Rle> from_raster(std::span<const std::uint8_t> raster, std::uint32_t h,
                                     std::uint32_t w);

  // Union of the rasterized polygons (core/src/mask/polygon.cpp). Every polygon is
  // validated first, in list order; the first failure is returned.
  static MaskResult<Rle> from_polygons(const PolygonList& polygons, std::uint32_t h, std::uint32_t w);

  // Union of two or more masks of one size (DimensionMismatch otherwise, naming
  // the first offender). Shares the first mask's runs when h or w is 0.
  static MaskResult<Rle> merge(std::span<const Rle> masks);

  // Sets `out` to exactly cols*rows bytes, column-major within the window (the
  // pixel (x, y) at (x-x0)*rows + (y-y0)), 1 for foreground, 0 elsewhere. Reuses
  // the buffer's capacity. Only the window is ever written, whatever the runs'
  // total; runs past h*w are drawn only where the window reaches their columns.
  void to_raster(std::vector<std::uint8_t>& out, RasterWindow window) const;

  std::uint32_t h() const { return h_; }
  std::uint32_t w() const { return w_; }
  std::uint64_t pixels() const { return std::uint64_t{h_} * w_; }
  std::span<const std::uint32_t> counts() const { return {runs_->data(), runs_->size()}; }
  // The shared array itself (never null); cloning an Rle shares it.
  const SharedRuns& shared_counts() const { return runs_; }
  // Sum of the runs at odd indices, as they stand (no clipping to h*w).
  std::uint64_t area() const;

 private:
  Rle(std::uint32_t h, std::uint32_t w, SharedRuns runs) : runs_(std::move(runs)), h_(h), w_(w) {}

  SharedRuns runs_;
  std::uint32_t h_ = 0;
  std::uint32_t w_ = 0;
};

// Decodes a COCO compressed counts string into run lengths. Characters are
// 0x30..0x6F, five data bits each with a continuation bit, at most seven per
// run; runs from the fourth on are deltas against the run two places back.
// Every run must land in 0..=4294967295. Errors are always MalformedRleString;
// no partial list is returned. The empty string decodes to an empty list.
MaskResult<RunArray> decode_coco_rle_string(std::string_view text);
// The same into `out`, reusing its capacity; `out` is unspecified after an
// error.
MaskResult<Unit> decode_coco_rle_string_into(std::string_view text, RunArray& out);

// The checks of decode_coco_rle_string_into alone: the same error, or none,
// for a string whose runs are not needed. `scratch` is working room the
// decoder writes into and only grows (its contents mean nothing after).
MaskResult<Unit> check_coco_rle_string(std::string_view text, RunArray& scratch);
// The same checks and the total of the runs (what decoding and run_total
// give), for a caller that compares it with h*w.
MaskResult<std::uint64_t> check_coco_rle_string_total(std::string_view text, RunArray& scratch);

// The sum of all runs, background and foreground (h*w for a mask whose
// runs cover its image exactly).
std::uint64_t run_total(std::span<const std::uint32_t> runs);

namespace rle_testing {
// The decoder with its sixteen-run SSE2 blocks (wide, where the CPU has
// them) or one run at a time; both give the same runs or the same error.
MaskResult<Unit> decode_coco_rle_string_on(bool wide, std::string_view text, RunArray& out);
MaskResult<Unit> check_coco_rle_string_on(bool wide, std::string_view text, RunArray& scratch);
MaskResult<std::uint64_t> check_coco_rle_string_total_on(bool wide, std::string_view text, RunArray& scratch);
}  // namespace rle_testing

}  // namespace tolmark::mask
