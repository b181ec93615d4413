// Synchronisation of the calendar service against loopback fakes: Microsoft Graph (sign-in, token
// refresh, calendars, calendarView delta, creates with transactionId, updates, deletes), published
// calendars served over HTTP(S), and a scripted CalDAV server for the undoing of a connect.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalAbbonamento.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "net/http/WHttp.h"
#include "tests/groupware/calservizio/ProvaCalendario.h"
#include "tests/groupware/calservizio/ProvaSinc.h"
#include "tests/peers/ServerHttps.h"

namespace velcalendariosinc_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;
using velcalprova::L;

// A Microsoft 365 account with one calendar: the sign-in pages, the token endpoint and the Graph
// calls the calendar service makes, over a small event table with versions for delta links.
class GraphFalso {
 public:
  struct Ev {
    std::string Id, Titolo, Inizio;
    int Versione = 0;
    bool Rimosso = false;
    std::string Transazione;
  };

  GraphFalso() : server_([this](const RichiestaHttp& r) { return Rispondi(r); }) {}

  WOAuth2Fornitore Fornitore() const {
    WOAuth2Fornitore f;
    f.UrlAutorizzazione = server_.Url("/authorize");
    f.UrlToken = server_.Url("/token");
    f.IdClient = "cliente";
    f.Ambito = "posta";
    return f;
  }
  std::string Radice() const { return server_.Url("/v1.0"); }
  velpeer::ServerHttps& Server() { return server_; }

  // The browser of the sign-in: follows the authorisation page's redirect to the listener.
  bool Apri(const std::string& pagina) {
    browser_ = std::async(std::launch::async, [pagina] {
      WHttp::Opzioni o;
      o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
      WHttp http(o);
      WHttpRichiesta r;
      r.Url = pagina;
      r.MaxRedirect = 0;
      auto a = http.Esegui(r);
      auto dove = a.Intestazione("Location");
      if (!dove) return;
      WHttpRichiesta indietro;
      indietro.Url = *dove;
      (void)http.Esegui(indietro);
    });
    return true;
  }
  ~GraphFalso() {
    if (browser_.valid()) browser_.get();
  }

  std::string Aggiungi(const std::string& titolo, const std::string& inizio) {
    std::lock_guard lk(m_);
    std::string id = "E" + std::to_string(prossimo_++);
    eventi_[id] = {id, titolo, inizio, ++versione_, false, ""};
    return id;
  }
  void Rinomina(const std::string& id, const std::string& titolo) {
    std::lock_guard lk(m_);
    eventi_[id].Titolo = titolo;
    eventi_[id].Versione = ++versione_;
  }
  void Togli(const std::string& id) {
    std::lock_guard lk(m_);
    eventi_[id].Rimosso = true;
    eventi_[id].Versione = ++versione_;
  }
  std::vector<Ev> Vivi() {
    std::lock_guard lk(m_);
    std::vector<Ev> r;
    for (auto& [id, e] : eventi_)
      if (!e.Rimosso) r.push_back(e);
    return r;
  }
  void ScadonoILink() {
    std::lock_guard lk(m_);
    linkScaduti_ = true;
  }
  // Called inside the answer to a create, after the event exists (the probe kills a pass there).
  std::function<void()> DopoCreazione;
  // Called before a delta page is answered.
  std::function<void()> PrimaDelDelta;
  std::atomic<int> Rinnovi{0};
  std::string RefreshDato = "rt-1";

 private:
  static std::string Json(const Ev& e) {
    if (e.Rimosso) return R"({"id":")" + e.Id + R"(","@removed":{"reason":"deleted"}})";
    return R"({"id":")" + e.Id + R"(","changeKey":"ck)" + std::to_string(e.Versione) + R"(","subject":")" + e.Titolo +
           R"(","start":{"dateTime":")" + e.Inizio + R"(","timeZone":"UTC"},"end":{"dateTime":")" + e.Inizio +
           R"(","timeZone":"UTC"}})";
  }

  RispostaHttp Rispondi(const RichiestaHttp& r) {
    std::unique_lock lk(m_);
    if (r.Metodo == "GET" && r.Percorso() == "/authorize") {
      std::map<std::string, std::string> p;
      for (auto& [n, v] : velpeer::ServerHttps::Modulo(r.Query())) p[n] = v;
      return {302, {{"Location", p["redirect_uri"] + "?code=c1&state=" + p["state"]}}, ""};
    }
    if (r.Metodo == "POST" && r.Percorso() == "/token") {
      ++Rinnovi;
      return {200, {{"Content-Type", "application/json"}},
              R"({"token_type":"Bearer","access_token":"at","expires_in":3600,"refresh_token":")" + RefreshDato + R"("})"};
    }
    if (r.Intestazione("Authorization") != "Bearer at") return {401, {}, ""};
    const std::string p = r.Percorso();
    if (r.Metodo == "GET" && p == "/v1.0/me/calendars")
      return {200, {}, R"({"value":[{"id":"cal1","name":"Lavoro","hexColor":"#112233","canEdit":true}]})"};
    if (r.Metodo == "GET" && p == "/v1.0/me/calendars/cal1/calendarView/delta") {
      if (PrimaDelDelta) {
        lk.unlock();
        PrimaDelDelta();
        lk.lock();
      }
      const std::string q = r.Query();
      int da = 0;
      if (q.rfind("$deltatoken=", 0) == 0) {
        if (linkScaduti_) {
          linkScaduti_ = false;
          return {410, {}, R"({"error":{"code":"SyncStateNotFound","message":"scaduto"}})"};
        }
        da = std::stoi(q.substr(12));
      } else if (q.rfind("startDateTime=", 0) != 0) {
        return {400, {}, ""};
      }
      std::string v;
      for (auto& [id, e] : eventi_) {
        if (e.Versione <= da || (da == 0 && e.Rimosso)) continue;
        v += (v.empty() ? "" : ",") + Json(e);
      }
      return {200, {}, R"({"value":[)" + v + R"(],"@odata.deltaLink":")" +
                           server_.Url("/v1.0/me/calendars/cal1/calendarView/delta?$deltatoken=" + std::to_string(versione_)) +
                           R"("})"};
    }
    if (r.Metodo == "POST" && p == "/v1.0/me/calendars/cal1/events") {
      auto j = VelJsonValore::Leggi(r.Corpo);
      const std::string tx = j.Membro("transactionId") ? j.Membro("transactionId")->Testo : "";
      for (auto& [id, e] : eventi_)
        if (!tx.empty() && e.Transazione == tx) return {201, {}, Json(e)};
      std::string id = "E" + std::to_string(prossimo_++);
      const auto* start = j.Membro("start");
      std::string inizio = start && start->Membro("dateTime") ? start->Membro("dateTime")->Testo : "2026-03-03T09:00:00";
      eventi_[id] = {id, j.Membro("subject") ? j.Membro("subject")->Testo : "", inizio, ++versione_, false, tx};
      const std::string risposta = Json(eventi_[id]);
      if (DopoCreazione) {
        lk.unlock();
        DopoCreazione();
      }
      return {201, {}, risposta};
    }
    if (p.rfind("/v1.0/me/events/", 0) == 0) {
      const std::string id = p.substr(16);
      auto it = eventi_.find(id);
      if (it == eventi_.end() || it->second.Rimosso)
        return {404, {}, R"({"error":{"code":"ErrorItemNotFound","message":"non c'e'"}})"};
      if (r.Metodo == "PATCH") {
        auto j = VelJsonValore::Leggi(r.Corpo);
        if (j.Membro("subject")) it->second.Titolo = j.Membro("subject")->Testo;
        it->second.Versione = ++versione_;
        return {200, {}, Json(it->second)};
      }
      if (r.Metodo == "DELETE") {
        it->second.Rimosso = true;
        it->second.Versione = ++versione_;
        return {204, {}, ""};
      }
    }
    return {400, {}, ""};
  }

  std::mutex m_;
  std::map<std::string, Ev> eventi_;
  int versione_ = 0;
  int prossimo_ = 1;
  bool linkScaduti_ = false;
  std::future<void> browser_;
  velpeer::ServerHttps server_;
};

