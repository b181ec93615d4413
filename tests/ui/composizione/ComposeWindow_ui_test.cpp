// The compose window against the real engine, with an SMTP server on loopback (aiosmtpd): sending
// with Ctrl+Enter, the pre-send check, the send delay handed to the main window, a scheduled time
// gone stale, drafts saved with Ctrl+S, the close prompt by the fingerprint, attachments with their
// thumbnails (PDF pages drawn by the helper process), templates, newsgroup posts, the address
// suggestions over stored contacts, the forgotten-attachment question, and encryption with keys
// made by gpg.

#include "ui/composizione/ComposeWindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QPlainTextEdit>
#include <QWindow>
#include <QFocusEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QDropEvent>
#include <QUrl>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WBase64.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "security/stores/VelChiaviPgp.h"
#include "tests/peers/GnuPg.h"
#include "tests/render/pdf/PdfProva.h"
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
    amb_.Posta = posta_;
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
  std::shared_ptr<VelPosta> posta_;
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
  // A folder dropped with a file: the file becomes an attachment, the folder is refused at once.
  std::filesystem::create_directories(dir / "Foto");
  QMimeData dati;
  dati.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "Foto").string())),
                QUrl::fromLocalFile(QString::fromStdString((dir / "altro.txt").string()))});
  veltest::ScriviFile(dir / "altro.txt", "x");
  QDragEnterEvent entra(QPoint(10, 10), Qt::CopyAction, &dati, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.data(), &entra);
  EXPECT_TRUE(entra.isAccepted());
  QDropEvent rilascio(QPointF(10, 10), Qt::CopyAction, &dati, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.data(), &rilascio);
  EXPECT_EQ(w->Bozza().FileAllegati, (std::vector<std::string>{file.string(), (dir / "altro.txt").string()}));
  EXPECT_EQ(w->Stato(), "Una cartella non si può allegare: Foto. Allega i file che contiene, oppure comprimila in un file ZIP.");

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

namespace composewindowui_test {

// A stored message of the inbox (raw RFC 5322 text), as a synchronisation leaves it.
int32_t Salva(VelPosta& posta, const std::string& raw) {
  return posta.Archivio().Salva(kMio, {"INBOX"}, raw, 0, WMailFlags::Letto, true).Id;
}
// The chip of the strip whose text starts with `nome` (read without its direction marks), if any.
QFrame* Chip(QWidget* w, const QString& nome) {
  for (auto* c : w->findChildren<QFrame*>("velChip"))
    for (auto* l : c->findChildren<QLabel*>()) {
      QString t = l->text();
      for (const char16_t marca : {u'\u200E', u'\u200F', u'\u2068', u'\u2069'}) t.remove(QChar(marca));
      if (t.startsWith(nome)) return c;
    }
  return nullptr;
}
// The thumbnail shown in a chip, or a null pixmap.
QPixmap Miniatura(QFrame* chip) {
  if (chip)
    for (auto* l : chip->findChildren<QLabel*>())
      if (!l->pixmap().isNull()) return l->pixmap();
  return {};
}
// Opens a window on what the engine's builder gives, through the asynchronous path.
ComposeWindow* ApriDa(const ComposeWindow::Ambiente& amb, QWidget* proprietario,
                      std::function<VelBozza(VelPosta&)> costruttore) {
  ComposeWindow* aperta = nullptr;
  ComposeWindow::ApriAsync(amb, proprietario, std::move(costruttore), [&](ComposeWindow* w) { aperta = w; });
  for (int i = 0; i < 6000 && !aperta; ++i) QTest::qWait(10);
  return aperta;
}

}  // namespace composewindowui_test

