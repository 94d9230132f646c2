#include "core/src/base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/src/base/cancel.hpp"

namespace tolmark {

namespace {

// Bytes asked of one read: a few milliseconds from the page cache, so a
// stopped call is seen soon.
constexpr std::size_t kReadBlock = std::size_t{8} << 20;

// Closes the descriptor however the read ends (a stopped call unwinds).
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status<std::string> read_bounded_file(const std::string& path, std::uint64_t limit, std::string_view what,
                                      std::vector<std::uint8_t>& out) {
  auto os_error = [](int e) { return err(std::string(std::strerror(e))); };
  // O_NONBLOCK: opening a FIFO without a writer must not hang before fstat
  // refuses it.
  const Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    return err(std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return err("file of " + std::to_string(st.st_size) + " bytes exceeds the limit of " + std::to_string(limit) +
               " bytes for " + std::string(what));
  // The size is a hint only: the file is read to its end whatever it says,
  // but not past the limit (a file that grows while read).
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    throw_if_cancelled();
    if (got == out.size()) {
      // Read as far as the size said: a small read of its own tells the end
      // from growth, which the buffer then takes (not a buffer twice the
      // file's size, filled and copied, for every file).
      std::uint8_t more[4096];
      const ssize_t r = ::read(f.fd, more, sizeof more);
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (r == 0) break;
      if (static_cast<std::uint64_t>(got) + static_cast<std::uint64_t>(r) > limit)
        return err("file grew past the limit of " + std::to_string(limit) + " bytes for " + std::string(what) +
                   " while read");
      out.insert(out.end(), more, more + r);
      got += static_cast<std::size_t>(r);
      continue;
    }
    const ssize_t r = ::read(f.fd, out.data() + got, std::min(out.size() - got, kReadBlock));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return Unit{};
}

}  // namespace tolmark
