// The security, labels and rules sections and the rule editor without a mouse: Tab walks every
// control of a section from the sections list and back, each one shown when it has the keyboard;
// in the lists the arrows walk the rows, Tab enters the current row's controls, Space, Enter and
// Delete act on it; the password prompt opens with the keyboard in its box.

#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/base/WTempo.h"
#include "security/pgp/WPgpChiave.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"
#include "ui/impostazioni/RegolaWindow.h"
#include "ui/kit/VelColoriEtichette.h"
#include "ui/logica/VelEtichetteUi.h"

namespace SettingsWindowTastieraUiTest {

using namespace settingswindowprova;

QWidget* Fuoco() { return QApplication::focusWidget(); }
QString NomeFuoco() { return Fuoco() ? Fuoco()->objectName() : QStringLiteral("<nessuno>"); }

// Presses a key on the widget that has the keyboard, as the user's keyboard would.
void Premi(Qt::Key tasto, Qt::KeyboardModifiers mod = Qt::NoModifier) {
  ASSERT_TRUE(Fuoco());
  QTest::keyClick(Fuoco(), tasto, mod);
  Eventi();
}

void Attiva(QWidget* w) {
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

// The names met by Tab from the sections list until the keyboard is back there; every control met
// is on screen (the page scrolls to it) and not covered by the page's edge.
QStringList Giro(SettingsWindow* w) {
  QStringList nomi;
  w->Elenco()->setFocus();
  Eventi();
  for (int i = 0; i < 300; ++i) {
    if (!Fuoco()) break;
    QTest::keyClick(Fuoco(), Qt::Key_Tab);
    Eventi();
    QWidget* f = Fuoco();
    if (!f) nomi << "<nessuno>";
    if (!f || f == w->Elenco()) break;
    nomi << f->objectName();
    EXPECT_TRUE(f->isVisible()) << f->objectName().toStdString();
    EXPECT_FALSE(f->visibleRegion().isEmpty()) << f->objectName().toStdString();
  }
  return nomi;
}

// True when `attesi` appear in `nomi` in this order (other controls may come between).
bool InOrdine(const QStringList& nomi, const QStringList& attesi) {
  qsizetype da = 0;
  for (const auto& a : attesi) {
    da = nomi.indexOf(a, da);
    if (da < 0) return false;
    ++da;
  }
  return true;
}

VelRegola Regola(const std::string& nome, bool attiva) {
  VelRegola r;
  r.Nome = nome;
  r.Attiva = attiva;
  r.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, nome}};
  r.Azioni = {{VelAzioneRegola::Etichetta, "$label1"}};
  return r;
}

// A profile with three rules, the default labels, an own OpenPGP key and a correspondent's key.
struct BancoTastiera : Banco {
  std::string mia, altra;
  BancoTastiera() {
    settings.ImpostaRegole({Regola("uno", true), Regola("due", false), Regola("tre", true)});
    posta->Salva(velpostaprova::NuovoAccount("io@esempio.test"), "pw");
    auto* anello = posta->ChiaviPgp().Negozio();
    auto k = WPgpChiave::Crea("Bruno", "bruno@esempio.test", "", WTempo::AUnixSecondi(WDataOra::AdessoUtc().Ticks));
    anello->SalvaPubblica(*k, VelOrigineChiave::Importata);
    mia = anello->Crea("Io", "io@esempio.test").Impronta;
    for (const auto& v : anello->Elenco())
      if (!v.Propria) altra = v.Impronta;
  }
};

VelElencoRighe* Lista(QWidget* w, const char* nome) {
  VelElencoRighe* l = nullptr;
  Finche([&] { return (l = VelElencoRighe::Trova(w, nome)) && l->isVisible(); });
  return l;
}

