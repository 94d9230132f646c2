// The one reader of file-path arguments. Lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// A str path in the file-system encoding, as open() would use it. A path
// holding a NUL byte is refused with ValueError "{what}: embedded null
// byte": the operating system reads a path up to its first NUL, so it
// would open another file.
PyResult<std::string> path_from_str(PyObject* str, std::string_view what);

// os.fspath(value) when that gives a str, read as path_from_str does; none
// when `value` is not a str path (fspath raises, or gives bytes).
PyResult<std::optional<std::string>> path_from_fspath(PyObject* value, std::string_view what);

}  // namespace tolmark::ffi
