/*
 * Reads a whole file into a string, 64 KiB at most per read, and turns a failed open or read into
 * an error naming the path.
 */
#include "security/stores/VelLetturaFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"

std::string VelLeggiFileIntero(const std::filesystem::path& percorso) {
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) LanciaErrno(errno, percorso.string());
  std::string r;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      LanciaErrno(e, percorso.string());
    }
    if (n == 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}
