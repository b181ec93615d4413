// The labels section against the real engine over a fixture profile: numbers, recolour, rename on
// Enter and on leaving the box, reorder, add through the palette, delete everywhere, keywords from
// other programs, and the reset that leaves mail untouched.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "mail/archive/WMailTable.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"

namespace SettingsWindowEtichetteUiTest {

using namespace settingswindowprova;

// The box loses the keyboard focus (as when the user tabs or clicks elsewhere).
void Lascia(QWidget* box) {
  QFocusEvent fuori(QEvent::FocusOut, Qt::TabFocusReason);
  QCoreApplication::sendEvent(box, &fuori);
  Eventi();
}

QWidget* Riga(QWidget* w, int i) { return RigaElenco(w, QString("velEtichetta%1").arg(i)); }

std::vector<std::string> Chiavi(const VelSettings& s) {
  std::vector<std::string> r;
  for (const auto& e : s.Etichette()) r.push_back(e.Chiave);
  return r;
}

std::vector<std::string> EtichetteDi(VelPosta& p, const std::string& messageId) {
  for (int32_t id : p.Archivio().Tabella().IdDove([](const WMailRecord&) { return true; })) {
    auto r = p.Archivio().Tabella().Trova(id);
    if (r && r->MessageId == messageId) return r->Etichette;
  }
  return {"<assente>"};
}

std::string Mail(const std::string& id) {
  return "From: a@b.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@b.test>\r\n\r\nx\r\n";
}

TEST(SettingsWindowEtichette, RowsRecolourRenameReorderAndAdd) {
  Banco b;
  auto w = b.Apri("Etichette");
  ASSERT_EQ(b.settings.Etichette().size(), 6u);
  EXPECT_EQ(Riga(w.get(), 0)->findChild<QLabel*>("velNumero")->text(), "1");
  EXPECT_EQ(Riga(w.get(), 0)->findChild<QLineEdit*>("velNome")->text(), "Importante");
  EXPECT_FALSE(Riga(w.get(), 0)->findChild<QPushButton*>("velSu")->isEnabled());
  EXPECT_FALSE(Riga(w.get(), 5)->findChild<QPushButton*>("velGiu")->isEnabled());

  // Recolour through the palette's flyout.
  QTest::mouseClick(Riga(w.get(), 1)->findChild<QPushButton*>("velColore"), Qt::LeftButton);
  QWidget* tavolozza = nullptr;
  ASSERT_TRUE(Finche([&] { return (tavolozza = w->findChild<QWidget*>("velTavolozza")) && tavolozza->isVisible(); }));
  QTest::mouseClick(tavolozza->findChild<QPushButton*>("velCampione7"), Qt::LeftButton);
  Eventi();
  EXPECT_EQ(b.settings.Etichette()[1].Colore, "#4C6EF5");

  // Rename: Enter stores a name; typing the default name back stores none; an unchanged box stores
  // nothing and keeps the page.
  auto nome = [&](int i) { return Riga(w.get(), i)->findChild<QLineEdit*>("velNome"); };
  nome(0)->selectAll();
  QTest::keyClicks(nome(0), "Capo");
  QTest::keyClick(nome(0), Qt::Key_Return);
  Eventi();
  EXPECT_EQ(b.settings.Etichette()[0].Nome, "Capo");
  EXPECT_FALSE(Dialogo(w.get()));  // Enter went no further
  EXPECT_EQ(nome(0)->text(), "Capo");
  nome(0)->selectAll();
  QTest::keyClicks(nome(0), "Importante");
  Lascia(nome(0));
  EXPECT_EQ(b.settings.Etichette()[0].Nome, std::nullopt);
  nome(1)->clear();
  Lascia(nome(1));
  EXPECT_EQ(b.settings.Etichette()[1].Nome, std::nullopt);
  EXPECT_EQ(nome(1)->text(), "Urgente");
  QPointer<QLineEdit> stessa(nome(3));
  Lascia(stessa);
  EXPECT_TRUE(stessa);  // no rebuild
  EXPECT_EQ(b.settings.Etichette()[3].Nome, std::nullopt);

  // Reorder.
  const auto prima = Chiavi(b.settings);
  QTest::mouseClick(Riga(w.get(), 1)->findChild<QPushButton*>("velSu"), Qt::LeftButton);
  Eventi();
  EXPECT_EQ(Chiavi(b.settings)[0], prima[1]);
  EXPECT_EQ(Chiavi(b.settings)[1], prima[0]);
  QTest::mouseClick(Riga(w.get(), 0)->findChild<QPushButton*>("velGiu"), Qt::LeftButton);
  Eventi();
  EXPECT_EQ(Chiavi(b.settings), prima);

  // Add: the dialog asks a name; after six labels the new one takes the palette's entry 6.
  auto aggiungi = [&](const QString& testo) {
    QTest::mouseClick(w->findChild<QPushButton*>("velNuovaEtichetta"), Qt::LeftButton);
    ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
    EXPECT_EQ(Dialogo(w.get())->windowTitle(), "Nuova etichetta");
    QTest::keyClicks(Dialogo(w.get())->findChild<QLineEdit*>(), testo);
    ASSERT_TRUE(Premi(w.get(), "Salva"));
  };
  aggiungi(" Viaggi ");
  ASSERT_EQ(b.settings.Etichette().size(), 7u);
  EXPECT_EQ(b.settings.Etichette()[6], (VelEtichetta{"viaggi", "Viaggi", "#1098AD"}));
  for (int i = 0; i < 5; ++i) aggiungi("Altra");
  ASSERT_EQ(b.settings.Etichette().size(), 12u);
  EXPECT_EQ(Riga(w.get(), 8)->findChild<QLabel*>("velNumero")->text(), "9");
  EXPECT_EQ(Riga(w.get(), 9)->findChild<QLabel*>("velNumero")->text(), "");
  aggiungi("Tredicesima");
  EXPECT_EQ(b.settings.Etichette()[12].Colore, "#E5484D");
}

TEST(SettingsWindowEtichette, DeleteEverywhereKeywordsFromOthersAndReset) {
  Banco b;
  b.posta->Salva(velpostaprova::NuovoAccount("a@b.test"), "pw");
  (void)b.posta->Archivio().Salva("a@b.test", {"INBOX"}, Mail("m1"), 1, {}, false, {"lavoro", "$label1"});
  (void)b.posta->Archivio().Salva("a@b.test", {"INBOX"}, Mail("m2"), 2, {}, false, {"LAVORO", "nonjunk"});
  (void)b.posta->Archivio().Salva("a@b.test", {"INBOX"}, Mail("m3"), 3, {}, false, {"nonjunk", "$label1"});
  auto etichette = VelEtichette::Predefinite();
  etichette.push_back({"lavoro", "Lavoro mio", "#7048E8"});
  etichette.push_back({"LAVORO", std::nullopt, "#9C36B5"});
  b.settings.ImpostaEtichette(etichette);
  auto w = b.Apri("Etichette");

  // A keyword only messages carry is offered once; adding it gives a grey label named after it.
  ASSERT_TRUE(Finche([&] { return !w->RicercaEtichetteInCorso(); }));
  auto offerte = w->findChildren<QWidget*>("velParolaChiave");
  ASSERT_EQ(offerte.size(), 1u);
  EXPECT_TRUE(offerte[0]->findChild<QLabel*>()->text() == "nonjunk");
  QTest::mouseClick(offerte[0]->findChild<QPushButton*>("velAggiungiAllElenco"), Qt::LeftButton);
  Eventi();
  ASSERT_EQ(b.settings.Etichette().size(), 9u);
  EXPECT_EQ(b.settings.Etichette()[8], (VelEtichetta{"nonjunk", std::nullopt, "#868E96"}));
  ASSERT_TRUE(Finche([&] { return !w->RicercaEtichetteInCorso(); }));
  EXPECT_TRUE(w->findChildren<QWidget*>("velParolaChiave").empty());
  // Leaving its unchanged box stores the keyword as its name.
  EXPECT_EQ(Riga(w.get(), 8)->findChild<QLineEdit*>("velNome")->text(), "nonjunk");
  Lascia(Riga(w.get(), 8)->findChild<QLineEdit*>("velNome"));
  EXPECT_EQ(b.settings.Etichette()[8].Nome, "nonjunk");

  // Deleting "lavoro" asks, takes the keyword off every message ignoring case, and removes both
  // definitions.
  QTest::mouseClick(Riga(w.get(), 6)->findChild<QPushButton*>("velElimina"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  bool testo = false;
  for (auto* l : Dialogo(w.get())->findChildren<QLabel*>())
    testo = testo || l->text() ==
                         "Eliminare l'etichetta «Lavoro mio»? Verrà tolta anche dalle mail che ce l'hanno (anche sul server).";
  EXPECT_TRUE(testo);
  ASSERT_TRUE(Premi(w.get(), "Annulla"));
  EXPECT_EQ(b.settings.Etichette().size(), 9u);
  QTest::mouseClick(Riga(w.get(), 6)->findChild<QPushButton*>("velElimina"), Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Elimina"));
  ASSERT_TRUE(Finche([&] { return b.settings.Etichette().size() == 7u; }));
  EXPECT_EQ(EtichetteDi(*b.posta, "m1@b.test"), std::vector<std::string>{"$label1"});
  EXPECT_EQ(EtichetteDi(*b.posta, "m2@b.test"), std::vector<std::string>{"nonjunk"});

  // The reset restores the six defaults and changes no message.
  ASSERT_TRUE(w->PulsanteRipristina()->isEnabled());
  QTest::mouseClick(w->PulsanteRipristina(), Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Ripristina"));
  EXPECT_EQ(b.settings.Etichette(), VelEtichette::Predefinite());
  EXPECT_EQ(EtichetteDi(*b.posta, "m3@b.test"), (std::vector<std::string>{"nonjunk", "$label1"}));
  ASSERT_TRUE(Finche([&] { return !w->RicercaEtichetteInCorso(); }));
}

TEST(SettingsWindowEtichette, WithoutTheEngineOnlyTheDefinitionGoes) {
  Banco b;
  auto c = b.Contesto();
  c.Posta = [] { return static_cast<VelPosta*>(nullptr); };
  auto w = std::make_unique<SettingsWindow>(c, "Etichette");
  w->show();
  Eventi();
  EXPECT_FALSE(w->findChild<QWidget*>("velDaAltri"));
  QTest::mouseClick(Riga(w.get(), 0)->findChild<QPushButton*>("velElimina"), Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Elimina"));
  EXPECT_EQ(b.settings.Etichette().size(), 5u);
  EXPECT_EQ(b.settings.Etichette()[0].Chiave, "urgente");
}

}  // namespace SettingsWindowEtichetteUiTest
