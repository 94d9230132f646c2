// Arrow manifests as a producer might hand them over through the C Data
// Interface, built from the input: column formats, lengths, offsets, null
// counts, buffer counts, offsets and views of any value. Every buffer is
// exactly as large as the structure that holds it says (the interface
// carries no buffer sizes, so nothing else can be checked); the importer
// refuses the structure or reads only inside those buffers, and the
// document it writes is valid UTF-8.
//
// The same batch then goes through both capsule routes under names the
// input picks. A capsule named for another structure holds a one-byte block
// (a sanitizer reports any read of it) and must be refused with a
// TypeError; capsules named rightly give what the direct import gives.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/interop/arrow_manifest.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace tolmark;

constexpr const char* kFormats[] = {"l", "i", "L", "I", "u", "U", "vu", "g", "n", "b", "+s"};
constexpr std::int64_t kMaxRows = 64;
constexpr std::int64_t kMaxData = 4096;

void no_release(ArrowSchema* s) { s->release = nullptr; }
void no_release(ArrowArray* a) { a->release = nullptr; }

// The storage of one built batch, alive for the call.
struct Storage {
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> blocks;
  std::vector<std::unique_ptr<std::vector<const void*>>> pointer_lists;

  std::uint8_t* block(std::size_t bytes, fuzz::ByteStream& in) {
    auto b = std::make_unique<std::vector<std::uint8_t>>(bytes);
    auto src = in.take_bytes(bytes);
    if (!src.empty()) std::memcpy(b->data(), src.data(), src.size());
    blocks.push_back(std::move(b));
    return blocks.back()->data();
  }
};

std::int64_t small(fuzz::ByteStream& in, std::int64_t cap) {
  const auto v = in.take<std::uint8_t>();
  return v >= 250 ? in.take<std::int64_t>() : static_cast<std::int64_t>(v) % (cap + 1);
}

// small() - 1, wrapping: a null count of any value, INT64_MAX included,
// without the harness itself overflowing at INT64_MIN.
std::int64_t null_count(fuzz::ByteStream& in, std::int64_t cap) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(small(in, cap)) - 1);
}

// One column's array; false when the input asks for more than the caps.
bool build_column(fuzz::ByteStream& in, std::string_view fmt, ArrowArray& a, Storage& st) {
  a.length = small(in, kMaxRows);
  a.offset = small(in, 8);
  a.null_count = null_count(in, 4);
  if (a.length < 0 || a.offset < 0 || a.length > kMaxRows || a.offset > 8) {
    // Claimed sizes no buffer is made for: only the checks may look at them.
    a.n_buffers = 0;
    a.buffers = nullptr;
    return true;
  }
  const std::int64_t slots = a.offset + a.length;
  std::vector<const void*> bufs;
  const bool bitmap = in.take<std::uint8_t>() & 1;
  bufs.push_back(bitmap ? st.block(static_cast<std::size_t>((slots + 7) / 8), in) : nullptr);
  std::size_t width = 0;
  if (fmt == "l" || fmt == "L" || fmt == "g") width = 8;
  if (fmt == "i" || fmt == "I") width = 4;
  if (width) bufs.push_back(st.block(static_cast<std::size_t>(slots) * width, in));
  if (fmt == "u" || fmt == "U") {
    const std::size_t w = fmt == "u" ? 4 : 8;
    std::uint8_t* off = st.block(static_cast<std::size_t>(slots + 1) * w, in);
    std::int64_t extent = 0;
    for (std::int64_t i = 0; i <= slots; ++i) {
      std::int64_t v = 0;
      if (w == 4) {
        std::int32_t x;
        std::memcpy(&x, off + i * 4, 4);
        v = x;
      } else {
        std::memcpy(&v, off + i * 8, 8);
      }
      extent = std::max(extent, v);
    }
    if (extent > kMaxData) return false;
    bufs.push_back(off);
    bufs.push_back(st.block(static_cast<std::size_t>(extent), in));
  }
  if (fmt == "vu") {
    bufs.push_back(st.block(static_cast<std::size_t>(slots) * 16, in));
    const int n_data = in.take<std::uint8_t>() % 3;
    auto sizes = std::make_unique<std::vector<std::int64_t>>();
    for (int k = 0; k < n_data; ++k) {
      const std::int64_t n = in.take<std::uint8_t>() % 80;
      bufs.push_back(st.block(static_cast<std::size_t>(n), in));
      sizes->push_back(n);
    }
    std::uint8_t* s = st.block(sizes->size() * 8, in);
    if (!sizes->empty()) std::memcpy(s, sizes->data(), sizes->size() * 8);
    bufs.push_back(s);
  }
  if (fmt == "b") bufs.push_back(st.block(static_cast<std::size_t>((slots + 7) / 8), in));
  if (fmt == "n") bufs.clear();
  // Sometimes a buffer count other than the format's, with only that many
  // entries behind it.
  // (Views excepted: their last buffer is by definition the sizes buffer.)
  if (fmt != "vu" && (in.take<std::uint8_t>() & 7) == 0) bufs.resize(in.take<std::uint8_t>() % 5, nullptr);
  st.pointer_lists.push_back(std::make_unique<std::vector<const void*>>(std::move(bufs)));
  a.n_buffers = static_cast<std::int64_t>(st.pointer_lists.back()->size());
  a.buffers = st.pointer_lists.back()->data();
  return true;
}

// Capsule names a producer might hand over: the right ones, the other
// structures' names, none, and near misses.
constexpr const char* kNames[] = {"arrow_schema", "arrow_array", "arrow_array_stream", nullptr, "arrow_schema ",
                                  "arrow_arra", ""};
constexpr std::size_t kNameCount = std::size(kNames);

