// Engine family: the synchronisation pass and the parallel download (the contract is in the
// header). Progress of the pass: the tally over every folder of every account, the status
// lines and progress events of each folder's reports, the throttled list reload, and the log of
// offline actions the server refused; and the folder synchronisation of one IMAP connection.

#include <chrono>
#include <vector>

#include "engine/posta/VelPostaGiro.h"
#include "engine/posta/IVelModificheGiro.h"
#include "engine/posta/IVelViciniGiro.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WLog.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

// ---------------------------------------------------------------------------------------------
// The tally

std::string VelAvanzamentoGiro::Chiave(const std::string& idAccount, const std::string& cartella) {
  return idAccount + '\n' + cartella;
}

void VelAvanzamentoGiro::Azzera() {
  std::lock_guard lk(m_);
  cartelle_.clear();
}

VelAvanzamentoGiro::Coppia VelAvanzamentoGiro::Aggiorna(const std::string& chiave, int32_t fatti,
                                                                      int32_t totale) {
  std::lock_guard lk(m_);
  auto it = cartelle_.find(chiave);
  // Connections share a folder's batches and may report out of order: done never goes back.
  if (it != cartelle_.end() && it->second.first > fatti) fatti = it->second.first;
  cartelle_[chiave] = {fatti, totale};
  return SommaSottoLock();
}

VelAvanzamentoGiro::Coppia VelAvanzamentoGiro::TogliAccount(const std::string& idAccount) {
  // The line feed belongs to the prefix: account "a1" must not take the folders of "a10".
  const std::string prefisso = idAccount + '\n';
  std::lock_guard lk(m_);
  for (auto it = cartelle_.lower_bound(prefisso); it != cartelle_.end() && it->first.starts_with(prefisso);)
    it = cartelle_.erase(it);
  return SommaSottoLock();
}

VelAvanzamentoGiro::Coppia VelAvanzamentoGiro::Somma() const {
  std::lock_guard lk(m_);
  return SommaSottoLock();
}

VelAvanzamentoGiro::Coppia VelAvanzamentoGiro::SommaSottoLock() const {
  // 32-bit sums that wrap instead of overflowing.
  uint32_t fatti = 0, totale = 0;
  for (const auto& [chiave, coppia] : cartelle_) {
    fatti += static_cast<uint32_t>(coppia.first);
    totale += static_cast<uint32_t>(coppia.second);
  }
  return {static_cast<int32_t>(fatti), static_cast<int32_t>(totale)};
}

// ---------------------------------------------------------------------------------------------
// Reports of one connection

void VelPostaGiro::AvanzamentoCartella::Aggiorna(const std::string& cartella, int32_t fatti, int32_t totale) {
  giro_.vicini_.Notifica(indirizzo_ + ": " + cartella + " " + std::to_string(fatti) + "/" + std::to_string(totale));
  const auto [somma, tutti] = giro_.n_.ProgressoGiro.Aggiorna(VelAvanzamentoGiro::Chiave(id_, cartella), fatti, totale);
  giro_.n_.Avanzamento.Solleva(VelAvanzamento{indirizzo_ + ": " + cartella, somma, tutti});
  // The last report of a folder asks for nothing: the pass announces the concluded folder itself.
  if (fatti < totale && giro_.ProntaRicarica()) giro_.n_.PostaCambiata.Solleva();
}

void VelPostaGiro::AvanzamentoCartella::AzioneScartata(const std::string& testo) const {
  WLog::Log(indirizzo_ + ": azione scartata dal server: " + testo);
}

void VelAzioniScartate::Registra(const std::string& testo) const {
  WLog::Log(indirizzo_ + ": azione scartata dal server: " + testo);
}

bool VelPostaGiro::ProntaRicarica() {
  const int64_t adesso =
      std::chrono::duration_cast<std::chrono::milliseconds>(n_.Orologio.Monotono().time_since_epoch()).count();
  int64_t ultima = ultimaRicarica_.load();
  if (adesso - ultima < IntervalloRicaricaMs) return false;
  // Of the callers that got this far together, only the one whose exchange succeeds reloads.
  return ultimaRicarica_.compare_exchange_strong(ultima, adesso);
}

// ---------------------------------------------------------------------------------------------
// Folder synchronisation of one connection

std::unique_ptr<WImapSync> VelPostaGiro::NuovaSync(const VelAccount& account, WImapClient& client) {
  auto sync = std::make_unique<WImapSync>(client, n_.Archivio, account.Indirizzo);
  sync->Orologio = &n_.Orologio;
  auto avanzamento = std::make_shared<AvanzamentoCartella>(*this, account);
  sync->Avanzamento.Iscrivi([avanzamento](const std::string& cartella, int32_t fatti, int32_t totale) {
    avanzamento->Aggiorna(cartella, fatti, totale);
  });
  sync->AzioneScartata.Iscrivi([avanzamento](const std::string& testo) { avanzamento->AzioneScartata(testo); });
  // Gmail labels arrive and leave under the user's label names.
  modifiche_.EtichetteGmail(*sync);
  return sync;
}
