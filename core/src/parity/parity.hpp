// NumPy-parity numeric primitives: every metric orders, sums and builds its
// threshold grids through these so strict results match the reference to the
// last bit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tolmark {

// Indexes of `values` by descending key, equal keys (+0.0 and -0.0 included)
// in ascending index order: the order of np.argsort(-values, kind="mergesort").
// NaN keys, which callers never pass, go last in index order as NumPy puts them.
std::vector<std::size_t> argsort_desc_stable(std::span<const double> values);

// np.add.reduce of a contiguous float64 array, bit for bit: pairwise
// summation (blocks of 128, eight accumulators) onto a +0.0 start. NumPy
// before 2.3 reduces through 8192-value buffers, each summed pairwise and the
// buffer sums added in order: ((0.0 + pw(b0)) + pw(b1)) + ...; NumPy 2.3 and
// later sum the whole contiguous array pairwise. Which of the two applies is
// the process-wide reduce buffer below.
double pairwise_sum(std::span<const double> values);

// The NumPy reduce buffer `pairwise_sum` emulates: 0 for a whole-array sum
// (NumPy >= 2.3, the default), 8192 for older NumPy. Set once at start-up,
// from the NumPy that the reference runs with, before any evaluation.
void set_numpy_reduce_buffer(std::size_t values);
std::size_t numpy_reduce_buffer();
// The buffer of a NumPy version: 8192 before 2.3, else 0.
std::size_t numpy_reduce_buffer_for_version(unsigned major, unsigned minor);

// np.linspace(start, stop, n): i * step + start for i < n - 1, then stop
// exactly. n = 1 gives [start] as NumPy does.
std::vector<double> linspace(std::size_t n, double start, double stop);

namespace parity_detail {
// One pairwise block as NumPy sums it, without the +0.0 start.
double pairwise_block(const double* a, std::size_t n);
inline constexpr std::size_t kLegacyReduceBuffer = 8192;
}  // namespace parity_detail

}  // namespace tolmark
