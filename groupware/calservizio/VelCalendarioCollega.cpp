// Connecting calendar accounts: a CalDAV server with user name and password, a Google account
// (Google's CalDAV service with OAuth tokens) and a Microsoft 365 account (Graph). Each connect
// stores the credential under a new key, creates one calendar per calendar found, runs a first
// pass and undoes everything when one of the new calendars failed it.

#include <algorithm>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WCasuale.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calremoto/WGraphCalendari.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/graph/WGraphHttp.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"
#include "net/oauth2/WOAuth2.h"

namespace velcalendariocollega {

// Turns a server address or a browser sign-in into stored calendars that have passed a first
// synchronization. The key made for each connection ties the parts together: it names the secret
// in segreti_ and is written in the Account of each calendar created. The secret is saved first,
// then the calendars are listed and created, then Collega runs the pass and checks each one. The
// connect methods return nullopt on success and a text for the user on an expected failure; other
// exceptions are passed on.
std::string DepositoNonDisponibile() {
  return WTranslate::T("DepositoNonDisponibile", "Deposito delle credenziali non disponibile.");
}

std::string NessunCalendario() {
  return WTranslate::T("NessunCalendarioTrovato", "Nessun calendario trovato su questo server.");
}

std::string PaginaCollegato() {
  return WTranslate::T("PaginaCalendarioCollegato",
                       "Calendario collegato. Puoi chiudere questa finestra e tornare ad Velastro.");
}

std::string Messaggio(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WErrore*>(&e)) return w->Messaggio();
  return e.what();
}

// The failures of a calendar listing that are answered with a text or a fallback; any other type
// is rethrown by the callers.
bool ScopertaFallita(const std::exception& e) {
  return dynamic_cast<const WCalDavException*>(&e) || dynamic_cast<const WHttpException*>(&e) ||
         dynamic_cast<const WAnnullato*>(&e) || dynamic_cast<const WTempoScaduto*>(&e) ||
         dynamic_cast<const WDatiNonValidi*>(&e);
}

// The same choice for the browser sign-in, with its own list: OAuth and input/output errors are in
// it, WAnnullato is not.
bool AccessoFallito(const std::exception& e) {
  return dynamic_cast<const WOAuth2Exception*>(&e) || dynamic_cast<const WHttpException*>(&e) ||
         dynamic_cast<const WErroreIO*>(&e) || dynamic_cast<const WTempoScaduto*>(&e);
}

// The browser sign-in of a connect, with the page that says the calendar is connected.
WOAuth2Token Accedi(WCalRemoto& remoto, const WOAuth2Fornitore& fornitore,
                    const std::function<bool(const std::string&)>& apriBrowser, const std::string& mail,
                    std::stop_token st) {
  // Declared before oauth, which receives the bare pointer, so that it is destroyed after it.
  auto http = remoto.NuovoHttp();
  WOAuth2 oauth(fornitore, http.get());
  oauth.TestoPagina = PaginaCollegato();
  // An empty function is not assigned, which leaves the opener that WOAuth2 has by itself.
  if (apriBrowser) oauth.ApriBrowser = apriBrowser;
  return oauth.AutorizzaAsync(mail, st);
}

// One calendar of a connected account; its id.
std::string Crea(WCalendarStore& store, const std::string& nome, const std::string& colore, WCalTipo tipo,
                 const std::string& url, const std::string& chiave, bool scrivibile) {
  // The url identifies the calendar on its server: an address for CalDAV, the calendar's Graph id
  // for Microsoft.
  auto d = store.CreaCalendario(nome, colore, tipo, url);
  store.Modifica(d->Id, [&](WCalCalendario& x) {
    // The link to the secret. Ricollega later recognizes the account's calendars by this key.
    x.Account = chiave;
    x.SoloLettura = !scrivibile;
    return true;
  });
  return d->Id;
}

}  // namespace velcalendariocollega

