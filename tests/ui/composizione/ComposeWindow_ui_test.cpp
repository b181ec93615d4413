// The compose window against the real engine, with an SMTP server on loopback (aiosmtpd): sending
// with Ctrl+Enter, the pre-send check, the send delay handed to the main window, a scheduled time
// gone stale, drafts saved with Ctrl+S, the close prompt by the fingerprint, attachments, templates
// and newsgroup posts.

#include "ui/composizione/ComposeWindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <future>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/kit/VelDialoghi.h"

namespace composewindowui_test {

const char* const kMio = "io@esempio.test";
// 2026-12-17 12:00 UTC, a Thursday.
const int64_t kAdesso = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;

// The dialog shown over a window, if any.
VelDialogo* Dialogo(QWidget* sopra) {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<VelDialogo*>(w); d && d->isVisible() && d->parentWidget() == sopra) return d;
  return nullptr;
}
// Presses the dialog's button with the given text.
void Premi(VelDialogo* d, const QString& testo) {
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == testo) {
      b->click();
      return;
    }
  ADD_FAILURE() << "pulsante assente: " << testo.toStdString();
}

class Scrittura : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    smtp_ = std::make_unique<velpeer::Aiosmtpd>(std::vector<std::string>{"--auth", "--mail-auth"});
    ASSERT_TRUE(smtp_->Pronto()) << smtp_->Registro();
    orologio_ = std::make_shared<WOrologioFinto>(kAdesso);
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    posta_ = profilo_.Apri(std::move(o));
    account_ = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
    account_.ServerSmtp = "127.0.0.1";
    account_.PortaSmtp = smtp_->Porta();
    account_.SicurezzaSmtp = WImapSicurezza::Nessuna;
    account_.PortaImap = 1;
    account_.UtenteSmtp = "mario";
    posta_->Salva(account_, "pw");
    posta_->ImpostaPasswordSmtp(account_.Id, "segreta");
    posta_->RitardoInvio = 0;
    posta_->Archivio().Cartella(kMio, {"Bozze"});
    amb_.Posta = posta_.get();
    amb_.Worker = &worker_;
    amb_.Impostazioni = &impostazioni_;
    amb_.Orologio = orologio_;
    amb_.InvioProgrammato = [this](const VelRisultatoInvio& r) { programmati_.push_back(r); };
    proprietario_ = std::make_unique<QWidget>();
    proprietario_->resize(900, 700);
    proprietario_->show();
  }
  void TearDown() override {
    worker_.Dispose();
    proprietario_.reset();
  }

  ComposeWindow* Apri(VelBozza b, QWidget* proprietario = nullptr) {
    auto* w = new ComposeWindow(amb_, std::move(b), proprietario ? proprietario : proprietario_.get());
    w->show();
    return w;
  }
  VelBozza Nuova(const std::string& a = "anna@esempio.test") {
    VelBozza b;
    b.AccountId = account_.Id;
    b.A = a;
    b.Oggetto = "Prova";
    b.Testo = "Ciao";
    return b;
  }
  // Runs the event loop until `fatto` holds (the worker's results come back as posted events).
  template <class F>
  static bool Attendi(F fatto) {
    for (int i = 0; i < 6000 && !fatto(); ++i) QTest::qWait(10);
    return fatto();
  }

  std::unique_ptr<velpeer::Aiosmtpd> smtp_;
  velpostaprova::Profilo profilo_;
  std::shared_ptr<WOrologioFinto> orologio_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  VelWorker worker_{2};
  VelSettings impostazioni_;
  ComposeWindow::Ambiente amb_;
  std::vector<VelRisultatoInvio> programmati_;
  std::unique_ptr<QWidget> proprietario_;
};

}  // namespace composewindowui_test

using composewindowui_test::Scrittura;

TEST_F(Scrittura, CtrlInvioConsegnaEChiudeSenzaAvvisi) {
  QPointer<ComposeWindow> w = Apri(Nuova());
  QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); })) << w->Stato().toStdString();
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_NE(smtp_->Messaggio(1).find("Subject: Prova"), std::string::npos);
  EXPECT_EQ(composewindowui_test::Dialogo(proprietario_.get()), nullptr);
  EXPECT_TRUE(programmati_.empty());
}

