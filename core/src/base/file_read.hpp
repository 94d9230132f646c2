// Whole files read under a size bound, for the readers of file-path
// arguments. A path that is not a regular file (a device such as /dev/zero
// reads without end, a FIFO blocks) and a file over the bound are refused
// from their metadata before a byte is read or anything is allocated; a
// file that grows past the bound while it is read is refused then. The file
// is read in blocks, a stop of the call looked for between them, so that
// Ctrl-C on a big file on a slow disk needs no wait for its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/result.hpp"

namespace tolmark {

// Reads the file at `path` into `out` (reused; its size is the file's).
// The error is the reason alone: the operating system's text (its text for
// EISDIR for a directory), "not a regular file", "file of {n} bytes exceeds
// the limit of {limit} bytes for {what}" or "file grew past the limit of
// {limit} bytes for {what} while read".
Status<std::string> read_bounded_file(const std::string& path, std::uint64_t limit, std::string_view what,
                                      std::vector<std::uint8_t>& out);

}  // namespace tolmark
