// Synchronisation of the remote calendars: the full pass, the CalDAV pass of one calendar and the
// sending of its pending marks.
//
// A pass decides on descriptors read fresh from disk, but every descriptor write goes through the
// store's per-calendar lock and changes only what the pass itself learnt (remote entries of the
// UIDs it touched, the change tag, the time), so a mark set by an edit meanwhile is never lost. A
// series that came from the server is written only while no edit has marked its UID since the
// pass took its snapshot (ScriviDalServer), and a mark is removed only while it is the one the pass
// sent (TogliPendente).

#include <filesystem>
#include <set>
#include <typeinfo>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WFileAtomico.h"
#include "groupware/calendar/WICal.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WCalDavElenco.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calremoto/WGraphCalendari.h"
#include "groupware/calservizio/VelCalendario.h"
#include "mail/archive/WFolderName.h"
#include "net/graph/WGraphHttp.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"
#include "net/oauth2/WOAuth2.h"

namespace velcalendariosinc {

// The failures a calendar's pass turns into its problem text; anything else leaves the pass.
bool DiUnCalendario(const std::exception& e) {
  return dynamic_cast<const WCalDavException*>(&e) || dynamic_cast<const WGraphException*>(&e) ||
         dynamic_cast<const WOAuth2Exception*>(&e) || dynamic_cast<const WHttpException*>(&e) ||
         dynamic_cast<const WAnnullato*>(&e) || dynamic_cast<const WTempoScaduto*>(&e) ||
         dynamic_cast<const WDatiNonValidi*>(&e) || dynamic_cast<const WErroreIO*>(&e) ||
         dynamic_cast<const WNonTrovato*>(&e) || dynamic_cast<const WAccessoNegato*>(&e) ||
         dynamic_cast<const std::filesystem::filesystem_error*>(&e);
}

std::string NomeTipo(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WErrore*>(&e)) return w->NomeTipo();
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "IOException";
  return typeid(e).name();
}

std::string Messaggio(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WErrore*>(&e)) return w->Messaggio();
  return e.what();
}

// The problem of a calendar whose key has no secret on this computer (a profile restored from a
// backup, which never carries passwords).
std::string SenzaPassword() {
  return WTranslate::T("CalendarioSenzaPassword",
                       "La password di questo calendario non è su questo computer: collegalo di nuovo con "
                       "«Collega un calendario…» e la stessa password (eventi e modifiche restano).");
}

// The href of a UID the server does not know yet: the collection, "/", the UID as a file name
// escaped as URI data, ".ics".
std::string HrefNuovo(const std::string& collezione, std::string_view uid) {
  std::string base = collezione;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  const std::string nome = WUrl::CodificaDato(WFolderName::ToFs(uid)) + ".ics";
  auto assoluto = WCalDavClient::Assoluto(base, nome);
  return assoluto ? *assoluto : base + nome;
}

}  // namespace velcalendariosinc

void VelCalendario::ImpostaRemoto(std::shared_ptr<WCalRemoto> remoto) {
  std::lock_guard lk(bloccoRemoto_);
  remoto_ = std::move(remoto);
}

std::shared_ptr<WCalRemoto> VelCalendario::Remoto() {
  std::lock_guard lk(bloccoRemoto_);
  if (!remoto_) remoto_ = std::make_shared<WCalRemoto>(segreti_, std::nullopt, std::nullopt);
  return remoto_;
}

std::string VelCalendario::SpiegaCalDav(const std::exception& e, const std::optional<std::string>& url) {
  return Remoto()->Spiega(e, url);
}

std::map<std::string, uint64_t> VelCalendario::Generazioni(std::string_view idCalendario) {
  std::string prefisso(idCalendario);
  prefisso += '\n';
  std::map<std::string, uint64_t> r;
  std::lock_guard lk(bloccoGenerazioni_);
  for (auto it = generazioni_.lower_bound(prefisso); it != generazioni_.end() && it->first.starts_with(prefisso); ++it)
    r[it->first.substr(prefisso.size())] = it->second;
  return r;
}

