/*
 * Builds the confirmation dialog for one mail and turns its closing into the boolean that Chiedi's
 * future delivers. Chiedi posts Mostra to the interface thread; Mostra creates the dialog and ties
 * its finished signal to the promise. Two single-shot timers drive the open window: timer_ refuses
 * when it runs out, timerInvia_ enables "Invia" after its delay. Accepting and rejecting both end
 * in done, which stops the timers before the result goes out, and confermato_, set in Conferma
 * alone, is what the caller receives.
 */
#include "ui/chat/McpConfermaWindow.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/WTranslate.h"
#include "ui/logica/VelChatRegole.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

namespace mcpconfermawindow_detail {

constexpr int kLarghezza = 640;
constexpr int kLarghezzaMinima = 480;
constexpr int kAltezzaCorpo = 360;

bool Vuoto(const std::string& s) {
  // Accepts the space and the control characters from tab to carriage return; an empty string
  // counts as blank too. Non-ASCII spaces count as content, so such a field would still be shown
  // to the user.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace mcpconfermawindow_detail

McpConfermaWindow::McpConfermaWindow(const VelBozza& bozza, const std::string& mittente, const std::string& cliente,
                                     QWidget* proprietario)
    : QDialog(proprietario) {
  namespace d = mcpconfermawindow_detail;
  timer_.setInterval(static_cast<int>(kScadenza.count()));
  timer_.setSingleShot(true);
  timerInvia_.setInterval(static_cast<int>(kAttesaInvia.count()));
  timerInvia_.setSingleShot(true);

  const std::string titolo = WTranslate::T("AiConfermaTitolo", "Un assistente AI vuole spedire una mail");
  setWindowTitle(VelQ("Velastro · " + titolo));
  setWindowIcon(VelUi::Icona());
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setSizeGripEnabled(false);
  setMinimumWidth(d::kLarghezzaMinima);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* colonna = new QWidget;
  auto* cl = new QVBoxLayout(colonna);
  cl->setContentsMargins(18, 4, 18, 18);
  cl->setSpacing(12);

  std::string frase = WTranslate::T(
      "AiConfermaTesto",
      "{0} vuole spedire questa mail da {1}. Controlla destinatari e testo: parte solo se premi «Invia».");
  // Braces in the client's name are never read as a place holder.
  frase = VelChatUi::Formato(frase, {veltestiposta::InUnaRiga(cliente), mittente});
  auto* intro = VelUi::Testo(VelQ(frase), 13, "VelTesto", 600);
  intro->setObjectName("velAiFrase");
  intro->setWordWrap(true);
  cl->addWidget(intro);

  auto* griglia = new QWidget;
  auto* gl = new QGridLayout(griglia);
  gl->setContentsMargins(0, 0, 0, 0);
  gl->setHorizontalSpacing(0);
  gl->setVerticalSpacing(0);
  gl->setColumnMinimumWidth(1, 12);
  gl->setColumnStretch(2, 1);
  int riga = 0;
  // Adds one label and value pair and advances `riga`, so fields appear in the order of the calls.
  // Blank Cc and Ccn are skipped by the callers below, while an empty subject still gets its row.
  auto campo = [&](const char* nome, const std::string& etichetta, const std::string& valore) {
    auto* e = VelUi::Testo(VelQ(etichetta + ":"), 12.5, "VelTestoTenue");
    e->setObjectName(QStringLiteral("velEtichetta%1").arg(QLatin1String(nome)));
    e->setContentsMargins(0, 2, 0, 2);
    auto* v = VelUi::Testo(VelQ(valore), 12.5, "VelTesto");
    v->setObjectName(QStringLiteral("velValore%1").arg(QLatin1String(nome)));
    v->setWordWrap(true);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->setContentsMargins(0, 2, 0, 2);
    gl->addWidget(e, riga, 0, Qt::AlignTop);
    gl->addWidget(v, riga, 2);
    ++riga;
  };
  campo("Da", WTranslate::T("CampoDa", "Da"), mittente);
  // Each recipient's real address leads: a display name that looks like another address comes after
  // it, in parentheses.
  campo("A", WTranslate::T("CampoA", "A"), VelChatRegole::DestinatariReali(bozza.A));
  if (!d::Vuoto(bozza.Cc)) campo("Cc", WTranslate::T("CampoCc", "Cc"), VelChatRegole::DestinatariReali(bozza.Cc));
  if (!d::Vuoto(bozza.Ccn)) campo("Ccn", WTranslate::T("CampoCcn", "Ccn"), VelChatRegole::DestinatariReali(bozza.Ccn));
  campo("Oggetto", WTranslate::T("CampoOggetto", "Oggetto"), bozza.Oggetto);
  cl->addWidget(griglia);

  corpo_ = new QPlainTextEdit;
  corpo_->setObjectName("velAiCorpo");
  corpo_->setReadOnly(true);
  corpo_->setTabChangesFocus(true);
  corpo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  corpo_->setFont(VelUi::Carattere(13));
  corpo_->setPlainText(VelQ(bozza.Testo));
  {
    // As high as the text at the window's width, up to the limit; beyond it the box scrolls.
    const int larghezza = d::kLarghezza - 2 * 12 - 2 * 18 - 2 * corpo_->frameWidth() - 12;
    const QFontMetrics fm(corpo_->font());
    // The rectangle is practically unlimited in height, so the result is the full wrapped height
    // of the text. An empty body is measured as one space, which gives the box the height of a
    // line instead of collapsing it.
    const int testo = fm.boundingRect(QRect(0, 0, larghezza, 1 << 24), Qt::TextWordWrap | Qt::TextWrapAnywhere,
                                      corpo_->toPlainText().isEmpty() ? QStringLiteral(" ") : corpo_->toPlainText())
                          .height();
    const int extra = 2 * corpo_->frameWidth() + 2 * static_cast<int>(corpo_->document()->documentMargin()) + 4;
    // With a frame of 1 and a document margin of 4, `extra` is 2 + 8 + 4 = 14: a text 100 pixels
    // high gives a box of 114, while one of 400 would need 414 and is held at 360.
    corpo_->setFixedHeight(std::min(d::kAltezzaCorpo, testo + extra));
  }
  cl->addWidget(corpo_);

  auto* pulsanti = new QWidget;
  pulsanti->setObjectName("velPulsanti");
  auto* pl = new QHBoxLayout(pulsanti);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->setSpacing(8);
  pl->addStretch(1);
  annulla_ = new QPushButton(VelQ(WTranslate::T("Annulla", "Annulla")));
  annulla_->setObjectName("velAnnulla");
  WAva::OnClick(annulla_, [this] { AnnullaClic(); });
  invia_ = VelUi::PulsantePrincipale(VelQ(WTranslate::T("AiInvia", "Invia")), [this] { Conferma(); });
  invia_->setObjectName("velInvia");
  invia_->setEnabled(false);
  // Enter never presses a button here: consent takes a deliberate press of "Invia".
  for (auto* b : {annulla_, invia_}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  pl->addWidget(annulla_);
  pl->addWidget(invia_);
  cl->addWidget(pulsanti);

  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(titolo)), colonna));

