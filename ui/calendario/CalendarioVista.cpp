/*
 * Shows the calendars and their events by day, week, month or agenda, with search and the calendar
 * commands. The state is one day, data_, and one view, vista_; navigation changes them and calls
 * Aggiorna, which updates the toolbar and month picker, reads the period in a worker job and has
 * Disegna swap the content. Aggiorna and Cerca share generazione_, so only the latest request
 * draws. Commands write through the service in jobs, and its Cambiato event brings a new Aggiorna.
 * The constructor reads no events: the first read comes from showEvent.
 */
#include "ui/calendario/CalendarioVista.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QTextCharFormat>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

#include "foundation/app/VelLog.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelTemaDati.h"

namespace calendariovista {

// The month picker: Saturdays and Sundays in the theme's readable red, again at each switch of
// appearance (Qt's own plain red is too light on the dark panel and too faint on the light one).
class Mese final : public QCalendarWidget {
 public:
  // No palette event is certain to follow construction, so the first colouring is done directly.
  Mese() { Colora(); }

 protected:
  void changeEvent(QEvent* e) override {
    QCalendarWidget::changeEvent(e);
    // Both events are watched because a switch of appearance can arrive as a change of this
    // widget's palette or of the application's.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) Colora();
  }

 private:
  void Colora() {
    QTextCharFormat f;
    f.setForeground(QColor(VelTemaDati::Kit(VelTheme::Scuro()).TestoErrore));
    for (Qt::DayOfWeek g : {Qt::Saturday, Qt::Sunday})
      if (weekdayTextFormat(g).foreground() != f.foreground()) setWeekdayTextFormat(g, f);
  }
};

// Rounds to the nearest millisecond instead of cutting: 1.6 ms gives 2 and 0.4 ms gives 0.
int64_t Millisecondi(std::chrono::steady_clock::duration d) {
  return std::llround(std::chrono::duration<double, std::milli>(d).count());
}

QPushButton* Pulsante(const std::string& testo, std::function<void()> clic) {
  auto* b = new QPushButton(VelQ(testo));
  // Keeps Enter from pressing the button when it sits in a dialog.
  b->setAutoDefault(false);
  WAva::OnClick(b, std::move(clic));
  return b;
}

}  // namespace calendariovista

