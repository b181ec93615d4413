// The record of the mailbox an address's folder tree holds, and the setting aside of a tree that
// another mailbox comes to read.

#include "engine/posta/VelLettoreRadice.h"

#include <map>
#include <string>

#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

bool VelLettoreRadice::Allinea(WMailStore& archivio, const std::vector<std::shared_ptr<const VelAccount>>& elenco) {
  std::map<std::string, std::vector<std::shared_ptr<const VelAccount>>> perRadice;
  for (const auto& a : elenco)
    if (!a->Indirizzo.empty()) perRadice[WFolderName::ToFs(a->Indirizzo)].push_back(a);
  bool messoDaParte = false;
  for (const auto& [radice, accounts] : perRadice) {
    std::shared_ptr<const VelAccount> lettore;
    for (const auto& a : accounts)
      if (a->Attivo) {
        lettore = a;
        break;
      }
    if (!lettore) continue;
    const auto file = archivio.Radice() / WMailStore::CartellaDati / ("lettore-" + radice);
    try {
      const std::optional<std::string> letto = WFileAtomico::LeggiTesto(file);
      if (!letto && accounts.size() < 2) continue;  // one account of the address: nothing to record
      const std::string casella = VelElencoAccount::Casella(*lettore);
      const std::string testo = casella + VelElencoAccount::NomeMostrato(*lettore) + "\n";
      if (letto && letto->starts_with(casella)) {
        if (*letto != testo) WFileAtomico::ScriviTesto(file, testo);  // the name changed
        continue;
      }
      if (letto) {
        // Another mailbox filled the tree: its mail stays here, apart, unless there is none.
        std::string nome = letto->substr(0, letto->size() - (letto->ends_with('\n') ? 1 : 0));
        nome = nome.substr(nome.rfind('\n') + 1);
        if (nome.empty()) nome = "?";
        const std::string rel = archivio.Cartella(lettore->Indirizzo);
        bool pieno = !archivio.Tabella().IdInCartelle([&](std::string_view c) { return VelDentro(c, rel); }).empty();
        std::error_code ec;
        for (const auto& d : std::filesystem::directory_iterator(archivio.PercorsoAssoluto(rel), ec))
          if (d.is_directory(ec)) pieno = true;
        if (pieno) {
          const std::string nuova = archivio.RinominaCartella(rel, lettore->Indirizzo + " (" + nome + ")");
          std::vector<WMailAzione> sue;
          for (const auto& azione : archivio.Azioni().Tutte())
            if (VelDentro(azione.Cartella, rel)) sue.push_back(azione);
          if (!sue.empty()) archivio.Azioni().Completate(sue);
          WLog::Log(lettore->Indirizzo + ": le cartelle lette da " + nome + " restano in " + nuova + ", " +
                    VelElencoAccount::NomeMostrato(*lettore) + " legge un altro server (" + std::to_string(sue.size()) +
                    " modifiche in attesa lasciate)");
          messoDaParte = true;
        }
      }
      std::filesystem::create_directories(file.parent_path());
      WFileAtomico::ScriviTesto(file, testo);
    } catch (const std::filesystem::filesystem_error& e) {
      WLog::Log(lettore->Indirizzo + ": lettore delle cartelle non verificato (" + std::string(e.what()) + ")");
    } catch (const WErrore& e) {
      WLog::Log(lettore->Indirizzo + ": lettore delle cartelle non verificato (" + std::string(e.NomeTipo()) + ": " +
                e.Messaggio() + ")");
    }
  }
  return messoDaParte;
}
