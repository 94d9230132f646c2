// The semantic result classes: `SemanticSummary`, `ClassSemanticStats`,
// `GroupSemanticStats` and `ConfusionMatrix`. Each object owns an immutable
// native value; every container, array or row object is built anew on each
// access.
#pragma once

#include "ffi/src/lib/py.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark::ffi {

struct PySemanticSummary {
  SemanticSummary summary;
  static PyResult<PyTypeObject*> type_object();
  // A new `SemanticSummary` holding `summary`. Lock held.
  static PyResult<PyRef> create_object(SemanticSummary summary);
};

struct PyClassSemanticStats {
  ClassSemanticStats stats;
  static PyResult<PyTypeObject*> type_object();
};

struct PyGroupSemanticStats {
  GroupSemanticStats stats;
  static PyResult<PyTypeObject*> type_object();
};

struct PyConfusionMatrix {
  ConfusionAccumulator matrix;
  static PyResult<PyTypeObject*> type_object();
};

// The summary of a `SemanticSummary` argument (borrowed for the call), or the
// TypeError naming `name`.
PyResult<const SemanticSummary*> extract_semantic_summary_arg(PyObject* obj, const char* name);

}  // namespace tolmark::ffi
