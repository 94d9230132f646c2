// One line that names what a loader produced: the dataset fingerprint (in
// hex) or the error text, so two loaders can be compared byte for byte.
#pragma once

#include <cstdio>
#include <string>

#include "core/src/base/pool.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"

namespace tolmark::fuzz {

// Runs `f(pool)` on a worker of a pool of `n` threads kept for the whole
// run, as the loaders run inside an evaluation, instead of starting threads
// for every input.
template <class F>
auto on_pool(std::size_t n, F&& f) {
  static ThreadPool* pools[9] = {};
  if (pools[n] == nullptr) pools[n] = new ThreadPool(n, [](std::size_t i) { return "fuzz-" + std::to_string(i); });
  ThreadPool* pool = pools[n];
  return pool->install([&] { return f(pool); });
}

inline std::string hex(const Digest32& d) {
  std::string s;
  char buf[3];
  for (std::uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

inline std::string outcome(const Result<Dataset, EvalError>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return "dataset " + hex(r->dataset_hash());
}

// Every field of every detection, as bits, then the lookup sizes.
inline std::string outcome(const Result<CocoDetections, EvalError>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  std::string s = "detections " + std::to_string(r->size());
  auto put = [&s](const void* p, std::size_t n) { s.append(static_cast<const char*>(p), n); };
  for (const CocoDetection& d : r->detections()) {
    put(&d.id, 8);
    put(&d.image_id, 8);
    put(&d.category_id, 8);
    put(&d.score, 8);
    put(d.bbox.data(), 32);
    put(&d.area, 8);
    s += d.segmentation ? static_cast<char>('p' + d.segmentation->value.index()) : '-';
    if (d.keypoints) put(d.keypoints->data(), d.keypoints->size() * sizeof(double));
    s += d.num_keypoints ? std::to_string(*d.num_keypoints) : "-";
  }
  s += " images " + std::to_string(r->by_image().size());
  return s;
}

}  // namespace tolmark::fuzz
