// The instance similarity kinds. The tags are stable: they are written into
// partial blobs and reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolmark {

enum class KernelKind : std::uint8_t { Bbox = 0, Segm = 1, Boundary = 2, Keypoints = 3 };

// "bbox", "segm", "boundary", "keypoints".
constexpr std::string_view kernel_kind_name(KernelKind k) {
  switch (k) {
    case KernelKind::Bbox: return "bbox";
    case KernelKind::Segm: return "segm";
    case KernelKind::Boundary: return "boundary";
    case KernelKind::Keypoints: return "keypoints";
  }
  return "?";
}

constexpr std::optional<KernelKind> kernel_kind_from_name(std::string_view s) {
  if (s == "bbox") return KernelKind::Bbox;
  if (s == "segm") return KernelKind::Segm;
  if (s == "boundary") return KernelKind::Boundary;
  if (s == "keypoints") return KernelKind::Keypoints;
  return std::nullopt;
}

}  // namespace tolmark
