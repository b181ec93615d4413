// The labels section: each label recoloured, renamed, moved or deleted (deleting takes it off every
// message, locally and, through the offline actions, on the server); new labels walk through the
// palette; keywords found on mail that no label defines are offered for adding. Every change copies
// the list, changes the copy, stores it and rebuilds the page.

#include <QEvent>
#include <QGridLayout>
#include <QIcon>
#include <QPixmap>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"
#include "ui/kit/VelColoriEtichette.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelEtichetteUi.h"

namespace settingswindowetichette {

// A name box saves its name when it loses the keyboard focus and when Enter is pressed in it; Enter
// then goes no further (no default button of the window). Leaving an unchanged box saves too.
class SalvaNomeAllUscita : public QObject {
 public:
  // The box is also the parent of the filter, so Qt deletes the filter with the box and no one
  // else has to own it. The caller must still install it on the box.
  SalvaNomeAllUscita(QObject* box, std::function<void()> salva) : QObject(box), salva_(std::move(salva)) {}

 protected:
  // On a loss of focus the save runs first and the event then goes on to the box, which needs it
  // to update its own state. Other keys pass through untouched.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::FocusOut) {
      salva_();
    } else if (e->type() == QEvent::KeyPress) {
      const int k = static_cast<QKeyEvent*>(e)->key();
      // Qt reports the main key as Key_Return and the one on the number pad as Key_Enter, so both
      // have to be tested.
      if (k == Qt::Key_Return || k == Qt::Key_Enter) {
        salva_();
        return true;
      }
    }
    return QObject::eventFilter(o, e);
  }

 private:
  std::function<void()> salva_;
};

// Style sheet for one swatch of the palette. The colour is written in the #rrggbb form, so a pure
// red brush gives "background: #ff0000;" followed by the fixed border and radius.
QString Sfondo(const std::string& colore) {
  return QStringLiteral("background: %1; border: 1px solid rgba(0,0,0,40); padding: 0px; border-radius: 3px;")
      .arg(VelColoriEtichette::Pennelli(colore).Pieno.color().name());
}

// The colour button shows the colour as its icon: no style sheet per row, which would cost more
// than the rest of a long page together.
QIcon Campione(const std::string& colore, QSize misura) {
  // A new pixmap has undefined content, so it is filled completely before it becomes an icon.
  QPixmap p(misura);
  p.fill(VelColoriEtichette::Pennelli(colore).Pieno.color());
  return QIcon(p);
}

// Makes the up and down buttons of a row. The caller passes false for attivo at the end of the
// list, where there is nowhere left to move.
QPushButton* Freccia(const QString& testo, const char* nome, bool attivo) {
  auto* b = new QPushButton(testo);
  b->setObjectName(nome);
  b->setEnabled(attivo);
  return b;
}

}  // namespace settingswindowetichette

