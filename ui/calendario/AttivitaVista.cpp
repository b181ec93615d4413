/*
 * Shows the task lists, the tasks of the chosen list and an editable card for the chosen task.
 * Aggiorna reads through a worker job and hands the result to Disegna, which fills the two lists
 * and the card; a generation number lets only the newest read draw. Edits travel the other way:
 * SalvaScheda compares the fields with scheda_ and passes a changed record to Salva. Writes return
 * no drawing step, so the screen follows through the service's Cambiato event and the timer. Rows
 * are matched to records by position, so elenchiLetti_ and mostrate_ must change together with
 * their list widgets.
 */
#include "ui/calendario/AttivitaVista.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <unicode/unistr.h>

#include "foundation/app/WTranslate.h"
#include "groupware/calservizio/VelCalendario.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelCalendarioRegole.h"

namespace attivitavista {

// Case folded in the interface culture, for the search in titles and notes.
std::string Piega(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(WTranslate::Cultura());
  std::string r;
  u.toUTF8String(r);
  return r;
}

// The number is what the combo box carries as item data for its label. MostraScheda picks the
// entry whose number equals the task's band; if none did, the first entry, Nessuna, would stay
// chosen.
const std::pair<WTesto, int> Priorita[] = {
    {WTesto{"PrioritaNessuna", "Nessuna"}, 0},
    {WTesto{"PrioritaAlta", "Alta"}, 1},
    {WTesto{"PrioritaMedia", "Media"}, 5},
    {WTesto{"PrioritaBassa", "Bassa"}, 9},
};

QLabel* Etichetta(const std::string& testo) { return VelUi::Testo(VelQ(testo), 12, "VelTestoTenue"); }

// Paints a task row: the check box and the title as usual, the due label at the right end (red
// when overdue).
class DelegatoRiga : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The base class draws the whole row first, then the label is painted over its right end.
  // Without a due text the row keeps its full width for the title.
  void paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override {
    const QString scadenza = indice.data(AttivitaVista::RuoloScadenza).toString();
    QStyleOptionViewItem o(opzione);
    const QFont carattere = VelUi::Carattere(12);
    // The 16 pixels are room around the text: a label 50 wide gets a strip of 66, and the insets
    // of 8 and 4 below leave 54 to draw in.
    const int larghezza = scadenza.isEmpty() ? 0 : QFontMetrics(carattere).horizontalAdvance(scadenza) + 16;
    QStyledItemDelegate::paint(p, o, indice);
    if (scadenza.isEmpty()) return;
    // The title was drawn over the whole width: clear the label's place first.
    const QRect r(o.rect.right() - larghezza, o.rect.top(), larghezza, o.rect.height());
    // The view paints its rows with one painter, so the font and pen set here must be undone or
    // they would leak into the next row.
    p->save();
    // The strip takes the row's own background, highlighted when selected, so the covered title
    // leaves no trace and the strip does not stand out.
    p->fillRect(r, (o.state & QStyle::State_Selected) ? o.palette.highlight() : o.palette.base());
    p->setFont(carattere);
    p->setPen(indice.data(AttivitaVista::RuoloScaduta).toBool() ? VelTheme::Errore : VelTheme::Colore("VelTestoTenue"));
    p->drawText(r.adjusted(8, 0, -4, 0), Qt::AlignVCenter | Qt::AlignRight, scadenza);
    p->restore();
  }
};

}  // namespace attivitavista

