/*
 * Builds run-length masks from run lists, COCO counts strings and byte rasters, and turns mask
 * errors into text. Runs alternate between background and foreground, starting with background, so
 * the first run may be 0. Decoding and raster scanning fill a local RunArray, which from_counts
 * then moves behind a shared pointer to const; masks without runs share one empty array. Bad input
 * comes back as a MaskError in the result, and message() words it later.
 */
#include "mask/src/rle.hpp"

#include <string>

namespace tolmark::mask {

const SharedRuns& shared_empty_runs() {
  // Deliberately never destroyed: masks may outlive static destruction order.
  static const SharedRuns* empty = new SharedRuns(std::make_shared<const RunArray>());
  return *empty;
}

std::string_view rle_string_error_text(RleStringError kind) {
  switch (kind) {
    case RleStringError::EndedMidRun:
      return "string ended mid-run (continuation bit set on final byte)";
    case RleStringError::ByteOutOfRange:
      return "byte outside legal [0x30, 0x6F] range";
    case RleStringError::TooManyChars:
      return "run encoding exceeds maximum char count";
    case RleStringError::RunOutOfRange:
      return "decoded run length outside u32 range";
  }
  return "unknown RLE string error";
}

std::string PolygonError::text() const {
  const std::string v = std::to_string(value);
  switch (kind) {
    case PolygonErrorKind::OddLength:
      return "vertex slice length must be even (got " + v + ")";
    case PolygonErrorKind::TooFewVertices:
      return "polygon needs at least 3 vertices (got " + v + ")";
    case PolygonErrorKind::NonFiniteCoordinate:
      return "coordinate at index " + v + " is not finite";
  }
  return "unknown polygon error";
}

namespace {

std::string shape_text(MaskShape s) {
  std::string out("(");
  out += std::to_string(s.h);
  out += ", ";
  out += std::to_string(s.w);
  out += ')';
  return out;
}

// std::visit needs an overload for each alternative held in detail, so a new error kind must get
// one here to compile.
struct MessageVisitor {
  std::string operator()(const MaskError::DimensionMismatch& e) const {
    return "mask dimension mismatch: expected " + shape_text(e.expected) + ", got " +
           shape_text(e.got);
  }
  std::string operator()(const MaskError::MalformedRleString& e) const {
    return "malformed RLE counts string: " + std::string(rle_string_error_text(e.kind));
  }
  std::string operator()(const MaskError::RasterShape& e) const {
    return "raster length " + std::to_string(e.len) + " bytes does not match shape (" +
           std::to_string(e.h) + ", " + std::to_string(e.w) + ") (expected h*w = " +
           std::to_string(e.expected) + ")";
  }
  std::string operator()(const MaskError::MalformedPolygon& e) const {
    return "malformed polygon: " + e.error.text();
  }
};

}  // namespace

std::string MaskError::message() const { return std::visit(MessageVisitor{}, detail); }

Rle::Rle() : runs_(shared_empty_runs()) {}

Rle Rle::from_counts(std::uint32_t h, std::uint32_t w, RunArray counts) {
  return Rle(h, w, std::make_shared<const RunArray>(std::move(counts)));
}

Rle Rle::from_shared(std::uint32_t h, std::uint32_t w, SharedRuns counts) {
  // area() dereferences runs_ unchecked, so a null pointer is swapped for the shared empty array.
  if (!counts) counts = shared_empty_runs();
  return Rle(h, w, std::move(counts));
}

std::uint64_t Rle::area() const {
  std::uint64_t total = 0;
  const RunArray& r = *runs_;
  // Foreground runs sit at odd indexes: runs 2, 3, 1 give an area of 3.
  for (std::size_t i = 1; i < r.size(); i += 2) total += r[i];
  return total;
}

MaskResult<RunArray> decode_coco_rle_string(std::string_view text) {
  RunArray counts;
  const std::size_t len = text.size();
  if (len == 0) return counts;
  counts.reserve(len / 2 + 1);
  const auto in_range = [](unsigned char c) { return c >= 0x30 && c <= 0x6F; };
  std::size_t pos = 0;
  while (pos < len) {
    std::int64_t x = 0;
    for (unsigned k = 0;; ++k) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (!in_range(c)) return err(MaskError::rle_string(RleStringError::ByteOutOfRange));
      const unsigned v = c - 0x30u;
      // Each character carries five bits, lowest group first: "T3" gives 4 + 3 * 32 = 100.
      x |= static_cast<std::int64_t>(v & 0x1Fu) << (5 * k);
      ++pos;
      if (v & 0x20u) {
        if (pos == len) return err(MaskError::rle_string(RleStringError::EndedMidRun));
        // Seven characters are the limit, which keeps the shifts well inside 64 bits. An illegal
        // next byte is reported in preference to the excess length.
        if (k == 6) {
          return err(MaskError::rle_string(in_range(static_cast<unsigned char>(text[pos]))
                                               ? RleStringError::TooManyChars
                                               : RleStringError::ByteOutOfRange));
        }
        continue;
      }
      // Bit 0x10 of the last character is the sign: "O" holds 31, and 31 - 32 = -1.
      if (v & 0x10u) x -= std::int64_t{1} << (5 * (k + 1));
      break;
    }
    const std::size_t i = counts.size();
    // From the fourth run on, the text stores the difference from the run two places back, of the
    // same colour. After 5, 4, 6, a decoded -1 means 4 - 1 = 3.
    if (i >= 3) x += counts[i - 2];
    // Checked only after the addition, since a negative difference is legal.
    if (x < 0 || x > 0xFFFFFFFFll) return err(MaskError::rle_string(RleStringError::RunOutOfRange));
    counts.push_back(static_cast<std::uint32_t>(x));
  }
  return counts;
}

MaskResult<Rle> Rle::from_coco_string(std::string_view text, std::uint32_t h, std::uint32_t w) {
  auto counts = decode_coco_rle_string(text);
  TOLMARK_RETURN_IF_ERROR(counts);
  return from_counts(h, w, std::move(counts).value());
}

MaskResult<Rle> Rle::from_raster(std::span<const std::uint8_t> raster, std::uint32_t h,
                                 std::uint32_t w) {
  // Widened first, because 65536 * 65536 would wrap to 0 in 32 bits.
  const std::uint64_t expected = std::uint64_t{h} * w;
  if (raster.size() != expected) {
    return err(MaskError{MaskError::RasterShape{h, w, expected, raster.size()}});
  }
  // Without this return the loop would record a single run of 0.
  if (expected == 0) return Rle(h, w, shared_empty_runs());
  RunArray runs;
  runs.reserve(std::min<std::size_t>(raster.size(), 63) + 1);
  const std::uint8_t* p = raster.data();
  const std::uint8_t* const end = p + raster.size();
  // Starting on background makes 1, 1, 0 encode as 0, 2, 1; any nonzero byte counts as foreground.
  bool fg = false;
  while (true) {
    // Length of the stretch of the current value starting at p.
    const std::uint8_t* q = p;
    if (fg) {
      while (q != end && *q != 0) ++q;
    } else {
      while (q != end && *q == 0) ++q;
    }
    const std::uint64_t n = static_cast<std::uint64_t>(q - p);
    if (n > 0xFFFFFFFFull) return err(MaskError::rle_string(RleStringError::RunOutOfRange));
    runs.push_back(static_cast<std::uint32_t>(n));
    // Leaving before the colour flips avoids a trailing zero run.
    if (q == end) break;
    p = q;
    fg = !fg;
  }
  return from_counts(h, w, std::move(runs));
}

}  // namespace tolmark::mask