// Starts on today, cut to its first instant, and on the view kept in the settings; without
// settings an empty name is passed and VistaDaTesto decides.
CalendarioVista::CalendarioVista(const VelContestoCalendario& contesto, QWidget* parent)
    : QWidget(parent),
      contesto_(contesto),
      periodi_(std::make_shared<VelCacheOccorrenze>(contesto.Servizio)),
      data_(VelCalendarioRegole::Giorno(contesto.AdessoLocale())),
      vista_(VelCalendarioRegole::VistaDaTesto(contesto.Impostazioni ? contesto.Impostazioni->VistaCalendario() : "")) {
  using calendariovista::Pulsante;
  // A plain widget takes no keyboard focus, and keyPressEvent would then not receive the
  // navigation keys.
  setFocusPolicy(Qt::StrongFocus);
  auto* griglia = new QGridLayout(this);
  griglia->setContentsMargins(12, 12, 12, 12);
  griglia->setHorizontalSpacing(0);
  griglia->setColumnMinimumWidth(1, 6);
  griglia->setColumnStretch(2, 1);

  // Left: new event, month picker, calendars, new and link.
  auto* sinistra = new QWidget;
  auto* pila = new QVBoxLayout(sinistra);
  pila->setContentsMargins(0, 0, 0, 0);
  pila->setSpacing(8);
  auto* nuovo = VelUi::PulsantePrincipale(VelQ(WTranslate::T("NuovoEvento", "Nuovo evento")), [this] {
    NuovoEvento(VelCalendarioRegole::InizioNuovoEvento(data_, contesto_.AdessoLocale()), false);
  });
  nuovo->setObjectName("velNuovoEvento");
  auto* rigaNuovo = new QWidget;
  auto* ln = new QHBoxLayout(rigaNuovo);
  ln->setContentsMargins(14, 4, 14, 0);
  ln->addWidget(nuovo);
  ln->addStretch(1);
  pila->addWidget(rigaNuovo);
  mini_ = new calendariovista::Mese;
  mini_->setObjectName("velMiniCalendario");
  mini_->setFirstDayOfWeek(Qt::Monday);
  mini_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  mini_->setMaximumWidth(244);
  mini_->setContentsMargins(8, 4, 8, 4);
  // The seven day columns share the picker's narrow width. A header's smallest column comes from
  // the font's height, which the interface's fallback families make tall: left to Qt, the columns
  // outgrow the view and the first weekday is scrolled out of sight.
  if (auto* giorni = mini_->findChild<QTableView*>()) {
    giorni->horizontalHeader()->setMinimumSectionSize(8);
    giorni->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Where the short weekday names do not fit a column (Arabic's are whole words), the one-letter
    // names: each column is then still told apart, not cut to "…".
    const int colonna = (mini_->maximumWidth() - 16) / 7 - 4;
    const QFontMetrics metrica(giorni->font());
    for (int g = Qt::Monday; g <= Qt::Sunday; ++g)
      if (metrica.horizontalAdvance(mini_->locale().dayName(g, QLocale::ShortFormat)) > colonna) {
        mini_->setHorizontalHeaderFormat(QCalendarWidget::SingleLetterDayNames);
        break;
      }
  }
  connect(mini_, &QCalendarWidget::selectionChanged, this, [this] {
    const QDate d = mini_->selectedDate();
    if (!d.isValid()) return;
    const int64_t t = WTempo::Ticks({d.year(), d.month(), d.day(), 0, 0, 0, 0});
    // The day already shown needs no new read.
    if (t == data_) return;
    data_ = t;
    Aggiorna();
  });
  pila->addWidget(mini_, 0, Qt::AlignHCenter);
  elenco_ = new QWidget;
  elenco_->setObjectName("velElencoCalendari");
  auto* le = new QVBoxLayout(elenco_);
  le->setContentsMargins(14, 4, 14, 8);
  le->setSpacing(4);
  pila->addWidget(elenco_);
  auto* nuovoCal = Pulsante(WTranslate::T("NuovoCalendario", "Nuovo calendario…"), [this] { NuovoCalendario(); });
  nuovoCal->setObjectName("velNuovoCalendario");
  auto* collega = Pulsante(WTranslate::T("CollegaCalendarioPulsante", "Collega un calendario…"), [this] {
    if (QWidget* w = Finestra(); w && contesto_.CollegaCalendario) contesto_.CollegaCalendario(w);
  });
  collega->setObjectName("velCollegaCalendario");
  for (QWidget* b : {static_cast<QWidget*>(nuovoCal), static_cast<QWidget*>(collega)}) {
    auto* r = new QWidget;
    auto* l = new QHBoxLayout(r);
    l->setContentsMargins(14, 0, 14, 0);
    l->addWidget(b);
    pila->addWidget(r);
  }
  pila->addStretch(1);
  auto* scorri = new QScrollArea;
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  scorri->setWidget(sinistra);
  auto* pannelloSx = VelUi::Pannello(VelQ(WTranslate::T("PannelloCalendari", "CALENDARI")), scorri);
  pannelloSx->setFixedWidth(260);
  griglia->addWidget(pannelloSx, 0, 0);

  // Right: the toolbar over the content.
  auto* destra = new QWidget;
  auto* dl = new QVBoxLayout(destra);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->setSpacing(0);
  auto* barra = new QWidget;
  auto* bl = new QHBoxLayout(barra);
  bl->setContentsMargins(12, 0, 12, 8);
  bl->setSpacing(6);
  auto* oggi = Pulsante(WTranslate::T("Oggi", "Oggi"), [this] { VaiAOggi(); });
  oggi->setObjectName("velOggi");
  // Each arrow points to its own side: the bar is mirrored in a right-to-left interface, where
  // going back sits at the right.
  const bool daDestra = QGuiApplication::layoutDirection() == Qt::RightToLeft;
  auto* indietro = Pulsante(daDestra ? "▶" : "◀", [this] { Sposta(-1); });
  indietro->setObjectName("velIndietro");
  auto* avanti = Pulsante(daDestra ? "◀" : "▶", [this] { Sposta(1); });
  avanti->setObjectName("velAvanti");
  // One glyph each: narrow, so that the period's title has the room.
  for (auto* b : {indietro, avanti}) b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 28);
  titolo_ = VelUi::Testo({}, 18, "VelTesto", 600);
  titolo_->setObjectName("velTitoloPeriodo");
  titolo_->setContentsMargins(12, 0, 12, 0);
  bl->addWidget(oggi);
  bl->addWidget(indietro);
  bl->addWidget(avanti);
  bl->addWidget(titolo_, 1, Qt::AlignVCenter);
  const std::pair<VelVistaCalendario, WTesto> viste[] = {
      {VelVistaCalendario::Giorno, WTesto{"VistaGiorno", "Giorno"}},
      {VelVistaCalendario::Settimana, WTesto{"VistaSettimana", "Settimana"}},
      {VelVistaCalendario::Mese, WTesto{"VistaMese", "Mese"}},
      {VelVistaCalendario::Agenda, WTesto{"VistaAgenda", "Agenda"}},
  };
  auto* gruppo = new QWidget;
  auto* gl = new QHBoxLayout(gruppo);
  gl->setContentsMargins(0, 0, 0, 0);
  gl->setSpacing(4);
  for (const auto& [v, t] : viste) {
    // The view is copied into the handler under its own name, as the loop variable is gone by the
    // time of a click. The same pair goes into pulsanti_, from which Aggiorna sets the chosen
    // button in bold.
    auto* b = Pulsante(WTranslate::T(t.Chiave, t.Italiano), [this, v = v] { ScegliVista(v); });
    b->setObjectName(QStringLiteral("velVista%1").arg(static_cast<int>(v)));
    gl->addWidget(b);
    pulsanti_.emplace_back(v, b);
  }
  bl->addWidget(gruppo);
  dl->addWidget(barra);
  auto* ospite = new QWidget;
  ospite_ = new QVBoxLayout(ospite);
  ospite_->setContentsMargins(0, 0, 0, 0);
  dl->addWidget(ospite, 1);
  griglia->addWidget(VelUi::Pannello(VelQ(WTranslate::T("SchedaCalendario", "Calendario")), destra), 0, 2);

  // A change may be raised on any thread: only a refresh is posted.
  auto guardia = std::make_shared<QPointer<CalendarioVista>>(this);
  iscrizione_ = contesto_.Servizio.Cambiato.Iscrivi([guardia] {
    VelPosterUi::Posta(
        [guardia] {
          if (*guardia) (*guardia)->Aggiorna();
        },
        Qt::NormalEventPriority);
  });
}