AttivitaVista::AttivitaVista(const VelContestoCalendario& contesto, QWidget* parent)
    : QWidget(parent), contesto_(contesto) {
  auto* g = new QGridLayout(this);
  g->setContentsMargins(12, 12, 12, 12);
  g->setHorizontalSpacing(6);
  g->setColumnStretch(1, 1);

  // Lists.
  auto* sx = new QWidget;
  auto* sl = new QVBoxLayout(sx);
  sl->setContentsMargins(0, 0, 0, 0);
  elenchi_ = new QListWidget;
  elenchi_->setObjectName("velElenchi");
  elenchi_->setFrameShape(QFrame::NoFrame);
  sl->addWidget(elenchi_, 1);
  auto* collega = new QPushButton(VelQ(WTranslate::T("CollegaElenco", "Collega un elenco…")));
  collega->setObjectName("velCollegaElenco");
  connect(collega, &QPushButton::clicked, this, [this] {
    // The link dialog needs a real window as its owner: while this widget is its own top level, or
    // no function was supplied, the click does nothing.
    QWidget* w = window();
    if (w && w != this && contesto_.CollegaElenco) contesto_.CollegaElenco(w);
  });
  auto* cb = new QWidget;
  auto* cbl = new QHBoxLayout(cb);
  cbl->setContentsMargins(8, 8, 8, 8);
  cbl->addWidget(collega);
  sl->addWidget(cb);
  auto* p0 = VelUi::Pannello(VelQ(WTranslate::T("ElenchiAttivita", "ELENCHI")), sx);
  p0->setFixedWidth(220);
  g->addWidget(p0, 0, 0);

  // Tasks.
  auto* centro = new QWidget;
  auto* cl = new QVBoxLayout(centro);
  cl->setContentsMargins(8, 8, 8, 8);
  cl->setSpacing(0);
  rapida_ = new QLineEdit;
  rapida_->setObjectName("velAggiuntaRapida");
  rapida_->setFont(VelUi::Carattere(13.5));
  rapida_->setPlaceholderText(VelQ(WTranslate::T("NuovaAttivitaSuggerimento", "Nuova attività: scrivi e premi Invio")));
  rapida_->installEventFilter(this);
  cl->addWidget(rapida_);
  cl->addSpacing(6);
  compiti_ = new QListWidget;
  compiti_->setObjectName("velCompiti");
  compiti_->setFrameShape(QFrame::NoFrame);
  compiti_->setUniformItemSizes(true);
  // The view does not take ownership of a delegate, so the list is given as its parent and deletes
  // it.
  compiti_->setItemDelegate(new attivitavista::DelegatoRiga(compiti_));
  // Riga fills an item before it joins the list and Disegna blocks the list's signals, so what
  // arrives here is a change to a row already shown, such as a click on its check box.
  connect(compiti_, &QListWidget::itemChanged, this, [this](QListWidgetItem* it) {
    Spunta(it->data(RuoloUid).toString().toStdString(), it->checkState() == Qt::Checked);
  });
  cl->addWidget(compiti_, 1);
  fatte_ = new QCheckBox(VelQ(WTranslate::T("MostraFatte", "Mostra anche quelle fatte")));
  fatte_->setObjectName("velMostraFatte");
  connect(fatte_, &QCheckBox::toggled, this, [this] { Aggiorna(); });
  cl->addWidget(fatte_);
  g->addWidget(VelUi::Pannello(VelQ(WTranslate::T("SchedaAttivita", "Attività")), centro), 0, 1);

  // Card.
  carta_ = new QWidget;
  carta_->setObjectName("velScheda");
  cartaLayout_ = new QVBoxLayout(carta_);
  cartaLayout_->setContentsMargins(14, 6, 14, 14);
  cartaLayout_->setSpacing(8);
  auto* scorri = new QScrollArea;
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  scorri->setWidget(carta_);
  auto* p2 = VelUi::Pannello(VelQ(WTranslate::T("DettagliAttivita", "ATTIVITÀ")), scorri);
  p2->setFixedWidth(320);
  g->addWidget(p2, 0, 2);

  connect(elenchi_, &QListWidget::currentRowChanged, this, [this] {
    // The remembered task belongs to the list being left; forgetting it makes the redraw start
    // with an empty card.
    ricordata_.reset();
    Aggiorna();
  });
  connect(compiti_, &QListWidget::currentRowChanged, this, [this](int riga) {
    // The old card is saved before anything else, because MostraScheda drops its fields and any
    // text not yet written would go with them.
    SalvaScheda();
    if (riga < 0 || riga >= static_cast<int>(mostrate_.size())) {
      ricordata_.reset();
      MostraScheda(std::nullopt);
      return;
    }
    ricordata_ = mostrate_[riga].Uid;
    MostraScheda(mostrate_[riga]);
  });

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setInterval(200);
  connect(timer_, &QTimer::timeout, this, [this] {
    timer_->stop();
    Aggiorna();
  });
  // The subscriber copies only the shared pointer, whichever thread raises the event; the QPointer
  // inside is read in the posted function, which finds it null once the view is gone.
  auto guardia = std::make_shared<QPointer<AttivitaVista>>(this);
  iscrizione_ = contesto_.Servizio.Cambiato.Iscrivi([guardia] {
    VelPosterUi::Posta(
        [guardia] {
          if (!*guardia) return;
          (*guardia)->timer_->stop();
          (*guardia)->timer_->start();
        },
        Qt::NormalEventPriority);
  });
  // The hint fills the card until the first read comes back. Aggiorna runs last because it needs
  // the list widgets and the timer's set-up done.
  MostraScheda(std::nullopt);
  Aggiorna();
}

