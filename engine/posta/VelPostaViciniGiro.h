#pragma once
// Engine object: the narrow interface it fills for the synchronisation pass family, handing each
// call to the engine object's member (and so, for a member of a family, to that family). Included
// where the engine object is built and destroyed.

#include "engine/posta/IVelViciniGiro.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaGiro.h"
#include "mail/protocols/imap/WImapClient.h"

struct VelPosta::ViciniGiro final : IVelViciniGiro {
  explicit ViciniGiro(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) override {
    p.SegnaProblema(account, testo);
  }
  void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) override {
    p.SegnaScartate(account, cartelle);
  }
  std::string Spiega(const WErrore& errore, const VelAccount& account) override { return p.Spiega(errore, account); }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) override { return p.NuovoClient(account); }
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                      std::stop_token st) override {
    p.AutenticaAsync(client, account, segreto, st);
  }
  bool ErroreDiRete(const WErrore& errore) override { return VelPosta::ErroreDiRete(errore); }
  void SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) override {
    p.SincronizzaPopAsync(account, segreto, st);
  }
  void InviaInUscitaAsync(std::stop_token st) override { p.InviaInUscitaAsync(st, false); }
  void InterrompiIndicizzazione() override { p.InterrompiIndicizzazione(); }
  VelPosta& p;
};
