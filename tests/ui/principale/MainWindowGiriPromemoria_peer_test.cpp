// Reminders of an event with an alarm kept on a CalDAV server (Radicale on loopback): the main
// window's fetch brings the event through the calendar pass, and its reminder checks under an
// injected clock show it once, put it off by five minutes and play one sound.

#include <gtest/gtest.h>

#include <filesystem>

#include "groupware/calremoto/WCalRemoto.h"
#include "tests/groupware/calservizio/ProvaSinc.h"
#include "tests/peers/Peer.h"
#include "tests/peers/Radicale.h"
#include "tests/ui/principale/VelPrincipaleProva.h"

namespace mainwindowgiripromemoria_peer_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Profilo;

TEST(GiriPromemoriaRadicale, EventoConAllarmeDalServerUnaVoltaRimandatoEUnSuono) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  std::string verifica;
  VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import caldav"}, &verifica) == 0, "python3-caldav");
  Profilo profilo;
  auto& server = velpeer::RadicaleProva::Condivisa();
  const std::string password = "parola-giri";
  const std::string utente = server.NuovoUtente(password, "giri");
  const std::string base = server.Base() + "/";
  // The meeting at 10:00 UTC rings 15 minutes before; it is 09:46.
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui(
                {"/usr/bin/python3", (veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py").string(), base,
                 utente, password, velpeer::CaProva::Condivisa().Ca.string(),
                 R"([{"crea": "lavoro", "nome": "Lavoro", "comp": ["VEVENT"]},
                     {"evento": "lavoro", "ics": "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:riunione-remota\r\nDTSTAMP:20261201T000000Z\r\nSUMMARY:Riunione remota\r\nDTSTART:20261217T100000Z\r\nDTEND:20261217T110000Z\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}])"},
                &uscita),
            0)
      << uscita;
  const int64_t inizio = WTempo::Ticks({2026, 12, 17, 10, 0, 0, 0});
  auto orologio = std::make_shared<WOrologioFinto>(inizio - 14 * TicksPerMinuto);
  App::Calendario = std::make_shared<VelCalendario>(profilo.dir.Percorso() / "calendario", App::Segreti.get(), *orologio);
  App::Calendario->ImpostaRemoto(std::make_shared<WCalRemoto>(App::Segreti.get(), std::nullopt, std::nullopt,
                                                              velcalsinc::OpzioniRemote()));
  ASSERT_EQ(App::Calendario->CollegaCalDavAsync(base, utente, password), std::nullopt);

  std::vector<std::string> finestre;
  std::function<void(int)> rimanda;
  MainWindow::Finestre.PromemoriaUno = [&](const VelPromemoria& p, std::function<void()>, std::function<void(int)> r) {
    finestre.push_back(p.Occorrenza.Titolo);
    rimanda = r;
  };
  App::Settings().ImpostaNotificheSistema(false);
  MainWindow w;
  w.ProvaGiri.Orologio = orologio;
  int suoni = 0;
  w.ProvaGiri.Suona = [&](const std::optional<std::string>&) { ++suoni; };
  auto controlla = [&](std::chrono::seconds dopo) {
    return velprincipaleprova::ControllaPromemoria(w, *orologio, finestre, dopo);
  };
  // The fetch runs the calendar pass; the reminder shows at the first check after the event arrived.
  MainWindow::Ricevi();
  ASSERT_TRUE(Attendi([&] { return controlla(std::chrono::seconds(0)) > 0 || !finestre.empty(); }))
      << server.Registro();
  ASSERT_EQ(finestre, std::vector<std::string>{"Riunione remota"});
  EXPECT_EQ(suoni, 1);
  // Shown once: the next checks and another pass do not raise it again.
  MainWindow::Ricevi();
  EXPECT_EQ(controlla(std::chrono::seconds(30)), 0u);
  // Put off by five minutes: back once at the first check after them, with one more sound.
  ASSERT_TRUE(rimanda);
  rimanda(5);
  EXPECT_EQ(controlla(std::chrono::seconds(240)), 0u);
  EXPECT_EQ(controlla(std::chrono::seconds(60)), 1u);
  EXPECT_EQ(controlla(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(finestre, (std::vector<std::string>{"Riunione remota", "Riunione remota"}));
  EXPECT_EQ(suoni, 2);
}

}  // namespace mainwindowgiripromemoria_peer_test
