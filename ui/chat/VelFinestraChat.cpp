/*
 * Builds the common window of the chat accounts and keeps it in step with a service. Derived
 * windows call the row builders from top to bottom; these add to pila_ or to the grid modulo_ and
 * store the widgets that later calls fill, so a builder has to run before the methods that use its
 * widget. Service events come in through Segui and are posted to the interface thread, until
 * Smetti ends the subscription on close or destruction. Refilling the chooser blocks its signals,
 * which leaves the caller to show the selected account.
 */
#include "ui/chat/VelFinestraChat.h"

#include <QCloseEvent>
#include <QSignalBlocker>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "foundation/app/WTranslate.h"
#include "groupware/chat/IVelFonteChat.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

#include <algorithm>

VelFinestraChat::VelFinestraChat(QWidget* proprietario, VelWorker* worker, const std::string& titoloFinestra,
                                 const std::string& titoloPannello, QSize dimensione, QSize minima)
    : QWidget(proprietario, Qt::Window), worker_(worker) {
  // Closing also schedules the deletion, so a pointer to this window that outlives a click or a
  // job has to be guarded.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(VelQ(titoloFinestra));
  setWindowIcon(VelUi::Icona());
  resize(dimensione);
  setMinimumSize(minima);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
  auto* contenuto = new QWidget;
  pila_ = new QVBoxLayout(contenuto);
  pila_->setContentsMargins(16, 4, 16, 16);
  pila_->setSpacing(8);
  auto* scorri = new QScrollArea;
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  scorri->setWidget(contenuto);
  auto* corpo = new QWidget;
  auto* cv = new QVBoxLayout(corpo);
  cv->setContentsMargins(0, 0, 0, 0);
  cv->setSpacing(0);
  cv->addWidget(scorri, 1);
  cv->addWidget(VelChatUi::PiedeChiudi(this));
  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(titoloPannello)), corpo));
  if (proprietario) {
    const QRect r = proprietario->window()->frameGeometry();
    // width() and height() already follow the resize above: a 760 by 720 window over a parent
    // centred at (1000, 600) goes to (620, 240).
    move(r.center() - QPoint(width() / 2, height() / 2));
  }
}

VelFinestraChat::~VelFinestraChat() { Smetti(); }

void VelFinestraChat::closeEvent(QCloseEvent* e) {
  // Unsubscribes now, because the deletion comes later from the event loop and the service could
  // raise its event in between.
  Smetti();
  QWidget::closeEvent(e);
}