class SincGraph : public velcalprova::ProvaServizio {
 protected:
  void SetUp() override {
    ProvaServizio::SetUp();
    cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", &segreti_, orologio_);
    cal_->Cambiato.Iscrivi([this] { ++cambiamenti_; });
    Prepara(*cal_);
  }
  void Prepara(VelCalendario& c) {
    c.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, graph_.Fornitore(),
                                                 velcalsinc::OpzioniRemote(&orologio_, graph_.Radice())));
    c.ApriBrowser = [this](const std::string& p) { return graph_.Apri(p); };
  }
  std::string Collega() {
    EXPECT_EQ(C().CollegaMicrosoftAsync(" anna@esempio.test "), std::nullopt);
    for (const auto& v : C().Calendari())
      if (v.Tipo == VelTipoCalendario::Graph) return v.Id;
    ADD_FAILURE() << "nessun calendario Graph";
    return "";
  }
  std::set<std::string> Uid(const std::string& id) {
    std::set<std::string> r;
    for (const auto& s : S().Serie(id)) r.insert(s->Uid);
    return r;
  }
  std::string Titolo(const std::string& id, const std::string& uid) {
    auto s = S().Serie(id, uid);
    return s ? s->Eventi.at(0)->Titolo : "<nessuna>";
  }

  velcalsinc::SegretiMemoria segreti_;
  GraphFalso graph_;
};

TEST_F(SincGraph, CollegaLeggeTuttoEPoiSoloIDelta) {
  const std::string e1 = graph_.Aggiungi("Riunione", "2026-03-04T09:00:00");
  const std::string e2 = graph_.Aggiungi("Pranzo", "2026-03-05T12:00:00");
  const std::string id = Collega();
  auto d = S().Calendario(id);
  EXPECT_EQ(d->Nome, "Lavoro");
  EXPECT_EQ(d->Colore, "#112233");
  EXPECT_EQ(d->Url, "cal1");
  ASSERT_TRUE(d->Account.has_value());
  EXPECT_TRUE(d->Account->starts_with("graph-"));
  EXPECT_EQ(d->Account->size(), 6u + 32u);
  EXPECT_EQ(segreti_.Leggi(*d->Account), "graph\nrt-1");
  EXPECT_EQ(Uid(id), (std::set<std::string>{"graph-" + e1, "graph-" + e2}));
  ASSERT_TRUE(d->Etag.has_value());
  EXPECT_TRUE(d->Etag->starts_with("2026-03-02|https://")) << *d->Etag;
  EXPECT_EQ(d->Remoti.at("graph-" + e1), (std::vector<std::string>{e1, "ck1"}));

  // Server changes arrive through the delta link; the day of the full read stays.
  graph_.Rinomina(e1, "Riunione spostata");
  graph_.Togli(e2);
  const std::string e3 = graph_.Aggiungi("Cena", "2026-03-06T19:00:00");
  orologio_.Avanza(std::chrono::hours(24 * 3));
  graph_.Server().Dimentica();
  EXPECT_EQ(C().SincronizzaCalDavAsync(), 3);
  EXPECT_EQ(Uid(id), (std::set<std::string>{"graph-" + e1, "graph-" + e3}));
  EXPECT_EQ(Titolo(id, "graph-" + e1), "Riunione spostata");
  d = S().Calendario(id);
  EXPECT_TRUE(d->Etag->starts_with("2026-03-02|")) << *d->Etag;
  EXPECT_TRUE(d->Etag->ends_with("deltatoken=5")) << *d->Etag;
  EXPECT_EQ(d->Aggiornato->UtcTicks(), orologio_.UtcTicks());
  bool delta = false;
  for (const auto& r : graph_.Server().Richieste())
    if (r.Query().rfind("$deltatoken=", 0) == 0) delta = true;
  EXPECT_TRUE(delta);
  EXPECT_EQ(C().Problema(id), std::nullopt);
}

TEST_F(SincGraph, LinkScadutoOVecchioDiTrentaGiorniRileggeTutto) {
  graph_.Aggiungi("Uno", "2026-03-04T09:00:00");
  const std::string id = Collega();
  // A 410 on the stored link: one full read in the same pass, with a fresh day.
  graph_.ScadonoILink();
  orologio_.Avanza(std::chrono::hours(24));
  EXPECT_EQ(C().SincronizzaCalDavAsync(), 1);
  EXPECT_TRUE(S().Calendario(id)->Etag->starts_with("2026-03-03|"));
  EXPECT_EQ(C().Problema(id), std::nullopt);
  // Stored forms that are not a usable day all read in full.
  for (std::string etag : {"2026-02-01|x", "|x", "03/03/2026|x", "senza-barra"}) {
    S().Modifica(id, [&](WCalCalendario& x) {
      x.Etag = etag;
      return true;
    });
    graph_.Server().Dimentica();
    EXPECT_EQ(C().SincronizzaCalDavAsync(), 1) << etag;
    auto r = graph_.Server().Richieste();
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r.back().Query().starts_with("startDateTime=")) << etag;
    EXPECT_TRUE(S().Calendario(id)->Etag->starts_with("2026-03-03|")) << etag;
  }
}

