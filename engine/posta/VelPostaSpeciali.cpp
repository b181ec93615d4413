// Engine family: special folders and labels (the contract is in the header). This file: the special
// folders (Sent, Drafts, Trash, Junk): the user's choice beats the server's mark, which beats a guess
// from the folder's name.

#include "engine/posta/VelPostaSpeciali.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "engine/posta/IVelViciniSpeciali.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WFolderName.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

// Works out which folder under an account root holds each special role, and remembers the answer
// per root. CartelleSpecialiDi answers from the cache or walks the root's directories and gives
// them to MappaSpeciali, which settles the roles and stores the map; UsoEffettivo and
// CartellaSpecialeDi read through it. ScegliCartellaSpeciale writes a choice on the account,
// empties the cache and only then raises AccountCambiati, so a listener that asks again does not
// meet the entries built before the choice.
VelPostaSpeciali::VelPostaSpeciali(Nucleo nucleo, IVelViciniSpeciali& vicini) : n_(nucleo), vicini_(vicini) {}

// Orders by ASCII-lowered bytes, then the shorter first: "\\Sent" and "\\SENT" are equivalent. The
// unsigned comparison keeps the order the same whether char is signed or not.
bool VelMinoreUso::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = WAscii::Minuscola(a[i]), y = WAscii::Minuscola(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::string VelVoceCartella::ToString() const {
  return "VoceCartella { Rel = " + Rel + ", Uso = " + Uso.value_or("") + ", Nome = " + Nome + " }";
}

int64_t VelPostaSpeciali::AdessoMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(n_.Orologio.Monotono().time_since_epoch()).count();
}

VelMappaSpeciali VelPostaSpeciali::CartelleSpecialiDi(const std::string& radice) {
  {
    const auto account = vicini_.AccountDiRadice(radice);
    std::lock_guard lk(specialiM_);
    auto it = speciali_.find(radice);
    // Account snapshots are compared by pointer, so a replaced account misses even when its
    // contents are equal, while a root with no account (null both times) can still hit.
    if (it != speciali_.end() && AdessoMs() - it->second.Ms < DurataSpecialiMs && it->second.Account == account)
      return it->second.Mappa;
  }
  std::vector<VelVoceCartella> voci;
  std::filesystem::path dir;
  try {
    dir = n_.Archivio.PercorsoAssoluto(radice);
  } catch (const WArgomentoNonValido&) {
    return {};
  }
  std::error_code ec;
  // Any other path leaves voci empty, and the empty map that follows is cached like a full one.
  if (!radice.empty() && radice.find('/') == std::string::npos && std::filesystem::is_directory(dir, ec)) {
    std::filesystem::recursive_directory_iterator it(dir, ec), fine;
    // An error while advancing ends the walk, but the folders found so far are still used.
    for (; !ec && it != fine; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      const std::string nome = it->path().filename().string();
      if (nome.starts_with(".")) {
        // Skipping the entry alone would still descend into it; this keeps the whole dot directory
        // out.
        it.disable_recursion_pending();
        continue;
      }
      auto info = vicini_.InfoNodo(it->path());
      voci.push_back(VelVoceCartella{radice + "/" + it->path().lexically_relative(dir).generic_string(), info.Uso, info.Nome});
    }
  }
  return MappaSpeciali(radice, voci);
}

// Marks go straight into mappa and name guesses into ipotesi, the first folder winning in each.
// With "r/Sent Items" unmarked and "r/Inviata" marked \Sent, the guess is dropped at the merge
// because try_emplace finds \Sent taken.
VelMappaSpeciali VelPostaSpeciali::MappaSpeciali(const std::string& radice, const std::vector<VelVoceCartella>& voci) {
  VelMappaSpeciali mappa, ipotesi;
  std::set<std::string> esistenti;
  for (const auto& v : voci) {
    esistenti.insert(v.Rel);
    if (v.Uso) {
      mappa.try_emplace(*v.Uso, v.Rel);
      // A marked folder is not also guessed by name, so it cannot take a second role here.
      continue;
    }
    for (const auto& [uso, nomi] : VelNomiCartelleSpeciali())
      for (const auto& n : nomi)
        if (VelUgualiIgnorandoMaiuscole(n, v.Nome)) {
          ipotesi.try_emplace(uso, v.Rel);
          break;
        }
  }
  for (const auto& [uso, rel] : ipotesi) mappa.try_emplace(uso, rel);
  const auto account = vicini_.AccountDiRadice(radice);
  // An article deleted in a feed went into a feed called "Trash".
  if (!account && VelRadiceDiNotizie(radice)) mappa.clear();
  if (account) {
    for (const auto& [uso, rel] : account->CartelleSpeciali) {
      const std::string pieno = radice + "/" + rel;
      // A choice counts only if its folder is among voci; otherwise the mark or guess stays in
      // force.
      if (esistenti.contains(pieno)) mappa.insert_or_assign(uso, pieno);
    }
  }
  std::lock_guard lk(specialiM_);
  speciali_[radice] = SpecialiMemo{mappa, AdessoMs(), account};
  return mappa;
}