// Activates the window and gives the keyboard to its list `nome` (null when the list never shows).
VelElencoRighe* InLista(QWidget* w, const char* nome) {
  w->activateWindow();
  if (!QTest::qWaitForWindowActive(w)) return nullptr;
  VelElencoRighe* l = Lista(w, nome);
  if (!l) return nullptr;
  l->setFocus();
  Eventi();
  return l;
}

TEST(SettingsWindowTastiera, TabReachesEveryControlOfEachSectionInOrder) {
  BancoTastiera b;
  struct Caso {
    const char* sezione;
    QStringList attesi;
  };
  const Caso casi[] = {
      // The keyboard lands on the first row, whose "↑" is disabled and so skipped.
      {"Regole", {"velRegole", "velAttiva", "velGiu", "velModifica", "velElimina", "velNuovaRegola"}},
      {"Etichette", {"velEtichette", "velColore", "velNome", "velGiu", "velElimina", "velNuovaEtichetta"}},
      {"Sicurezza e riservatezza",
       {"velChiaviMie", "velEsporta", "velCopia", "velRimuovi", "velChiaviAltri", "velEsporta", "velRimuovi",
        "velIndirizzoChiave", "velCreaChiave", "velImportaChiave", "velAutocrypt", "velImportaCertificato",
        "velImportaCorrispondente", "velAggiungiAutorita", "velFirmaSempre", "velVaiLettura"}},
  };
  auto w = b.Apri("Generale");
  Attiva(w.get());
  for (const auto& c : casi) {
    w->Mostra(c.sezione);
    Eventi();
    if (std::string(c.sezione) == "Sicurezza e riservatezza") {
      ASSERT_TRUE(Lista(w.get(), "velChiaviAltri"));
      ASSERT_TRUE(Lista(w.get(), "velChiaviMie"));
    }
    const QStringList nomi = Giro(w.get());
    EXPECT_TRUE(InOrdine(nomi, c.attesi)) << c.sezione << ": " << nomi.join(' ').toStdString();
    // Back: Shift+Tab from the sections list walks the same controls the other way.
    w->Elenco()->setFocus();
    Eventi();
    QStringList indietro;
    for (int i = 0; i < 300 && Fuoco(); ++i) {
      QTest::keyClick(Fuoco(), Qt::Key_Backtab);
      Eventi();
      if (!Fuoco() || Fuoco() == w->Elenco()) break;
      indietro.prepend(Fuoco()->objectName());
    }
    EXPECT_EQ(indietro.join(' ').toStdString(), nomi.join(' ').toStdString()) << c.sezione;
  }
}