TEST_F(SincGraph, SegniLocaliVannoAGraph) {
  const std::string e1 = graph_.Aggiungi("Riunione", "2026-03-04T09:00:00");
  const std::string e2 = graph_.Aggiungi("Pranzo", "2026-03-05T12:00:00");
  const std::string id = Collega();

  // A new single event: created with its UID as transactionId, then kept under "graph-" + id.
  auto m = C().Nuovo(id, L(2026, 3, 9, 10), false, 0, false);
  m.Titolo = "Nuovo";
  const std::string locale = C().Salva(m, VelAmbito::Tutte);
  // An update and a deletion.
  auto mod = C().PerModifica(id, "graph-" + e1, false, 0);
  ASSERT_TRUE(mod.has_value());
  mod->Titolo = "Riunione cambiata";
  C().Salva(*mod, VelAmbito::Tutte);
  C().Elimina(id, "graph-" + e2, false, 0, VelAmbito::Tutte);
  EXPECT_EQ(Segni(id).size(), 3u);
  graph_.Server().Dimentica();
  C().SincronizzaCalDavAsync();

  EXPECT_TRUE(Segni(id).empty());
  auto vivi = graph_.Vivi();
  ASSERT_EQ(vivi.size(), 2u);
  std::string nuovo;
  for (const auto& e : vivi)
    if (e.Titolo == "Nuovo") nuovo = e.Id;
  ASSERT_FALSE(nuovo.empty());
  EXPECT_EQ(Titolo(id, "graph-" + e1), "Riunione cambiata");
  EXPECT_EQ(Uid(id), (std::set<std::string>{"graph-" + e1, "graph-" + nuovo}));
  EXPECT_EQ(S().Calendario(id)->Remoti.count(locale), 0u);
  for (const auto& r : graph_.Server().Richieste())
    if (r.Metodo == "POST" && r.Percorso().ends_with("/events")) {
      EXPECT_EQ(VelJsonValore::Leggi(r.Corpo).Membro("transactionId")->Testo, locale);
    }

  // An update of an event gone from the server (404): the mark and the remote entry go, and the
  // pass goes on; the removal then arrives with the delta.
  graph_.Togli(e1);
  auto mod2 = C().PerModifica(id, "graph-" + e1, false, 0);
  mod2->Titolo = "Troppo tardi";
  C().Salva(*mod2, VelAmbito::Tutte);
  EXPECT_EQ(C().SincronizzaCalDavAsync(), 1);
  EXPECT_TRUE(Segni(id).empty());
  EXPECT_EQ(C().Problema(id), std::nullopt);
  EXPECT_EQ(Uid(id), (std::set<std::string>{"graph-" + nuovo}));
}

TEST_F(SincGraph, UnaRimozioneNonTogliUnaSerieSegnataDuranteIlPassaggio) {
  const std::string e1 = graph_.Aggiungi("Riunione", "2026-03-04T09:00:00");
  const std::string e2 = graph_.Aggiungi("Pranzo", "2026-03-05T12:00:00");
  const std::string id = Collega();
  graph_.Togli(e1);
  graph_.Rinomina(e2, "Pranzo dal server");
  // An edit of both events lands while the pass is reading the delta: neither the removal nor the
  // server's version may replace the edited series.
  graph_.PrimaDelDelta = [&] {
    for (const auto& uid : {"graph-" + e1, "graph-" + e2}) {
      auto m = C().PerModifica(id, uid, false, 0);
      ASSERT_TRUE(m.has_value());
      m->Titolo = "Modificato qui";
      C().Salva(*m, VelAmbito::Tutte);
    }
  };
  C().SincronizzaCalDavAsync();
  graph_.PrimaDelDelta = nullptr;
  EXPECT_EQ(Titolo(id, "graph-" + e1), "Modificato qui");
  EXPECT_EQ(Titolo(id, "graph-" + e2), "Modificato qui");
  EXPECT_EQ(Segni(id).size(), 2u);
  // The next pass sends them: the update of the removed one meets a 404 and is dropped, the other
  // reaches the server.
  C().SincronizzaCalDavAsync();
  EXPECT_TRUE(Segni(id).empty());
  auto vivi = graph_.Vivi();
  ASSERT_EQ(vivi.size(), 1u);
  EXPECT_EQ(vivi[0].Titolo, "Modificato qui");
}

TEST_F(SincGraph, RinnovoConTokenRuotatoESenzaPermesso) {
  graph_.Aggiungi("Riunione", "2026-03-04T09:00:00");
  const std::string id = Collega();
  // 50 minutes on, the cached token is renewed once for the pass; the rotated refresh token is kept.
  graph_.RefreshDato = "rt-2";
  orologio_.Avanza(std::chrono::minutes(56));
  const int prima = graph_.Rinnovi;
  C().SincronizzaCalDavAsync();
  EXPECT_EQ(graph_.Rinnovi, prima + 1);
  EXPECT_EQ(segreti_.Leggi(*S().Calendario(id)->Account), "graph\nrt-2");
  // No secret any more: Graph refuses, the calendar gets the Microsoft text and the summary counts it.
  segreti_.Elimina(*S().Calendario(id)->Account);
  orologio_.Avanza(std::chrono::minutes(56));
  std::vector<std::string> righe;
  C().StatoSincronizzazione.Iscrivi([&](const std::string& r) { righe.push_back(r); });
  C().SincronizzaTuttoAsync();
  EXPECT_EQ(C().Problema(id), std::optional<std::string>("Il permesso di Microsoft per il calendario è scaduto o è "
                                                          "stato revocato: scollega e ricollega il calendario."));
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_EQ(righe[0], "Calendario «Lavoro»: sincronizzazione…");
  EXPECT_EQ(righe[1], "Calendari: 1 non sincronizzati (il motivo è nel triangolo accanto al nome)");
}

// Edited while its create was on the way: the local series stays under its UID with the created
// event as its remote, the edit goes as an update at the next pass, and the event is never shown
// twice.
TEST_F(SincGraph, ModificaDuranteLaCreazioneNonDuplica) {
  const std::string id = Collega();
  auto m = C().Nuovo(id, L(2026, 3, 9, 10), false, 0, false);
  m.Titolo = "Prima";
  const std::string locale = C().Salva(m, VelAmbito::Tutte);
  graph_.DopoCreazione = [&] {
    auto x = C().PerModifica(id, locale, false, 0);
    ASSERT_TRUE(x.has_value());
    x->Titolo = "Dopo";
    C().Salva(*x, VelAmbito::Tutte);
  };
  C().SincronizzaCalDavAsync();
  graph_.DopoCreazione = nullptr;
  EXPECT_EQ(Uid(id), (std::set<std::string>{locale}));
  EXPECT_EQ(Titolo(id, locale), "Dopo");
  EXPECT_EQ(Segni(id).count(locale), 1u);
  C().SincronizzaCalDavAsync();
  auto vivi = graph_.Vivi();
  ASSERT_EQ(vivi.size(), 1u);
  EXPECT_EQ(vivi[0].Titolo, "Dopo");
  EXPECT_EQ(Uid(id), (std::set<std::string>{locale}));
  EXPECT_TRUE(Segni(id).empty());
  // A change on the server reaches the same series; its removal removes it.
  graph_.Rinomina(vivi[0].Id, "Dal server");
  C().SincronizzaCalDavAsync();
  EXPECT_EQ(Uid(id), (std::set<std::string>{locale}));
  EXPECT_EQ(Titolo(id, locale), "Dal server");
  graph_.Togli(vivi[0].Id);
  C().SincronizzaCalDavAsync();
  EXPECT_TRUE(Uid(id).empty());
}

