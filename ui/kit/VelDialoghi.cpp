#include "ui/kit/VelDialoghi.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "foundation/app/WTranslate.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelSceltaOra.h"

namespace {

// Enter and Escape in a text box: both handled there.
class VelDialoghiTasti final : public QObject {
 public:
  VelDialoghiTasti(QObject* padre, std::function<void()> invio, std::function<void()> esc)
      : QObject(padre), invio_(std::move(invio)), esc_(std::move(esc)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::ShortcutOverride) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    const bool invio = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
    const bool esc = k->key() == Qt::Key_Escape;
    if (!invio && !esc) return false;
    if (e->type() == QEvent::ShortcutOverride) {
      e->accept();  // the key comes to the box, not to a shortcut
      return true;
    }
    (invio ? invio_ : esc_)();
    return true;
  }

 private:
  std::function<void()> invio_, esc_;
};

// A date typed with its separators ("05/07/2026"): a section filled by its digits already moves
// the field on to the next one, so the separator typed right after it is dropped instead of
// skipping a second section.
class VelDialoghiData final : public QObject {
 public:
  explicit VelDialoghiData(QDateEdit* data) : QObject(data), data_(data) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    const QString t = static_cast<QKeyEvent*>(e)->text();
    if (t.size() != 1) return false;
    if (t[0].isDigit()) {
      // Where the digit goes; compared with the section after it, once it has been handled.
      sezioneCifra_ = data_->currentSectionIndex();
      dopoCifra_ = true;
      return false;
    }
    const bool separatore = !t[0].isLetterOrNumber();
    const bool saltata = dopoCifra_ && data_->currentSectionIndex() != sezioneCifra_;
    dopoCifra_ = false;
    return separatore && saltata;
  }

 private:
  QDateEdit* data_;
  int sezioneCifra_ = -1;
  bool dopoCifra_ = false;
};

QLabel* VelDialoghiTestoCorpo(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 13, "VelTesto");
  VelUi::ACapo(l);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

}  // namespace

VelDialogo::VelDialogo(QWidget* proprietario, const QString& titolo, int larghezza, int spaziatura)
    : QDialog(proprietario), larghezza_(larghezza) {
  setWindowTitle(titolo);
  setWindowIcon(VelUi::Icona());
  setWindowModality(proprietario ? Qt::WindowModal : Qt::ApplicationModal);
  setSizeGripEnabled(false);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
  // The content scrolls when it is taller than the screen (a small screen, a long text): the
  // dialog never runs past the screen's edge with its buttons out of reach.
  contenuto_ = new QWidget(this);
  contenuto_->setObjectName("velContenuto");
  auto* esterno = new QVBoxLayout(contenuto_);
  esterno->setContentsMargins(12, 12, 12, 12);
  auto* corpo = new QWidget;
  corpo_ = new QVBoxLayout(corpo);
  corpo_->setContentsMargins(18, 4, 18, 18);
  corpo_->setSpacing(spaziatura);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
  scorri_ = new QScrollArea;
  scorri_->setObjectName("velScorri");
  scorri_->setWidgetResizable(true);
  scorri_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scorri_->setFrameShape(QFrame::NoFrame);
  scorri_->setFocusPolicy(Qt::NoFocus);
  auto* radice = new QVBoxLayout(this);
  radice->setContentsMargins(0, 0, 0, 0);
  radice->addWidget(scorri_);
  setFixedWidth(larghezza);
}

QPushButton* VelDialogo::Pulsante(const QString& testo, std::function<void()> clic) {
  auto* b = new QPushButton(testo);
  b->setAutoDefault(false);
  WAva::OnClick(b, std::move(clic));
  return b;
}

QWidget* VelDialogo::Pulsanti(const std::vector<QPushButton*>& pulsanti, int margineSopra) {
  auto* riga = new QWidget;
  riga->setObjectName("velPulsanti");
  auto* l = new QHBoxLayout(riga);
  l->setContentsMargins(0, margineSopra, 0, 0);
  l->setSpacing(8);
  l->addStretch(1);
  for (auto* b : pulsanti) l->addWidget(b);
  corpo_->addWidget(riga);
  return riga;
}

QLabel* VelDialogo::RigaErrore() {
  if (!errore_) {
    errore_ = new QLabel;
    errore_->setTextFormat(Qt::PlainText);  // a server's or a file's words, as written
    errore_->setObjectName("velErrore");
    errore_->setProperty("velRuolo", "errore");
    errore_->setFont(VelUi::Carattere(12.5));
    VelUi::ACapo(errore_);
    errore_->hide();
  }
  return errore_;
}

void VelDialogo::MostraErrore(const QString& testo) {
  RigaErrore()->setText(testo);
  errore_->show();
  Adatta();
}

