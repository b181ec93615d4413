/*
 * Builds the main window and ties its parts together: a dark header with tabs, actions and search,
 * a stack of views, and a status line. The constructor assembles them first, then sets up
 * commands, timers and the settings subscription; the first show event posts the start-up, so
 * loading begins after the window appears. Services come from App's static members and the other
 * windows from hooks in Finestre; either can be empty, and the actions test for that and do
 * nothing. Tab changes meet in MostraVista, which keeps the view, the highlighted tab and the
 * search hint in agreement. Status texts arrive through Stato or StatoRiferito, and the list of
 * failures in force decides which one stays in view.
 */
#include "ui/principale/MainWindow.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelIcone.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelTasti.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/AboutWindow.h"

namespace mainwindow_detail {

// Single-colour icon paths on a 24-unit square.
constexpr const char* kMatita = "M20.71,7.04C21.1,6.65 21.1,6 20.71,5.63L18.37,3.29C18,2.9 17.35,2.9 16.96,3.29L15.12,5.12L18.87,8.87M3,17.25V21H6.75L17.81,9.93L14.06,6.18L3,17.25Z";
constexpr const char* kRicarica = "M17.65,6.35C16.2,4.9 14.21,4 12,4A8,8 0 0,0 4,12A8,8 0 0,0 12,20C15.73,20 18.84,17.45 19.73,14H17.65C16.83,16.33 14.61,18 12,18A6,6 0 0,1 6,12A6,6 0 0,1 12,6C13.66,6 15.14,6.69 16.22,7.78L13,11H20V4L17.65,6.35Z";
constexpr const char* kContrasto = "M12,2A10,10 0 0,0 2,12A10,10 0 0,0 12,22A10,10 0 0,0 22,12A10,10 0 0,0 12,2M12,4A8,8 0 0,1 20,12A8,8 0 0,1 12,20V4Z";
constexpr const char* kChiave = "M22.7,19L13.6,9.9C14.5,7.6 14,4.9 12.1,3C10.1,1 7.1,0.6 4.7,1.7L9,6L6,9L1.6,4.7C0.4,7.1 0.9,10.1 2.9,12.1C4.8,14 7.5,14.5 9.8,13.6L18.9,22.7C19.3,23.1 19.9,23.1 20.3,22.7L22.6,20.4C23.1,20 23.1,19.3 22.7,19Z";
constexpr const char* kIngranaggio = "M12,15.5A3.5,3.5 0 0,1 8.5,12A3.5,3.5 0 0,1 12,8.5A3.5,3.5 0 0,1 15.5,12A3.5,3.5 0 0,1 12,15.5M19.43,12.97C19.47,12.65 19.5,12.33 19.5,12C19.5,11.67 19.47,11.34 19.43,11L21.54,9.37C21.73,9.22 21.78,8.95 21.66,8.73L19.66,5.27C19.54,5.05 19.27,4.96 19.05,5.05L16.56,6.05C16.04,5.66 15.5,5.32 14.87,5.07L14.5,2.42C14.46,2.18 14.25,2 14,2H10C9.75,2 9.54,2.18 9.5,2.42L9.13,5.07C8.5,5.32 7.96,5.66 7.44,6.05L4.95,5.05C4.73,4.96 4.46,5.05 4.34,5.27L2.34,8.73C2.21,8.95 2.27,9.22 2.46,9.37L4.57,11C4.53,11.34 4.5,11.67 4.5,12C4.5,12.33 4.53,12.65 4.57,12.97L2.46,14.63C2.27,14.78 2.21,15.05 2.34,15.27L4.34,18.73C4.46,18.95 4.73,19.03 4.95,18.95L7.44,17.94C7.96,18.34 8.5,18.68 9.13,18.93L9.5,21.58C9.54,21.82 9.75,22 10,22H14C14.25,22 14.46,21.82 14.5,21.58L14.87,18.93C15.5,18.67 16.04,18.34 16.56,17.94L19.05,18.95C19.27,19.03 19.54,18.95 19.66,18.73L21.66,15.27C21.78,15.05 21.73,14.78 21.54,14.63L19.43,12.97Z";
constexpr const char* kDomanda = "M10,19H13V22H10V19M12,2C17.35,2.22 19.68,7.62 16.5,11.67C15.67,12.67 14.33,13.33 13.67,14.17C13,15 13,16 13,17H10C10,15.33 10,13.92 10.67,12.92C11.33,11.92 12.67,11.33 13.5,10.67C15.92,8.43 15.32,5.26 12,5A3,3 0 0,0 9,8H6A6,6 0 0,1 12,2Z";
constexpr const char* kLente = "M9.5,3A6.5,6.5 0 0,1 16,9.5C16,11.11 15.41,12.59 14.44,13.73L14.71,14H15.5L20.5,19L19,20.5L14,15.5V14.71L13.73,14.44C12.59,15.41 11.11,16 9.5,16A6.5,6.5 0 0,1 3,9.5A6.5,6.5 0 0,1 9.5,3M9.5,5C7,5 5,7 5,9.5C5,12 7,14 9.5,14C12,14 14,12 14,9.5C14,7 12,5 9.5,5Z";
constexpr const char* kStellaVuota =
    "M12,15.39L8.24,17.66L9.23,13.38L5.91,10.5L10.29,10.13L12,6.09L13.71,10.13L18.09,10.5L14.77,13.38L15.76,17.66M22,"
    "9.24L14.81,8.62L12,2L9.19,8.62L2,9.24L7.45,13.97L5.82,21L12,17.27L18.18,21L16.54,13.97L22,9.24Z";
constexpr const char* kMollettaIntestazione =
    "M16.5,6V17.5A4,4 0 0,1 12.5,21.5A4,4 0 0,1 8.5,17.5V5A2.5,2.5 0 0,1 11,2.5A2.5,2.5 0 0,1 13.5,5V15.5A1,1 0 0,1 "
    "12.5,16.5A1,1 0 0,1 11.5,15.5V6H10V15.5A2.5,2.5 0 0,0 12.5,18A2.5,2.5 0 0,0 15,15.5V5A4,4 0 0,0 11,1A4,4 0 0,0 "
    "7,5V17.5A5.5,5.5 0 0,0 12.5,23A5.5,5.5 0 0,0 18,17.5V6H16.5Z";


// A widget that runs an action on a left press (tab headers, sortable column headers).
class PremiFiltro final : public QObject {
 public:
  // VelPremi passes the watched widget as parent, so Qt deletes the filter, and whatever the
  // action captured, together with that widget.
  PremiFiltro(QObject* padre, std::function<void()> azione) : QObject(padre), azione_(std::move(azione)) {}
  // The action runs on the press, not on the release. Returning true consumes the press, so the
  // widget and its parents do not see it; other buttons and event types pass through untouched.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() != Qt::LeftButton) return false;
      azione_();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> azione_;
};

// Runs an action after each resize of the widget it watches.
class RidimensionaFiltro final : public QObject {
 public:
  RidimensionaFiltro(QObject* padre, std::function<void()> azione) : QObject(padre), azione_(std::move(azione)) {}
  // A widget already has its new size when the Resize event arrives, so the action can read
  // width(). Returning false leaves the event to the widget and its layout, which still have to
  // place the children.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) azione_();
    return false;
  }

