// The calendar service against Radicale on loopback (HTTPS with the test CA, a user with a
// password), with python3-caldav as the second client changing the same calendars: connecting,
// server changes and deletions, local edits sent, the server winning a 412, the change-tag
// shortcut and a refused password.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "foundation/base/WFileAtomico.h"
#include "foundation/schema/VelJson.h"
#include "tests/groupware/calservizio/ProvaSinc.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"

namespace velcalendariosinc_peer_test {

std::string Ics(const std::string& corpo) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//caldav//IT\r\n" + corpo + "END:VCALENDAR\r\n";
}
std::string Ev(const std::string& uid, const std::string& titolo, int giorno) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:202603" + (giorno < 10 ? "0" : "") +
         std::to_string(giorno) + "T090000Z\r\nDURATION:PT1H\r\nSUMMARY:" + titolo + "\r\nEND:VEVENT\r\n";
}

class SincRadicale : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
    std::string verifica;
    VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import caldav"}, &verifica) == 0, "python3-caldav");
    auto& s = velpeer::RadicaleProva::Condivisa();
    password_ = "parola-" + std::to_string(++contatore_);
    utente_ = s.NuovoUtente(password_, "sinc");
    base_ = s.Base();
    cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", &segreti_);
    cal_->ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
  }

  VelJsonValore Python(const std::string& azioni) {
    std::string uscita;
    auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
    int rc = velpeer::Esegui({"/usr/bin/python3", script.string(), base_ + "/", utente_, password_,
                              velpeer::CaProva::Condivisa().Ca.string(), azioni},
                             &uscita);
    EXPECT_EQ(rc, 0) << uscita;
    auto riga = uscita.rfind("\n[");
    return VelJsonValore::Leggi(riga == std::string::npos ? uscita : uscita.substr(riga + 1));
  }
  static std::string J(const std::string& s) { return VelJsonScrittore::Sfuggita(s); }
  // {uid: title} of the calendar as python3-caldav reads it from the server.
  std::map<std::string, std::string> SulServer(const std::string& coll) {
    auto v = Python(R"([{"leggi":")" + coll + R"("}])");
    std::map<std::string, std::string> r;
    for (const auto& [k, x] : v.Elementi.at(0).Membro("eventi")->Membri) r[k] = x.Testo;
    return r;
  }
  std::map<std::string, std::string> Locali(const std::string& id) {
    std::map<std::string, std::string> r;
    for (const auto& s : cal_->Store().Serie(id)) r[s->Uid] = s->Eventi.at(0)->Titolo;
    return r;
  }
  std::string Remoto() {
    for (const auto& v : cal_->Calendari())
      if (v.Tipo == VelTipoCalendario::CalDav) return v.Id;
    return "";
  }

  static inline int contatore_ = 0;
  std::string utente_, password_, base_;
  veltest::CartellaTemporanea dir_;
  velcalsinc::SegretiMemoria segreti_;
  std::unique_ptr<VelCalendario> cal_;
};

// Series files the disk damaged (zero-filled, cut before or inside the event, gone) of a calendar on the server, its
// change tag the same: the next pass after a restart reads them from the server again, and sends
// nothing.
TEST_F(SincRadicale, GliEventiDanneggiatiSulDiscoTornanoDalServer) {
  Python(R"([{"crea":"lavoro","nome":"Lavoro","comp":["VEVENT"]},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-1", "Uno", 3))) + R"("},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-2", "Due", 4))) + R"("},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-3", "Tre", 5))) + R"("},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-4", "Quattro", 6))) + R"("}])");
  ASSERT_EQ(cal_->CollegaCalDavAsync(base_ + "/", utente_, password_), std::nullopt);
  const std::string id = Remoto();
  const std::map<std::string, std::string> tutti{{"ev-1", "Uno"}, {"ev-2", "Due"}, {"ev-3", "Tre"}, {"ev-4", "Quattro"}};
  ASSERT_EQ(Locali(id), tutti);
  const auto sulServer = SulServer("lavoro");
  const auto file = [&](const char* uid) { return cal_->Store().FileEvento(id, uid); };
  const std::string intero = veltest::LeggiFile(file("ev-2"));
  veltest::ScriviFile(file("ev-1"), std::string(veltest::LeggiFile(file("ev-1")).size(), '\0'));
  ASSERT_NE(intero.find("BEGIN:VEVENT"), std::string::npos);
  veltest::ScriviFile(file("ev-2"), intero.substr(0, intero.find("BEGIN:VEVENT") + 8));
  std::filesystem::remove(file("ev-3"));
  const std::string quarto = veltest::LeggiFile(file("ev-4"));
  veltest::ScriviFile(file("ev-4"), quarto.substr(0, quarto.find("SUMMARY:")));
  // The program started again.
  cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", &segreti_);
  cal_->ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
  // What the file cut inside its event still holds is shown.
  EXPECT_EQ(Locali(id), (std::map<std::string, std::string>{{"ev-4", ""}}));
  EXPECT_EQ(cal_->SincronizzaCalDavAsync(), 4);
  EXPECT_EQ(Locali(id), tutti);
  EXPECT_EQ(SulServer("lavoro"), sulServer);
  EXPECT_TRUE(cal_->Store().Calendario(id)->Pendenti.empty());
  // Whole again: the change tag spares the next pass.
  EXPECT_EQ(cal_->SincronizzaCalDavAsync(), 0);
}

