// The rules section: the rules in the order the engine runs them, each switched on and off, moved,
// edited in the rule editor or deleted; new rules go at the end. Every change copies the stored
// list, changes the copy and stores it; all but the switch then rebuild the page. The rows are one
// item view: arrows walk them, Space flips the switch, Enter edits, Delete deletes.

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/app/Testi.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "ui/impostazioni/RegolaWindow.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelRegoleUi.h"

namespace settingswindowregole {

// A one-line text cut with an ellipsis at its end when the row is too narrow.
class TestoTroncato : public QLabel {
 public:
  // The whole text is kept apart in intero_, because the label's own text is replaced by a cut one
  // at each resize.
  explicit TestoTroncato(const QString& testo) : intero_(testo) {
    setText(testo);
    setMinimumWidth(40);
    // With the width hint ignored, a long text cannot push the row wider than the page; the layout
    // gives it what is left, down to the 40 pixels set above.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  const QString& Intero() const { return intero_; }

 protected:
  // Cuts from intero_ and not from the text shown, so letters come back when the row widens again.
  // In a right-to-left layout the line ends on the left, hence ElideLeft. Setting a text here does
  // not start a new round of resizing through the width, since the size policy ignores the width
  // hint.
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    setText(fontMetrics().elidedText(intero_, layoutDirection() == Qt::RightToLeft ? Qt::ElideLeft : Qt::ElideRight,
                                      contentsRect().width()));
  }

 private:
  QString intero_;
};

// No style sheet of its own: one per widget costs more than the rest of a long page together.
QPushButton* Piccolo(const QString& testo, const char* nome) {
  auto* b = new QPushButton(testo);
  // The object name is more than a label: the key bindings of the list and Riprendi find the
  // button by it.
  b->setObjectName(nome);
  return b;
}

}  // namespace settingswindowregole

// Builds the page from one reading of the stored rules. Rows and handlers know a rule only by its
// position in that reading, so a change that moves, adds or removes rules has to be followed by
// Mostra, or the positions would point at other rules.
QWidget* SettingsWindow::CostruisciRegole() {
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  v->addWidget(Nota(WTranslate::T(
      "RegoleNota",
      "Le regole si applicano alla posta nuova della Posta in arrivo appena arriva, in quest'ordine; una mail spostata o "
      "messa nel Cestino non passa alle regole successive. Per applicarle a una cartella intera: tasto destro sulla "
      "cartella → «Applica le regole». Una regola non cancella mai definitivamente.")));
  const auto regole = c_.Settings->Regole();
  if (regole.empty()) {
    auto* n = Nota(WTranslate::T("NessunaRegola", "Non ci sono ancora regole."));
    n->setObjectName("velNessunaRegola");
    v->addWidget(n);
  }
  // One item view for all the rules: only the current row and the rows on screen are ever built.
  auto mostrate = std::make_shared<std::vector<VelRegola>>(regole);
  // The three functions give the row widget, its object name and its text. They share mostrate,
  // which lives on after this method returns, because rows are built later, when the view asks for
  // them.
  auto* elenco = new VelElencoRighe(
      static_cast<int>(regole.size()),
      [this, mostrate](int i) {
        QWidget* riga = RigaRegola((*mostrate)[static_cast<size_t>(i)], i, mostrate->size());
        // The switch stores without a rebuild: the row's picture follows it.
        if (auto* attiva = riga->findChild<QCheckBox*>("velAttiva"))
          connect(attiva, &QCheckBox::toggled, attiva, [mostrate, i](bool b) { (*mostrate)[static_cast<size_t>(i)].Attiva = b; });
        return riga;
      },
      [](int i) { return VelQ("velRegola" + std::to_string(i)); },
      [mostrate](int i) { return VelQ((*mostrate)[static_cast<size_t>(i)].Nome); });
  elenco->setObjectName("velRegole");
  // Each key is tied to the object name of a control inside the row; the names must stay equal to
  // those given in RigaRegola.
  elenco->Tasto(Qt::Key_Space, "velAttiva");
  elenco->Tasto(Qt::Key_Return, "velModifica");
  elenco->Tasto(Qt::Key_Delete, "velElimina");
  v->addWidget(elenco);
  auto* nuova = new QPushButton(VelQ(WTranslate::T("NuovaRegola", "Nuova regola…")));
  nuova->setObjectName("velNuovaRegola");
  WAva::OnClick(nuova, [this] { NuovaRegola(); });
  v->addSpacing(8);
  v->addWidget(nuova, 0, Qt::AlignLeading);
  return pagina;
}