TEST_F(Scrittura, SuggerimentiDaiContattiVeri) {
  std::vector<VelContattoRubrica> contatti(3);
  contatti[0].Nome = "Mario Rossi";
  contatti[0].Email = {"mario@esempio.test"};
  contatti[1].Nome = "Marta Verdi";
  contatti[1].Email = {"marta@esempio.test"};
  contatti[2].Nome = "Luca Neri";
  contatti[2].Email = {"luca@esempio.test"};
  posta_->AggiungiContatti(contatti);
  QPointer<ComposeWindow> w = Apri(Nuova(""));
  auto* a = w->findChild<QLineEdit*>("velA");
  ASSERT_NE(a, nullptr);
  auto* completamento = a->findChild<QCompleter*>();
  ASSERT_NE(completamento, nullptr);
  QAbstractItemView* lista = completamento->popup();
  auto voci = [&] {
    QStringList l;
    for (int r = 0; r < lista->model()->rowCount(); ++r) l << lista->model()->index(r, 0).data().toString();
    l.sort();
    return l;
  };

  // Only the piece after the last delimiter is asked; the list shows what the contacts give.
  QTest::keyClicks(a, "a@b.it; ma");
  ASSERT_TRUE(Attendi([&] { return lista->isVisible(); }));
  EXPECT_EQ(voci(), (QStringList{"Mario Rossi <mario@esempio.test>", "Marta Verdi <marta@esempio.test>"}));
  // Picking keeps the earlier address, then the pick and a comma to go on.
  for (int r = 0; r < lista->model()->rowCount(); ++r)
    if (lista->model()->index(r, 0).data().toString().startsWith("Mario"))
      lista->setCurrentIndex(lista->model()->index(r, 0));
  QTest::keyClick(lista, Qt::Key_Return);
  EXPECT_EQ(a->text(), "a@b.it; Mario Rossi <mario@esempio.test>, ");
  EXPECT_FALSE(lista->isVisible());

  // An empty piece and a piece with '<' close the list without asking.
  struct Caso {
    const char* digitato;
    bool aperta;
    QStringList voci;
  } casi[] = {
      {"lu", true, {"Luca Neri <luca@esempio.test>"}},
      {"; ", false, {}},
      {"lu", true, {"Luca Neri <luca@esempio.test>"}},
      {" <", false, {}},
  };
  for (const auto& c : casi) {
    QTest::keyClicks(a, c.digitato);
    ASSERT_TRUE(Attendi([&] { return lista->isVisible() == c.aperta; })) << c.digitato;
    if (c.aperta) {
      EXPECT_EQ(voci(), c.voci) << c.digitato;
    }
  }
  EXPECT_EQ(a->text(), "a@b.it; Mario Rossi <mario@esempio.test>, lu; lu <");
  delete w.data();
}

// With the suggestions open after a known address was typed, a click on another field goes to
// that field: the list closes, the field takes the focus and the keys typed next land there, never
// in the address box. Clicks and keys reach the window as the desktop sends them (through its
// window, so the list's own handling of the pointer and keys is part of the test).
TEST_F(Scrittura, UnClicFuoriDaiSuggerimentiArrivaAlCampoCliccato) {
  std::vector<VelContattoRubrica> contatti(1);
  contatti[0].Nome = "Amico";
  contatti[0].Email = {"friend@example.org"};
  posta_->AggiungiContatti(contatti);
  struct Caso {
    const char* campo;
  } casi[] = {{"velOggetto"}, {"velCorpo"}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.campo);
    QPointer<ComposeWindow> w = Apri(Nuova(""));
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QWindow* finestra = w->windowHandle();
    auto* a = w->findChild<QLineEdit*>("velA");
    QWidget* altro = w->findChild<QWidget*>(c.campo);
    ASSERT_NE(altro, nullptr);
    if (auto* e = qobject_cast<QLineEdit*>(altro)) e->clear();
    if (auto* e = qobject_cast<QPlainTextEdit*>(altro)) e->clear();
    QAbstractItemView* lista = a->findChild<QCompleter*>()->popup();
    auto clic = [&](QWidget* bersaglio) {
      QTest::mouseClick(finestra, Qt::LeftButton, {}, bersaglio->mapTo(w, bersaglio->rect().center()));
    };
    auto scrivi = [&](const char* testo) {
      for (const char* p = testo; *p; ++p) QTest::keyClick(finestra, *p);
    };
    clic(a);
    ASSERT_TRUE(a->hasFocus());
    scrivi("friend@example.org");
    ASSERT_TRUE(Attendi([&] { return lista->isVisible(); }));
    clic(altro);
    EXPECT_FALSE(lista->isVisible());
    EXPECT_TRUE(altro->hasFocus());
    scrivi("Lavoro");
    EXPECT_EQ(a->text(), "friend@example.org");
    const QString scritto = qobject_cast<QLineEdit*>(altro) ? qobject_cast<QLineEdit*>(altro)->text()
                                                            : qobject_cast<QPlainTextEdit*>(altro)->toPlainText();
    EXPECT_EQ(scritto, "Lavoro");
    delete w.data();
  }
}

