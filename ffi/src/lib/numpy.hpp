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

// Whether NumPy is in sys.modules, looked at without importing it: an object
// can only be an ndarray once NumPy is imported, and an import that Ctrl-C
// cuts short in the middle of a call often cannot be repeated in the
// process. Lock held.
PyResult<bool> numpy_imported();
// The NumPy module of sys.modules (borrowed), looked up as numpy_imported
// does; null when it is not there.
PyResult<PyObject*> imported_numpy();

}  // namespace tolmark::ffi
