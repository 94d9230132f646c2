// NumPy's summation changed between releases (blocked before 2.3, whole-array
// pairwise since), and strict parity means matching the NumPy the caller's
// reference runs on. Evaluating entries call this once the lock is held.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// Sets the pairwise summation mode to match the NumPy of this process, read
// once per process: the imported module's `__version__` when NumPy is in
// sys.modules, its installed metadata otherwise (without NumPy the default
// stays). NumPy itself is never imported here: an `import numpy` cut short
// by Ctrl-C often cannot be repeated in the process. Reading the metadata
// runs Python code; what a signal raises there is returned, and the version
// is read again by the next call.
PyStatus sync_numpy_parity();

}  // namespace tolmark::ffi