// A damaged descriptor reads as a local calendar: every pass passes it over and nothing writes over
// the file, so repairing it brings the calendar back with its marks and remote entries.
TEST_F(SincGraph, DescrittoreDanneggiatoNonVieneSovrascritto) {
  const std::string e1 = graph_.Aggiungi("Riunione", "2026-03-04T09:00:00");
  const std::string id = Collega();
  auto m = C().PerModifica(id, "graph-" + e1, false, 0);
  m->Titolo = "Cambiato prima del danno";
  C().Salva(*m, VelAmbito::Tutte);
  const auto percorso = S().Cartella() / id / ".wcal";
  const std::string sano = veltest::LeggiFile(percorso);
  const std::string rotto = sano.substr(0, sano.size() / 2);
  veltest::ScriviFile(percorso, rotto);
  EXPECT_NO_THROW(C().SincronizzaTuttoAsync());
  // An edit of the damaged calendar marks nothing either.
  auto m2 = C().PerModifica(id, "graph-" + e1, false, 0);
  ASSERT_TRUE(m2.has_value());
  m2->Titolo = "Cambiato dopo il danno";
  C().Salva(*m2, VelAmbito::Tutte);
  EXPECT_EQ(veltest::LeggiFile(percorso), rotto);
  EXPECT_EQ(graph_.Vivi().at(0).Titolo, "Riunione");
  veltest::ScriviFile(percorso, sano);
  C().SincronizzaCalDavAsync();
  EXPECT_EQ(graph_.Vivi().at(0).Titolo, "Cambiato dopo il danno");
  EXPECT_TRUE(Segni(id).empty());
}

