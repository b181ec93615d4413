// Engine family: account changes (the contract is in the header).
//
// Checks, add, edit, import, order, enable, remove, export.

#include "engine/posta/VelPostaAccount.h"

#include <algorithm>

#include "engine/posta/IVelViciniAccount.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelElencoAccount.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/schema/VelFileJson.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"

namespace velpostaaccount_detail {

using AccountPtr = VelPostaAccount::AccountPtr;

// Used for the log, so it is built from the address, server, port and kind of sign-in, without the
// secret.
std::string Descrivi(const VelAccount& a) {
  return a.Indirizzo + " (" + a.ServerImap + ":" + std::to_string(a.PortaImap) + ", " +
         VelTestoAutenticazione(a.Autenticazione) + ")";
}

// The folder is the account's root or lies below it.
bool SottoRadice(std::string_view cartella, std::string_view radice) {
  // The slash test keeps sibling folders out: root "a/b" takes "a/b" and "a/b/c" but not "a/bc".
  // The size test comes first so that the index after the root exists.
  return cartella == radice || (cartella.size() > radice.size() && cartella.substr(0, radice.size()) == radice &&
                                cartella[radice.size()] == '/');
}

// The user's text when an account of `lista` other than `account` has its address (ignoring case).
// An account of the list that keeps its own address is no double: a list from before an address
// could have only one may hold two such accounts, and each stays editable.
std::optional<std::string> Doppione(const std::vector<AccountPtr>& lista, const VelAccount& account) {
  // This pass must finish before the search for doubles, or an account from such an old list would
  // be refused because of its twin.
  for (const auto& a : lista)
    if (a->Id == account.Id && VelUgualiIgnorandoMaiuscole(a->Indirizzo, account.Indirizzo)) return std::nullopt;
  for (const auto& a : lista)
    if (a->Id != account.Id && VelUgualiIgnorandoMaiuscole(a->Indirizzo, account.Indirizzo))
      return Testi::F(WTranslate::T("IndirizzoGiaConfigurato",
                                    "Un account con l'indirizzo {0} è già configurato: modificalo invece di "
                                    "aggiungerne un altro."),
                      a->Indirizzo);
  return std::nullopt;
}

}  // namespace velpostaaccount_detail

VelPostaAccount::VelPostaAccount(Nucleo nucleo, IVelViciniAccount& vicini) : n_(nucleo), vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// Questions that need the archive or the secrets

int32_t VelPostaAccount::MailInArchivio(const std::string& id) {
  // An unknown id counts as 0. Otherwise the whole table is walked, so the cost grows with the
  // entire archive and not with this account's share of it.
  auto a = n_.Elenco.AccountDaId(id);
  if (!a) return 0;
  const std::string radice = n_.Archivio.Cartella(a->Indirizzo);
  int32_t n = 0;
  for (const auto& r : n_.Archivio.Tabella().Tutti())
    if (velpostaaccount_detail::SottoRadice(r.Cartella, radice)) ++n;
  return n;
}

bool VelPostaAccount::HaPasswordSmtp(const std::string& id) const {
  // An unknown id gives false without reading the secrets.
  auto a = n_.Elenco.AccountDaId(id);
  return a && n_.Segreti.Leggi(a->ChiaveSegretoSmtp()).has_value();
}

// ---------------------------------------------------------------------------------------------
// The list and its file

std::optional<std::string> VelPostaAccount::IndirizzoGiaConfigurato(const VelAccount& account) const {
  return velpostaaccount_detail::Doppione(n_.Elenco.Account(), account);
}