// Builds the page from a snapshot of the stored labels, then starts a search for keywords without
// a label. The page is returned before the search ends; what it finds is added later to the altri
// widget, if the page is still there.
QWidget* SettingsWindow::CostruisciEtichette() {
  namespace e = settingswindowetichette;
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  v->addWidget(Nota(WTranslate::T(
      "ImpEtichetteNota",
      "Le etichette colorano le mail nell'elenco. Sono parole chiave IMAP: si vedono anche in Thunderbird e negli altri "
      "programmi, e le cinque classiche (Importante, Lavoro, Personale, Da fare, Più tardi) sono le stesse di "
      "Thunderbird. Nell'elenco i tasti da 1 a 9 mettono e tolgono le etichette in quest'ordine, 0 le toglie tutte.")));
  const auto etichette = c_.Settings->Etichette();
  // The row builder runs later, when a row becomes current. It shares this constant copy with the
  // text function, so both see the same list even if the settings have changed meanwhile.
  auto mostrate = std::make_shared<const std::vector<VelEtichetta>>(etichette);
  // Builds row i; one item view shows them all, with only the current row a widget.
  auto costruisci = [this, mostrate](int indice) -> QWidget* {
    const auto& lista = *mostrate;
    const size_t i = static_cast<size_t>(indice);
    const VelEtichetta& et = lista[i];
    // The handlers identify the label by its position at build time. That holds because each
    // stored change rebuilds the page with new positions.
    const long pos = static_cast<long>(i);
    auto* riga = new QWidget;
    // The name must match the one the third argument of VelElencoRighe produces for the same row:
    // row 0 is "velEtichetta0" in both places.
    riga->setObjectName(VelQ("velEtichetta" + std::to_string(i)));
    auto* h = new QHBoxLayout(riga);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* numero = VelUi::Testo(VelQ(VelEtichetteUi::Numero(i)), 13, "VelTestoTenue");
    numero->setObjectName("velNumero");
    numero->setFixedWidth(18);
    h->addWidget(numero, 0, Qt::AlignVCenter);

    auto* colore = new QPushButton;
    colore->setObjectName("velColore");
    colore->setFixedSize(26, 22);
    colore->setToolTip(VelQ(WTranslate::T("ColoreEtichetta", "Colore")));
    colore->setIconSize(QSize(18, 14));
    colore->setIcon(e::Campione(et.Colore, colore->iconSize()));
    WAva::OnClick(colore, [this, colore, pos] {
      // A Qt::Popup window closes by itself on a click outside it, and WA_DeleteOnClose below then
      // frees it. Each click on the colour button therefore builds a new palette.
      auto* tavolozza = new QWidget(colore, Qt::Popup);
      tavolozza->setObjectName("velTavolozza");
      tavolozza->setAttribute(Qt::WA_DeleteOnClose);
      auto* g = new QGridLayout(tavolozza);
      g->setContentsMargins(6, 6, 6, 6);
      g->setSpacing(6);
      const auto& t = VelEtichetteUi::Tavolozza();
      for (size_t k = 0; k < t.size(); ++k) {
        auto* campione = new QPushButton;
        campione->setObjectName(VelQ("velCampione" + std::to_string(k)));
        campione->setFixedSize(24, 24);
        campione->setStyleSheet(settingswindowetichette::Sfondo(t[k]));
        const std::string c = t[k];
        WAva::OnClick(campione, [this, tavolozza, pos, c] {
          // The palette is a child of the colour button, and the change below rebuilds the page
          // that holds the button, so it is closed first. Closing only schedules the deletion,
          // which lets this handler run to its end.
          tavolozza->close();
          CambiaEtichette([pos, c](std::vector<VelEtichetta>& l) { return VelEtichetteUi::Ricolora(l, pos, c); });
        });
        // Six swatches to a row: k = 7 lands in row 1, column 1.
        g->addWidget(campione, static_cast<int>(k / 6), static_cast<int>(k % 6));
      }
      // Six swatches of 24 and five gaps of 6 take 174 pixels and the side margins 12 more, so a
      // width of 192 leaves 6 to spare.
      tavolozza->setFixedWidth(180 + 12);
      // The popup is a window of its own and is placed in screen coordinates, here at the lower
      // left corner of the button.
      tavolozza->move(colore->mapToGlobal(QPoint(0, colore->height())));
      tavolozza->show();
      // The keyboard starts on the label's colour: Tab walks the palette, Space picks.
      const auto attuali = c_.Settings->Etichette();
      // The first swatch gets the focus when the label's colour is not in the palette. The loop
      // does not stop at a match, so with a repeated colour the last one wins.
      size_t scelto = 0;
      // The stored list is read anew and may be shorter than the one this row was built from,
      // hence the test on the position.
      if (pos >= 0 && static_cast<size_t>(pos) < attuali.size())
        for (size_t k = 0; k < t.size(); ++k)
          if (t[k] == attuali[static_cast<size_t>(pos)].Colore) scelto = k;
      if (auto* c = tavolozza->findChild<QPushButton*>(VelQ("velCampione" + std::to_string(scelto))))
        c->setFocus(Qt::PopupFocusReason);
    });
    h->addWidget(colore, 0, Qt::AlignVCenter);

    auto* nome = new QLineEdit(VelQ(VelEtichettario::Nome(et)));
    nome->setObjectName("velNome");
    nome->setFixedWidth(220);
    QPointer<QLineEdit> pn(nome);
    nome->installEventFilter(new e::SalvaNomeAllUscita(nome, [this, pn, pos] {
      // Against the stored label: the box of a page already replaced (it loses the focus as it
      // goes) stores nothing new.
      const auto attuali = c_.Settings->Etichette();
      // A box that is gone or hidden belongs to a page no longer shown, and its position may point
      // at another label or past the end of the list.
      if (!pn || !pn->isVisible() || pos >= static_cast<long>(attuali.size())) return;
      const VelEtichetta& attuale = attuali[static_cast<size_t>(pos)];
      // An empty result means the name needs no change. This matters because each loss of focus
      // comes here, and going on to CambiaEtichette would rebuild the page each time.
      const auto nuovo = VelEtichetteUi::NuovoNome(attuale, pn->text().toStdString());
      if (!nuovo) {
        // Nothing to store: a cleared box shows the name in use again.
        if (const QString mostrato = VelQ(VelEtichettario::Nome(attuale)); pn->text().trimmed() != mostrato)
          pn->setText(mostrato);
        return;
      }
      CambiaEtichette([pos, n = *nuovo](std::vector<VelEtichetta>& l) { return VelEtichetteUi::Rinomina(l, pos, n); });
    }));
    h->addWidget(nome, 0, Qt::AlignVCenter);

    auto* su = e::Freccia(QStringLiteral("↑"), "velSu", i > 0);
    WAva::OnClick(su, [this, pos] {
      CambiaEtichette([pos](std::vector<VelEtichetta>& l) { return VelEtichetteUi::Sposta(l, pos, -1); });
    });
    // With three labels, rows 0 and 1 can move down and row 2 cannot.
    auto* giu = e::Freccia(QStringLiteral("↓"), "velGiu", i + 1 < lista.size());
    WAva::OnClick(giu, [this, pos] {
      CambiaEtichette([pos](std::vector<VelEtichetta>& l) { return VelEtichetteUi::Sposta(l, pos, 1); });
    });
    auto* elimina = new QPushButton(VelQ(WTranslate::T("Elimina", "Elimina")));
    elimina->setObjectName("velElimina");
    // The handler keeps a copy of the label and not its position, because the deletion is carried
    // out by key.
    WAva::OnClick(elimina, [this, et] { EliminaEtichetta(et); });
    h->addWidget(su);
    h->addWidget(giu);
    h->addWidget(elimina);
    h->addStretch(1);
    return riga;
  };
  auto* elenco = new VelElencoRighe(
      static_cast<int>(etichette.size()), costruisci, [](int i) { return VelQ("velEtichetta" + std::to_string(i)); },
      [mostrate](int i) { return VelQ(VelEtichettario::Nome((*mostrate)[static_cast<size_t>(i)])); });
  elenco->setObjectName("velEtichette");
  // These keys act on the child of the row with the given object name, so the names must stay
  // equal to those set in costruisci.
  elenco->Tasto(Qt::Key_Return, "velNome");
  elenco->Tasto(Qt::Key_Delete, "velElimina");
  v->addWidget(elenco);
  auto* nuova = new QPushButton(VelQ(WTranslate::T("NuovaEtichetta", "Nuova etichetta…")));
  nuova->setObjectName("velNuovaEtichetta");
  WAva::OnClick(nuova, [this] { NuovaEtichetta(); });
  v->addWidget(nuova, 0, Qt::AlignLeading);

  VelPosta* posta = Posta();
  // Without the mail engine there is nothing to search, and the page ends with the button for a
  // new label.
  if (!posta) return pagina;
  auto* altri = new QWidget;
  altri->setObjectName("velDaAltri");
  auto* av = new QVBoxLayout(altri);
  av->setContentsMargins(0, 0, 0, 0);
  av->setSpacing(6);
  v->addWidget(altri);
  // The search reads the whole archive: on a pool thread of the window, not on the job runner.
  if (!pool_) pool_ = new QThreadPool(this);
  // Counts searches under way. It goes up here and down in the posted callback, both on the
  // interface thread, so it needs no lock.
  ++ricercheEtichette_;
  QPointer<QWidget> guardia(altri);
  // The thread works on its own copy of the labels. The engine is captured as a plain pointer and
  // must stay valid until the search has ended.
  pool_->start([v = vivo_, guardia, posta, etichette] {
    // Stays empty when the search fails, while an empty vector means that nothing was found.
    // Neither adds anything to the page.
    std::optional<std::vector<std::string>> trovate;
    try {
      trovate = posta->EtichetteSenzaDefinizione(etichette);
    } catch (const std::exception& x) {
      WLog::Log(std::string("parole chiave senza etichetta: ") + x.what());
    }
    VelPosterUi::Posta(
        [v, guardia, trovate = std::move(trovate)] {
          if (!*v) return;
          // Done before the page is looked at: the page may have been replaced while the window
          // lives on, and the count has to fall in that case too.
          --(*v)->ricercheEtichette_;
          if (!guardia || !trovate || trovate->empty()) return;
          auto* l = static_cast<QVBoxLayout*>(guardia->layout());
          l->addWidget(Titolo(WTranslate::T("EtichetteDaAltri", "Etichette arrivate da altri programmi")));
          l->addWidget(Nota(WTranslate::T("EtichetteDaAltriNota",
                                          "Parole chiave trovate nelle mail ma senza un nome e un colore in Velastro: "
                                          "aggiungile all'elenco per vederle colorate.")));
          for (const auto& chiave : *trovate) {
            auto* riga = new QWidget;
            riga->setObjectName("velParolaChiave");
            auto* h = new QHBoxLayout(riga);
            h->setContentsMargins(0, 0, 0, 0);
            h->addWidget(VelUi::Testo(VelQ(chiave), 13, "VelTesto"), 1, Qt::AlignVCenter);
            auto* aggiungi = new QPushButton(VelQ(WTranslate::T("AggiungiAllElenco", "Aggiungi all'elenco")));
            aggiungi->setObjectName("velAggiungiAllElenco");
            SettingsWindow* w = *v;
            WAva::OnClick(aggiungi, [w, chiave] {
              w->CambiaEtichette([chiave](std::vector<VelEtichetta>& lista) {
                // Returning true makes CambiaEtichette store the list and rebuild the page. The
                // rebuild starts a new search with the longer list, so the keyword is now among
                // the defined ones.
                VelEtichetteUi::AggiungiChiave(lista, chiave);
                return true;
              });
            });
            h->addWidget(aggiungi);
            l->addWidget(riga);
          }
          // The rows arrive after the page was built, so the Tab order is set again over the whole
          // page.
          VelElencoRighe::OrdinaTab((*v)->pagina_);
        },
        0);
  });
  return pagina;
}

