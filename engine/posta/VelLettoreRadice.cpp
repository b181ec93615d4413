// The record of the mailbox an address's folder tree holds, and the setting aside of a tree that
// another mailbox comes to read.

#include "engine/posta/VelLettoreRadice.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

namespace vellettoreradice_detail {

// What a set-aside tree holds, to tell later whether it is still as it was left: its messages (ids)
// and where each lies inside it. Flags are left out: they are the server's to settle again.
std::string Impronta(WMailStore& archivio, const std::string& rel) {
  auto ids = archivio.Tabella().IdInCartelle([&](std::string_view c) { return VelDentro(c, rel); });
  std::sort(ids.begin(), ids.end());
  uint64_t h = 1469598103934665603ull;
  auto mescola = [&](std::string_view t) {
    for (unsigned char c : t) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xFF;
    h *= 1099511628211ull;
  };
  archivio.Tabella().PerOgni(ids, [&](const WMailRecord& r) {
    mescola(std::to_string(r.Id));
    mescola(std::string_view(r.Cartella).substr(std::min(rel.size(), r.Cartella.size())));
    mescola(std::to_string(r.Uid));
  });
  return std::to_string(ids.size()) + ":" + std::to_string(h);
}

// Whether the tree holds anything: a folder (looked at first, so that a tree in use costs no walk of
// the table) or a message.
bool Pieno(WMailStore& archivio, const std::string& rel) {
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator(archivio.PercorsoAssoluto(rel), ec))
    if (d.is_directory(ec)) return true;
  return !archivio.Tabella().IdInCartelle([&](std::string_view c) { return VelDentro(c, rel); }).empty();
}

// The record of a set-aside tree: the record its root had (the mailbox and the name of the account
// that filled it) and, on a line of its own, what the tree held when it was set aside.
constexpr std::string_view kPrefisso = "lettore-";

}  // namespace vellettoreradice_detail

bool VelLettoreRadice::Allinea(WMailStore& archivio, const std::vector<std::shared_ptr<const VelAccount>>& elenco) {
  std::map<std::string, std::vector<std::shared_ptr<const VelAccount>>> perRadice;
  for (const auto& a : elenco)
    if (!a->Indirizzo.empty()) perRadice[WFolderName::ToFs(a->Indirizzo)].push_back(a);
  namespace d = vellettoreradice_detail;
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
      const std::string rel = archivio.Cartella(lettore->Indirizzo);
      if (letto && letto->starts_with(casella)) {
        if (*letto != testo) WFileAtomico::ScriviTesto(file, testo);  // the name changed
      } else if (letto) {
        // Another mailbox filled the tree: its mail stays here, apart, unless there is none.
        std::string nome = letto->substr(0, letto->size() - (letto->ends_with('\n') ? 1 : 0));
        nome = nome.substr(nome.rfind('\n') + 1);
        if (nome.empty()) nome = "?";
        if (d::Pieno(archivio, rel)) {
          const std::string nuova = archivio.RinominaCartella(rel, lettore->Indirizzo + " (" + nome + ")");
          std::vector<WMailAzione> sue;
          for (const auto& azione : archivio.Azioni().Tutte())
            if (VelDentro(azione.Cartella, rel)) sue.push_back(azione);
          if (!sue.empty()) archivio.Azioni().Completate(sue);
          // Which mailbox the tree set aside holds, and what it holds: should that mailbox read the
          // address again, it goes on from this tree instead of fetching it all anew.
          if (nuova.find('/') == std::string::npos)
            WFileAtomico::ScriviTesto(file.parent_path() / (std::string(d::kPrefisso) + nuova),
                                      *letto + (letto->ends_with('\n') ? "" : "\n") + d::Impronta(archivio, nuova) +
                                          "\n");
          WLog::Log(lettore->Indirizzo + ": le cartelle lette da " + nome + " restano in " + nuova + ", " +
                    VelElencoAccount::NomeMostrato(*lettore) + " legge un altro server (" + std::to_string(sue.size()) +
                    " modifiche in attesa lasciate)");
          messoDaParte = true;
        }
      }
      if (!letto || !letto->starts_with(casella)) {
        // Recorded before any tree comes back: a run that stops in between finds its reader.
        std::filesystem::create_directories(file.parent_path());
        WFileAtomico::ScriviTesto(file, testo);
      }
      // The reader's own tree, set aside when another mailbox took the address and left as it
      // was: it takes its place again (the folder state in it goes on from where it stopped).
      if (!d::Pieno(archivio, rel)) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
          const std::string n = e.path().filename().string();
          if (!n.starts_with(d::kPrefisso) || n == file.filename().string()) continue;
          const std::string aParte = n.substr(d::kPrefisso.size());
          const auto record = WFileAtomico::LeggiTesto(e.path());
          // Only a tree set aside from this address ("<address> (<name>)"), never another root.
          if (aParte.empty() || aParte.find('/') != std::string::npos ||
              !WAscii::Minuscolo(WFolderName::FromFs(aParte)).starts_with(WAscii::Minuscolo(lettore->Indirizzo + " (")))
            continue;
          if (!record || !record->starts_with(casella)) continue;
          std::error_code ec2;
          if (!std::filesystem::is_directory(archivio.PercorsoAssoluto(aParte), ec2)) continue;
          std::string impronta = record->substr(0, record->size() - (record->ends_with('\n') ? 1 : 0));
          impronta = impronta.substr(impronta.rfind('\n') + 1);
          if (impronta != d::Impronta(archivio, aParte)) continue;
          // Nothing of worth where it goes: no message, no folder (only an empty tree's files).
          std::filesystem::remove_all(archivio.PercorsoAssoluto(rel), ec2);
          const std::string tornata = archivio.RinominaCartella(aParte, lettore->Indirizzo);
          std::filesystem::remove(e.path(), ec2);
          WLog::Log(lettore->Indirizzo + ": " + VelElencoAccount::NomeMostrato(*lettore) +
                    " legge di nuovo le sue cartelle, da " + aParte + " in " + tornata);
          messoDaParte = true;
          break;
        }
      }
    } catch (const std::filesystem::filesystem_error& e) {
      WLog::Log(lettore->Indirizzo + ": lettore delle cartelle non verificato (" + std::string(e.what()) + ")");
    } catch (const WErrore& e) {
      WLog::Log(lettore->Indirizzo + ": lettore delle cartelle non verificato (" + std::string(e.NomeTipo()) + ": " +
                e.Messaggio() + ")");
    }
  }
  return messoDaParte;
}
