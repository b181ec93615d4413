/*
 * Handles state files that cannot be loaded, so that a later save does not destroy their content.
 * Carica passes a failure to Illeggibile, which, unless the rule is Silenzio, tries to copy the
 * file through CopiaDanneggiata. Without a copy the path enters protetti, a process-wide set
 * guarded by protettiM. Salva calls ControllaSostituibile before writing, and Letto lifts the
 * protection after a good read.
 */
#include "foundation/schema/VelFileJson.h"

#include "foundation/base/WCasuale.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/schema/VelFileMessiDaParte.h"

#include <mutex>
#include <set>

namespace fs = std::filesystem;

std::optional<std::string> VelFileJson::LeggiTesto(const fs::path& percorso) {
  auto byte = WFileAtomico::LeggiByte(percorso);
  if (byte && byte->compare(0, 3, "\xEF\xBB\xBF") == 0) byte->erase(0, 3);
  return byte;
}

std::string VelFileJson::RigaIlleggibile(std::string_view nome, const WErrore& errore) {
  std::string r(nome);
  r += " illeggibile: si riparte vuoti (";
  r += errore.NomeTipo();
  r += ")";
  return r;
}

namespace {

std::mutex protettiM;
std::set<std::string> protetti;  // files that were found unreadable and must not be replaced

// Makes different spellings of a path share one entry: "x/../a.json" and "a.json" give the same
// key. This is textual, so symbolic links are not resolved.
std::string Chiave(const fs::path& p) {
  std::error_code ec;
  return fs::absolute(p, ec).lexically_normal().string();
}

void Proteggi(const fs::path& p) {
  std::lock_guard l(protettiM);
  protetti.insert(Chiave(p));
}

}  // namespace

std::optional<std::string> VelFileJson::CopiaDanneggiata(const fs::path& percorso, std::string_view byte) {
  for (int i = 0; i < 10; ++i) {
    std::string bak = percorso.string() + ".bak";
    if (i > 0) {
      // Appended in two steps: GCC 12 at -O3 reports a false buffer overflow for "." + to_string.
      bak += '.';
      bak += std::to_string(i);
    }
    std::error_code ec;
    if (fs::exists(bak, ec)) {
      try {
        // An identical copy is reused, so meeting the same damaged file again does not use up
        // another name.
        if (WFileAtomico::LeggiByte(bak) == std::optional<std::string>(std::string(byte))) return bak;
      } catch (...) {
      }
      // A name whose content differs or cannot be read counts as taken: if ".bak" is such a file,
      // ".bak.1" is tried next.
      continue;
    }
    try {
      WFileAtomico::ScriviByte(bak, byte);
      return bak;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void VelFileJson::ControllaSostituibile(const fs::path& percorso) {
  {
    std::lock_guard l(protettiM);
    if (!protetti.contains(Chiave(percorso))) return;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // existing.
  if (!fs::exists(fs::symlink_status(percorso, ec))) return;
  throw WOperazioneNonValida(percorso.filename().string() +
                             " non è stato letto all'avvio: non viene sostituito per non perderne il contenuto");
}

void VelFileJson::Letto(const fs::path& percorso) {
  std::lock_guard l(protettiM);
  protetti.erase(Chiave(percorso));
}

void VelFileJson::Illeggibile(const fs::path& percorso, VelSeIlleggibile regola, const WErrore& errore, bool letto) {
  if (regola == VelSeIlleggibile::Silenzio) {
    // A file that was read but not understood stays replaceable under this rule.
    if (!letto) Proteggi(percorso);
    return;
  }
  const std::string nome = percorso.filename().string();
  VelFileMessiDaParte::Aggiungi(nome);
  std::optional<std::string> copia;
  if (letto) {
    try {
      // Read again from disk because LeggiTesto strips the byte-order mark, which the copy should
      // keep.
      if (auto byte = WFileAtomico::LeggiByte(percorso)) copia = CopiaDanneggiata(percorso, *byte);
    } catch (...) {
    }
  }
  // Reached without a copy when the file was unreadable, had vanished, or copying failed.
  if (!copia) Proteggi(percorso);
  WLog::Log(RigaIlleggibile(nome, errore) +
            (copia ? " · copia in " + fs::path(*copia).filename().string()
                   : std::string(" · nessuna copia: il file non sarà sostituito")));
}

std::string VelNuovoId(size_t cifre) {
  std::string s = WCasuale::Id128();
  if (cifre < s.size()) s.resize(cifre);
  return s;
}
