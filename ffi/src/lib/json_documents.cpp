#include "ffi/src/lib/json_documents.hpp"

#include "core/src/errors/eval_error.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/errors.hpp"

namespace tolmark::ffi {
namespace {

// The offset of the first byte at or after `at` that is not JSON white space.
std::size_t skip_space(std::string_view doc, std::size_t at) {
  while (at < doc.size() && (doc[at] == ' ' || doc[at] == '\t' || doc[at] == '\n' || doc[at] == '\r')) ++at;
  return at;
}

}  // namespace

std::optional<std::string> json_shape_text(std::string_view doc, std::string_view arg, JsonDocument want) {
  const std::size_t at = skip_space(doc, 0);
  if (at == doc.size()) return std::nullopt;
  std::string out(arg);
  if (want == JsonDocument::Results) {
    if (doc[at] != '{') return std::nullopt;
    return out + " holds a JSON object; a result file is an array of records, such as [{\"image_id\": 1, "
                 "\"category_id\": 1, \"bbox\": [x, y, w, h], \"score\": 0.9}, ...]";
  }
  // A ground truth may be written as an array of its three lists; one
  // whose first value is an object, or that is empty, is a result file.
  if (doc[at] != '[') return std::nullopt;
  const std::size_t next = skip_space(doc, at + 1);
  if (next == doc.size() || (doc[next] != '{' && doc[next] != ']')) return std::nullopt;
  return out + " holds a JSON array, like a result file; " +
         (want == JsonDocument::LvisGroundTruth ? "an LVIS" : "a COCO") +
         " ground-truth document is an object with images, annotations and categories";
}

PyError json_argument_error(EvalError error, std::string_view doc, const char* arg, JsonDocument want) {
  if (error.kind() == EvalError::Kind::Json) {
    if (auto text = json_shape_text(doc, arg, want))
      error = EvalError::json(JsonError{std::move(*text)});
  }
  return eval_error_to_pyerr(std::move(error)).noted(arg_note(arg));
}

}  // namespace tolmark::ffi
