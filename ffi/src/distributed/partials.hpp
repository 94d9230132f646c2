// Per-rank partial blobs of instance evaluation and their merge.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::distributed_functions {

extern PyMethodDef evaluate_instance_to_partial;
extern PyMethodDef merge_instance_partials;

}  // namespace tolmark::ffi::distributed_functions