// A pass killed (SIGKILL) right after the server created an event, before anything was written
// locally: the next pass makes no second event and ends with one series under the server's id.
TEST_F(SincGraph, PassaggioUccisoDopoLaCreazioneNonDuplica) {
  const std::string id = Collega();
  auto m = C().Nuovo(id, L(2026, 3, 9, 10), false, 0, false);
  m.Titolo = "Una volta sola";
  const std::string locale = C().Salva(m, VelAmbito::Tutte);
  std::atomic<pid_t> figlio{0};
  graph_.DopoCreazione = [&] {
    while (figlio.load() == 0) std::this_thread::yield();
    kill(figlio.load(), SIGKILL);
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: its own service over the same folder, running one pass.
    VelCalendario c(dir_ / "calendario", &segreti_, orologio_);
    Prepara(c);
    try {
      c.SincronizzaCalDavAsync();
    } catch (...) {
    }
    _exit(0);
  }
  figlio = pid;
  int stato = 0;
  ASSERT_EQ(waitpid(pid, &stato, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(stato)) << "the child was not killed during the create";
  graph_.DopoCreazione = nullptr;
  // The mark survived the kill; the token cache did not (a new process renews it).
  EXPECT_EQ(Segni(id).count(locale), 1u);
  C().SincronizzaCalDavAsync();
  auto vivi = graph_.Vivi();
  ASSERT_EQ(vivi.size(), 1u);
  EXPECT_EQ(Uid(id), (std::set<std::string>{"graph-" + vivi[0].Id}));
  EXPECT_TRUE(Segni(id).empty());
  EXPECT_EQ(C().Problema(id), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

std::string Calendario2(const std::string& prefisso = "") {
  return prefisso + "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\nBEGIN:VEVENT\r\nUID:a@x\r\n"
                    "DTSTART:20260304T090000Z\r\nSUMMARY:Primo\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b@x\r\n"
                    "DTSTART:20260305T090000Z\r\nSUMMARY:Secondo\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(WCalAbbonamento, NormalizzaEIndirizziNonValidi) {
  struct Caso {
    std::string dato, atteso;
  };
  for (const auto& c : std::vector<Caso>{{"WEBCAL://esempio.test/a.ics", "https://esempio.test/a.ics"},
                                         {"  webcals://esempio.test/Cal.ics \t", "https://esempio.test/Cal.ics"},
                                         {"WebCals://x", "https://x"},
                                         {"webcal:", "webcal:"},
                                         {"http://esempio.test/a.ics", "http://esempio.test/a.ics"},
                                         {"webcal:/x", "webcal:/x"}})
    EXPECT_EQ(WCalAbbonamento::Normalizza(c.dato), c.atteso) << c.dato;
  EXPECT_TRUE(WCalAbbonamento::ECalendario("\xEF\xBB\xBF\r\n \nbegin:vcalendar\r\n"));
  EXPECT_FALSE(WCalAbbonamento::ECalendario("BEGIN:VCALENDA"));
  EXPECT_FALSE(WCalAbbonamento::ECalendario("<html>BEGIN:VCALENDAR</html>"));
  EXPECT_EQ(WCalAbbonamento::ComeTesto("caff\xE8", "text/calendar; charset=\"ISO-8859-1\""), "caff\xC3\xA8");
  EXPECT_EQ(WCalAbbonamento::ComeTesto("caff\xE8", "text/calendar"), "caff\xE8");
}

class SincAbbonamenti : public velcalprova::ProvaServizio {
 protected:
  void SetUp() override {
    ProvaServizio::SetUp();
    C().ImpostaRemoto(std::make_shared<WCalRemoto>(nullptr, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote(&orologio_)));
  }
  std::string Nuovo() {
    for (const auto& v : C().Calendari())
      if (v.Tipo == VelTipoCalendario::Abbonamento) return v.Id;
    return "";
  }
  std::mutex m_;
  RispostaHttp risposta_{200, {{"ETag", "W/\"v1\""}}, Calendario2()};
  std::vector<std::string> condizioni_;
  velpeer::ServerHttps server_{[this](const RichiestaHttp& r) {
    std::lock_guard lk(m_);
    condizioni_.push_back(r.Intestazione("If-None-Match").value_or("-"));
    if (r.Percorso() == "/vecchio") return RispostaHttp{302, {{"Location", "/cal.ics"}}, ""};
    if (r.Percorso() == "/ftp") return RispostaHttp{302, {{"Location", "ftp://127.0.0.1/cal.ics"}}, ""};
    if (r.Percorso() != "/cal.ics") return RispostaHttp{404, {}, ""};
    auto etag = r.Intestazione("If-None-Match");
    auto mia = std::find_if(risposta_.Intestazioni.begin(), risposta_.Intestazioni.end(),
                            [](const auto& h) { return h.first == "ETag"; });
    if (etag && mia != risposta_.Intestazioni.end() && *etag == mia->second) return RispostaHttp{304, {}, ""};
    return risposta_;
  }};
  void Rispondi(RispostaHttp r) {
    std::lock_guard lk(m_);
    risposta_ = std::move(r);
  }
};

TEST_F(SincAbbonamenti, AbbonamentoConEtagE304) {
  const std::string u = server_.Url("/cal.ics");
  ASSERT_TRUE(u.starts_with("https://"));
  EXPECT_EQ(C().AbbonatiAsync("", "webcals://" + u.substr(8)), std::nullopt);
  const std::string id = Nuovo();
  auto d = S().Calendario(id);
  EXPECT_EQ(d->Nome, "127.0.0.1");
  EXPECT_EQ(d->Colore, "#F5A524");
  EXPECT_TRUE(d->SoloLettura);
  EXPECT_EQ(d->Url, u);
  EXPECT_EQ(d->Etag, "W/\"v1\"");
  EXPECT_EQ(S().Serie(id).size(), 2u);

  // Unchanged: a 304, no change, the time moves, the problem text goes.
  C().SegnaProblema(id, "vecchio problema");
  orologio_.Avanza(std::chrono::minutes(5));
  EXPECT_EQ(C().AggiornaAbbonamentiAsync(), 0);
  EXPECT_EQ(condizioni_.back(), "W/\"v1\"");
  EXPECT_EQ(S().Calendario(id)->Aggiornato->UtcTicks(), orologio_.UtcTicks());
  EXPECT_EQ(C().Problema(id), std::nullopt);
  EXPECT_EQ(S().Serie(id).size(), 2u);

  // A new text without ETag: replaced, Etag none, and every refresh then counts as a change.
  Rispondi({200, {}, "\xEF\xBB\xBF\r\n\r\nBEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:c@x\r\nDTSTART:20260306T090000Z\r\n"
                     "SUMMARY:Solo\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"});
  EXPECT_EQ(C().AggiornaAbbonamentiAsync(), 1);
  EXPECT_EQ(S().Calendario(id)->Etag, std::nullopt);
  ASSERT_EQ(S().Serie(id).size(), 1u);
  EXPECT_EQ(S().Serie(id)[0]->Uid, "c@x");
  EXPECT_EQ(C().AggiornaAbbonamentiAsync(), 1);
  EXPECT_EQ(condizioni_.back(), "-");
}

TEST_F(SincAbbonamenti, RisposteCattiveDannoIlTestoEConservanoGliEventi) {
  ASSERT_EQ(C().AbbonatiAsync("Festività", server_.Url("/vecchio")), std::nullopt);
  const std::string id = Nuovo();
  EXPECT_EQ(S().Calendario(id)->Nome, "Festività");
  struct Caso {
    RispostaHttp risposta;
    std::string testo;
  };
  const std::vector<Caso> casi = {
      {{200, {}, "<!DOCTYPE html><html><body>Errore</body></html>"},
       "Calendario non scaricato: l'indirizzo non e' un calendario .ics"},
      {{500, {}, "rotto"}, "Calendario non scaricato: il server ha risposto 500"},
      {{401, {}, ""}, "Utente o password non corretti."},
  };
  for (const auto& c : casi) {
    Rispondi(c.risposta);
    EXPECT_EQ(C().AggiornaAbbonamentiAsync(), 0);
    auto p = C().Problema(id);
    ASSERT_TRUE(p.has_value());
    if (!c.testo.empty()) {
      EXPECT_EQ(*p, c.testo);
    }
    EXPECT_TRUE(p->starts_with(c.testo.empty() ? "Calendario non scaricato: " : c.testo)) << *p;
    EXPECT_EQ(S().Serie(id).size(), 2u) << *p;
  }
  // A redirect to another scheme is not followed.
  S().Modifica(id, [&](WCalCalendario& x) {
    x.Url = server_.Url("/ftp");
    return true;
  });
  Rispondi({200, {}, Calendario2()});
  C().AggiornaAbbonamentiAsync();
  EXPECT_TRUE(C().Problema(id).has_value());
}

TEST_F(SincAbbonamenti, CorpoOltreIlLimiteRifiutato) {
  auto http = C().Remoto()->NuovoHttp();
  Rispondi({200, {}, Calendario2() + std::string(1u << 20, ' ')});
  EXPECT_THROW((void)WCalAbbonamento::ScaricaAsync(*http, server_.Url("/cal.ics"), std::nullopt, {}, 1u << 20),
               WHttpException);
  EXPECT_TRUE(WCalAbbonamento::ScaricaAsync(*http, server_.Url("/cal.ics"), std::nullopt, {}, 2u << 20).Cambiato);
}

TEST_F(SincAbbonamenti, IndirizziRifiutatiENienteCreato) {
  const std::string nonValido = "Indirizzo non valido (serve http, https o webcal).";
  for (std::string u : {"webcal:", "ftp://esempio.test/a.ics", "calendario.ics", ""})
    EXPECT_EQ(C().AbbonatiAsync("x", u), nonValido) << u;
  Rispondi({404, {}, ""});
  EXPECT_EQ(C().AbbonatiAsync("x", server_.Url("/cal.ics")), "Calendario non scaricato: il server ha risposto 404");
  EXPECT_EQ(Nuovo(), "");
}

// ---------------------------------------------------------------------------------------------
// A scripted CalDAV server: three calendars, the second failing its first pass.

std::string Multistatus(const std::string& risposte) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
         R"(xmlns:cs="http://calendarserver.org/ns/">)" + risposte + "</d:multistatus>";
}

std::string Risposta(const std::string& href, const std::string& prop) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + prop +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// The answers of the principal and home probes: both at "/home/".
std::optional<RispostaHttp> Scoperta(const RichiestaHttp& r) {
  if (r.Corpo.find("current-user-principal") != std::string::npos)
    return RispostaHttp{207, {}, Multistatus(Risposta(r.Percorso(), "<d:current-user-principal><d:href>/home/</d:href></d:current-user-principal>"))};
  if (r.Corpo.find("calendar-home-set") != std::string::npos)
    return RispostaHttp{207, {}, Multistatus(Risposta("/home/", "<c:calendar-home-set><d:href>/home/</d:href></c:calendar-home-set>"))};
  return std::nullopt;
}

TEST(SincCalDavFinto, TreCalendariConIlSecondoInErroreSonoTuttiAnnullati) {
  velcalsinc::SegretiMemoria segreti;
  veltest::CartellaTemporanea dir;
  WOrologioFinto orologio{WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0})};
  velpeer::ServerHttps server{[](const RichiestaHttp& r) {
    if (r.Metodo != "PROPFIND") return RispostaHttp{405, {}, ""};
    if (auto a = Scoperta(r)) return *a;
    if (r.Corpo.find("supported-calendar-component-set") != std::string::npos) {
      std::string v = Risposta("/home/", "<d:resourcetype><d:collection/></d:resourcetype>");
      for (std::string n : {"a", "b", "c"})
        v += Risposta("/home/" + n + "/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Cal " + n +
                                              "</d:displayname><c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
                                              "</c:supported-calendar-component-set>");
      return RispostaHttp{207, {}, Multistatus(v)};
    }
    if (r.Percorso() == "/home/b/") return RispostaHttp{500, {}, ""};
    if (r.Corpo.find("getctag") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta(r.Percorso(), "<cs:getctag>1</cs:getctag>"))};
    return RispostaHttp{207, {}, Multistatus(Risposta(r.Percorso(), "<d:resourcetype><d:collection/></d:resourcetype>"))};
  }};
  VelCalendario cal(dir / "calendario", &segreti, orologio);
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote(&orologio)));
  const size_t prima = cal.Calendari().size();
  auto r = cal.CollegaCalDavAsync(server.Url("/"), "anna", "segreta");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Calendario non scaricato: PROPFIND " + server.Url("/home/b/") + ": 500");
  EXPECT_EQ(cal.Calendari().size(), prima);
  EXPECT_TRUE(segreti.Chiavi().empty());
  for (const auto& v : cal.Calendari()) EXPECT_EQ(v.Problema, std::nullopt);

  // Addresses refused before anything is stored; no secret store at all.
  for (std::string u : {"ftp://esempio.test/", "/dav/", "esempio.test"})
    EXPECT_EQ(cal.CollegaCalDavAsync(u, "a", "b"), "Indirizzo del server non valido.") << u;
  EXPECT_TRUE(segreti.Chiavi().empty());
  VelCalendario senza(dir / "altro", nullptr, orologio);
  EXPECT_EQ(senza.CollegaCalDavAsync(server.Url("/"), "a", "b"), "Deposito delle credenziali non disponibile.");
  EXPECT_EQ(senza.CollegaMicrosoftAsync("a@b"), "Deposito delle credenziali non disponibile.");
  EXPECT_EQ(cal.CollegaMicrosoftAsync("a@b"), "\"Accedi con Microsoft\" non è attivo in questa versione di Velastro.");
  EXPECT_EQ(cal.CollegaGoogleAsync("a@b"), "\"Accedi con Google\" non è attivo in questa versione di Velastro.");
}

