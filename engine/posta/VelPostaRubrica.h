#pragma once
// Engine family: contacts.
// Owns the contacts ("<archive>/.wmail/contatti.json", read on first use) with their merge by
// e-mail address and the contacts of the linked books, and the ranked address pool the compose
// window's suggestions come from: the senders of stored mail, the recipients of sent mail (twice
// the weight) and the contacts, built on demand and kept for 600 seconds or until the contacts
// change.
// Locks: contattiM_ guards the contacts; rubricaM_ only the pool pointer, its time and the
// generation of the contacts; they are never held together, and the pool is built outside both.
// Core parts used: the archive (its folder, the record table, header blocks) and the engine's
// clock; its neighbours (the account snapshots, the Sent folders) through IVelViciniRubrica.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/posta/VelContatto.h"
#include "foundation/schema/VelRecordListe.h"

class IVelViciniRubrica;
class WMailStore;
class WOrologio;

class VelPostaRubrica {
 public:
  VelPostaRubrica(WMailStore& archivio, const WOrologio& orologio, IVelViciniRubrica& vicini);
  VelPostaRubrica(const VelPostaRubrica&) = delete;
  VelPostaRubrica& operator=(const VelPostaRubrica&) = delete;

  // "<archive>/.wmail/contatti.json".
  std::filesystem::path FileContatti() const;
  // A copy of the contacts, read from the file on first use.
  std::vector<VelContattoRubrica> Contatti();
  // Merges contacts by e-mail address: (added, completed).
  std::pair<int32_t, int32_t> AggiungiContatti(std::vector<VelContattoRubrica> contatti);
  // Replaces every contact of one linked address book.
  void SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti);
  // Removes the contacts of every linked book not among `rubriche`; how many went (the file is
  // written only when some did).
  int32_t TieniContattiDelleRubriche(const std::set<std::string>& rubriche);
  // The ranked suggestion pool (kept for 600 seconds, dropped when the contacts change).
  std::shared_ptr<const std::vector<VelContatto>> Rubrica();
  // At most `quanti` entries of the pool, best first, that match what was typed.
  std::vector<VelContatto> Suggerimenti(std::string_view testo, int32_t quanti);
  static constexpr int64_t DurataRubricaSecondi = 600;

 private:
  struct RubricaPiegata;  // the pool with the folded forms the suggestions compare
  // Caller holds contattiM_: the contacts, read from the file on first use.
  std::vector<VelContattoRubrica>& CaricaContatti();
  void ScartaRubrica();
  std::shared_ptr<const RubricaPiegata> RubricaAttuale();

  WMailStore& archivio_;
  const WOrologio& orologio_;
  IVelViciniRubrica& vicini_;

  std::mutex contattiM_;
  std::optional<std::vector<VelContattoRubrica>> contatti_;
  std::mutex rubricaM_;  // only around the pool pointer and its time
  std::shared_ptr<const RubricaPiegata> rubrica_;
  int64_t rubricaCostruita_ = 0;
  uint64_t generazioneRubrica_ = 0;  // grows whenever the contacts change
};