// Ends the subscription, which would otherwise outlive the view in the service.
CalendarioVista::~CalendarioVista() { contesto_.Servizio.Cambiato.Cancella(iscrizione_); }

// Gives the window that can own a dialog, or null while the view stands alone; the rename, delete
// and new-calendar commands then stop without asking.
QWidget* CalendarioVista::Finestra() {
  QWidget* w = window();
  return w && w != this && w->isWindow() ? w : nullptr;
}

QString CalendarioVista::Titolo() const { return titolo_->text(); }

// Sets the day without reading or drawing; the new period appears at the next Aggiorna, for
// example when the view is shown.
void CalendarioVista::ImpostaData(int64_t giorno) { data_ = VelCalendarioRegole::Giorno(giorno); }

void CalendarioVista::Sposta(int direzione) {
  data_ = VelCalendarioRegole::Sposta(vista_, data_, direzione);
  Aggiorna();
}

void CalendarioVista::VaiAOggi() {
  data_ = VelCalendarioRegole::Giorno(contesto_.AdessoLocale());
  Aggiorna();
}

void CalendarioVista::ScegliVista(VelVistaCalendario vista) {
  vista_ = vista;
  const std::string nome = VelCalendarioRegole::NomeVista(vista);
  // The setting is written only when it differs, so pressing the current view's button again does
  // not touch the settings.
  if (contesto_.Impostazioni && contesto_.Impostazioni->VistaCalendario() != nome)
    contesto_.Impostazioni->ImpostaVistaCalendario(nome);
  Aggiorna();
}

void CalendarioVista::MostraGiorno(int64_t giorno) {
  data_ = VelCalendarioRegole::Giorno(giorno);
  // Unlike ScegliVista, this leaves the saved view alone: jumping to a day does not change the
  // view the next start opens with.
  vista_ = VelVistaCalendario::Giorno;
  Aggiorna();
}

