#include "process/free_memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "process/value_arena.hpp"

namespace kestrelbay {

void return_free_memory() {
  release_arena_reserve();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::optional<std::uint64_t> resident_bytes() {
  // statm: "size resident shared ..." in pages; one short read of a file
  // the kernel writes on demand, with no allocation.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t got = 0;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const char* end = text + got;
  const char* at = text;
  while (at != end && *at != ' ') ++at;  // past the size
  while (at != end && *at == ' ') ++at;
  std::uint64_t pages = 0;
  const auto [stop, ec] = std::from_chars(at, end, pages);
  if (ec != std::errc() || stop == at) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return pages * static_cast<std::uint64_t>(page);
}

void return_free_memory_grown_since(std::optional<std::uint64_t> before) {
  const std::optional<std::uint64_t> now = before ? resident_bytes() : std::nullopt;
  if (before && now && *now < *before + kTrimAfterGrowthBytes) return;
  // The arena keeps a batch's worth of emptied regions: an operation that
  // follows (the next store's bulk add) writes their pages without a fault.
  release_arena_reserve(kArenaKeptBytes);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kestrelbay
