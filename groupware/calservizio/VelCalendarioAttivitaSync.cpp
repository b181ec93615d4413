// Task synchronisation of the calendar service: one pass at a time sends each remote list's
// removals and changed tasks, reads the whole list back and merges it with local changes winning;
// and the connects of CalDAV task collections and Microsoft To Do lists.
//
// The task lock is taken only for short steps and never across a request, so a task saved while a
// pass runs keeps DaMandare and survives the merge.

#include <algorithm>
#include <map>
#include <set>
#include <typeinfo>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calremoto/WGraphAttivita.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"
#include "net/oauth2/WOAuth2.h"

namespace velcalendario_attivita_sync {

// The same task as the user sees it: what the server keeps of it, not where or when it was stored.
bool StessoContenuto(const VelAttivita& a, const VelAttivita& b) {
  return a.Titolo == b.Titolo && a.Note == b.Note && a.Scadenza == b.Scadenza && a.Fatta == b.Fatta &&
         a.FattaIl == b.FattaIl && a.Priorita == b.Priorita && a.Mail == b.Mail;
}

// The failures that stop one list (or one connect) and become its text: the server's, the
// sign-in's, the network's, a cancellation or time-out, an unreadable answer, input/output.
bool DellaRete(const WErrore& e) {
  if (dynamic_cast<const WCalDavException*>(&e) || dynamic_cast<const WGraphException*>(&e) ||
      dynamic_cast<const WOAuth2Exception*>(&e))
    return true;
  switch (e.Tipo()) {
    case WTipoErrore::IO:
    case WTipoErrore::AccessoNegato:
    case WTipoErrore::Annullato:
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::Rete:
    case WTipoErrore::Http:
    case WTipoErrore::DatiNonValidi:
      return true;
    default:
      return false;
  }
}

std::string DataStringa(std::string testo, char da, char a) {
  std::replace(testo.begin(), testo.end(), da, a);
  return testo;
}

// The href of a new task: the collection without trailing "/", one "/", the Uid with "@" as "-"
// and percent-encoded, ".ics".
std::string HrefNuovo(const std::string& collezione, const std::string& uid) {
  std::string base = collezione;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + WUrl::CodificaDato(DataStringa(uid, '@', '-')) + ".ics";
}

VelAttivita* Trova(VelDatiAttivita& d, const std::string& uid) {
  auto it = std::find_if(d.Attivita.begin(), d.Attivita.end(), [&](const VelAttivita& a) { return a.Uid == uid; });
  return it == d.Attivita.end() ? nullptr : &*it;
}

// The resources of a list that hold several tasks (a server that keeps them together: writing or
// deleting one would destroy the others), counted over the stored tasks and the removals not yet
// sent, so that a removed sibling still counts.
std::set<std::string> HrefCondivisi(const VelDatiAttivita& d, const VelElencoAttivita& elenco) {
  std::map<std::string, int> conta;
  for (const auto& a : d.Attivita)
    if (a.Elenco == elenco.Id && a.Href) ++conta[*a.Href];
  if (elenco.Tipo == VelTipoElencoAttivita::CalDav)
    for (const auto& v : d.DaTogliere)
      if (v.starts_with(elenco.Id + "\n")) ++conta[v.substr(elenco.Id.size() + 1)];
  std::set<std::string> r;
  for (const auto& [href, n] : conta)
    if (n > 1) r.insert(href);
  return r;
}

// The end of a connect: one new list per (name, Url) found, in order, sharing the account's key;
// the file written; then a first pass, whose failure leaves the lists in place.
void AggiungiEGira(VelCalendario& cal, const std::vector<std::pair<std::string, std::string>>& nuovi,
                   VelTipoElencoAttivita tipo, const std::string& chiave, std::stop_token st) {
  {
    auto lk = cal.BloccoAttivita();
    VelDatiAttivita& d = cal.Dati();
    for (const auto& [nome, url] : nuovi) {
      VelElencoAttivita e;
      e.Nome = nome;
      e.Tipo = tipo;
      e.Url = url;
      e.Account = chiave;
      d.Elenchi.push_back(std::move(e));
    }
    cal.ScriviAttivita();
  }
  try {
    cal.SincronizzaAttivitaAsync(st);
  } catch (const std::exception& e) {
    VelLog::Info(std::string("attivita': primo giro non riuscito: ") + e.what());
  }
}

}  // namespace velcalendario_attivita_sync

