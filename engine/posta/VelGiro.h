#pragma once
// Parts of the synchronisation pass the engine object holds where the windows, the tests and the
// pass family all reach them: the pass tally, the cancellation source of the running pass, the log
// of offline actions a server refused, and the steps of the pass other parts provide. Part of the
// engine's shared core; each class is thread-safe on its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "foundation/schema/VelRecordAccount.h"

class WImapClient;

// The tally of one synchronisation pass: per folder (key: account Id, line feed, server folder
// name) the messages stored so far and their total. Thread-safe.
class VelAvanzamentoGiro {
 public:
  using Coppia = std::pair<int32_t, int32_t>;  // (done, total)
  static std::string Chiave(const std::string& idAccount, const std::string& cartella);
  void Azzera();
  // Records a folder's report (its done count never goes back; the total is replaced) and gives
  // the pass totals.
  Coppia Aggiorna(const std::string& chiave, int32_t fatti, int32_t totale);
  // Drops every folder of the account and gives the pass totals of what is left.
  Coppia TogliAccount(const std::string& idAccount);
  // Done and total summed over every folder (32-bit arithmetic).
  Coppia Somma() const;

 private:
  Coppia SommaSottoLock() const;
  mutable std::mutex m_;
  std::map<std::string, Coppia> cartelle_;
};

// Logs the offline actions a server refused while they are replayed outside a pass.
class VelAzioniScartate {
 public:
  explicit VelAzioniScartate(std::string indirizzo) : indirizzo_(std::move(indirizzo)) {}
  void Registra(const std::string& testo) const;

 private:
  std::string indirizzo_;
};

// A cancellation source that other threads may cancel while its owner (the running pass) runs;
// published, cancelled and withdrawn under its own lock, so a cancel that races with the owner's
// end is harmless.
class VelSorgenteAnnullamento {
 public:
  void Pubblica(std::shared_ptr<std::stop_source> sorgente);
  void Togli();
  // Asks the published source, if any, to stop.
  void Annulla();
  bool Presente() const;
  // Whether the published source, if any, was asked to stop.
  bool Richiesto() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<std::stop_source> sorgente_;
};

// Steps of the pass that other parts of the engine provide; each is plugged in where it is built
// (before the first pass), and a step without its function is skipped.
struct VelPassiGiro {
  // Forgets the cached special-folder maps.
  std::function<void()> DimenticaCartelleSpeciali;
  // Carries the account's labels to Gmail once, on the pass's signed-in connection.
  std::function<void(const VelAccount&, WImapClient&)> PortaEtichetteSuGmail;
  // Replays the offline action log outside the accounts' own replay.
  std::function<void(std::stop_token)> MandaAzioni;
  // One Microsoft Graph or JMAP account (account, secret, token).
  std::function<void(const VelAccount&, const std::string&, std::stop_token)> SincronizzaGraph;
  std::function<void(const VelAccount&, const std::string&, std::stop_token)> SincronizzaJmap;
};
