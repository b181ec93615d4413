// Progress of the synchronisation pass: the tally over every folder of every account, the status
// lines and progress events of each folder's reports, the throttled list reload, and the log of
// offline actions the server refused; and the folder synchronisation of one IMAP connection.

#include <chrono>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "engine/posta/IVelModificheGiro.h"
#include "foundation/base/WLog.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

// ---------------------------------------------------------------------------------------------
// The tally

std::string VelPosta::AvanzamentoGiro::Chiave(const std::string& idAccount, const std::string& cartella) {
  return idAccount + '\n' + cartella;
}

void VelPosta::AvanzamentoGiro::Azzera() {
  std::lock_guard lk(m_);
  cartelle_.clear();
}

VelPosta::AvanzamentoGiro::Coppia VelPosta::AvanzamentoGiro::Aggiorna(const std::string& chiave, int32_t fatti,
                                                                      int32_t totale) {
  std::lock_guard lk(m_);
  auto it = cartelle_.find(chiave);
  // Connections share a folder's batches and may report out of order: done never goes back.
  if (it != cartelle_.end() && it->second.first > fatti) fatti = it->second.first;
  cartelle_[chiave] = {fatti, totale};
  return SommaSottoLock();
}

VelPosta::AvanzamentoGiro::Coppia VelPosta::AvanzamentoGiro::TogliAccount(const std::string& idAccount) {
  // The line feed belongs to the prefix: account "a1" must not take the folders of "a10".
  const std::string prefisso = idAccount + '\n';
  std::lock_guard lk(m_);
  for (auto it = cartelle_.lower_bound(prefisso); it != cartelle_.end() && it->first.starts_with(prefisso);)
    it = cartelle_.erase(it);
  return SommaSottoLock();
}

VelPosta::AvanzamentoGiro::Coppia VelPosta::AvanzamentoGiro::Somma() const {
  std::lock_guard lk(m_);
  return SommaSottoLock();
}

VelPosta::AvanzamentoGiro::Coppia VelPosta::AvanzamentoGiro::SommaSottoLock() const {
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

void VelPosta::AvanzamentoCartella::Aggiorna(const std::string& cartella, int32_t fatti, int32_t totale) {
  posta_.Notifica(indirizzo_ + ": " + cartella + " " + std::to_string(fatti) + "/" + std::to_string(totale));
  const auto [somma, tutti] = posta_.ProgressoGiro.Aggiorna(AvanzamentoGiro::Chiave(id_, cartella), fatti, totale);
  posta_.Avanzamento.Solleva(VelAvanzamento{indirizzo_ + ": " + cartella, somma, tutti});
  // The last report of a folder asks for nothing: the pass announces the concluded folder itself.
  if (fatti < totale && posta_.ProntaRicarica()) posta_.PostaCambiata.Solleva();
}

void VelPosta::AvanzamentoCartella::AzioneScartata(const std::string& testo) const {
  WLog::Log(indirizzo_ + ": azione scartata dal server: " + testo);
}

void VelPosta::AzioniScartate::Registra(const std::string& testo) const {
  WLog::Log(indirizzo_ + ": azione scartata dal server: " + testo);
}

bool VelPosta::ProntaRicarica() {
  const int64_t adesso =
      std::chrono::duration_cast<std::chrono::milliseconds>(Orologio().Monotono().time_since_epoch()).count();
  int64_t ultima = UltimaRicarica.load();
  if (adesso - ultima < IntervalloRicaricaMs) return false;
  // Of the callers that got this far together, only the one whose exchange succeeds reloads.
  return UltimaRicarica.compare_exchange_strong(ultima, adesso);
}

// ---------------------------------------------------------------------------------------------
// Folder synchronisation of one connection

std::unique_ptr<WImapSync> VelPosta::NuovaSync(const VelAccount& account, WImapClient& client) {
  auto sync = std::make_unique<WImapSync>(client, *archivio_, account.Indirizzo);
  auto avanzamento = std::make_shared<AvanzamentoCartella>(*this, account);
  sync->Avanzamento.Iscrivi([avanzamento](const std::string& cartella, int32_t fatti, int32_t totale) {
    avanzamento->Aggiorna(cartella, fatti, totale);
  });
  sync->AzioneScartata.Iscrivi([avanzamento](const std::string& testo) { avanzamento->AzioneScartata(testo); });
  // Gmail labels arrive and leave under the user's label names.
  ModifichePerGiro().EtichetteGmail(*sync);
  return sync;
}