// One calendar whose only resource holds events of two UIDs (Radicale refuses such a resource, some
// servers keep them): stored whole, shown read-only, never written back with one UID.
TEST(SincCalDavFinto, UnaRisorsaConPiuUidRestaIntegraESolaLettura) {
  velcalsinc::SegretiMemoria segreti;
  veltest::CartellaTemporanea dir;
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//IT\r\nBEGIN:VEVENT\r\nUID:a-1\r\n"
                          "DTSTART:20260303T090000Z\r\nSUMMARY:Primo\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b-2\r\n"
                          "DTSTART:20260304T090000Z\r\nSUMMARY:Secondo\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::atomic<int> scritture{0};
  velpeer::ServerHttps server{[&](const RichiestaHttp& r) {
    if (r.Metodo == "PUT" || r.Metodo == "DELETE") {
      ++scritture;
      return RispostaHttp{204, {}, ""};
    }
    if (r.Metodo == "REPORT")
      return RispostaHttp{207, {}, Multistatus(Risposta("/home/a/misto.ics", "<d:getetag>\"1\"</d:getetag><c:calendar-data>" + ics +
                                                                             "</c:calendar-data>"))};
    if (auto a = Scoperta(r)) return *a;
    if (r.Corpo.find("supported-calendar-component-set") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta("/home/a/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
                                                                     "<d:displayname>Misto</d:displayname>"))};
    if (r.Corpo.find("getctag") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta(r.Percorso(), "<cs:getctag>1</cs:getctag>"))};
    return RispostaHttp{207, {}, Multistatus(Risposta("/home/a/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                                             Risposta("/home/a/misto.ics", "<d:getetag>\"1\"</d:getetag><d:resourcetype/>"))};
  }};
  VelCalendario cal(dir / "calendario", &segreti);
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
  ASSERT_EQ(cal.CollegaCalDavAsync(server.Url("/"), "anna", "segreta"), std::nullopt);
  std::string id;
  for (const auto& v : cal.Calendari())
    if (v.Tipo == VelTipoCalendario::CalDav) id = v.Id;
  auto s = cal.Store().Serie(id, "a-1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->UidMultipli);
  EXPECT_EQ(s->Eventi.size(), 2u);
  auto m = cal.PerModifica(id, "a-1", false, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->SoloLettura);
  EXPECT_THROW(cal.Salva(*m, VelAmbito::Tutte), VelCalendarioErrore);
  EXPECT_THROW(cal.Elimina(id, "a-1", false, 0, VelAmbito::Tutte), VelCalendarioErrore);
  cal.SincronizzaCalDavAsync();
  EXPECT_EQ(scritture, 0);
  EXPECT_EQ(cal.Store().Calendario(id)->Remoti.at("a-1"), (std::vector<std::string>{server.Url("/home/a/misto.ics"), "\"1\""}));
}

