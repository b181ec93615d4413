// Account management: lookups, checks, add, edit, import, order, enable, remove, export.

#include <algorithm>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "foundation/schema/VelFileJson.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"

namespace velpostaaccount_detail {

std::string Descrivi(const VelAccount& a) {
  return a.Indirizzo + " (" + a.ServerImap + ":" + std::to_string(a.PortaImap) + ", " +
         VelTestoAutenticazione(a.Autenticazione) + ")";
}

// The folder is the account's root or lies below it.
bool SottoRadice(std::string_view cartella, std::string_view radice) {
  return cartella == radice ||
         (cartella.size() > radice.size() && cartella.substr(0, radice.size()) == radice && cartella[radice.size()] == '/');
}

// The user's text when an account of `lista` other than `account` has its address (ignoring case).
std::optional<std::string> Doppione(const std::vector<VelPosta::AccountPtr>& lista, const VelAccount& account) {
  for (const auto& a : lista)
    if (a->Id != account.Id && VelUgualiIgnorandoMaiuscole(a->Indirizzo, account.Indirizzo))
      return Testi::F(WTranslate::T("IndirizzoGiaConfigurato",
                                    "Un account con l'indirizzo {0} è già configurato: modificalo invece di "
                                    "aggiungerne un altro."),
                      a->Indirizzo);
  return std::nullopt;
}

}  // namespace velpostaaccount_detail

// ---------------------------------------------------------------------------------------------
// Lookups

std::vector<VelPosta::AccountPtr> VelPosta::Account() const {
  std::lock_guard lk(accountM_);
  return account_;
}

VelPosta::AccountPtr VelPosta::AccountDaId(const std::string& id) const {
  for (auto& a : Account())
    if (a->Id == id) return a;
  return nullptr;
}

bool VelPosta::HaAccount(const std::string& id) const { return AccountDaId(id) != nullptr; }

VelPosta::AccountPtr VelPosta::AccountDiRadice(const std::string& radice) const {
  for (auto& a : Account())
    if (WFolderName::ToFs(a->Indirizzo) == radice) return a;
  return nullptr;
}

VelPosta::AccountPtr VelPosta::AccountPer(const std::optional<std::string>& percorso) const {
  AccountPtr primo;
  std::string radice;
  if (percorso) radice = percorso->substr(0, percorso->find('/'));
  for (auto& a : Account()) {
    if (!a->Attivo) continue;
    if (!primo) primo = a;
    if (percorso && WFolderName::ToFs(a->Indirizzo) == radice) return a;
  }
  return primo;
}

std::pair<int32_t, int32_t> VelPosta::PosizioneAccount(const std::string& id) const {
  std::lock_guard lk(accountM_);
  int32_t indice = -1;
  for (size_t i = 0; i < account_.size(); ++i)
    if (account_[i]->Id == id) {
      indice = static_cast<int32_t>(i);
      break;
    }
  return {indice, static_cast<int32_t>(account_.size())};
}

std::optional<VelAccount> VelPosta::CopiaAccount(const std::string& id) const {
  auto a = AccountDaId(id);
  if (!a) return std::nullopt;
  VelAccount copia = *a;
  copia.EtichetteSuGmail = false;
  return copia;
}

int32_t VelPosta::MailInArchivio(const std::string& id) {
  auto a = AccountDaId(id);
  if (!a) return 0;
  const std::string radice = archivio_->Cartella(a->Indirizzo);
  int32_t n = 0;
  for (const auto& r : archivio_->Tabella().Tutti())
    if (velpostaaccount_detail::SottoRadice(r.Cartella, radice)) ++n;
  return n;
}

bool VelPosta::HaPasswordSmtp(const std::string& id) const {
  auto a = AccountDaId(id);
  return a && segreti_.Leggi(a->ChiaveSegretoSmtp()).has_value();
}

// ---------------------------------------------------------------------------------------------
// The list and its file

// Every change builds the new list and hands it here: the file is written from it, and only then
// does it become the engine's list, so a failed write leaves list and file as they were.
void VelPosta::SostituisciSottoLock(std::vector<AccountPtr> nuova) {
  std::vector<VelAccount> copia;
  copia.reserve(nuova.size());
  for (const auto& a : nuova) copia.push_back(*a);
  VelAccounts::Salva(fileAccount_, copia);
  account_ = std::move(nuova);
}

std::optional<std::string> VelPosta::IndirizzoGiaConfigurato(const VelAccount& account) const {
  return velpostaaccount_detail::Doppione(Account(), account);
}

