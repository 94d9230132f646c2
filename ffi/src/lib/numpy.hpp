// NumPy's module attributes (numpy.ndarray, numpy.empty, ...), imported on
// first use and kept, so that an entry does not look NumPy up on every call.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// numpy.<name> as a new reference; the lock must be held. The first
// interpreter to ask for a name keeps it for the process; another
// interpreter gets its own NumPy's attribute each time, since an object
// belongs to the interpreter that made it. A failed import or lookup is
// returned, and asked again next time.
PyResult<PyRef> numpy_attr(const char* name);

}  // namespace tolmark::ffi