// Adds or replaces by Id: a known Id keeps its place in the list, a new one goes to the end. A
// double address throws, so callers that want the text instead ask IndirizzoGiaConfigurato first.
void VelPostaAccount::Salva(const VelAccount& account, const std::string& segreto) {
  // The archive keeps an account's mail under its address: a second account with the same address
  // would share (and, removed with its archive, delete) the first one's mail.
  if (auto doppio = IndirizzoGiaConfigurato(account)) throw WOperazioneNonValida(*doppio);
  // Stored before the list changes, so whoever sees the new entry can already read its secret.
  n_.Segreti.Salva(account.ChiaveSegreto(), segreto);
  n_.Elenco.Cambia([&](std::vector<AccountPtr>& nuova) {
    // Asked again on the list being changed, since another change may have come in after the first
    // check.
    if (auto doppio = velpostaaccount_detail::Doppione(nuova, account)) throw WOperazioneNonValida(*doppio);
    // Records in the list are const and shared: an edit puts a new record in place of the old one,
    // so a reader still holding the old pointer sees it unchanged.
    auto registro = std::make_shared<const VelAccount>(account);
    auto it = std::find_if(nuova.begin(), nuova.end(), [&](const AccountPtr& a) { return a->Id == account.Id; });
    if (it != nuova.end())
      *it = registro;
    else
      nuova.push_back(registro);
    return true;
  });
  WLog::Log("account salvato: " + velpostaaccount_detail::Descrivi(account));
  n_.AccountCambiati.Solleva();
}

int32_t VelPostaAccount::ImportaAccount(const std::vector<VelAccount>& accounts) {
  int32_t aggiunti = 0;
  const bool cambiata = n_.Elenco.Cambia([&](std::vector<AccountPtr>& nuova) {
    for (const auto& a : accounts) {
      // The search runs on the growing list, so doubles inside the import are caught too: two new
      // entries whose addresses differ only in case add one account, and the result is 1.
      bool presente = std::any_of(nuova.begin(), nuova.end(), [&](const AccountPtr& e) {
        return VelUgualiIgnorandoMaiuscole(e->Indirizzo, a.Indirizzo);
      });
      if (presente) continue;
      VelAccount copia = a;
      // The incoming Id is replaced, so an imported record cannot collide with the Id of an
      // account already in the list. No secret is stored here.
      copia.Id = VelNuovoId(32);
      nuova.push_back(std::make_shared<const VelAccount>(std::move(copia)));
      ++aggiunti;
    }
    // When every entry was skipped the list counts as unchanged, and no event is raised.
    return aggiunti != 0;
  });
  if (!cambiata) return 0;
  n_.AccountCambiati.Solleva();
  return aggiunti;
}

void VelPostaAccount::ImpostaPasswordSmtp(const std::string& id, const std::optional<std::string>& password) {
  auto a = n_.Elenco.AccountDaId(id);
  if (!a) return;
  // A missing and an empty password mean the same: the stored one is deleted. The list does not
  // change, so AccountCambiati is not raised.
  if (password && !password->empty())
    n_.Segreti.Salva(a->ChiaveSegretoSmtp(), *password);
  else
    n_.Segreti.Elimina(a->ChiaveSegretoSmtp());
}

void VelPostaAccount::ImpostaAttivo(const std::string& id, bool attivo) {
  std::string indirizzo;
  const bool cambiata = n_.Elenco.Cambia([&](std::vector<AccountPtr>& nuova) {
    auto it = std::find_if(nuova.begin(), nuova.end(), [&](const AccountPtr& a) { return a->Id == id; });
    // An unknown id or a state already in force is no change, so there is neither a log line nor
    // an event.
    if (it == nuova.end() || (*it)->Attivo == attivo) return false;
    VelAccount cambiato = **it;
    cambiato.Attivo = attivo;
    // Kept for the log line, which is written after the change is done.
    indirizzo = cambiato.Indirizzo;
    *it = std::make_shared<const VelAccount>(std::move(cambiato));
    return true;
  });
  if (!cambiata) return;
  WLog::Log(std::string("account ") + (attivo ? "riattivato: " : "disattivato: ") + indirizzo);
  n_.AccountCambiati.Solleva();
}

void VelPostaAccount::SpostaAccount(const std::string& id, int32_t passo) {
  const bool cambiata = n_.Elenco.Cambia([&](std::vector<AccountPtr>& nuova) {
    auto it = std::find_if(nuova.begin(), nuova.end(), [&](const AccountPtr& a) { return a->Id == id; });
    if (it == nuova.end()) return false;
    const auto indice = static_cast<int64_t>(it - nuova.begin());
    // Only the sign of the step counts: 5 moves the account one place down, -3 one place up.
    const int64_t destinazione = indice + (passo > 0 ? 1 : passo < 0 ? -1 : 0);
    // The ends do not wrap around: in a list of three, index 2 moved down would reach 3 and is
    // refused, as is index 0 moved up to -1.
    if (destinazione < 0 || destinazione >= static_cast<int64_t>(nuova.size())) return false;
    std::swap(nuova[static_cast<size_t>(indice)], nuova[static_cast<size_t>(destinazione)]);
    return true;
  });
  if (cambiata) n_.AccountCambiati.Solleva();
}

