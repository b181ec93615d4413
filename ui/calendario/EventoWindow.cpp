/*
 * Shows one calendar event in a dialog where it can be created, edited or deleted. ApriAsync loads
 * the event and the calendars on a worker, then builds the window on the way back; the constructor
 * fills the widgets from modello_, and Raccogli checks them and writes them back. Salva and
 * Elimina ask for a scope when the event is one occurrence of a series, then run the service call
 * through Esegui and close the window on success. occupato_ marks a call in flight, and
 * destinazione_ carries a pending move to another calendar from Raccogli to SalvaCon. A read-only
 * event uses the same window with its fields disabled and without the save and delete buttons.
 */
#include "ui/calendario/EventoWindow.h"

#include <QCalendarWidget>
#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelCalendarioRegole.h"

namespace eventowindow {

QDateEdit* Data() { return VelCalendarioUi::CampoData(150); }
// An empty result means the field holds no date: Raccogli refuses that for start and end, but
// reads it as no end date for the repetition.
std::optional<QDate> Letta(const QDateEdit* d) { return VelCalendarioUi::Data(d); }
QDate DaTicks(int64_t t) { return VelCalendarioUi::DaTicks(t); }
int64_t ATicks(const QDate& d, int minuti = 0) { return VelCalendarioUi::ATicks(d, minuti); }

// The time is a free text field, so nothing is checked while typing; Raccogli parses it with
// LeggiOra at save time.
QLineEdit* Ora(int64_t t) {
  auto* o = new QLineEdit(VelQ(VelCalendarioRegole::OraInvariante(t)));
  o->setFixedWidth(70);
  return o;
}

// Adding the children to the layout makes them children of the returned widget, which then owns
// them. The final stretch takes the spare width and keeps them packed at the start of the row.
QWidget* Riga(std::initializer_list<QWidget*> figli, int spaziatura = 8) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spaziatura);
  for (QWidget* f : figli) l->addWidget(f);
  l->addStretch(1);
  return w;
}

}  // namespace eventowindow

// Built at each call: the texts are in the language of the moment, never in the one of a first call.
std::vector<std::pair<std::string, int>> EventoWindow::Anticipi() {
  std::vector<std::pair<std::string, int>> r;
  // Entries without a number of minutes are dropped, because a reminder row needs a value to
  // store. The test is on presence, so an entry of 0 minutes stays.
  for (const auto& [testo, minuti] : Testi::Promemorie())
    if (minuti) r.emplace_back(testo, *minuti);
  return r;
}

// Two passes: a visible writable calendar wins, and a hidden writable one is taken only if there
// is none. With A read-only, B writable but hidden and C writable and visible, the answer is C;
// without C it is B. If all are read-only, or the list is empty, the result is nullopt.
std::optional<std::string> EventoWindow::CalendarioPerNuovo(const std::vector<VelCalendarioVista>& calendari) {
  for (const auto& c : calendari)
    if (c.Visibile && !c.SoloLettura) return c.Id;
  for (const auto& c : calendari)
    if (!c.SoloLettura) return c.Id;
  return std::nullopt;
}

void EventoWindow::ApriAsync(QWidget* proprietario, const VelContestoCalendario& contesto, Costruttore costruttore,
                             std::function<void(EventoWindow*)> aperta) {
  // The owner can be destroyed while the worker is loading; the QPointer then becomes null instead
  // of dangling.
  QPointer<QWidget> p(proprietario);
  // Remembered apart from the pointer, because later a null p alone could not tell "opened without
  // an owner" from "owner destroyed meanwhile". Only the second case cancels the opening.
  const bool conProprietario = proprietario != nullptr;
  VelCalendario* servizio = &contesto.Servizio;
  // The application object is the context because the window does not exist yet. The outer
  // function does the loading; widgets are created only in the function it returns, since Qt
  // allows them only on the GUI thread.
  VelCalendarioUi::Esegui(contesto.Worker, QCoreApplication::instance(), [=, costruttore = std::move(costruttore)]() -> std::function<void()> {
    auto modello = costruttore(*servizio);
    auto calendari = servizio->Calendari();
    return [=] {
      // An empty modello means there is nothing to show: no window is built and aperta is not
      // called.
      if (!modello || (conProprietario && !p)) return;
      auto* w = new EventoWindow(p, contesto, *modello, calendari);
      // Nobody keeps the pointer to delete it, so the window destroys itself on closing. Code that
      // holds it across a callback needs a QPointer.
      w->setAttribute(Qt::WA_DeleteOnClose);
      if (p) {
        w->setWindowModality(Qt::WindowModal);
        const QRect r = p->window()->frameGeometry();
        // Centres the window on the owner's frame: with the centre at (800, 500) and a size of 620
        // by 400, the corner goes to (490, 300).
        w->move(r.center() - QPoint(w->width() / 2, w->height() / 2));
        // open() does not block, unlike exec(), so focus and the aperta callback below run at
        // once.
        w->open();
      } else {
        w->show();
      }
      w->titolo_->setFocus();
      // With the whole title selected, typing replaces it.
      w->titolo_->selectAll();
      if (aperta) aperta(w);
    };
  });
}

