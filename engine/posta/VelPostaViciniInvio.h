/*
 * Gives the POP3, sign-in, composing, sending and accounts families what they need from the engine
 * object without showing them the whole of it. Most calls go straight through p; the exceptions
 * are SalvaRinnovo, which works inside the account list's change operation, Apri, which reduces an
 * opened message to two values, and the news calls, which depend on a hook that may be unset. The
 * adapters own nothing and keep only the reference p, so the engine object must outlive them.
 * Async members that return a value return it directly and not as a future, so the caller waits
 * for it.
 */
#pragma once
// Engine object: the narrow interfaces it fills for the families of POP3, sign-in, composing,
// sending and accounts, each handing the call to the engine object's member (and so, for a member
// of a family, to that family). Included where the engine object is built and destroyed.

#include <algorithm>

#include "engine/posta/IVelViciniAccesso.h"
#include "engine/posta/IVelViciniAccount.h"
#include "engine/posta/IVelViciniComponi.h"
#include "engine/posta/IVelViciniInvio.h"
#include "engine/posta/IVelViciniPop.h"
#include "engine/posta/VelCasella.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaAccesso.h"
#include "engine/posta/VelPostaAccount.h"
#include "engine/posta/VelPostaComponi.h"
#include "engine/posta/VelPostaInvio.h"
#include "engine/posta/VelPostaPop.h"
#include "foundation/app/IVelSegreti.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/protocols/smtp/WSmtpClient.h"

// The family gets its client and its sign-in from the engine object separately: NuovoClientPop
// passes ownership to the caller, and AutenticaPopAsync then works on that client by reference, so
// the caller must keep it alive during the call.
struct VelPosta::ViciniPop final : IVelViciniPop {
  explicit ViciniPop(VelPosta& posta) : p(posta) {}
  std::unique_ptr<WPop3Client> NuovoClientPop(const VelAccount& account) override { return p.NuovoClientPop(account); }
  void AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                         std::stop_token st) override {
    p.AutenticaPopAsync(client, account, segreto, st);
  }
  bool ErroreDiRete(const WErrore& errore) override { return VelPosta::ErroreDiRete(errore); }
  std::string Spiega(const WErrore& errore, const VelAccount& account) override { return p.Spiega(errore, account); }
  void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) override {
    p.SegnaProblema(account, testo);
  }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  VelPosta& p;
};

// Sign-in reaches the account list in two ways: Salva takes a whole account with its secret, while
// SalvaRinnovo replaces only the secret of an account that is already listed.
struct VelPosta::ViciniAccesso final : IVelViciniAccesso {
  explicit ViciniAccesso(VelPosta& posta) : p(posta) {}
  std::optional<std::string> IndirizzoGiaConfigurato(const VelAccount& account) override {
    return p.IndirizzoGiaConfigurato(account);
  }
  std::optional<std::string> VerificaAsync(const VelAccount& account, const std::string& segreto,
                                           std::stop_token st) override {
    return p.VerificaAsync(account, segreto, st);
  }
  void Salva(const VelAccount& account, const std::string& segreto) override { p.Salva(account, segreto); }
  // Returns whether the account was still listed. The result of Cambia cannot tell, since the
  // callback returns false in both cases, so trovato carries the answer out.
  bool SalvaRinnovo(const std::string& idAccount, const std::string& rinnovo) override {
    // Under the account lock, so that an account removed meanwhile gets no secret back.
    bool trovato = false;
    p.elenco_->Cambia([&](std::vector<AccountPtr>& lista) {
      // The id is looked up in the current list, not in a snapshot the caller may have held since
      // before the account was removed.
      auto it = std::find_if(lista.begin(), lista.end(), [&](const AccountPtr& a) { return a->Id == idAccount; });
      if (it == lista.end()) return false;
      // The key comes from the listed account. As trovato is set only after this returns, an
      // exception here cannot pass for a stored secret.
      p.segreti_.Salva((*it)->ChiaveSegreto(), rinnovo);
      trovato = true;
      return false;  // the list stays as it is
    });
    return trovato;
  }
  VelPosta& p;
};

// Composing can find its account by id, by folder or from the message being answered or opened,
// each through a different member of the engine object; all three give a shared snapshot, not a
// copy to change.
struct VelPosta::ViciniComponi final : IVelViciniComponi {
  explicit ViciniComponi(VelPosta& posta) : p(posta) {}
  AccountPtr AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  AccountPtr AccountPer(const std::optional<std::string>& cartella) override { return p.AccountPer(cartella); }
  AccountPtr AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) override {
    return p.AccountDelMessaggio(cartella, m);
  }
  std::pair<std::string, std::string> Firme() override { return p.Firme(); }
  // Passes on only the message and whether it was encrypted; the rest of VelPosta::Aperto is
  // dropped here, so composing does not depend on its layout.
  Aperto Apri(int32_t id) override {
    VelPosta::Aperto a = p.Apri(id);
    // Sicurezza may be absent; such a message counts as not encrypted.
    const bool cifrato = a.Sicurezza && a.Sicurezza->Cifrato;
    return {std::move(a.Messaggio), cifrato};
  }
  // Tests the same hook that ViciniInvio::PubblicaNews calls, so composing can know beforehand
  // whether publishing would give a result.
  bool NewsDisponibili() override { return static_cast<bool>(p.InviaNews); }
  VelPosta& p;
};