// The first pass reads the calendar with one calendar-query; a member the answer carries without
// its data is fetched with calendar-multiget. A server that refuses the query is listed with
// PROPFIND instead.
TEST(SincCalDavFinto, LetturaConUnaQueryEDueRipieghi) {
  velcalsinc::SegretiMemoria segreti;
  veltest::CartellaTemporanea dir;
  auto ics = [](const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//IT\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTART:20260303T090000Z\r\nSUMMARY:Evento " + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  std::atomic<bool> rifiutaQuery{false};
  std::mutex m;
  std::vector<std::string> metodi;
  velpeer::ServerHttps server{[&](const RichiestaHttp& r) {
    {
      std::lock_guard lk(m);
      metodi.push_back(r.Metodo + (r.Corpo.find("calendar-query") != std::string::npos ? " query" : "") +
                       (r.Corpo.find("calendar-multiget") != std::string::npos ? " multiget" : ""));
    }
    auto membro = [&](const std::string& nome, bool dati) {
      return Risposta("/home/a/" + nome + ".ics", "<d:getetag>\"" + nome + "1\"</d:getetag>" +
                                                      (dati ? "<c:calendar-data>" + ics(nome) + "</c:calendar-data>" : ""));
    };
    if (r.Metodo == "REPORT" && r.Corpo.find("calendar-query") != std::string::npos) {
      if (rifiutaQuery) return RispostaHttp{501, {}, ""};
      return RispostaHttp{207, {}, Multistatus(membro("x", true) + membro("y", false))};
    }
    if (r.Metodo == "REPORT") {
      std::string v;
      for (std::string n : {"x", "y", "z"})
        if (r.Corpo.find("/home/a/" + n + ".ics") != std::string::npos) v += membro(n, true);
      return RispostaHttp{207, {}, Multistatus(v)};
    }
    if (auto a = Scoperta(r)) return *a;
    if (r.Corpo.find("supported-calendar-component-set") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta("/home/a/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
                                                                     "<d:displayname>A</d:displayname>"))};
    if (r.Corpo.find("getctag") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta(r.Percorso(), rifiutaQuery ? "<cs:getctag>2</cs:getctag>" : "<cs:getctag>1</cs:getctag>"))};
    return RispostaHttp{207, {}, Multistatus(Risposta("/home/a/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                                             membro("x", false) + membro("z", false))};
  }};
  VelCalendario cal(dir / "calendario", &segreti);
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
  ASSERT_EQ(cal.CollegaCalDavAsync(server.Url("/"), "anna", "segreta"), std::nullopt);
  std::string id;
  for (const auto& v : cal.Calendari())
    if (v.Tipo == VelTipoCalendario::CalDav) id = v.Id;
  std::set<std::string> uid;
  for (const auto& s : cal.Store().Serie(id)) uid.insert(s->Uid);
  EXPECT_EQ(uid, (std::set<std::string>{"x", "y"}));
  // The server no longer answers the query: the PROPFIND listing shows y gone and z new.
  rifiutaQuery = true;
  {
    std::lock_guard lk(m);
    metodi.clear();
  }
  EXPECT_EQ(cal.SincronizzaCalDavAsync(), 2);
  uid.clear();
  for (const auto& s : cal.Store().Serie(id)) uid.insert(s->Uid);
  EXPECT_EQ(uid, (std::set<std::string>{"x", "z"}));
  std::lock_guard lk(m);
  EXPECT_EQ(metodi, (std::vector<std::string>{"PROPFIND", "REPORT query", "PROPFIND", "REPORT multiget"}));
}

// A Google account: the browser sign-in, then a calendar list the server refuses, so the primary
// calendar ("/events/" under the account's address) is connected; every request carries the
// bearer token. Marks without a file or never on the server go without a request; a write whose
// answer has no ETag is fetched back once.
TEST(SincCalDavFinto, GoogleConCalendarioPrincipaleESegniSenzaRichiesta) {
  velcalsinc::SegretiMemoria segreti;
  veltest::CartellaTemporanea dir;
  GraphFalso accesso;  // its sign-in pages and token endpoint serve as Google's
  std::mutex m;
  std::vector<std::string> richieste;
  std::atomic<int> etag{1};
  velpeer::ServerHttps server{[&](const RichiestaHttp& r) {
    {
      std::lock_guard lk(m);
      richieste.push_back(r.Metodo + " " + r.Percorso());
    }
    if (r.Intestazione("Authorization") != "Bearer at") return RispostaHttp{401, {}, ""};
    const std::string cal = "/caldav/v2/anna%40esempio.test/events/";
    if (r.Percorso() != cal && !r.Percorso().starts_with(cal)) return RispostaHttp{403, {}, ""};
    if (r.Metodo == "PUT") return RispostaHttp{201, {}, ""};
    const std::string tag = "\"" + std::to_string(etag.load()) + "\"";
    auto membro = [&](bool dati) {
      return Risposta(cal + "a.ics", "<d:getetag>" + tag + "</d:getetag>" +
                                         (dati ? "<c:calendar-data>BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                                                 "DTSTART:20260303T090000Z\r\nSUMMARY:A\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
                                                 "</c:calendar-data>"
                                               : ""));
    };
    if (r.Metodo == "REPORT") return RispostaHttp{207, {}, Multistatus(membro(true))};
    if (r.Corpo.find("getctag") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta(cal, "<cs:getctag>c" + std::to_string(etag.load()) + "</cs:getctag>"))};
    return RispostaHttp{207, {}, Multistatus(membro(false))};
  }};
  VelCalendario cal(dir / "calendario", &segreti);
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, accesso.Fornitore(), std::nullopt, velcalsinc::OpzioniRemote()));
  cal.ApriBrowser = [&](const std::string& p) { return accesso.Apri(p); };
  cal.RadiceGoogle = server.Url("/caldav/v2");
  ASSERT_EQ(cal.CollegaGoogleAsync(" anna@esempio.test "), std::nullopt);
  std::string id;
  for (const auto& v : cal.Calendari())
    if (v.Tipo == VelTipoCalendario::CalDav) id = v.Id;
  auto d = cal.Store().Calendario(id);
  EXPECT_EQ(d->Nome, "anna@esempio.test");
  EXPECT_EQ(d->Colore, "#4285F4");
  EXPECT_EQ(d->Url, server.Url("/caldav/v2/anna%40esempio.test/events/"));
  EXPECT_TRUE(d->Account->starts_with("caldav-google-"));
  EXPECT_EQ(segreti.Leggi(*d->Account), "google\nrt-1");
  EXPECT_NE(cal.Store().Serie(id, "a"), nullptr);

  // A mark whose series file is gone and a deletion of a UID the server never had: no request.
  cal.Store().Modifica(id, [](WCalCalendario& x) {
    x.Pendenti["sparito"] = "scrivi";
    x.Pendenti["mai-sul-server"] = "elimina";
    return true;
  });
  {
    std::lock_guard lk(m);
    richieste.clear();
  }
  cal.SincronizzaCalDavAsync();
  EXPECT_TRUE(cal.Store().Calendario(id)->Pendenti.empty());
  {
    std::lock_guard lk(m);
    for (const auto& r : richieste) EXPECT_FALSE(r.starts_with("PUT") || r.starts_with("DELETE")) << r;
  }
  // A local edit written with an answer without ETag: "" is kept, and the next listing fetches the
  // resource once more.
  auto mod = cal.PerModifica(id, "a", false, 0);
  mod->Titolo = "Cambiato";
  cal.Salva(*mod, VelAmbito::Tutte);
  etag = 2;
  cal.SincronizzaCalDavAsync();
  EXPECT_EQ(cal.Store().Calendario(id)->Remoti.at("a").at(1), "\"2\"");
  EXPECT_EQ(cal.Store().Serie(id, "a")->Eventi.at(0)->Titolo, "A");  // this server kept its own text
  std::lock_guard lk(m);
  EXPECT_EQ(std::count(richieste.begin(), richieste.end(), "PUT " + std::string("/caldav/v2/anna%40esempio.test/events/a.ics")), 1);
}