// Asks which occurrences a change applies to, and returns at once: the answer arrives through
// esito. Any way out other than the three scope buttons leaves scelta empty and gives (false,
// Tutte), so the caller must check the bool before using the scope.
QDialog* EventoWindow::ChiediAmbito(QWidget* proprietario, const std::string& domanda,
                                   std::function<void(bool, VelAmbito)> esito) {
  auto* d = new VelDialogo(proprietario, VelQ(WTranslate::T("ModificaRicorrente", "Evento che si ripete")), 520, 14);
  d->setObjectName("velChiediAmbito");
  // Shared by the button handlers and the finished handler, which outlive this function.
  auto scelta = std::make_shared<std::optional<VelAmbito>>();
  auto* testo = VelUi::Testo(VelQ(domanda), 13);
  testo->setWordWrap(true);
  d->Corpo()->addWidget(testo);
  auto scegli = [d, scelta](VelAmbito a) {
    // The choice is stored before accept(), because accept() emits finished and its handler reads
    // the choice immediately.
    return [d, scelta, a] {
      *scelta = a;
      d->accept();
    };
  };
  auto* annulla = d->Pulsante(VelQ(WTranslate::T("Annulla", "Annulla")), [d] { d->reject(); });
  auto* tutte = d->Pulsante(VelQ(WTranslate::T("Tutte", "Tutte")), scegli(VelAmbito::Tutte));
  auto* seguenti = d->Pulsante(VelQ(WTranslate::T("QuestaESuccessive", "Questa e le successive")), scegli(VelAmbito::QuestaESuccessive));
  auto* sola = VelUi::PulsantePrincipale(VelQ(WTranslate::T("SoloQuesta", "Solo questa")), scegli(VelAmbito::SoloQuesta));
  annulla->setObjectName("velAmbitoAnnulla");
  tutte->setObjectName("velAmbitoTutte");
  seguenti->setObjectName("velAmbitoSeguenti");
  sola->setObjectName("velAmbitoSolo");
  sola->setDefault(true);
  d->Pulsanti({annulla, tutte, seguenti, sola});
  // finished comes after both accept and reject, so esito is told about a cancelled question as
  // well.
  QObject::connect(d, &QDialog::finished, d, [scelta, esito = std::move(esito)](int) {
    if (esito) esito(scelta->has_value(), scelta->value_or(VelAmbito::Tutte));
  });
  d->Apri();
  return d;
}