QScreen* VelDialogo::Schermo() const {
  if (QWidget* p = parentWidget())
    if (QScreen* s = p->window()->screen()) return s;
  return screen();
}

void VelDialogo::Adatta() {
  // Handed to the scroll area once the content is built: a widget shown there before its
  // children were added would leave them out of its size.
  if (scorri_->widget() != contenuto_) scorri_->setWidget(contenuto_);
  if (QLayout* l = contenuto_->layout()) {
    l->activate();
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(larghezza_) : l->totalSizeHint().height();
    int alto = std::max(h, l->totalMinimumSize().height());
    // Room for the system's title bar and frame.
    if (QScreen* s = Schermo()) alto = std::min(alto, std::max(120, s->availableGeometry().height() - 40));
    setFixedHeight(alto);
  }
}

void VelDialogo::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The frame the system added is known now: the whole of it on the screen.
  if (QScreen* s = Schermo()) {
    const QRect area = s->availableGeometry();
    const QRect g = frameGeometry();
    const int x = std::clamp(g.left(), area.left(), std::max(area.left(), area.right() + 1 - g.width()));
    const int y = std::clamp(g.top(), area.top(), std::max(area.top(), area.bottom() + 1 - g.height()));
    if (x != g.left() || y != g.top()) move(x, y);
  }
}