bool VelCalendario::ScriviDalServer(std::string_view idCalendario, std::string_view uid, uint64_t generazione,
                                    const std::function<void()>& scrivi) {
  std::string chiave(idCalendario);
  chiave += '\n';
  chiave += uid;
  std::lock_guard lk(bloccoGenerazioni_);
  auto it = generazioni_.find(chiave);
  if ((it == generazioni_.end() ? 0 : it->second) != generazione) return false;
  scrivi();
  return true;
}

void VelCalendario::SegnaEScrivi(std::string_view idCalendario, std::string_view uid, bool elimina,
                                 const std::function<void()>& scrivi) {
  // Marked before the write, so a pass never puts the server's version over it, and again after,
  // so a pass that sent the file while it was being written sends it once more.
  Pendente(idCalendario, uid, elimina);
  scrivi();
  Pendente(idCalendario, uid, elimina);
  if (ModificaLocale.Numero() == 0) return;
  auto c = store_.Calendario(idCalendario);
  if (c && c->Url && c->Account && (c->Tipo == WCalTipo::CalDav || c->Tipo == WCalTipo::Graph))
    ModificaLocale.Solleva(std::string(idCalendario));
}

void VelCalendario::SegnaEScrivi(const std::vector<Segno>& segni, const std::function<void()>& scrivi) {
  for (const auto& s : segni) Pendente(s.Calendario, s.Uid, s.Elimina);
  scrivi();
  std::set<std::string> calendari;
  for (const auto& s : segni) {
    Pendente(s.Calendario, s.Uid, s.Elimina);
    calendari.insert(s.Calendario);
  }
  if (ModificaLocale.Numero() == 0) return;
  for (const auto& id : calendari) {
    auto c = store_.Calendario(id);
    if (c && c->Url && c->Account && (c->Tipo == WCalTipo::CalDav || c->Tipo == WCalTipo::Graph))
      ModificaLocale.Solleva(id);
  }
}

void VelCalendario::ChiudiSegno(std::string_view idCalendario, const SegnoPendente& segno,
                                const std::function<void(WCalCalendario&)>& remoti) {
  // The remote entry changes and the mark goes in one write of the descriptor, so a pass cut short
  // never sends that mark again; a mark set again since the pass took it stays.
  store_.Modifica(idCalendario, [&](WCalCalendario& x) {
    if (remoti) remoti(x);
    auto m = x.Pendenti.find(segno.Uid);
    if (m != x.Pendenti.end() && m->second == segno.Valore && Generazione(idCalendario, segno.Uid) == segno.Generazione)
      x.Pendenti.erase(m);
    return true;
  });
}

void VelCalendario::FinePassaggio(std::string_view idCalendario,
                                  const std::map<std::string, std::optional<std::vector<std::string>>>& remoti,
                                  const std::optional<std::string>& etag, WDataOraOffset aggiornato, bool scritti) {
  // The series files reach the disk before the descriptor that records them.
  if (scritti) store_.Sincronizza(idCalendario);
  store_.Modifica(idCalendario, [&](WCalCalendario& x) {
    for (const auto& [uid, voce] : remoti) {
      if (voce)
        x.Remoti[uid] = *voce;
      else
        x.Remoti.erase(uid);
    }
    x.Etag = etag;
    x.Aggiornato = aggiornato;
    return true;
  });
}

void VelCalendario::AnnunciaCalendario(const std::string& nome) {
  if (StatoSincronizzazione.Numero() > 0)
    StatoSincronizzazione.Solleva(
        Testi::F(WTranslate::T("CalendarioInSincronizzazione", "Calendario «{0}»: sincronizzazione…"), nome));
}

// ---------------------------------------------------------------------------------------------
// Full pass

void VelCalendario::SincronizzaTuttoAsync(std::stop_token st) {
  size_t remoti = 0;
  for (const auto& c : store_.Calendari())
    if (c->Url && (c->Tipo == WCalTipo::Abbonamento || c->Tipo == WCalTipo::CalDav || c->Tipo == WCalTipo::Graph))
      ++remoti;
  if (remoti == 0) return;
  auto turno = ProvaTurnoCalendari();
  if (!turno.owns_lock()) return;
  const int d = PassoRemoti(st);
  const int c = PassoAbbonamenti(st);
  AnnunciaEsito(d + c);
}