// Builds the widgets first, then fills the parts that depend on one another, and connects the date
// handler last. colore_ is initialised from modello_, not from the moved-from parameter, so
// modello_ must stay declared before colore_ in the class.
EventoWindow::EventoWindow(QWidget* proprietario, const VelContestoCalendario& contesto, VelEventoModifica modello,
                           const std::vector<VelCalendarioVista>& calendari)
    : QDialog(proprietario), contesto_(contesto), modello_(std::move(modello)), colore_(modello_.Colore) {
  using namespace eventowindow;
  // Read-only calendars are left out, except the one the event already belongs to, so the combo
  // can still show where it is.
  for (const auto& c : calendari)
    if (!c.SoloLettura || c.Id == modello_.Calendario) offerti_.push_back(c);
  const bool sola = modello_.SoloLettura;

  // A present Uid marks an event that already exists; without it the window is for a new one.
  setWindowTitle(VelQ((modello_.Uid ? modello_.Titolo : WTranslate::T("NuovoEvento", "Nuovo evento")) + " · Velastro"));
  setWindowIcon(VelUi::Icona());
  setMinimumWidth(480);
  resize(620, 10);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  auto* corpo = new QWidget;
  auto* pila = new QVBoxLayout(corpo);
  pila->setContentsMargins(18, 4, 18, 18);
  pila->setSpacing(0);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(WTranslate::T("Evento", "Evento"))), corpo));

  auto* griglia = new QGridLayout;
  griglia->setColumnMinimumWidth(0, 110);
  griglia->setColumnStretch(1, 1);
  griglia->setHorizontalSpacing(0);
  griglia->setVerticalSpacing(0);
  int riga = 0;
  // riga is captured by reference and grows at each call, so the order of the calls is the order
  // of the rows on screen.
  auto aggiungiRiga = [&](const std::string& etichetta, QWidget* controllo) {
    auto* l = VelUi::Testo(VelQ(etichetta), 13, "VelTestoTenue");
    l->setFixedWidth(110);
    griglia->addWidget(l, riga, 0, Qt::AlignVCenter);
    controllo->setContentsMargins(0, 4, 0, 4);
    griglia->addWidget(controllo, riga, 1);
    ++riga;
  };

  titolo_ = new QLineEdit(VelQ(modello_.Titolo));
  titolo_->setObjectName("velTitolo");
  titolo_->setFont(VelUi::Carattere(15));
  aggiungiRiga(WTranslate::T("CampoTitolo", "Titolo"), titolo_);

  luogo_ = new QLineEdit(VelQ(modello_.Luogo));
  luogo_->setObjectName("velLuogo");
  aggiungiRiga(WTranslate::T("CampoLuogo", "Luogo"), luogo_);

  dataInizio_ = Data();
  dataInizio_->setObjectName("velDataInizio");
  dataInizio_->setDate(DaTicks(modello_.Inizio));
  oraInizio_ = Ora(modello_.Inizio);
  oraInizio_->setObjectName("velOraInizio");
  tuttoIlGiorno_ = new QCheckBox(VelQ(WTranslate::T("TuttoIlGiorno", "Tutto il giorno")));
  tuttoIlGiorno_->setObjectName("velTuttoIlGiorno");
  tuttoIlGiorno_->setChecked(modello_.TuttoIlGiorno);
  aggiungiRiga(WTranslate::T("CampoInizio", "Inizio"), Riga({dataInizio_, oraInizio_, tuttoIlGiorno_}));

  dataFine_ = Data();
  dataFine_->setObjectName("velDataFine");
  // The end of an all-day event is exclusive: midnight after its last day. An event on 10 and 11
  // May ends at 12 May 00:00, so one day is taken off to show 11 May; Raccogli adds it back.
  dataFine_->setDate(DaTicks(modello_.TuttoIlGiorno ? modello_.Fine - TicksPerGiorno : modello_.Fine));
  oraFine_ = Ora(modello_.Fine);
  oraFine_->setObjectName("velOraFine");
  aggiungiRiga(WTranslate::T("CampoFine", "Fine"), Riga({dataFine_, oraFine_}));

  ripetizione_ = new QComboBox;
  ripetizione_->setObjectName("velRipetizione");
  const auto ripetizioni = Testi::Ripetizioni();
  // The position in the combo is the numeric value of the enum, and Raccogli casts it straight
  // back. Adding, removing or reordering entries must keep the two aligned.
  const int scelta = static_cast<int>(modello_.Ripetizione);
  for (int i = 0; i < 5 && i < static_cast<int>(ripetizioni.size()); ++i) ripetizione_->addItem(VelQ(ripetizioni[i]));
  // The sixth entry is added only when the event already has that value, so it can be kept but not
  // picked for other events. It lands at index 5, matching its enum value.
  if (scelta == 5 && ripetizioni.size() > 5) ripetizione_->addItem(VelQ(ripetizioni[5]));
  ripetizione_->setCurrentIndex(std::clamp(scelta, 0, ripetizione_->count() - 1));
  finoAl_ = Data();
  finoAl_->setObjectName("velFinoAl");
  if (modello_.FinoAttivo) finoAl_->setDate(DaTicks(modello_.FinoAl));
  else VelCalendarioUi::SvuotaData(finoAl_);
  // The end date makes sense only for entries 1 to 4. Raccogli looks at the enabled state of the
  // field, so disabling it also drops the end date on saving.
  auto aggiornaFino = [this] {
    const int i = ripetizione_->currentIndex();
    finoAl_->setEnabled(!modello_.SoloLettura && i >= 1 && i <= 4);
  };
  connect(ripetizione_, &QComboBox::currentIndexChanged, this, aggiornaFino);
  aggiungiRiga(WTranslate::T("CampoRipetizione", "Ripetizione"),
               Riga({ripetizione_, VelUi::Testo(VelQ(WTranslate::T("FinoAl", "fino al")), 13, "VelTestoTenue"), finoAl_}));

  auto* promemoria = new QWidget;
  auto* pilaPromemoria = new QVBoxLayout(promemoria);
  pilaPromemoria->setContentsMargins(0, 0, 0, 0);
  pilaPromemoria->setSpacing(4);
  righeAvvisi_ = new QWidget;
  listaAvvisi_ = new QVBoxLayout(righeAvvisi_);
  listaAvvisi_->setContentsMargins(0, 0, 0, 0);
  listaAvvisi_->setSpacing(4);
  aggiungi_ = new QPushButton(VelQ(WTranslate::T("AggiungiPromemoria", "+ Aggiungi promemoria")));
  aggiungi_->setObjectName("velAggiungiPromemoria");
  aggiungi_->setStyleSheet(QStringLiteral("padding:3px 8px;"));
  aggiungi_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // A new reminder starts without sound, with the lead time that ProssimoAnticipo picks from the
  // rows already there.
  connect(aggiungi_, &QPushButton::clicked, this, [this] { AggiungiAvviso({ProssimoAnticipo(), false}); });
  pilaPromemoria->addWidget(righeAvvisi_);
  pilaPromemoria->addWidget(aggiungi_);
  aggiungiRiga(WTranslate::T("CampoPromemoria", "Promemoria"), promemoria);

  colori_ = new QWidget;
  colori_->setObjectName("velColori");
  // PreparaColori fetches this layout through colori_ and casts it to QHBoxLayout, so it must
  // exist, with this type, before the first call.
  new QHBoxLayout(colori_);
  aggiungiRiga(WTranslate::T("CampoColore", "Colore"), colori_);

  calendario_ = new QComboBox;
  calendario_->setObjectName("velCalendario");
  // Items follow the order of offerti_, because Raccogli uses the combo index to look up the
  // calendar there.
  for (const auto& c : offerti_) calendario_->addItem(VelQ(c.Nome), VelQ(c.Id));
  // findData gives -1 when the event's calendar is not offered; the first one is then selected.
  calendario_->setCurrentIndex(std::max(0, calendario_->findData(VelQ(modello_.Calendario))));
  aggiungiRiga(WTranslate::T("CampoCalendario", "Calendario"), calendario_);

  if (!modello_.Organizzatore.empty() || !modello_.Partecipanti.empty()) {
    std::string testo;
    if (!modello_.Organizzatore.empty())
      testo = modello_.Organizzatore + " (" + WTranslate::T("Organizzatore", "organizzatore") + ")\n";
    for (size_t i = 0; i < modello_.Partecipanti.size(); ++i)
      testo += (i ? "\n" : "") + modello_.Partecipanti[i];
    auto* p = VelUi::Testo(VelQ(testo), 12.5);
    p->setObjectName("velPartecipanti");
    p->setWordWrap(true);
    aggiungiRiga(WTranslate::T("CampoPartecipanti", "Partecipanti"), p);
  }

  note_ = new QPlainTextEdit(VelQ(modello_.Note));
  note_->setObjectName("velNote");
  VelUi::AllineaAlVerso(note_);
  note_->setFixedHeight(110);
  aggiungiRiga(WTranslate::T("CampoNote", "Note"), note_);
  pila->addLayout(griglia);

  errore_ = new QLabel;
  errore_->setTextFormat(Qt::PlainText);  // a server's or a file's words, as written
  errore_->setObjectName("velErrore");
  errore_->setFont(VelUi::Carattere(12.5));
  errore_->setWordWrap(true);
  WAva::Stato(errore_, "errore");
  errore_->hide();
  pila->addWidget(errore_);

  auto* pulsanti = new QHBoxLayout;
  pulsanti->setContentsMargins(0, 12, 0, 0);
  pulsanti->setSpacing(8);
  // Deleting needs an event that already exists and can be written.
  if (modello_.Uid && !sola) {
    auto* elimina = new QPushButton(VelQ(WTranslate::T("Elimina", "Elimina")));
    elimina->setObjectName("velElimina");
    // Push buttons in a QDialog are auto-default, so Enter in a text field could press this one;
    // the setting rules that out.
    elimina->setAutoDefault(false);
    connect(elimina, &QPushButton::clicked, this, [this] { Elimina(); });
    pulsanti->addWidget(elimina);
  }
  pulsanti->addStretch(1);
  auto* annulla = new QPushButton(VelQ(WTranslate::T("Annulla", "Annulla")));
  annulla->setObjectName("velAnnulla");
  annulla->setAutoDefault(false);
  connect(annulla, &QPushButton::clicked, this, &QDialog::reject);
  pulsanti->addWidget(annulla);
  if (!sola) {
    auto* salva = VelUi::PulsantePrincipale(VelQ(WTranslate::T("Salva", "Salva")), [this] { Salva(); });
    salva->setObjectName("velSalva");
    salva->setAutoDefault(false);
    pulsanti->addWidget(salva);
  }
  pila->addLayout(pulsanti);

  for (const auto& a : modello_.Avvisi) AggiungiAvviso(a);
  // Needed when there are no reminders: the loop above then never runs, and the empty container
  // would stay visible.
  AggiornaAvvisi();
  PreparaColori();
  AggiornaOre();
  aggiornaFino();
  connect(tuttoIlGiorno_, &QCheckBox::toggled, this, [this] { AggiornaOre(); });

  // Set after the dates are filled and before the handler is connected, so the initial setDate
  // does not move the end.
  dataPrecedente_ = Letta(dataInizio_);
  connect(dataInizio_, &QDateEdit::dateChanged, this, [this] {
    const auto nuova = Letta(dataInizio_);
    const auto fine = Letta(dataFine_);
    // Moving the start moves the end by the same number of days, which keeps the length. From 10
    // to 12 May, an end on 11 May becomes 13 May.
    if (nuova && dataPrecedente_ && fine) dataFine_->setDate(fine->addDays(dataPrecedente_->daysTo(*nuova)));
    // Updated even when the start was emptied: the next valid date then has nothing to be compared
    // with and leaves the end alone.
    dataPrecedente_ = nuova;
  });

  // Disabling a container such as righeAvvisi_ or colori_ disables its children too. The cancel
  // button is not in the list, so the window can still be closed.
  if (sola) {
    for (QWidget* w : std::initializer_list<QWidget*>{titolo_, luogo_, note_, dataInizio_, dataFine_, oraInizio_, oraFine_,
                                                      tuttoIlGiorno_, ripetizione_, finoAl_, righeAvvisi_, aggiungi_,
                                                      colori_, calendario_})
      w->setEnabled(false);
  }
  adjustSize();
  // The width is fixed by choice, while the height follows the rows actually shown.
  resize(620, sizeHint().height());
}

