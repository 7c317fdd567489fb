// MemoryFile: answer bytes in an anonymous, sealed in-memory file (memfd).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "lib/web/internal.hpp"

namespace web {

std::shared_ptr<const MemoryFile> MemoryFile::Make(std::span<const std::string_view> parts) {
  const int fd = ::memfd_create("brevalo-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<const OpenFile>(fd);  // closed on every way out
  std::size_t size = 0;
  for (std::string_view part : parts) {
    std::size_t done = 0;
    while (done < part.size()) {
      const ssize_t n = ::write(fd, part.data() + done, part.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      done += static_cast<std::size_t>(n);
    }
    size += part.size();
  }
  // Nothing can change the bytes from here on, whoever holds the descriptor.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return nullptr;
  return std::make_shared<const MemoryFile>(std::move(file), size);
}

std::optional<std::string> MemoryFile::ReadAll() const {
  std::string out;
  if (!AppendFilePart(out, BodyPart::File(file_, 0, size_))) return std::nullopt;
  return out;
}

}  // namespace web