TEST(SettingsWindowTastiera, RulesListWalkedSwitchedMovedEditedAndDeletedFromTheKeyboard) {
  BancoTastiera b;
  auto w = b.Apri("Regole");
  auto* lista = InLista(w.get(), "velRegole");
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->currentIndex().row(), 0);  // the keyboard lands on the first row
  Premi(Qt::Key_Down);
  EXPECT_EQ(lista->currentIndex().row(), 1);
  ASSERT_TRUE(lista->Corrente());
  EXPECT_EQ(lista->Corrente()->objectName(), "velRegola1");
  EXPECT_TRUE(lista->Corrente()->isVisible());

  // The current row is framed in the highlight colour while the list has the keyboard.
  const QRect r = lista->visualRect(lista->currentIndex());
  const QImage immagine = lista->viewport()->grab().toImage();
  const QColor evidenza = lista->palette().color(QPalette::Highlight);
  const QColor bordo = immagine.pixelColor(r.center().x() * immagine.width() / lista->viewport()->width(),
                                           (r.top() + 1) * immagine.height() / lista->viewport()->height());
  EXPECT_LT(std::abs(bordo.red() - evidenza.red()) + std::abs(bordo.green() - evidenza.green()) +
                std::abs(bordo.blue() - evidenza.blue()),
            60)
      << bordo.name().toStdString() << " " << evidenza.name().toStdString();

  // Space flips the switch, stored without rebuilding the page.
  Premi(Qt::Key_Space);
  EXPECT_TRUE(b.settings.Regole()[1].Attiva);
  EXPECT_EQ(VelElencoRighe::Trova(w.get(), "velRegole"), lista);
  Premi(Qt::Key_Space);
  EXPECT_FALSE(b.settings.Regole()[1].Attiva);
  // The picture of a row left keeps the switch as stored.
  Premi(Qt::Key_Down);
  Premi(Qt::Key_Up);
  EXPECT_FALSE(lista->Corrente()->findChild<QCheckBox*>("velAttiva")->isChecked());

  // Tab into the row, to "↑", Space: the rule moves up and the keyboard stays on its "↑".
  Premi(Qt::Key_Tab);
  EXPECT_EQ(NomeFuoco(), "velAttiva");
  Premi(Qt::Key_Tab);
  EXPECT_EQ(NomeFuoco(), "velSu");
  Premi(Qt::Key_Space);
  ASSERT_TRUE(Finche([&] { return NomeFuoco() == "velSu" || (Fuoco() && Fuoco()->objectName() == "velRegole"); }));
  EXPECT_EQ(b.settings.Regole()[0].Nome, "due");
  lista = Lista(w.get(), "velRegole");
  EXPECT_EQ(lista->currentIndex().row(), 0);
  // At the top "↑" is disabled: the keyboard went back to the list, on the moved rule.
  EXPECT_EQ(NomeFuoco(), "velRegole");

  // Enter opens the editor on the current rule; Escape closes it without a change.
  Premi(Qt::Key_Return);
  RegolaWindow* e = nullptr;
  ASSERT_TRUE(Finche([&] {
    for (auto* x : w->findChildren<RegolaWindow*>())
      if (x->isVisible()) e = x;
    return e != nullptr;
  }));
  EXPECT_EQ(e->findChild<QLineEdit*>("velNomeRegola")->text(), "due");
  e->findChild<QPushButton*>("velAnnulla")->setFocus();
  Premi(Qt::Key_Space);
  ASSERT_TRUE(Finche([&] { return w->findChildren<RegolaWindow*>().empty(); }));
  EXPECT_EQ(b.settings.Regole()[0].Nome, "due");
  EXPECT_FALSE(b.settings.Regole()[0].Attiva);
  Attiva(w.get());  // the offscreen platform does not give the activation back by itself

  // Delete asks first; "Annulla" keeps the rule, "Elimina" removes it and the keyboard stays on the list.
  lista = Lista(w.get(), "velRegole");
  lista->setFocus();
  Eventi();
  Premi(Qt::Key_Delete);
  ASSERT_TRUE(settingswindowprova::Premi(w.get(), "Annulla"));
  EXPECT_EQ(b.settings.Regole().size(), 3u);
  Attiva(w.get());
  lista->setFocus();
  Premi(Qt::Key_Delete);
  ASSERT_TRUE(settingswindowprova::Premi(w.get(), "Elimina"));
  Attiva(w.get());
  ASSERT_TRUE(Finche([&] { return b.settings.Regole().size() == 2u && NomeFuoco() == "velRegole"; }))
      << NomeFuoco().toStdString();
  EXPECT_EQ(b.settings.Regole()[0].Nome, "uno");
}

