// The labels section against Dovecot on loopback: a keyword another client set on the server is
// offered once after a pass; deleting its label takes it off the archive at once and off the server
// when the engine replays its queued actions.

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/peers/Dovecot.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"

namespace SettingsWindowEtichettePeerTest {

using namespace settingswindowprova;

const std::string kIo = "utente@esempio.test";

std::unique_ptr<WImapClient> Client(const velpeer::DovecotProva& d) {
  auto c = std::make_unique<WImapClient>();
  c->ConnettiAsync("127.0.0.1", d.Porta(), WImapSicurezza::Nessuna, {});
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  return c;
}

// The keywords of the INBOX messages on the server, by subject.
std::map<std::string, std::vector<std::string>> ParoleSulServer(const velpeer::DovecotProva& d) {
  auto c = Client(d);
  (void)c->SelezionaAsync("INBOX", true, {});
  std::map<std::string, std::vector<std::string>> out;
  auto uid = c->CercaUidAsync("ALL", {});
  auto stati = c->StatoMessaggiAsync(WImapClient::InsiemeUid(uid), {});
  for (const auto& m : c->ScaricaAsync(uid, true, {})) {
    if (!m.Byte) continue;
    std::string testo(m.Byte->begin(), m.Byte->end());
    const size_t i = testo.find("Subject: ");
    out[testo.substr(i + 9, testo.find('\r', i) - i - 9)] = stati[m.Uid].Etichette;
  }
  c->LogoutAsync({});
  return out;
}

TEST(SettingsWindowEtichettePeer, KeywordFromAnotherClientOfferedThenDeletedOnTheServer) {
  VEL_RICHIEDI_PEER(velpeer::DovecotProva::Programma().has_value(), "dovecot (dovecot-imapd)");
  velpeer::DovecotProva::Opzioni o;
  o.SenzaTls = true;
  velpeer::DovecotProva dovecot(o);
  for (const char* s : {"uno", "due"})
    ASSERT_EQ(dovecot.Consegna("INBOX", std::string("From: a@esempio.test\r\nSubject: ") + s + "\r\nMessage-ID: <" + s +
                                            "@esempio.test>\r\n\r\ncorpo\r\n"),
              "");
  {
    // Another program puts its own keyword on both and a classic label on the second.
    auto c = Client(dovecot);
    (void)c->SelezionaAsync("INBOX", false, {});
    auto uid = c->CercaUidAsync("ALL", {});
    ASSERT_EQ(uid.size(), 2u);
    c->ImpostaEtichettaAsync(uid, "progetto", true, {});
    c->ImpostaEtichettaAsync({uid[1]}, "$label2", true, {});
    c->LogoutAsync({});
  }

  Banco b;
  b.posta->GiroDopoCartella = nullptr;  // the test replays the queued actions itself
  VelAccount a = velpostaprova::NuovoAccount(kIo, "127.0.0.1");
  a.PortaImap = dovecot.Porta();
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.Utente = velpeer::DovecotProva::kUtente;
  b.posta->Salva(a, velpeer::DovecotProva::kPassword);
  {
    auto c = Client(dovecot);
    WImapSync s(*c, b.posta->Archivio(), kIo);
    for (const auto& f : c->ElencaAsync({})) {
      auto piano = s.PreparaCartellaAsync(f, {});
      for (const auto& l : piano.Lotti) s.ScaricaLottoAsync(piano, l, {});
      (void)s.ConcludiCartellaAsync(piano, {});
    }
    c->LogoutAsync({});
  }

  auto w = b.Apri("Etichette");
  ASSERT_TRUE(Finche([&] { return !w->RicercaEtichetteInCorso(); }));
  auto offerte = w->findChildren<QWidget*>("velParolaChiave");
  ASSERT_EQ(offerte.size(), 1u) << dovecot.Registro();
  EXPECT_EQ(offerte[0]->findChild<QLabel*>()->text(), "progetto");
  QTest::mouseClick(offerte[0]->findChild<QPushButton*>("velAggiungiAllElenco"), Qt::LeftButton);
  Eventi();
  const auto etichette = b.settings.Etichette();
  ASSERT_EQ(etichette.back().Chiave, "progetto");
  const int riga = static_cast<int>(etichette.size()) - 1;

  QTest::mouseClick(RigaElenco(w.get(), QString("velEtichetta%1").arg(riga))->findChild<QPushButton*>("velElimina"),
                    Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Elimina"));
  ASSERT_TRUE(Finche([&] { return b.settings.Etichette().size() == etichette.size() - 1; }));
  for (const auto& r : b.posta->Archivio().Tabella().Tutti())
    EXPECT_EQ(std::count(r.Etichette.begin(), r.Etichette.end(), "progetto"), 0) << r.Oggetto;
  // The server follows at the replay; the other label stays.
  EXPECT_EQ(ParoleSulServer(dovecot)["uno"], std::vector<std::string>{"progetto"});
  b.posta->InviaAzioniAsync({});
  const auto sulServer = ParoleSulServer(dovecot);
  EXPECT_TRUE(sulServer.at("uno").empty());
  EXPECT_EQ(sulServer.at("due"), std::vector<std::string>{"$label2"});
}

}  // namespace SettingsWindowEtichettePeerTest