// The one path by which this section changes labels. The function given works on a copy and
// returns false when nothing changed; then nothing is stored and the page stays as it is.
void SettingsWindow::CambiaEtichette(const std::function<bool(std::vector<VelEtichetta>&)>& cambio) {
  auto etichette = c_.Settings->Etichette();
  if (!cambio(etichette)) return;
  c_.Settings->ImpostaEtichette(std::move(etichette));
  // The keyboard stays on the same row of the rebuilt list.
  auto* prima = VelElencoRighe::Trova(pagina_, "velEtichette");
  // The row and the keyboard state are read before Mostra, which replaces the list they come from.
  // Without a list or a current row the value is -1 and nothing is resumed.
  const long riga = prima && prima->currentIndex().isValid() ? prima->currentIndex().row() : -1;
  const bool tastiera = TastieraNellaPagina();
  Mostra("Etichette");
  if (riga >= 0) Riprendi("velEtichette", riga, tastiera ? "" : nullptr);
}

// Asks for a name and adds a label with it. The title is the button's text with the ellipsis
// removed, so one translation serves both.
void SettingsWindow::NuovaEtichetta() {
  std::string titolo = WTranslate::T("NuovaEtichetta", "Nuova etichetta…");
  const std::string puntini = "…";
  // Sizes here are in bytes, and the ellipsis takes more than one, so it is compared and removed
  // as a whole string. The loop also removes repeated ellipses, and it ends on an empty title
  // because the size test fails.
  while (titolo.size() >= puntini.size() && titolo.compare(titolo.size() - puntini.size(), puntini.size(), puntini) == 0)
    titolo.erase(titolo.size() - puntini.size());
  while (titolo.compare(0, puntini.size(), puntini) == 0) titolo.erase(0, puntini.size());
  VelDomanda::Chiedi(this, titolo, WTranslate::T("NomeEtichetta", "Nome dell'etichetta"), "",
                     WTranslate::T("Salva", "Salva"), nullptr, [v = vivo_](std::optional<std::string> nome) {
                       if (!nome || !*v) return;
                       (*v)->CambiaEtichette([&nome](std::vector<VelEtichetta>& l) {
                         // The name is captured by reference, which holds because CambiaEtichette
                         // calls this function before it returns.
                         VelEtichetteUi::Aggiungi(l, *nome);
                         return true;
                       });
                     });
}