TEST_F(SincRadicale, CollegaSincronizzaEInviaLeModifiche) {
  Python(R"([{"crea":"lavoro","nome":"Lavoro","comp":["VEVENT"],"colore":"#FF8800FF"},)"
         R"({"crea":"compiti","nome":"Compiti","comp":["VTODO"]},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-1", "Uno", 3))) + R"("},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-2", "Due", 4))) + R"("},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-3", "Tre", 5))) + R"("}])");
  const size_t prima = cal_->Calendari().size();

  // A wrong password: the user's text, and neither secret nor calendar is left behind.
  EXPECT_EQ(cal_->CollegaCalDavAsync(base_ + "/", utente_, "sbagliata"), "Utente o password non corretti.");
  EXPECT_TRUE(segreti_.Chiavi().empty());
  EXPECT_EQ(cal_->Calendari().size(), prima);

  ASSERT_EQ(cal_->CollegaCalDavAsync(" " + base_ + "/ ", utente_, password_), std::nullopt);
  ASSERT_EQ(cal_->Calendari().size(), prima + 1);  // the VTODO collection is not a calendar of events
  const std::string id = Remoto();
  auto d = cal_->Store().Calendario(id);
  EXPECT_EQ(d->Nome, "Lavoro");
  EXPECT_EQ(d->Colore, "#FF8800");
  EXPECT_EQ(d->Url, base_ + "/" + utente_ + "/lavoro/");
  ASSERT_TRUE(d->Account && d->Account->starts_with("caldav-"));
  EXPECT_EQ(segreti_.Leggi(*d->Account), utente_ + "\n" + password_);
  EXPECT_EQ(Locali(id), (std::map<std::string, std::string>{{"ev-1", "Uno"}, {"ev-2", "Due"}, {"ev-3", "Tre"}}));
  EXPECT_EQ(d->Remoti.size(), 3u);
  EXPECT_TRUE(d->Etag.has_value());
  EXPECT_EQ(cal_->Problema(id), std::nullopt);

  // Nothing changed: the change tag spares the listing and the descriptor is not written.
  const auto descrittore = cal_->Store().Cartella() / id / ".wcal";
  const auto byte = WFileAtomico::LeggiByte(descrittore);
  const auto tempo = WCalendarStore::TempoFile(descrittore);
  EXPECT_EQ(cal_->SincronizzaCalDavAsync(), 0);
  EXPECT_EQ(WFileAtomico::LeggiByte(descrittore), byte);
  EXPECT_EQ(WCalendarStore::TempoFile(descrittore), tempo);

  // Changes made by the other client arrive, deletions included.
  Python(R"([{"modifica":"lavoro","uid":"ev-1","titolo":"Uno spostato"},{"elimina":"lavoro","uid":"ev-2"},)"
         R"({"evento":"lavoro","ics":")" + J(Ics(Ev("ev-4", "Quattro", 6))) + R"("}])");
  EXPECT_EQ(cal_->SincronizzaCalDavAsync(), 3);
  EXPECT_EQ(Locali(id), (std::map<std::string, std::string>{{"ev-1", "Uno spostato"}, {"ev-3", "Tre"}, {"ev-4", "Quattro"}}));

  // Local edits are kept and sent: a change, a new event, a deletion.
  auto m = cal_->PerModifica(id, "ev-3", false, 0);
  ASSERT_TRUE(m.has_value());
  m->Titolo = "Tre cambiato qui";
  cal_->Salva(*m, VelAmbito::Tutte);
  auto n = cal_->Nuovo(id, WTempo::Ticks({2026, 3, 10, 9, 0, 0, 0}), false, 0, false);
  n.Titolo = "Nuovo qui";
  const std::string nuovo = cal_->Salva(n, VelAmbito::Tutte);
  cal_->Elimina(id, "ev-4", false, 0, VelAmbito::Tutte);
  EXPECT_EQ(cal_->Store().Calendario(id)->Pendenti.size(), 3u);
  cal_->SincronizzaCalDavAsync();
  EXPECT_TRUE(cal_->Store().Calendario(id)->Pendenti.empty());
  EXPECT_EQ(SulServer("lavoro"),
            (std::map<std::string, std::string>{{"ev-1", "Uno spostato"}, {"ev-3", "Tre cambiato qui"}, {nuovo, "Nuovo qui"}}));
  EXPECT_EQ(Locali(id), SulServer("lavoro"));
  // What this client wrote is not fetched back as a change.
  EXPECT_EQ(cal_->SincronizzaCalDavAsync(), 0);

  // Both sides changed the same event: the write meets 412, the server's version comes back, and
  // the user's edit is kept beside it as an event of its own, which the calendar names and the
  // next pass sends.
  auto m1 = cal_->PerModifica(id, "ev-1", false, 0);
  m1->Titolo = "Locale";
  cal_->Salva(*m1, VelAmbito::Tutte);
  Python(R"([{"modifica":"lavoro","uid":"ev-1","titolo":"Dal server"}])");
  cal_->SincronizzaCalDavAsync();
  auto locali = Locali(id);
  EXPECT_EQ(locali.at("ev-1"), "Dal server");
  EXPECT_EQ(SulServer("lavoro").at("ev-1"), "Dal server");
  std::string copia;
  for (const auto& [uid, titolo] : locali)
    if (titolo == "Locale (la tua versione)") copia = uid;
  ASSERT_FALSE(copia.empty());
  std::vector<std::string> avvisi;
  for (const auto& v : cal_->Calendari())
    if (v.Id == id) avvisi = v.Avvisi;
  EXPECT_EQ(avvisi, std::vector<std::string>{"«Locale» è stato cambiato anche sul server: vale la versione del server, "
                                             "la tua è salvata accanto come «Locale (la tua versione)»."});
  cal_->SincronizzaCalDavAsync();
  EXPECT_TRUE(cal_->Store().Calendario(id)->Pendenti.empty());
  EXPECT_EQ(SulServer("lavoro").at(copia), "Locale (la tua versione)");
  EXPECT_EQ(Locali(id), SulServer("lavoro"));
  // The other client's edit of an event this client did not touch is no conflict.
  Python(R"([{"modifica":"lavoro","uid":"ev-3","titolo":"Tre dal server"}])");
  cal_->SincronizzaCalDavAsync();
  EXPECT_EQ(Locali(id), SulServer("lavoro"));

  // The password changed on the server: the calendar's problem text and the summary.
  velpeer::RadicaleProva::Condivisa().AggiungiUtente(utente_, "cambiata");
  std::vector<std::string> righe;
  cal_->StatoSincronizzazione.Iscrivi([&](const std::string& r) { righe.push_back(r); });
  cal_->SincronizzaTuttoAsync();
  EXPECT_EQ(cal_->Problema(id), "Utente o password non corretti.");
  ASSERT_FALSE(righe.empty());
  EXPECT_EQ(righe.back(), "Calendari: 1 non sincronizzati (il motivo è nel triangolo accanto al nome)");
  velpeer::RadicaleProva::Condivisa().AggiungiUtente(utente_, password_);
  cal_->SincronizzaTuttoAsync();
  EXPECT_EQ(cal_->Problema(id), std::nullopt);
  EXPECT_EQ(righe.back(), "Calendari aggiornati: niente di nuovo");
}