// Suggestions asked for while "A" had the focus and answered only after the user went on to
// another field never open there: opened late, the list pulled the keys typed in the next field
// back into the address box (and dropped some of them). Both loops of the runner are held, so the
// answer surely comes after the click.
TEST_F(Scrittura, ISuggerimentiArrivatiDopoCheIlCampoELasciatoNonSiAprono) {
  std::vector<VelContattoRubrica> contatti(1);
  contatti[0].Nome = "Amico";
  contatti[0].Email = {"friend@example.org"};
  posta_->AggiungiContatti(contatti);
  QPointer<ComposeWindow> w = Apri(Nuova(""));
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QWindow* finestra = w->windowHandle();
  auto* a = w->findChild<QLineEdit*>("velA");
  auto* oggetto = w->findChild<QLineEdit*>("velOggetto");
  oggetto->clear();
  QAbstractItemView* lista = a->findChild<QCompleter*>()->popup();
  auto clic = [&](QWidget* bersaglio) {
    QTest::mouseClick(finestra, Qt::LeftButton, {}, bersaglio->mapTo(w, bersaglio->rect().center()));
  };
  auto scrivi = [&](const char* testo) {
    for (const char* p = testo; *p; ++p) QTest::keyClick(finestra, *p);
  };

  std::promise<void> via;
  std::shared_future<void> aperto = via.get_future().share();
  std::vector<std::future<void>> fermi;
  for (int i = 0; i < worker_.Loops(); ++i) fermi.push_back(worker_.Run(0, [aperto] { aperto.wait(); }));
  ASSERT_TRUE(Attendi([&] { return worker_.InCoda() == 0; }));
  clic(a);
  ASSERT_TRUE(a->hasFocus());
  scrivi("friend@example.org");
  // The request waits behind the held loops.
  ASSERT_TRUE(Attendi([&] { return worker_.InCoda() == 1; }));
  clic(oggetto);
  ASSERT_TRUE(oggetto->hasFocus());
  via.set_value();
  for (auto& f : fermi) f.get();
  // Two jobs that end only together run once the request's job has ended and posted its answer;
  // a post made after them comes back after that answer.
  std::latch insieme(worker_.Loops());
  std::vector<std::future<void>> dopo;
  for (int i = 0; i < worker_.Loops(); ++i) dopo.push_back(worker_.Run(0, [&insieme] { insieme.arrive_and_wait(); }));
  for (auto& f : dopo) f.get();
  bool arrivato = false;
  VelPosterUi::Posta([&arrivato] { arrivato = true; }, 0);
  ASSERT_TRUE(Attendi([&] { return arrivato; }));

  EXPECT_FALSE(lista->isVisible());
  scrivi("Lavoro");
  EXPECT_EQ(oggetto->text(), "Lavoro");
  EXPECT_EQ(a->text(), "friend@example.org");
  delete w.data();
}