// The reference to the rule is used only while the row is built. The handlers keep the position
// alone and the methods they call read the stored list again.
QWidget* SettingsWindow::RigaRegola(const VelRegola& regola, long posizione, size_t quante) {
  namespace r = settingswindowregole;
  auto* bordo = new QFrame;
  // The same name as the one the list computes for this row in CostruisciRegole.
  bordo->setObjectName(VelQ("velRegola" + std::to_string(posizione)));
  WAva::Lega(bordo, WAvaRuolo::Bordo, "VelBordo");
  auto* h = new QHBoxLayout(bordo);
  h->setContentsMargins(8, 4, 8, 4);
  h->setSpacing(6);
  auto* attiva = new QCheckBox;
  attiva->setObjectName("velAttiva");
  attiva->setChecked(regola.Attiva);
  // Connected after setChecked, so showing the stored state does not count as a change and store
  // the list again.
  connect(attiva, &QCheckBox::toggled, attiva, [this, posizione](bool b) { CambiaRegola(posizione, b); });
  h->addWidget(attiva, 0, Qt::AlignVCenter);
  auto* testi = new QWidget;
  auto* tv = new QVBoxLayout(testi);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->setSpacing(0);
  auto* nome = VelUi::Testo(VelQ(regola.Nome), 13.5, "VelTesto", 600);
  nome->setObjectName("velNome");
  tv->addWidget(nome);
  auto* riassunto = new r::TestoTroncato(VelQ(RegolaWindow::Riassunto(regola, c_.Settings->Etichette())));
  riassunto->setObjectName("velRiassunto");
  riassunto->setFont(VelUi::Carattere(12));
  WAva::Lega(riassunto, WAvaRuolo::Testo, "VelTestoTenue");
  tv->addWidget(riassunto);
  h->addWidget(testi, 1, Qt::AlignVCenter);
  auto* su = r::Piccolo(QStringLiteral("↑"), "velSu");
  su->setEnabled(posizione > 0);
  WAva::OnClick(su, [this, posizione] { SpostaRegola(posizione, -1); });
  auto* giu = r::Piccolo(QStringLiteral("↓"), "velGiu");
  // The last rule cannot go down: with 3 rules, position 2 gives 2 + 1 < 3, which is false, while
  // position 1 can still move.
  giu->setEnabled(static_cast<size_t>(posizione) + 1 < quante);
  WAva::OnClick(giu, [this, posizione] { SpostaRegola(posizione, 1); });
  auto* modifica = r::Piccolo(VelQ(WTranslate::T("Modifica", "Modifica…")), "velModifica");
  WAva::OnClick(modifica, [this, posizione] { ModificaRegola(posizione); });
  auto* elimina = r::Piccolo(VelQ(WTranslate::T("Elimina", "Elimina")), "velElimina");
  WAva::OnClick(elimina, [this, posizione] { EliminaRegola(posizione); });
  for (auto* b : {su, giu, modifica, elimina}) h->addWidget(b, 0, Qt::AlignVCenter);
  return bordo;
}

// Nothing is stored when Cambia returns false. The page is left standing, so the switch keeps the
// keyboard.
void SettingsWindow::CambiaRegola(long posizione, bool attiva) {
  auto regole = c_.Settings->Regole();
  if (VelRegoleUi::Cambia(regole, posizione, attiva)) c_.Settings->ImpostaRegole(std::move(regole));
}

// The step is -1 for up and 1 for down. When Sposta refuses the move, neither the store nor the
// page is touched.
void SettingsWindow::SpostaRegola(long posizione, int passo) {
  auto regole = c_.Settings->Regole();
  if (!VelRegoleUi::Sposta(regole, posizione, passo)) return;
  c_.Settings->ImpostaRegole(std::move(regole));
  // Asked before Mostra, since the rebuild replaces the control that has the keyboard.
  const bool tastiera = TastieraNellaPagina();
  Mostra("Regole");
  // The rule now sits at posizione + passo, and the keyboard goes back to the same arrow so it can
  // be pressed again. Moving rule 1 up opens row 0, where the up arrow is disabled, so Riprendi
  // gives the keyboard to the list. After a mouse click the row is opened without taking the
  // keyboard.
  Riprendi("velRegole", posizione + passo, tastiera ? (passo < 0 ? "velSu" : "velGiu") : nullptr);
}

