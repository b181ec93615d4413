// Engine family: snooze (the contract is in the header).

#include <algorithm>
#include <set>

#include "engine/posta/VelPostaPosticipa.h"

#include "engine/posta/IVelViciniPosticipa.h"
#include "foundation/base/WAscii.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailAddress.h"
#include "mail/store/WMailStore.h"

// Keeps the snoozed messages in one map from message id to wake-up time and folder, and mirrors it
// to a JSON file. The map is filled from the file on the first call that needs it; Posticipa adds
// entries, Risveglia takes them out, and both write the whole file again. The other methods answer
// from the map in memory. Map and file are touched under posticipateM_, while the event and the
// unread marking come after its release, because the mutex is not recursive and a listener that
// called back in would block.
VelPostaPosticipa::VelPostaPosticipa(WMailStore& archivio, const WOrologio& orologio, WEvento<>& postaCambiata,
                                     IVelViciniPosticipa& vicini)
    : archivio_(archivio), orologio_(orologio), postaCambiata_(postaCambiata), vicini_(vicini) {}

std::filesystem::path VelPostaPosticipa::FilePosticipate() const {
  return archivio_.Radice() / WMailStore::CartellaDati / "posticipate.json";
}

// Does nothing once loaded, so callers can run it first each time they take the lock.
void VelPostaPosticipa::CaricaPosticipate() {
  if (posticipateCaricate_) return;
  posticipate_.clear();
  // An unreadable file is logged by the loader and gives an empty map (the next save replaces it).
  for (auto& [chiave, voce] : VelPosticipateFile::Carica(FilePosticipate())) posticipate_[chiave] = voce;
  // Set only after the map is filled: if the load throws, the next call clears the partial map and
  // tries again.
  posticipateCaricate_ = true;
  nessunaPosticipata_.store(posticipate_.empty());
}

void VelPostaPosticipa::SalvaPosticipate() {
  // The flag follows the map before the file is written, so Posticipata agrees with memory even if
  // the save throws.
  nessunaPosticipata_.store(posticipate_.empty());
  VelMappa<VelPosticipata> m;
  for (const auto& [chiave, voce] : posticipate_) m.Imposta(chiave, voce);
  VelPosticipateFile::Salva(FilePosticipate(), m);
}

void VelPostaPosticipa::Posticipa(const std::vector<int32_t>& ids, WDataOra fino) {
  {
    std::lock_guard lk(posticipateM_);
    CaricaPosticipate();
    // Stored in UTC, so a later change of time zone does not move the wake-up.
    const WDataOra utc = WDataOra::Utc(fino.AUtc().Ticks);
    // An id without a record is skipped; one already snoozed gets the new time and its present
    // folder.
    for (int32_t id : ids)
      if (auto record = archivio_.Tabella().Trova(id))
        posticipate_[std::to_string(id)] = VelPosticipata{utc, record->Cartella};
    SalvaPosticipate();
  }
  postaCambiata_.Solleva();
}

// The flag starts false, so the first call takes the slow path and loads the file; only then can
// the shortcut answer.
bool VelPostaPosticipa::Posticipata(int32_t id) {
  // Asked for every row of a list: with nothing snoozed, no lock is taken.
  if (nessunaPosticipata_.load()) return false;
  std::lock_guard lk(posticipateM_);
  CaricaPosticipate();
  return posticipate_.contains(std::to_string(id));
}

bool VelPostaPosticipa::Visibile(const WMailRecord& record) { return !Posticipata(record.Id); }

int32_t VelPostaPosticipa::QuantePosticipate() {
  std::lock_guard lk(posticipateM_);
  CaricaPosticipate();
  return static_cast<int32_t>(posticipate_.size());
}

// Without ids the clock decides, and an entry whose time equals now is due. With ids the time is
// ignored and only the listed messages wake.
std::vector<VelRisveglio> VelPostaPosticipa::Risveglia(const std::optional<std::vector<int32_t>>& ids) {
  std::vector<VelRisveglio> righe;
  std::vector<int32_t> svegliati;
  {
    std::unique_lock lk(posticipateM_);
    CaricaPosticipate();
    if (posticipate_.empty()) return righe;
    std::set<std::string> scelti;
    if (ids)
      for (int32_t id : *ids) scelti.insert(std::to_string(id));
    const int64_t adesso = orologio_.UtcTicks();
    // The keys are copied first because the loop erases from the map, which would invalidate the
    // iterator of a loop over it.
    std::vector<std::string> chiavi;
    for (const auto& [chiave, voce] : posticipate_) chiavi.push_back(chiave);
    for (const auto& chiave : chiavi) {
      const VelPosticipata voce = posticipate_.at(chiave);
      if (!ids && adesso < voce.Fino.AUtc().Ticks) continue;
      if (ids && !scelti.contains(chiave)) continue;
      // Erased before the checks below, so an entry with a bad key or a vanished message leaves
      // the map without giving a row.
      posticipate_.erase(chiave);
      int32_t id = 0;
      if (!WAscii::Intero32(chiave, id)) continue;
      auto record = archivio_.Tabella().Trova(id);
      if (!record) continue;
      svegliati.push_back(id);
      VelRisveglio r;
      r.Id = id;
      r.Oggetto = record->Oggetto;
      if (auto da = WMailAddress::Uno(record->Da))
        r.Da = da->Nome.empty() ? da->Indirizzo : da->Nome;
      else
        r.Da = record->Da;
      r.Cartella = record->Cartella;
      righe.push_back(std::move(r));
    }
    // A timed call that woke nothing ends here, with no file write and no event.
    if (svegliati.empty() && !ids) return righe;
    SalvaPosticipate();
  }
  for (int32_t id : svegliati) vicini_.SegnaNonLetta(id);
  postaCambiata_.Solleva();
  return righe;
}

bool VelPostaPosticipa::PrimaChiTorna(const std::pair<WMailRecord, WDataOra>& a, const std::pair<WMailRecord, WDataOra>& b) {
  return a.second.Ticks < b.second.Ticks;
}

std::vector<WMailRecord> VelPostaPosticipa::RecordPosticipati() {
  std::vector<std::pair<WMailRecord, WDataOra>> coppie;
  {
    std::lock_guard lk(posticipateM_);
    CaricaPosticipate();
    for (const auto& [chiave, voce] : posticipate_) {
      int32_t id = 0;
      if (!WAscii::Intero32(chiave, id)) continue;
      if (auto record = archivio_.Tabella().Trova(id)) coppie.emplace_back(std::move(*record), voce.Fino);
    }
  }
  // Stable, so equal times keep the map's order, which is that of text keys: "10" comes before
  // "9".
  std::stable_sort(coppie.begin(), coppie.end(), PrimaChiTorna);
  std::vector<WMailRecord> r;
  r.reserve(coppie.size());
  for (auto& c : coppie) r.push_back(std::move(c.first));
  return r;
}

std::pair<bool, std::optional<WDataOra>> VelPostaPosticipa::TornaIl(int32_t id) {
  std::lock_guard lk(posticipateM_);
  CaricaPosticipate();
  auto it = posticipate_.find(std::to_string(id));
  if (it == posticipate_.end()) return {false, std::nullopt};
  return {true, WDataOra::Utc(it->second.Fino.AUtc().Ticks).ALocale()};
}