// The subscription ends first, so no new refresh is posted. The save has to precede the reset,
// since SalvaScheda reads both scheda_ and the fields.
AttivitaVista::~AttivitaVista() {
  contesto_.Servizio.Cambiato.Cancella(iscrizione_);
  SalvaScheda();
  scheda_.reset();
  titolo_ = nullptr;
  note_ = nullptr;
}

// Hiding the tab does not have to wait for a field to lose the focus: the pending edit is written
// here.
void AttivitaVista::hideEvent(QHideEvent* e) {
  SalvaScheda();
  QWidget::hideEvent(e);
}

// Before the first draw, or with no row selected, the local list's id stands in, so callers always
// get an id to read from or add to.
std::string AttivitaVista::ElencoCorrente() const {
  const int r = elenchi_->currentRow();
  if (r < 0 || r >= static_cast<int>(elenchiLetti_.size())) return std::string(VelAttivitaFile::IdLocale);
  return elenchiLetti_[r].Id;
}

void AttivitaVista::Filtro(const std::string& testo) {
  filtro_ = VelQ(testo).trimmed().toStdString();
  Aggiorna();
}

void AttivitaVista::Aggiorna() {
  // Each call makes the earlier ones outdated. If reads 4 and 5 are both running, the result of 4
  // finds generazione_ at 5 and is thrown away, whichever ends first.
  const uint32_t numero = ++generazione_;
  // Widgets may be touched only on the interface thread, so the chosen id is taken here and copied
  // into the job.
  const std::string scelto = ElencoCorrente();
  VelCalendario* s = &contesto_.Servizio;
  AttivitaVista* self = this;
  VelCalendarioUi::Esegui(
      contesto_.Worker, this,
      [s, self, numero, scelto]() -> std::function<void()> {
        auto elenchi = s->ElenchiAttivita();
        std::vector<int> aperte;
        std::string corrente = std::string(VelAttivitaFile::IdLocale);
        for (const auto& e : elenchi) {
          int n = 0;
          // Counts the open tasks of each list; aperte keeps the order of elenchi, and Disegna
          // relies on the shared index.
          for (const auto& a : s->Attivita(e.Id)) n += a.Fatta ? 0 : 1;
          aperte.push_back(n);
          if (e.Id == scelto) corrente = scelto;
        }
        // When the chosen list has disappeared the first one is read instead, which matches row 0,
        // the row Disegna selects when it finds no equal id.
        if (corrente != scelto && !elenchi.empty()) corrente = elenchi.front().Id;
        auto attivita = s->Attivita(corrente);
        return [=]() mutable {
          if (numero != self->generazione_) return;
          self->Disegna(std::move(elenchi), std::move(aperte), std::move(attivita));
        };
      },
      {}, 1);
}