// Expects the secret saved and the calendars already created with this key. A pass that throws and
// a pass that ends with a problem on one calendar both remove all of them; the first rethrows, the
// second returns the problem's text.
std::optional<std::string> VelCalendario::Collega(const std::vector<std::string>& ids, const std::string& chiave,
                                                  std::stop_token st) {
  try {
    (void)SincronizzaCalDavAsync(st);
  } catch (...) {
    // A first pass that could not run leaves no half connection behind.
    for (const auto& id : ids) {
      store_.EliminaCalendario(id);
      // The problem noted for a calendar is cleared along with it, so no entry stays for an id
      // that is gone.
      SegnaProblema(id, std::nullopt);
    }
    if (segreti_) segreti_->Elimina(chiave);
    Cambiato.Solleva();
    throw;
  }
  // The undo comes before Cambiato, so listeners find the final list of calendars.
  auto r = AnnullaSeNonSincronizzati(ids, chiave);
  Cambiato.Solleva();
  return r;
}

// Gives an existing key its secret back. Calendars already stored under that key are kept, those
// the server has in addition are created, and only the latter are deleted on failure. The caller
// must have checked segreti_, which is used here without a test.
std::optional<std::string> VelCalendario::Ricollega(const std::vector<WCalDavCalendario>& calendari,
                                                    const std::string& chiave, std::stop_token st) {
  namespace vc = velcalendariocollega;
  std::vector<std::string> tenuti, nuovi;
  const auto presenti = store_.Calendari();
  for (const auto& c : calendari) {
    const auto it = std::find_if(presenti.begin(), presenti.end(), [&](const auto& x) {
      // All three must agree: the same address under another account is a different calendar and
      // is not taken over.
      return x->Tipo == WCalTipo::CalDav && x->Account == chiave && x->Url == c.Href;
    });
    if (it != presenti.end())
      tenuti.push_back((*it)->Id);
    else
      nuovi.push_back(vc::Crea(store_, c.Nome, c.Colore.value_or("#7F77DD"), WCalTipo::CalDav, c.Href, chiave, c.Scrivibile));
  }
  // Undone as a new connection is, except that the calendars kept stay with what they hold: only
  // the secret given now goes again.
  auto annulla = [&] {
    for (const auto& id : nuovi) {
      store_.EliminaCalendario(id);
      SegnaProblema(id, std::nullopt);
    }
    segreti_->Elimina(chiave);
  };
  try {
    (void)SincronizzaCalDavAsync(st);
  } catch (...) {
    annulla();
    Cambiato.Solleva();
    throw;
  }
  std::optional<std::string> problema;
  // The kept calendars are asked first, and the first problem found is the one reported.
  for (const auto* ids : {&tenuti, &nuovi})
    for (const auto& id : *ids)
      if (!problema) problema = Problema(id);
  if (problema) annulla();
  Cambiato.Solleva();
  return problema;
}

// One failure undoes the whole connection: if the second of three calendars has a problem, all
// three are deleted with the secret, and that problem's text is returned.
std::optional<std::string> VelCalendario::AnnullaSeNonSincronizzati(const std::vector<std::string>& ids,
                                                                    const std::string& chiave) {
  std::optional<std::string> problema;
  for (const auto& id : ids)
    if ((problema = Problema(id))) break;
  if (!problema) return std::nullopt;
  for (const auto& id : ids) {
    store_.EliminaCalendario(id);
    SegnaProblema(id, std::nullopt);
  }
  if (segreti_) segreti_->Elimina(chiave);
  return problema;
}

