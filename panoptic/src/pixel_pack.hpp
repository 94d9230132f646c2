// RGB label colours to segment ids: id = R + 256 G + 65536 B, the three
// bytes read as a little-endian 24-bit integer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolmark::panoptic {

inline std::uint32_t pack_rgb_pixel(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// out[i] = the id of pixel i of `rgb` (3 * n bytes). Four pixels are three
// 32-bit words, so blocks of four take three loads and a few shifts.
inline void pack_rgb(const std::uint8_t* rgb, std::size_t n, std::uint32_t* out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4, rgb += 12) {
      std::uint32_t w[3];
      std::memcpy(w, rgb, 12);
      out[i + 0] = w[0] & 0xFFFFFFu;
      out[i + 1] = (w[0] >> 24) | ((w[1] & 0xFFFFu) << 8);
      out[i + 2] = (w[1] >> 16) | ((w[2] & 0xFFu) << 16);
      out[i + 3] = w[2] >> 8;
    }
  }
  for (; i < n; ++i, rgb += 3) out[i] = pack_rgb_pixel(rgb);
}

}  // namespace tolmark::panoptic