// An event made here in a named zone goes out with that zone's definition: the server and the other
// client read the instant the user chose.
TEST_F(SincRadicale, UnEventoInUnFusoArrivaConLaSuaDefinizione) {
  Python(R"([{"crea":"fusi","nome":"Fusi","comp":["VEVENT"]}])");
  ASSERT_EQ(cal_->CollegaCalDavAsync(base_ + "/", utente_, password_), std::nullopt);
  const std::string id = Remoto();
  const int64_t inizio = WTempo::Ticks({2026, 7, 2, 9, 30, 0, 0});
  auto n = cal_->Nuovo(id, inizio, false, inizio + TicksPerOra, false);
  n.Titolo = "Con fuso";
  const std::string uid = cal_->Salva(n, VelAmbito::Tutte);
  cal_->SincronizzaCalDavAsync();
  ASSERT_TRUE(cal_->Store().Calendario(id)->Pendenti.empty());
  auto v = Python(R"([{"grezzo":"fusi","uid":")" + uid + R"("}])");
  const std::string testo = v.Elementi.at(0).Membro("testo")->Testo;
  const std::string fuso = VelCalendario::FusoLocale();
  EXPECT_NE(testo.find("DTSTART;TZID=" + fuso + ":20260702T093000"), std::string::npos) << testo;
  EXPECT_NE(testo.find("BEGIN:VTIMEZONE"), std::string::npos) << testo;
  EXPECT_NE(testo.find("TZID:" + fuso), std::string::npos) << testo;
  EXPECT_EQ(v.Elementi.at(0).Membro("utc")->Testo, WCalTesto(WTempo::UtcDaLocale(inizio)) + "Z");
}