TEST_F(Scrittura, ControlloFallitoResta) {
  QPointer<ComposeWindow> w = Apri(Nuova(""));
  w->Invia(false, std::nullopt);
  EXPECT_EQ(w->Stato(), "Indica almeno un destinatario.");
  EXPECT_EQ(smtp_->Ricevuti(), 0);
  ASSERT_TRUE(w);
  w->findChild<QLineEdit*>()->setFocus();
  delete w.data();
}

TEST_F(Scrittura, RitardoAllaFinestraPrincipaleEOraPassata) {
  posta_->RitardoInvio = 10;
  QPointer<ComposeWindow> w = Apri(Nuova());
  w->Invia(false, std::nullopt);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  ASSERT_EQ(programmati_.size(), 1u);
  EXPECT_EQ(programmati_[0].Esito, VelEsitoInvio::Programmato);
  EXPECT_EQ(programmati_[0].Messaggio, "Il messaggio parte tra 10 secondi: puoi ancora annullarlo.");
  EXPECT_EQ(posta_->InUscita(), 1);

  // The menu's times are fixed when the window opens: two hours later "in an hour" has passed.
  w = Apri(Nuova());
  auto azioni = w->MenuPiuTardi()->actions();
  ASSERT_GE(azioni.size(), 4);
  EXPECT_EQ(azioni[0]->text(), "Tra un'ora");
  EXPECT_EQ(azioni[1]->text(), "Domani alle 08:00");
  EXPECT_EQ(azioni[2]->text(), "Lunedì alle 08:00");
  orologio_->Avanza(std::chrono::hours(2));
  azioni[0]->trigger();
  EXPECT_EQ(w->Stato(), "Scegli un'ora futura.");
  EXPECT_EQ(posta_->InUscita(), 1);
  // Tomorrow at eight is still ahead: scheduled.
  azioni[1]->trigger();
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  EXPECT_EQ(posta_->InUscita(), 2);
  EXPECT_EQ(programmati_.back().Messaggio, "Il messaggio partirà ven 18 dic, 08:00.");
}

TEST_F(Scrittura, BozzaEChiusuraSecondoLImpronta) {
  // Untouched, typed and deleted, or only the toggles changed: closing asks nothing.
  for (int caso = 0; caso < 3; ++caso) {
    QPointer<ComposeWindow> w = Apri(Nuova());
    auto* corpo = w->findChild<QPlainTextEdit*>("velCorpo");
    if (caso == 1) {
      corpo->setPlainText("Ciaox");
      corpo->setPlainText("Ciao");
    }
    if (caso == 2)
      for (auto* b : w->findChildren<QPushButton*>())
        if (b->isCheckable()) b->click();
    w->close();
    EXPECT_TRUE(Attendi([&] { return w.isNull(); })) << caso;
  }
  // A change asks; "Annulla" keeps the window, Ctrl+S saves, then closing asks nothing.
  QPointer<ComposeWindow> w = Apri(Nuova());
  w->findChild<QPlainTextEdit*>("velCorpo")->setPlainText("Testo nuovo");
  w->close();
  auto* d = composewindowui_test::Dialogo(w);
  ASSERT_NE(d, nullptr);
  composewindowui_test::Premi(d, "Annulla");
  ASSERT_TRUE(w);
  QTest::keyClick(w, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return w->Stato().startsWith("Bozza salvata alle "); })) << w->Stato().toStdString();
  EXPECT_EQ(w->Stato(), "Bozza salvata alle 13:00.");
  ASSERT_TRUE(w->Bozza().BozzaId);
  EXPECT_NE(posta_->Archivio().Leggi(*w->Bozza().BozzaId).find("Testo nuovo"), std::string::npos);
  w->close();
  EXPECT_TRUE(Attendi([&] { return w.isNull(); }));

  // Changed again and closed: "Salva bozza" saves and closes; the earlier copy is replaced.
  w = Apri(Nuova());
  w->findChild<QPlainTextEdit*>("velCorpo")->setPlainText("Da finire");
  w->close();
  d = composewindowui_test::Dialogo(w);
  ASSERT_NE(d, nullptr);
  composewindowui_test::Premi(d, "Salva bozza");
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  const auto bozze = posta_->Archivio().Tabella().Dove([](const WMailRecord& r) { return r.Cartella.ends_with("Bozze"); });
  EXPECT_EQ(bozze.size(), 2u);
}