std::string VelCalendario::TestoAttivitaCondivise() {
  return WTranslate::T("AttivitaCondivise",
                       "Sul server alcune attività stanno insieme in un solo file: qui restano di sola lettura e le "
                       "modifiche fatte qui non vengono mandate.");
}

std::string VelCalendario::TestoElencoSenzaPassword() {
  return WTranslate::T("ElencoSenzaPassword",
                       "La password di questo elenco non è su questo computer: collegalo di nuovo con «Collega un "
                       "elenco…» e la stessa password (le attività restano).");
}

std::optional<WOAuth2Fornitore> VelCalendario::MicrosoftToDo() { return Remoto()->MicrosoftToDo(); }

std::unique_ptr<WGraphAttivita> VelCalendario::ToDo(WHttp& http, const std::string& chiave) {
  return Remoto()->ToDo(http, chiave);
}

bool VelCalendario::SincronizzaAttivitaAsync(std::stop_token st) {
  std::unique_lock turno(attivita_.Turno, std::try_to_lock);
  if (!turno) return false;
  std::vector<VelElencoAttivita> elenchi;
  {
    auto lk = BloccoAttivita();
    elenchi = Dati().Elenchi;
  }
  bool unito = false;
  int cambiate = 0;
  PassoAttivita(std::move(elenchi), st, unito, cambiate);
  if (unito) Cambiato.Solleva();
  // Said after the calendars' own summary of the same round, which speaks of the events only.
  if (cambiate > 0 && StatoSincronizzazione.Numero() > 0)
    StatoSincronizzazione.Solleva(WTranslate::P("AttivitaAggiornate", cambiate,
                                                "Attività aggiornate: {0} attività cambiata",
                                                "Attività aggiornate: {0} attività cambiate",
                                                Testi::N0(static_cast<int64_t>(cambiate))));
  return true;
}

void VelCalendario::SincronizzaElencoAsync(std::string_view id, std::stop_token st) {
  std::unique_lock turno(attivita_.Turno);
  std::vector<VelElencoAttivita> elenchi;
  {
    auto lk = BloccoAttivita();
    for (const auto& e : Dati().Elenchi)
      if (e.Id == id) elenchi.push_back(e);
  }
  if (elenchi.empty()) return;
  bool unito = false;
  int cambiate = 0;
  PassoAttivita(std::move(elenchi), st, unito, cambiate);
  if (unito) Cambiato.Solleva();
}