void VelPosta::Salva(const VelAccount& account, const std::string& segreto) {
  // The archive keeps an account's mail under its address: a second account with the same address
  // would share (and, removed with its archive, delete) the first one's mail.
  if (auto doppio = IndirizzoGiaConfigurato(account)) throw WOperazioneNonValida(*doppio);
  segreti_.Salva(account.ChiaveSegreto(), segreto);
  {
    std::lock_guard lk(accountM_);
    auto nuova = account_;
    if (auto doppio = velpostaaccount_detail::Doppione(nuova, account)) throw WOperazioneNonValida(*doppio);
    auto registro = std::make_shared<const VelAccount>(account);
    auto it = std::find_if(nuova.begin(), nuova.end(), [&](const AccountPtr& a) { return a->Id == account.Id; });
    if (it != nuova.end())
      *it = registro;
    else
      nuova.push_back(registro);
    SostituisciSottoLock(std::move(nuova));
  }
  WLog::Log("account salvato: " + velpostaaccount_detail::Descrivi(account));
  AccountCambiati.Solleva();
}

int32_t VelPosta::ImportaAccount(const std::vector<VelAccount>& accounts) {
  int32_t aggiunti = 0;
  {
    std::lock_guard lk(accountM_);
    auto nuova = account_;
    for (const auto& a : accounts) {
      bool presente = std::any_of(nuova.begin(), nuova.end(), [&](const AccountPtr& e) {
        return VelUgualiIgnorandoMaiuscole(e->Indirizzo, a.Indirizzo);
      });
      if (presente) continue;
      VelAccount copia = a;
      copia.Id = VelNuovoId(32);
      nuova.push_back(std::make_shared<const VelAccount>(std::move(copia)));
      ++aggiunti;
    }
    if (aggiunti == 0) return 0;
    SostituisciSottoLock(std::move(nuova));
  }
  AccountCambiati.Solleva();
  return aggiunti;
}

void VelPosta::ImpostaPasswordSmtp(const std::string& id, const std::optional<std::string>& password) {
  auto a = AccountDaId(id);
  if (!a) return;
  if (password && !password->empty())
    segreti_.Salva(a->ChiaveSegretoSmtp(), *password);
  else
    segreti_.Elimina(a->ChiaveSegretoSmtp());
}

void VelPosta::ImpostaAttivo(const std::string& id, bool attivo) {
  std::string indirizzo;
  {
    std::lock_guard lk(accountM_);
    auto it = std::find_if(account_.begin(), account_.end(), [&](const AccountPtr& a) { return a->Id == id; });
    if (it == account_.end() || (*it)->Attivo == attivo) return;
    auto nuova = account_;
    VelAccount cambiato = **it;
    cambiato.Attivo = attivo;
    indirizzo = cambiato.Indirizzo;
    nuova[static_cast<size_t>(it - account_.begin())] = std::make_shared<const VelAccount>(std::move(cambiato));
    SostituisciSottoLock(std::move(nuova));
    WLog::Log(std::string("account ") + (attivo ? "riattivato: " : "disattivato: ") + indirizzo);
  }
  AccountCambiati.Solleva();
}

void VelPosta::SpostaAccount(const std::string& id, int32_t passo) {
  {
    std::lock_guard lk(accountM_);
    auto it = std::find_if(account_.begin(), account_.end(), [&](const AccountPtr& a) { return a->Id == id; });
    if (it == account_.end()) return;
    const auto indice = static_cast<int64_t>(it - account_.begin());
    const int64_t destinazione = indice + (passo > 0 ? 1 : passo < 0 ? -1 : 0);
    if (destinazione < 0 || destinazione >= static_cast<int64_t>(account_.size())) return;
    auto nuova = account_;
    std::swap(nuova[static_cast<size_t>(indice)], nuova[static_cast<size_t>(destinazione)]);
    SostituisciSottoLock(std::move(nuova));
  }
  AccountCambiati.Solleva();
}

void VelPosta::Elimina(const std::string& id) {
  {
    std::lock_guard lk(accountM_);
    auto it = std::find_if(account_.begin(), account_.end(), [&](const AccountPtr& a) { return a->Id == id; });
    if (it == account_.end()) return;
    AccountPtr via = *it;
    segreti_.Elimina(via->ChiaveSegreto());
    segreti_.Elimina(via->ChiaveSegretoSmtp());
    auto nuova = account_;
    nuova.erase(nuova.begin() + (it - account_.begin()));
    SostituisciSottoLock(std::move(nuova));
    WLog::Log("account rimosso: " + via->Indirizzo);
  }
  AccountCambiati.Solleva();
}