void VelCalendario::AnnunciaEsito(int cambi) {
  size_t p;
  {
    std::lock_guard lk(bloccoProblemi_);
    p = problemi_.size();
  }
  if (StatoSincronizzazione.Numero() == 0) return;
  std::string riga;
  if (p >= 1)
    riga = Testi::F(WTranslate::T("CalendariConProblemi",
                                  "Calendari: {0} non sincronizzati (il motivo è nel triangolo accanto al nome)"),
                    static_cast<int64_t>(p));
  else if (cambi < 1)
    riga = WTranslate::T("CalendariInvariati", "Calendari aggiornati: niente di nuovo");
  else
    riga = WTranslate::P("CalendariAggiornati", static_cast<int64_t>(cambi), "Calendari aggiornati: {0} evento cambiato",
                         "Calendari aggiornati: {0} eventi cambiati", Testi::N0(static_cast<int64_t>(cambi)));
  StatoSincronizzazione.Solleva(riga);
}

int VelCalendario::SincronizzaCalDavAsync(std::stop_token st) {
  auto turno = TurnoCalendari();
  const int cambi = PassoRemoti(st);
  AnnunciaEsito(cambi);
  return cambi;
}

int VelCalendario::SincronizzaCalendarioAsync(std::string_view id, std::stop_token st) {
  auto turno = TurnoCalendari();
  const int cambi = PassoRemoti(st, id);
  AnnunciaEsito(cambi);
  return cambi;
}

int VelCalendario::PassoRemoti(std::stop_token st, std::optional<std::string_view> solo) {
  namespace vs = velcalendariosinc;
  auto http = Remoto()->NuovoHttp();
  int cambi = 0;
  bool problemi = false;
  for (const auto& c : store_.Calendari()) {
    if (solo && c->Id != *solo) continue;
    if (!c->Url || !c->Account) continue;
    if (c->Tipo != WCalTipo::CalDav && c->Tipo != WCalTipo::Graph) continue;
    if (st.stop_requested()) throw WAnnullato("sincronizzazione dei calendari annullata");
    AnnunciaCalendario(c->Nome);
    const bool graph = c->Tipo == WCalTipo::Graph;
    try {
      if (graph) {
        cambi += SincronizzaGraphAsync(*http, *c, st);
        problemi |= SegnaProblema(c->Id, std::nullopt);
      } else {
        cambi += PassoCalDav(*http, *c, st, problemi);
      }
    } catch (const std::exception& e) {
      // A pass being stopped stops here, without a problem text for the calendar it was on.
      if (st.stop_requested() || !vs::DiUnCalendario(e)) throw;
      VelLog::Info(std::string(graph ? "calendario Microsoft non sincronizzato (" : "calendario CalDAV non sincronizzato (") +
                   c->Nome + "): " + vs::NomeTipo(e) + " " + vs::Messaggio(e));
      problemi |= SegnaProblema(c->Id, SpiegaCalDav(e, graph ? std::optional<std::string>(Remoto()->BaseGraph) : c->Url));
    }
  }
  if (problemi || cambi > 0) Cambiato.Solleva();
  return cambi;
}

// ---------------------------------------------------------------------------------------------
// One CalDAV calendar

