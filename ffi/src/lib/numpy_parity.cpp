#include "ffi/src/lib/numpy_parity.hpp"

#include <charconv>
#include <string_view>

#include "core/src/parity/parity.hpp"
#include "ffi/src/lib/numpy.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

void sync_numpy_parity() noexcept {
  static bool done = false;  // guarded by the interpreter lock
  if (done) return;
  done = true;
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_tb = nullptr;
  PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
  auto version = numpy_attr("__version__");
  PyRef ver = version ? std::move(*version) : PyRef();
  Py_ssize_t n = 0;
  const char* s = ver ? PyUnicode_AsUTF8AndSize(ver.get(), &n) : nullptr;
  if (s != nullptr) {
    std::string_view v(s, static_cast<std::size_t>(n));
    unsigned major = 0, minor = 0;
    auto r1 = std::from_chars(v.data(), v.data() + v.size(), major);
    if (r1.ec == std::errc() && r1.ptr < v.data() + v.size() && *r1.ptr == '.') {
      auto r2 = std::from_chars(r1.ptr + 1, v.data() + v.size(), minor);
      if (r2.ec == std::errc()) set_numpy_reduce_buffer(numpy_reduce_buffer_for_version(major, minor));
    }
  }
  PyErr_Clear();
  PyErr_Restore(saved_type, saved_value, saved_tb);
}

}  // namespace tolmark::ffi
