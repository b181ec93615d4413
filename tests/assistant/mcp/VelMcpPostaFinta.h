/*
 * Answers mail calls from public fields that a test fills in, and records searches, saved drafts
 * and sends for the test to inspect afterwards. The two sides are not linked: saving or sending a
 * draft changes no folder, row or opened message. One mutex guards all this state, and results are
 * scripted before the call that should return them.
 */
#pragma once
// An in-memory mail engine for the assistant server's tests and fuzz target: a folder tree, rows,
// opened messages, reply drafts and accounts set by the test, and the drafts saved and the mails
// sent recorded with a scripted outcome. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/mcp/IVelMcpPosta.h"
#include "foundation/base/WErrore.h"

namespace velmcpprova {

class PostaFinta : public IVelMcpPosta {
 public:
  std::vector<VelCartellaVista> Cartelle() override {
    std::lock_guard lk(m);
    ++chiamate;
    return alberi;
  }
  std::vector<RigaMessaggio> Messaggi(const std::string& cartella) override {
    std::lock_guard lk(m);
    ++chiamate;
    auto it = righe.find(cartella);
    // An unknown folder gives an empty list, while an unknown id in Leggi or Rispondi throws
    // WNonTrovato.
    return it == righe.end() ? std::vector<RigaMessaggio>{} : it->second;
  }
  VelEsitoRicerca Cerca(std::string_view testo, int32_t quante, std::stop_token) override {
    std::lock_guard lk(m);
    ++chiamate;
    ricerche.emplace_back(testo, quante);
    VelEsitoRicerca e = esitoRicerca;
    // Trims only the copy: with 5 scripted rows and quante 3, the caller gets 3 rows, the other
    // result fields stay as scripted, and esitoRicerca keeps its 5.
    if (static_cast<int32_t>(e.Righe.size()) > quante) e.Righe.resize(static_cast<size_t>(quante));
    return e;
  }
  std::shared_ptr<VelMessaggioVista> Leggi(int32_t id) override {
    std::lock_guard lk(m);
    ++chiamate;
    auto it = viste.find(id);
    if (it == viste.end()) throw WNonTrovato("mail " + std::to_string(id) + " non in archivio");
    // Hands out the stored object itself, so a caller's change to it shows in later reads.
    return it->second;
  }
  VelBozza Rispondi(int32_t id, bool tutti) override {
    std::lock_guard lk(m);
    ++chiamate;
    auto it = risposte.find(id);
    if (it == risposte.end()) throw WNonTrovato("mail " + std::to_string(id));
    VelBozza b = it->second;
    // Replaces the scripted Cc, even with an empty string; a plain reply keeps the one in
    // risposte.
    if (tutti) b.Cc = ccRispostaATutti;
    return b;
  }
  VelBozza NuovaBozza() override {
    std::lock_guard lk(m);
    ++chiamate;
    VelBozza b;
    // Reads the field directly because m is already held and not recursive: calling Account() here
    // would deadlock. The first active account in insertion order wins; with none, AccountId keeps
    // its default.
    for (const auto& a : account)
      if (a->Attivo) {
        b.AccountId = a->Id;
        break;
      }
    b.Testo = firma;
    return b;
  }
  std::vector<std::shared_ptr<const VelAccount>> Account() override {
    std::lock_guard lk(m);
    // Not counted in chiamate, unlike the other engine calls.
    return account;
  }
  std::optional<std::string> SalvaBozzaAsync(VelBozza& bozza, std::stop_token) override {
    std::lock_guard lk(m);
    ++chiamate;
    // A scripted failure is counted but leaves bozzeSalvate untouched, and it repeats until the
    // test resets erroreBozza.
    if (erroreBozza) return erroreBozza;
    bozzeSalvate.push_back(bozza);
    return std::nullopt;
  }
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token) override {
    std::lock_guard lk(m);
    ++chiamate;
    // Recorded whatever esitoInvio says, so Inviate() counts attempts, including those scripted to
    // fail.
    inviate.push_back(bozza);
    return esitoInvio;
  }

  void AggiungiAccount(const std::string& id, const std::string& indirizzo, bool attivo) {
    VelAccount a;
    a.Id = id;
    a.Indirizzo = indirizzo;
    a.Attivo = attivo;
    std::lock_guard lk(m);
    account.push_back(std::make_shared<const VelAccount>(std::move(a)));
  }
  size_t Inviate() {
    std::lock_guard lk(m);
    return inviate.size();
  }
  int Chiamate() {
    std::lock_guard lk(m);
    return chiamate;
  }

  // Not recursive; a test touching the fields while another thread uses the engine must hold it,
  // and release it before calling any method here.
  std::mutex m;
  std::vector<VelCartellaVista> alberi;
  std::map<std::string, std::vector<RigaMessaggio>> righe;
  VelEsitoRicerca esitoRicerca;
  std::vector<std::pair<std::string, int32_t>> ricerche;
  std::map<int32_t, std::shared_ptr<VelMessaggioVista>> viste;
  std::map<int32_t, VelBozza> risposte;
  std::string ccRispostaATutti;
  std::string firma = "\n\n-- \nFirma";
  std::vector<std::shared_ptr<const VelAccount>> account;
  std::optional<std::string> erroreBozza;
  std::vector<VelBozza> bozzeSalvate;
  VelRisultatoInvio esitoInvio{VelEsitoInvio::Inviato, "", std::nullopt, std::nullopt};
  std::vector<VelBozza> inviate;
  int chiamate = 0;
};

}  // namespace velmcpprova