// The hidden times keep their text, so unticking the box brings them back as they were.
void EventoWindow::AggiornaOre() {
  oraInizio_->setVisible(!tuttoIlGiorno_->isChecked());
  oraFine_->setVisible(!tuttoIlGiorno_->isChecked());
}

// Adds one reminder row. The row widgets are the only record of the reminders until Raccogli reads
// them, and they are found again by object name, so "velAnticipo" and "velSuono" must match the
// names used there and in ProssimoAnticipo.
void EventoWindow::AggiungiAvviso(const VelAvviso& avviso) {
  auto* riga = new QWidget;
  riga->setObjectName("velAvviso");
  auto* l = new QHBoxLayout(riga);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  auto* anticipo = new QComboBox;
  anticipo->setObjectName("velAnticipo");
  anticipo->setFixedWidth(170);
  for (const auto& [testo, minuti] : Anticipi()) anticipo->addItem(VelQ(testo), minuti);
  int i = anticipo->findData(avviso.Minuti);
  // A lead time outside the offered list gets its own entry, so opening and saving an event does
  // not change it.
  if (i < 0) {
    anticipo->addItem(VelQ(Testi::Anticipo(avviso.Minuti)), avviso.Minuti);
    i = anticipo->count() - 1;
  }
  anticipo->setCurrentIndex(i);
  auto* suono = new QCheckBox(VelQ("🔔 " + WTranslate::T("ConSuono", "Con suono")));
  suono->setObjectName("velSuono");
  suono->setChecked(avviso.Suono);
  auto* togli = new QToolButton;
  togli->setObjectName("velTogli");
  togli->setText(QStringLiteral("✕"));
  togli->setStyleSheet(QStringLiteral("padding:2px 8px;"));
  const QString nome = VelQ(WTranslate::T("TogliPromemoria", "Togli questo promemoria"));
  togli->setToolTip(nome);
  togli->setAccessibleName(nome);
  // The row leaves the layout first, so that AggiornaAvvisi counts one less. Its deletion is
  // deferred because the button whose click is being handled is a child of the row; dropping the
  // parent takes it off the window at once.
  connect(togli, &QToolButton::clicked, this, [this, riga] {
    listaAvvisi_->removeWidget(riga);
    riga->deleteLater();
    riga->setParent(nullptr);
    AggiornaAvvisi();
  });
  l->addWidget(anticipo);
  l->addWidget(suono);
  l->addWidget(togli, 0, Qt::AlignVCenter);
  l->addStretch(1);
  listaAvvisi_->addWidget(riga);
  if (modello_.SoloLettura) riga->setEnabled(false);
  AggiornaAvvisi();
}

