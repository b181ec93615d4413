#include "foundation/schema/VelFileJson.h"

#include "foundation/base/WCasuale.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"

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

void VelFileJson::Illeggibile(const fs::path& percorso, VelSeIlleggibile regola, const WErrore& errore, bool letto) {
  switch (regola) {
    case VelSeIlleggibile::CopiaBak: {
      if (!letto) return;
      std::error_code ec;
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
  if (cifre < s.size()) s.resize(cifre);
  return s;
}