void VelDialogo::Apri() {
  Adatta();
  if (QWidget* p = parentWidget()) {
    const QRect r = p->window()->frameGeometry();
    QPoint posto = r.center() - QPoint(width() / 2, height() / 2);
    // Centred on the owner, yet wholly on the owner's screen.
    if (QScreen* s = Schermo()) {
      const QRect area = s->availableGeometry();
      posto.setX(std::clamp(posto.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
      posto.setY(std::clamp(posto.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height() - 30)));
    }
    move(posto);
  }
  connect(this, &QDialog::finished, this, &QObject::deleteLater);
  open();
}

VelDialogo* VelConferma::Mostra(QWidget* proprietario, const std::string& titolo, const std::string& testo,
                                const std::optional<std::string>& conferma, std::function<void(bool)> esito) {
  auto* d = new VelDialogo(proprietario, VelQ(titolo), 520, 16);
  auto confermato = std::make_shared<bool>(false);
  d->Corpo()->addWidget(VelDialoghiTestoCorpo(testo));
  if (!conferma) {
    auto* chiudi = d->Pulsante(VelQ(WTranslate::T("Chiudi", "Chiudi")), [d] { d->reject(); });
    chiudi->setDefault(true);
    d->Pulsanti({chiudi});
  } else {
    auto* annulla = d->Pulsante(VelQ(WTranslate::T("Annulla", "Annulla")), [d] { d->reject(); });
    auto* ok = VelUi::PulsantePrincipale(VelQ(*conferma), [d, confermato] {
      *confermato = true;
      d->accept();
    });
    ok->setDefault(true);
    d->Pulsanti({annulla, ok});
  }
  QObject::connect(d, &QDialog::finished, d, [confermato, esito = std::move(esito)](int) {
    if (esito) esito(*confermato);
  });
  d->Apri();
  return d;
}

VelDialogo* VelConferma::Scegli(QWidget* proprietario, const std::string& titolo, const std::string& testo,
                                const std::vector<std::string>& etichette, std::function<void(int)> esito) {
  auto* d = new VelDialogo(proprietario, VelQ(titolo), 540, 16);
  auto scelta = std::make_shared<int>(-1);
  d->Corpo()->addWidget(VelDialoghiTestoCorpo(testo));
  std::vector<QPushButton*> pulsanti;
  for (size_t i = etichette.size(); i-- > 0;) {
    auto clic = [d, scelta, i] {
      *scelta = static_cast<int>(i);
      d->accept();
    };
    QPushButton* b = i == 0 ? VelUi::PulsantePrincipale(VelQ(etichette[i]), clic) : d->Pulsante(VelQ(etichette[i]), clic);
    if (i == 0) b->setDefault(true);
    pulsanti.push_back(b);
  }
  d->Pulsanti(pulsanti);
  QObject::connect(d, &QDialog::finished, d, [scelta, esito = std::move(esito)](int) {
    if (esito) esito(*scelta);
  });
  d->Apri();
  return d;
}

VelDialogo* VelDomanda::Chiedi(QWidget* proprietario, const std::string& titolo, const std::string& etichetta,
                               const std::string& iniziale, const std::string& conferma, Validatore validatore,
                               std::function<void(std::optional<std::string>)> esito) {
  auto* d = new VelDialogo(proprietario, VelQ(titolo), 460, 8);
  auto accettato = std::make_shared<std::optional<std::string>>();
  // A long question (or its translation) goes on over lines instead of past the dialog's edge.
  auto* domanda = VelUi::Testo(VelQ(etichetta), 12, "VelTestoTenue");
  VelUi::ACapo(domanda);
  d->Corpo()->addWidget(domanda);
  auto* casella = new QLineEdit(VelQ(iniziale));
  casella->setObjectName("velCasella");
  casella->setFont(VelUi::Carattere(13.5));
  d->Corpo()->addWidget(casella);
  d->Corpo()->addWidget(d->RigaErrore());
  auto* annulla = d->Pulsante(VelQ(WTranslate::T("Annulla", "Annulla")), [d] { d->reject(); });
  QPushButton* ok = VelUi::PulsantePrincipale(VelQ(conferma), {});
  d->Pulsanti({annulla, ok}, 8);

  auto conferma_ = [d, casella, ok, accettato, validatore] {
    if (!ok->isEnabled()) return;  // a check is running
    const QString testo = casella->text().trimmed();
    if (testo.isEmpty()) return;
    const std::string t = testo.toStdString();
    if (!validatore) {
      *accettato = t;
      d->accept();
      return;
    }
    ok->setEnabled(false);
    QPointer<VelDialogo> guardia(d);
    auto risposta = [guardia, ok, accettato, t](std::optional<std::string> errore) {
      if (!guardia) return;  // closed meanwhile
      ok->setEnabled(true);
      if (errore) {
        guardia->MostraErrore(VelQ(*errore));
      } else {
        *accettato = t;
        guardia->accept();
      }
    };
    try {
      validatore(t, risposta);
    } catch (...) {
      ok->setEnabled(true);  // a failing check ends this attempt; the dialog stays open
    }
  };
  WAva::OnClick(ok, conferma_);
  casella->installEventFilter(new VelDialoghiTasti(casella, conferma_, [d] { d->reject(); }));
  QObject::connect(d, &QDialog::finished, d, [accettato, esito = std::move(esito)](int) {
    if (esito) esito(*accettato);
  });
  d->Apri();
  casella->setFocus();
  casella->selectAll();
  return d;
}

VelDialogo* ScegliDataOra::Chiedi(QWidget* proprietario, int64_t inizialeLocale,
                                  std::function<void(std::optional<int64_t>)> esito, const WOrologio& orologio) {
  auto* d = new VelDialogo(proprietario, VelQ(WTranslate::T("ScegliDataOra", "Scegli giorno e ora…")), 380, 10);
  auto scelto = std::make_shared<std::optional<int64_t>>();
  const WDataCivile iniziale = WTempo::Civile(inizialeLocale);

  auto* riga = new QWidget;
  auto* l = new QHBoxLayout(riga);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  auto* data = new QDateEdit(QDate(iniziale.Anno, iniziale.Mese, iniziale.Giorno));
  data->setObjectName("velData");
  data->setCalendarPopup(true);
  data->setFixedWidth(170);
  // Typed like any date: the year in full, and no lower bound on the field, which would refuse the
  // keystrokes that pass through a past day ("0", "5" on the way to 05/07); a past moment gets the
  // check's own text when confirmed.
  data->setDisplayFormat(VelUi::FormatoBreve(false));
  data->installEventFilter(new VelDialoghiData(data));
  data->calendarWidget()->setFirstDayOfWeek(Qt::Monday);
  auto* ora = new QLineEdit(VelQ(VelSceltaOra::Scrivi(iniziale.Ora, iniziale.Minuto)));
  ora->setObjectName("velOra");
  ora->setFixedWidth(80);
  ora->setFont(VelUi::Carattere(13.5));
  l->addWidget(data);
  l->addWidget(ora);
  l->addStretch(1);
  d->Corpo()->addWidget(riga);
  d->Corpo()->addWidget(d->RigaErrore());
  auto* annulla = d->Pulsante(VelQ(WTranslate::T("Annulla", "Annulla")), [d] { d->reject(); });
  auto conferma = [d, data, ora, scelto, &orologio] {
    std::optional<VelDataSemplice> giorno;
    const QDate q = data->date();
    if (q.isValid()) giorno = VelDataSemplice{q.year(), q.month(), q.day()};
    const auto e = VelSceltaOra::Verifica(giorno, ora->text().toStdString(), orologio.UtcTicks());
    if (!e.Locale) {
      d->MostraErrore(VelQ(e.Errore));
      return;
    }
    *scelto = e.Locale;
    d->accept();
  };
  auto* programma = VelUi::PulsantePrincipale(VelQ(WTranslate::T("Programma", "Programma")), conferma);
  d->Pulsanti({annulla, programma});
  ora->installEventFilter(new VelDialoghiTasti(ora, conferma, [d] { d->reject(); }));
  QObject::connect(d, &QDialog::finished, d, [scelto, esito = std::move(esito)](int) {
    if (esito) esito(*scelto);
  });
  d->Apri();
  ora->setFocus();
  return d;
}
