// The refusal of JSON bytes an argument could not be read from. A document
// of the other shape (a result file given as the ground truth, an object
// given as detections) fails at its first value, where the reader's text
// ("invalid type: map, expected a sequence at line 1 column 1") names a
// type the user never wrote: the refusal says instead what the argument
// holds and what it should hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ffi/src/lib/py.hpp"

namespace tolmark {
struct EvalError;
}

namespace tolmark::ffi {

// What an argument's JSON bytes should hold.
enum class JsonDocument {
  GroundTruth,      // a COCO ground-truth document: an object
  LvisGroundTruth,  // an LVIS ground-truth document: an object
  Results,          // a result file: an array of records
};

// "<arg> holds a JSON array, like a result file; ..." when `doc` has the
// other shape than `want` (a top-level array whose first value is an object,
// or an empty one, for a ground truth; a top-level object for a result
// file); nothing otherwise. Neither shape is ever read, so the text replaces
// no refusal a document of the right shape could get.
std::optional<std::string> json_shape_text(std::string_view doc, std::string_view arg, JsonDocument want);

// The error of reading `doc`, the JSON bytes of argument `arg`: the class
// `eval_error_to_pyerr` gives it, with the note "while processing '<arg>'";
// a JSON error of a document of the other shape says `json_shape_text`
// after "json: ". No lock needed.
PyError json_argument_error(EvalError error, std::string_view doc, const char* arg, JsonDocument want);

}  // namespace tolmark::ffi