  setTabOrder(corpo_, annulla_);
  setTabOrder(annulla_, invia_);
  // Focus starts on the refusing button, so a Space typed too early cancels instead of sending.
  // Aperta sets it again once the window is really shown.
  annulla_->setFocus(Qt::OtherFocusReason);

  connect(&timer_, &QTimer::timeout, this, [this] { Scaduta(); });
  connect(&timerInvia_, &QTimer::timeout, this, [this] { InviaAbilitato(); });

  // The layout must be up to date before it is asked for a height. Wrapped labels grow taller as
  // the window narrows, so the height is taken for the real width of 640 where the layout supports
  // that. Resizing comes before the move, because the centring uses the final rect().
  esterno->activate();
  const int altezza = esterno->hasHeightForWidth() ? esterno->totalHeightForWidth(d::kLarghezza)
                                                   : esterno->totalSizeHint().height();
  resize(d::kLarghezza, std::max(altezza, esterno->totalMinimumSize().height()));
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

McpConfermaWindow::~McpConfermaWindow() {
  timer_.stop();
  timerInvia_.stop();
}

void McpConfermaWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Show events can come more than once, for instance after hiding. The opening steps run on the
  // first alone, so showing the window again does not restart the 300 second limit.
  if (!aperta_) {
    aperta_ = true;
    Aperta();
  }
}

