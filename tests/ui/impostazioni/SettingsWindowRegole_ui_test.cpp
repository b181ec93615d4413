// The rules section and the rule editor against the real engine over a fixture profile: the
// editor's rows, folder targets (a stale one kept as its raw path), validation texts and order,
// cancelling; the section's switch, reorder, edit (keeping a disabled rule disabled), delete; and a
// saved rule run by the engine on a folder of the archive.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "mail/archive/WMailTable.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"
#include "ui/impostazioni/RegolaWindow.h"

namespace SettingsWindowRegoleUiTest {

using namespace settingswindowprova;

RegolaWindow* Editor(QWidget* w) {
  RegolaWindow* trovato = nullptr;
  Finche([&] {
    for (auto* e : w->findChildren<RegolaWindow*>())
      if (e->isVisible()) trovato = e;
    return trovato != nullptr;
  });
  return trovato;
}

QPushButton* Pulsante(QWidget* w, const char* nome) { return w->findChild<QPushButton*>(nome); }

QStringList Voci(QComboBox* c) {
  QStringList l;
  for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
  return l;
}

VelRegola Regola(std::string nome, bool attiva, std::string oggetto, VelAzioneDiRegola azione) {
  VelRegola r;
  r.Nome = std::move(nome);
  r.Attiva = attiva;
  r.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, std::move(oggetto)}};
  r.Azioni = {std::move(azione)};
  return r;
}

std::string Nomi(const std::vector<VelRegola>& l) {
  std::string s;
  for (const auto& r : l) s += r.Nome + (r.Attiva ? "+" : "-") + " ";
  return s;
}

// A profile with an account whose INBOX holds an order and a newsletter, and a folder "Acquisti".
struct BancoRegole : Banco {
  BancoRegole() {
    posta->Salva(velpostaprova::NuovoAccount("a@b.test"), "pw");
    (void)posta->Archivio().Salva("a@b.test", {"INBOX"},
                                  "From: shop@negozio.test\r\nSubject: Ordine 12\r\nMessage-ID: <o1@n.test>\r\n\r\nx\r\n", 1,
                                  {}, false);
    (void)posta->Archivio().Salva("a@b.test", {"INBOX"},
                                  "From: news@giornale.test\r\nSubject: Notizie\r\nMessage-ID: <n1@g.test>\r\n\r\nx\r\n", 2,
                                  {}, false);
    (void)posta->Archivio().Salva("a@b.test", {"Acquisti"},
                                  "From: shop@negozio.test\r\nSubject: Vecchio\r\nMessage-ID: <o0@n.test>\r\n\r\nx\r\n", 3, {},
                                  false);
  }
};