void CalendarioVista::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Reads at each showing, so the first one fills the view and later ones catch up with a day set
  // by ImpostaData meanwhile.
  Aggiorna();
}

void CalendarioVista::keyPressEvent(QKeyEvent* e) {
  if (VelTastiQt::Premuto(VelTasti::Precedente, *e)) Sposta(-1);
  else if (VelTastiQt::Premuto(VelTasti::Successivo, *e)) Sposta(1);
  else if (VelTastiQt::Premuto(VelTasti::Oggi, *e)) VaiAOggi();
  else return QWidget::keyPressEvent(e);
  e->accept();
}

// Takes over the new content and drops the old one, so the host layout holds one widget at a time.
void CalendarioVista::Disegna(QWidget* nuovo) {
  if (contenuto_) {
    ospite_->removeWidget(contenuto_);
    contenuto_->hide();
    // The redraw can be started by an event inside the old content, so it is hidden now and
    // deleted later from the event loop.
    contenuto_->deleteLater();
  }
  contenuto_ = nuovo;
  ospite_->addWidget(nuovo);
  ++disegnate_;
}

void CalendarioVista::Aggiorna() {
  // Taken before anything else: from here on, any read or search still running is outdated and
  // will not draw.
  const uint32_t numero = ++generazione_;
  const auto [inizio, fine] = Intervallo();
  for (auto& [v, b] : pulsanti_) b->setFont(VelUi::Carattere(13, v == vista_ ? 700 : 400));
  titolo_->setText(VelQ(VelCalendarioRegole::TitoloPeriodo(vista_, data_)));
  const QDate d = VelCalendarioUi::DaTicks(data_);
  if (mini_->selectedDate() != d) {
    // The picker follows data_ here; without the blocker this would come back through
    // selectionChanged as if the user had picked the day.
    const QSignalBlocker blocco(mini_);
    mini_->setSelectedDate(d);
    mini_->setCurrentPage(d.year(), d.month());
  }
  VelCalendario* servizio = &contesto_.Servizio;
  const auto creata = std::chrono::steady_clock::now();
  CalendarioVista* self = this;
  VelCalendarioUi::Esegui(
      contesto_.Worker, this,
      [=, a = inizio, b = fine, periodi = periodi_]() -> std::function<void()> {
        const auto letturaInizio = std::chrono::steady_clock::now();
        auto calendari = servizio->Calendari();
        auto righe = periodi->Leggi(a, b);
        const auto letturaFine = std::chrono::steady_clock::now();
        return [=] {
          // Waiting runs from the request to the start of the job, reading from there to its end,
          // which tells a busy worker from a slow read. A wait of 450 ms and a read of 80 make 530
          // and are logged.
          const int64_t attesa = calendariovista::Millisecondi(letturaInizio - creata);
          const int64_t lettura = calendariovista::Millisecondi(letturaFine - letturaInizio);
          if (attesa + lettura > 500)
            VelLog::Info("calendario lento: attesa " + std::to_string(attesa) + " ms, lettura " +
                         std::to_string(lettura) + " ms");
          // Placed after the timing, so slow reads are logged even when their result is dropped.
          if (numero != self->generazione_) return;
          self->MostraCalendari(calendari);
          // The view can be read now, not copied earlier: the methods that change vista_ call
          // Aggiorna, so an equal generation means the same view. Day and week share Ore and
          // differ in the number of columns, 1 or 7.
          switch (self->vista_) {
            case VelVistaCalendario::Mese:
              self->Disegna(self->Mese(a, righe));
              break;
            case VelVistaCalendario::Agenda:
              self->Disegna(self->Agenda(a, righe));
              break;
            case VelVistaCalendario::Giorno:
              self->Disegna(self->Ore(a, 1, righe));
              break;
            case VelVistaCalendario::Settimana:
              self->Disegna(self->Ore(a, 7, righe));
              break;
          }
          // Started only after drawing, so the neighbouring periods are worked out from what is on
          // screen.
          self->LeggiAvanti();
        };
      },
      [](const std::string& testo) { VelLog::Info("calendario: lettura non riuscita: " + testo); }, 1);
}