// The editor answers through a callback, without a rule when there is nothing to save. The window
// is reached through vivo_ and tested first, because it may have closed in the meantime.
void SettingsWindow::NuovaRegola() {
  RegolaWindow::Modifica(this, {c_.Settings, c_.Posta, c_.Worker}, std::nullopt,
                         [v = vivo_](std::optional<VelRegola> regola) {
                           if (!regola || !*v) return;
                           SettingsWindow* w = *v;
                           // Read when the answer comes, not when the editor opens, so changes
                           // stored in between are kept.
                           auto regole = w->c_.Settings->Regole();
                           regole.push_back(std::move(*regola));
                           w->c_.Settings->ImpostaRegole(std::move(regole));
                           w->Mostra("Regole");
                           w->Riprendi("velRegole", static_cast<long>(w->c_.Settings->Regole().size()) - 1, "");
                         });
}

void SettingsWindow::ModificaRegola(long posizione) {
  const auto regole = c_.Settings->Regole();
  // The position comes from a row built earlier; the stored list may have become shorter since.
  if (posizione < 0 || static_cast<size_t>(posizione) >= regole.size()) return;
  RegolaWindow::Modifica(this, {c_.Settings, c_.Posta, c_.Worker}, regole[static_cast<size_t>(posizione)],
                         [v = vivo_, posizione](std::optional<VelRegola> regola) {
                           if (!regola || !*v) return;
                           SettingsWindow* w = *v;
                           auto fresche = w->c_.Settings->Regole();
                           // The edited rule goes into a fresh copy of the list; if Sostituisci
                           // returns false, nothing is stored.
                           if (!VelRegoleUi::Sostituisci(fresche, posizione, std::move(*regola))) return;
                           w->c_.Settings->ImpostaRegole(std::move(fresche));
                           w->Mostra("Regole");
                           w->Riprendi("velRegole", posizione, "");
                         });
}

void SettingsWindow::EliminaRegola(long posizione) {
  auto regole = c_.Settings->Regole();
  if (posizione < 0 || static_cast<size_t>(posizione) >= regole.size()) return;
  const std::string elimina = WTranslate::T("Elimina", "Elimina");
  VelConferma::Mostra(
      this, elimina,
      Testi::F(WTranslate::T("EliminaRegolaDomanda", "Eliminare la regola «{0}»? Le mail già toccate restano come sono."),
               regole[static_cast<size_t>(posizione)].Nome),
      elimina, [v = vivo_, regole, posizione](bool si) mutable {
        if (!si || !*v) return;
        if (!VelRegoleUi::Togli(regole, posizione)) return;
        // The row that takes the deleted one's place, or the new last one: deleting position 2 of
        // 3 leaves 2 rules and gives min(2, 1) = 1. Deleting the only rule gives -1, and Riprendi
        // stops at the empty list.
        const long resta = std::min<long>(posizione, static_cast<long>(regole.size()) - 1);
        (*v)->c_.Settings->ImpostaRegole(std::move(regole));
        (*v)->Mostra("Regole");
        (*v)->Riprendi("velRegole", resta, "");
      });
}

// Opens a row of the rebuilt page and places the keyboard by figlio: null leaves it where it is,
// an empty name gives it to the list, a name gives it to that control of the row.
void SettingsWindow::Riprendi(const char* elenco, long riga, const char* figlio) {
  auto* l = pagina_ ? VelElencoRighe::Trova(pagina_, elenco) : nullptr;
  if (!l || l->Righe() == 0) return;
  // The empty list was turned away above, so the upper bound is at least 0, as std::clamp needs.
  QWidget* r = l->Apri(static_cast<int>(std::clamp<long>(riga, 0, l->Righe() - 1)));
  if (!figlio) return;
  // A new page shows once the events queued by its layout have run; the focus goes after them.
  QPointer<QWidget> f = r && *figlio ? r->findChild<QWidget*>(figlio) : nullptr;
  // Guarded pointers, because the queued call runs later and another rebuild may have deleted the
  // list or the row by then.
  QPointer<VelElencoRighe> pl(l);
  QMetaObject::invokeMethod(
      l,
      [pl, f] {
        // A disabled control cannot take the keyboard, as with the up arrow of the first row; the
        // list gets it instead.
        if (f && f->isEnabled())
          f->setFocus(Qt::TabFocusReason);
        else if (pl)
          pl->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
}

bool SettingsWindow::TastieraNellaPagina() const {
  // Null when no control of the program has the keyboard, for example while another program is in
  // front; the answer is then no.
  QWidget* f = QApplication::focusWidget();
  return f && pagina_ && pagina_->isAncestorOf(f);
}