TEST(SettingsWindowRegole, NewRuleValidatedInOrderSavedAndRunByTheEngine) {
  BancoRegole b;
  auto w = b.Apri("Regole");
  auto* nessuna = Trova<QLabel>(w.get(), "velNessunaRegola");
  ASSERT_TRUE(nessuna);
  EXPECT_EQ(nessuna->text(), "Non ci sono ancora regole.");
  QTest::mouseClick(Pulsante(w.get(), "velNuovaRegola"), Qt::LeftButton);
  RegolaWindow* e = Editor(w.get());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->windowTitle(), "Nuova regola… · Velastro");
  ASSERT_EQ(e->Condizioni(), 1);
  ASSERT_EQ(e->Azioni(), 1);
  auto* tipo = e->Azione(0)->findChild<QComboBox*>("velTipo");
  auto* dove = e->Azione(0)->findChild<QComboBox*>("velDove");
  EXPECT_EQ(tipo->currentText(), "Sposta in");
  ASSERT_TRUE(Finche([&] { return e->CartelleCaricate(); }));
  EXPECT_EQ(dove->currentIndex(), -1);
  const QStringList cartelle = Voci(dove);
  ASSERT_TRUE(cartelle.contains("Prova <a@b.test> · Acquisti")) << cartelle.join(" | ").toStdString();

  auto* errore = e->findChild<QLabel*>("velErrore");
  auto salva = [&] {
    QTest::mouseClick(Pulsante(e, "velSalva"), Qt::LeftButton);
    Eventi();
  };
  // Everything missing: the name comes first.
  salva();
  EXPECT_TRUE(errore->isVisible());
  EXPECT_EQ(errore->text(), "Dai un nome alla regola.");
  QTest::keyClicks(e->findChild<QLineEdit*>("velNomeRegola"), "Acquisti");
  salva();
  EXPECT_EQ(errore->text(), "Scrivi almeno una condizione (il testo da cercare).");
  // A second condition with blanks only is dropped at save.
  QTest::mouseClick(Pulsante(e, "velPiuCondizione"), Qt::LeftButton);
  ASSERT_EQ(e->Condizioni(), 2);
  QTest::keyClicks(e->Condizione(1)->findChild<QLineEdit*>("velTesto"), "   ");
  QTest::keyClicks(e->Condizione(0)->findChild<QLineEdit*>("velTesto"), " shop ");
  salva();
  EXPECT_EQ(errore->text(), "Scegli almeno un'azione (per «Sposta» la cartella, per «Etichetta» quale).");
  EXPECT_TRUE(e->isVisible());
  // Switching to "Segna come letta" hides the target; back to a move shows the folders, none chosen.
  tipo->setCurrentIndex(2);
  Q_EMIT tipo->activated(2);
  EXPECT_FALSE(dove->isVisibleTo(e));
  tipo->setCurrentIndex(0);
  Q_EMIT tipo->activated(0);
  EXPECT_TRUE(dove->isVisibleTo(e));
  EXPECT_EQ(dove->currentIndex(), -1);
  const int acquisti = static_cast<int>(cartelle.indexOf("Prova <a@b.test> · Acquisti"));
  dove->setCurrentIndex(acquisti);
  Q_EMIT dove->activated(acquisti);
  // A second action: mark read.
  QTest::mouseClick(Pulsante(e, "velPiuAzione"), Qt::LeftButton);
  auto* tipo2 = e->Azione(1)->findChild<QComboBox*>("velTipo");
  tipo2->setCurrentIndex(2);
  Q_EMIT tipo2->activated(2);
  QPointer<RegolaWindow> pe(e);
  salva();
  ASSERT_TRUE(Finche([&] { return !pe; }));

  const auto regole = b.settings.Regole();
  ASSERT_EQ(regole.size(), 1u);
  const VelRegola& r = regole[0];
  EXPECT_EQ(r.Nome, "Acquisti");
  EXPECT_TRUE(r.Attiva);
  ASSERT_EQ(r.Condizioni.size(), 1u);
  EXPECT_EQ(r.Condizioni[0].Valore, "shop");
  ASSERT_EQ(r.Azioni.size(), 2u);
  EXPECT_EQ(r.Azioni[0].Tipo, VelAzioneRegola::Sposta);
  EXPECT_EQ(r.Azioni[1], (VelAzioneDiRegola{VelAzioneRegola::SegnaLetta, ""}));
  // The page was rebuilt with the rule checked and its summary.
  auto* riga = RigaElenco(w.get(), "velRegola0");
  ASSERT_TRUE(riga);
  EXPECT_TRUE(riga->findChild<QCheckBox*>("velAttiva")->isChecked());
  EXPECT_EQ(riga->findChild<QLabel*>("velNome")->text(), "Acquisti");
  EXPECT_FALSE(w->findChild<QLabel*>("velNessunaRegola"));

  // The engine runs the stored rule on the inbox: the order moves to "Acquisti" and is read.
  const std::string inbox = b.posta->Archivio().Cartella("a@b.test", {"INBOX"});
  EXPECT_EQ(b.posta->ApplicaRegoleACartella(inbox, b.settings.Regole()), 1);
  const std::string meta = r.Azioni[0].Valore;
  const auto spostate =
      b.posta->Archivio().Tabella().IdDove([&](const WMailRecord& m) { return m.Cartella == meta; });
  ASSERT_EQ(spostate.size(), 2u);
  EXPECT_EQ(b.posta->Archivio().Tabella().IdDove([&](const WMailRecord& m) { return m.Cartella == inbox; }).size(), 1u);
}

