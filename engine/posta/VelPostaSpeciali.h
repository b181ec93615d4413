#pragma once
// Engine family: special folders and labels.
// Owns the special folders of each account root (Sent, Drafts, Trash, Junk: the user's choice beats
// the server's mark, which beats a guess from the folder's name) with their cache, and the labels:
// the label definitions the program uses and the operations that put labels on messages and take
// them off (with undo and offline actions), the Gmail label translation and the one-time carrying
// of local labels to Gmail.
// Lock: two of its own, never held together nor across a call to a neighbour or an event: the
// special-folder cache's (a root's map is reused for DurataSpecialiMs on the engine's clock while
// the root's account snapshot is the same) and the label definitions'.
// Core parts used: the archive (record table, labels, the offline action log, folder paths), the
// engine's clock, the PostaCambiata and AccountCambiati events (raised with no lock held); its
// neighbours (accounts and their change, a folder's name and mark, the undo slot, the offline
// label actions) through IVelViciniSpeciali.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/posta/VelCartelleSpeciali.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "mail/archive/WMailRecord.h"

class IVelViciniSpeciali;
class WImapClient;
class WImapSync;
class WMailStore;
class WOrologio;

class VelPostaSpeciali {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    const WOrologio& Orologio;
    WEvento<>& PostaCambiata;
    WEvento<>& AccountCambiati;
  };
  VelPostaSpeciali(Nucleo nucleo, IVelViciniSpeciali& vicini);
  VelPostaSpeciali(const VelPostaSpeciali&) = delete;
  VelPostaSpeciali& operator=(const VelPostaSpeciali&) = delete;

  // --- Special folders ---
  // The special folders of an account root (cached); empty for a path that is not a root.
  VelMappaSpeciali CartelleSpecialiDi(const std::string& radice);
  // The map from the root's folder directories (and caches it).
  VelMappaSpeciali MappaSpeciali(const std::string& radice, const std::vector<VelVoceCartella>& voci);
  // The special use a folder has now, or nothing.
  std::optional<std::string> UsoEffettivo(const std::string& percorso);
  // The user's choice of a folder for a use (nothing: automatic again), stored on its account.
  void ScegliCartellaSpeciale(const std::string& percorso, const std::optional<std::string>& uso);
  bool UsoSceltoAMano(const std::string& percorso) const;
  void DimenticaCartelleSpeciali();
  // The folder of a special use under an account root, or nothing.
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso);
  static constexpr int64_t DurataSpecialiMs = VelDurataSpecialiMs;

  // --- Labels ---
  // The label definitions (the built-in six until the main window sets the user's).
  void ImpostaEtichette(std::vector<VelEtichetta> etichette);
  std::vector<VelEtichetta> Etichette() const;
  void Etichetta(const std::vector<int32_t>& ids, const std::string& chiave, bool metti, const std::string& nomeMostrato);
  void InvertiEtichetta(const std::vector<int32_t>& ids, const std::string& chiave, const std::string& nomeMostrato);
  void TogliEtichette(const std::vector<int32_t>& ids);
  void CambiaEtichette(const std::vector<int32_t>& ids,
                       const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma,
                       const std::string& testoAnnulla);
  void AccodaEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                       const std::vector<std::string>& nuove);
  int32_t TogliEtichettaOvunque(const std::string& chiave);
  std::vector<std::string> EtichetteSenzaDefinizione(const std::vector<VelEtichetta>& etichette);
  // Sets the Gmail label translation of a synchronisation (the family must outlive it).
  void EtichetteGmail(WImapSync& sync);
  void PortaEtichetteSuGmail(VelAccount& account, WImapClient& client);

 private:
  // CambiaEtichette with a transform of each message's own (its id and its present labels).
  void CambiaEtichetteUnaAUna(
      const std::vector<int32_t>& ids,
      const std::function<std::vector<std::string>(int32_t, const std::vector<std::string>&)>& trasforma,
      const std::string& testoAnnulla);
  int64_t AdessoMs() const;

  Nucleo n_;
  IVelViciniSpeciali& vicini_;

  struct SpecialiMemo {
    VelMappaSpeciali Mappa;
    int64_t Ms = 0;
    std::shared_ptr<const VelAccount> Account;  // the account snapshot it was built from: a changed account rebuilds it
  };
  std::mutex specialiM_;
  std::map<std::string, SpecialiMemo> speciali_;

  mutable std::mutex etichetteM_;
  std::vector<VelEtichetta> etichette_ = VelEtichette::Predefinite();
};