void VelCalendario::PassoAttivita(std::vector<VelElencoAttivita> elenchi, std::stop_token st, bool& unito,
                                  int& cambiate) {
  using namespace velcalendario_attivita_sync;
  auto remoto = Remoto();
  std::unique_ptr<WHttp> http = remoto->NuovoHttp();
  for (auto& elenco : elenchi) {
    if (ELocale(elenco)) continue;
    // A CalDAV list whose secret is not on this computer (a profile restored from a backup, which
    // never carries passwords): the server would only refuse a request without credentials, and
    // its refusal would read as a wrong password.
    if (elenco.Tipo == VelTipoElencoAttivita::CalDav && segreti_ && !elenco.Account.empty() &&
        !segreti_->Leggi(elenco.Account)) {
      elenco.Problema = TestoElencoSenzaPassword();
      continue;
    }
    try {
      MandaAsync(*http, elenco, st);
      std::vector<VelAttivita> letti = elenco.Tipo == VelTipoElencoAttivita::ToDo
                                           ? LeggiToDoAsync(*http, elenco, st)
                                           : LeggiCalDavAsync(*http, elenco, st);
      auto lk = BloccoAttivita();
      VelDatiAttivita& d = Dati();
      // Tasks changed here since the send took its snapshot win over the server's copy.
      std::map<std::string, VelAttivita> locali;
      std::vector<std::string> ordine;
      for (const auto& a : d.Attivita)
        if (a.Elenco == elenco.Id && a.DaMandare) {
          if (!locali.count(a.Uid)) ordine.push_back(a.Uid);
          locali[a.Uid] = a;
        }
      // What the user sees of each task of the list before the merge, to count what the server changed.
      std::map<std::string, VelAttivita> prima;
      for (const auto& a : d.Attivita)
        if (a.Elenco == elenco.Id) prima.emplace(a.Uid, a);
      std::erase_if(d.Attivita, [&](const VelAttivita& a) { return a.Elenco == elenco.Id; });
      for (auto& t : letti) {
        auto it = locali.find(t.Uid);
        if (it != locali.end()) {
          d.Attivita.push_back(std::move(it->second));
          locali.erase(it);
        } else {
          d.Attivita.push_back(std::move(t));
        }
      }
      for (const auto& uid : ordine)
        if (auto it = locali.find(uid); it != locali.end()) d.Attivita.push_back(std::move(it->second));
      {
        std::set<std::string> dopo;
        for (const auto& a : d.Attivita) {
          if (a.Elenco != elenco.Id || !dopo.insert(a.Uid).second) continue;
          auto p = prima.find(a.Uid);
          if (p == prima.end() || !velcalendario_attivita_sync::StessoContenuto(p->second, a)) ++cambiate;
        }
        for (const auto& [uid, a] : prima)
          if (!dopo.count(uid)) ++cambiate;
      }
      elenco.Problema.reset();
      std::set<std::string> hrefs;
      for (const auto& a : d.Attivita)
        if (a.Elenco == elenco.Id && a.Href && !hrefs.insert(*a.Href).second) elenco.Problema = TestoAttivitaCondivise();
      // Conflicts met by this process are told beside the list's name.
      for (const auto& a : Avvisi(elenco.Id)) elenco.Problema = elenco.Problema ? *elenco.Problema + "\n" + a : a;
      for (auto& s : d.Elenchi)
        if (s.Id == elenco.Id) s.Problema = elenco.Problema;
      ScriviAttivita();
      unito = true;
    } catch (const WErrore& e) {
      if (!DellaRete(e)) throw;
      elenco.Problema = e.Messaggio();
      VelLog::Info("attivita' " + elenco.Nome + ": " + e.NomeTipo());
    }
  }
  {
    auto lk = BloccoAttivita();
    VelDatiAttivita& d = Dati();
    for (const auto& e : elenchi)
      for (auto& s : d.Elenchi)
        if (s.Id == e.Id) s.Problema = e.Problema;
    ScriviAttivita();
  }
}

