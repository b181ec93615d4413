// The account and address-book sections against real servers on loopback: switching an account on
// starts a pass against Dovecot; a CardDAV book on Radicale is linked, refreshed, fails with its
// problem line, and is unlinked.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "groupware/rubriche/WRubricheRemote.h"
#include "mail/archive/WMailTable.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Radicale.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"

namespace SettingsWindowPostaPeerTest {

using namespace settingswindowprova;

// The account is saved switched off, so the single message in the archive at the end comes from
// the pass that the click on the check box starts.
TEST(SettingsWindowPeer, SwitchingAnAccountOnStartsAPass) {
  VEL_RICHIEDI_PEER(velpeer::DovecotProva::Programma().has_value(), "dovecot (dovecot-imapd)");
  // Set ahead of the server and the Banco; locals are destroyed in reverse order, so this object
  // also outlives both.
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  velpeer::DovecotProva dovecot;
  ASSERT_EQ(dovecot.Consegna("INBOX", "From: x@y.test\r\nSubject: ciao\r\nMessage-ID: <p1@y.test>\r\n\r\ntesto\r\n"), "");
  Banco b;
  VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", "127.0.0.1");
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.PortaImap = dovecot.Porta();
  a.Attivo = false;
  b.posta->Salva(a, velpeer::DovecotProva::kPassword);
  auto w = b.Apri("Account");
  auto* box = w->findChild<QWidget*>("velAccount0")->findChild<QCheckBox*>("velAttivo");
  ASSERT_FALSE(box->isChecked());
  Clic(box);
  // Finche keeps the interface's events running while it polls, for up to 60 seconds; a timeout
  // fails the test with the server's log attached.
  ASSERT_TRUE(Finche([&] { return b.posta->Archivio().Tabella().Conteggio() == 1; })) << dovecot.Registro();
  EXPECT_TRUE(b.posta->Account()[0]->Attivo);
}

// Writes to the CardDAV server directly, without the engine, so the test can change the book
// behind the window's back. Member order matters: the initialiser of utente calls server, which
// must be declared above it.
struct Carddav {
  WHttp http{[] {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  velpeer::RadicaleProva& server = velpeer::RadicaleProva::Condivisa();
  std::string utente = server.NuovoUtente("parola segreta", "impostazioni");
  // The path is relative to the user's own collection: "lavoro/anna.vcf" is sent to
  // Base()/utente/lavoro/anna.vcf. The result is the HTTP status, which the callers check.
  int Invia(const std::string& metodo, const std::string& percorso, std::string corpo, const std::string& tipo) {
    WHttpRichiesta r;
    r.Metodo = metodo;
    r.Url = server.Base() + "/" + utente + "/" + percorso;
    r.Corpo = std::move(corpo);
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, "parola segreta")}, {"Content-Type", tipo}};
    return http.Esegui(r).Stato;
  }
};

TEST(SettingsWindowPeer, CardDavBookLinkedRefreshedFailedAndUnlinked) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  Carddav s;
  // The collection must exist before cards are put in it, and its resourcetype has to include
  // addressbook to make it a CardDAV book rather than a plain folder.
  ASSERT_EQ(s.Invia("MKCOL", "lavoro/",
                    R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype><d:displayname>Colleghi</d:displayname></d:prop></d:set></d:mkcol>)",
                    "application/xml"),
            201);
  // PUT answers 201 for a new card and 204 for a replaced one. ASSERT_TRUE returns from the lambda
  // alone, which therefore has to return void.
  auto carta = [&](const std::string& id, const std::string& email) {
    const int st = s.Invia("PUT", "lavoro/" + id + ".vcf",
                           "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + id + "\r\nFN:" + id + "\r\nEMAIL:" + email + "\r\nEND:VCARD\r\n",
                           "text/vcard; charset=utf-8");
    ASSERT_TRUE(st == 201 || st == 204) << st;
  };
  carta("anna", "anna@lavoro.test");

  Banco b;
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  o.HttpRubriche = std::make_shared<WHttp>(h);
  // The engine takes its HTTP client when it opens, so a second one is opened on the same profile,
  // after the first has been disposed. Contesto's Posta hook reads b.posta at each call and so
  // finds the new engine. The EsportaBackup hook was set by Banco's constructor on the first
  // engine only.
  b.posta->Dispose();
  b.posta = b.profilo.Apri(o);
  auto c = b.Contesto();
  // The link dialog's work, as its hook runs it.
  c.ApriCollegaRubrica = [&](QWidget*, SettingsWindow::Chiuso chiuso) {
    EXPECT_EQ(b.posta->CollegaCardDavAsync(s.server.Base() + "/", s.utente, "parola segreta", {}), std::nullopt);
    chiuso();
  };
  // Declared after b, s and c, the window is destroyed before the engine, the worker and the
  // objects its hooks capture by reference.
  SettingsWindow w(c, "Rubrica");
  w.show();
  Eventi();
  EXPECT_TRUE(w.findChild<QLabel*>("velNessunaRubrica"));
  EXPECT_FALSE(w.findChild<QPushButton*>("velAggiornaRubriche")->isEnabled());
  QTest::mouseClick(w.findChild<QPushButton*>("velCollegaRubrica"), Qt::LeftButton);
  Eventi();
  ASSERT_TRUE(w.findChild<QWidget*>("velRubrica0"));
  // The row is looked up again at each call because a page rebuild may replace its widgets.
  auto riga = [&] { return w.findChild<QWidget*>("velRubrica0")->findChild<QLabel*>("velRigaRubrica")->text(); };
  EXPECT_TRUE(riga().startsWith(QStringLiteral("\u200E1 contatto · "))) << riga().toStdString();
  EXPECT_FALSE(w.findChild<QLabel*>("velProblemaRubrica"));

  // Refreshed: the new card is counted.
  carta("bruno", "bruno@lavoro.test");
  QTest::mouseClick(w.findChild<QPushButton*>("velAggiornaRubriche"), Qt::LeftButton);
  // riga() dereferences the row, so its presence is tested first in case the page is between
  // rebuilds.
  ASSERT_TRUE(Finche(
      [&] { return w.findChild<QWidget*>("velRubrica0") && riga().startsWith(QStringLiteral("\u200E2 contatti")); }));

  // The password changed on the server: the read fails and the page shows the problem.
  s.server.AggiungiUtente(s.utente, "altra parola");
  // The engine still holds "parola segreta", so this read is refused.
  QTest::mouseClick(w.findChild<QPushButton*>("velAggiornaRubriche"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return w.findChild<QLabel*>("velProblemaRubrica") != nullptr; }));
  EXPECT_TRUE(w.findChild<QLabel*>("velProblemaRubrica")->text().startsWith(QStringLiteral("\u200E⚠ \u2068")));
  // A failed read keeps the contacts already fetched: anna and bruno are still counted beside the
  // problem line.
  EXPECT_TRUE(riga().startsWith(QStringLiteral("\u200E2 contatti")));

  // Unlinked after the question.
  QTest::mouseClick(w.findChild<QPushButton*>("velScollega"), Qt::LeftButton);
  ASSERT_TRUE(Premi(&w, "Scollega"));
  ASSERT_TRUE(Finche([&] { return w.findChild<QLabel*>("velNessunaRubrica") != nullptr; }));
  EXPECT_TRUE(b.posta->RubricheCollegate().empty());
}

}  // namespace SettingsWindowPostaPeerTest