void VelPosta::Elimina(const std::string& id, bool ancheArchivio) {
  AccountPtr a = AccountDaId(id);
  if (!a) return;
  Elimina(id);
  if (!ancheArchivio) return;
  const std::string radice = archivio_->Cartella(a->Indirizzo);
  // Folders are found ignoring case: an account left with the same root (two accounts of one
  // address, from a list written before they were refused) keeps its mail.
  for (const auto& altro : Account())
    if (archivio_->Cartella(altro->Indirizzo) == radice) {
      WLog::Log("archivio locale di " + a->Indirizzo + " tenuto: lo usa anche l'account " + altro->Indirizzo);
      return;
    }
  int rimossi = 0;
  {
    auto sospensione = SospendiSincronizzazione();
    rimossi = archivio_->EliminaCartella(radice);
  }
  std::vector<WMailAzione> sue;
  for (const auto& azione : archivio_->Azioni().Tutte())
    if (velpostaaccount_detail::SottoRadice(azione.Cartella, radice)) sue.push_back(azione);
  if (!sue.empty()) archivio_->Azioni().Completate(sue);
  WLog::Log("archivio locale di " + a->Indirizzo + " cancellato: " + std::to_string(rimossi) + " mail");
  PostaCambiata.Solleva();
}

// ---------------------------------------------------------------------------------------------
// Checks

std::optional<std::string> VelPosta::VerificaAsync(const VelAccount& account, const std::string& segreto,
                                                   std::stop_token st) {
  if (account.Protocollo == VelProtocollo::Pop3) return VerificaPopAsync(account, segreto, st);
  if (account.Protocollo == VelProtocollo::Graph) return VerificaGraphAsync(account, segreto, st);
  if (account.Protocollo == VelProtocollo::Jmap) return VerificaJmapAsync(account, segreto, st);
  auto client = NuovoClient(account);
  try {
    client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
    AutenticaAsync(*client, account, segreto, st);
    (void)client->ElencaAsync(st);
    client->LogoutAsync(st);
    client->Chiudi();
    return std::nullopt;
  } catch (const WErrore& e) {
    client->Chiudi();
    if (!ErroreDiRete(e)) throw;
    std::string testo = Spiega(e, account);
    WLog::Log("verifica di " + account.Indirizzo + " (" + account.ServerImap + ":" + std::to_string(account.PortaImap) +
              ") non riuscita: " + testo);
    return testo;
  } catch (...) {
    client->Chiudi();
    throw;
  }
}

std::optional<std::string> VelPosta::AggiungiConPasswordAsync(VelAccount account, const std::string& password,
                                                              std::stop_token st) {
  if (auto doppio = IndirizzoGiaConfigurato(account)) return doppio;
  account.Autenticazione = VelAutenticazione::Password;
  auto errore = VerificaAsync(account, password, st);
  if (errore) return errore;
  Salva(account, password);
  return std::nullopt;
}

std::optional<std::string> VelPosta::ModificaAsync(VelAccount modificato, const std::optional<std::string>& nuovaPassword,
                                                   std::stop_token st) {
  AccountPtr salvato = AccountDaId(modificato.Id);
  if (!salvato) return WTranslate::T("AccountNonEsiste", "L'account non esiste più.");
  modificato.Indirizzo = salvato->Indirizzo;
  modificato.Autenticazione = salvato->Autenticazione;
  modificato.EtichetteSuGmail = salvato->EtichetteSuGmail;
  const bool nuova = nuovaPassword && !nuovaPassword->empty();
  if (nuova && modificato.Autenticazione != VelAutenticazione::Password)
    modificato.Autenticazione = VelAutenticazione::Password;
  std::optional<std::string> segreto = nuova ? nuovaPassword : segreti_.Leggi(salvato->ChiaveSegreto());
  if (!segreto) return WTranslate::T("InserisciPassword", "Inserisci la password.");
  const bool stessaRicezione = modificato.ServerImap == salvato->ServerImap &&
                               modificato.PortaImap == salvato->PortaImap && modificato.Sicurezza == salvato->Sicurezza &&
                               modificato.Protocollo == salvato->Protocollo && modificato.Utente == salvato->Utente &&
                               modificato.Autenticazione == salvato->Autenticazione;
  if (!(!nuova && stessaRicezione) && modificato.Attivo) {
    auto errore = VerificaAsync(modificato, *segreto, st);
    if (errore) return errore;
  }
  Salva(modificato, *segreto);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Export

VelInfoBackup VelPosta::EsportaTuttoAsync(const std::filesystem::path& destinazione, const VelPercorsiBackup& percorsi,
                                          const std::function<void(int64_t)>& avanzamento, std::stop_token st) {
  SemaforoGiro.Attendi(st);
  VelSospensione cancello(SemaforoGiro);
  if (!EsportaBackup) throw WOperazioneNonValida("esportazione del profilo non disponibile");
  archivio_->Indice().Salva();
  int32_t account;
  {
    std::lock_guard lk(accountM_);
    account = static_cast<int32_t>(account_.size());
  }
  return EsportaBackup(destinazione, percorsi, archivio_->Tabella().Conteggio(), account, avanzamento, st);
}