TEST(SettingsWindowTastiera, RuleEditorTabOrderFollowsAddedRows) {
  BancoTastiera b;
  auto w = b.Apri("Regole");
  Attiva(w.get());
  w->findChild<QPushButton*>("velNuovaRegola")->setFocus();
  Premi(Qt::Key_Space);
  RegolaWindow* e = nullptr;
  ASSERT_TRUE(Finche([&] {
    for (auto* x : w->findChildren<RegolaWindow*>())
      if (x->isVisible()) e = x;
    return e != nullptr && QApplication::activeWindow() == e;
  }));
  EXPECT_EQ(NomeFuoco(), "velNomeRegola");
  auto giro = [&] {
    QStringList nomi{NomeFuoco()};
    for (int i = 0; i < 40; ++i) {
      Premi(Qt::Key_Tab);
      if (NomeFuoco() == "velNomeRegola") break;
      nomi << NomeFuoco();
      EXPECT_FALSE(Fuoco()->visibleRegion().isEmpty()) << NomeFuoco().toStdString();
    }
    return nomi;
  };
  const QStringList una{"velNomeRegola", "velTutte",         "velCampo",   "velConfronto", "velTesto",
                        "velTogli",      "velPiuCondizione", "velTipo",    "velDove",      "velTogli",
                        "velPiuAzione",  "velFerma",         "velAnnulla", "velSalva"};
  EXPECT_EQ(giro().join(' ').toStdString(), una.join(' ').toStdString());
  // "+ Aggiungi condizione" from the keyboard: the new row takes the keyboard and its place in the walk.
  e->findChild<QPushButton*>("velPiuCondizione")->setFocus();
  Premi(Qt::Key_Space);
  EXPECT_EQ(e->Condizioni(), 2);
  EXPECT_EQ(Fuoco(), e->Condizione(1)->findChild<QComboBox*>("velCampo"));
  e->findChild<QLineEdit*>("velNomeRegola")->setFocus();
  QStringList due = una.mid(0, 6) + QStringList{"velCampo", "velConfronto", "velTesto", "velTogli"} + una.mid(6);
  EXPECT_EQ(giro().join(' ').toStdString(), due.join(' ').toStdString());
  // Its "✕" from the keyboard takes it away and leaves the keyboard on the button that adds one.
  e->Condizione(1)->findChild<QPushButton*>("velTogli")->setFocus();
  Premi(Qt::Key_Space);
  EXPECT_EQ(e->Condizioni(), 1);
  EXPECT_EQ(NomeFuoco(), "velPiuCondizione");
  // Same for an action.
  e->findChild<QPushButton*>("velPiuAzione")->setFocus();
  Premi(Qt::Key_Space);
  EXPECT_EQ(Fuoco(), e->Azione(1)->findChild<QComboBox*>("velTipo"));
  e->Azione(1)->findChild<QPushButton*>("velTogli")->setFocus();
  Premi(Qt::Key_Space);
  EXPECT_EQ(NomeFuoco(), "velPiuAzione");
  // Escape closes the editor unsaved: nothing stored.
  Premi(Qt::Key_Escape);
  ASSERT_TRUE(Finche([&] { return w->findChildren<RegolaWindow*>().empty(); }));
  EXPECT_EQ(b.settings.Regole().size(), 3u);
}