// A half-broken CalDAV server: its multiget leaves members out (404 or no answer), answers an
// older version than its listing shows, adds members nobody asked for, and it keeps two members
// of one UID; its change tag may go back. Nothing the user has goes, nothing comes twice, and a
// later pass brings home what an earlier one missed, even when the change tag did not move.
TEST(SincCalDavFinto, ServerCheRispondeAMetaNonPerdeNienteENonRaddoppia) {
  velcalsinc::SegretiMemoria segreti;
  veltest::CartellaTemporanea dir;
  auto ics = [](const std::string& uid, const std::string& titolo) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//IT\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTART:20260303T090000Z\r\nSUMMARY:" + titolo + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  struct Membro {
    std::string Etag, Testo;
  };
  std::mutex m;
  std::map<std::string, Membro> membri;    // what the listing shows
  std::map<std::string, Membro> risposte;  // what the multiget answers
  std::string estranei;                    // responses the multiget adds unasked
  std::string ctag = "1";
  auto voce = [](const std::string& nome, const Membro& x, bool dati) {
    return Risposta("/home/a/" + nome + ".ics",
                    "<d:getetag>" + x.Etag + "</d:getetag>" + (dati ? "<c:calendar-data>" + x.Testo + "</c:calendar-data>" : ""));
  };
  velpeer::ServerHttps server{[&](const RichiestaHttp& r) {
    std::lock_guard lk(m);
    if (r.Metodo == "PUT" || r.Metodo == "DELETE") return RispostaHttp{403, {}, ""};
    if (r.Metodo == "REPORT" && r.Corpo.find("calendar-query") != std::string::npos) return RispostaHttp{501, {}, ""};
    if (r.Metodo == "REPORT") {
      std::string v;
      for (const auto& [nome, x] : membri) {
        if (r.Corpo.find("/home/a/" + nome + ".ics") == std::string::npos) continue;
        if (auto it = risposte.find(nome); it != risposte.end())
          v += voce(nome, it->second, true);
        else if (nome < "c")
          v += "<d:response><d:href>/home/a/" + nome + ".ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
      }
      return RispostaHttp{207, {}, Multistatus(v + estranei)};
    }
    if (auto a = Scoperta(r)) return *a;
    if (r.Corpo.find("supported-calendar-component-set") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta("/home/a/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
                                                                     "<d:displayname>A</d:displayname>"))};
    if (r.Corpo.find("getctag") != std::string::npos)
      return RispostaHttp{207, {}, Multistatus(Risposta(r.Percorso(), "<cs:getctag>" + ctag + "</cs:getctag>"))};
    std::string v = Risposta("/home/a/", "<d:resourcetype><d:collection/></d:resourcetype>");
    for (const auto& [nome, x] : membri) v += voce(nome, x, false);
    return RispostaHttp{207, {}, Multistatus(v)};
  }};
  auto imposta = [&](const std::function<void()>& f) {
    std::lock_guard lk(m);
    f();
  };
  imposta([&] {
    membri = {{"a", {"\"a1\"", ics("a", "Alfa")}}, {"b", {"\"b1\"", ics("b", "Beta")}}, {"c", {"\"c1\"", ics("c", "Gamma")}}};
    risposte = {{"a", membri["a"]}};
    estranei = voce("falso", {"\"f1\"", ics("a", "Falso")}, true) + voce("x", {"\"x1\"", ics("x", "Intruso")}, true) +
               "<d:response><d:href>https://altrove.test/home/a/y.ics</d:href><d:propstat><d:prop><d:getetag>\"y\"</d:getetag>"
               "<c:calendar-data>" + ics("y", "Altrove") + "</c:calendar-data></d:prop></d:propstat></d:response>";
  });
  VelCalendario cal(dir / "calendario", &segreti);
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
  ASSERT_EQ(cal.CollegaCalDavAsync(server.Url("/"), "anna", "segreta"), std::nullopt);
  std::string id;
  for (const auto& v : cal.Calendari())
    if (v.Tipo == VelTipoCalendario::CalDav) id = v.Id;
  ASSERT_FALSE(id.empty());
  // UID → title of every series of the calendar.
  auto titoli = [&] {
    std::map<std::string, std::string> t;
    for (const auto& s : cal.Store().Serie(id)) {
      EXPECT_FALSE(t.contains(s->Uid)) << s->Uid;
      t[s->Uid] = s->Eventi.empty() ? std::string() : s->Eventi.front()->Titolo;
    }
    return t;
  };
  using Titoli = std::map<std::string, std::string>;
  EXPECT_EQ(titoli(), (Titoli{{"a", "Alfa"}}));
  EXPECT_EQ(cal.Store().Calendario(id)->Remoti.at("a"), (std::vector<std::string>{server.Url("/home/a/a.ics"), "\"a1\""}));

  // The server answers whole again, its change tag unchanged: the missing members arrive.
  imposta([&] { risposte = membri; });
  EXPECT_EQ(cal.SincronizzaCalDavAsync(), 2);
  EXPECT_EQ(titoli(), (Titoli{{"a", "Alfa"}, {"b", "Beta"}, {"c", "Gamma"}}));
  EXPECT_EQ(cal.Store().Calendario(id)->Etag, std::optional<std::string>("1"));

  // A second member with the UID of b: the first stays, pass after pass, with nothing changed.
  for (std::string t : {"2", "3"}) {
    imposta([&] {
      membri["d"] = {"\"d1\"", ics("b", "Doppione")};
      risposte = membri;
      ctag = t;
    });
    EXPECT_EQ(cal.SincronizzaCalDavAsync(), 0) << t;
    EXPECT_EQ(titoli(), (Titoli{{"a", "Alfa"}, {"b", "Beta"}, {"c", "Gamma"}})) << t;
    EXPECT_EQ(cal.Store().Calendario(id)->Remoti.at("b")[0], server.Url("/home/a/b.ics")) << t;
  }

  // The listing shows a new version of a while the multiget still gives the old one; once the
  // server catches up, the next pass fetches it under the same change tag.
  imposta([&] {
    membri["a"] = {"\"a2\"", ics("a", "Alfa nuovo")};
    ctag = "4";
  });
  cal.SincronizzaCalDavAsync();
  EXPECT_EQ(titoli().at("a"), "Alfa");
  imposta([&] { risposte = membri; });
  EXPECT_EQ(cal.SincronizzaCalDavAsync(), 1);
  EXPECT_EQ(titoli(), (Titoli{{"a", "Alfa nuovo"}, {"b", "Beta"}, {"c", "Gamma"}}));

  // The change tag goes back (a server restored from a copy) and c is gone: the pass follows the
  // listing, and the next one with the same tag asks for nothing more.
  imposta([&] {
    membri.erase("c");
    risposte = membri;
    ctag = "1";
  });
  EXPECT_EQ(cal.SincronizzaCalDavAsync(), 1);
  EXPECT_EQ(titoli(), (Titoli{{"a", "Alfa nuovo"}, {"b", "Beta"}}));
  EXPECT_EQ(cal.SincronizzaCalDavAsync(), 0);
  EXPECT_EQ(cal.Store().Calendario(id)->Etag, std::optional<std::string>("1"));
}

TEST(SincCalDavFinto, UnSecondoPassaggioPeriodicoNonAttende) {
  veltest::CartellaTemporanea dir;
  VelCalendario cal(dir / "calendario", nullptr);
  cal.Store().CreaCalendario("Remoto", "#112233", WCalTipo::Abbonamento, std::string("https://x.invalid/a.ics"));
  int righe = 0;
  cal.StatoSincronizzazione.Iscrivi([&](const std::string&) { ++righe; });
  {
    auto turno = cal.TurnoCalendari();
    cal.SincronizzaTuttoAsync();  // another pass is running: returns at once, no request, no summary
  }
  EXPECT_EQ(righe, 0);
}

TEST(SincCalDavFinto, SenzaCalendariRemotiNienteRiepilogo) {
  veltest::CartellaTemporanea dir;
  VelCalendario cal(dir / "calendario", nullptr);
  auto id = cal.Store().CreaCalendario("Senza indirizzo", "#112233", WCalTipo::CalDav, std::nullopt)->Id;
  auto id2 = cal.Store().CreaCalendario("Senza account", "#112233", WCalTipo::CalDav, std::string("https://x.invalid/"))->Id;
  int righe = 0;
  cal.StatoSincronizzazione.Iscrivi([&](const std::string&) { ++righe; });
  cal.SincronizzaTuttoAsync();
  // Only the calendar with an address counts as remote; the one without account is passed over
  // silently, so the pass only says it found nothing new.
  EXPECT_EQ(righe, 1);
  EXPECT_EQ(cal.Problema(id2), std::nullopt);
  cal.Store().EliminaCalendario(id2);
  righe = 0;
  cal.SincronizzaTuttoAsync();
  EXPECT_EQ(righe, 0);
  (void)id;
}

}  // namespace velcalendariosinc_test
