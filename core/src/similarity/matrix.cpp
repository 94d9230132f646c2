/*
 * Builds the shared shape error text, rows before columns, for example "OKS output is 2x3,
 * expected 2x2".
 */
#include "core/src/similarity/matrix.hpp"

namespace tolmark::similarity {

std::string shape_mismatch_detail(const char* what, const MatrixView& out, std::size_t r, std::size_t c) {
  std::string s = what;
  s += " output is ";
  s += std::to_string(out.rows);
  s += 'x';
  s += std::to_string(out.cols);
  s += ", expected ";
  s += std::to_string(r);
  s += 'x';
  s += std::to_string(c);
  return s;
}

}  // namespace tolmark::similarity
