/*
 * Reads whole text files and applies the rule chosen for a file that could not be read or
 * understood: back it up, log it or say nothing. It also cuts new random identifiers to length.
 */
#include "schema/VelFileJson.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/WCasuale.h"
#include "foundation/base/WLog.h"

namespace fs = std::filesystem;

std::optional<std::string> VelFileJson::LeggiTesto(const fs::path& percorso) {
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal result, not an error.
    if (errno == ENOENT) return std::nullopt;
    LanciaErrno(errno, "impossibile leggere " + percorso.string());
  }
  std::string byte;
  char blocco[16384];
  while (true) {
    const ssize_t n = ::read(fd, blocco, sizeof blocco);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      LanciaErrno(err, "impossibile leggere " + percorso.string());
    }
    if (n == 0) break;
    byte.append(blocco, static_cast<size_t>(n));
  }
  ::close(fd);
  // Drops a UTF-8 byte order mark; a shorter text simply doesn't match.
  if (byte.compare(0, 3, "\xEF\xBB\xBF") == 0) byte.erase(0, 3);
  return byte;
}

std::string VelFileJson::RigaIlleggibile(std::string_view nome, const WErrore& errore) {
  std::string r(nome);
  r += " illeggibile: si riparte vuoti (";
  r += errore.NomeTipo();
  r += ")";
  return r;
}

void VelFileJson::Illeggibile(const fs::path& percorso, VelSeIlleggibile regola, const WErrore& errore, bool letto) {
  switch (regola) {
    case VelSeIlleggibile::CopiaBak: {
      if (!letto) return;
      std::error_code ec;
      // Replaces an earlier .bak; a failed copy is ignored, as nobody examines ec.
      fs::copy_file(percorso, fs::path(percorso.string() + ".bak"), fs::copy_options::overwrite_existing, ec);
      return;
    }
    case VelSeIlleggibile::Registra:
      WLog::Log(RigaIlleggibile(percorso.filename().string(), errore));
      return;
    case VelSeIlleggibile::Silenzio:
      return;
  }
}

std::string VelNuovoId(size_t cifre) {
  std::string s = WCasuale::Id128();
  // Asking for more digits than Id128 gives returns them all, without padding.
  if (cifre < s.size()) s.resize(cifre);
  return s;
}