// Asks first, then takes the keyword off the mail on the worker, and removes the definition last.
// The callbacks hold the shared window pointer and the key, since the window may close and the
// list may change in between.
void SettingsWindow::EliminaEtichetta(const VelEtichetta& etichetta) {
  const std::string elimina = WTranslate::T("Elimina", "Elimina");
  VelConferma::Mostra(
      this, elimina,
      Testi::F(WTranslate::T("EliminaEtichettaDomanda",
                             "Eliminare l'etichetta «{0}»? Verrà tolta anche dalle mail che ce l'hanno (anche sul server)."),
               VelEtichettario::Nome(etichetta)),
      elimina, [v = vivo_, chiave = etichetta.Chiave](bool si) {
        if (!si || !*v) return;
        SettingsWindow* w = *v;
        // Removes by key, not by position, because labels may have been moved or deleted while the
        // job was running.
        auto togliDefinizione = [v, chiave] {
          if (!*v) return;
          (*v)->CambiaEtichette([&chiave](std::vector<VelEtichetta>& l) {
            VelEtichetteUi::Togli(l, chiave);
            return true;
          });
        };
        VelPosta* posta = w->Posta();
        // With no mail engine or no worker there is no mail job to wait for, so the definition is
        // removed straight away.
        if (!posta || !w->c_.Worker) return togliDefinizione();
        VelLavoroUi(
            *w->c_.Worker, 0, w, [posta, chiave](std::stop_token) { return posta->TogliEtichettaOvunque(chiave); },
            [v, togliDefinizione](VelEsitoUi<int32_t> e) {
              // The definition goes only once the mail has lost the keyword: a failure keeps both, for
              // another try, and says why.
              if (e.Valore) return togliDefinizione();
              // The job can end after the window has closed, and the message needs a living window
              // as its parent.
              if (*v)
                VelConferma::Mostra(*v, WTranslate::T("Elimina", "Elimina"), Motivo(e.Errore), std::nullopt, nullptr);
            });
      });
}