void EventoWindow::AggiornaAvvisi() {
  const int n = listaAvvisi_->count();
  // The limit of five acts only on the add button: an event that arrives with seven reminders
  // shows all seven, and the button returns once four are left.
  aggiungi_->setVisible(n < 5);
  righeAvvisi_->setVisible(n > 0);
}

// Collects the lead times already used and those on offer, and leaves the choice to
// VelCalendarioRegole.
int EventoWindow::ProssimoAnticipo() const {
  std::vector<int> righe, offerti;
  for (int i = 0; i < listaAvvisi_->count(); ++i) {
    auto* c = listaAvvisi_->itemAt(i)->widget()->findChild<QComboBox*>("velAnticipo");
    righe.push_back(c->currentIndex() >= 0 ? c->currentData().toInt() : c->itemData(0).toInt());
  }
  for (const auto& a : Anticipi()) offerti.push_back(a.second);
  return VelCalendarioRegole::ProssimoAnticipo(righe, offerti);
}

// Rebuilds the whole row of swatches from colore_. It runs at construction and after each click,
// so the mark of the chosen colour is never updated in place.
void EventoWindow::PreparaColori() {
  auto* l = static_cast<QHBoxLayout*>(colori_->layout());
  while (QLayoutItem* it = l->takeAt(0)) {
    // takeAt hands over the layout item but not its widget, so both must be released. The widget
    // goes later, because this can run inside the click of a button in that very cell.
    if (it->widget()) it->widget()->deleteLater();
    delete it;
  }
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  const QColor testo = VelTheme::Colore("VelTesto");
  // Case is ignored, so "#AABBCC" and "#aabbcc" are the same colour. An unset colour on either
  // side never matches.
  auto uguale = [this](const std::optional<std::string>& c) {
    return colore_ && c && QString::compare(VelQ(*colore_), VelQ(*c), Qt::CaseInsensitive) == 0;
  };
  auto campione = [&](const std::optional<std::string>& c, const QString& etichetta) {
    auto* b = new QPushButton;
    b->setAutoDefault(false);
    b->setProperty("velColore", c ? VelQ(*c) : QString());
    const int bordo = uguale(c) ? 3 : 1;
    if (c) {
      b->setFixedSize(26, 26);
      b->setToolTip(VelQ(*c));
      b->setStyleSheet(QStringLiteral("QPushButton{background:%1;border:%2px solid %3;border-radius:13px;}")
                           .arg(VelCalendarioUi::Colore(*c).name())
                           .arg(bordo)
                           .arg(testo.name()));
    } else {
      b->setText(etichetta);
      b->setFont(VelUi::Carattere(12));
      b->setFixedHeight(26);
      b->setStyleSheet(QStringLiteral("QPushButton{padding:0 8px;border:%1px solid %2;border-radius:4px;}")
                           .arg(bordo)
                           .arg(testo.name()));
    }
    b->setAccessibleName(VelQ(WTranslate::T("ColoreEvento", "Colore dell'evento")) + " " + etichetta);
    // Two unset values count as a match here: with no colour of its own, the event follows the
    // calendar and the first swatch is the chosen one.
    b->setProperty("velScelto", uguale(c) || (!c && !colore_));
    // c is captured by value, because the handler runs long after the variables of this function
    // are gone.
    connect(b, &QPushButton::clicked, this, [this, c] {
      colore_ = c;
      PreparaColori();
    });
    auto* cella = new QWidget;
    auto* cl = new QHBoxLayout(cella);
    cl->setContentsMargins(0, 0, 6, 4);
    cl->addWidget(b);
    l->addWidget(cella);
  };
  campione(std::nullopt, VelQ(WTranslate::T("ColoreDelCalendario", "Come il calendario")));
  bool trovato = false;
  for (auto c : VelCalendarioRegole::Tavolozza) {
    const std::string s(c);
    trovato = trovato || uguale(s);
    campione(s, VelQ(s));
  }
  // A colour outside the palette gets a swatch of its own at the end. It is there only while it is
  // the current colour: picking another one rebuilds the row without it.
  if (colore_ && !trovato) campione(colore_, VelQ(*colore_));
  l->addStretch(1);
}