void VelFinestraChat::keyPressEvent(QKeyEvent* e) {
  if (VelTastiQt::Premuto(VelTasti::Chiudi, *e)) {
    close();
    // The deletion on close is deferred, so this object is still valid after close().
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Normally runs twice, from closeEvent and from the destructor; clearing evento_ makes the second
// call do nothing. evento_ is a plain pointer, so the event has to outlive the subscription.
void VelFinestraChat::Smetti() {
  if (evento_) evento_->Cancella(iscrizione_);
  evento_ = nullptr;
}

// A window follows one event at a time: a new subscription replaces the old. A refresh posted just
// before Smetti can still arrive, and the QPointer test drops it if the window has been destroyed
// by then.
void VelFinestraChat::Segui(WEvento<>& evento, std::function<void()> aggiorna) {
  Smetti();
  // The guard is made and read on the interface thread; the service's thread only copies it.
  auto guardia = std::make_shared<QPointer<VelFinestraChat>>(this);
  aggiorna_ = std::make_shared<std::function<void()>>(std::move(aggiorna));
  evento_ = &evento;
  iscrizione_ = evento.Iscrivi([guardia, a = aggiorna_] {
    VelPosterUi::Posta(
        [guardia, a] {
          if (*guardia) (*a)();
        },
        0);
  });
}

QPushButton* VelFinestraChat::RigaScelta(const std::string& nuovo) {
  scelta_ = new QComboBox;
  scelta_->setObjectName("velChatScelta");
  scelta_->setMinimumWidth(280);
  auto* b = new QPushButton(VelQ(nuovo));
  b->setObjectName("velChatNuovo");
  pila_->addWidget(Fila({scelta_, b}));
  return b;
}

void VelFinestraChat::RigaScelta(const std::string& nuovo, std::function<void(int)> scelto,
                                 std::function<void()> nuovoClic) {
  auto* b = RigaScelta(nuovo);
  connect(scelta_, &QComboBox::currentIndexChanged, this, [scelto = std::move(scelto)](int i) { scelto(i); });
  WAva::OnClick(b, std::move(nuovoClic));
}

// `voci` and `ids` have to be in the same order, since a position found in one selects in the
// other. With ids a and b, id b gives 1; an unknown id gives -1, which max turns into 0; an empty
// `voci` gives -1.
int VelFinestraChat::RiempiScelta(const std::vector<std::string>& voci, const std::vector<std::string>& ids,
                                  const std::optional<std::string>& id) {
  int indice = 0;
  if (id) {
    const auto it = std::find(ids.begin(), ids.end(), *id);
    indice = it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
  }
  // Without the blocker, clearing, adding the first item and selecting could each run the change
  // handler while the list is half filled. The caller acts on the returned index instead.
  const QSignalBlocker b(scelta_);
  scelta_->clear();
  for (const auto& v : voci) scelta_->addItem(VelQ(v));
  scelta_->setCurrentIndex(voci.empty() ? -1 : std::max(indice, 0));
  return scelta_->currentIndex();
}

void VelFinestraChat::SvuotaScelta() {
  // The handler would otherwise run with -1 and empty the form a second time, after NuovoClic has
  // asked for it.
  const QSignalBlocker b(scelta_);
  scelta_->setCurrentIndex(-1);
}

QGridLayout* VelFinestraChat::Modulo(int larghezzaEtichette) {
  auto* w = new QWidget;
  modulo_ = new QGridLayout(w);
  modulo_->setContentsMargins(0, 6, 0, 6);
  modulo_->setVerticalSpacing(0);
  modulo_->setColumnMinimumWidth(0, larghezzaEtichette);
  modulo_->setColumnStretch(1, 1);
  pila_->addWidget(w);
  return modulo_;
}

// Needs Modulo first. A row is used up even with an empty label, so the control still lines up in
// column 1 below the others.
void VelFinestraChat::Riga(const std::string& etichetta, QWidget* controllo) {
  if (!etichetta.empty()) {
    auto* l = VelUi::Testo(VelQ(etichetta), 13, "VelTestoTenue");
    modulo_->addWidget(l, righe_, 0);
  }
  // The cell is there for its margins: the grid's vertical spacing is 0, so 3 below one control
  // and 3 above the next leave 6 between them.
  auto* cella = new QWidget;
  auto* cl = new QHBoxLayout(cella);
  cl->setContentsMargins(0, 3, 0, 3);
  cl->addWidget(controllo);
  modulo_->addWidget(cella, righe_, 1);
  ++righe_;
}

QLineEdit* VelFinestraChat::Casella(const char* nome, int larghezzaMinima, const QString& esempio) {
  auto* e = new QLineEdit;
  e->setObjectName(nome);
  if (larghezzaMinima > 0) e->setMinimumWidth(larghezzaMinima);
  if (!esempio.isEmpty()) e->setPlaceholderText(esempio);
  return e;
}

QLineEdit* VelFinestraChat::CasellaPassword() {
  password_ = Casella("velChatPassword");
  password_->setEchoMode(QLineEdit::Password);
  return password_;
}

QWidget* VelFinestraChat::Fila(std::initializer_list<QWidget*> figli, bool allunga) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  for (auto* f : figli) l->addWidget(f);
  // The stretch takes the spare width, so the widgets stay together at the leading side instead of
  // spreading out.
  if (allunga) l->addStretch(1);
  return w;
}

QLabel* VelFinestraChat::Titoletto(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 13.5, "VelTesto", 600);
  l->setContentsMargins(0, 8, 0, 0);
  pila_->addWidget(l);
  return l;
}

// Laid out here rather than with Fila so that the box, with stretch 1, takes the width the buttons
// leave.
void VelFinestraChat::RigaBersaglio(const QString& esempio, std::initializer_list<QPushButton*> pulsanti) {
  bersaglio_ = Casella("velChatBersaglio", 0, esempio);
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  l->addWidget(bersaglio_, 1);
  for (auto* b : pulsanti) l->addWidget(b);
  pila_->addWidget(w);
}

QListWidget* VelFinestraChat::ListaStanze(int altezza) {
  lista_ = new QListWidget;
  lista_->setObjectName("velChatLista");
  lista_->setFixedHeight(altezza);
  pila_->addWidget(lista_);
  return lista_;
}

