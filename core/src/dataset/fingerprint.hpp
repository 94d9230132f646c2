// The dataset fingerprint: BLAKE3 over a canonical, id-ordered encoding of
// the images, categories, annotations and federated metadata.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/errors/eval_error.hpp"

namespace tolmark {

class Dataset;

// Builds and digests the canonical stream; does not touch the dataset's cell.
Digest32 compute_dataset_hash(const Dataset& ds);

// The canonical byte stream itself, for checks of the encoding.
std::vector<std::uint8_t> dataset_hash_stream(const Dataset& ds);

}  // namespace tolmark