void AttivitaVista::Disegna(std::vector<VelElencoAttivita> elenchi, std::vector<int> aperte,
                            std::vector<VelAttivita> attivita) {
  const std::string scelto = ElencoCorrente();
  {
    // Without the blocker, clearing and selecting would raise currentRowChanged, whose handler
    // forgets the remembered task and calls Aggiorna again, so each redraw would start another.
    const QSignalBlocker blocco(elenchi_);
    elenchi_->clear();
    int sel = 0;
    for (size_t i = 0; i < elenchi.size(); ++i) {
      const auto& e = elenchi[i];
      std::string t = (e.Problema ? "⚠ " : "") + e.Nome;
      // A list "Casa" with three open tasks reads "Casa  (3)"; with none open the name stands
      // alone.
      if (aperte[i] > 0) t += "  (" + std::to_string(aperte[i]) + ")";
      elenchi_->addItem(VelQ(t));
      if (e.Id == scelto) sel = static_cast<int>(i);
    }
    elenchiLetti_ = std::move(elenchi);
    if (!elenchiLetti_.empty()) elenchi_->setCurrentRow(sel);
  }
  const int r = elenchi_->currentRow();
  // The problem of the selected list, and no stale one after moving to a list without.
  elenchi_->setToolTip(r >= 0 && r < static_cast<int>(elenchiLetti_.size()) && elenchiLetti_[r].Problema
                           ? VelQ(*elenchiLetti_[r].Problema)
                           : QString());

  const std::string filtro = attivitavista::Piega(filtro_);
  // Filled in the same order as the rows added below, because the selection handler uses the row
  // number as an index into it. The search keeps a task when the title or the notes contain the
  // text.
  mostrate_.clear();
  for (auto& a : attivita) {
    if (a.Fatta && !fatte_->isChecked()) continue;
    if (!filtro.empty() && attivitavista::Piega(a.Titolo).find(filtro) == std::string::npos &&
        attivitavista::Piega(a.Note).find(filtro) == std::string::npos)
      continue;
    mostrate_.push_back(std::move(a));
  }
  std::optional<VelAttivita> selezionata;
  {
    // Clearing the list would otherwise report row -1, and the handler would reset ricordata_
    // before the loop could look for it.
    const QSignalBlocker blocco(compiti_);
    compiti_->clear();
    for (size_t i = 0; i < mostrate_.size(); ++i) {
      compiti_->addItem(Riga(mostrate_[i]));
      // A remembered task that the filter hides is not selected and its card closes, but
      // ricordata_ stays, so it comes back selected once the filter lets it through.
      if (ricordata_ && mostrate_[i].Uid == *ricordata_) {
        compiti_->setCurrentRow(static_cast<int>(i));
        selezionata = mostrate_[i];
      }
    }
  }
  // A card being edited keeps its text when a redraw brings the same task back.
  if (!(selezionata && scheda_ && scheda_->Uid == selezionata->Uid && titolo_ && titolo_->hasFocus()))
    MostraScheda(selezionata);
  ++disegni_;
}

QListWidgetItem* AttivitaVista::Riga(const VelAttivita& a) {
  auto* it = new QListWidgetItem;
  it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  it->setCheckState(a.Fatta ? Qt::Checked : Qt::Unchecked);
  it->setText(VelQ((a.Priorita >= 1 && a.Priorita <= 4 ? "❗ " : "") + a.Titolo + (a.Mail && !a.Mail->empty() ? "  ✉" : "")));
  it->setData(RuoloUid, VelQ(a.Uid));
  QFont f = VelUi::Carattere(13.5);
  f.setStrikeOut(a.Fatta);
  it->setFont(f);
  it->setForeground(VelTheme::Colore(a.Fatta ? "VelTestoTenue" : "VelTesto"));
  std::string scad;
  bool scaduta = false;
  if (a.Scadenza) {
    // Both dates are cut to the start of their day, a UTC due time being turned to local first:
    // 23:30 UTC on 4 March is 5 March at one hour ahead. With today the 5th, the 5th gives "Oggi",
    // the 6th "domani", and an open task of the 4th is overdue.
    const int64_t oggi = VelCalendarioRegole::Giorno(contesto_.AdessoLocale());
    const int64_t d = VelCalendarioRegole::Giorno(a.Scadenza->Tipo == WTipoData::Utc ? a.Scadenza->ALocale().Ticks
                                                                                     : a.Scadenza->Ticks);
    if (d == oggi) scad = WTranslate::T("Oggi", "Oggi");
    else if (d == oggi + TicksPerGiorno) scad = WTranslate::T("Domani", "domani");
    else scad = VelCalendarioRegole::Formatta(d, "EEE d MMM");
    scaduta = !a.Fatta && d < oggi;
  }
  it->setData(RuoloScadenza, VelQ(scad));
  it->setData(RuoloScaduta, scaduta);
  it->setSizeHint(QSize(0, 30));
  return it;
}

