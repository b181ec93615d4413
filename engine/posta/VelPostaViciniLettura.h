#pragma once
// Engine object: the narrow interfaces it fills for the families of storage and the catalogue,
// reading and search, each handing the call to the engine object's member (and so, for a member of
// a family, to that family). Included where the engine object is built and destroyed.

#include "engine/posta/IVelViciniCatalogo.h"
#include "engine/posta/IVelViciniLettura.h"
#include "engine/posta/IVelViciniRicerca.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaCatalogo.h"
#include "engine/posta/VelPostaLettura.h"
#include "engine/posta/VelPostaRicerca.h"

struct VelPosta::ViciniCatalogo final : IVelViciniCatalogo {
  explicit ViciniCatalogo(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  AccountPtr AccountDiRadice(const std::string& radice) override { return p.AccountDiRadice(radice); }
  std::optional<std::string> UsoCartellaAccount(const std::string& cartella) override {
    // The special-folder family's answer when it is wired, else the account's chosen folders and
    // the usual names.
    if (p.UsoPer) return p.UsoPer(cartella);
    const std::string radice = VelPosta::RadiceAccount(cartella);
    for (const auto& u : VelPosta::UsiSpeciali())
      if (p.CartellaSpecialeDi(radice, u) == cartella) return u;
    return std::nullopt;
  }
  void DimenticaAnnullabile() override {
    if (p.DimenticaAnnullabile) p.DimenticaAnnullabile();
  }
  std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st) override {
    return p.SospendiSincronizzazione(st);
  }
  void DimenticaFeed() override { p.DimenticaFeed(); }
  void DimenticaGruppi() override { p.DimenticaGruppi(); }
  void DimenticaOrigine(const std::string& origine) override {
    if (p.DimenticaOrigine) p.DimenticaOrigine(origine);
  }
  VelPosta& p;
};

struct VelPosta::ViciniRicerca final : IVelViciniRicerca {
  explicit ViciniRicerca(VelPosta& posta) : p(posta) {}
  bool Posticipata(int32_t id) override { return p.PosticipataPer && p.PosticipataPer(id); }
  int32_t QuantePosticipate() override { return p.QuantePosticipate(); }
  std::vector<VelCartellaVista> Cartelle() override { return p.Cartelle(); }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st) override {
    return p.SospendiSincronizzazione(st);
  }
  VelPosta& p;
};

struct VelPosta::ViciniLettura final : IVelViciniLettura {
  explicit ViciniLettura(VelPosta& posta) : p(posta) {}
  std::optional<VelInvito> InvitoDi(int32_t id, const WMailMessage& messaggio) override {
    if (!p.InvitoPer) return std::nullopt;
    return p.InvitoPer(id, messaggio);
  }
  std::optional<std::string> GruppiDi(const WMailMessage& messaggio, const std::string& cartella) override {
    if (!p.GruppiPer) return std::nullopt;
    return p.GruppiPer(messaggio, cartella);
  }
  std::vector<WMailAvvisoMittente> SospettiMittente(const WMailMessage& messaggio) override {
    return p.SospettiMittente(messaggio);
  }
  std::vector<std::string> TestiAvvisi(const WMailMessage& messaggio,
                                       const std::vector<WMailAvvisoMittente>& sospetti) override {
    return p.TestiAvvisi(messaggio, sospetti);
  }
  std::optional<VelDisiscrizione> Disiscrizione(const WMailMessage& messaggio) override {
    return VelPosta::Disiscrizione(messaggio);
  }
  VelPosta& p;
};