int VelCalendario::PassoCalDav(WHttp& http, const WCalCalendario& c, std::stop_token st, bool& problemi) {
  auto client = Remoto()->Client(http, *c.Account);
  // Without its secret the request would go out without credentials, and the server's refusal
  // would read as a wrong password.
  if (!client->Autorizzazione && segreti_ && !segreti_->Leggi(*c.Account)) {
    problemi |= SegnaProblema(c.Id, velcalendariosinc::SenzaPassword());
    return 0;
  }
  InviaPendentiAsync(*client, c, st);
  const std::optional<std::string> ctag = client->CTagAsync(*c.Url, st);
  problemi |= SegnaProblema(c.Id, std::nullopt);

  // The state after the marks were sent; generations first, so a mark set after this point is
  // seen by ScriviDalServer.
  const auto generazioni = Generazioni(c.Id);
  auto d = store_.Calendario(c.Id);
  if (!d) return 0;
  // A series the server has, as recorded, whose file here is gone, unreadable or cut short (a damaged disk)
  // without a mark of this side's: read from the server again, whatever the change tag says.
  std::set<std::string> guasti;
  {
    std::set<std::string> locali;
    for (const auto& s : store_.Serie(std::optional<std::string>(c.Id)))
      if (!s->Troncata) locali.insert(s->Uid);
    for (const auto& [uid, voce] : d->Remoti)
      if (!voce.empty() && !locali.contains(uid) && !d->Pendenti.contains(uid)) guasti.insert(voce[0]);
  }
  if (ctag && d->Etag == ctag && d->Pendenti.empty() && guasti.empty()) return 0;
  auto generazione = [&](const std::string& uid) {
    auto it = generazioni.find(uid);
    return it == generazioni.end() ? uint64_t{0} : it->second;
  };

  // The listing: one calendar-query, with the data when nothing of the calendar is known yet (a
  // first pass reads everything anyway); the PROPFIND listing when the server refuses the query.
  std::optional<std::vector<WCalDavRisorsa>> elenco;
  std::map<std::string, std::pair<std::string, std::string>> giaLetti;
  if (d->Remoti.empty()) {
    if (auto t = WCalDavElenco::TuttoAsync(*client, *c.Url, st)) {
      elenco = std::move(t->Risorse);
      giaLetti = std::move(t->Dati);
    }
  }
  if (!elenco) elenco = WCalDavElenco::EtagAsync(*client, *c.Url, st);
  if (!elenco) elenco = client->EtagAsync(*c.Url, st);
  const auto& risorse = *elenco;
  std::map<std::string, std::string> noti;
  for (const auto& [uid, voce] : d->Remoti)
    if (!voce.empty()) noti.emplace(voce[0], voce.size() > 1 ? voce[1] : std::string());
  std::vector<std::string> daScaricare;
  std::set<std::string> presenti;
  for (const auto& r : risorse) {
    presenti.insert(r.Href);
    auto it = noti.find(r.Href);
    if (it == noti.end() || it->second != r.Etag || guasti.contains(r.Href)) daScaricare.push_back(r.Href);
  }

  int cambi = 0;
  // A member asked for and not brought home whole (not answered, answered with another version
  // than the listing's, unreadable): the change tag is not kept, so the next pass lists the
  // calendar again instead of taking it for read.
  bool incompleto = false;
  std::map<std::string, std::string> etagElenco;
  for (const auto& r : risorse) etagElenco.emplace(r.Href, r.Etag);
  // UID → new remote entry, or none to remove it; written once at the end.
  std::map<std::string, std::optional<std::vector<std::string>>> remoti;
  for (const auto& [uid, voce] : d->Remoti) {
    if (voce.empty() || presenti.contains(voce[0]) || d->Pendenti.contains(uid)) continue;
    if (ScriviDalServer(c.Id, uid, generazione(uid), [&, &serie = uid] { store_.EliminaSerie(c.Id, serie); })) {
      remoti[uid] = std::nullopt;
      ++cambi;
    }
  }

  if (!daScaricare.empty()) {
    std::map<std::string, std::pair<std::string, std::string>> risposte;
    std::vector<std::string> mancanti;
    for (const auto& href : daScaricare) {
      auto it = giaLetti.find(href);
      if (it != giaLetti.end())
        risposte.insert(std::move(*it));
      else
        mancanti.push_back(href);
    }
    giaLetti.clear();
    if (!mancanti.empty()) {
      const std::set<std::string> chiesti(mancanti.begin(), mancanti.end());
      // Only the members asked for: an answer under another href (one the listing never showed)
      // would be deleted again by the next pass, or take over the UID of another member.
      for (auto& voce : client->ScaricaAsync(*c.Url, mancanti, st))
        if (chiesti.contains(voce.first))
          risposte.insert(std::move(voce));
        else
          VelLog::Info("calendario " + c.Nome + ": risposta per una risorsa non chiesta ignorata " + voce.first);
    }
    for (const auto& href : daScaricare)
      if (!risposte.contains(href)) incompleto = true;
    // UID → the href that holds it on the server after this pass.
    std::map<std::string, std::string> sede;
    for (const auto& [uid, voce] : d->Remoti)
      if (!voce.empty() && presenti.contains(voce[0])) sede.emplace(uid, voce[0]);
    for (const auto& [href, valore] : risposte) {
      const auto& [etag, testo] = valore;
      if (auto it = etagElenco.find(href); it != etagElenco.end() && it->second != etag) incompleto = true;
      std::shared_ptr<WICalComponente> cal;
      std::vector<WCalEvento> eventi;
      try {
        cal = WCalendarStore::Vcalendar(WICal::Analizza(testo));
        if (cal) eventi = WCalendarStore::EventiConUid(*cal);
      } catch (const std::exception& e) {
        // One resource the model cannot read is left out (and asked again next time); the rest of
        // the calendar goes on.
        VelLog::Info("calendario " + c.Nome + ": risorsa non leggibile " + href + " (" + velcalendariosinc::Messaggio(e) + ")");
        incompleto = true;
        continue;
      }
      if (!cal || eventi.empty()) continue;
      const std::string uid = eventi.front().Uid;
      if (d->Pendenti.contains(uid)) continue;
      // A UID that another member still present already holds: the first one stays, so two
      // resources of one UID neither replace each other at every pass nor become two events.
      if (auto s = sede.find(uid); s != sede.end() && s->second != href) {
        VelLog::Info("calendario " + c.Nome + ": UID " + uid + " ripetuto in " + href + ", resta " + s->second);
        continue;
      }
      bool altri = false;
      std::vector<WCalEvento> suoi;
      for (auto& e : eventi) {
        if (e.Uid == uid)
          suoi.push_back(std::move(e));
        else
          altri = true;
      }
      std::vector<std::shared_ptr<const WICalComponente>> fusi;
      for (const auto& z : cal->FigliDi("VTIMEZONE")) fusi.push_back(z);
      const bool scritto = ScriviDalServer(c.Id, uid, generazione(uid), [&, &testoServer = testo] {
        if (altri) {
          // A resource holding several UIDs is kept whole as the server wrote it: the store shows
          // it read-only, so it is never written back with one UID only.
          WAtomicFile::ScriviTesto(store_.FileEvento(c.Id, uid), testoServer, false);
        } else {
          store_.SalvaSerie(c.Id, std::move(suoi), fusi, false);
        }
      });
      if (scritto) {
        remoti[uid] = std::vector<std::string>{href, etag};
        sede[uid] = href;
        ++cambi;
      }
    }
  }

  FinePassaggio(c.Id, remoti, incompleto ? std::nullopt : ctag, WDataOraOffset::LocaleDaUtc(orologio_.UtcTicks()),
                cambi > 0);
  return cambi;
}