void VelPostaAccount::Elimina(const std::string& id) {
  AccountPtr via;
  const bool cambiata = n_.Elenco.Cambia([&](std::vector<AccountPtr>& nuova) {
    auto it = std::find_if(nuova.begin(), nuova.end(), [&](const AccountPtr& a) { return a->Id == id; });
    if (it == nuova.end()) return false;
    // Holds the record after it leaves the list: the two secret keys and the log line below are
    // read from it.
    via = *it;
    n_.Segreti.Elimina(via->ChiaveSegreto());
    n_.Segreti.Elimina(via->ChiaveSegretoSmtp());
    nuova.erase(it);
    return true;
  });
  if (!cambiata) return;
  WLog::Log("account rimosso: " + via->Indirizzo);
  n_.AccountCambiati.Solleva();
}

// Removes the account first, then its local mail if asked. The archive part is skipped when
// another account uses the same root.
void VelPostaAccount::Elimina(const std::string& id, bool ancheArchivio) {
  // The record must be fetched before the removal, because its address gives the archive folder
  // and the id can no longer be looked up afterwards.
  AccountPtr a = n_.Elenco.AccountDaId(id);
  if (!a) return;
  // Must come before the search for accounts sharing the root: while still in the list, this
  // account would match itself and its archive would always be kept.
  Elimina(id);
  if (!ancheArchivio) return;
  const std::string radice = n_.Archivio.Cartella(a->Indirizzo);
  // Folders are found ignoring case: an account left with the same root (two accounts of one
  // address, from a list written before they were refused) keeps its mail.
  for (const auto& altro : n_.Elenco.Account())
    if (n_.Archivio.Cartella(altro->Indirizzo) == radice) {
      WLog::Log("archivio locale di " + a->Indirizzo + " tenuto: lo usa anche l'account " + altro->Indirizzo);
      return;
    }
  int rimossi = 0;
  {
    // Lives only for this block, so synchronization is suspended just while the folder is deleted.
    auto sospensione = vicini_.SospendiSincronizzazione();
    rimossi = n_.Archivio.EliminaCartella(radice);
  }
  // Actions still queued for the deleted folders have no mail left to act on. They are gathered
  // first and completed in one call, outside the walk over the queue.
  std::vector<WMailAzione> sue;
  for (const auto& azione : n_.Archivio.Azioni().Tutte())
    if (velpostaaccount_detail::SottoRadice(azione.Cartella, radice)) sue.push_back(azione);
  if (!sue.empty()) n_.Archivio.Azioni().Completate(sue);
  WLog::Log("archivio locale di " + a->Indirizzo + " cancellato: " + std::to_string(rimossi) + " mail");
  // Raised only when the archive was deleted; AccountCambiati was already raised by the other
  // Elimina.
  n_.PostaCambiata.Solleva();
}

// ---------------------------------------------------------------------------------------------
// Checks

std::optional<std::string> VelPostaAccount::VerificaAsync(const VelAccount& account, const std::string& segreto,
                                                          std::stop_token st) {
  // POP3, Graph and JMAP have their own checks; whatever remains is checked over IMAP below.
  if (account.Protocollo == VelProtocollo::Pop3) return vicini_.VerificaPopAsync(account, segreto, st);
  if (account.Protocollo == VelProtocollo::Graph) return vicini_.VerificaGraphAsync(account, segreto, st);
  if (account.Protocollo == VelProtocollo::Jmap) return vicini_.VerificaJmapAsync(account, segreto, st);
  auto client = vicini_.NuovoClient(account);
  try {
    // The check goes as far as listing the folders, so a server that accepts the sign-in but then
    // refuses commands fails it too.
    client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
    vicini_.AutenticaAsync(*client, account, segreto, st);
    (void)client->ElencaAsync(st);
    client->LogoutAsync(st);
    client->Chiudi();
    return std::nullopt;
  } catch (const WErrore& e) {
    // The client is closed on each way out. Errors that ErroreDiRete does not accept go on to the
    // caller; the others become the user's text.
    client->Chiudi();
    if (!vicini_.ErroreDiRete(e)) throw;
    std::string testo = vicini_.Spiega(e, account);
    WLog::Log("verifica di " + account.Indirizzo + " (" + account.ServerImap + ":" + std::to_string(account.PortaImap) +
              ") non riuscita: " + testo);
    return testo;
  } catch (...) {
    // Also covers exceptions that are not a WErrore, which would otherwise leave without the
    // explicit close.
    client->Chiudi();
    throw;
  }
}