std::optional<std::string> VelCalendario::CollegaCalDavAsync(std::string_view url, std::string_view utente,
                                                             std::string_view password, std::stop_token st) {
  namespace vc = velcalendariocollega;
  if (!segreti_) return vc::DepositoNonDisponibile();
  // The address is used without surrounding blanks, both for the check and for the search.
  const std::string indirizzo(WAscii::Rifila(url));
  auto origine = WUrl::OrigineDi(indirizzo);
  if (!origine || (origine->Schema != "http" && origine->Schema != "https"))
    return WTranslate::T("IndirizzoServerNonValido", "Indirizzo del server non valido.");
  // A random key per connection keeps two accounts on the same server from overwriting each
  // other's secret.
  const std::string chiave = "caldav-" + WCasuale::Id128();
  // User name and password are separated by a line break. They are saved before the search because
  // the client is given only the key.
  segreti_->Salva(chiave, std::string(utente) + "\n" + std::string(password));
  std::vector<WCalDavCalendario> calendari;
  try {
    auto http = Remoto()->NuovoHttp();
    auto client = Remoto()->Client(*http, chiave);
    calendari = client->CalendariAsync(indirizzo, st, "VEVENT");
  } catch (const std::exception& e) {
    // Removed before the cases are told apart, so that neither the rethrow nor the returned texts
    // leave a secret without calendars.
    segreti_->Elimina(chiave);
    // After a stop request the exception goes on to the caller, even if its type would otherwise
    // become a message.
    if (!vc::ScopertaFallita(e) || st.stop_requested()) throw;
    const auto* dav = dynamic_cast<const WCalDavException*>(&e);
    // A 401 answer means the credentials were refused and gets its own text. Other failures try
    // the network explanation first, then the general message with the error's detail.
    if (dav && dav->Stato() == 401) return Testi::UtentePasswordErrati();
    VelLog::Info("CalDAV: calendari non trovati (" + vc::Messaggio(e) + ")");
    if (auto rete = WCalRemoto::SpiegaRete(e, indirizzo)) return *rete;
    return Testi::F(Testi::CollegamentoNonRiuscito(), vc::Messaggio(e));
  }
  if (calendari.empty()) {
    segreti_->Elimina(chiave);
    return vc::NessunCalendario();
  }
  // Calendars of this server kept here under a key whose secret this computer does not have (a
  // profile restored from a backup, which never carries passwords) take the password under their
  // own key: they keep their events and the edits not yet sent, and no second copy is made.
  for (const auto& x : store_.Calendari()) {
    if (x->Tipo != WCalTipo::CalDav || !x->Account || x->Account->empty() || !x->Url) continue;
    const bool diQuesto = std::any_of(calendari.begin(), calendari.end(),
                                      [&](const WCalDavCalendario& c) { return c.Href == *x->Url; });
    // A readable secret means that account still works here, so its calendars are left alone and a
    // separate connection is made.
    if (!diQuesto || segreti_->Leggi(*x->Account)) continue;
    const std::string vecchia = *x->Account;
    // The password moves from the new key to the old one, so only one copy is stored. The first
    // calendar that qualifies settles which key is reconnected.
    segreti_->Elimina(chiave);
    segreti_->Salva(vecchia, std::string(utente) + "\n" + std::string(password));
    return Ricollega(calendari, vecchia, st);
  }
  std::vector<std::string> ids;
  for (const auto& c : calendari)
    ids.push_back(vc::Crea(store_, c.Nome, c.Colore.value_or("#7F77DD"), WCalTipo::CalDav, c.Href, chiave, c.Scrivibile));
  return Collega(ids, chiave, st);
}

std::optional<std::string> VelCalendario::CollegaGoogleAsync(std::string_view indirizzo, std::stop_token st) {
  namespace vc = velcalendariocollega;
  if (!segreti_) return vc::DepositoNonDisponibile();
  // Holding the shared pointer keeps the object alive through the sign-in, whatever Remoto()
  // returns later.
  const std::shared_ptr<WCalRemoto> remotoCondiviso = Remoto();
  WCalRemoto& remoto = *remotoCondiviso;
  if (!remoto.GoogleCalendario)
    return WTranslate::T("GoogleCalendarioNonAttivo", "\"Accedi con Google\" non è attivo in questa versione di Velastro.");
  const std::string mail(WAscii::Rifila(indirizzo));
  WOAuth2Token token;
  try {
    token = vc::Accedi(remoto, *remoto.GoogleCalendario, ApriBrowser, mail, st);
  } catch (const std::exception& e) {
    if (!vc::AccessoFallito(e)) throw;
    return vc::Messaggio(e);
  }
  // Without a refresh token access would end with the short-lived one, so the connection is
  // refused before anything is stored.
  if (!token.Rinnovo || token.Rinnovo->empty())
    return WTranslate::T("GoogleNonPermanente", "Google non ha concesso l'accesso permanente: riprova.");
  const std::string chiave = "caldav-google-" + WCasuale::Id128();
  // The first line marks the kind of secret, the second holds the refresh token; the Microsoft
  // account uses the same layout with "graph".
  segreti_->Salva(chiave, "google\n" + *token.Rinnovo);
  remoto.Memorizza(chiave, token);

  std::string radice = RadiceGoogle;
  // Exactly one slash is needed between the root and the encoded address, whether or not the root
  // already ends with one.
  if (radice.empty() || radice.back() != '/') radice += '/';
  const std::string base = radice + WUrl::CodificaDato(mail);
  std::vector<WCalDavCalendario> calendari;
  try {
    auto http = remoto.NuovoHttp();
    auto client = remoto.Client(*http, chiave);
    calendari = client->CalendariAsync(base + "/user", st, "VEVENT");
  } catch (const std::exception& e) {
    // Unlike the plain CalDAV connection, a failed listing is not the end: the secret is removed
    // only when the exception is passed on, and otherwise stays for the fallback below.
    if (!vc::ScopertaFallita(e) || st.stop_requested()) {
      segreti_->Elimina(chiave);
      throw;
    }
    VelLog::Info("Google: elenco dei calendari non disponibile (" + vc::Messaggio(e) + "), si usa il calendario principale");
    calendari.clear();
  }
  // Used after a failed listing and after an empty one: the main calendar is assumed at the
  // account's own address, named after it and writable. The first pass then shows whether it can
  // be reached.
  if (calendari.empty()) calendari.push_back({base + "/events/", mail, "#4285F4", std::nullopt, true});
  std::vector<std::string> ids;
  for (const auto& c : calendari)
    ids.push_back(vc::Crea(store_, c.Nome, c.Colore.value_or("#4285F4"), WCalTipo::CalDav, c.Href, chiave, c.Scrivibile));
  return Collega(ids, chiave, st);
}

