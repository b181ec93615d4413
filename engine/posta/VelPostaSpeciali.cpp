// Special folders (Sent, Drafts, Trash, Junk): the user's choice beats the server's mark, which
// beats a guess from the folder's name; and the per-folder information cache of the folder tree.

#include <algorithm>
#include <limits>
#include <set>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

namespace velpostaspeciali_detail {

// The last-write ticks of a folder's ".wmailimap", or a fixed value when it is missing.
int64_t TickStato(const std::filesystem::path& cartella) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(cartella / WImapSync::NomeFileStato, ec);
  if (ec) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t.time_since_epoch().count());
}

}  // namespace velpostaspeciali_detail

bool VelPosta::MinoreUso::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = WAscii::Minuscola(a[i]), y = WAscii::Minuscola(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::string VelPosta::VoceCartella::ToString() const {
  return "VoceCartella { Rel = " + Rel + ", Uso = " + Uso.value_or("") + ", Nome = " + Nome + " }";
}

int64_t VelPosta::AdessoMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Orologio().Monotono().time_since_epoch()).count();
}

VelPosta::InfoCartellaNodo VelPosta::InfoNodo(const std::filesystem::path& cartella) {
  const int64_t tick = velpostaspeciali_detail::TickStato(cartella);
  const std::string chiave = cartella.string();
  {
    std::lock_guard lk(infoM_);
    auto it = info_.find(chiave);
    if (it != info_.end() && it->second.Tick == tick) return it->second.Info;
  }
  InfoCartellaNodo info;
  auto originale = WFolderName::LeggiOriginale(cartella);
  info.Nome = originale ? *originale : WFolderName::FromFs(cartella.filename().string());
  info.Uso = WImapSync::InfoCartella(cartella).Uso;
  std::lock_guard lk(infoM_);
  info_[chiave] = InfoMemo{info, tick};
  return info;
}

VelPosta::MappaSpeciali_t VelPosta::CartelleSpecialiDi(const std::string& radice) {
  {
    const auto account = AccountDiRadice(radice);
    std::lock_guard lk(specialiM_);
    auto it = speciali_.find(radice);
    if (it != speciali_.end() && AdessoMs() - it->second.Ms < DurataSpecialiMs && it->second.Account == account)
      return it->second.Mappa;
  }
  std::vector<VoceCartella> voci;
  std::filesystem::path dir;
  try {
    dir = archivio_->PercorsoAssoluto(radice);
  } catch (const WArgomentoNonValido&) {
    return {};
  }
  std::error_code ec;
  if (!radice.empty() && radice.find('/') == std::string::npos && std::filesystem::is_directory(dir, ec)) {
    std::filesystem::recursive_directory_iterator it(dir, ec), fine;
    for (; !ec && it != fine; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      const std::string nome = it->path().filename().string();
      if (nome.starts_with(".")) {
        it.disable_recursion_pending();
        continue;
      }
      auto info = InfoNodo(it->path());
      voci.push_back(VoceCartella{radice + "/" + it->path().lexically_relative(dir).generic_string(), info.Uso, info.Nome});
    }
  }
  return MappaSpeciali(radice, voci);
}

VelPosta::MappaSpeciali_t VelPosta::MappaSpeciali(const std::string& radice, const std::vector<VoceCartella>& voci) {
  MappaSpeciali_t mappa, ipotesi;
  std::set<std::string> esistenti;
  for (const auto& v : voci) {
    esistenti.insert(v.Rel);
    if (v.Uso) {
      mappa.try_emplace(*v.Uso, v.Rel);
      continue;
    }
    for (const auto& [uso, nomi] : NomiCartelleSpeciali())
      for (const auto& n : nomi)
        if (VelUgualiIgnorandoMaiuscole(n, v.Nome)) {
          ipotesi.try_emplace(uso, v.Rel);
          break;
        }
  }
  for (const auto& [uso, rel] : ipotesi) mappa.try_emplace(uso, rel);
  const auto account = AccountDiRadice(radice);
  if (account) {
    for (const auto& [uso, rel] : account->CartelleSpeciali) {
      const std::string pieno = radice + "/" + rel;
      if (esistenti.contains(pieno)) mappa.insert_or_assign(uso, pieno);
    }
  }
  std::lock_guard lk(specialiM_);
  speciali_[radice] = SpecialiMemo{mappa, AdessoMs(), account};
  return mappa;
}

std::optional<std::string> VelPosta::UsoEffettivo(const std::string& percorso) {
  if (percorso.find('/') == std::string::npos) return std::nullopt;
  for (const auto& [uso, cartella] : CartelleSpecialiDi(RadiceAccount(percorso)))
    if (cartella == percorso) return uso;
  std::optional<std::string> marca;
  try {
    marca = InfoNodo(archivio_->PercorsoAssoluto(percorso)).Uso;
  } catch (const WArgomentoNonValido&) {
    return std::nullopt;
  }
  if (!marca) return std::nullopt;
  for (const auto& u : UsiSpeciali())
    if (WAscii::Uguali(u, *marca)) return std::nullopt;  // that role went to another folder
  return marca;
}

void VelPosta::ScegliCartellaSpeciale(const std::string& percorso, const std::optional<std::string>& uso) {
  const size_t barra = percorso.find('/');
  if (barra == std::string::npos) return;
  const std::string radice = percorso.substr(0, barra), rel = percorso.substr(barra + 1);
  {
    std::lock_guard lk(accountM_);
    auto nuova = account_;
    auto it = std::find_if(nuova.begin(), nuova.end(),
                           [&](const AccountPtr& a) { return WFolderName::ToFs(a->Indirizzo) == radice; });
    if (it == nuova.end()) return;
    VelAccount a = **it;
    for (const auto& u : UsiSpeciali())
      if (const std::string* c = a.CartelleSpeciali.Trova(u); c && *c == rel) a.CartelleSpeciali.Togli(u);
    if (uso) a.CartelleSpeciali.Imposta(*uso, rel);
    *it = std::make_shared<const VelAccount>(std::move(a));
    SostituisciSottoLock(std::move(nuova));
    WLog::Log((*it)->Indirizzo + ": cartella " + rel + " " + (uso ? "usata come " + *uso : "di nuovo automatica"));
  }
  DimenticaCartelleSpeciali();
  AccountCambiati.Solleva();
}

bool VelPosta::UsoSceltoAMano(const std::string& percorso) const {
  const size_t barra = percorso.find('/');
  if (barra == std::string::npos) return false;
  auto account = AccountDiRadice(percorso.substr(0, barra));
  if (!account) return false;
  const std::string rel = percorso.substr(barra + 1);
  for (const auto& [uso, c] : account->CartelleSpeciali)
    if (c == rel) return true;
  return false;
}

void VelPosta::DimenticaCartelleSpeciali() {
  std::lock_guard lk(specialiM_);
  speciali_.clear();
}

std::optional<std::string> VelPosta::CartellaSpecialeDi(const std::string& radice, const std::string& uso) {
  if (radice.empty()) return std::nullopt;
  auto mappa = CartelleSpecialiDi(radice);
  auto it = mappa.find(uso);
  if (it == mappa.end()) return std::nullopt;
  return it->second;
}
