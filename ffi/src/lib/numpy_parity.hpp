// NumPy's summation changed between releases (blocked before 2.3, whole-array
// pairwise since), and strict parity means matching the NumPy the caller's
// reference runs on. Evaluating entries call this once the lock is held.
#pragma once

namespace tolmark::ffi {

// Reads the installed NumPy's version once per process and sets the pairwise
// summation mode to match it; without NumPy the default stays.
void sync_numpy_parity() noexcept;

}  // namespace tolmark::ffi
