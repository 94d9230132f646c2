// DLPack tensor records as a producer might hand them over, built from the
// input: any device, rank, dtype, extents, strides, null pointers and byte
// offsets. Every reader refuses the record or gives an element count whose
// bytes fit in usize, end below 2^63 and match the shape; where the record really describes
// the input's own bytes, every element the count covers is read.
#include <cstring>
#include <memory>
#include <vector>

#include "core/src/interop/tensor_layout.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace tolmark;

std::int64_t extent(fuzz::ByteStream& in) {
  const auto tag = in.take<std::int8_t>();
  return tag >= 0 ? tag % 8 : in.take<std::int64_t>();
}

// Reads `count` elements of `size` bytes from `data` as an ingest route does.
std::uint64_t read_all(const unsigned char* data, std::size_t count, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t v = 0;
    std::memcpy(&v, data + i * size, size < 8 ? size : 8);
    sum += v;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteStream in(data, size);
  const int reader = in.take<std::uint8_t>() % 7;
  dl::Tensor t{};
  const auto device = in.take<std::uint8_t>();
  t.device.device_type = device < 250 ? ((device & 1) ? dl::kCudaHost : dl::kCpu) : in.take<std::int32_t>();
  const auto ndim = in.take<std::uint8_t>();
  t.ndim = ndim < 128 ? ndim % 10 : in.take<std::int32_t>();
  t.dtype.code = in.take<std::uint8_t>();
  t.dtype.bits = in.take<std::uint8_t>();
  t.dtype.lanes = in.take<std::uint16_t>();
  const auto layout = in.take<std::uint8_t>();
  // Exactly as many entries as the record claims (at most 16), so a reader
  // that reads past them, or reads them before checking the rank, is caught.
  const std::size_t n = static_cast<std::uint32_t>(t.ndim) > 16 ? 16 : static_cast<std::uint32_t>(t.ndim);
  std::unique_ptr<std::int64_t[]> shape(new std::int64_t[n + 1]), strides(new std::int64_t[n + 1]);
  for (std::size_t i = 0; i < n; ++i) shape[i] = extent(in);
  for (std::size_t i = 0; i < n; ++i) strides[i] = extent(in);
  t.shape = (layout & 1) ? nullptr : shape.get();
  t.strides = (layout & 2) ? strides.get() : nullptr;
  t.byte_offset = (layout & 8) ? in.take<std::uint64_t>() : in.take<std::uint8_t>() % 16;
  const std::string_view rest = in.rest();
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[rest.size() + 1]);
  std::memcpy(buffer.get(), rest.data(), rest.size());
  t.data = (layout & 4) ? nullptr : buffer.get();

  auto read = read_dl_tensor(t, "field");
  if (!read.ok()) {
    FUZZ_CHECK(!read.error().text().empty());
    return 0;
  }
  const DlLayout& l = *read;
  FUZZ_CHECK(l.data != nullptr && l.shape.size() == static_cast<std::size_t>(t.ndim));
  std::size_t count = 0, elem = 1;
  switch (reader) {
    case 0:
    case 1:
    case 2: {
      const std::uint8_t codes[3] = {dl::kFloat, dl::kInt, dl::kUInt};
      const std::uint8_t bits[3] = {64, 64, 32};
      elem = bits[reader] / 8;
      if (!dl_check_dtype(l, "field", codes[reader], bits[reader]).ok() || !dl_check_ndim(l, "field", 1).ok()) return 0;
      auto c = dl_contiguous_count(l, "field", elem);
      if (!c.ok()) return 0;
      count = *c;
      break;
    }
    case 3: {
      elem = 8;
      auto c = dl_f64_matrix_count(l, "field", 4);
      if (!c.ok()) return 0;
      FUZZ_CHECK(l.shape[1] == 4);
      count = *c;
      break;
    }
    case 4: {
      elem = 8;
      auto k = dl_keypoints_layout(l, "field");
      if (!k.ok()) return 0;
      FUZZ_CHECK(l.shape[2] == 3 && k->k == static_cast<std::size_t>(l.shape[1]));
      count = k->count;
      break;
    }
    case 5: {
      auto f = dl_flag_layout(l, "field");
      if (!f.ok()) return 0;
      elem = f->int64 ? 8 : 1;
      count = f->count;
      break;
    }
    case 6: {
      auto m = dl_bitmask_layout(l, "field");
      if (!m.ok()) return 0;
      FUZZ_CHECK(std::uint64_t{m->height} * m->width == m->count);
      count = m->count;
      if (count != 0 && t.data != nullptr && t.byte_offset + count <= rest.size()) {
        // Every pixel by its (row, column), in the order the tensor declares.
        std::uint64_t sum = 0;
        for (std::uint32_t x = 0; x < m->width; ++x)
          for (std::uint32_t y = 0; y < m->height; ++y) {
            const std::uint64_t at = m->fortran_order ? std::uint64_t{x} * m->height + y
                                                      : std::uint64_t{y} * m->width + x;
            FUZZ_CHECK(at < count);
            sum += l.data[at];
          }
        (void)sum;
      }
      break;
    }
  }
  std::size_t product = 1;
  for (std::int64_t e : l.shape) product *= static_cast<std::size_t>(e);
  FUZZ_CHECK(product == count);
  std::size_t bytes = 0;
  FUZZ_CHECK(!__builtin_mul_overflow(count, elem, &bytes));
  if (count != 0) FUZZ_CHECK(reinterpret_cast<std::uintptr_t>(l.data) + bytes <= std::uintptr_t{1} << 63);
  if (count != 0 && t.data != nullptr && t.byte_offset <= rest.size() && bytes <= rest.size() - t.byte_offset)
    (void)read_all(l.data, count, elem);
  return 0;
}
