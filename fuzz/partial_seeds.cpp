// Writes seeds of the instance-partial target into the folder named by its
// argument: for every kind, parity and IoU retention, the flag byte and the
// body of a real one-rank blob (to be framed by the target), the same as a
// whole blob, and two ranks' bodies side by side.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "core/src/stream/internal/streaming_kinds.hpp"
#include "fuzz/partial_setup.hpp"

namespace {

using namespace tolmark;

// Builds a fresh evaluator for the kind in `f`, feeds it `dets` as the given rank and returns its
// serialized partial. A failure at any step comes back as the error value, so the caller has to
// test the result before using it.
Result<std::vector<std::uint8_t>, EvalError> blob_for(const fuzz::PartialFlags& f, const CocoDetections& dets,
                                                      std::uint32_t rank) {
  const OwnedEvaluateParams p = merge_params(f.kind, fuzz::merge_cap(f.kind), true, f.retain_iou);
  const Dataset& ds = fuzz::partial_dataset();
  const std::uint64_t budget = std::uint64_t{1} << 26;
  // Generic because the make functions need not share one evaluator type. The evaluator is taken
  // by value and used up: the rank is set before the update, and `to_partial` consumes the ranked
  // evaluator.
  auto run = [&](auto ev) -> Result<std::vector<std::uint8_t>, EvalError> {
    using Ev = std::decay_t<decltype(ev)>;
    TOLMARK_ASSIGN_OR_RETURN(auto ranked, Ev::with_rank(std::move(ev), rank));
    TOLMARK_RETURN_IF_ERROR(ranked.update(dets));
    return std::move(ranked).to_partial();
  };
  switch (f.kind) {
    case KernelKind::Bbox: {
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_bbox_evaluator(ds, p, f.parity, budget));
      return run(std::move(ev));
    }
    case KernelKind::Segm: {
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_segm_evaluator(ds, p, f.parity, budget));
      return run(std::move(ev));
    }
    case KernelKind::Boundary: {
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_boundary_evaluator(ds, p, f.parity, budget, 0.02));
      return run(std::move(ev));
    }
    case KernelKind::Keypoints: {
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_keypoints_evaluator(ds, p, f.parity, budget, fuzz::partial_sigmas()));
      return run(std::move(ev));
    }
  }
  // Reached only when `f.kind` matches none of the cases above, since each of them returns.
  return err(EvalError::invalid_config("kind"));
}

// The span does not own its bytes, so `blob` must outlive it, and the blob must be one that
// `open_partial_frame` accepts.
std::span<const std::uint8_t> body_of(const std::vector<std::uint8_t>& blob) {
  auto opened = open_partial_frame(blob);
  return opened->body;
}

// Lays the bytes out in the order the target takes them: the flag byte, a 16-bit length of `a` if
// `two` is set, then `a` and `b`. The length is in host byte order, as the target's memcpy reads
// it, and can describe at most 65535 bytes of `a`.
void write(const std::filesystem::path& p, std::uint8_t flags, std::span<const std::uint8_t> a,
           std::span<const std::uint8_t> b = {}, bool two = false) {
  // Binary mode keeps newline bytes in the blob from being translated on platforms that do so.
  std::ofstream out(p, std::ios::binary);
  out.put(static_cast<char>(flags));
  if (two) {
    const std::uint16_t n = static_cast<std::uint16_t>(a.size());
    out.write(reinterpret_cast<const char*>(&n), 2);
  }
  out.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto all = load_detections_json(fuzz::kPartialDetections, DtArea::Bbox);
  if (!all.ok()) {
    std::fprintf(stderr, "seed detections: %s\n", all.error().text().c_str());
    return 1;
  }
  // Rank 0 has images 1 and 7, rank 1 image 2.
  DetectionList r0, r1;
  for (const CocoDetection& d : all->detections()) (d.image_id == 2 ? r1 : r0).push_back(d);
  const CocoDetections d0(std::move(r0)), d1(std::move(r1));
  int n = 0;
  // The low four bits run through all 16 settings, and three files for each make 48 seeds.
  for (std::uint8_t flags = 0; flags < 16; ++flags) {
    const fuzz::PartialFlags f = fuzz::PartialFlags::of(flags);
    auto b0 = blob_for(f, d0, 0);
    auto b1 = blob_for(f, d1, 1);
    if (!b0.ok() || !b1.ok()) {
      // Reports the blob that failed, or rank 0's if both did.
      std::fprintf(stderr, "seed blob %d: %s\n", flags, (b0.ok() ? b1 : b0).error().text().c_str());
      return 1;
    }
    const std::string stem = "partial_" + std::to_string(flags);
    // Bit 16 marks whole blobs and bit 32 a pair, so setting 5 is written with flag bytes 5, 21
    // and 37.
    write(dir / (stem + "_body"), flags, body_of(*b0));
    write(dir / (stem + "_blob"), flags | 16, *b0);
    write(dir / (stem + "_two_bodies"), flags | 32, body_of(*b0), body_of(*b1), true);
    n += 3;
  }
  std::printf("wrote %d seeds to %s\n", n, dir.c_str());
  return 0;
}