// A pass killed (SIGKILL) once Radicale has stored a new event but before its answer reached the
// client: the mark survives, the next pass finds the resource already there (412 on the create),
// takes the server's copy, and the event exists once on both sides.
TEST_F(SincRadicale, PassaggioUccisoDopoLaScritturaNonDuplicaNePerde) {
  velpeer::RadicaleProva server(false);
  const std::string utente = "ucciso", password = "parola-uccisa";
  server.AggiungiUtente(utente, password);
  velpeer::ProxyGuasti proxy("127.0.0.1", server.Porta());
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy.Porta());
  std::string uscita;
  auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
  auto python = [&](const std::string& azioni) {
    EXPECT_EQ(velpeer::Esegui({"/usr/bin/python3", script.string(), server.Base() + "/", utente, password, "", azioni},
                              &uscita),
              0)
        << uscita;
    auto riga = uscita.rfind("\n[");
    return VelJsonValore::Leggi(riga == std::string::npos ? uscita : uscita.substr(riga + 1));
  };
  python(R"([{"crea":"casa","nome":"Casa","comp":["VEVENT"]}])");
  ASSERT_EQ(cal_->CollegaCalDavAsync(base + "/", utente, password), std::nullopt);
  const std::string id = Remoto();
  auto n = cal_->Nuovo(id, WTempo::Ticks({2026, 3, 10, 9, 0, 0, 0}), false, 0, false);
  n.Titolo = "Una volta sola";
  const std::string uid = cal_->Salva(n, VelAmbito::Tutte);

  proxy.TagliaQuandoIlServerInvia("201 Created");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VelCalendario c(dir_ / "calendario", &segreti_);
    c.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
    try {
      c.SincronizzaCalDavAsync();
    } catch (...) {
    }
    // Never reached before the kill, unless the pass ended first.
    pause();
    _exit(0);
  }
  for (int i = 0; i < 6000 && proxy.Tagli() == 0; ++i) usleep(10000);
  kill(pid, SIGKILL);
  int stato = 0;
  ASSERT_EQ(waitpid(pid, &stato, 0), pid);
  ASSERT_EQ(proxy.Tagli(), 1);
  EXPECT_EQ(cal_->Store().Calendario(id)->Pendenti.count(uid), 1u);

  cal_->SincronizzaCalDavAsync();
  EXPECT_TRUE(cal_->Store().Calendario(id)->Pendenti.empty());
  auto v = python(R"([{"leggi":"casa"}])");
  const auto& eventi = v.Elementi.at(0).Membro("eventi")->Membri;
  ASSERT_EQ(eventi.size(), 1u);
  EXPECT_EQ(eventi[0].first, uid);
  EXPECT_EQ(eventi[0].second.Testo, "Una volta sola");
  auto locali = Locali(id);
  EXPECT_EQ(locali, (std::map<std::string, std::string>{{uid, "Una volta sola"}}));
  EXPECT_EQ(cal_->Problema(id), std::nullopt);
}

}  // namespace velcalendariosinc_peer_test