void VelCalendario::MandaAsync(WHttp& http, const VelElencoAttivita& elenco, std::stop_token st) {
  using namespace velcalendario_attivita_sync;
  std::vector<std::string> togliere;
  std::vector<VelAttivita> mandare;
  std::set<std::string> condivisi;
  {
    auto lk = BloccoAttivita();
    const VelDatiAttivita& d = Dati();
    condivisi = HrefCondivisi(d, elenco);
    const std::string prefisso = elenco.Id + "\n";
    for (const auto& v : d.DaTogliere)
      if (v.starts_with(prefisso)) togliere.push_back(v);
    for (const auto& a : d.Attivita)
      if (a.Elenco == elenco.Id && a.DaMandare) mandare.push_back(a);
  }
  if (togliere.empty() && mandare.empty()) return;
  auto remoto = Remoto();
  const bool todo = elenco.Tipo == VelTipoElencoAttivita::ToDo;
  std::unique_ptr<WGraphAttivita> clientToDo;
  std::unique_ptr<WCalDavClient> clientDav;
  if (todo)
    clientToDo = remoto->ToDo(http, elenco.Account);
  else
    clientDav = remoto->Client(http, elenco.Account);

  for (const auto& voce : togliere) {
    const std::string riferimento = voce.substr(voce.find('\n') + 1);
    if (todo) {
      clientToDo->EliminaAsync(elenco.Url, riferimento, st);
    } else {
      // Deleting the resource would take the other tasks it holds with it: the removal is dropped
      // and the task comes back with the next read.
      if (!condivisi.count(riferimento)) clientDav->EliminaAsync(riferimento, std::nullopt, st);
    }
    auto lk = BloccoAttivita();
    VelDatiAttivita& d = Dati();
    if (auto it = std::find(d.DaTogliere.begin(), d.DaTogliere.end(), voce); it != d.DaTogliere.end())
      d.DaTogliere.erase(it);
    ScriviAttivita();
  }

  for (const auto& istantanea : mandare) {
    WCalAttivita t = InWLib(istantanea);
    std::string uid = istantanea.Uid;
    std::optional<std::string> href, etag;
    bool scritto = true;
    std::optional<VelAttivita> copia;  // the user's version, kept beside the server's
    if (todo) {
      std::optional<WCalAttivita> creato;
      if (!istantanea.Uid.starts_with("todo:")) {
        creato = clientToDo->CreaAsync(elenco.Url, t, st);
      } else {
        try {
          t.Versione = istantanea.Etag;
          clientToDo->AggiornaAsync(elenco.Url, t, st);
        } catch (const WGraphException& e) {
          if (e.Stato() == 412) {
            // Changed on the server too: its version comes back with the read, the user's is kept
            // as a task of its own.
            copia = istantanea;
          } else {
            // Gone on the server but changed here: the local change wins and the task is made
            // again, instead of failing the list at every pass.
            if (e.Stato() != 404) throw;
            creato = clientToDo->CreaAsync(elenco.Url, t, st);
          }
        }
      }
      if (creato) uid = creato->Uid;
    } else {
      if (istantanea.Href && condivisi.count(*istantanea.Href)) {
        scritto = false;
      } else {
        const std::string url = istantanea.Href ? *istantanea.Href : HrefNuovo(elenco.Url, istantanea.Uid);
        try {
          etag = clientDav->ScriviAsync(url, WCalAttivita::Ics(t), istantanea.Href ? istantanea.Etag : std::nullopt,
                                        st);
          href = url;
        } catch (const WCalDavException& e) {
          // 412: the server holds another version; it comes back with the read. An edit that
          // differs from it is kept as a task of its own, sent next time.
          if (!e.Conflitto()) throw;
          scritto = false;
          if (istantanea.Href && istantanea.Etag) {
            const auto letti = clientDav->ScaricaAsync(elenco.Url, {*istantanea.Href}, st);
            bool uguale = false;
            if (auto it = letti.find(*istantanea.Href); it != letti.end()) {
              try {
                for (const auto& x : WCalAttivita::Analizza(it->second.second))
                  if (x.Uid == t.Uid)
                    uguale = x.Titolo == t.Titolo && x.Note == t.Note && x.Fatta == t.Fatta && x.Scadenza == t.Scadenza &&
                             x.Priorita == t.Priorita;
              } catch (const WErrore&) {
              }
            }
            if (!uguale) copia = istantanea;
          }
        }
      }
    }
    auto lk = BloccoAttivita();
    VelDatiAttivita& d = Dati();
    VelAttivita* s = Trova(d, istantanea.Uid);
    if (!s) continue;  // removed meanwhile
    // A task saved again while it was being sent keeps DaMandare: its newer change goes next time.
    const bool invariata = *s == istantanea;
    s->Uid = uid;
    if (scritto && href) {
      s->Href = href;
      s->Etag = etag;
    }
    if (invariata) s->DaMandare = false;
    if (copia) {
      VelAttivita nuova = *copia;
      nuova.Uid = VelAttivita().Uid;
      nuova.Href.reset();
      nuova.Etag.reset();
      nuova.DaMandare = true;
      nuova.Titolo = Testi::F(WTranslate::T("TitoloVersioneTua", "{0} (la tua versione)"), copia->Titolo);
      d.Attivita.push_back(std::move(nuova));
      SegnaConflitto(elenco.Id, Testi::F(WTranslate::T("ConflittoAttivita",
                                                       "«{0}» è stata cambiata anche sul server: vale la versione del "
                                                       "server, la tua è salvata accanto come «{0} (la tua versione)»."),
                                         copia->Titolo));
    }
    ScriviAttivita();
  }
}