// Rebuilds the card from nothing: the hint when there is no task, otherwise the fields filled from
// the record.
void AttivitaVista::MostraScheda(const std::optional<VelAttivita>& a) {
  // The record and the field pointers go before the widgets. Hiding a focused field makes it lose
  // the focus, and with scheda_ already empty that cannot save half-dismantled fields.
  scheda_.reset();
  titolo_ = nullptr;
  scadenza_ = nullptr;
  priorita_ = nullptr;
  note_ = nullptr;
  while (QLayoutItem* it = cartaLayout_->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->removeEventFilter(this);
      w->hide();
      // Deleted once control is back in the event loop, since a widget may still be handling an
      // event. Taking an item from the layout leaves its widget alive, so both need their own
      // deletion.
      w->deleteLater();
    }
    delete it;
  }
  if (!a) {
    auto* t = VelUi::Testo(VelQ(WTranslate::T("SceltaAttivita", "Scegli un'attività per vederne la scheda.")), 12.5,
                           "VelTestoTenue");
    t->setObjectName("velSceltaAttivita");
    t->setWordWrap(true);
    cartaLayout_->addWidget(t);
    cartaLayout_->addStretch(1);
    return;
  }
  cartaLayout_->addWidget(attivitavista::Etichetta(WTranslate::T("TitoloAttivita", "Titolo")));
  titolo_ = new QLineEdit(VelQ(a->Titolo));
  titolo_->setObjectName("velTitoloScheda");
  titolo_->setFont(VelUi::Carattere(14));
  titolo_->installEventFilter(this);
  cartaLayout_->addWidget(titolo_);

  cartaLayout_->addWidget(attivitavista::Etichetta(WTranslate::T("Scadenza", "Scadenza")));
  auto* rigaData = new QWidget;
  auto* rl = new QHBoxLayout(rigaData);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(6);
  scadenza_ = VelCalendarioUi::CampoData(170);
  scadenza_->setObjectName("velDataScadenza");
  if (a->Scadenza)
    scadenza_->setDate(VelCalendarioUi::DaTicks(a->Scadenza->Tipo == WTipoData::Utc ? a->Scadenza->ALocale().Ticks
                                                                                    : a->Scadenza->Ticks));
  else
    VelCalendarioUi::SvuotaData(scadenza_);
  auto* senza = new QPushButton(VelQ(WTranslate::T("SenzaScadenza", "Senza scadenza")));
  senza->setObjectName("velSenzaScadenza");
  senza->setStyleSheet(QStringLiteral("padding:2px 8px;"));
  connect(senza, &QPushButton::clicked, this, [this] {
    VelCalendarioUi::SvuotaData(scadenza_);
    // Saved explicitly, not counting on the emptied field to raise dateChanged; if it does as
    // well, that call compares with the record stored by the first.
    SalvaScheda();
  });
  rl->addWidget(scadenza_);
  rl->addWidget(senza);
  rl->addStretch(1);
  cartaLayout_->addWidget(rigaData);

  cartaLayout_->addWidget(attivitavista::Etichetta(WTranslate::T("PrioritaAttivita", "Priorità")));
  priorita_ = new QComboBox;
  priorita_->setObjectName("velPriorita");
  priorita_->setFixedWidth(170);
  const int banda = VelCalendarioRegole::BandaPriorita(a->Priorita);
  for (const auto& [t, v] : attivitavista::Priorita) {
    priorita_->addItem(VelQ(WTranslate::T(t.Chiave, t.Italiano)), v);
    if (v == banda) priorita_->setCurrentIndex(priorita_->count() - 1);
  }
  cartaLayout_->addWidget(priorita_);

  cartaLayout_->addWidget(attivitavista::Etichetta(WTranslate::T("Note", "Note")));
  note_ = new QPlainTextEdit(VelQ(a->Note));
  note_->setObjectName("velNoteScheda");
  VelUi::AllineaAlVerso(note_);
  note_->setMinimumHeight(120);
  note_->installEventFilter(this);
  cartaLayout_->addWidget(note_);

  if (a->Mail && !a->Mail->empty()) {
    std::string t = "✉  " + WTranslate::T("ApriLaMail", "Apri la mail");
    if (a->MailOggetto && !a->MailOggetto->empty()) t += ": " + *a->MailOggetto;
    auto* mail = new QPushButton(VelQ(t));
    mail->setObjectName("velApriMail");
    // The id is copied into the handler, which therefore does not depend on scheda_ at the time of
    // the click.
    connect(mail, &QPushButton::clicked, this, [this, id = *a->Mail] {
      if (contesto_.ApriMailDaMessageId) contesto_.ApriMailDaMessageId(id);
    });
    cartaLayout_->addWidget(mail);
  }
  auto* elimina = new QPushButton(VelQ(WTranslate::T("Elimina", "Elimina")));
  elimina->setObjectName("velEliminaAttivita");
  connect(elimina, &QPushButton::clicked, this, [this] { EliminaScheda(); });
  cartaLayout_->addWidget(elimina, 0, Qt::AlignLeft);
  cartaLayout_->addStretch(1);

  scheda_ = a;
  // Filled before the task became the card's: these signals save only the user's changes.
  connect(scadenza_, &QDateEdit::dateChanged, this, [this] { SalvaScheda(); });
  connect(priorita_, &QComboBox::currentIndexChanged, this, [this] { SalvaScheda(); });
}