TEST(SettingsWindowRegole, EditorKeepsStaleTargetsAndCancelChangesNothing) {
  BancoRegole b;
  VelRegola vecchia = Regola("Vecchia", false, "fattura", {VelAzioneRegola::Sposta, "a@b.test/Sparita"});
  vecchia.Tutte = false;
  vecchia.Ferma = true;
  vecchia.Azioni.push_back({VelAzioneRegola::Etichetta, "tolta"});
  b.settings.ImpostaRegole({vecchia, Regola("Seconda", true, "x", {VelAzioneRegola::Stella, ""})});
  auto w = b.Apri("Regole");
  // The summary joins any-of conditions with " | " (one here) and shows the stale targets raw.
  EXPECT_EQ(RigaElenco(w.get(), "velRegola0")->findChild<QLabel*>("velNome")->text(), "Vecchia");
  EXPECT_FALSE(RigaElenco(w.get(), "velRegola0")->findChild<QCheckBox*>("velAttiva")->isChecked());

  QTest::mouseClick(RigaElenco(w.get(), "velRegola0")->findChild<QPushButton*>("velModifica"), Qt::LeftButton);
  RegolaWindow* e = Editor(w.get());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->windowTitle(), "Vecchia · Velastro");
  EXPECT_EQ(e->findChild<QComboBox*>("velTutte")->currentIndex(), 1);
  EXPECT_TRUE(e->findChild<QCheckBox*>("velFerma")->isChecked());
  ASSERT_TRUE(Finche([&] { return e->CartelleCaricate(); }));
  auto* dove = e->Azione(0)->findChild<QComboBox*>("velDove");
  EXPECT_EQ(dove->itemText(0), "a@b.test/Sparita");
  EXPECT_EQ(dove->currentIndex(), 0);
  EXPECT_GT(dove->count(), 1);
  // A label keyword without a definition stays the value with nothing selected.
  auto* etichetta = e->Azione(1)->findChild<QComboBox*>("velDove");
  EXPECT_EQ(etichetta->currentIndex(), -1);
  EXPECT_EQ(etichetta->itemText(0), "Importante");
  // Changes, then "Annulla": nothing stored.
  e->findChild<QLineEdit*>("velNomeRegola")->setText("Cambiata");
  QTest::mouseClick(e->Condizione(0)->findChild<QPushButton*>("velTogli"), Qt::LeftButton);
  Eventi();
  EXPECT_EQ(e->Condizioni(), 0);
  QPointer<RegolaWindow> pe(e);
  QTest::mouseClick(Pulsante(e, "velAnnulla"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return !pe; }));
  EXPECT_EQ(b.settings.Regole()[0], vecchia);

  // Saved unchanged: the rule comes back whole and still off.
  QTest::mouseClick(RigaElenco(w.get(), "velRegola0")->findChild<QPushButton*>("velModifica"), Qt::LeftButton);
  e = Editor(w.get());
  ASSERT_TRUE(e);
  ASSERT_TRUE(Finche([&] { return e->CartelleCaricate(); }));
  pe = e;
  QTest::mouseClick(Pulsante(e, "velSalva"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return !pe; }));
  EXPECT_EQ(b.settings.Regole()[0], vecchia);
  EXPECT_EQ(Nomi(b.settings.Regole()), "Vecchia- Seconda+ ");

  // Closing the editor by the window manager returns nothing either.
  QTest::mouseClick(RigaElenco(w.get(), "velRegola1")->findChild<QPushButton*>("velModifica"), Qt::LeftButton);
  e = Editor(w.get());
  ASSERT_TRUE(e);
  e->findChild<QLineEdit*>("velNomeRegola")->setText("Altro");
  pe = e;
  e->close();
  ASSERT_TRUE(Finche([&] { return !pe; }));
  EXPECT_EQ(Nomi(b.settings.Regole()), "Vecchia- Seconda+ ");
}

