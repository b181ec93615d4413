// The writing section and the template editor: signature pictures by size, the HTML source cleaned
// while typed, removing the HTML signature, templates added and replaced, the editor's check, the
// delay choice and the section's reset.

#include "ui/composizione/PaginaScrittura.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "foundation/app/VelSettings.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"

namespace paginascritturaui_test {

class PaginaScritturaProva : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    finestra_ = std::make_unique<QWidget>();
    amb_.Impostazioni = &s_;
    amb_.Worker = &worker_;
    amb_.Finestra = finestra_.get();
    amb_.Ricostruisci = [this] { Costruisci(); };
    amb_.ScegliFile = [this](const std::string&, const std::string&, const std::vector<std::string>&) {
      return scelto_;
    };
    Costruisci();
  }
  void TearDown() override {
    worker_.Dispose();
    delete pagina_;
    finestra_.reset();
  }
  void Costruisci() {
    delete pagina_;
    pagina_ = PaginaScrittura::Crea(amb_);
    pagina_->setParent(finestra_.get());
    finestra_->show();
    pagina_->show();
  }
  QPushButton* Pulsante(const QString& testo) {
    for (auto* b : pagina_->findChildren<QPushButton*>())
      if (b->text() == testo) return b;
    return nullptr;
  }
  template <class F>
  static bool Attendi(F fatto) {
    for (int i = 0; i < 6000 && !fatto(); ++i) QTest::qWait(10);
    return fatto();
  }
  ModelloWindow* Editor() {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* m = dynamic_cast<ModelloWindow*>(w); m && m->isVisible()) return m;
    return nullptr;
  }

  VelSettings s_;
  VelWorker worker_{2};
  std::unique_ptr<QWidget> finestra_;
  QWidget* pagina_ = nullptr;
  PaginaScrittura::Ambiente amb_;
  std::optional<std::string> scelto_;
  veltest::CartellaTemporanea dir_;
};

}  // namespace paginascritturaui_test

using paginascritturaui_test::PaginaScritturaProva;

TEST_F(PaginaScritturaProva, FirmaConImmagineFileHtmlETogli) {
  auto* errore = pagina_->findChild<QLabel*>("velFirmaErrore");
  auto* nessuna = pagina_->findChild<QLabel*>("velFirmaNessuna");
  EXPECT_TRUE(nessuna->isVisible());
  EXPECT_FALSE(pagina_->findChild<QPushButton*>("velFirmaTogli")->isVisible());
  // 600 KB is refused with the limit in kilobytes; the stored signature stays.
  s_.ImpostaFirmaHtml("<p>prima</p>");
  veltest::ScriviFile(dir_ / "grande.png", std::string(600 * 1024, 'x'));
  scelto_ = (dir_ / "grande.png").string();
  Pulsante("Scegli immagine…")->click();
  ASSERT_TRUE(Attendi([&] { return errore->isVisible(); }));
  EXPECT_NE(errore->text().toStdString().find("512"), std::string::npos) << errore->text().toStdString();
  EXPECT_EQ(s_.FirmaHtml(), "<p>prima</p>");
  // A small PNG becomes the signature: preview and "Togli" shown, the note hidden, the error gone.
  QImage img(40, 20, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(QString::fromStdString((dir_ / "logo.png").string())));
  scelto_ = (dir_ / "logo.png").string();
  Pulsante("Scegli immagine…")->click();
  ASSERT_TRUE(Attendi([&] { return s_.FirmaHtml().find("data:image/png;base64,") != std::string::npos; }));
  EXPECT_FALSE(errore->isVisible());
  EXPECT_FALSE(nessuna->isVisible());
  EXPECT_TRUE(pagina_->findChild<QPushButton*>("velFirmaTogli")->isVisible());
  // Typed HTML is stored cleaned at each change; the box keeps what was typed.
  Pulsante("Modifica HTML")->click();
  auto* sorgente = pagina_->findChild<QPlainTextEdit*>("velFirmaSorgente");
  ASSERT_TRUE(sorgente->isVisible());
  EXPECT_TRUE(Pulsante("Nascondi HTML"));
  sorgente->setPlainText("<b onclick=\"x()\">Mario</b><script>alert(1)</script>");
  EXPECT_EQ(s_.FirmaHtml().find("script"), std::string::npos) << s_.FirmaHtml();
  EXPECT_EQ(s_.FirmaHtml().find("onclick"), std::string::npos) << s_.FirmaHtml();
  EXPECT_NE(s_.FirmaHtml().find("Mario"), std::string::npos);
  EXPECT_NE(sorgente->toPlainText().indexOf("script"), -1);
  // "Togli" empties it.
  pagina_->findChild<QPushButton*>("velFirmaTogli")->click();
  EXPECT_EQ(s_.FirmaHtml(), "");
  EXPECT_TRUE(nessuna->isVisible());
}

