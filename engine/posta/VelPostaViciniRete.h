/*
 * Puts small adapters between the engine object and its network families, so that each family sees
 * only the calls it needs. Every adapter is nested in VelPosta, which gives it access to private
 * members, and keeps a plain reference to the engine object, which must therefore outlive it.
 * Control runs from a family through its interface into the engine object, and often on to another
 * family, as when listening asks for a client or a token. Most methods only forward; saving an
 * accepted certificate, starting a pass and looking up special folders involve an extra step or
 * choice.
 */
#pragma once
// Engine object: the narrow interfaces it fills for the families of certificates and problem
// texts, connections, IDLE listening and JMAP and Graph accounts (their id maps need none), each
// handing the call to the engine object's member (and so, for a member of a family, to that
// family). Included where the engine object is built and destroyed.

#include <algorithm>

#include "engine/posta/IVelModificheGiro.h"
#include "engine/posta/IVelViciniAscolto.h"
#include "engine/posta/IVelViciniConnessioni.h"
#include "engine/posta/IVelViciniProblemi.h"
#include "engine/posta/IVelViciniRemoto.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaAscolto.h"
#include "engine/posta/VelPostaConnessioni.h"
#include "engine/posta/VelPostaMappeRemote.h"
#include "engine/posta/VelPostaProblemi.h"
#include "engine/posta/VelPostaRemoto.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/protocols/smtp/WSmtpClient.h"

struct VelPosta::ViciniProblemi final : IVelViciniProblemi {
  explicit ViciniProblemi(VelPosta& posta) : p(posta) {}
  std::shared_ptr<const VelAccount> AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  void SalvaCertificatoAccettato(const std::string& idAccount, const std::string& host,
                                 const std::string& impronta) override {
    // The lambda works on the list it is handed and reports whether it changed it: false, with
    // nothing touched, when no account has this Id, and true once the entry has been replaced.
    p.elenco_->Cambia([&](std::vector<AccountPtr>& nuova) {
      auto it = std::find_if(nuova.begin(), nuova.end(), [&](const AccountPtr& a) { return a->Id == idAccount; });
      if (it == nuova.end()) return false;
      // Accounts are shared as pointers to const, so the stored one is never edited in place. A
      // copy takes the new fingerprint for the host and a fresh pointer replaces the list entry;
      // code still holding the old pointer keeps reading the old, unchanged account.
      VelAccount salvato = **it;
      salvato.CertificatiAccettati.Imposta(host, impronta);
      *it = std::make_shared<const VelAccount>(std::move(salvato));
      return true;
    });
  }
  std::string SpiegaOAuth(const std::string& messaggio) override { return VelPosta::SpiegaOAuth(messaggio); }
  VelPosta& p;
};

struct VelPosta::ViciniConnessioni final : IVelViciniConnessioni {
  explicit ViciniConnessioni(VelPosta& posta) : p(posta) {}
  WConvalidaCertificato Convalida(const VelAccount& account, const std::string& host) override {
    return p.Convalida(account, host);
  }
  std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) override {
    return p.TokenAccessoAsync(account, rinnovo, st);
  }
  void DimenticaAccesso(const VelAccount& account) override { p.DimenticaAccesso(account); }
  VelPosta& p;
};

struct VelPosta::ViciniAscolto final : IVelViciniAscolto {
  explicit ViciniAscolto(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) override { return p.NuovoClient(account); }
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                      std::stop_token st) override {
    p.AutenticaAsync(client, account, segreto, st);
  }
  bool ErroreDiRete(const WErrore& errore) override { return VelPosta::ErroreDiRete(errore); }
  void GiroAsync(std::stop_token st) override {
    // A pass supplied in the options takes the place of the engine's own, and the return keeps
    // both from running for one request. Both get the same stop token and the same second
    // argument.
    if (p.opzioni_.SincronizzaTuttoAsync) {
      p.opzioni_.SincronizzaTuttoAsync(st, true);
      return;
    }
    // The engine's own pass (synchronisation pass): on a busy gate it leaves the again mark.
    p.SincronizzaTuttoAsync(st, true);
  }
  VelPosta& p;
};

struct VelPosta::ViciniRemoto final : IVelViciniRemoto {
  explicit ViciniRemoto(VelPosta& posta) : p(posta) {}
  std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) override {
    return p.TokenAccessoAsync(account, rinnovo, st);
  }
  void DimenticaAccesso(const VelAccount& account) override { p.DimenticaAccesso(account); }
  std::string SpiegaOAuth(const std::string& messaggio) override { return VelPosta::SpiegaOAuth(messaggio); }
  std::shared_ptr<VelMappaRemota> Mappa(const VelAccount& account) override { return p.Mappa(account); }
  VelCartelleRemote Cartelle(const VelAccount& account) override { return p.Cartelle(account); }
  // Hands out the mutex itself without locking it: the caller takes the lock and holds it for as
  // long as its work on the folders needs.
  std::mutex& ScrittoreCartelle(const VelAccount& account) override { return p.ScrittoreCartelle(account); }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) override {
    p.SegnaProblema(account, testo);
  }
  void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) override {
    p.SegnaScartate(account, cartelle);
  }
  VelMappaSpeciali CartelleSpecialiDi(const std::string& radice) override {
    // The one lookup here that goes through the object returned by ModifichePerGiro() and not
    // through a member of the engine object itself.
    return p.ModifichePerGiro().CartelleSpecialiDi(radice);
  }
  VelPosta& p;
};