bool AttivitaVista::eventFilter(QObject* o, QEvent* e) {
  if (o == rapida_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      const std::string t = rapida_->text().trimmed().toStdString();
      if (!t.empty()) {
        rapida_->clear();
        AggiuntaRapida(t);
      }
      // Enter is consumed even when the box is blank, so it goes no further, for instance to a
      // default button.
      return true;
    }
  }
  // Without a card both pointers are null, hence the test on o itself. Title and notes save when
  // they lose the focus, not at each key, and the event still goes on to the field.
  if ((o == titolo_ || o == note_) && o && e->type() == QEvent::FocusOut) SalvaScheda();
  return QWidget::eventFilter(o, e);
}

void AttivitaVista::Salva(VelAttivita a) {
  VelCalendario* s = &contesto_.Servizio;
  VelCalendarioUi::Esegui(contesto_.Worker, this, [s, a]() mutable -> std::function<void()> {
    s->SalvaAttivita(a);
    return {};
  });
}

void AttivitaVista::SalvaScheda() {
  // No card, nothing to save: this also covers calls made while the card is being built or after a
  // deletion.
  if (!scheda_ || !titolo_) return;
  const std::string titolo = titolo_->text().trimmed().toStdString();
  std::optional<WDataOra> scadenza;
  if (const auto d = VelCalendarioUi::Data(scadenza_)) scadenza = WDataOra::Locale(VelCalendarioUi::ATicks(*d));
  const int banda = priorita_->currentIndex() >= 0 ? priorita_->currentData().toInt() : 0;
  const int32_t priorita = VelCalendarioRegole::PrioritaDaSalvare(scheda_->Priorita, banda);
  const std::string note = note_->toPlainText().toStdString();
  // The field holds only a day, so only days are compared: a task due on 5 March at 14:30 and a
  // field showing 5 March count as equal.
  auto giorno = [](const std::optional<WDataOra>& d) -> std::optional<int64_t> {
    if (!d) return std::nullopt;
    return VelCalendarioRegole::Giorno(d->Tipo == WTipoData::Utc ? d->ALocale().Ticks : d->Ticks);
  };
  if (titolo == scheda_->Titolo && giorno(scadenza) == giorno(scheda_->Scadenza) && priorita == scheda_->Priorita &&
      note == scheda_->Note)
    return;
  VelAttivita a = *scheda_;
  // A task cannot lose its title here: a blank box leaves the stored one in the record.
  if (!titolo.empty()) a.Titolo = titolo;
  a.Scadenza = scadenza;
  a.Priorita = priorita;
  a.Note = note;
  // The card's record is replaced before the job runs, so a second call, such as hiding the tab
  // just after leaving a field, compares with the new values.
  scheda_ = a;
  Salva(std::move(a));
}

void AttivitaVista::AggiuntaRapida(const std::string& titolo) {
  VelAttivita a;
  a.Titolo = titolo;
  a.Elenco = ElencoCorrente();
  // Disegna looks for this uid, so the redraw after the save selects the new task and opens its
  // card.
  ricordata_ = a.Uid;
  Salva(std::move(a));
}

void AttivitaVista::Spunta(const std::string& uid, bool fatta) {
  VelCalendario* s = &contesto_.Servizio;
  VelCalendarioUi::Esegui(contesto_.Worker, this, [s, uid, fatta]() -> std::function<void()> {
    // The record is read again inside the job, not taken from the rows on screen, so values saved
    // in the meantime are kept. A state already equal writes nothing.
    for (auto& a : s->Attivita(std::nullopt))
      if (a.Uid == uid && a.Fatta != fatta) {
        a.Fatta = fatta;
        s->SalvaAttivita(a);
        break;
      }
    return {};
  });
}

void AttivitaVista::EliminaScheda() {
  if (!scheda_) return;
  const std::string uid = scheda_->Uid;
  ricordata_.reset();
  // Emptied before the job starts: a field losing the focus would otherwise let SalvaScheda write
  // the deleted task back.
  scheda_.reset();
  VelCalendario* s = &contesto_.Servizio;
  VelCalendarioUi::Esegui(contesto_.Worker, this, [s, uid]() -> std::function<void()> {
    s->TogliAttivita(uid);
    return {};
  });
}