 private:
  std::function<void()> azione_;
};

}  // namespace mainwindow_detail


// Makes a plain widget clickable with the left button. Call it once per widget: a second call adds
// a second filter, and Qt asks the newest first, so that one would consume the press and the
// earlier action would no longer run.
void VelPremi(QWidget* w, std::function<void()> azione) {
  w->setCursor(Qt::PointingHandCursor);
  w->installEventFilter(new mainwindow_detail::PremiFiltro(w, std::move(azione)));
}

// The order of construction matters: the stack has to exist before the mail view that is parented
// to it, and the header's actions may name views not made yet because they run later, on a click.
MainWindow::MainWindow(QWidget* padre) : QWidget(padre) {
  using namespace mainwindow_detail;
  // Closing just hides the window by default. Whoever creates it and wants it deleted on close
  // turns the attribute on, as the program's first window is meant to do.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(QStringLiteral("Velastro ") + VelQ(VelInfo::Leggibile(VelInfo::Versione())));
  setWindowIcon(VelUi::Icona());
  resize(1280, 800);
  setMinimumSize(900, 560);
  WAva::Resource(this, WAvaRuolo::Sfondo, "VelSfondo");
  avanzamento_ = std::make_shared<UltimoAvanzamento>();
  batcher_ = std::make_unique<VelUiBatcher>(VelPosterUi::Batcher());

  auto* radice = new QVBoxLayout(this);
  radice->setContentsMargins(0, 0, 0, 0);
  radice->setSpacing(0);
  radice->addWidget(Intestazione());
  // Made inside the window, so that the mail view's widgets are given the window's style once, when
  // each part joins, rather than again for every container an unparented part passes through.
  contenuto_ = new QStackedWidget(this);
  // VistaPosta parents its page to contenuto_, so this cannot move above the creation of the
  // stack.
  vistaPosta_ = VistaPosta();
  // The first page added to a stack becomes its current one, which agrees with Intestazione
  // marking tab 0 as active.
  contenuto_->addWidget(vistaPosta_);
  radice->addWidget(contenuto_, 1);
  radice->addWidget(BarraStato());
  VelUi::Ricorda(this, "principale", App::StatoUi);
  // Mail commands, undo, the list menu, drag and the search box.
  IniziaComandi();

  // The timers get their intervals here without being started. 300,000 ms is five minutes between
  // timed fetches, and Richiesta::Orario marks such a fetch apart from one asked for with the
  // button or the key.
  timerRicevi_.setInterval(300'000);
  QObject::connect(&timerRicevi_, &QTimer::timeout, [] { Ricevi(Richiesta::Orario); });
  timerPromemoria_.setInterval(30'000);
  QObject::connect(&timerPromemoria_, &QTimer::timeout, [this] { ControllaPromemoria(); });
  // Calling start() on a single-shot timer that is running begins its wait again, so several
  // starts in quick succession end in one job, two seconds after the last of them.
  timerAzioni_.setInterval(2'000);
  timerAzioni_.setSingleShot(true);
  QObject::connect(&timerAzioni_, &QTimer::timeout, [] {
    // The job holds its own copy of the shared pointer, so the mail engine stays alive until the
    // job ends even if App::Posta is cleared meanwhile. Once the runner has been closed at
    // shut-down it refuses new jobs, and that refusal is swallowed because there is nobody left to
    // tell.
    if (auto p = App::Posta)
      try {
        (void)App::Worker().Run(3, [p](std::stop_token st) { p->InviaAzioniAsync(st); });
      } catch (const WGiaChiuso&) {
      }
  });
  timerAnnulla_.setInterval(12'000);
  timerAnnulla_.setSingleShot(true);
  QObject::connect(&timerAnnulla_, &QTimer::timeout, [this] {
    if (annulla_) annulla_->hide();
  });

  // Settings changes reach the window on the interface thread.
  QPointer<MainWindow> io(this);
  // The handler runs on whichever thread changed the setting, so it does not touch the widgets: it
  // posts to the interface thread. The key is copied into the posted function because the
  // reference ends with this call.
  const auto id = App::Settings().Cambiata.Iscrivi([io](const std::string& chiave) {
    VelPosterUi::Posta(
        [io, chiave] {
          // The window can be destroyed between the post and its run. Both happen on the interface
          // thread, so a pointer that is set here stays valid for the rest of the function.
          if (!io) return;
          if (chiave == "Disposizione") io->ApplicaDisposizione();
          if (chiave == "Etichette") {
            // The mail engine receives the new label definitions first, then the row delegate and
            // the folders are refreshed.
            if (App::Posta) App::Posta->ImpostaEtichette(App::Settings().Etichette());
            if (io->delegato_) io->delegato_->AggiornaEtichette();
            io->AggiornaCartelle(true);
          }
          // Runs for any key, including the two handled above.
          io->ApplicaImpostazioni();
        },
        0);
  });
  // The settings object is process-wide and outlives the window, so the subscription has to be
  // taken back; the destructor runs this list.
  disiscrivi_.push_back([id] { App::Settings().Cambiata.Cancella(id); });
  PreparaGiri();  // outgoing controls, notices, reminders, updates
}

// The subscriptions are cancelled before the members go away. Functions already posted by them can
// still run later and find their QPointer null.
MainWindow::~MainWindow() {
  for (auto& d : disiscrivi_) d();
}

// Lays out one row: logo, tabs, actions, search box, then the round of buttons on the far side.
// The frame is returned without a parent, and adding it to the window's layout gives it one.
QWidget* MainWindow::Intestazione() {
  using namespace mainwindow_detail;
  auto* fondo = new QFrame;
  fondo->setObjectName("velTestata");
  // The header is always dark, whatever the theme.
  fondo->setStyleSheet(QStringLiteral("#velTestata{background:%1;border:none;border-bottom:1px solid qlineargradient("
                                      "x1:0,y1:0,x2:1,y2:0,stop:0 #7F77DD,stop:1 #00FFF0);}"
                                      "#velTestata QLabel{color:#FFFFFF;background:transparent;}")
                           .arg(VelTheme::Notte.name()));
  auto* griglia = new QHBoxLayout(fondo);
  griglia->setContentsMargins(16, 7, 16, 7);
  griglia->setSpacing(0);

  auto* logo = new QHBoxLayout;
  logo->setSpacing(8);
  auto* icona = new QLabel;
  // A picture that cannot be loaded leaves the label empty instead of stopping the whole window
  // from being built.
  try {
    icona->setPixmap(VelUi::Immagine("velastro-icon-64.png").scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  } catch (const WErrore&) {
  }
  logo->addWidget(icona, 0, Qt::AlignVCenter);
  auto* nome = new QLabel(VelUi::Maiuscolo(QStringLiteral("Velastro")));
  QFont fn = VelUi::Carattere(15, 400);
  fn.setLetterSpacing(QFont::AbsoluteSpacing, 2.5);
  nome->setFont(fn);
  nome->setStyleSheet(QStringLiteral("color:#AFA9EC;"));
  logo->addWidget(nome, 0, Qt::AlignVCenter);
  griglia->addLayout(logo);

  // The gaps between the groups are spacings, not a margin on one side: they sit between the
  // groups in either reading direction.
  auto* primaSchede = new QSpacerItem(28, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  griglia->addSpacerItem(primaSchede);
  auto* schede = new QHBoxLayout;
  schede->setSpacing(22);
  // The position in this list is the tab number used by MostraVista and SegnapostoRicerca: 0 mail,
  // 1 calendar, 2 tasks, 3 chat. Reordering the tabs means changing the numbers passed there too.
  schede_ = {Scheda(VelQ(WTranslate::T("SchedaPosta", "Posta")), [this] { MostraPosta(); }),
             Scheda(VelQ(WTranslate::T("SchedaCalendario", "Calendario")), [this] { MostraCalendario(); }),
             Scheda(VelQ(WTranslate::T("SchedaAttivita", "Attività")), [this] { MostraAttivita(); }),
             Scheda(VelQ(WTranslate::T("SchedaChat", "Chat")), [this] { MostraChat(); })};
  for (size_t i = 0; i < schede_.size(); ++i) {
    schede->addWidget(schede_[i]);
    Attiva(schede_[i], i == 0);
  }
  griglia->addLayout(schede);

  auto* primaAzioni = new QSpacerItem(28, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  griglia->addSpacerItem(primaAzioni);
  auto* azioni = new QHBoxLayout;
  azioni->setSpacing(4);
  auto* scrivi = VelIcone::Principale(kMatita, VelQ(WTranslate::T("Scrivi", "Scrivi")),
                                     [this] {
                                       // Kind 0 without a message id starts a new message;
                                       // ScriviSuSelezionata uses 1 to 3 for replies and
                                       // forwarding. When no folder is open the empty string is
                                       // passed in its place.
                                       if (Finestre.Scrivi && App::Posta)
                                         Finestre.Scrivi(this, 0, std::nullopt, cartellaAperta_.value_or(""));
                                     },
                                     VelQ(VelTasti::Testo(VelTasti::Nuovo)));
  azioni->addWidget(scrivi);
  azioni->addSpacing(6);
  auto* ricevi = VelIcone::Secondario(kRicarica, VelQ(WTranslate::T("Ricevi", "Ricevi")), [] { Ricevi(); },
                                      VelQ(VelTasti::Testo(VelTasti::Ricevi)));
  azioni->addWidget(ricevi);
  azioni->addWidget(Strumenti());  // the tools menu
  griglia->addLayout(azioni);

  ricerca_ = new QLineEdit;
  ricerca_->setMinimumWidth(160);
  ricerca_->setMaximumWidth(520);
  ricerca_->setFixedHeight(32);
  ricerca_->setFont(VelUi::Carattere(13));
  ricerca_->addAction(VelIcone::Disegna(kLente, 16, QColor(0xC9, 0xD6, 0xE3)), QLineEdit::LeadingPosition);
  SegnapostoRicerca(0);
  ricerca_->setToolTip(VelQ(WTranslate::T("CercaSuggerimento", "Cerca: parole, da:rossi, oggetto:fattura, fatt*, \"frase esatta\"")));
  // The focused border is one pixel thicker and the padding one pixel smaller, so 1 + 8 and 2 + 7
  // both give 9 pixels and the text does not jump when the box gains focus.
  ricerca_->setStyleSheet(QStringLiteral("QLineEdit{background:rgba(255,255,255,0.08);color:#FFFFFF;border:1px solid "
                                         "rgba(255,255,255,0.18);border-radius:6px;padding:0 8px;}"
                                         "QLineEdit:focus{border:2px solid #4FC3E8;padding:0 7px;}"));
  auto* contenitoreRicerca = new QHBoxLayout;
  contenitoreRicerca->setContentsMargins(24, 0, 24, 0);
  contenitoreRicerca->addWidget(ricerca_, 1);
  // This is the one part of the row with a stretch factor, so spare width goes to the search area,
  // while the box itself stops growing at 520 pixels.
  griglia->addLayout(contenitoreRicerca, 1);

  auto* destra = new QHBoxLayout;
  destra->setSpacing(2);
  auto* tema = VelIcone::Pulsante(kContrasto, TestoTema(), [this] { CambiaTema(); });
  pulsanteTema_ = tema;
  destra->addWidget(tema);
  // The second way to the tools menu, opened under this button.
  auto posto = std::make_shared<QPointer<QAbstractButton>>();
  // The action needs the button that this same call is still creating, so it reads it from a
  // shared cell filled in just below. The menu opens at the button's lower left corner, and
  // nothing happens while the menu does not exist.
  auto* strumenti = VelIcone::Pulsante(kChiave, VelQ(WTranslate::T("Strumenti", "Strumenti")), [this, posto] {
    if (auto* p = posto->data(); p && menuStrumenti_) menuStrumenti_->popup(p->mapToGlobal(QPoint(0, p->height())));
  });
  strumenti->setObjectName("velStrumentiDestra");
  *posto = strumenti;
  destra->addWidget(strumenti);
  destra->addWidget(VelIcone::Pulsante(kIngranaggio, VelQ(WTranslate::T("Impostazioni", "Impostazioni")),
                                       [this] {
                                         if (Finestre.Impostazioni) Finestre.Impostazioni(this, "Aspetto");
                                         // The theme may have been changed in the settings window,
                                         // and the button's name contains the theme's name, so it
                                         // is built again when the call returns.
                                         if (pulsanteTema_) VelIcone::ImpostaNome(pulsanteTema_, TestoTema(), std::nullopt);
                                       },
                                       VelQ(VelTasti::Testo(VelTasti::Impostazioni))));
  destra->addWidget(VelIcone::Pulsante(kDomanda, VelQ(WTranslate::T("Informazioni", "Informazioni")), [this] {
    // open() returns at once, so the dialog has to live on the heap; it deletes itself when
    // closed, and the next press makes a new one.
    auto* about = new AboutWindow(this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowModality(Qt::WindowModal);
    about->open();
  }));
  griglia->addLayout(destra);

  // A header narrower than its full contents: the name beside the logo goes, "Scrivi" and "Ricevi"
  // keep their icons (their names stay as tooltips), and the gaps and the search box's floor
  // shrink; the full header comes back once it fits again.
  auto compatta = [this, nome, scrivi, ricevi, schede, primaSchede, primaAzioni, griglia, contenitoreRicerca](bool si) {
    nome->setVisible(!si);
    // The accessible name keeps the full label while the button shows its icon alone, and it is
    // the source from which the text is put back.
    scrivi->setText(si ? QString() : scrivi->accessibleName());
    ricevi->setText(si ? QString() : ricevi->accessibleName());
    primaSchede->changeSize(si ? 14 : 28, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    schede->setSpacing(si ? 14 : 22);
    primaAzioni->changeSize(si ? 14 : 28, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    // A spacer resized after joining a layout has no effect until that layout is invalidated.
    griglia->invalidate();
    contenitoreRicerca->setContentsMargins(si ? 12 : 24, 0, si ? 12 : 24, 0);
    ricerca_->setMinimumWidth(si ? 120 : 160);
  };
  // Zero means not measured yet. The value is shared because the measuring function is copied into
  // the event filter and has to keep its result between calls.
  auto larghezzaPiena = std::make_shared<int>(0);
  auto misura = [compatta, larghezzaPiena, griglia, fondo] {
    // The full form is measured once, on the first resize, and kept. Measuring the compact form
    // instead would give a smaller minimum, and the header could flip between the two forms at the
    // same width.
    if (*larghezzaPiena == 0) {
      compatta(false);
      griglia->invalidate();
      *larghezzaPiena = griglia->minimumSize().width();
    }
    // Strictly narrower is compact: with a full width of 1100, a header of 1099 pixels is compact
    // and one of 1100 is full.
    compatta(fondo->width() < *larghezzaPiena);
  };
  // With this policy the header's own minimum does not hold the window open. Otherwise the window
  // could not become narrower than the full header, and the compact form would not be reached.
  fondo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  fondo->installEventFilter(new RidimensionaFiltro(fondo, misura));
  return fondo;
}

QWidget* MainWindow::Scheda(const QString& testo, std::function<void()> azione) {
  auto* s = new QWidget;
  s->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(s);
  v->setContentsMargins(0, 4, 0, 0);
  v->setSpacing(5);
  auto* t = new QLabel(testo);
  // Attiva finds the label and the bar by these object names, so a name changed here has to change
  // there too.
  t->setObjectName("velTestoScheda");
  t->setFont(VelUi::Carattere(13.5));
  auto* barra = new QFrame;
  barra->setObjectName("velBarraScheda");
  barra->setFixedHeight(2);
  v->addWidget(t);
  v->addWidget(barra);
  // The press lands on the label or the bar, which leave it unhandled; Qt then hands it to the
  // parent widget, where the filter is installed.
  VelPremi(s, std::move(azione));
  return s;
}

void MainWindow::Attiva(QWidget* scheda, bool attiva) {
  auto* t = scheda->findChild<QLabel*>("velTestoScheda");
  auto* b = scheda->findChild<QFrame*>("velBarraScheda");
  if (t) {
    t->setFont(VelUi::Carattere(13.5, attiva ? 600 : 400));
    t->setStyleSheet(attiva ? QStringLiteral("color:#FFFFFF;") : QStringLiteral("color:#9FB0C2;"));
  }
  // The bar of an inactive tab turns transparent rather than hidden, so it keeps its 2 pixels and
  // the tab text does not move vertically.
  if (b)
    b->setStyleSheet(attiva ? QStringLiteral("background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #30C0E0,stop:1 "
                                             "#7F77DD);border-radius:1px;")
                            : QStringLiteral("background:transparent;"));
}

QString MainWindow::TestoTema() const {
  return VelQ(WTranslate::T("Tema", "Tema")) + QStringLiteral(": ") + VelQ(VelTheme::Nome(static_cast<int>(App::Settings().Tema())));
}

void MainWindow::CambiaTema() {
  const int prima = static_cast<int>(App::Settings().Tema());
  App::Settings().ImpostaTema(static_cast<VelTema>(VelTheme::Successivo(prima)));
  // TestoTema reads the theme from the settings, so the name has to be rebuilt after the new theme
  // is stored.
  if (pulsanteTema_) VelIcone::ImpostaNome(pulsanteTema_, TestoTema(), std::nullopt);
}

// Builds the mail page as two nested splitters: folders beside the message side, and within that
// side the list above the preview. The widgets stored in members here are used by the rest of the
// class, so this runs once, from the constructor.
QWidget* MainWindow::VistaPosta() {
  using namespace mainwindow_detail;
  auto* vista = new QWidget(contenuto_);
  auto* l = new QHBoxLayout(vista);
  l->setContentsMargins(12, 12, 12, 12);
  divisore_ = new QSplitter(Qt::Horizontal, vista);
  divisore_->setHandleWidth(6);
  divisore_->setChildrenCollapsible(false);

  // Folder panel: loading text, then the tree or the empty state.
  ospiteAlbero_ = new QStackedWidget;
  caricamento_ = VelUi::Testo(VelQ(WTranslate::T("Caricamento", "Caricamento dell'archivio…")), 13, "VelTestoTenue");
  caricamento_->setContentsMargins(14, 4, 14, 4);
  caricamento_->setWordWrap(true);
  caricamento_->setAlignment(Qt::AlignTop | Qt::AlignLeading);
  // The first page of this stack, so the loading text is what shows until another page is chosen.
  ospiteAlbero_->addWidget(caricamento_);
  modelloCartelle_ = new VelModelloCartelle(this);
  albero_ = new QTreeView;
  albero_->setModel(modelloCartelle_);
  albero_->setItemDelegate(new VelDelegatoCartella(albero_));
  albero_->setHeaderHidden(true);
  albero_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  albero_->setFrameShape(QFrame::NoFrame);
  // The tree measures one row and applies its height to the rest, so the delegate must give all
  // rows the same height.
  albero_->setUniformRowHeights(true);
  albero_->setAutoScroll(false);
  albero_->setContextMenuPolicy(Qt::CustomContextMenu);
  albero_->setStyleSheet(QStringLiteral("QTreeView{background:transparent;}"));
  QObject::connect(albero_, &QWidget::customContextMenuRequested, [this](const QPoint& p) { MenuCartella(p); });
  // setModel gives the view a new selection model, so this connection has to come after it, and
  // would have to be made again if the model were replaced.
  QObject::connect(albero_->selectionModel(), &QItemSelectionModel::currentChanged, [this] { SelezioneAlbero(); });
  ospiteAlbero_->addWidget(albero_);
  vuoto_ = StatoVuoto();
  ospiteAlbero_->addWidget(vuoto_);
  auto* pannelloCartelle = VelUi::Pannello(VelQ(WTranslate::T("PannelloCartelle", "ACCOUNT E CARTELLE")), ospiteAlbero_);
  divisore_->addWidget(pannelloCartelle);

  // Messages panel.
  auto* corpo = new QWidget;
  auto* cv = new QVBoxLayout(corpo);
  cv->setContentsMargins(0, 0, 0, 0);
  cv->setSpacing(0);
  cv->addWidget(IntestazioniColonne());
  modelloMessaggi_ = new VelModelloMessaggi(this);
  // A row's texts are read from the archive when the row is first shown or selected.
  modelloMessaggi_->ImpostaCompletamento([this](std::span<RigaMessaggio> righe) {
    // The local copies of the shared pointers keep both sources alive for the whole read, which
    // receives raw pointers. Either can be null and is handed on as it is.
    const auto prova = testiProva_;
    const auto posta = App::Posta;
    LeggiTesti(prova.get(), posta.get(), righe);
  });
  elenco_ = new QListView;
  elenco_->setModel(modelloMessaggi_);
  delegato_ = new VelDelegatoRiga(
      modelloMessaggi_,
      [] {
        // Labels without a name of their own show the default name of their keyword.
        auto definizioni = App::Settings().Etichette();
        // The list is a copy of the one in the settings, so the default names filled in here are
        // used for display and are not saved.
        for (auto& d : definizioni) d.Nome = VelEtichettario::Nome(d);
        return definizioni;
      },
      elenco_);
  elenco_->setItemDelegate(delegato_);
  elenco_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  elenco_->setUniformItemSizes(true);  // one height for all rows: 100,000 rows lay out at once
  elenco_->setFrameShape(QFrame::NoFrame);
  elenco_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  elenco_->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
  elenco_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Mouse events of an item view go to its viewport and keys go to the view itself, hence one
  // filter on each.
  elenco_->viewport()->installEventFilter(new VelFiltroElenco(this, [this](QEvent* e) {
    if (e->type() != QEvent::MouseButtonPress) return false;
    auto* m = static_cast<QMouseEvent*>(e);
    if (m->button() != Qt::LeftButton) return false;
    const QModelIndex i = elenco_->indexAt(m->position().toPoint());
    // A press below the last row has no index and is left to the list's usual handling.
    if (!i.isValid()) return false;
    // The answer is 0 when the press is outside the cells that act by themselves, and the row is
    // then selected as usual. The reading direction is passed because it decides from which side
    // the cells are counted.
    const int cella = VelDelegatoRiga::CellaAttiva(m->position().toPoint(), elenco_->visualRect(i),
                                                   elenco_->layoutDirection());
    if (!cella) return false;
    PremutaCella(i.row(), cella);
    return true;  // the press does not select the row
  }));
  elenco_->installEventFilter(new VelFiltroElenco(this, [this](QEvent* e) {
    if (e->type() != QEvent::KeyPress) return false;
    bool gestito = false;
    // Keys that TastiElenco does not report as handled go on to the list, so moving with the
    // arrows keeps working.
    TastiElenco(static_cast<QKeyEvent*>(e), gestito);
    return gestito;
  }));
  QObject::connect(elenco_->selectionModel(), &QItemSelectionModel::selectionChanged, [this] { SelezioneCambiata(); });
  QObject::connect(elenco_, &QAbstractItemView::doubleClicked, [this] { ApriSelezionata(); });
  cv->addWidget(elenco_, 1);

  auto* testaDestra = new QWidget;
  auto* th = new QHBoxLayout(testaDestra);
  th->setContentsMargins(0, 0, 0, 0);
  th->setSpacing(0);
  auto* conv = new QPushButton(VelQ(WTranslate::T("Conversazioni", "Conversazioni")));
  conv->setCheckable(true);
  // Set before the toggled signal is connected, so showing the stored choice does not count as a
  // change and does not reload the folders.
  conv->setChecked(App::Settings().PerConversazione());
  conv->setToolTip(VelQ(WTranslate::T("ConversazioniSuggerimento",
                      "Una riga per conversazione: la mail più recente, con quante sono. Eliminare, spostare o "
                      "segnare letta una riga vale per tutta la conversazione.")));
  QObject::connect(conv, &QAbstractButton::toggled, [this](bool v) {
    // The button can also be set to match a setting changed elsewhere; the values are then equal
    // already, and there is nothing to store or reload.
    if (v == App::Settings().PerConversazione()) return;
    App::Settings().ImpostaPerConversazione(v);
    AggiornaCartelle(true);
  });
  conversazioni_ = conv;
  auto* dl = new QPushButton(QStringLiteral("●  ") + VelQ(WTranslate::T("DaLeggere", "Da leggere")));
  dl->setCheckable(true);
  dl->setToolTip(VelQ(WTranslate::T("DaLeggereSuggerimento", "Mostra solo le mail da leggere")) + QStringLiteral(" (") +
                 VelQ(VelTasti::Testo(VelTasti::DaLeggere)) + QStringLiteral(")"));
  QObject::connect(dl, &QAbstractButton::toggled, [this](bool v) { DaLeggereCambiato(v); });
  daLeggere_ = dl;
  for (QPushButton* b : {conv, dl}) {
    b->setFont(VelUi::Carattere(11.5));
    b->setStyleSheet(QStringLiteral("QPushButton{padding:1px 8px;}"));
    th->addWidget(b, 0, Qt::AlignVCenter);
    th->addSpacing(10);
  }
  titolo_ = VelUi::Testo(QString(), 11, "VelTestoTenue");
  QFont ft = titolo_->font();
  ft.setItalic(true);
  titolo_->setFont(ft);
  th->addWidget(titolo_, 0, Qt::AlignVCenter);
  pannelloMessaggi_ = VelUi::Pannello(VelQ(WTranslate::T("PannelloMessaggi", "MESSAGGI")), corpo, testaDestra);

  // Preview place: the reader pane when one is plugged in, else a heading with its two lines.
  auto* anteprima = new QWidget;
  auto* av = new QVBoxLayout(anteprima);
  av->setContentsMargins(16, 8, 16, 8);
  anteprimaTitolo_ = VelUi::Testo(QString(), 15, "VelTesto", 600);
  anteprimaTitolo_->setWordWrap(true);
  anteprimaSotto_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  anteprimaSotto_->setWordWrap(true);
  av->addWidget(anteprimaTitolo_);
  av->addWidget(anteprimaSotto_);
  // The reader is asked for once, while the page is built, so the hook has to be in place before
  // the window is created. A hook that returns null leaves the plain heading in use.
  if (Finestre.Lettore) lettore_ = Finestre.Lettore(anteprima);
  if (lettore_) av->addWidget(lettore_, 1);
  else av->addStretch(1);
  // ---- reader pane: it shows its own heading ----
  if (lettore_) {
    // The two labels are hidden and not deleted, because the members keep pointing at them.
    anteprimaTitolo_->hide();
    anteprimaSotto_->hide();
    av->setContentsMargins(0, 0, 0, 0);
  }
  pannelloAnteprima_ = VelUi::Pannello(VelQ(WTranslate::T("PannelloAnteprima", "ANTEPRIMA")), anteprima);

  disposizione_ = new QWidget;
  auto* dv = new QVBoxLayout(disposizione_);
  dv->setContentsMargins(0, 0, 0, 0);
  divisoreElenco_ = new QSplitter(Qt::Vertical);
  divisoreElenco_->setHandleWidth(6);
  divisoreElenco_->setChildrenCollapsible(false);
  divisoreElenco_->addWidget(pannelloMessaggi_);
  divisoreElenco_->addWidget(pannelloAnteprima_);
  dv->addWidget(divisoreElenco_);
  divisore_->addWidget(disposizione_);
  // When the window grows or shrinks, the folder panel keeps its width and the message side takes
  // the difference.
  divisore_->setStretchFactor(0, 0);
  divisore_->setStretchFactor(1, 1);
  const int larghezza = static_cast<int>(App::StatoUi.LarghezzaCartelle);
  // Starts from the default window width: 1280 less 24 of margins, the stored folder width and the
  // 6 pixel handle. A stored width of 260 leaves 990 for the messages. The floor of 1 covers a
  // stored width of 1250 or more, and the splitter scales the pair to the real space.
  divisore_->setSizes({larghezza, std::max(1, 1280 - 24 - larghezza - 6)});
  l->addWidget(divisore_);
  // Both calls work on widgets made above: the layout needs the preview panel, the inner splitter
  // and the list's selection, and the headings need their labels. They stay last.
  ApplicaDisposizione();
  AggiornaIntestazioni();
  return vista;
}

// Makes nine boxes matching the columns of a message row: an empty one, star, read dot,
// attachment, four text headings, and an empty one at the end.
QWidget* MainWindow::IntestazioniColonne() {
  using namespace mainwindow_detail;
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 4);
  h->setSpacing(0);
  // Its width comes from the list's pane, never the other way round: the cells fit what it gets.
  w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto caselle = std::make_shared<std::vector<QWidget*>>();
  // The number passed in is unnamed and unused: a box gets its place from the order of the calls,
  // and that order has to match the widths returned by VelColonneRiga::Misure.
  auto cella = [&](int, QWidget* figlio) {
    auto* box = new QWidget;
    auto* bl = new QHBoxLayout(box);
    bl->setContentsMargins(0, 0, 0, 0);
    if (figlio) bl->addWidget(figlio, 0, Qt::AlignVCenter | Qt::AlignLeading);
    bl->addStretch(1);
    box->setMinimumWidth(0);
    if (figlio) figlio->setMinimumWidth(0);
    caselle->push_back(box);
    h->addWidget(box, 0);
  };
  auto* stella = new QLabel;
  stella->setPixmap(VelIcone::Disegna(kStellaVuota, 13, VelTheme::Colore("VelTestoTenue")).pixmap(13, 13));
  stella->setToolTip(VelQ(WTranslate::T("ColStella", "In evidenza")));
  auto* pallino = new QLabel;
  pallino->setFixedSize(8, 8);
  pallino->setStyleSheet(QStringLiteral("background:#30C0E0;border-radius:4px;"));
  pallino->setToolTip(VelQ(WTranslate::T("ColLetto", "Letta / non letta")));
  auto* clip = new QLabel;
  clip->setPixmap(VelIcone::Disegna(kMollettaIntestazione, 12, VelTheme::Colore("VelTestoTenue")).pixmap(12, 12));
  clip->setToolTip(VelQ(WTranslate::T("ConAllegati", "Con allegati")));
  cella(0, nullptr);
  cella(1, stella);
  cella(2, pallino);
  cella(3, clip);
  // The number is the sort key compared with App::StatoUi.Ordina, not the position on screen. The
  // keys run 0, 1, 3, 2 because the "A" column stands before the subject while its key comes after
  // it.
  const std::pair<int, QString> colonne[] = {{0, VelQ(WTranslate::T("ColData", "Data"))},
                                             {1, VelQ(WTranslate::T("ColDa", "Da"))},
                                             {3, VelQ(WTranslate::T("ColA", "A"))},
                                             {2, VelQ(WTranslate::T("ColOggetto", "Oggetto"))}};
  int c = 4;
  for (auto& [chiave, testo] : colonne) {
    auto* t = VelUi::Testo(testo, 12, "VelTestoTenue");
    // Keeps the bare title, so that AggiornaIntestazioni can rebuild the text with or without an
    // arrow instead of adding one arrow after another.
    t->setProperty("velBase", testo);
    // The key is copied into the action because the array it comes from ends with this function.
    VelPremi(t, [this, k = chiave] { PremiIntestazione(k); });
    intestazioni_[chiave] = t;
    cella(c++, t);
  }
  cella(8, nullptr);
  // The headers follow the rows' widths, which follow the list's.
  auto misura = [caselle, w] {
    const auto m = VelColonneRiga::Misure(w->width());
    // Stops at the shorter of the two lists. A column whose width is 0 at this size is hidden, so
    // its heading disappears together with it.
    for (size_t i = 0; i < caselle->size() && i < m.size(); ++i) {
      (*caselle)[i]->setFixedWidth(m[i]);
      (*caselle)[i]->setVisible(m[i] > 0);
    }
  };
  // Run once by hand so the boxes have widths before the first resize, and before the function is
  // moved into the filter.
  misura();
  w->installEventFilter(new RidimensionaFiltro(w, std::move(misura)));
  return w;
}

// Rewrites all headings from their bare titles. With sort key 0 and descending order, "Data"
// becomes "Data  ▼" in bold weight, and the heading sorted by before loses its arrow.
void MainWindow::AggiornaIntestazioni() {
  const int attuale = static_cast<int>(App::StatoUi.Ordina);
  for (auto& [chiave, t] : intestazioni_) {
    QString s = t->property("velBase").toString();
    if (chiave == attuale) s += App::StatoUi.Discendente ? QStringLiteral("  ▼") : QStringLiteral("  ▲");
    t->setText(s);
    t->setFont(VelUi::Carattere(12, chiave == attuale ? 600 : 400));
  }
}

// The page offering the first steps: adding an account or importing from another program. Its
// buttons stay enabled, but do nothing until the mail engine exists and the matching window is
// plugged in.
QWidget* MainWindow::StatoVuoto() {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(14, 4, 14, 14);
  v->setSpacing(12);
  auto* spiega = VelUi::Testo(VelQ(WTranslate::T("NessunAccountSpiegazione",
                                 "Aggiungi il tuo account di posta: Velastro riconosce da solo i fornitori più diffusi.")),
                              13, "VelTestoTenue");
  spiega->setWordWrap(true);
  v->addWidget(spiega);
  auto* aggiungi = VelUi::PulsantePrincipale(VelQ(WTranslate::T("AggiungiAccount", "Aggiungi account")), [this] {
    if (App::Posta && Finestre.AggiungiAccount) Finestre.AggiungiAccount(this);
  });
  aggiungi->setObjectName("velAggiungiAccount");
  v->addWidget(aggiungi, 0, Qt::AlignLeading);
  auto* tb = new QPushButton(VelQ(WTranslate::T("ImportaThunderbird", "Importa da Thunderbird…")));
  WAva::OnClick(tb, [this] {
    if (App::Posta && Finestre.ImportaThunderbird) Finestre.ImportaThunderbird(this);
  });
  auto* ol = new QPushButton(VelQ(WTranslate::T("ImportaOutlook", "Importa da Outlook…")));
  WAva::OnClick(ol, [this] {
    if (App::Posta && Finestre.ImportaOutlook) Finestre.ImportaOutlook(this, std::nullopt);
  });
  for (auto* b : {tb, ol}) {
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    v->addWidget(b, 0, Qt::AlignLeading);
  }
  v->addStretch(1);
  return w;
}

QWidget* MainWindow::BarraStato() {
  auto* fondo = new QFrame;
  fondo->setObjectName("velBarraStato");
  WAva::Resource(fondo, WAvaRuolo::Sfondo, "VelBarraStato");
  auto* h = new QHBoxLayout(fondo);
  h->setContentsMargins(16, 6, 16, 6);
  h->setSpacing(0);
  punto_ = new QFrame;
  punto_->setObjectName("velPuntoStato");
  punto_->setFixedSize(8, 8);
  punto_->setStyleSheet(QStringLiteral("background:%1;border-radius:4px;").arg(VelTheme::Successo.name()));
  h->addWidget(punto_, 0, Qt::AlignVCenter);
  h->addSpacing(8);
  stato_ = VelUi::Testo(VelQ(WTranslate::T("Pronto", "Pronto")), 12, "VelTestoTenue");
  stato_->setObjectName("velTestoStato");
  // A long status text is cut off by the space available instead of setting a minimum width for
  // the whole window.
  stato_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  h->addWidget(stato_, 1, Qt::AlignVCenter);

  progresso_ = new QFrame;
  auto* ph = new QHBoxLayout(progresso_);
  ph->setContentsMargins(12, 0, 0, 0);
  ph->setSpacing(8);
  barra_ = new QProgressBar;
  barra_->setFixedSize(220, 8);
  barra_->setTextVisible(false);
  barra_->setMinimum(0);
  barra_->setStyleSheet(QStringLiteral("QProgressBar{background:rgba(128,128,128,90);border:none;border-radius:4px;}"
                                       "QProgressBar::chunk{background:#30C0E0;border-radius:4px;}"));
  ph->addWidget(barra_, 0, Qt::AlignVCenter);
  auto* interrompi = new QPushButton(VelQ(WTranslate::T("Interrompi", "Interrompi")));
  interrompi->setFont(VelUi::Carattere(12));
  WAva::OnClick(interrompi, [] {
    if (App::Posta) App::Posta->InterrompiSincronizzazione();
  });
  ph->addWidget(interrompi, 0, Qt::AlignVCenter);
  // The bar and the stop button share one frame, so they appear and disappear together.
  progresso_->hide();
  h->addWidget(progresso_);

  annulla_ = new QPushButton(VelQ(WTranslate::T("AnnullaComando", "Annulla")));
  annulla_->setToolTip(QStringLiteral("Ctrl+Z"));
  annulla_->setFont(VelUi::Carattere(12));
  annulla_->hide();
  h->addSpacing(12);
  h->addWidget(annulla_, 0, Qt::AlignVCenter);

  auto* versione =
      VelUi::Testo(QStringLiteral("Velastro ") + VelQ(VelInfo::Leggibile(VelInfo::Versione())), 12, "VelTestoTenue");
  h->addSpacing(12);
  h->addWidget(versione, 0, Qt::AlignVCenter);
  return fondo;
}

// Shows the window's own answers, which may cover a failure for a while. Texts reported by running
// work go through StatoRiferito instead, where a failure takes precedence.
void MainWindow::Stato(const QString& testo) {
  // Recorded before the label is looked at, so the answer counts in the order of texts even when
  // there is no label to write on.
  ordineStato_.Scritto();
  if (!stato_) return;
  // Taking the window's own answer away brings back a failure still in force, never an empty line
  // beside the failure's dot.
  if (testo.isEmpty() && !guasti_.empty()) {
    ScriviStato(VelQ(guasti_.back().second));
    return;
  }
  ScriviStato(testo);
}

void MainWindow::ScriviStato(const QString& testo) {
  const bool rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
  // A right-to-left mark in front makes a text that begins with a Latin word or a number still
  // read from the right. An empty text stays truly empty, and TestoStato removes the mark again.
  stato_->setText(rtl && !testo.isEmpty() ? QChar(0x200F) + testo : testo);
}

void MainWindow::StatoRiferito(const QString& testo, const VelOrdineStato::Marca& marca) {
  // A failure stays in view until the work that failed succeeds; the latest text comes back then.
  if (!stato_ || !marca.Attuale()) return;
  if (guasti_.empty()) {
    ScriviStato(testo);
    return;
  }
  // Kept for when the failure ends. For example, with failure A in force and the window's answer B
  // on show, a reported text C is stored here and the label goes back to A.
  sospeso_ = testo;
  // The window's own answer shown over the failure is older than this text: the failure comes back
  // rather than leave that answer in view after what it announced is over ("the message leaves in
  // 10 seconds" once it has left).
  const QString guasto = VelQ(guasti_.back().second);
  // The comparison uses TestoStato, without the direction mark; comparing the label's raw text
  // would differ each time in a right-to-left interface.
  if (TestoStato() != guasto) ScriviStato(guasto);
}

QString MainWindow::TestoStato() const {
  if (!stato_) return {};
  QString t = stato_->text();
  if (t.startsWith(QChar(0x200F))) t.remove(0, 1);
  return t;
}

// The search box says what it searches: the events on the calendar tab, the tasks on theirs, the
// mail elsewhere.
void MainWindow::SegnapostoRicerca(int scheda) {
  if (!ricerca_) return;
  const std::string cosa = scheda == 1   ? WTranslate::T("CercaEventi", "Cerca negli eventi")
                           : scheda == 2 ? WTranslate::T("CercaAttivita", "Cerca nelle attività")
                                         : WTranslate::T("CercaBreve", "Cerca nella posta");
  ricerca_->setPlaceholderText(VelQ(cosa) + QStringLiteral("  (") + VelQ(VelTasti::Testo(VelTasti::Cerca)) +
                               QStringLiteral(")"));
}

// The number must be the position of the tab in schede_, since it decides which tab is highlighted
// and what the search hint says.
void MainWindow::MostraVista(QWidget* vista, int scheda) {
  scheda_ = scheda;
  SegnapostoRicerca(scheda);
  for (size_t i = 0; i < schede_.size(); ++i) Attiva(schede_[i], static_cast<int>(i) == scheda);
  // A view joins the stack the first time it is shown and stays there, so coming back to a tab
  // finds it as it was left.
  if (contenuto_->indexOf(vista) < 0) contenuto_->addWidget(vista);
  contenuto_->setCurrentWidget(vista);
}

// A tab whose view is not plugged in yet shows an empty place of the same size.
static QWidget* VelVistaVuota(QWidget* padre) {
  auto* w = new QWidget(padre);
  w->setObjectName("velVistaVuota");
  return w;
}

void MainWindow::MostraPosta() {
  MostraVista(vistaPosta_, 0);
}

void MainWindow::MostraCalendario() {
  // Without the calendar service the tab does not react: the current view and its highlight stay
  // as they are.
  if (!App::Calendario) return;
  // The hook is read on the first opening, and the view it makes, or the empty place, is kept from
  // then on.
  if (!vistaCalendario_) vistaCalendario_ = Finestre.Calendario ? Finestre.Calendario(this) : VelVistaVuota(this);
  MostraVista(vistaCalendario_, 1);
  vistaCalendario_->setFocus();
  const std::string testo = ricerca_->text().trimmed().toStdString();
  // A search already typed in the header is carried into the calendar; an empty box is not passed
  // on.
  if (!testo.empty() && Finestre.CercaInVista) Finestre.CercaInVista(vistaCalendario_, testo);
}

void MainWindow::MostraAttivita() {
  if (!App::Calendario) return;
  if (!vistaAttivita_) vistaAttivita_ = Finestre.Attivita ? Finestre.Attivita(this) : VelVistaVuota(this);
  MostraVista(vistaAttivita_, 2);
  // Here the text is passed even when it is empty, so on each visit the view is given exactly what
  // the box holds.
  if (Finestre.CercaInVista) Finestre.CercaInVista(vistaAttivita_, ricerca_->text().trimmed().toStdString());
}

void MainWindow::MostraChat() {
  // This tab depends on the mail engine and not on the chat sources, so it opens even when the
  // list of sources is empty.
  if (!App::Posta) return;
  if (!vistaChat_) vistaChat_ = Finestre.Chat ? Finestre.Chat(this) : VelVistaVuota(this);
  MostraVista(vistaChat_, 3);
}

void MainWindow::ApplicaDisposizione() {
  // The first layout, the enumeration's zero value, is the one with a preview; with another value
  // the preview panel is hidden.
  const bool tre = App::Settings().Disposizione() == VelDisposizione{};
  pannelloAnteprima_->setVisible(tre);
  if (tre) {
    const double p = App::StatoUi.ProporzioneElenco;
    // A splitter treats the sizes as proportions when they do not add up to its height, so a share
    // of 0.25 is given as 2500 and 7500 whatever the window's real size.
    divisoreElenco_->setSizes({static_cast<int>(p * 10000), static_cast<int>((1 - p) * 10000)});
    // The selection is kept in a local because a pointer to its first row is passed on and must
    // stay valid during the call.
    const auto s = Selezionate();
    MostraAnteprima(s.empty() ? nullptr : &s.front());
  }
}

void MainWindow::RicordaPannelli() {
  const auto larghezze = divisore_->sizes();
  // A missing or zero width is not stored, so the last usable width survives.
  if (!larghezze.isEmpty() && larghezze[0] > 0) App::StatoUi.LarghezzaCartelle = larghezze[0];
  // A hidden panel has no height in the splitter and would spoil the stored share. The test also
  // fails once the window itself is hidden, so this has to run while it is still on screen, as
  // closeEvent does.
  if (App::Settings().Disposizione() == VelDisposizione{} && pannelloAnteprima_->isVisible()) {
    const auto altezze = divisoreElenco_->sizes();
    // The sum is checked to avoid dividing by zero. Heights of 300 and 500 store 0.375; heights of
    // 40 and 760 would give 0.05 and are raised to 0.15, so neither part comes back too small to
    // use.
    if (altezze.size() == 2 && altezze[0] + altezze[1] > 0)
      App::StatoUi.ProporzioneElenco =
          std::clamp(static_cast<double>(altezze[0]) / (altezze[0] + altezze[1]), 0.15, 0.85);
  }
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events come again when the window is hidden or minimised and brought back, and the
  // start-up must run once.
  if (!avviato_) {
    avviato_ = true;
    // After the first paint: the window shows before anything is loaded.
    QPointer<MainWindow> io(this);
    VelPosterUi::Posta(
        [io] {
          if (io) io->Avvia();
        },
        0);
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // The program ends with this window, and the compose windows with it: each is asked to close
  // first, so that one with unsaved text puts its own question (or one being sent waits for the
  // outcome) and this window stays open meanwhile.
  if (Finestre.FermanoInstallazione) {
    for (auto [w, scrittura] : Finestre.FermanoInstallazione()) {
      // Closing a window can delete it, and closing one can take others of the list with it, so
      // each pointer is guarded before use.
      QPointer<QWidget> finestra(w);
      // Skips windows that are not for writing, those already gone and those that agree to close.
      // The first that refuses stops the whole closing and is brought to the front; those closed
      // before it stay closed.
      if (!scrittura || !finestra || finestra->close()) continue;
      e->ignore();
      if (finestra->isMinimized()) finestra->showNormal();
      finestra->raise();
      finestra->activateWindow();
      return;
    }
  }
  QWidget::closeEvent(e);
  // The panel sizes are recorded only when the close goes through, and at this point the window is
  // still visible, which RicordaPannelli needs.
  if (e->isAccepted()) RicordaPannelli();
}

// A key reaches this point when the focused widget has left it unhandled. The first gesture that
// matches wins and the event is accepted; a key that matches nothing goes to the base class.
void MainWindow::keyPressEvent(QKeyEvent* e) {
  auto premuto = [e](const VelGesto& g) { return VelTastiQt::Premuto(g, *e); };
  if (premuto(VelTasti::Ricevi)) {
    Ricevi();
  } else if (premuto(VelTasti::Cerca)) {
    ricerca_->setFocus();
    // Selecting the old search lets the next typed character replace it.
    ricerca_->selectAll();
  } else if (premuto(VelTasti::DaLeggere)) {
    // Toggles the button instead of calling the filter directly, so the key and the mouse take the
    // same path and the button shows the right state.
    daLeggere_->toggle();
  } else if (premuto(VelTasti::Nuovo)) {
    if (Finestre.Scrivi && App::Posta) Finestre.Scrivi(this, 0, std::nullopt, cartellaAperta_.value_or(""));
  } else if (premuto(VelTasti::RispondiTutti)) {
    ScriviSuSelezionata(2);
  } else if (premuto(VelTasti::Rispondi)) {
    ScriviSuSelezionata(1);
  } else if (premuto(VelTasti::Inoltra)) {
    ScriviSuSelezionata(3);
  } else if (premuto(VelTasti::Impostazioni)) {
    if (Finestre.Impostazioni) Finestre.Impostazioni(this, "Aspetto");
  } else if (TastoAnnulla(e)) {
    // Ctrl+Z undoes the last mail change (text boxes keep their own undo).
  } else {
    // Reached only after TastoAnnulla, which acts while the condition is being tested, has also
    // declined the key.
    QWidget::keyPressEvent(e);
    return;
  }
  e->accept();
}

// Opens the compose window on the selected message: kind 1 replies, 2 replies to all, 3 forwards.
void MainWindow::ScriviSuSelezionata(int tipo) {
  const auto s = Selezionate();
  // Exactly one row has to be selected; with none or several it does nothing, since there would be
  // no single message to answer.
  if (s.size() != 1 || !App::Posta || !Finestre.Scrivi) return;
  Finestre.Scrivi(this, tipo, s.front().Id, cartellaAperta_.value_or(""));
}
