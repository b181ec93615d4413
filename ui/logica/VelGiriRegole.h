#pragma once
// Rules of the main window's rounds, without the toolkit: when an update check goes out, how long
// "Annulla invio" stays offered, which reminders a check raises, the notice of snoozed mail coming
// back, the payload of a mail notice, the one calendar pass at a time, and the work that keeps the
// installer from taking over the program.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/posta/VelInvio.h"
#include "foundation/base/WTempo.h"
#include "groupware/calservizio/VelCalendario.h"

// ---- update checks ----
// Whether a check goes to the network: a forced one always; an unforced one only with automatic
// updates on and at least 20 hours after the last recorded check (none recorded: at once).
[[nodiscard]] bool VelControlloDovuto(bool forza, bool automatici, const std::optional<WDataOraOffset>& ultimo,
                                      const WDataOraOffset& adesso);

// ---- undo send ----
// How long (milliseconds) "Annulla invio" stays offered after a send result: only for a result with
// an outbox item and a time at most 60 s ahead of `adesso` (local); 100 ms when that time has come.
// Nothing when no undo is offered.
[[nodiscard]] std::optional<int64_t> VelAttesaAnnullaInvio(const VelRisultatoInvio& r, const WDataOra& adesso);
// Whether the result names an outbox item with a time (the outgoing count is refreshed then).
[[nodiscard]] bool VelContaDopoInvio(const VelRisultatoInvio& r);

// ---- reminders ----
// What the reminder checks remember while the program runs: the end of the last checked interval,
// the keys already raised and the reminders put off from their pop-up. Interface thread only.
class VelRegistroPromemoria {
 public:
  explicit VelRegistroPromemoria(const WDataOraOffset& inizio) : ultimo_(inizio) {}
  // The interval of this check, from the last check (exclusive) to `adesso`; the last check becomes
  // `adesso`, so a failing check does not ask the same interval again.
  std::pair<WDataOraOffset, WDataOraOffset> Intervallo(const WDataOraOffset& adesso);
  // The reminders to raise now: those found whose key was not raised before (now marked raised), in
  // their order, then the put-off ones whose time is not after `adesso` (taken off the list; they
  // come back even when raised before).
  std::vector<VelPromemoria> DaMostrare(const std::vector<VelPromemoria>& trovati, const WDataOraOffset& adesso);
  // Puts a reminder off until `quando`.
  void Rimanda(const VelPromemoria& p, const WDataOraOffset& quando);
  // The put-off reminders whose time is not after `adesso`, taken off the list, in the order they
  // were put off: the check looks each one up again in the calendar before raising it, since its
  // event may have changed or gone on the server meanwhile.
  std::vector<VelPromemoria> Dovuti(const WDataOraOffset& adesso);
  size_t Rimandati() const { return rimandati_.size(); }
  // Whether one of them asks for the sound (played once per check).
  static bool Suona(const std::vector<VelPromemoria>& v);

 private:
  WDataOraOffset ultimo_;
  std::vector<std::string> mostrati_;  // sorted
  std::vector<std::pair<VelPromemoria, WDataOraOffset>> rimandati_;
};

// ---- notices ----
struct VelAvvisoDesktop {
  std::string Titolo;
  std::string Testo;
  std::string Payload;
  bool operator==(const VelAvvisoDesktop&) const = default;
};
// The notice for snoozed mail that came back: one gives "È l'ora della mail di <sender>", several
// "<n> mail posticipate sono tornate"; the text is the first one's subject and the click opens the
// first one's folder. Nothing when none came back.
[[nodiscard]] std::optional<VelAvvisoDesktop> VelAvvisoRisvegli(const std::vector<VelRisveglio>& tornate);
// The payload of a mail notice ("posta:" and the folder path).
std::string VelPayloadPosta(std::string_view cartella);
// The folder of a mail notice's payload; nothing for any other payload (reminder keys).
[[nodiscard]] std::optional<std::string> VelCartellaDaPayload(std::string_view payload);

// ---- one pass at a time ----
// A flag that lets one holder in at a time and never waits: the calendar pass, started by the
// timer, the fetch key or an account change, runs once even when asked again meanwhile.
class VelPassoUnico {
 public:
  // True when this caller may run; it must call Fine when done.
  [[nodiscard]] bool Prova() { return !occupato_.exchange(true); }
  void Fine() { occupato_.store(false); }
  bool Occupato() const { return occupato_.load(); }

 private:
  std::atomic<bool> occupato_{false};
};

// ---- work the installer must not cut ----
// A process-wide list of running operations that must end before the program is replaced (a
// backup, an import copy, an archive or index job): each registers while it runs. Any thread.
class VelLavoriInCorso {
 public:
  // Registered from construction to destruction.
  class Biglietto {
   public:
    explicit Biglietto(std::string nome);
    ~Biglietto();
    Biglietto(const Biglietto&) = delete;
    Biglietto& operator=(const Biglietto&) = delete;

   private:
    uint64_t id_;
  };
  // The names of the operations running now, oldest first.
  static std::vector<std::string> Attivi();
};

// ---- import proposals ----
// The findings of a Thunderbird profile, each only when above 0: accounts, contacts, then mail
// folders with their size text, joined by ", ".
std::string VelTrovatiThunderbird(int64_t account, int64_t contatti, int64_t cartelle, const std::string& dimensione);
// The findings of an Outlook data file: mail, then contacts.
std::string VelTrovatiOutlook(int64_t mail, int64_t contatti);

// ---- feed and newsgroup entries of the folder menu ----
struct VelVociFeedNews {
  bool AggiungiFeed = false;
  bool AggiornaFeed = false;
  bool SmettiDiSeguire = false;
  bool ScriviNelGruppo = false;
  bool AggiornaGruppi = false;
  bool DisiscrivitiGruppo = false;
  bool operator==(const VelVociFeedNews&) const = default;
};
// Which entries a folder row shows: the feeds' root "RSS" (any letter case), a feed's folder, a
// newsgroup's folder, or none of them.
VelVociFeedNews VelVociPerCartella(std::string_view percorso, bool haFeed, bool haGruppo);
// Whether a path is the feeds' root.
bool VelRadiceFeed(std::string_view percorso);