TEST(SettingsWindowRegole, SwitchReorderAndDelete) {
  BancoRegole b;
  b.settings.ImpostaRegole({Regola("uno", true, "1", {VelAzioneRegola::Stella, ""}),
                            Regola("due", true, "2", {VelAzioneRegola::Stella, ""}),
                            Regola("tre", true, "3", {VelAzioneRegola::Stella, ""})});
  auto w = b.Apri("Regole");
  auto riga = [&](int i) { return RigaElenco(w.get(), QString("velRegola%1").arg(i)); };
  EXPECT_FALSE(riga(0)->findChild<QPushButton*>("velSu")->isEnabled());
  EXPECT_TRUE(riga(0)->findChild<QPushButton*>("velGiu")->isEnabled());
  EXPECT_TRUE(riga(2)->findChild<QPushButton*>("velSu")->isEnabled());
  EXPECT_FALSE(riga(2)->findChild<QPushButton*>("velGiu")->isEnabled());

  // The switch stores at once and leaves the page as it is.
  int cambi = 0;
  const auto id = b.settings.Cambiata.Iscrivi([&](const std::string& k) { cambi += k == "Regole"; });
  QPointer<QWidget> prima(riga(1));
  Clic(riga(1)->findChild<QCheckBox*>("velAttiva"));
  Eventi();
  EXPECT_EQ(Nomi(b.settings.Regole()), "uno+ due- tre+ ");
  EXPECT_EQ(cambi, 1);
  EXPECT_TRUE(prima);
  Clic(riga(1)->findChild<QCheckBox*>("velAttiva"));
  Eventi();
  EXPECT_EQ(Nomi(b.settings.Regole()), "uno+ due+ tre+ ");
  EXPECT_TRUE(prima);
  b.settings.Cambiata.Cancella(id);

  // "↑" on the second row makes it the first and rebuilds the page.
  QTest::mouseClick(riga(1)->findChild<QPushButton*>("velSu"), Qt::LeftButton);
  Eventi();
  EXPECT_FALSE(prima);
  EXPECT_EQ(Nomi(b.settings.Regole()), "due+ uno+ tre+ ");
  EXPECT_EQ(riga(0)->findChild<QLabel*>("velNome")->text(), "due");

  // Deleting asks; "Annulla" keeps the rule, "Elimina" removes only it.
  QTest::mouseClick(riga(1)->findChild<QPushButton*>("velElimina"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  EXPECT_TRUE(Dialogo(w.get())->findChild<QLabel*>() != nullptr);
  bool testo = false;
  for (auto* l : Dialogo(w.get())->findChildren<QLabel*>())
    testo = testo || l->text() == "Eliminare la regola «uno»? Le mail già toccate restano come sono.";
  EXPECT_TRUE(testo);
  ASSERT_TRUE(Premi(w.get(), "Annulla"));
  EXPECT_EQ(Nomi(b.settings.Regole()), "due+ uno+ tre+ ");
  QTest::mouseClick(riga(1)->findChild<QPushButton*>("velElimina"), Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Elimina"));
  EXPECT_EQ(Nomi(b.settings.Regole()), "due+ tre+ ");
  EXPECT_FALSE(riga(2));

  // A row built from an older list acts on nothing outside the current one.
  w->EliminaRegola(5);
  w->ModificaRegola(-1);
  w->SpostaRegola(1, 1);
  w->CambiaRegola(7, false);
  Eventi();
  EXPECT_FALSE(Dialogo(w.get()));
  EXPECT_EQ(Nomi(b.settings.Regole()), "due+ tre+ ");
}

}  // namespace SettingsWindowRegoleUiTest
