#pragma once
// Engine family: rules.
// Owns the mail rules' run: which messages they see (the inbox messages stored since the last
// run, a folder, a list of ids), how a condition compares (accents and case folded; an address
// list equal to an address), and the actions (move within the account, label, read, star, Trash),
// made without undo entries. Rules themselves are the user's settings, handed in at every run.
// Lock: the watermark of the rules on new mail (the highest record id already examined) is held by
// the engine object, where the program and the tests read it, and handed in with its lock; the
// lock is held only while the record table's columns are read and the watermark advances, never
// across an action or the event. Everything else is per run.
// Core parts used: the archive (the record table, message files, folder paths) and the
// PostaCambiata event (once per run that changed mail, outside the lock); its neighbours (the
// account of a folder, the Trash folder, the mailbox changes) through IVelViciniRegole.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "mail/archive/WMailRecord.h"

class IVelViciniRegole;
class WMailMessage;
class WMailStore;
class VelPostaRegole;

// The fields of one message as the conditions of the mail rules see them. Built once per message
// and rule run; the stored message is read and parsed only when a condition on the recipients or on
// the text needs it, and at most once.
class VelDatiRegola {
 public:
  VelDatiRegola(WMailStore& archivio, IVelViciniRegole& vicini, std::optional<WMailRecord> record);
  VelDatiRegola(VelPostaRegole& regole, std::optional<WMailRecord> record);
  // From the engine object that holds the rule family.
  template <typename Motore>
    requires requires(Motore& m) {
      { m.FamigliaRegole() } -> std::same_as<VelPostaRegole&>;
    }
  VelDatiRegola(Motore& motore, std::optional<WMailRecord> record)
      : VelDatiRegola(motore.FamigliaRegole(), std::move(record)) {}
  ~VelDatiRegola();
  VelDatiRegola(const VelDatiRegola&) = delete;
  VelDatiRegola& operator=(const VelDatiRegola&) = delete;

  // The text of that field; empty without a record or for a field this program does not know.
  std::string Campo(VelCampoRegola campo);
  // The To addresses in header form joined by ", ", then ", ", then the Cc ones; when the message
  // cannot be read, the recipients stored in the record.
  std::string Destinatari();
  // The parsed message, or null when it cannot be read.
  const WMailMessage* Messaggio();
  const std::optional<WMailRecord>& Record() const { return record_; }
  // Whether the stored message was read (or reading was tried).
  bool Tentato() const { return tentato_; }

 private:
  WMailStore& archivio_;
  IVelViciniRegole& vicini_;
  std::optional<WMailRecord> record_;
  std::unique_ptr<WMailMessage> messaggio_;
  bool tentato_ = false;
};

class VelPostaRegole {
 public:
  // `soglia`, `bloccoSoglia`: the watermark of the rules on new mail (-1: not set yet) and its lock.
  VelPostaRegole(WMailStore& archivio, WEvento<>& postaCambiata, std::atomic<int32_t>& soglia,
                 std::mutex& bloccoSoglia, IVelViciniRegole& vicini);
  VelPostaRegole(const VelPostaRegole&) = delete;
  VelPostaRegole& operator=(const VelPostaRegole&) = delete;

  // Applies the rules to the inbox messages stored since the previous call; how many messages they
  // changed. After each call that judged mail the watermark is kept in the archive's "regole.soglia"
  // (replaced whole, synced), so that the first call after a start (or a kill) judges what was
  // stored above it meanwhile; without that file (or with one naming an id above every stored one,
  // or damaged) the first call only sets the watermark.
  int32_t RegoleSuNuove(const std::vector<VelRegola>& regole);
  static constexpr const char* NomeFileSoglia = "regole.soglia";
  // The kept watermark; nothing when the file is missing or damaged.
  std::optional<int32_t> SogliaSalvata() const;
  // An account's top-level INBOX (see VelCartellaInArrivo).
  static bool InArrivoDiUnAccount(std::string_view percorso);
  // Applies the rules to every message whose folder is exactly `cartella`.
  int32_t ApplicaRegoleACartella(const std::string& cartella, const std::vector<VelRegola>& regole);
  // Applies the rules to the messages, in the order of the ids; raises PostaCambiata when some
  // changed and returns how many.
  int32_t ApplicaRegole(const std::vector<int32_t>& ids, const std::vector<VelRegola>& regole);
  bool Vale(const VelRegola& regola, VelDatiRegola& dati);
  bool Vale(const VelCondizioneRegola& condizione, VelDatiRegola& dati);
  // Whether an address of the address list in `testo` equals `valore` (ignoring case).
  static bool UnIndirizzoUguale(std::string_view testo, std::string_view valore);
  // Runs one action; true when no further rule may run on the message (moved or gone).
  bool Esegui(const VelAzioneDiRegola& azione, int32_t id, bool& cambiata);
  // Puts a label on one message without undo entry; true when its labels changed.
  bool MettiEtichettaSenzaRicordare(const WMailRecord& record, const std::string& chiave);

 private:
  friend class VelDatiRegola;
  WMailStore& archivio_;
  WEvento<>& postaCambiata_;
  std::atomic<int32_t>& soglia_;
  std::mutex& bloccoSoglia_;
  IVelViciniRegole& vicini_;
  // The watermark last written to the file (-1: none this run), under its own lock.
  std::mutex bloccoFile_;
  int32_t salvata_ = -1;
};
