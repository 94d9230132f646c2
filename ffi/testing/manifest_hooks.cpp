// Test hook of the manifest argument: the bytes a dict, a file or an Arrow
// table is turned into before any check, as every manifest-taking function
// reads them.
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/manifest_py/manifest_arg.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

constexpr const char* kNames[] = {"manifest", "key_kind"};
const Params kParams{"manifest_arg_bytes", kNames, 2, 1};

// manifest_arg_bytes(manifest, key_kind="image_id") -> bytes
PyResult<PyRef> manifest_arg_bytes(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(std::string key_kind, arg_or<std::string>(b, 1, "image_id"));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::uint8_t> out, resolve_manifest_arg(b[0], key_kind));
  return new_bytes(out.data(), out.size());
}

TOLMARK_TEST_HOOK("manifest_arg_bytes", &::tolmark::ffi::fastcall_entry<&manifest_arg_bytes>,
                  METH_FASTCALL | METH_KEYWORDS);

}  // namespace
}  // namespace tolmark::testhooks