void VelCalendario::InviaPendentiAsync(WCalDavClient& client, const WCalCalendario& c, std::stop_token st) {
  const auto segni = SegniPendenti(c.Id);
  if (segni.empty()) return;
  auto d = store_.Calendario(c.Id);
  if (!d || !d->Url) return;
  for (const auto& segno : segni) {
    auto it = d->Remoti.find(segno.Uid);
    std::optional<std::vector<std::string>> remoto;
    if (it != d->Remoti.end() && !it->second.empty()) remoto = it->second;
    const std::optional<std::string> etagNoto =
        remoto ? std::optional<std::string>(remoto->size() > 1 ? (*remoto)[1] : std::string()) : std::nullopt;
    auto chiudi = [&](const std::function<void(WCalCalendario&)>& remoti) { ChiudiSegno(c.Id, segno, remoti); };
    try {
      if (segno.Valore != "elimina") {
        std::optional<std::string> testo;
        if (!segno.Uid.empty()) testo = WFileAtomico::LeggiTesto(store_.FileEvento(c.Id, segno.Uid));
        if (!testo) {
          chiudi({});
          continue;
        }
        const std::string href = remoto ? (*remoto)[0] : velcalendariosinc::HrefNuovo(*d->Url, segno.Uid);
        const auto nuovo = client.ScriviAsync(href, *testo, etagNoto, st);
        chiudi([&](WCalCalendario& x) { x.Remoti[segno.Uid] = {href, nuovo.value_or("")}; });
      } else {
        if (remoto) client.EliminaAsync((*remoto)[0], etagNoto, st);
        chiudi([&](WCalCalendario& x) {
          if (remoto) x.Remoti.erase(segno.Uid);
        });
      }
    } catch (const WCalDavException& e) {
      if (!e.Conflitto()) throw;
      // The server's version comes back: the remote entry keeps its old ETag, so the listing of
      // this same pass fetches the server's text over the local one. An edit of the user's that
      // differs from it is kept as a copy of its own beside it, and the calendar says so.
      VelLog::Info("calendario " + c.Nome + ": evento cambiato anche sul server, vince la versione del server");
      if (segno.Valore != "elimina" && etagNoto && remoto) TieniVersioneLocale(client, c, segno.Uid, (*remoto)[0], st);
      chiudi({});
    }
  }
}