std::optional<std::string> VelPostaSpeciali::UsoEffettivo(const std::string& percorso) {
  if (percorso.find('/') == std::string::npos) return std::nullopt;
  for (const auto& [uso, cartella] : CartelleSpecialiDi(VelRadiceAccount(percorso)))
    if (cartella == percorso) return uso;
  std::optional<std::string> marca;
  try {
    marca = vicini_.InfoNodo(n_.Archivio.PercorsoAssoluto(percorso)).Uso;
  } catch (const WArgomentoNonValido&) {
    return std::nullopt;
  }
  if (!marca) return std::nullopt;
  // Marks outside the four roles are still reported: of two folders marked \Archive the map holds
  // the first, and the second gets its use from here.
  for (const auto& u : VelUsiSpeciali())
    if (WAscii::Uguali(u, *marca)) return std::nullopt;  // that role went to another folder
  return marca;
}

void VelPostaSpeciali::ScegliCartellaSpeciale(const std::string& percorso, const std::optional<std::string>& uso) {
  const size_t barra = percorso.find('/');
  if (barra == std::string::npos) return;
  const std::string radice = percorso.substr(0, barra), rel = percorso.substr(barra + 1);
  const bool cambiato = vicini_.CambiaAccount([&](std::vector<std::shared_ptr<const VelAccount>>& nuova) {
    auto it = std::find_if(nuova.begin(), nuova.end(), [&](const std::shared_ptr<const VelAccount>& a) {
      return WFolderName::ToFs(a->Indirizzo) == radice;
    });
    if (it == nuova.end()) return false;
    // Snapshots are shared and const, so the change is made on a copy that then replaces the
    // pointer in the list.
    VelAccount a = **it;
    // The folder gives up any of the four roles it was chosen for before taking the new one; with
    // no new use this alone makes it automatic again.
    for (const auto& u : VelUsiSpeciali())
      if (const std::string* c = a.CartelleSpeciali.Trova(u); c && *c == rel) a.CartelleSpeciali.Togli(u);
    if (uso) a.CartelleSpeciali.Imposta(*uso, rel);
    WLog::Log(a.Indirizzo + ": cartella " + rel + " " + (uso ? "usata come " + *uso : "di nuovo automatica"));
    *it = std::make_shared<const VelAccount>(std::move(a));
    return true;
  });
  if (!cambiato) return;
  DimenticaCartelleSpeciali();
  n_.AccountCambiati.Solleva();
}

// Reads the account and not the cached map, so a choice counts even when its folder is not on
// disk.
bool VelPostaSpeciali::UsoSceltoAMano(const std::string& percorso) const {
  const size_t barra = percorso.find('/');
  if (barra == std::string::npos) return false;
  auto account = vicini_.AccountDiRadice(percorso.substr(0, barra));
  if (!account) return false;
  const std::string rel = percorso.substr(barra + 1);
  for (const auto& [uso, c] : account->CartelleSpeciali)
    if (c == rel) return true;
  return false;
}

void VelPostaSpeciali::DimenticaCartelleSpeciali() {
  std::lock_guard lk(specialiM_);
  speciali_.clear();
}

std::optional<std::string> VelPostaSpeciali::CartellaSpecialeDi(const std::string& radice, const std::string& uso) {
  if (radice.empty()) return std::nullopt;
  auto mappa = CartelleSpecialiDi(radice);
  auto it = mappa.find(uso);
  if (it == mappa.end()) return std::nullopt;
  return it->second;
}