// Visibility is the real state on screen, so the result is empty also while the window itself is
// not shown.
QString EventoWindow::Errore() const { return errore_->isVisible() ? errore_->text() : QString(); }

void EventoWindow::MostraErrore(const QString& testo) {
  errore_->setText(testo);
  errore_->show();
}

// Checks the fields and copies them into modello_. Every check comes before the first write, so a
// false result leaves modello_ and destinazione_ untouched, with the reason shown in the window.
bool EventoWindow::Raccogli() {
  using namespace eventowindow;
  const bool tutto = tuttoIlGiorno_->isChecked();
  // Both start at 0, so an all-day event passes the check below whatever the hidden time fields
  // contain.
  std::optional<int> da = 0, a = 0;
  if (!tutto) {
    da = VelCalendarioRegole::LeggiOra(oraInizio_->text().toStdString());
    a = VelCalendarioRegole::LeggiOra(oraFine_->text().toStdString());
  }
  const auto d1 = Letta(dataInizio_), d2 = Letta(dataFine_);
  if (!d1 || !d2 || !da || !a) {
    MostraErrore(VelQ(WTranslate::T("DataOraNonValida", "Data o ora non valida (es. 9:30).")));
    return false;
  }
  int64_t inizio = ATicks(*d1, *da), fine = ATicks(*d2, *a);
  if (tutto) {
    inizio = ATicks(*d1);
    // The exclusive end again: an all-day event on 10 May alone runs from 10 May 00:00 to 11 May
    // 00:00.
    fine = ATicks(d2->addDays(1));
  }
  // Equal start and end are accepted, so an event may have no duration.
  if (fine < inizio) {
    MostraErrore(VelQ(WTranslate::T("FinePrimaInizio", "La fine è prima dell'inizio.")));
    return false;
  }
  // Must come before the lookup below, where at(0) on an empty list would throw.
  if (offerti_.empty()) {
    MostraErrore(VelQ(WTranslate::T("NessunCalendarioScrivibile",
                        "Nessun calendario può ricevere l'evento: tutti sono di sola lettura.")));
    return false;
  }
  const VelCalendarioVista& scelto = offerti_.at(std::max(0, calendario_->currentIndex()));
  if (scelto.SoloLettura && !modello_.SoloLettura) {
    // Only a read-only calendar is left to take the event (a subscription, say): saving there
    // would be refused by the service or lost at the next refresh.
    MostraErrore(VelQ(WTranslate::T("NessunCalendarioScrivibile",
                        "Nessun calendario può ricevere l'evento: tutti sono di sola lettura.")));
    return false;
  }
  modello_.Titolo = titolo_->text().trimmed().toStdString();
  modello_.Luogo = luogo_->text().toStdString();
  modello_.Note = note_->toPlainText().toStdString();
  modello_.TuttoIlGiorno = tutto;
  modello_.Inizio = inizio;
  modello_.Fine = fine;
  // The index is the enum value, as the constructor arranged; max covers the -1 of a combo without
  // a selection.
  modello_.Ripetizione = static_cast<VelRipetizione>(std::max(0, ripetizione_->currentIndex()));
  const auto fino = Letta(finoAl_);
  modello_.FinoAttivo = finoAl_->isEnabled() && fino.has_value();
  modello_.FinoAl = modello_.FinoAttivo ? ATicks(*fino) : 0;
  // The list is rebuilt from the rows, so reminders removed on screen disappear from the event
  // too.
  modello_.Avvisi.clear();
  for (int i = 0; i < listaAvvisi_->count(); ++i) {
    QWidget* r = listaAvvisi_->itemAt(i)->widget();
    auto* c = r->findChild<QComboBox*>("velAnticipo");
    const int minuti = c->currentIndex() >= 0 ? c->currentData().toInt() : c->itemData(0).toInt();
    modello_.Avvisi.push_back({minuti, r->findChild<QCheckBox*>("velSuono")->isChecked()});
  }
  modello_.Colore = colore_;
  if (modello_.Uid) {
    // An existing event keeps its old calendar in modello_, since that is where the service has to
    // find it; the new one goes into destinazione_. With the event in A and B selected, Calendario
    // stays A and the destination is B. Choosing A again clears it.
    destinazione_ = scelto.Id != modello_.Calendario ? std::optional<std::string>(scelto.Id) : std::nullopt;
  } else {
    destinazione_.reset();
    // A new event has no place to move from, so it is simply created in the chosen calendar.
    modello_.Calendario = scelto.Id;
  }
  return true;
}