bool VelCalendario::StessoContenuto(std::string_view a, std::string_view b) {
  auto eventi = [](std::string_view testo) {
    std::vector<WCalEvento> r;
    try {
      if (auto cal = WCalendarStore::Vcalendar(WICal::Analizza(testo))) r = WCalendarStore::EventiConUid(*cal);
    } catch (const std::exception&) {
    }
    return r;
  };
  const auto x = eventi(a), y = eventi(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const WCalEvento &p = x[i], &q = y[i];
    auto regola = [](const WCalEvento& e) { return e.Regola ? e.Regola->ToString() : std::string(); };
    if (p.Titolo != q.Titolo || p.Luogo != q.Luogo || p.Descrizione != q.Descrizione || !(p.Inizio == q.Inizio) ||
        p.Fine != q.Fine || p.Durata != q.Durata || regola(p) != regola(q) || p.IdRicorrenza != q.IdRicorrenza ||
        p.Escluse != q.Escluse || p.Stato != q.Stato)
      return false;
  }
  return true;
}

void VelCalendario::TieniVersioneLocale(WCalDavClient& client, const WCalCalendario& c, const std::string& uid,
                                        const std::string& href, std::stop_token st) {
  std::optional<std::string> locale;
  try {
    locale = WFileAtomico::LeggiTesto(store_.FileEvento(c.Id, uid));
  } catch (const std::exception&) {
  }
  if (!locale || !c.Url) return;
  // The server's copy as it is now: an edit equal to it (its own write, whose answer a cut pass
  // never read) is no conflict.
  auto letti = client.ScaricaAsync(*c.Url, {href}, st);
  if (auto it = letti.find(href); it != letti.end() && StessoContenuto(*locale, it->second.second)) return;
  std::shared_ptr<WICalComponente> cal;
  std::vector<WCalEvento> eventi;
  try {
    cal = WCalendarStore::Vcalendar(WICal::Analizza(*locale));
    if (cal) eventi = WCalendarStore::EventiConUid(*cal);
  } catch (const std::exception&) {
  }
  if (!cal || eventi.empty()) return;
  std::vector<std::shared_ptr<const WICalComponente>> fusi;
  for (const auto& z : cal->FigliDi("VTIMEZONE")) fusi.push_back(z);
  const std::string titolo = eventi.front().Titolo.empty() ? WTranslate::T("SenzaTitolo", "(senza titolo)") : eventi.front().Titolo;
  const std::string nuovo = WCalEvento::NuovoUid();
  for (auto& e : eventi) {
    e.Uid = nuovo;  // the parsed components are this copy's own
    e.Titolo = Testi::F(WTranslate::T("TitoloVersioneTua", "{0} (la tua versione)"), e.Titolo);
  }
  SegnaEScrivi(c.Id, nuovo, false, [&] { store_.SalvaSerie(c.Id, std::move(eventi), fusi); });
  SegnaConflitto(c.Id, Testi::F(WTranslate::T("ConflittoCalendario",
                                              "«{0}» è stato cambiato anche sul server: vale la versione del server, "
                                              "la tua è salvata accanto come «{0} (la tua versione)»."),
                                titolo));
  Cambiato.Solleva();
}
