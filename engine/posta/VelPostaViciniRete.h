#pragma once
// Engine object: the narrow interfaces it fills for the families of certificates and problem
// texts, connections and IDLE listening, each handing the call to the engine object's member (and
// so, for a member of a family, to that family). Included where the engine object is built and
// destroyed.

#include <algorithm>

#include "engine/posta/IVelViciniProblemi.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaProblemi.h"

struct VelPosta::ViciniProblemi final : IVelViciniProblemi {
  explicit ViciniProblemi(VelPosta& posta) : p(posta) {}
  std::shared_ptr<const VelAccount> AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  void SalvaCertificatoAccettato(const std::string& idAccount, const std::string& host,
                                 const std::string& impronta) override {
    std::lock_guard lk(p.accountM_);
    auto it =
        std::find_if(p.account_.begin(), p.account_.end(), [&](const AccountPtr& a) { return a->Id == idAccount; });
    if (it == p.account_.end()) return;
    VelAccount salvato = **it;
    salvato.CertificatiAccettati.Imposta(host, impronta);
    auto nuova = p.account_;
    nuova[static_cast<size_t>(it - p.account_.begin())] = std::make_shared<const VelAccount>(std::move(salvato));
    p.SostituisciSottoLock(std::move(nuova));
  }
  std::string SpiegaOAuth(const std::string& messaggio) override { return VelPosta::SpiegaOAuth(messaggio); }
  VelPosta& p;
};
