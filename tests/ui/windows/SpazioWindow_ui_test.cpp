// The make-space window on the offscreen platform over a real engine: an empty archive, the 200 and
// 100 row limits, the rows' texts, the move to the Trash with its question, and the searches handed
// to the main window.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLingua.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/windows/SpazioWindow.h"

namespace spaziowindow_ui_test {

bool Attendi(const std::function<bool()>& condizione) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condizione()) {
    if (std::chrono::steady_clock::now() > fine) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

std::string Mail(const std::string& da, const std::string& oggetto, size_t corpo) {
  return "From: " + da + "\r\nTo: b@esempio.test\r\nSubject: " + oggetto +
         "\r\nDate: Tue, 04 Mar 2025 09:15:00 +0100\r\n\r\n" + std::string(corpo, 'x') + "\r\n";
}

VelDialogo* Dialogo(QString* testi) {
  for (QWidget* t : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<VelDialogo*>(t); d && d->isVisible()) {
      for (auto* l : d->findChildren<QLabel*>()) *testi += l->text() + QStringLiteral("\n");
      return d;
    }
  return nullptr;
}

struct Ambiente {
  velpostaprova::Profilo profilo;
  std::shared_ptr<VelPosta> posta;
  VelWorker worker{2};
  Ambiente() {
    VelUiApp();
    posta = std::shared_ptr<VelPosta>(profilo.Apri().release());
  }
  ~Ambiente() {
    worker.Dispose();
    posta->Dispose();
    SpazioWindow::CercaNellaPosta = {};
  }
  std::unique_ptr<SpazioWindow> Apri() {
    auto w = std::make_unique<SpazioWindow>(nullptr, posta, worker);
    auto caricato = std::make_shared<bool>(false);
    w->Caricato = [caricato] { *caricato = true; };
    w->show();
    EXPECT_TRUE(Attendi([&] { return *caricato; }));
    return w;
  }
};

TEST(SpazioWindow, UnArchivioVuotoMostraZero) {
  Ambiente a;
  auto w = a.Apri();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Fare spazio… · Velastro"));
  EXPECT_EQ(w->Schede()->count(), 3);
  EXPECT_EQ(w->Riepilogo()->text(),
            QStringLiteral("L'archivio ha 0 mail e occupa \u20680 B\u2069. Lo spazio delle mail spostate nel Cestino torna libero "
                           "quando svuoti il Cestino."));
  EXPECT_EQ(w->NotaDoppi()->text(), QStringLiteral("0 allegati sono in più mail: le copie in più occupano \u20680 B\u2069."));
  EXPECT_EQ(w->ElencoGrandi()->count(), 0);
  EXPECT_EQ(w->ElencoMittenti()->count(), 0);
  EXPECT_EQ(w->ElencoDoppi()->count(), 0);
  // Nothing selected: every button does nothing.
  int cercate = 0;
  SpazioWindow::CercaNellaPosta = [&](const std::string&) { return ++cercate, true; };
  w->Cestino();
  w->CercaMittenteClic();
  w->CercaDoppioClic();
  w->ApriGrandeClic();
  QString testi;
  EXPECT_EQ(Dialogo(&testi), nullptr);
  EXPECT_EQ(cercate, 0);
}

TEST(SpazioWindow, LimitiTestiCestinoERicerche) {
  Ambiente a;
  // 205 messages from 205 senders, each larger than the one before; the first without subject.
  for (int i = 0; i < 205; ++i)
    (void)a.posta->Archivio().Salva("conto@esempio.test", {"INBOX"},
                                    Mail(i == 204 ? "\"Anna Bi\" <anna@x.test>" : "m" + std::to_string(i) + "@x.test",
                                         i == 204 ? "" : "oggetto " + std::to_string(i), 100 + 10 * static_cast<size_t>(i)),
                                    0, WMailFlags::Nessuno, false);
  auto w = a.Apri();
  EXPECT_TRUE(w->Riepilogo()->text().startsWith(QStringLiteral("L'archivio ha 205 mail e occupa "))) << w->Riepilogo()->text().toStdString();
  ASSERT_EQ(w->ElencoGrandi()->count(), 200);
  ASSERT_EQ(w->ElencoMittenti()->count(), 100);
  // The largest first: the message without subject.
  EXPECT_EQ(w->ElencoGrandi()->item(0)->data(Qt::UserRole).toString(), QStringLiteral("(senza oggetto)"));
  EXPECT_EQ(w->ElencoMittenti()->item(0)->data(Qt::UserRole).toString(), QStringLiteral("\u2068Anna Bi\u2069 <\u2068anna@x.test\u2069>"));
  EXPECT_EQ(w->ElencoMittenti()->item(1)->data(Qt::UserRole).toString(), QStringLiteral("\u2068m203@x.test\u2069"));

  // Searching the sender's mail goes to the main window; with no main window nothing happens.
  std::vector<std::string> cercate;
  SpazioWindow::CercaNellaPosta = [&](const std::string& t) { return cercate.push_back(t), true; };
  w->ElencoMittenti()->setCurrentRow(0);
  w->CercaMittenteClic();
  EXPECT_EQ(cercate, (std::vector<std::string>{"da:anna@x.test"}));
  SpazioWindow::CercaNellaPosta = {};
  w->CercaMittenteClic();
  EXPECT_EQ(SpazioWindow::RicercaDoppio("la \"fattura\" di marzo.pdf"), "la  fattura  di marzo.pdf");

  // Two large messages to the Trash: this account has none, so the question names both as deleted
  // for good; refusing keeps them, confirming removes them and reloads.
  w->ElencoGrandi()->item(0)->setSelected(true);
  w->ElencoGrandi()->item(1)->setSelected(true);
  w->Cestino();
  QString testi;
  ASSERT_TRUE(Attendi([&] { return Dialogo(&testi) != nullptr; }));
  EXPECT_TRUE(testi.contains(QStringLiteral("2 mail sono già nel Cestino (o l'account non ha un Cestino): verranno "
                                            "eliminate per sempre, anche dal server. Continuare?")))
      << testi.toStdString();
  testi.clear();
  Dialogo(&testi)->close();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(a.posta->SpazioArchivio().second, 205);
  w->Cestino();
  ASSERT_TRUE(Attendi([&] { return Dialogo(&testi) != nullptr; }));
  auto* dialogo = Dialogo(&testi);
  QPushButton* conferma = nullptr;
  for (auto* b : dialogo->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Sposta nel Cestino")) conferma = b;
  ASSERT_NE(conferma, nullptr);
  conferma->click();
  ASSERT_TRUE(Attendi([&] { return w->Riepilogo()->text().startsWith(QStringLiteral("L'archivio ha 203 mail")); }))
      << w->Riepilogo()->text().toStdString();
  EXPECT_EQ(a.posta->SpazioArchivio().second, 203);
}

TEST(SpazioWindow, TestiDelleRighe) {
  VelMailGrande senzaData;
  senzaData.Byte = 2048;
  senzaData.Da = "anna@x.test";
  senzaData.Cartella = "INBOX";
  const auto g = SpazioWindow::RigaGrande(senzaData);
  EXPECT_EQ(g.Titolo, QStringLiteral("(senza oggetto)"));
  EXPECT_EQ(g.Dettaglio, QStringLiteral(" · \u2068anna@x.test\u2069 · \u2068INBOX\u2069"));
  // The size isolated too: right to left its number stays before its unit.
  EXPECT_TRUE(g.Dimensione.startsWith(QChar(0x2068)) && g.Dimensione.endsWith(QChar(0x2069))) << g.Dimensione.toStdString();
  VelAllegatoDoppio d;
  d.Nome = "a.pdf";
  d.Byte = 1000;
  d.Mail = {1, 2, 3};
  d.Spreco = 2000;
  const auto r = SpazioWindow::RigaDoppio(d);
  EXPECT_EQ(r.Titolo, QStringLiteral("a.pdf"));
  EXPECT_TRUE(r.Dettaglio.startsWith(QStringLiteral("in 3 mail, "))) << r.Dettaglio.toStdString();
  // The count picks its language's plural form.
  const struct {
    const char* lingua;
    std::vector<int32_t> mail;
    QString inizio;
  } forme[] = {
      {"en", {1}, QStringLiteral("in 1 message, ")},
      {"en", {1, 2, 3}, QStringLiteral("in 3 messages, ")},
      {"ru", {1}, QStringLiteral("в 1 письме, ")},
      {"ru", std::vector<int32_t>(21, 1), QStringLiteral("в 21 письме, ")},
      {"ru", std::vector<int32_t>(5, 1), QStringLiteral("в 5 письмах, ")},
      {"ar", {1, 2}, QStringLiteral("في رسالتين، ")},
  };
  for (const auto& f : forme) {
    VelLingua::Imposta(f.lingua);
    VelAllegatoDoppio x = d;
    x.Mail = f.mail;
    const QString t = SpazioWindow::RigaDoppio(x).Dettaglio;
    EXPECT_TRUE(t.startsWith(f.inizio)) << f.lingua << " " << f.mail.size() << ": " << t.toStdString();
  }
  VelLingua::Imposta("it");
  VelMittenteSpazio m;
  m.Indirizzo = "b@x.test";
  m.Mail = 12000;
  EXPECT_EQ(SpazioWindow::RigaMittente(m).Titolo, QStringLiteral("\u2068b@x.test\u2069"));
  EXPECT_EQ(SpazioWindow::RigaMittente(m).Dettaglio, QStringLiteral("12.000 mail"));
}

// The columns of dark ink (text) in the first row of a list as it paints itself: the first and the last.
std::pair<int, int> InchiostroPrimaRiga(QListWidget* elenco) {
  const QRect riga = elenco->visualItemRect(elenco->item(0));
  const QImage img = elenco->viewport()->grab(riga).toImage();
  int primo = img.width(), ultimo = -1;
  for (int x = 0; x < img.width(); ++x)
    for (int y = 0; y < img.height(); ++y)
      if (img.pixelColor(x, y).lightness() < 140) {
        primo = std::min(primo, x);
        ultimo = std::max(ultimo, x);
      }
  return {primo, ultimo};
}

// Right to left each row is mirrored: the subject or the sender starts at the right edge, the size
// sits at the left one; left to right the other way round.
TEST(SpazioWindow, RigheSpecchiateDaDestraASinistra) {
  Ambiente a;
  for (int i = 0; i < 2; ++i)
    (void)a.posta->Archivio().Salva("conto@esempio.test", {"INBOX"}, Mail("\"Anna Bi\" <anna@x.test>", "corto", 4000), 0,
                                    WMailFlags::Nessuno, false);
  for (const Qt::LayoutDirection verso : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(verso == Qt::RightToLeft ? "rtl" : "ltr");
    QApplication::setLayoutDirection(verso);
    auto w = a.Apri();
    w->resize(980, 660);
    for (int scheda : {0, 1}) {
      w->Schede()->setCurrentIndex(scheda);
      QListWidget* elenco = scheda == 0 ? w->ElencoGrandi() : w->ElencoMittenti();
      ASSERT_TRUE(Attendi([&] { return elenco->isVisible() && elenco->count() > 0 && elenco->viewport()->width() > 600; }));
      QApplication::processEvents();
      const int largo = elenco->viewport()->width();
      const auto [primo, ultimo] = InchiostroPrimaRiga(elenco);
      ASSERT_GE(ultimo, 0);
      // Both ends carry text: the title at the reading start, the size at the other end (with the
      // sides swapped twice, both sat inward, away from the edges).
      EXPECT_LE(primo, 6 + 12) << scheda << ": " << primo << ".." << ultimo << " / " << largo;
      EXPECT_GE(ultimo, largo - 6 - 12) << scheda << ": " << primo << ".." << ultimo << " / " << largo;
    }
    w->close();
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace spaziowindow_ui_test