TEST(SettingsWindowTastiera, LabelsRenamedRecolouredAndDeletedFromTheKeyboard) {
  BancoTastiera b;
  auto w = b.Apri("Etichette");
  auto* lista = InLista(w.get(), "velEtichette");
  ASSERT_TRUE(lista);
  Premi(Qt::Key_Down);
  ASSERT_EQ(lista->currentIndex().row(), 1);
  // Enter puts the keyboard in the name box with the name selected; Enter there renames, and the
  // keyboard comes back to the same row of the rebuilt list.
  Premi(Qt::Key_Return);
  ASSERT_EQ(NomeFuoco(), "velNome");
  EXPECT_TRUE(static_cast<QLineEdit*>(Fuoco())->hasSelectedText());
  QTest::keyClicks(Fuoco(), "Casa");
  Premi(Qt::Key_Return);
  ASSERT_TRUE(Finche([&] { return NomeFuoco() == "velEtichette"; })) << NomeFuoco().toStdString();
  EXPECT_EQ(b.settings.Etichette()[1].Nome, "Casa");
  lista = Lista(w.get(), "velEtichette");
  EXPECT_EQ(lista->currentIndex().row(), 1);

  // Tab to the colour, Space opens the palette on the label's colour; Tab and Space pick the next.
  Premi(Qt::Key_Tab);
  ASSERT_EQ(NomeFuoco(), "velColore");
  Premi(Qt::Key_Space);
  ASSERT_TRUE(Finche([&] { return Fuoco() && Fuoco()->objectName().startsWith("velCampione"); }));
  const auto& tavolozza = VelEtichetteUi::Tavolozza();
  const QString prima = NomeFuoco();
  const size_t k = prima.mid(QString("velCampione").size()).toULong();
  EXPECT_EQ(tavolozza[k], b.settings.Etichette()[1].Colore);
  Premi(Qt::Key_Tab);
  const size_t dopo = NomeFuoco().mid(QString("velCampione").size()).toULong();
  EXPECT_EQ(dopo, (k + 1) % tavolozza.size());
  Premi(Qt::Key_Space);
  ASSERT_TRUE(Finche([&] { return b.settings.Etichette()[1].Colore == tavolozza[dopo]; }));

  // Delete on the list asks first; "Annulla" keeps the label.
  ASSERT_TRUE(InLista(w.get(), "velEtichette"));
  Premi(Qt::Key_Delete);
  ASSERT_TRUE(settingswindowprova::Premi(w.get(), "Annulla"));
  EXPECT_EQ(b.settings.Etichette()[1].Nome, "Casa");
}

TEST(SettingsWindowTastiera, KeysActedOnFromTheKeyboardAndThePromptTakesTheKeyboard) {
  BancoTastiera b;
  auto w = b.Apri("Sicurezza e riservatezza");
  auto* mie = InLista(w.get(), "velChiaviMie");
  ASSERT_TRUE(mie);
  ASSERT_TRUE(mie->Corrente());
  EXPECT_EQ(mie->Corrente()->objectName().toStdString(), "velChiave" + b.mia);
  // Tab to "Copia di sicurezza…", Space: the prompt opens with the keyboard in its box.
  Premi(Qt::Key_Tab);
  Premi(Qt::Key_Tab);
  ASSERT_EQ(NomeFuoco(), "velCopia");
  Premi(Qt::Key_Space);
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) && NomeFuoco() == "velPassword"; })) << NomeFuoco().toStdString();
  // Escape closes it: nothing asked of the picker, nothing written.
  b.scelte = {(b.profilo.dir.Percorso() / "copia.asc").string()};
  Premi(Qt::Key_Escape);
  ASSERT_TRUE(Finche([&] { return !Dialogo(w.get()); }));
  EXPECT_EQ(b.scelte.size(), 1u);
  Attiva(w.get());

  // Delete on a correspondent's key removes it without a question.
  ASSERT_TRUE(InLista(w.get(), "velChiaviAltri"));
  Premi(Qt::Key_Delete);
  ASSERT_TRUE(Finche([&] {
    for (const auto& k : b.posta->ChiaviPgp().Negozio()->Elenco())
      if (k.Impronta == b.altra) return false;
    return true;
  }));
  EXPECT_FALSE(Dialogo(w.get()));
  // The rebuilt block gives the keyboard back to a list: the correspondents' list went with its only
  // key, so the own keys' list takes it. Waiting for the old list to go matters: the store answers
  // before the window rebuilds, and the old list keeps the keyboard until then.
  ASSERT_TRUE(Finche([&] { return !VelElencoRighe::Trova(w.get(), "velChiaviAltri") && NomeFuoco() == "velChiaviMie"; }))
      << NomeFuoco().toStdString();
  // Delete on the own key asks first.
  ASSERT_TRUE(InLista(w.get(), "velChiaviMie"));
  Premi(Qt::Key_Delete);
  ASSERT_TRUE(settingswindowprova::Premi(w.get(), "Annulla"));
  EXPECT_TRUE(b.posta->ChiaviPgp().Negozio()->MiaPer("io@esempio.test"));
}

}  // namespace SettingsWindowTastieraUiTest
