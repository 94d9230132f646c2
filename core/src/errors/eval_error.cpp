/*
 * Builds an error's message by visiting the variant and appending fixed words and the active
 * alternative's fields to one string. text() starts from an empty string, while append_text() adds
 * to what the caller already has there. A nested JSON error writes itself into the same string;
 * mask and wire-format errors contribute the text saved when they were wrapped.
 */
#include "core/src/errors/eval_error.hpp"

#include "core/src/base/text.hpp"

namespace tolmark {

namespace {

// Merges several lambdas into one callable. The using line brings each base's operator() into one
// overload set; without it a call would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas in the braces; before C++20 an aggregate gets no such
// deduction by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
// Kept apart from put() because ids may be negative: -9 passed as unsigned would print as
// 18446744073709551607.
void put_signed(std::string& out, std::int64_t v) { out += std::to_string(v); }

}  // namespace

void EvalError::append_text(std::string& out) const {
  // The visitor must accept each alternative, so a kind added to Variant without a lambda here
  // does not compile.
  std::visit(
      Overloaded{
          [&](const DimensionMismatch& e) {
            out += "dimension mismatch: ";
            out += e.detail;
          },
          [&](const InvalidAnnotation& e) {
            out += "invalid annotation: ";
            out += e.detail;
          },
          [&](const Json& e) {
            out += "json: ";
            e.error.append_text(out);
          },
          [&](const Mask& e) {
            out += "mask: ";
            out += e.text;
          },
          [&](const NonFinite& e) {
            if (!e.record.empty()) {
              out += e.record;
              out += ": ";
            }
            out += "non-finite value in ";
            out += e.what;
          },
          [&](const InvalidConfig& e) {
            out += "invalid config: ";
            out += e.detail;
          },
          [&](const OutOfBudget& e) {
            // Prints the two totals only; the breakdown stays in the error for callers that use
            // get_if().
            out += "memory budget exceeded: used ";
            put(out, e.used_bytes);
            out += " / budget ";
            put(out, e.budget_bytes);
            out += " bytes";
          },
          [&](const NotImplemented& e) {
            out += "not implemented: ";
            out += e.what;
          },
          [&](const PerPairOverflow& e) {
            out += "per_pair table exceeded cap: would emit at least ";
            put(out, e.rows);
            out += " rows, cap ";
            put(out, e.cap);
          },
          [&](const LvisFederatedConflict& e) {
            out += "lvis federated conflict on image_id=";
            put_signed(out, e.image_id);
            out += ", category_id=";
            put_signed(out, e.category_id);
            out += ": ";
            out += e.reason;
          },
          [&](const LvisMissingFrequency& e) {
            out += "lvis dataset is missing `frequency` on ";
            put(out, e.category_ids.size());
            out += " categories: [";
            for (std::size_t i = 0; i < e.category_ids.size(); ++i) {
              // The separator precedes each id but the first: {3, 12} gives [3, 12], and an empty
              // list gives [].
              if (i) out += ", ";
              put_signed(out, e.category_ids[i]);
            }
            out += "]";
          },
          [&](const PartialWireFormat& e) {
            out += "partial wire format rejected: ";
            out += e.text;
          },
          [&](const PartialDatasetMismatch& e) {
            out += "partial dataset_hash mismatch: ";
            // A detail moves the hashes into brackets after it. The closing bracket below tests
            // the same condition, so the two must change together.
            if (!e.detail.empty()) {
              out += e.detail;
              out += " (";
            }
            out += "expected ";
            out += hex_byte_list(e.expected);
            out += ", got ";
            out += hex_byte_list(e.actual);
            if (!e.detail.empty()) out += ')';
          },
          [&](const PartialParamsMismatch& e) {
            out += "partial params_hash mismatch: ";
            if (!e.detail.empty()) {
              out += e.detail;
              out += " (";
            }
            out += "expected ";
            out += hex_byte_list(e.expected);
            out += ", got ";
            out += hex_byte_list(e.actual);
            if (!e.detail.empty()) out += ')';
          },
          [&](const PartialPartitionOverlap& e) {
            out += "partials cover image_id=";
            put_signed(out, e.image_id);
            out += " on both rank ";
            put(out, e.rank_a);
            out += " and rank ";
            put(out, e.rank_b);
          },
          [&](const PartialRankCollision& e) {
            out += "partials share rank_id=";
            put(out, e.rank_id);
            out += " in strict mode";
          },
      },
      v);
}

std::string EvalError::text() const {
  std::string s;
  append_text(s);
  return s;
}

}  // namespace tolmark