// Serves three ways of sending: SMTP, where the family drives a client itself, and JMAP and Graph,
// where one call does the sending. The IMAP client and CartellaSpecialeDi are there beside them
// for work on the server's folders.
struct VelPosta::ViciniInvio final : IVelViciniInvio {
  explicit ViciniInvio(VelPosta& posta) : p(posta) {}
  AccountPtr AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  std::vector<AccountPtr> Account() override { return p.Account(); }
  std::optional<std::string> Controlla(const VelBozza& bozza) override { return p.Controlla(bozza); }
  VelMessaggioComposto Componi(const VelBozza& bozza, bool perCopia) override { return p.Componi(bozza, perCopia); }
  // An empty result means that no news hook is set, so nothing was published; otherwise the hook's
  // own outcome is returned. The draft is not const, so the hook may change it.
  std::optional<VelRisultatoInvio> PubblicaNews(VelBozza& bozza, std::stop_token st) override {
    if (!p.InviaNews) return std::nullopt;
    return p.InviaNews(bozza, st);
  }
  void TogliBozza(VelBozza& bozza) override { p.TogliBozza(bozza); }
  // Always passes true, so this interface offers no way to ask for the opposite change. The
  // mailbox object is fetched at each call and no pointer to it is kept.
  void Segna(int32_t id, WMailFlags flag) override { p.Casella()->CambiaFlag(id, flag, true); }
  void InviaAzioniAsync(std::stop_token st) override { p.InviaAzioniAsync(st); }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    return p.CartellaSpecialeDi(radice, uso);
  }
  // Sender and recipients travel apart from the message data here, so they need not agree with its
  // headers. primaDellInvio is passed on by reference and must stay valid for the whole call.
  void SpedisciJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& mittente,
                         const std::vector<std::string>& destinatari, const std::string& dati, std::stop_token st,
                         const std::function<void()>& primaDellInvio) override {
    p.SpedisciJmapAsync(account, segreto, mittente, destinatari, dati, st, primaDellInvio);
  }
  // Unlike the JMAP call it takes no sender or recipients, so those that matter have to be found
  // in dati or in the account.
  void SpedisciGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                          std::stop_token st, const std::function<void()>& primaDellInvio) override {
    p.SpedisciGraphAsync(account, segreto, dati, st, primaDellInvio);
  }
  // Takes the stop token as well as the error, unlike ErroreDiRete in the other adapters, so the
  // verdict can also depend on whether a stop was asked for.
  bool ErroreRemoto(const WErrore& errore, std::stop_token st) override { return VelPosta::ErroreRemoto(errore, st); }
  // The host is given apart from the account, so the caller can try one that differs from the
  // account's own; ControllaChiaro takes it the same way and should be given the same host.
  std::unique_ptr<WSmtpClient> NuovoClientSmtp(const VelAccount& account, const std::string& host) override {
    return p.NuovoClientSmtp(account, host);
  }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) override { return p.NuovoClient(account); }
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                      std::stop_token st) override {
    p.AutenticaAsync(client, account, segreto, st);
  }
  void ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) override {
    p.ControllaChiaro(account, sicurezza, host);
  }
  std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) override {
    return p.TokenAccessoAsync(account, rinnovo, st);
  }
  void DimenticaAccesso(const VelAccount& account) override { p.DimenticaAccesso(account); }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  void SegnaProblemaInvio(const std::optional<std::string>& testo) override { p.SegnaProblemaInvio(testo); }
  VelPosta& p;
};

// POP3, Graph and JMAP are each verified by one call, while for IMAP the family gets a client and
// the sign-in call and has to carry out the steps itself.
struct VelPosta::ViciniAccount final : IVelViciniAccount {
  explicit ViciniAccount(VelPosta& posta) : p(posta) {}
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) override { return p.NuovoClient(account); }
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                      std::stop_token st) override {
    p.AutenticaAsync(client, account, segreto, st);
  }
  bool ErroreDiRete(const WErrore& errore) override { return VelPosta::ErroreDiRete(errore); }
  std::string Spiega(const WErrore& errore, const VelAccount& account) override { return p.Spiega(errore, account); }
  std::optional<std::string> VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                              std::stop_token st) override {
    return p.VerificaPopAsync(account, segreto, st);
  }
  std::optional<std::string> VerificaGraphAsync(const VelAccount& account, const std::string& segreto,
                                                std::stop_token st) override {
    return p.VerificaGraphAsync(account, segreto, st);
  }
  std::optional<std::string> VerificaJmapAsync(const VelAccount& account, const std::string& segreto,
                                               std::stop_token st) override {
    return p.VerificaJmapAsync(account, segreto, st);
  }
  // The caller owns the returned object and decides how long it lives.
  std::unique_ptr<VelSospensione> SospendiSincronizzazione() override { return p.SospendiSincronizzazione(); }
  VelPosta& p;
};
