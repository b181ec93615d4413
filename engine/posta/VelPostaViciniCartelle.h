/*
 * Connects the families to each other through the engine object, so that none has to hold another.
 * A family calls its interface, the adapter calls a VelPosta member or one of its parts, and that
 * may lead into a second family. The adapters keep no state but the reference p, so the engine
 * object must outlive them. Work that depends on a hook of the engine object, such as
 * MandaAzioniRemote, is skipped when the hook is unset, except for CartellaRemota, which has its
 * own availability question.
 */
#pragma once
// Engine object: the narrow interfaces it fills for the families of special folders and labels,
// mailbox changes and folders, each handing the call to the engine object's member (and so, for a
// member of a family, to that family). Included where the engine object is built and destroyed.

#include <mutex>

#include "engine/posta/IVelModificheGiro.h"
#include "engine/posta/IVelViciniCartelle.h"
#include "engine/posta/IVelViciniModifiche.h"
#include "engine/posta/IVelViciniSpeciali.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaCartelle.h"
#include "engine/posta/VelPostaModifiche.h"
#include "engine/posta/VelPostaSpeciali.h"
#include "mail/protocols/imap/WImapClient.h"

// Nested in VelPosta, so it can use private parts such as elenco_ and modifiche_. They are looked
// up at each call and not at construction, so the adapter can be built before them, provided they
// exist by the first call that uses them.
struct VelPosta::ViciniSpeciali final : IVelViciniSpeciali {
  explicit ViciniSpeciali(VelPosta& posta) : p(posta) {}
  AccountPtr AccountDiRadice(const std::string& radice) override { return p.AccountDiRadice(radice); }
  // The result carries the callback's verdict back: ScegliCartellaSpeciale relies on false, when
  // no account has the root, to leave the cache and the event alone.
  bool CambiaAccount(const std::function<bool(std::vector<AccountPtr>&)>& cambia) override {
    return p.elenco_->Cambia(cambia);
  }
  VelInfoCartellaNodo InfoNodo(const std::filesystem::path& cartella) override { return p.InfoNodo(cartella); }
  std::vector<VelPrima> Fotografa(const std::vector<int32_t>& ids) override { return p.Fotografa(ids); }
  void Ricorda(const std::string& testo, const std::vector<VelPrima>& stato, bool spostamento) override {
    p.Ricorda(testo, stato, spostamento);
  }
  // Here the special folders family calls the mailbox changes family, which in turn reaches labels
  // through EtichetteGmail. The two depend on each other only through these interfaces.
  void AzioniEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                       const std::vector<std::string>& nuove, VelCodaAzioni& coda) override {
    p.modifiche_->AzioniEtichette(record, vecchie, nuove, coda);
  }
  VelPosta& p;
};

struct VelPosta::ViciniModifiche final : IVelViciniModifiche {
  explicit ViciniModifiche(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    return p.CartellaSpecialeDi(radice, uso);
  }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) override { return p.NuovoClient(account); }
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                      std::stop_token st) override {
    p.AutenticaAsync(client, account, segreto, st);
  }
  // Called on the class and not on p: the verdict depends on the error alone.
  bool ErroreDiRete(const WErrore& errore) override { return VelPosta::ErroreDiRete(errore); }
  std::string Spiega(const WErrore& errore, const VelAccount& account) override { return p.Spiega(errore, account); }
  void EtichetteGmail(WImapSync& sync) override { p.EtichetteGmail(sync); }
  void MandaAzioniRemote(const VelAccount& account, const std::string& segreto, std::stop_token st) override {
    // With no hook set the call returns as if done; the caller gets no sign that nothing was sent.
    if (p.MandaAzioniRemote) p.MandaAzioniRemote(account, segreto, st);
  }
  void AzioneScartata(const std::string& indirizzo, const std::string& testo) override {
    // Reached without p: the address alone picks the register that takes the text.
    AzioniScartate(indirizzo).Registra(testo);
  }
  void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) override {
    p.SegnaScartate(account, cartelle);
  }
  VelPosta& p;
};

struct VelPosta::ViciniCartelle final : IVelViciniCartelle {
  explicit ViciniCartelle(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  AccountPtr AccountDi(std::string_view percorso) override { return p.AccountDi(percorso); }
  std::optional<std::string> Problema(const std::string& idAccount) override { return p.Problema(idAccount); }
  // Takes folder entries the caller has already gathered, which spares the directory walk of
  // CartelleSpecialiDi; the resulting map also replaces the root's cached one.
  VelMappaSpeciali MappaSpeciali(const std::string& radice, const std::vector<VelVoceCartella>& voci) override {
    return p.MappaSpeciali(radice, voci);
  }
  void DimenticaCartelleSpeciali() override { p.DimenticaCartelleSpeciali(); }
  bool Posticipata(int32_t id) override { return p.Posticipata(id); }
  std::vector<RigaMessaggio> MessaggiPosticipati() override { return p.MessaggiPosticipati(); }
  void TestiDi(const WMailRecord& record, RigaMessaggio& riga) override { VelPosta::TestiDi(record, riga); }
  std::optional<std::string> SulServerAsync(const VelAccount& account,
                                            const std::function<void(WImapClient&, std::stop_token)>& operazione,
                                            std::stop_token st) override {
    return p.SulServerAsync(account, operazione, st);
  }
  void SpostaAzioni(const std::string& vecchia, const std::string& nuova) override { p.SpostaAzioni(vecchia, nuova); }
  // To be asked before CartellaRemotaAsync, which calls the same hook without testing it.
  bool CartelleRemoteDisponibili() override { return static_cast<bool>(p.CartellaRemota); }
  std::optional<std::string> CartellaRemotaAsync(const VelAccount& account, const std::optional<std::string>& padre,
                                                 const std::optional<std::string>& cartella,
                                                 const std::optional<std::string>& nome, std::stop_token st) override {
    // Needs the hook to be set. The result is handed back unchanged, so any text in it is the
    // hook's own.
    return p.CartellaRemota(account, padre, cartella, nome, st);
  }
  void RinominaCartelleRemote(const VelAccount& account, const std::string& vecchia, const std::string& nuova) override {
    // Without a hook the rename has no remote part, and the caller is not told.
    if (p.RinominaCartelleRemote) p.RinominaCartelleRemote(account, vecchia, nuova);
  }
  void GiroDopoCartella(std::stop_token st) override {
    if (p.GiroDopoCartella) p.GiroDopoCartella(st);
  }
  VelPosta& p;
};

// Joins members for mailbox changes, special folders and labels in one interface, so its user
// needs no tie to either family. EtichetteGmail leads to the same member as in ViciniModifiche, so
// a WImapSync is given the same label translation by either way.
struct VelPosta::ModificheGiro final : IVelModificheGiro {
  explicit ModificheGiro(VelPosta& posta) : p(posta) {}
  void InviaAzioniAsync(std::stop_token st) override { p.InviaAzioniAsync(st); }
  void MandaAzioniAsync(std::stop_token st) override { p.MandaAzioniAsync(st); }
  VelMappaSpeciali CartelleSpecialiDi(const std::string& radice) override { return p.CartelleSpecialiDi(radice); }
  void DimenticaCartelleSpeciali() override { p.DimenticaCartelleSpeciali(); }
  void EtichetteGmail(WImapSync& sync) override { p.EtichetteGmail(sync); }
  // The account is taken by non-const reference, while the listed snapshots are const, so the
  // caller has to pass a copy of its own.
  void PortaEtichetteSuGmail(VelAccount& account, WImapClient& client) override {
    p.PortaEtichetteSuGmail(account, client);
  }
  VelPosta& p;
};