TEST_F(PaginaScritturaProva, ModelliRitardoERipristino) {
  // A new template goes at the end; editing the second of three replaces it in place.
  s_.ImpostaModelli({{"Uno", "1"}, {"Due", "2"}});
  Costruisci();
  pagina_->findChild<QPushButton*>("velNuovoModello")->click();
  ModelloWindow* e = Editor();
  ASSERT_NE(e, nullptr);
  // Blank name or text of line breaks only: the editor stays with its text.
  e->findChild<QLineEdit*>("velNomeModello")->setText("   ");
  e->findChild<QPlainTextEdit*>("velTestoModello")->setPlainText("\n\r\n");
  e->Salva();
  EXPECT_TRUE(e->isVisible());
  EXPECT_EQ(e->findChild<QLabel*>("velErrore")->text(), "Servono un nome e un testo.");
  e->findChild<QLineEdit*>("velNomeModello")->setText(" Tre ");
  e->findChild<QPlainTextEdit*>("velTestoModello")->setPlainText("\nCiao {nome}\n-- \nfirma\n");
  e->Salva();
  ASSERT_EQ(s_.Modelli().size(), 3u);
  EXPECT_EQ(s_.Modelli()[2], (VelModello{"Tre", "Ciao {nome}\n-- \nfirma"}));
  std::vector<QPushButton*> modifica;
  for (auto* b : pagina_->findChildren<QPushButton*>())
    if (b->text() == "Modifica…") modifica.push_back(b);
  ASSERT_EQ(modifica.size(), 3u);
  std::sort(modifica.begin(), modifica.end(), [](auto* a, auto* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
  modifica[1]->click();
  e = Editor();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->findChild<QLineEdit*>("velNomeModello")->text(), "Due");
  e->findChild<QPlainTextEdit*>("velTestoModello")->setPlainText("due!");
  e->Salva();
  ASSERT_EQ(s_.Modelli().size(), 3u);
  EXPECT_EQ(s_.Modelli()[1], (VelModello{"Due", "due!"}));

  // The delay: a value outside the list shows the first entry; choosing one stores it.
  s_.ImpostaRitardoInvioSecondi(7);
  Costruisci();
  auto* ritardo = pagina_->findChild<QComboBox*>("velRitardo");
  ASSERT_EQ(ritardo->count(), 5);
  EXPECT_EQ(ritardo->currentIndex(), 0);
  EXPECT_EQ(ritardo->itemText(0), "Subito (senza «Annulla invio»)");
  EXPECT_EQ(ritardo->itemText(3), "20 secondi");
  EXPECT_EQ(s_.RitardoInvioSecondi(), 7);
  Q_EMIT ritardo->activated(3);
  EXPECT_EQ(s_.RitardoInvioSecondi(), 20);

  // The section's reset: signatures, quoting, the check and the delay back; templates kept.
  pagina_->findChild<QPlainTextEdit*>("velFirma")->setPlainText("Mario");
  EXPECT_EQ(s_.Firma(), "Mario");
  s_.ImpostaCitaNelleRisposte(false);
  s_.Ripristina("Scrittura");
  EXPECT_EQ(s_.Firma(), "");
  EXPECT_TRUE(s_.CitaNelleRisposte());
  EXPECT_EQ(s_.RitardoInvioSecondi(), 10);
  EXPECT_EQ(s_.Modelli().size(), 3u);
}