TEST_F(Scrittura, AllegatoDimenticatoLeTreRisposte) {
  veltest::CartellaTemporanea dir;
  const auto file = dir / "relazione.odt";
  veltest::ScriviFile(file, "dati");
  int scelte = 0;
  amb_.ScegliFile = [&](QWidget*) {
    ++scelte;
    return std::vector<std::string>{file.string()};
  };
  struct Caso {
    const char* pulsante;
    bool parte;
    size_t allegati;
    int scelte;
  } casi[] = {
      {"Allega…", false, 1, 1},
      {"Annulla", false, 0, 0},
      {"Invia lo stesso", true, 0, 0},
  };
  int ricevuti = 0;
  for (const auto& c : casi) {
    scelte = 0;
    VelBozza b = Nuova();
    b.Testo = "Ti mando la relazione in allegato.";
    QPointer<ComposeWindow> w = Apri(b);
    w->Invia(false, std::nullopt);
    auto* d = composewindowui_test::Dialogo(w);
    ASSERT_NE(d, nullptr) << c.pulsante;
    bool testo = false;
    for (auto* l : d->findChildren<QLabel*>()) testo = testo || l->text().endsWith("ma il messaggio non ha allegati.");
    EXPECT_TRUE(testo) << c.pulsante;
    composewindowui_test::Premi(d, c.pulsante);
    if (c.parte) {
      ASSERT_TRUE(Attendi([&] { return w.isNull(); })) << c.pulsante;
      ++ricevuti;
    } else {
      QTest::qWait(20);
      ASSERT_TRUE(w) << c.pulsante;
      EXPECT_EQ(w->Bozza().FileAllegati.size(), c.allegati) << c.pulsante;
      EXPECT_EQ(w->Raccogli().Testo, "Ti mando la relazione in allegato.") << c.pulsante;
      bool abilitato = false;
      for (auto* p : w->findChildren<QPushButton*>())
        if (p->text() == "Invia") abilitato = p->isEnabled();
      EXPECT_TRUE(abilitato) << c.pulsante;
      delete w.data();
    }
    EXPECT_EQ(scelte, c.scelte) << c.pulsante;
    EXPECT_EQ(smtp_->Ricevuti(), ricevuti) << c.pulsante;
  }
}