TEST_F(Scrittura, AllegatiModelliENews) {
  veltest::CartellaTemporanea dir;
  const auto file = dir / "relazione.txt";
  veltest::ScriviFile(file, "dati");
  QPointer<ComposeWindow> w = Apri(Nuova("Anna Bianchi <anna@esempio.test>"));
  const std::string prima = w->Impronta();
  w->AggiungiAllegati({file.string(), file.string(), ""});
  EXPECT_EQ(w->Bozza().FileAllegati, std::vector<std::string>{file.string()});
  EXPECT_NE(w->Impronta(), prima);

  // A template goes in place of the selection, filled with the recipient's first name.
  auto* corpo = w->findChild<QPlainTextEdit*>("velCorpo");
  corpo->setPlainText("Salve X, a presto");
  QTextCursor c = corpo->textCursor();
  c.setPosition(6);
  c.setPosition(7, QTextCursor::KeepAnchor);
  corpo->setTextCursor(c);
  w->InserisciModello("{Nome}");
  EXPECT_EQ(corpo->toPlainText(), "Salve Anna, a presto");
  EXPECT_EQ(corpo->textCursor().position(), 10);
  // Saving the body as a template: a body of blanks is refused with its text.
  corpo->setPlainText("  \n");
  w->SalvaModello();
  EXPECT_EQ(w->Stato(), "Scrivi prima il testo del modello (o selezionane una parte).");
  impostazioni_.ImpostaModelli({VelModello{"Grazie", "Grazie {nome}!"}});
  Q_EMIT w->MenuModelli()->aboutToShow();
  const auto voci = w->MenuModelli()->actions();
  ASSERT_EQ(voci.size(), 4);
  EXPECT_EQ(voci[0]->text(), "Grazie");
  EXPECT_TRUE(voci[1]->isSeparator());
  EXPECT_EQ(voci[2]->text(), "Salva il testo come modello…");
  delete w.data();

  // A newsgroup post: only the groups and the subject; the groups stored without blanks.
  VelBozza b = Nuova("");
  b.Newsgroups = "it.test ,  it.comp.os";
  w = Apri(b);
  EXPECT_EQ(w->Impronta(), w->Impronta());
  const VelBozza raccolta = w->Raccogli();
  EXPECT_EQ(raccolta.Newsgroups, "it.test,it.comp.os");
  EXPECT_EQ(raccolta.A, "");
  int visibili = 0;
  for (auto* l : w->findChildren<QLineEdit*>())
    if (l->isVisibleTo(w)) ++visibili;
  EXPECT_EQ(visibili, 2);
  w->close();
  EXPECT_TRUE(Attendi([&] { return w.isNull(); }));
}

TEST_F(Scrittura, RipresaDallUscitaAttesaDellInvioEAvvisoSenzaProprietario) {
  // Taken back from the outbox, the message exists nowhere else: closing it unchanged asks.
  QPointer<ComposeWindow> w = new ComposeWindow(amb_, Nuova(), proprietario_.get(), true);
  w->show();
  w->close();
  auto* d = composewindowui_test::Dialogo(w);
  ASSERT_NE(d, nullptr);
  composewindowui_test::Premi(d, "Non salvare");
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));

  // Closing while the send job waits: no prompt and no draft; the window goes once the message has.
  std::promise<void> via;
  const std::shared_future<void> aperto = via.get_future().share();
  // Both loops of the runner are busy until the test lets them go.
  auto fermo = worker_.Run(0, [aperto] { aperto.wait(); });
  auto fermo2 = worker_.Run(0, [aperto] { aperto.wait(); });
  w = Apri(Nuova());
  w->findChild<QPlainTextEdit*>("velCorpo")->setPlainText("Parte adesso");
  w->Invia(false, std::nullopt);
  w->close();
  QTest::qWait(50);
  ASSERT_TRUE(w);
  EXPECT_EQ(composewindowui_test::Dialogo(w), nullptr);
  via.set_value();
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_TRUE(posta_->Archivio().Tabella().Dove([](const WMailRecord& r) { return r.Cartella.ends_with("Bozze"); }).empty());

  // A queued send from a window without owner is told in the main window's status line.
  std::vector<std::string> righe;
  amb_.StatoPrincipale = [&](const std::string& s) { righe.push_back(s); };
  VelAccount irraggiungibile = account_;
  irraggiungibile.PortaSmtp = 1;
  posta_->Salva(irraggiungibile, "pw");
  w = new ComposeWindow(amb_, Nuova(), nullptr);
  w->show();
  w->Invia(false, std::nullopt);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(posta_->InUscita(), 1);
}