void CalendarioVista::LeggiAvanti() {
  // The periods one step back and one step ahead, as prefetching: the user's own reads go first.
  for (int passo : {1, -1}) {
    const auto [a, b] = VelCalendarioRegole::Intervallo(vista_, VelCalendarioRegole::Sposta(vista_, data_, passo));
    // A period already in the cache costs no job, so stepping on by one usually leaves a single
    // new period to read.
    if (periodi_->Presente(a, b)) continue;
    // A prefetch that cannot start is only logged: the period is then read when the user gets
    // there. The job captures the cache and not the view.
    try {
      (void)contesto_.Worker.Run(2, [periodi = periodi_, a = a, b = b] { (void)periodi->Leggi(a, b); });
    } catch (const std::exception& e) {
      VelLog::Info(std::string("calendario: lettura anticipata non avviata: ") + e.what());
    }
  }
}

// Blank text leaves the search and brings the period back.
void CalendarioVista::Cerca(const std::string& testo) {
  const QString t = VelQ(testo).trimmed();
  if (t.isEmpty()) {
    Aggiorna();
    return;
  }
  // Counting in the same generation as Aggiorna keeps a late period read from covering the
  // results, and a late search from covering a period chosen after it.
  const uint32_t numero = ++generazione_;
  VelCalendario* servizio = &contesto_.Servizio;
  CalendarioVista* self = this;
  VelCalendarioUi::Esegui(contesto_.Worker, this, [=, q = t.toStdString()]() -> std::function<void()> {
    auto righe = servizio->Cerca(q, 200);
    return [=] {
      if (numero != self->generazione_) return;
      self->titolo_->setText(VelQ(WTranslate::T("RisultatiRicerca", "risultati della ricerca") + ": " +
                                  std::to_string(righe.size())));
      self->Disegna(self->Risultati(righe));
    };
  });
}

// Rebuilds the list of calendars from the rows just read; the old row widgets are hidden at once
// and deleted later, as one of them may be handling the click that led here.
void CalendarioVista::MostraCalendari(const std::vector<VelCalendarioVista>& righe) {
  auto* l = static_cast<QVBoxLayout*>(elenco_->layout());
  while (QLayoutItem* it = l->takeAt(0)) {
    if (it->widget()) {
      it->widget()->hide();
      it->widget()->deleteLater();
    }
    delete it;
  }
  for (const auto& c : righe) {
    auto* riga = new QWidget;
    riga->setObjectName("velCalendario");
    riga->setProperty("velId", VelQ(c.Id));
    auto* rl = new QHBoxLayout(riga);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(0);
    auto* spunta = new QCheckBox;
    spunta->setObjectName("velVisibile");
    // Set before the connection is made, so filling the box does not write the visibility back.
    spunta->setChecked(c.Visibile);
    // The id is copied because c refers to a row of the caller's vector, which does not outlast
    // the drawing.
    connect(spunta, &QCheckBox::toggled, this, [this, id = c.Id](bool v) { ImpostaVisibile(id, v); });
    rl->addWidget(spunta);
    auto* contenuto = new QWidget;
    auto* cl = new QHBoxLayout(contenuto);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(0);
    auto* pallino = VelCalendarioUi::Pallino(VelCalendarioUi::Colore(c.Colore));
    pallino->setContentsMargins(0, 0, 6, 0);
    cl->addWidget(pallino, 0, Qt::AlignVCenter);
    cl->addSpacing(6);
    std::string nome = c.Nome;
    if (c.SoloLettura) nome += "  (" + WTranslate::T("SolaLettura", "sola lettura") + ")";
    auto* etichetta = VelUi::Testo(VelQ(nome), 13);
    etichetta->setObjectName("velNome");
    cl->addWidget(etichetta);
    std::string suggerimento;
    // The tooltip starts with the kind of calendar and its address. A problem replaces that text,
    // while notices are added below it, each on its own line.
    if (c.Tipo == VelTipoCalendario::Abbonamento) suggerimento = "Abbonamento · " + c.Url.value_or("");
    else if (c.Tipo == VelTipoCalendario::CalDav) suggerimento = "CalDAV · " + c.Url.value_or("");
    else if (c.Tipo == VelTipoCalendario::Graph) suggerimento = "Microsoft 365";
    if (c.Problema && !c.Problema->empty()) {
      auto* avviso = new QLabel(QStringLiteral("⚠"));
      avviso->setObjectName("velProblema");
      WAva::Stato(avviso, "avviso");
      avviso->setContentsMargins(6, 0, 0, 0);
      cl->addWidget(avviso, 0, Qt::AlignVCenter);
      suggerimento = WTranslate::Formatta(
          WTranslate::T("ProblemaSincronizzazione", "Problema di sincronizzazione: {0}"), *c.Problema);
    }
    if (!c.Avvisi.empty()) {
      // Series that cannot be shown, own versions kept after a conflict: named beside the calendar.
      if (!c.Problema || c.Problema->empty()) {
        auto* avviso = new QLabel(QStringLiteral("⚠"));
        avviso->setObjectName("velAvvisi");
        WAva::Stato(avviso, "avviso");
        avviso->setContentsMargins(6, 0, 0, 0);
        cl->addWidget(avviso, 0, Qt::AlignVCenter);
      }
      for (const auto& a : c.Avvisi) suggerimento += (suggerimento.empty() ? "" : "\n") + a;
    }
    contenuto->setToolTip(VelQ(suggerimento));
    cl->addStretch(1);
    rl->addWidget(contenuto, 1);
    riga->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(riga, &QWidget::customContextMenuRequested, this, [this, riga, c](const QPoint& p) {
      // The menu is opened without waiting and deletes itself on closing; as a child of the row it
      // also goes when the list is rebuilt. Its actions use a copy of the calendar as it was
      // drawn.
      auto* menu = new QMenu(riga);
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->addAction(VelQ(WTranslate::T("RinominaCartella", "Rinomina…")), this, [this, c] { RinominaCalendario(c); });
      menu->addAction(VelQ(WTranslate::T("Elimina", "Elimina")), this, [this, c] { EliminaCalendario(c); });
      menu->popup(riga->mapToGlobal(p));
    });
    l->addWidget(riga);
  }
  // Kept for NuovoCalendario, which chooses the next colour from it.
  righeCalendari_ = static_cast<int>(righe.size());
}