void EventoWindow::Salva() {
  // Both the button and the keyboard arrive here; the flag stops a second save while the first is
  // running.
  if (occupato_ || modello_.SoloLettura) return;
  if (!Raccogli()) return;
  // The scope is asked only for one occurrence of a series that stays in its calendar. A move
  // takes just the uid, with no occurrence, so it goes ahead with Tutte.
  if (modello_.Ricorrente && modello_.Occorrenza && !destinazione_) {
    QPointer<EventoWindow> io(this);
    ChiediAmbito(this,
                 WTranslate::T("ModificaQuale", "Vuoi cambiare solo questa occorrenza, questa e le successive, o tutte?"),
                 [io](bool confermato, VelAmbito ambito) {
                   // The window may be gone by the time the question is answered, hence the
                   // QPointer.
                   if (io && confermato) io->SalvaCon(ambito);
                 });
    return;
  }
  SalvaCon(VelAmbito::Tutte);
}

void EventoWindow::SalvaCon(VelAmbito ambito) {
  occupato_ = true;
  VelCalendario* servizio = &contesto_.Servizio;
  // The worker gets its own copy, so it never reads the window's members while the GUI thread may
  // change them.
  const VelEventoModifica copia = modello_;
  const auto destinazione = destinazione_;
  EventoWindow* io = this;  // dereferenced only while the window lives (Esegui's guard)
  VelCalendarioUi::Esegui(
      contesto_.Worker, this,
      [servizio, copia, destinazione, ambito, io]() -> std::function<void()> {
        const std::string uid = servizio->Salva(copia, ambito);
        std::optional<std::string> errore;
        // The move comes second and uses the uid returned by the save. Its failure is a returned
        // text, not a failed job: by then the changes are already saved, and the window stays open
        // with the message.
        if (destinazione) errore = servizio->SpostaInCalendario(copia.Calendario, uid, *destinazione);
        return [io, errore] {
          io->occupato_ = false;
          if (errore) io->MostraErrore(VelQ(*errore));
          else io->accept();
        };
      },
      [io](const std::string& testo) {
        // The flag is cleared on failure too, otherwise the window would refuse another attempt.
        io->occupato_ = false;
        io->MostraErrore(VelQ(testo));
      });
}

