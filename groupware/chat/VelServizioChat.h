#pragma once
// The part every chat service shares: the account file and list, the secrets, one connection loop
// per active account, the open conversations, the history and the chat-source members that only
// split keys. A service derives from it and supplies its account type, its protocol client and the
// steps of its loop (Passi).
//
// Locks: one re-entrant service lock guards the account list (records included), the connection
// map and the open conversations; nothing that blocks on the network runs under it. The history has
// its own lock. Stopping a connection (up to 2 s for the leave) always happens outside the lock.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelLog.h"
#include "foundation/base/WAttesa.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordChat.h"
#include "groupware/chat/IVelFonteChat.h"
#include "groupware/chat/VelCronologiaChat.h"

template <class TAccount, class TClient>
class VelServizioChat : public IVelFonteChat {
 public:
  using Collegamento = VelCollegamentoChat<TClient>;

  ~VelServizioChat() override = default;

  // Settings read when a connection starts (tests shorten them).
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(30)};
  std::function<void(const std::string&)> Registro;                   // log lines; unset: the application log
  std::function<bool(std::stop_token, std::chrono::seconds)> Attesa;  // unset: a real wait
  std::function<int64_t()> Adesso;                                    // UTC ticks; unset: the system clock

  WEvento<>& Cambiato() override { return cambiato_; }
  const std::string& Prefisso() const override { return prefisso_; }

  std::vector<VelMessaggioChat> Messaggi(const std::string& chiave) override {
    std::string id, conversazione;
    if (!DaChiave(chiave, id, conversazione)) return {};
    return cronologia_.Messaggi(id, conversazione, 500);
  }
  bool SegnaLetta(const std::string& chiave) override {
    std::string id, conversazione;
    if (!DaChiave(chiave, id, conversazione)) return false;
    bool r = cronologia_.SegnaLetta(id, conversazione);
    if (r) cambiato_.Solleva();
    return r;
  }

  // Stops every connection, all at once (each leave bounded by 2 s).
  void Dispose() override {
    std::vector<std::unique_ptr<Collegamento>> tutti;
    {
      std::lock_guard lk(m_);
      for (auto& [id, c] : collegamenti_) tutti.push_back(std::move(c));
      collegamenti_.clear();
    }
    std::vector<std::thread> fermi;
    for (auto& c : tutti) fermi.emplace_back([&c] { c->Ferma(); });
    for (auto& t : fermi) t.join();
  }

  // The account file, read again.
  std::vector<TAccount> Leggi() { return Carica(File()); }
  // Writes the whole account list.
  void Scrivi() {
    std::lock_guard lk(m_);
    std::vector<TAccount> lista;
    for (const auto& a : account_) lista.push_back(*a);
    VelFileChat::Scrivi(File(), lista);
  }
  // A copy of the account list (the records are shared with the loops).
  std::vector<std::shared_ptr<TAccount>> Account() {
    std::lock_guard lk(m_);
    return account_;
  }
  VelStatoIrc Stato(const std::string& id) {
    std::lock_guard lk(m_);
    auto it = collegamenti_.find(id);
    return it == collegamenti_.end() ? VelStatoIrc{} : it->second->Stato();
  }
  std::shared_ptr<TClient> Client(const std::string& id) {
    std::lock_guard lk(m_);
    auto it = collegamenti_.find(id);
    return it == collegamenti_.end() ? nullptr : it->second->Client();
  }
  std::shared_ptr<TAccount> DaId(const std::string& id) {
    std::lock_guard lk(m_);
    for (const auto& a : account_)
      if (a->Id == id) return a;
    return nullptr;
  }
  // A copy of an account record taken under the lock.
  std::optional<TAccount> Copia(const std::string& id) {
    std::lock_guard lk(m_);
    for (const auto& a : account_)
      if (a->Id == id) return *a;
    return std::nullopt;
  }
  [[nodiscard]] bool DaChiave(const std::string& chiave, std::string& id, std::string& conversazione) const {
    return VelChiaveChat::Dividi(prefisso_, chiave, id, conversazione);
  }
  void AvviaTutti() {
    for (const auto& a : Account())
      if (a->Attivo) Avvia(a);
  }
  void Avvia(const std::shared_ptr<TAccount>& account) {
    std::lock_guard lk(m_);
    if (collegamenti_.count(account->Id)) return;
    typename Collegamento::Passi p = Passi(account);
    p.Cambiato = [this] { cambiato_.Solleva(); };
    p.Log = [this](const std::string& r) { Log(r); };
    p.Attendi = [this](std::stop_token st, std::chrono::seconds d) { return Attesa ? Attesa(st, d) : WDormi(st, d); };
    auto c = std::make_unique<Collegamento>(std::move(p));
    Collegamento* grezzo = c.get();
    collegamenti_[account->Id] = std::move(c);
    grezzo->Parti();
  }
  void Ferma(const std::string& id) {
    std::unique_ptr<Collegamento> c;
    {
      std::lock_guard lk(m_);
      auto it = collegamenti_.find(id);
      if (it == collegamenti_.end()) return;
      c = std::move(it->second);
      collegamenti_.erase(it);
    }
    c->Ferma();
  }

  VelCronologiaChat& Cronologia() { return cronologia_; }

 protected:
  VelServizioChat(std::filesystem::path cartella, IVelSegreti& segreti, std::string prefisso, std::string file)
      : prefisso_(std::move(prefisso)),
        cartella_(std::move(cartella)),
        file_(std::move(file)),
        segreti_(segreti),
        cronologia_(cartella_) {
    for (auto& a : Leggi()) account_.push_back(std::make_shared<TAccount>(std::move(a)));
  }

  // The steps of one account's loop (Apri, NomeCollegato, Entra, Ricevi, Congeda, Chiudi, Etichetta).
  virtual typename Collegamento::Passi Passi(const std::shared_ptr<TAccount>& account) = 0;

  // Puts the record in place of the account with the same Id (or appends it), writes the file,
  // restarts the connection and raises Cambiato: the end of every save.
  void Sostituisci(const TAccount& record) {
    auto nuovo = std::make_shared<TAccount>(record);
    {
      std::lock_guard lk(m_);
      auto it = std::find_if(account_.begin(), account_.end(), [&](const auto& a) { return a->Id == record.Id; });
      if (it != account_.end())
        *it = nuovo;
      else
        account_.push_back(nuovo);
      Scrivi();
    }
    Ferma(record.Id);
    if (record.Attivo) Avvia(nuovo);
    cambiato_.Solleva();
  }
  // Stops and removes an account and its secret; the history stays.
  void Togli(const std::string& id, const std::string& chiaveSegreto) {
    Ferma(id);
    {
      std::lock_guard lk(m_);
      account_.erase(std::remove_if(account_.begin(), account_.end(), [&](const auto& a) { return a->Id == id; }),
                     account_.end());
    }
    segreti_.Elimina(chiaveSegreto);
    Scrivi();
    cambiato_.Solleva();
  }

  void Log(const std::string& riga) {
    if (Registro)
      Registro(riga);
    else
      VelLog::Info(riga);
  }
  int64_t Ora() { return Adesso ? Adesso() : WDataOra::AdessoUtc().Ticks; }
  std::filesystem::path File() const { return cartella_ / file_; }

  std::string prefisso_;
  std::filesystem::path cartella_;
  std::string file_;
  IVelSegreti& segreti_;
  std::recursive_mutex m_;
  std::vector<std::shared_ptr<TAccount>> account_;
  std::map<std::string, std::unique_ptr<Collegamento>> collegamenti_;
  VelCronologiaChat cronologia_;
  WEvento<> cambiato_;

 private:
  static std::vector<TAccount> Carica(const std::filesystem::path& p) {
    if constexpr (std::is_same_v<TAccount, VelServerIrc>)
      return VelFileChat::LeggiIrc(p);
    else if constexpr (std::is_same_v<TAccount, VelAccountXmpp>)
      return VelFileChat::LeggiXmpp(p);
    else if constexpr (std::is_same_v<TAccount, VelAccountMatrix>)
      return VelFileChat::LeggiMatrix(p);
    else
      return VelFileChat::LeggiTeams(p);
  }
};