// Passes a value only for the visibility and leaves the others empty. The job returns nothing to
// draw, because the redraw comes through Cambiato.
void CalendarioVista::ImpostaVisibile(const std::string& id, bool visibile) {
  VelCalendario* s = &contesto_.Servizio;
  VelCalendarioUi::Esegui(contesto_.Worker, this, [s, id, visibile]() -> std::function<void()> {
    s->Imposta(id, visibile, std::nullopt, std::nullopt);
    return {};
  });
}

void CalendarioVista::RinominaCalendario(const VelCalendarioVista& c) {
  QWidget* w = Finestra();
  if (!w) return;
  const std::string rinomina = WTranslate::T("Rinomina", "Rinomina");
  // The answer arrives later, so the id is copied for it; an empty answer means the question was
  // cancelled and nothing is written.
  VelDomanda::Chiedi(w, rinomina, WTranslate::T("NomeCalendario", "Nome del calendario"), c.Nome, rinomina, {},
                     [this, id = c.Id](std::optional<std::string> nome) {
                       if (!nome) return;
                       VelCalendario* s = &contesto_.Servizio;
                       VelCalendarioUi::Esegui(contesto_.Worker, this, [s, id, n = *nome]() -> std::function<void()> {
                         s->Imposta(id, std::nullopt, std::nullopt, n);
                         return {};
                       });
                     });
}

void CalendarioVista::EliminaCalendario(const VelCalendarioVista& c) {
  QWidget* w = Finestra();
  if (!w) return;
  const std::string elimina = WTranslate::T("Elimina", "Elimina");
  // The service is called only from the answer, and only when it is yes; the window is needed as
  // owner, so without one nothing is deleted.
  VelConferma::Mostra(
      w, elimina,
      WTranslate::Formatta(WTranslate::T("EliminaCalendarioTesto",
                                         "Il calendario «{0}» verrà eliminato con tutti i suoi eventi. Continuare?"),
                           c.Nome),
      elimina, [this, id = c.Id](bool ok) {
        if (!ok) return;
        VelCalendario* s = &contesto_.Servizio;
        VelCalendarioUi::Esegui(contesto_.Worker, this, [s, id]() -> std::function<void()> {
          s->EliminaCalendario(id);
          return {};
        });
      });
}