QLabel* VelFinestraChat::RigaStato() {
  stato_ = VelUi::Testo("", 12.5, "VelTestoTenue");
  stato_->setObjectName("velChatStato");
  VelUi::ACapo(stato_);
  pila_->addWidget(stato_);
  // The stretch pushes the rows to the top, so this has to be the last row: a widget added later
  // would land below the gap.
  pila_->addStretch(1);
  return stato_;
}

// Calls Riga, so Modulo has to come first. It also creates bersaglio_, lista_ and stato_, which a
// status refresh writes to, so Segui belongs after it.
void VelFinestraChat::RigheAzioni(Azioni a) {
  auto* salva = VelUi::PulsantePrincipale(VelQ(WTranslate::T("SalvaEProva", "Salva e prova")), std::move(a.Salva));
  salva->setObjectName("velChatSalva");
  auto* togli = new QPushButton(
      VelQ(a.TestoTogli.empty() ? WTranslate::T("TogliAccountXmpp", "Togli l'account") : a.TestoTogli));
  togli->setObjectName("velChatTogli");
  Riga("", Fila({salva, togli}));
  Titoletto(a.Titolo.empty() ? WTranslate::T("StanzeEPersone", "Stanze e persone") : a.Titolo);
  auto* entra = new QPushButton(
      VelQ(a.TestoEntra.empty() ? WTranslate::T("EntraStanza", "Entra nella stanza") : a.TestoEntra));
  entra->setObjectName("velChatEntra");
  QPushButton* scrivi = nullptr;
  if (a.Scrivi) {
    scrivi = new QPushButton(VelQ(WTranslate::T("ScriviAPersona", "Scrivi a")));
    scrivi->setObjectName("velChatScrivi");
    RigaBersaglio(a.Esempio, {entra, scrivi});
  } else {
    RigaBersaglio(a.Esempio, {entra});
  }
  ListaStanze(a.AltezzaLista);
  auto* esci = new QPushButton(VelQ(WTranslate::T("EsciIrc", "Esci")));
  esci->setObjectName("velChatEsci");
  pila_->addWidget(esci, 0, Qt::AlignLeading);
  RigaStato();

  WAva::OnClick(togli, std::move(a.Togli));
  WAva::OnClick(entra, std::move(a.Entra));
  // The button pointer, not a.Scrivi, tells whether writing to a person was asked for.
  if (scrivi) WAva::OnClick(scrivi, std::move(a.Scrivi));
  WAva::OnClick(esci, std::move(a.Esci));
}

void VelFinestraChat::ScriviStato(const std::string& testo) { stato_->setText(VelQ(testo)); }

void VelFinestraChat::SvuotaPassword(bool salvata) {
  // A stored password is never read back into the form.
  password_->clear();
  // Set on both paths, so the hint of a saved account does not linger when the form moves on to a
  // new one.
  password_->setPlaceholderText(
      salvata ? VelQ(WTranslate::T("PasswordGiaSalvata", "(già salvata: scrivi solo per cambiarla)")) : QString());
}

void VelFinestraChat::ChiediTogli(const std::string& titolo, const std::string& nome, std::function<void()> si) {
  const std::string testo = VelChatUi::Formato(
      WTranslate::T("TogliServerIrcDomanda",
                    "Togliere il server {0}? Velastro si scollega; la cronologia delle conversazioni resta su questo "
                    "computer."),
      {nome});
  // The answer can come after the window is gone, and `si` may hold a bare pointer to it, so it
  // runs only while `io` is still set.
  QPointer<VelFinestraChat> io(this);
  VelConferma::Mostra(this, titolo, testo, titolo, [io, si = std::move(si)](bool ok) {
    if (ok && io) si();
  });
}

std::string VelFinestraChat::TestoCollegato(const std::string& nick) {
  return VelChatUi::Formato(
      WTranslate::T("IrcCollegatoCome", "Collegato come {0}. Le conversazioni sono nella scheda Chat."), {nick});
}

// Collegato wins over a Problema that may be set as well; with neither, the text says the
// connection is being made.
std::string VelFinestraChat::TestoStato(const VelStatoIrc& stato) {
  if (stato.Collegato) return TestoCollegato(stato.Nick);
  if (stato.Problema)
    return VelChatUi::Formato(WTranslate::T("IrcScollegato", "Non collegato: {0}. Velastro riprova da solo."),
                              {*stato.Problema});
  return WTranslate::T("IrcInCollegamento", "Collegamento in corso…");
}

// Lets the template Lavoro in the header report a failure without including VelChatUi.h there.
std::string VelFinestraChat::TestoFallito(std::exception_ptr e) { return VelChatUi::TestoErrore(e); }