std::optional<std::string> VelPostaAccount::AggiungiConPasswordAsync(VelAccount account, const std::string& password,
                                                                     std::stop_token st) {
  if (auto doppio = IndirizzoGiaConfigurato(account)) return doppio;
  // Set before the check, so the check and the saved record use the same kind of sign-in, whatever
  // the caller passed.
  account.Autenticazione = VelAutenticazione::Password;
  auto errore = VerificaAsync(account, password, st);
  // Nothing has been stored yet at this point, so a failed check leaves the list and the secrets
  // as they were.
  if (errore) return errore;
  Salva(account, password);
  return std::nullopt;
}

std::optional<std::string> VelPostaAccount::ModificaAsync(VelAccount modificato,
                                                          const std::optional<std::string>& nuovaPassword,
                                                          std::stop_token st) {
  AccountPtr salvato = n_.Elenco.AccountDaId(modificato.Id);
  if (!salvato) return WTranslate::T("AccountNonEsiste", "L'account non esiste più.");
  // The address cannot be edited: the archive folder is derived from it, and a new address would
  // part the account from its mail. The caller's values for these three fields are ignored.
  modificato.Indirizzo = salvato->Indirizzo;
  modificato.Autenticazione = salvato->Autenticazione;
  modificato.EtichetteSuGmail = salvato->EtichetteSuGmail;
  const bool nuova = nuovaPassword && !nuovaPassword->empty();
  // Typing a password turns an account that signed in through the browser into a password account.
  if (nuova && modificato.Autenticazione != VelAutenticazione::Password)
    modificato.Autenticazione = VelAutenticazione::Password;
  // Without a new password the stored secret is used again; for an account added through the
  // browser that is its refresh token.
  std::optional<std::string> segreto = nuova ? nuovaPassword : n_.Segreti.Leggi(salvato->ChiaveSegreto());
  if (!segreto) return WTranslate::T("InserisciPassword", "Inserisci la password.");
  const bool stessaRicezione =
      modificato.ServerImap == salvato->ServerImap && modificato.PortaImap == salvato->PortaImap &&
      modificato.Sicurezza == salvato->Sicurezza && modificato.Protocollo == salvato->Protocollo &&
      modificato.Utente == salvato->Utente && modificato.Autenticazione == salvato->Autenticazione;
  // The check runs for an active account when a new password is given or one of the six fields
  // above differs. Other edits are saved without using the network, and a disabled account is
  // saved unchecked, even with a new password.
  if (!(!nuova && stessaRicezione) && modificato.Attivo) {
    auto errore = VerificaAsync(modificato, *segreto, st);
    if (errore) return errore;
  }
  // The Id is the saved one, so this replaces the record in place and stores the secret again.
  Salva(modificato, *segreto);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Export

VelInfoBackup VelPostaAccount::EsportaTuttoAsync(const std::filesystem::path& destinazione,
                                                 const VelPercorsiBackup& percorsi,
                                                 const std::function<void(int64_t)>& avanzamento, std::stop_token st) {
  // Waiting comes before anything is saved or counted, so the index and both counts are taken in
  // the export's own turn.
  n_.SemaforoGiro.Attendi(st);
  VelSospensione cancello(n_.SemaforoGiro);
  if (!n_.EsportaBackup) throw WOperazioneNonValida("esportazione del profilo non disponibile");
  // Written out first, so the export does not start from an index file older than the one in
  // memory.
  n_.Archivio.Indice().Salva();
  const auto account = static_cast<int32_t>(n_.Elenco.Account().size());
  return n_.EsportaBackup(destinazione, percorsi, n_.Archivio.Tabella().Conteggio(), account, avanzamento, st);
}