void CalendarioVista::NuovoCalendario() {
  QWidget* w = Finestra();
  if (!w) return;
  // The button's text serves as the title without its final dots: "Nuovo calendario…" becomes
  // "Nuovo calendario".
  QString titolo = VelQ(WTranslate::T("NuovoCalendario", "Nuovo calendario…"));
  while (titolo.endsWith(QChar(0x2026))) titolo.chop(1);
  VelDomanda::Chiedi(w, titolo.toStdString(), WTranslate::T("NomeCalendario", "Nome del calendario"), "",
                     WTranslate::T("Crea", "Crea"), {}, [this](std::optional<std::string> nome) {
                       if (!nome) return;
                       // Goes round the palette by the number of calendars last drawn: with 3 the
                       // colour at index 3 is used, with 8 it starts again at 0. The palette must
                       // keep at least eight entries.
                       const std::string colore(VelCalendarioRegole::Tavolozza[righeCalendari_ % 8]);
                       VelCalendario* s = &contesto_.Servizio;
                       VelCalendarioUi::Esegui(contesto_.Worker, this, [s, n = *nome, colore]() -> std::function<void()> {
                         (void)s->CreaCalendario(n, colore);
                         return {};
                       });
                     });
}

void CalendarioVista::NuovoEvento(int64_t inizio, bool tuttoIlGiorno) {
  // The editor receives a function that prepares the record from the service it is given; that
  // function captures only values, not the view.
  EventoWindow::ApriAsync(
      Finestra(), contesto_,
      [inizio, tuttoIlGiorno](VelCalendario& s) -> std::optional<VelEventoModifica> {
        const auto calendari = s.Calendari();
        // A visible writable calendar, else any writable one; with none the record keeps the
        // first calendar and the editor refuses to save into it.
        std::string id = calendari.empty() ? std::string() : calendari.front().Id;
        if (auto scelto = EventoWindow::CalendarioPerNuovo(calendari)) id = *scelto;
        return s.Nuovo(id, inizio, false, 0, tuttoIlGiorno);
      },
      EditorAperto);
}

void CalendarioVista::Apri(const VelOccorrenza& o) {
  EventoWindow::ApriAsync(
      Finestra(), contesto_,
      [o](VelCalendario& s) { return s.PerModifica(o.Calendario, o.Uid, o.Ricorrente, o.Ricorrente ? o.Originale : 0); },
      EditorAperto);
}

// Moves an event by the given shift. The work sits in one lambda because it starts either at once,
// for a single event, or after the question about the series.
void CalendarioVista::SpostaEvento(const VelOccorrenza& o, int64_t spostamento) {
  auto sposta = [this, o, spostamento](VelAmbito ambito) {
    VelCalendario* s = &contesto_.Servizio;
    CalendarioVista* self = this;
    VelCalendarioUi::Esegui(
        contesto_.Worker, this,
        [s, o, spostamento, ambito, self]() -> std::function<void()> {
          auto errore = s->Sposta(o, spostamento, ambito);
          // Redraws whether the move worked or not: after a refusal the event is shown again where
          // the service has it. The message needs a window, the redraw does not.
          return [self, errore] {
            if (errore)
              if (QWidget* w = self->Finestra())
                VelConferma::Mostra(w, WTranslate::T("CampoCalendario", "Calendario"), *errore, std::nullopt, {});
            self->Aggiorna();
          };
        },
        [self](const std::string& testo) {
          if (QWidget* w = self->Finestra())
            VelConferma::Mostra(w, WTranslate::T("CampoCalendario", "Calendario"), testo, std::nullopt, {});
          self->Aggiorna();
        });
  };
  if (!o.Ricorrente) {
    sposta(VelAmbito::SoloQuesta);
    return;
  }
  QWidget* w = Finestra();
  // Without a window the question cannot be put, and the series is left as it is.
  if (!w) return;
  EventoWindow::ChiediAmbito(w, WTranslate::T("SpostaQuale", "Spostare solo questo evento o tutta la serie?"),
                             [sposta, g = QPointer<CalendarioVista>(this)](bool ok, VelAmbito ambito) {
                               if (ok && g) sposta(ambito);
                             });
}
