// The LRP report as a Python dict, and the two setters that the partitioned
// LRP report's `overall` dict shares with it. Lock held.
#pragma once

#include <cstdint>

#include "core/src/lrp/tau_search.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

PyStatus dict_set_per_class(PyObject* dict, PyRef list);
PyStatus dict_set_n_empty_classes(PyObject* dict, std::uint32_t n);

// "olrp", "loc", "fp", "fn", "per_class", "n_empty_classes", "config".
PyResult<PyRef> lrp_report_to_dict(const LrpReport& report);

}  // namespace tolmark::ffi