#ifdef VEL_PDF_AIUTANTE
TEST_F(Scrittura, MiniatureDiFotoEDelPdfInoltratoNelProcessoAiutante) {
  // One loop: the thumbnails are made in the order asked, so the last one shown means all are done.
  VelWorker uno{1};
  amb_.Worker = &uno;
  amb_.AiutantePdf.Eseguibile = VEL_PDF_AIUTANTE;
  // A landscape page painted blue, forwarded from a stored message.
  pdfprova::Pdf pdf;
  pdf.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.Oggetto(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> /MediaBox [0 0 200 100] >>");
  pdf.Flusso(4, "", "0 0 1 rg 0 0 200 100 re f");
  const std::string base64 = CodificaBase64(std::string_view(pdf.Chiudi("/Root 1 0 R")));
  std::string righe;
  for (size_t i = 0; i < base64.size(); i += 76) righe += base64.substr(i, 76) + "\r\n";
  const int32_t id = composewindowui_test::Salva(
      *posta_,
      "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Documento\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Ecco.\r\n--zz\r\nContent-Type: application/pdf; name=\"pagina.pdf\"\r\nContent-Disposition: attachment; "
      "filename=\"pagina.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          righe + "--zz--\r\n");
  QPointer<ComposeWindow> w =
      composewindowui_test::ApriDa(amb_, proprietario_.get(), [id](VelPosta& p) { return p.Inoltra(id); });
  ASSERT_TRUE(w);

  // A photo over 25 MiB gets no thumbnail; one whose extension is in capitals gets one.
  veltest::CartellaTemporanea dir;
  const auto grande = dir / "grande.jpg";
  { std::ofstream(grande) << "\xFF\xD8\xFF"; }
  std::filesystem::resize_file(grande, 30ull << 20);
  QImage foto(400, 200, QImage::Format_RGB32);
  foto.fill(QColor(255, 0, 0));
  const auto piccola = dir / "FOTO.JPG";
  ASSERT_TRUE(foto.save(QString::fromStdString(piccola.string()), "JPG"));
  w->AggiungiAllegati({grande.string(), piccola.string()});

  QFrame* chipPdf = nullptr;
  ASSERT_TRUE(Attendi([&] {
    chipPdf = composewindowui_test::Chip(w, "pagina.pdf  ·  ");
    return chipPdf && !composewindowui_test::Miniatura(chipPdf).isNull();
  }));
  // The first page drawn by the helper process, shown 150 pixels high.
  const QImage pagina = composewindowui_test::Miniatura(chipPdf).toImage();
  EXPECT_EQ(pagina.height(), 150);
  EXPECT_EQ(pagina.width(), 300);
  EXPECT_EQ(pagina.pixelColor(150, 75), QColor(0, 0, 255));
  const QImage miniFoto = composewindowui_test::Miniatura(composewindowui_test::Chip(w, "FOTO.JPG")).toImage();
  EXPECT_EQ(miniFoto.height(), 150);
  EXPECT_GT(miniFoto.pixelColor(150, 75).red(), 200);
  ASSERT_NE(composewindowui_test::Chip(w, "grande.jpg"), nullptr);
  EXPECT_TRUE(composewindowui_test::Miniatura(composewindowui_test::Chip(w, "grande.jpg")).isNull());
  delete w.data();

  // The forwarded attachment counts as one: a body speaking of it sends without the question.
  w = composewindowui_test::ApriDa(amb_, proprietario_.get(), [id](VelPosta& p) { return p.Inoltra(id); });
  ASSERT_TRUE(w);
  w->findChild<QLineEdit*>("velA")->setText("bruno@esempio.test");
  w->findChild<QPlainTextEdit*>("velCorpo")->setPlainText("Ti inoltro il documento in allegato.");
  w->Invia(false, std::nullopt);
  EXPECT_EQ(composewindowui_test::Dialogo(w), nullptr);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  ASSERT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_NE(smtp_->Messaggio(1).find("pagina.pdf"), std::string::npos);
  uno.Dispose();
}
#endif

TEST_F(Scrittura, RispostaCifrataEProposta) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  // The engine again over the same profile, with the real key and certificate stores.
  posta_.reset();
  VelPosta::Opzioni o;
  o.Orologio = orologio_;
  posta_ = profilo_.Apri(std::move(o));
  posta_->RitardoInvio = 0;
  amb_.Posta = posta_;
  velpeer::GnuPg g;
  const std::string io = g.NuovaChiave("Io <io@esempio.test>", "ed25519", "sign", "cv25519");
  const std::string anna = g.NuovaChiave("Anna <anna@esempio.test>", "ed25519", "sign", "cv25519");
  VelChiaviPgp* chiavi = posta_->ChiaviPgp().Negozio();
  ASSERT_NE(chiavi, nullptr);
  auto importa = [&](const std::string& impronta, bool segreta) {
    std::string out;
    g.Gpg({"--armor", segreta ? "--export-secret-keys" : "--export", impronta}, &out);
    const auto file = g.Scrivi(impronta + ".asc", out);
    return segreta ? chiavi->Importa(file, std::string_view("")) : chiavi->Importa(file, std::nullopt);
  };
  ASSERT_EQ(importa(io, true), std::nullopt);
  ASSERT_EQ(importa(anna, false), std::nullopt);

  // Anna writes encrypted (PGP/MIME, made by gpg).
  g.Scrivi("dentro.txt", "Content-Type: text/plain; charset=utf-8\r\n\r\nIl codice è 42\r\n");
  std::string log;
  ASSERT_EQ(g.Gpg({"--armor", "--trust-model", "always", "--recipient", io, "--output", g.File("dentro.asc").string(),
                   "--encrypt", g.File("dentro.txt").string()},
                  &log),
            0)
      << log;
  const int32_t id = composewindowui_test::Salva(
      *posta_,
      "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Segreto\r\nMessage-ID: "
      "<segreto@esempio.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/encrypted; "
      "protocol=\"application/pgp-encrypted\"; boundary=\"cc\"\r\n\r\n--cc\r\nContent-Type: "
      "application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--cc\r\nContent-Type: application/octet-stream\r\n\r\n" +
          g.Leggi("dentro.asc") + "\r\n--cc--\r\n");

  // The reply starts encrypted and leaves encrypted: only Anna's key opens it.
  QPointer<ComposeWindow> w =
      composewindowui_test::ApriDa(amb_, proprietario_.get(), [id](VelPosta& p) { return p.Rispondi(id, false); });
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->findChild<QPushButton*>("velCifra")->isChecked());
  w->Invia(false, std::nullopt);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  ASSERT_EQ(smtp_->Ricevuti(), 1);
  const std::string ricevuto = smtp_->Messaggio(1);
  EXPECT_NE(ricevuto.find("multipart/encrypted"), std::string::npos);
  EXPECT_EQ(ricevuto.find("Il codice"), std::string::npos);
  const size_t inizio = ricevuto.find("-----BEGIN PGP MESSAGE-----");
  const size_t fine = ricevuto.find("-----END PGP MESSAGE-----");
  ASSERT_TRUE(inizio != std::string::npos && fine != std::string::npos);
  g.Scrivi("risposta.asc", ricevuto.substr(inizio, fine + 25 - inizio));
  ASSERT_EQ(g.Gpg({"--output", g.File("risposta.eml").string(), "--decrypt", g.File("risposta.asc").string()}, &log), 0)
      << log;

  // A new message: leaving an address box proposes encryption when every recipient has a key,
  // never after the user has touched the toggle. One loop keeps the answers in order.
  VelWorker uno{1};
  amb_.Worker = &uno;
  struct Caso {
    const char* a;
    bool toccata;
    bool cifra;
  } casi[] = {
      {"zeta@esempio.test", false, false},
      {"Anna <anna@esempio.test>, zeta@esempio.test", false, false},
      {"", false, false},
      {"anna@esempio.test", true, false},
      {"Anna <anna@esempio.test>", false, true},
  };
  std::vector<QPointer<ComposeWindow>> finestre;
  for (const auto& c : casi) {
    finestre.push_back(Apri(Nuova(c.a)));
    auto* cifra = finestre.back()->findChild<QPushButton*>("velCifra");
    if (c.toccata) {
      cifra->click();
      cifra->click();
    }
    QFocusEvent uscita(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(finestre.back()->findChild<QLineEdit*>("velA"), &uscita);
  }
  ASSERT_TRUE(Attendi([&] { return finestre.back()->findChild<QPushButton*>("velCifra")->isChecked(); }));
  for (size_t i = 0; i < finestre.size(); ++i) {
    EXPECT_EQ(finestre[i]->findChild<QPushButton*>("velCifra")->isChecked(), casi[i].cifra) << casi[i].a;
    delete finestre[i].data();
  }
  uno.Dispose();
}

TEST_F(Scrittura, LaPropostaDiCifraturaDopoLaFinestraTieneIlMotore) {
  // The proposal's job waits behind a busy loop while the window closes and the last other owner of
  // the engine lets it go: the job still runs, on the engine it was given.
  VelWorker uno{1};
  amb_.Worker = &uno;
  std::promise<void> via;
  std::atomic<bool> partito{false};
  auto occupato = uno.Run(0, [&partito, v = via.get_future().share()] {
    partito = true;
    v.wait();
  });
  ASSERT_TRUE(Attendi([&] { return partito.load(); }));
  QPointer<ComposeWindow> w = Apri(Nuova("Anna <anna@esempio.test>"));
  QFocusEvent uscita(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(w->findChild<QLineEdit*>("velA"), &uscita);
  ASSERT_EQ(uno.InCoda(), 1u);
  delete w.data();
  amb_.Posta.reset();
  std::weak_ptr<VelPosta> motore = posta_;
  posta_.reset();
  EXPECT_FALSE(motore.expired());  // held by the queued job
  via.set_value();
  auto dopo = uno.Run(3, [] {});
  ASSERT_TRUE(Attendi([&] { return dopo.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  occupato.get();
  EXPECT_TRUE(motore.expired());
  uno.Dispose();
}

TEST_F(Scrittura, DistruttaConLIndirizzoAttivo) {
  // Deleted with the focus in an address box (its owner closing, the application ending): the box
  // loses the focus while the window is half gone, and nothing may run on it.
  for (const char* nome : {"velA", "velCc", "velCcn"}) {
    QPointer<ComposeWindow> w = Apri(Nuova());
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w)) << nome;
    auto* box = w->findChild<QLineEdit*>(nome);
    box->setFocus();
    ASSERT_TRUE(Attendi([&] { return box->hasFocus(); })) << nome;
    delete w.data();
  }
}