// A stream over one batch, as a producer's get_schema / get_next give it.
struct OneBatchStream {
  ArrowSchema schema;
  ArrowArray batch;
  bool given = false;
};

int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  *out = static_cast<OneBatchStream*>(s->private_data)->schema;
  return 0;
}
int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* o = static_cast<OneBatchStream*>(s->private_data);
  if (o->given) {
    *out = ArrowArray{};
    out->release = nullptr;
  } else {
    *out = o->batch;
    o->given = true;
  }
  return 0;
}
const char* stream_error(ArrowArrayStream*) { return "fuzz stream"; }
void stream_release(ArrowArrayStream* s) { s->release = nullptr; }

void expect_route(const arrow::ManifestBytes& r, bool named_rightly,
                  const std::optional<std::vector<std::uint8_t>>& direct) {
  if (!named_rightly) {
    FUZZ_CHECK(!r.ok() && r.error().type_error, r.ok() ? "accepted" : r.error().text());
    return;
  }
  FUZZ_CHECK(r.ok() == direct.has_value(), r.ok() ? "accepted" : r.error().text());
  if (r.ok()) FUZZ_CHECK(r.value() == *direct);
}

// `pick` names the schema, array and stream capsules, each a byte.
void through_capsules(const std::uint8_t (&pick)[3], const ArrowSchema& schema, const ArrowArray& batch,
                      const std::optional<std::vector<std::uint8_t>>& direct) {
  // The block a misnamed capsule points at: too small for any structure.
  auto poison = std::make_unique<std::uint8_t[]>(1);
  // Slot i's right name is kNames[i]: a zero byte (an input that ran dry)
  // names every capsule rightly.
  auto name_of = [&](int slot) { return kNames[(pick[slot] + slot) % kNameCount]; };
  auto is = [](const char* name, std::string_view want) { return name != nullptr && want == name; };
  const char* schema_name = name_of(0);
  const char* array_name = name_of(1);
  const bool schema_right = is(schema_name, "arrow_schema");
  const bool array_right = is(array_name, "arrow_array");
  {
    ArrowSchema s = schema;
    ArrowArray a = batch;
    const CapsuleView sv{schema_name, schema_right ? static_cast<void*>(&s) : poison.get()};
    const CapsuleView av{array_name, array_right ? static_cast<void*>(&a) : poison.get()};
    expect_route(arrow::import_array_capsules(sv, av, "image_id"), schema_right && array_right, direct);
  }
  {
    const char* stream_name = name_of(2);
    const bool right = is(stream_name, "arrow_array_stream");
    OneBatchStream o{schema, batch};
    ArrowArrayStream stream{&stream_schema, &stream_next, &stream_error, &stream_release, &o};
    const CapsuleView v{stream_name, right ? static_cast<void*>(&stream) : poison.get()};
    expect_route(arrow::import_stream_capsule(v, "image_id"), right, direct);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteStream in(data, size);
  const int n_cols = in.take<std::uint8_t>() % 4;
  Storage st;
  std::vector<ArrowSchema> child_s(static_cast<std::size_t>(n_cols));
  std::vector<ArrowArray> child_a(static_cast<std::size_t>(n_cols));
  std::vector<ArrowSchema*> sp;
  std::vector<ArrowArray*> ap;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n_cols));
  for (int c = 0; c < n_cols; ++c) {
    const char* fmt = kFormats[in.take<std::uint8_t>() % std::size(kFormats)];
    names.push_back(c == 0 ? "key" : std::string(in.take_until(0).substr(0, 8)));
    child_s[c] = ArrowSchema{fmt, names.back().c_str(), nullptr, 0, 0, nullptr, nullptr, &no_release, nullptr};
    child_a[c] = ArrowArray{};
    child_a[c].release = &no_release;
    if (!build_column(in, fmt, child_a[c], st)) return 0;
    sp.push_back(&child_s[c]);
    ap.push_back(&child_a[c]);
  }
  ArrowSchema top_s{"+s", "", nullptr, 0, n_cols, sp.data(), nullptr, &no_release, nullptr};
  ArrowArray top{};
  top.release = &no_release;
  top.length = small(in, kMaxRows);
  top.offset = small(in, 8);
  top.null_count = null_count(in, 2);
  top.n_children = (in.take<std::uint8_t>() & 15) == 0 ? n_cols + 1 : n_cols;
  if (top.n_children > n_cols) {
    // A child count past the schema's: the array list itself has that many.
    ap.push_back(nullptr);
  }
  top.children = ap.data();
  const bool top_bitmap = in.take<std::uint8_t>() & 1;
  const std::int64_t top_slots =
      top.length >= 0 && top.offset >= 0 && top.length <= kMaxRows && top.offset <= 8 ? top.offset + top.length : 0;
  std::vector<const void*> top_bufs{top_bitmap && top_slots ? st.block(static_cast<std::size_t>((top_slots + 7) / 8), in)
                                                            : nullptr};
  top.n_buffers = 1;
  top.buffers = top_bufs.data();
  const std::uint8_t capsule_names[3] = {in.take<std::uint8_t>(), in.take<std::uint8_t>(), in.take<std::uint8_t>()};
  std::optional<std::vector<std::uint8_t>> direct;
  if (arrow::check_schema(top_s).empty() && arrow::check_batch(top_s, top).empty()) {
    const ArrowArray* batches[] = {&top};
    auto out = arrow::manifest_from_arrow(top_s, batches, "image_id");
    if (out.ok()) {
      const auto& b = out.value();
      FUZZ_CHECK(arrow::valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
      direct = out.value();
    }
  }
  through_capsules(capsule_names, top_s, top, direct);
  return 0;
}