std::vector<VelAttivita> VelCalendario::LeggiCalDavAsync(WHttp& http, const VelElencoAttivita& elenco,
                                                         std::stop_token st) {
  auto client = Remoto()->Client(http, elenco.Account);
  std::vector<std::string> hrefs;
  for (const auto& r : client->EtagAsync(elenco.Url, st)) hrefs.push_back(r.Href);
  std::vector<VelAttivita> out;
  if (hrefs.empty()) return out;
  const std::set<std::string> chiesti(hrefs.begin(), hrefs.end());
  std::set<std::string> letti;
  std::map<std::string, std::string> sede;  // UID → the member whose tasks were taken
  for (const auto& [href, risorsa] : client->ScaricaAsync(elenco.Url, hrefs, st)) {
    // Only the members asked for: a task under an href the listing never showed would be gone
    // again at the next read.
    if (!chiesti.count(href)) {
      VelLog::Info("attivita' " + elenco.Nome + ": risposta per una risorsa non chiesta ignorata " + href);
      continue;
    }
    std::vector<WCalAttivita> lette;
    try {
      lette = WCalAttivita::Analizza(risorsa.second);
    } catch (const WErrore& e) {
      // One unreadable resource must not stop the list.
      VelLog::Info("attivita' " + elenco.Nome + ": risorsa illeggibile " + href + " (" + e.NomeTipo() + ")");
      continue;
    }
    letti.insert(href);
    for (const auto& t : lette) {
      // A UID that an earlier member already holds stays with it: two resources of one task do
      // not make it two tasks.
      if (auto [it, nuovo] = sede.try_emplace(t.Uid, href); !nuovo && it->second != href) {
        VelLog::Info("attivita' " + elenco.Nome + ": UID " + t.Uid + " ripetuto in " + href + ", resta " + it->second);
        continue;
      }
      VelAttivita a = DaWLib(t, elenco.Id);
      a.Href = href;
      a.Etag = risorsa.first;
      out.push_back(std::move(a));
    }
  }
  // Members listed but not brought home (not answered, unreadable): the tasks read from them
  // before stay as they were, instead of leaving the list until the server answers whole again.
  if (letti.size() < chiesti.size()) {
    auto lk = BloccoAttivita();
    for (const auto& a : Dati().Attivita)
      if (a.Elenco == elenco.Id && a.Href && chiesti.count(*a.Href) && !letti.count(*a.Href) && !a.DaMandare &&
          !sede.count(a.Uid))
        out.push_back(a);
  }
  return out;
}

std::vector<VelAttivita> VelCalendario::LeggiToDoAsync(WHttp& http, const VelElencoAttivita& elenco,
                                                       std::stop_token st) {
  std::vector<VelAttivita> out;
  for (const auto& t : ToDo(http, elenco.Account)->AttivitaAsync(elenco.Url, st)) {
    out.push_back(DaWLib(t, elenco.Id));
    out.back().Etag = t.Versione;  // the version a later edit starts from
  }
  return out;
}