// Asks first, then deletes. For an occurrence of a series the scope question is also the
// confirmation; in the other cases a yes/no dialog is shown and the scope is Tutte.
void EventoWindow::Elimina() {
  if (occupato_ || !modello_.Uid || modello_.SoloLettura) return;
  QPointer<EventoWindow> io(this);
  auto elimina = [io](VelAmbito ambito) {
    // The answer may come after the window has been destroyed.
    if (!io) return;
    io->occupato_ = true;
    VelCalendario* servizio = &io->contesto_.Servizio;
    const VelEventoModifica m = io->modello_;
    EventoWindow* self = io;  // dereferenced only while the window lives (Esegui's guard)
    VelCalendarioUi::Esegui(
        io->contesto_.Worker, io,
        [servizio, m, ambito, self]() -> std::function<void()> {
          // The event is looked up by calendar and uid. Raccogli leaves Calendario alone for
          // existing events, so this is still the original calendar even if another was selected.
          servizio->Elimina(m.Calendario, *m.Uid, m.Occorrenza, m.OccorrenzaInizio, ambito);
          return [self] {
            self->occupato_ = false;
            self->accept();
          };
        },
        [self](const std::string& testo) {
          self->occupato_ = false;
          self->MostraErrore(VelQ(testo));
        });
  };
  if (modello_.Ricorrente && modello_.Occorrenza) {
    ChiediAmbito(this,
                 WTranslate::T("EliminaQuale", "Vuoi eliminare solo questa occorrenza, questa e le successive, o tutte?"),
                 [elimina](bool confermato, VelAmbito ambito) {
                   if (confermato) elimina(ambito);
                 });
    return;
  }
  VelConferma::Mostra(this, WTranslate::T("Elimina", "Elimina"),
                      WTranslate::Formatta(WTranslate::T("EliminaEvento", "Eliminare l'evento «{0}»?"), modello_.Titolo),
                      WTranslate::T("Elimina", "Elimina"), [elimina](bool ok) {
                        if (ok) elimina(VelAmbito::Tutte);
                      });
}

void EventoWindow::keyPressEvent(QKeyEvent* e) {
  // The closing key is tested before the sending one, and leaves through reject(), like the cancel
  // button.
  if (VelTastiQt::Premuto(VelTasti::Chiudi, *e)) {
    e->accept();
    reject();
    return;
  }
  if (VelTastiQt::Premuto(VelTasti::Invia, *e)) {
    // A read-only event has nothing to save, so the key is left unhandled.
    if (modello_.SoloLettura) {
      e->ignore();
      return;
    }
    e->accept();
    Salva();
    return;
  }
  // The remaining keys keep the usual QDialog behaviour.
  QDialog::keyPressEvent(e);
}