void McpConfermaWindow::Aperta() {
  raise();
  activateWindow();
  annulla_->setFocus(Qt::ActiveWindowFocusReason);
  timer_.start();
  invia_->setEnabled(false);
  timerInvia_.start();
}

void McpConfermaWindow::InviaAbilitato() {
  // The tick is ignored when the window is not open and visible, so a late one cannot enable
  // consent on a hidden window.
  if (aperta_ && isVisible()) invia_->setEnabled(true);
}

void McpConfermaWindow::Riattivata() {
  // Brought back over whatever the user was clicking or typing into: the same wait again.
  invia_->setEnabled(false);
  // Starting a running QTimer restarts it, so switching back and forth quickly keeps "Invia"
  // disabled until the window has had one full, uninterrupted wait. timer_ is left alone:
  // reactivation does not extend the time to answer.
  timerInvia_.start();
}

void McpConfermaWindow::changeEvent(QEvent* e) {
  QDialog::changeEvent(e);
  // ActivationChange arrives both on gaining and on losing activation; isActiveWindow() keeps the
  // gain. aperta_ leaves out events from before the first show.
  if (e->type() == QEvent::ActivationChange && aperta_ && isVisible() && isActiveWindow()) Riattivata();
}

void McpConfermaWindow::keyPressEvent(QKeyEvent* e) {
  // The key is accepted and dropped here because QDialog's own handler would look for a default
  // button to click. Escape still goes to the base class, which rejects.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

void McpConfermaWindow::done(int r) {
  // Timers stop first, so neither can fire into a dialog that already has its result.
  Chiusa();
  QDialog::done(r);
}

void McpConfermaWindow::Scaduta() { reject(); }

void McpConfermaWindow::AnnullaClic() { reject(); }

void McpConfermaWindow::Conferma() {
  // The method is public, so it checks the button itself: a direct call during the waiting time
  // must not count as consent.
  if (!invia_->isEnabled()) return;
  // Must be set before accept(), which runs done and emits finished at once; the handler in Mostra
  // reads the flag there, and the reverse order would report a refusal.
  confermato_ = true;
  accept();
}

void McpConfermaWindow::Chiusa() {
  timer_.stop();
  timerInvia_.stop();
}

void McpConfermaWindow::Mostra(const VelBozza& bozza, const std::string& mittente, const std::string& cliente,
                               std::shared_ptr<std::promise<bool>> risposta) {
  QWidget* principale = Principale ? Principale() : nullptr;
  // Clearing just the minimised bit keeps the others, so a window that was maximised before comes
  // back maximised. It is restored first because a window-modal dialog over a minimised owner
  // could stay out of sight.
  if (principale && principale->isMinimized())
    principale->setWindowState((principale->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  auto* w = new McpConfermaWindow(bozza, mittente, cliente, principale);
  w->setWindowModality(principale ? Qt::WindowModal : Qt::NonModal);
  // The answer once the window has closed; a window destroyed without closing (the application
  // ending) breaks the promise, which the caller takes as a failure: nothing is sent.
  connect(w, &QDialog::finished, w, [w, risposta] {
    // The flag is read before deleteLater, while the window still exists. Any way of closing other
    // than Conferma leaves it false, so the future yields a refusal.
    risposta->set_value(w->confermato_);
    w->deleteLater();
  });
  w->show();
}

std::future<bool> McpConfermaWindow::Chiedi(const VelBozza& bozza, const std::string& mittente,
                                            const std::string& cliente) {
  // A promise can be moved but not copied, and both the posted function and the finished handler
  // need it, hence the shared pointer. The mail and the names are captured by value because this
  // call returns before the window opens. Waiting on the future from the interface thread would
  // block the very thread that must show and close the window.
  auto risposta = std::make_shared<std::promise<bool>>();
  auto futuro = risposta->get_future();
  VelPosterUi::Posta(
      [bozza, mittente, cliente, risposta] {
        try {
          Mostra(bozza, mittente, cliente, risposta);
        } catch (...) {
          // If the promise already holds an answer, set_exception throws future_error; it is
          // swallowed so that it cannot escape into the event loop, and the first answer stands.
          try {
            risposta->set_exception(std::current_exception());
          } catch (const std::future_error&) {
          }
        }
      },
      0);
  return futuro;
}