std::optional<std::string> VelCalendario::CollegaAttivitaCalDavAsync(const std::string& url, const std::string& utente,
                                                                     const std::string& password, std::stop_token st) {
  using namespace velcalendario_attivita_sync;
  if (!segreti_)
    return WTranslate::T("DepositoNonDisponibile", "Deposito delle credenziali non disponibile.");
  auto remoto = Remoto();
  const std::string chiave = "caldav-" + WCasuale::Id128();
  segreti_->Salva(chiave, utente + "\n" + password);
  std::vector<WCalDavCalendario> trovati;
  try {
    auto http = remoto->NuovoHttp();
    auto client = remoto->Client(*http, chiave);
    trovati = client->CalendariAsync(std::string(WRifila(url)), st, "VTODO");
  } catch (const WErrore& e) {
    if (!DellaRete(e) && e.Tipo() != WTipoErrore::Argomento && e.Tipo() != WTipoErrore::Formato) throw;
    segreti_->Elimina(chiave);
    return remoto->Spiega(e, url);
  }
  if (trovati.empty()) {
    segreti_->Elimina(chiave);
    return WTranslate::T("NessunElencoAttivita", "Sul server non c'è nessun elenco di attività per questo utente.");
  }
  // Lists of this server kept here under a key whose secret this computer does not have (a profile
  // restored from a backup) take the password under their own key: their tasks and the changes not
  // yet sent stay, and no second copy is made.
  std::vector<std::pair<std::string, std::string>> diQuesto;  // (key, collection) of the lists kept here
  {
    auto lk = BloccoAttivita();
    for (const auto& e : Dati().Elenchi)
      if (e.Tipo == VelTipoElencoAttivita::CalDav && !e.Account.empty() &&
          std::any_of(trovati.begin(), trovati.end(), [&](const WCalDavCalendario& c) { return c.Href == e.Url; }))
        diQuesto.emplace_back(e.Account, e.Url);
  }
  std::string sotto = chiave;
  for (const auto& [account, collezione] : diQuesto)
    if (!segreti_->Leggi(account)) {
      sotto = account;
      break;
    }
  std::set<std::string> presenti;
  for (const auto& [account, collezione] : diQuesto)
    if (account == sotto) presenti.insert(collezione);
  if (sotto != chiave) {
    segreti_->Elimina(chiave);
    segreti_->Salva(sotto, utente + "\n" + password);
  }
  std::vector<std::pair<std::string, std::string>> nuovi;
  for (const auto& c : trovati)
    if (!presenti.count(c.Href)) nuovi.emplace_back(c.Nome, c.Href);
  AggiungiEGira(*this, nuovi, VelTipoElencoAttivita::CalDav, sotto, st);
  return std::nullopt;
}

std::optional<std::string> VelCalendario::CollegaToDoAsync(const std::string& suggerimento, std::stop_token st) {
  using namespace velcalendario_attivita_sync;
  if (!segreti_)
    return WTranslate::T("DepositoNonDisponibile", "Deposito delle credenziali non disponibile.");
  auto remoto = Remoto();
  auto fornitore = remoto->MicrosoftToDo();
  if (!fornitore)
    return WTranslate::T("MicrosoftCalendarioNonAttivo",
                         "\"Accedi con Microsoft\" non è attivo in questa versione di Velastro.");
  WOAuth2Token token;
  {
    auto httpAccesso = remoto->NuovoHttp();
    WOAuth2 oauth(*fornitore, httpAccesso.get());
    oauth.TestoPagina = WTranslate::T("PaginaCalendarioCollegato",
                                      "Calendario collegato. Puoi chiudere questa finestra e tornare ad Velastro.");
    if (ApriBrowserToDo) oauth.ApriBrowser = ApriBrowserToDo;
    const std::string_view pulito = WRifila(suggerimento);
    try {
      token = oauth.AutorizzaAsync(pulito.empty() ? std::nullopt : std::optional<std::string>(pulito), st);
    } catch (const WOAuth2Exception& e) {
      return SpiegaOAuth ? SpiegaOAuth(e.Messaggio()) : e.Messaggio();
    }
  }
  if (!token.Rinnovo || token.Rinnovo->empty())
    return WTranslate::T("MicrosoftNonPermanente", "Microsoft non ha concesso l'accesso permanente: riprova.");
  const std::string chiave = "todo-" + WCasuale::Id128();
  segreti_->Salva(chiave, "todo\n" + *token.Rinnovo);
  remoto->Memorizza(chiave, token);
  std::vector<WToDoElenco> elenchi;
  try {
    auto http = remoto->NuovoHttp();
    elenchi = remoto->ToDo(*http, chiave)->ElenchiAsync(st);
  } catch (const WErrore& e) {
    if (!DellaRete(e)) throw;
    segreti_->Elimina(chiave);
    remoto->Dimentica(chiave);
    return remoto->Spiega(e, remoto->BaseGraph);
  }
  std::vector<std::pair<std::string, std::string>> nuovi;
  for (const auto& t : elenchi) nuovi.emplace_back(t.Nome, t.Id);
  AggiungiEGira(*this, nuovi, VelTipoElencoAttivita::ToDo, chiave, st);
  return std::nullopt;
}