std::optional<std::string> VelCalendario::CollegaMicrosoftAsync(std::string_view indirizzo, std::stop_token st) {
  namespace vc = velcalendariocollega;
  if (!segreti_) return vc::DepositoNonDisponibile();
  const std::shared_ptr<WCalRemoto> remotoCondiviso = Remoto();
  WCalRemoto& remoto = *remotoCondiviso;
  if (!remoto.MicrosoftCalendario)
    return WTranslate::T("MicrosoftCalendarioNonAttivo",
                         "\"Accedi con Microsoft\" non è attivo in questa versione di Velastro.");
  const std::string mail(WAscii::Rifila(indirizzo));
  WOAuth2Token token;
  try {
    token = vc::Accedi(remoto, *remoto.MicrosoftCalendario, ApriBrowser, mail, st);
  } catch (const std::exception& e) {
    if (!vc::AccessoFallito(e)) throw;
    const std::string testo = vc::Messaggio(e);
    // The optional hook can turn the provider's error into a clearer text; without it the message
    // is returned as it is.
    return SpiegaOAuth ? SpiegaOAuth(testo) : testo;
  }
  if (!token.Rinnovo || token.Rinnovo->empty())
    return WTranslate::T("MicrosoftNonPermanente", "Microsoft non ha concesso l'accesso permanente: riprova.");
  const std::string chiave = "graph-" + WCasuale::Id128();
  segreti_->Salva(chiave, "graph\n" + *token.Rinnovo);
  remoto.Memorizza(chiave, token);
  std::vector<WGraphCalendario> calendari;
  try {
    auto http = remoto.NuovoHttp();
    auto graph = remoto.Graph(*http, chiave);
    calendari = graph->CalendariAsync(st);
  } catch (const std::exception& e) {
    // There is no fallback calendar here, so each failure of the listing drops the secret, whether
    // it is rethrown or explained.
    segreti_->Elimina(chiave);
    const bool previsto = dynamic_cast<const WGraphException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e) ||
                          dynamic_cast<const WHttpException*>(&e) || dynamic_cast<const WAnnullato*>(&e) ||
                          dynamic_cast<const WTempoScaduto*>(&e);
    if (!previsto || st.stop_requested()) throw;
    return SpiegaCalDav(e, remoto.BaseGraph);
  }
  if (calendari.empty()) {
    segreti_->Elimina(chiave);
    return vc::NessunCalendario();
  }
  std::vector<std::string> ids;
  for (const auto& c : calendari)
    ids.push_back(vc::Crea(store_, c.Nome, c.Colore.value_or("#0078D4"), WCalTipo::Graph, c.Id, chiave, c.Scrivibile));
  // The undo is the same as for the other accounts, since Collega works only with calendar ids and
  // the key.
  return Collega(ids, chiave, st);
}
