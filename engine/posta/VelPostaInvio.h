#pragma once
// Engine family: sending and the outbox.
// Owns the one door through which outgoing mail leaves the engine (delivered at once, or parked in
// the outbox), delivery over SMTP, JMAP or Microsoft Graph, the Sent copy and the answered or
// forwarded mark, and the outbox "<archive>/.wmail/uscita": one "<base>.eml" and "<base>.json" pair
// per waiting message, with its markers "<base>.invio" (a delivery under way) and
// "<base>.interrotto" (held for the user).
// Lock: no lock of its own; its state is the outbox folder. The outbox gate (held by the engine
// object for its callers) lets one outbox pass, withdrawal or send-now run at a time; it is never
// held across an event.
// Core parts used: the archive (its folders and store), the secret store, the engine's clock, the
// PostaCambiata event (raised with no lock held), the send-delay setting, the outbox gate and the
// hook run between an item's two writes; its neighbours through IVelViciniInvio.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelCancello.h"
#include "engine/posta/VelInvio.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordUscita.h"
#include "mail/archive/WMailRecord.h"

class IVelSegreti;
class IVelViciniInvio;
class WErrore;
class WMailStore;
class WOrologio;
struct WMailAddress;

class VelPostaInvio {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    IVelSegreti& Segreti;
    const WOrologio& Orologio;
    WEvento<>& PostaCambiata;
    // The send delay in seconds (0: at once), read at every send.
    const std::atomic<int32_t>& RitardoInvio;
    VelCancello& CancelloUscita;
    // Runs between the ".eml" and the ".json" writes of MettiInUscita when set.
    const std::function<void(const std::filesystem::path&)>& DopoEmlUscita;
  };
  VelPostaInvio(Nucleo nucleo, IVelViciniInvio& vicini);
  VelPostaInvio(const VelPostaInvio&) = delete;
  VelPostaInvio& operator=(const VelPostaInvio&) = delete;

  // Folders of an account (the drafts use them too).
  std::string RadiceDi(const VelAccount& account);
  std::optional<std::string> CartellaSpecialeAccount(const VelAccount& account, const std::string& uso);
  uint32_t AggiungiImap(const VelAccount& account, const std::string& segreto, const std::string& cartella,
                        const std::string& dati, WMailFlags flag, std::stop_token st);
  WMailRecord SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                              uint32_t uid, WMailFlags flag);

  // Sending. The draft's BozzaId is cleared once its stored copy is removed.
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st);
  VelRisultatoInvio InviaAsync(VelBozza& bozza, bool programmato, WDataOra quando, std::stop_token st);
  // Delivers one composed message. Once the server took it the message counts as delivered: the
  // Sent copy and the answered or forwarded mark are then best effort (logged), and a partial
  // refusal is raised only after them. `primaDellInvio`: see ConsegnaAsync.
  void SpedisciAsync(const VelInUscita& voce, const std::string& dati, std::stop_token st,
                     const std::function<void()>& primaDellInvio = {});
  void CopiaInInviataAsync(const VelAccount& account, const std::string& password, const std::string& dati,
                           std::stop_token st);
  static bool SalvaInviataDaSolo(const VelAccount& account);
  static VelBozza CopiaPerUscita(const VelBozza& bozza);

  // The outbox: "<archive>/.wmail/uscita", one ".eml" and ".json" pair per item.
  std::filesystem::path CartellaUscita() const;
  int32_t InUscita() const;
  // How many readable items wait under the account `idAccount`.
  int32_t InUscitaDi(const std::string& idAccount) const;
  // Parks a pair (".eml" first, then ".json", each atomic and synced); returns its base name.
  // `trattenuta`: held for the user from the start (its marker is written before the record, so no
  // pass can take it in between).
  std::string MettiInUscita(const VelInUscita& voce, const std::string& dati, bool trattenuta = false);
  // An item whose account is gone or switched off is never tried: each pass leaves it in place and
  // says why as the send problem (the outbox list gives the reason per row), until the item is
  // withdrawn, deleted or its account is back.
  // Sends what the outbox holds (the synchronisation pass calls it with `soloProgrammati` false):
  // 0 without outbox folder or when another pass holds the gate; else the number sent.
  int32_t InviaInUscitaAsync(std::stop_token st, bool soloProgrammati);
  int32_t GiroUscitaAsync(bool soloProgrammati, std::stop_token st);
  [[nodiscard]] static std::optional<VelInUscita> LeggiVoce(const std::filesystem::path& percorso);
  std::vector<VelVoceUscita> VociInUscita();
  static std::string Leggibile(const WMailAddress& indirizzo);
  static int PrimaAPartire(const VelVoceUscita& a, const VelVoceUscita& b);
  // Withdraws an item back into a draft; nothing when its record cannot be read.
  std::optional<VelBozza> Ritira(const std::string& coda, std::stop_token st = {});
  static VelBozza BozzaDa(const VelInUscita& voce, const std::filesystem::path& percorsoEml);
  // Makes the item due (and releases it from a refusal or an interrupted send), then a full pass.
  int32_t InviaOraAsync(const std::string& coda, std::stop_token st);

 private:
  // `primaDellInvio` runs once, right before the first command of the transaction (MAIL FROM, the
  // JMAP submission, the Graph send): before it nothing can have reached a server as a message.
  void ConsegnaAsync(const VelAccount& account, const std::string& segreto, const VelInUscita& voce,
                     const std::string& dati, std::stop_token st, const std::function<void()>& primaDellInvio = {});
  void DopoConsegna(const VelAccount& account, const std::string& segreto, const VelInUscita& voce,
                    const std::string& dati, std::stop_token st);
  int32_t GiroUscita(bool soloProgrammati, const std::optional<std::string>& sbloccata, std::stop_token st);
  // Once a message went to some of its recipients and the server could not take it for the others
  // now: one outbox item for the others (held for the user for those who may have it already), a
  // copy that adds no Sent copy and no marks. Returns the text for the user.
  std::string AccodaRimasti(const VelInUscita& voce, const std::string& dati, const class WSmtpIncompleto& e);
  // A pair parked while its message is sent at once: removed once the outcome is known, or let go
  // from its hold, as a message waiting for the next pass.
  void TogliDaUscita(const std::string& coda);
  void LiberaInUscita(const std::string& coda);
  // Whether a failure of sending means that the server cannot be reached now (the message then
  // waits in the outbox). A cancellation the caller asked for is never one.
  bool ErroreDiRete(const WErrore& e, std::stop_token st);
  // Why the item cannot leave (its account gone or switched off), as the outbox row says it or, with
  // `perStato`, as the send problem says it; nothing when it may go.
  std::optional<std::string> Ferma(const VelInUscita& voce, bool perStato);
  // Shows or clears the send problem after a pass or a withdrawal: a delivery failure first, then an
  // item that cannot leave; a problem this family set for such an item goes once none is left.
  void DiciFermo(const std::optional<std::string>& guasto, const std::optional<std::string>& fermo, bool inviati);
  std::optional<std::string> PrimoFermo();

  Nucleo n_;
  IVelViciniInvio& vicini_;
  // The send problem last set for an item that cannot leave (to log it once, and to clear it).
  std::mutex fermoM_;
  std::optional<std::string> fermoDetto_;
};
