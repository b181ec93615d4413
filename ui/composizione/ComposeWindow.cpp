/*
 * Lets a user write a mail or newsgroup message and send it, schedule it, save it as a draft or
 * drop it. ApriAsync has the draft built on the worker and then opens the window on the UI thread;
 * Costruisci fills the widgets from bozza_, and Raccogli writes them back before a save, a send or
 * an encryption check. Engine work runs as VelLavoroUi jobs on copies of the draft, and their
 * results come back through guardia_, which is replaced when the window closes so that late
 * results are dropped. A disabled invia_ marks a send in progress, and the fingerprint in
 * improntaSalvata_ decides whether closing has to ask. The address boxes debounce typing, ask the
 * engine for suggestions and accept an answer only while its stop token is still the current one.
 */
#include "ui/composizione/ComposeWindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringListModel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "render/pdf/WPdfAnteprima.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelFila.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelComposizioneRegole.h"

using Regole = VelComposizioneRegole;

// An address box: a one-line field whose suggestions come from the engine a moment after typing;
// leaving it runs the owner's encryption proposal.
class ComposeWindowIndirizzi final : public QLineEdit {
 public:
  explicit ComposeWindowIndirizzi(const QString& testo) : QLineEdit(testo) {
    setFont(VelUi::Carattere(13.5));
    modello_ = new QStringListModel(this);
    completer_ = new QCompleter(modello_, this);
    // The engine has already picked the matches, so the completer shows the model as it is instead
    // of filtering it again by its own prefix.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    // Attached with setWidget and not QLineEdit::setCompleter, which would replace the whole field
    // with the chosen entry; here a choice goes through Scegli instead.
    completer_->setWidget(this);
    // The list is a window that neither grabs the mouse nor takes the keys: a click elsewhere goes
    // where it was aimed (and closes the list by moving the focus), keys stay with the field that
    // has the focus, and this field moves through the list itself.
    QAbstractItemView* lista = completer_->popup();
    lista->setMaximumHeight(260);
    lista->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    lista->setAttribute(Qt::WA_ShowWithoutActivating);
    // The list and its viewport already refuse the focus (the completer sets that before making
    // this field the list's focus proxy). Setting a policy on either again here would pass on,
    // proxy by proxy, to this field and keep clicks and Tab out of it.
    // Seen before the completer's own filter, which keeps the focus-out while the list is open.
    installEventFilter(this);
    // Each edit restarts this single-shot timer, so a request leaves only after 120 ms without
    // typing: keys at 0, 80 and 150 ms give one request at 270 ms.
    attesa_.setSingleShot(true);
    attesa_.setInterval(120);
    QObject::connect(&attesa_, &QTimer::timeout, this, [this] {
      if (Chiedi) Chiedi(this);
    });
    // textEdited is emitted for the user's edits and not for setText, so the text written by
    // Scegli does not start a new round of suggestions.
    QObject::connect(this, &QLineEdit::textEdited, this, [this](const QString&) {
      // The answer still on its way belongs to older text: its token is stopped, and with annulla_
      // empty Corrente refuses it as well.
      if (annulla_) annulla_->request_stop();
      annulla_.reset();
      attesa_.start();
    });
    QObject::connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
                     [this](const QString& s) { Scegli(s); });
  }
  // Shows the suggestions of the request `token` belongs to (a newer request drops them).
  void Mostra(const std::vector<std::string>& voci) {
    // Runs on the UI thread, with the engine's answer or with an empty list from Suggerisci, which
    // closes the popup.
    QStringList l;
    for (const auto& v : voci) l << VelQ(v);
    modello_->setStringList(l);
    if (l.isEmpty()) {
      Chiudi();
      return;
    }
    completer_->complete();
    // Suggestions are addresses in header form ("Name" <address>): read from the left, as the
    // field shows them, so that in a right-to-left interface the quotes and angle brackets stay
    // around the name and the address instead of trading ends.
    completer_->popup()->setLayoutDirection(Qt::LeftToRight);
    // The application-wide filter is there to see presses on other widgets, so it is installed
    // once the list opens and Chiudi takes it away again. filtroApp_ keeps the two paired when
    // Mostra runs several times with the list still open.
    if (!filtroApp_) {
      qApp->installEventFilter(this);
      filtroApp_ = true;
    }
  }
  ~ComposeWindowIndirizzi() override {
    if (filtroApp_) qApp->removeEventFilter(this);
  }
  // Starts a new request and returns the token that identifies it. Replacing the stop source is
  // what makes tokens of earlier requests fail in Corrente.
  std::stop_token NuovaRichiesta() {
    annulla_ = std::make_shared<std::stop_source>();
    return annulla_->get_token();
  }
  // Two stop tokens are equal when they share the same stop state, so this tells the latest
  // request from older ones. After an edit or a loss of focus annulla_ is empty and no token is
  // current.
  bool Corrente(const std::stop_token& t) const { return annulla_ && annulla_->get_token() == t; }
  // Can be called whether or not the list is open: both steps check their own state first.
  void Chiudi() {
    if (filtroApp_) {
      qApp->removeEventFilter(this);
      filtroApp_ = false;
    }
    if (completer_->popup()->isVisible()) completer_->popup()->hide();
  }
  // Hands over the present text together with the suggestion, since the field can hold several
  // addresses and the rule decides how the two are joined.
  void Scegli(const QString& s) { setText(VelQ(Regole::ConSuggerimento(text().toStdString(), s.toStdString()))); }
  QCompleter* Completamento() const { return completer_; }

  // Set by the owner and run when the typing pause ends. The owner clears it, together with
  // Lasciato, in its destructor.
  std::function<void(ComposeWindowIndirizzi*)> Chiedi;
  std::function<void()> Lasciato;

 protected:
  // Receives events from two installations: the constructor's on this field, and the one on qApp
  // while the list is open. It closes the list but does not swallow the event itself.
  bool eventFilter(QObject* o, QEvent* e) override {
    // The focus has gone to another widget.
    if (o == this && e->type() == QEvent::FocusOut && !hasFocus()) Chiudi();
    // While the list is open, a press anywhere else closes it and goes on to its target.
    if (e->type() == QEvent::MouseButtonPress && o != this && o->isWidgetType()) {
      QWidget* w = static_cast<QWidget*>(o);
      QAbstractItemView* lista = completer_->popup();
      // A press on the list or on its viewport must leave it open, or the click would never reach
      // the row it was aimed at.
      if (w != lista && !lista->isAncestorOf(w)) Chiudi();
    }
    return QLineEdit::eventFilter(o, e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    // Suggestions asked for and not yet shown are dropped too: opened late, the list would pull the
    // keys typed in the next field back into this one.
    attesa_.stop();
    if (annulla_) annulla_->request_stop();
    annulla_.reset();
    Chiudi();
    QLineEdit::focusOutEvent(e);
    if (Lasciato) Lasciato();
  }
  // The open list does not have the focus, so the field drives it from here. With the list closed,
  // or with a modifier held, keys go straight to the line edit.
  void keyPressEvent(QKeyEvent* e) override {
    QAbstractItemView* lista = completer_->popup();
    if (lista->isVisible() && e->modifiers() == Qt::NoModifier) {
      const int righe = lista->model()->rowCount();
      // -1 stands for no highlighted row, the state of a list just opened; the arrow arithmetic
      // and the Return case below both rely on it.
      const int riga = lista->currentIndex().isValid() ? lista->currentIndex().row() : -1;
      switch (e->key()) {
        case Qt::Key_Down:
        case Qt::Key_Up:
          if (righe > 0) {
            // Wraps at both ends. With 5 rows, Down goes from -1 to 0 and from 4 to 0; Up goes
            // from 0, or from -1, to 4.
            const int prossima = e->key() == Qt::Key_Down ? (riga + 1) % righe : (riga <= 0 ? righe - 1 : riga - 1);
            lista->setCurrentIndex(lista->model()->index(prossima, 0));
          }
          e->accept();
          return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
          // With a row highlighted the key picks it and stops here. Without one the list closes
          // and the key goes on to the line edit, so that typing an address by hand and pressing
          // Return is not overridden by a suggestion.
          if (riga >= 0) {
            const QString scelta = lista->model()->index(riga, 0).data().toString();
            Chiudi();
            Scegli(scelta);
            e->accept();
            return;
          }
          Chiudi();
          break;
        case Qt::Key_Escape:
          Chiudi();
          // Accepted so that the same Escape does not travel up to the window, where it would ask
          // to close the message.
          e->accept();
          return;
        default:
          break;
      }
    }
    QLineEdit::keyPressEvent(e);
  }

 private:
  QStringListModel* modello_;
  QCompleter* completer_;
  // True exactly while this field is installed as a filter on qApp.
  bool filtroApp_ = false;
  QTimer attesa_;
  // Stop source of the request whose answer is still wanted; null when there is none.
  std::shared_ptr<std::stop_source> annulla_;
};

namespace composewindow_detail {

QPushButton* Pulsante(WTesto testo) {
  auto* b = new QPushButton(VelQ(WTranslate::T(testo.Chiave, testo.Italiano)));
  b->setStyleSheet("padding: 5px 12px;");
  return b;
}

std::string Ora(const WDataOra& locale) { return velformatodata::Formatta(locale, "HH:mm"); }

// The message of a job's failure as the user reads it.
std::string Messaggio(const std::exception_ptr& e) {
  // A null pointer must be caught here, because std::rethrow_exception requires a non-null one.
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const WErrore& x) {
    // This handler comes before the std::exception one, so a WErrore gives its own message and not
    // what().
    return x.Messaggio();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return {};
  }
}

}  // namespace composewindow_detail

namespace cwd = composewindow_detail;

// The defaults for the clock and the PDF preview must be in place before Costruisci, which already
// reads the time for the scheduling menu and starts thumbnails for the draft's attachments.
// perNews_ must be known by then too, because it decides which fields are built.
ComposeWindow::ComposeWindow(Ambiente ambiente, VelBozza bozza, QWidget* proprietario, bool daRiprendere)
    : QWidget(proprietario, Qt::Window), amb_(std::move(ambiente)), bozza_(std::move(bozza)),
      guardia_(new QObject(this)) {
  // The system clock is not owned by the window, so the shared pointer gets a deleter that does
  // nothing.
  if (!amb_.Orologio) amb_.Orologio = std::shared_ptr<const WOrologio>(&WOrologio::Sistema(), [](const WOrologio*) {});
  // The limits are copied into the callback, because it runs on the worker and must not reach into
  // the window.
  if (!amb_.AnteprimaPdf)
    amb_.AnteprimaPdf = [limiti = amb_.AiutantePdf](std::span<const uint8_t> d) {
      return WPdfAnteprima::PngIsolato(d, 300, 300, limiti);
    };
  // An accepted close destroys the window, so nothing may rely on it after close() has gone
  // through.
  setAttribute(Qt::WA_DeleteOnClose);
  // The account whose signature is in the body right now; MittenteCambiato needs it to know which
  // signature to take out.
  accountFirma_ = bozza_.AccountId;
  perNews_ = !WAscii::Rifila(bozza_.Newsgroups).empty();
  Costruisci();
  // Drops the fingerprint Costruisci has just taken, so a resumed draft counts as unsaved and
  // closing it asks even if nothing was touched. This relies on Impronta not returning an empty
  // string.
  if (daRiprendere) improntaSalvata_.clear();
}

ComposeWindow::~ComposeWindow() {
  // The base class's destructor still hides the window and moves the focus: an address box losing
  // it then must not run the proposal on what is left of this window.
  for (auto* box : {a_, cc_, ccn_})
    if (box) {
      box->Lasciato = nullptr;
      box->Chiedi = nullptr;
    }
}

// Local time from the injected clock. The scheduling presets, the check on a chosen hour and the
// hour shown after a save all use it, so they agree with each other.
int64_t ComposeWindow::Adesso() const { return WTempo::LocaleDaUtc(amb_.Orologio->UtcTicks()); }

QWidget* ComposeWindow::Riga(QGridLayout* g, int riga, WTesto testo, QWidget* campo) {
  auto* etichetta = VelUi::Testo(VelQ(WTranslate::T(testo.Chiave, testo.Italiano)), 13, "VelTestoTenue");
  g->addWidget(etichetta, riga, 0, Qt::AlignVCenter);
  campo->setContentsMargins(0, 3, 0, 3);
  g->addWidget(campo, riga, 1);
  etichetta->setBuddy(campo);
  return campo;
}

// Builds the widgets from bozza_, then installs the key filter, shows the attachments and takes
// the fingerprint. The fingerprint comes last because it reads the finished widgets.
void ComposeWindow::Costruisci() {
  setWindowIcon(VelUi::Icona());
  resize(860, 680);
  setMinimumSize(560, 420);
  setAcceptDrops(true);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* contenuto = new QWidget;
  auto* pila = new QVBoxLayout(contenuto);
  pila->setContentsMargins(16, 4, 16, 16);
  pila->setSpacing(0);

  auto* testata = new QWidget;
  auto* g = new QGridLayout(testata);
  g->setContentsMargins(0, 0, 0, 8);
  g->setColumnMinimumWidth(0, 80);
  g->setColumnStretch(1, 1);
  g->setVerticalSpacing(0);
  // Position i in this list is also position i in the sender box; MittenteCambiato and Raccogli
  // turn an index into an account this way, so the two must be filled in the same order.
  for (const auto& a : amb_.Posta->Account())
    if (a->Attivo) accountInvio_.push_back(a->Id);
  if (!perNews_) {
    mittente_ = new QComboBox;
    // If the draft's account is not among the active ones, the first entry stays selected.
    int scelto = 0;
    for (size_t i = 0; i < accountInvio_.size(); ++i) {
      const auto a = amb_.Posta->AccountDaId(accountInvio_[i]);
      // A left-to-right mark after the address keeps its closing '>' in place in a right-to-left
      // interface.
      mittente_->addItem(VelQ((a ? a->Descrizione() : accountInvio_[i]) + "\u200E"));
      if (accountInvio_[i] == bozza_.AccountId) scelto = static_cast<int>(i);
    }
    if (!accountInvio_.empty()) mittente_->setCurrentIndex(scelto);
    // Connected after the initial selection, so opening the window does not count as a change of
    // sender and the body is left alone.
    QObject::connect(mittente_, qOverload<int>(&QComboBox::currentIndexChanged), this,
                     [this](int i) { MittenteCambiato(i); });
    Riga(g, 0, WTesto{"CampoDa", "Da"}, mittente_);
  }
  a_ = new ComposeWindowIndirizzi(VelQ(perNews_ ? bozza_.Newsgroups : bozza_.A));
  if (!perNews_)
    a_->setPlaceholderText(
        VelQ(WTranslate::T("IndirizziSuggerimento", "mario.rossi@esempio.it, Anna Bianchi <anna@esempio.it>")));
  Riga(g, 1, perNews_ ? WTesto{"CampoGruppi", "Gruppi"} : WTesto{"CampoA", "A"}, a_);
  // Created in newsgroup mode too, although they are not shown there, because Raccogli and
  // Impronta read them without checking the mode.
  cc_ = new ComposeWindowIndirizzi(VelQ(bozza_.Cc));
  ccn_ = new ComposeWindowIndirizzi(VelQ(bozza_.Ccn));
  a_->setObjectName("velA");
  cc_->setObjectName("velCc");
  ccn_->setObjectName("velCcn");
  if (!perNews_) {
    Riga(g, 2, WTesto{"CampoCc", "Cc"}, cc_);
    Riga(g, 3, WTesto{"CampoCcn", "Ccn"}, ccn_);
  } else {
    cc_->hide();
    ccn_->hide();
  }
  for (auto* box : {a_, cc_, ccn_}) {
    box->Chiedi = [this](ComposeWindowIndirizzi* b) { Suggerisci(b); };
    box->Lasciato = [this] { ProponiCifratura(); };
  }
  oggetto_ = new QLineEdit(VelQ(bozza_.Oggetto));
  oggetto_->setObjectName("velOggetto");
  oggetto_->setFont(VelUi::Carattere(13.5));
  QObject::connect(oggetto_, &QLineEdit::textChanged, this, [this] { AggiornaTitolo(); });
  Riga(g, 4, WTesto{"CampoOggetto", "Oggetto"}, oggetto_);
  pila->addWidget(testata);

  allegati_ = new QWidget;
  (new VelFila(allegati_))->setContentsMargins(0, 6, 0, 0);
  // Stays hidden until MostraAllegati puts at least one chip in it.
  allegati_->hide();
  pila->addWidget(allegati_);

  // The reply's and forward's names, addresses, date and subject isolated for the eye only: the
  // text leaves the editor through `CorpoVero`.
  corpo_ = new QPlainTextEdit(VelQ(Regole::CorpoMostrato(bozza_.Testo)));
  corpo_->setFont(VelUi::Carattere(14));
  corpo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  corpo_->setObjectName("velCorpo");
  VelUi::AllineaAlVerso(corpo_);
  pila->addWidget(corpo_, 1);

  auto* barra = new QWidget;
  auto* b = new QHBoxLayout(barra);
  b->setContentsMargins(0, 10, 0, 0);
  b->setSpacing(8);
  auto* allega = cwd::Pulsante(WTesto{"Allega", "Allega…"});
  QObject::connect(allega, &QPushButton::clicked, this, [this] {
    // A picker supplied in the environment takes the place of the system dialog. A cancelled
    // dialog gives an empty list, which AggiungiAllegati handles without adding anything.
    auto scelti = amb_.ScegliFile ? amb_.ScegliFile(this) : std::vector<std::string>{};
    if (!amb_.ScegliFile) {
      for (const auto& f : QFileDialog::getOpenFileNames(this, VelQ(WTranslate::T("Allega", "Allega…")))) scelti.push_back(f.toStdString());
    }
    AggiungiAllegati(scelti);
  });
  auto* salva = cwd::Pulsante(WTesto{"SalvaBozza", "Salva bozza"});
  QObject::connect(salva, &QPushButton::clicked, this, [this] { SalvaBozza(); });
  auto* modelli = cwd::Pulsante(WTesto{"ModelliPulsante", "Modelli"});
  modelli->setToolTip(VelQ(WTranslate::T(
      "ModelliSuggerimento", "Testi pronti da inserire con un clic, con il nome del destinatario e la data già al loro posto.")));
  menuModelli_ = new QMenu(modelli);
  // Refilled at each opening, so templates saved or edited since the last time show up.
  QObject::connect(menuModelli_, &QMenu::aboutToShow, this, [this] { PreparaModelli(); });
  modelli->setMenu(menuModelli_);
  firma_ = cwd::Pulsante(WTesto{"SmimeFirma", "🔏 Firma"});
  firma_->setCheckable(true);
  firma_->setChecked(bozza_.Firma);
  firma_->setToolTip(VelQ(WTranslate::T("SmimeFirmaSuggerimento",
                                        "Firma il messaggio con il tuo certificato S/MIME: chi lo riceve sa che viene "
                                        "da te e che non è stato cambiato.")));
  cifra_ = cwd::Pulsante(WTesto{"SmimeCifra", "🔒 Cifra"});
  cifra_->setCheckable(true);
  cifra_->setObjectName("velCifra");
  cifra_->setChecked(bozza_.Cifra);
  cifra_->setToolTip(VelQ(WTranslate::T(
      "SmimeCifraSuggerimento", "Cifra il messaggio: lo leggono solo i destinatari (serve il certificato di ognuno).")));
  // clicked fires for the user's own presses and not for setChecked, so the automatic proposal in
  // ProponiCifratura does not pass for a choice. Once the user has chosen, the proposal never
  // changes the button again.
  QObject::connect(cifra_, &QPushButton::clicked, this, [this] { cifraToccata_ = true; });
  for (auto* w : {allega, salva, modelli, firma_, cifra_}) b->addWidget(w);
  // The status has a row of its own above the buttons, as wide as the window: a reason from the
  // server is read whole in any language, and no button is squeezed by it.
  stato_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  stato_->setWordWrap(true);
  stato_->setContentsMargins(0, 8, 0, 0);
  stato_->setObjectName("velStato");
  stato_->hide();
  b->addStretch(1);
  auto* annulla = cwd::Pulsante(WTesto{"Annulla", "Annulla"});
  QObject::connect(annulla, &QPushButton::clicked, this, [this] { close(); });
  piuTardi_ = cwd::Pulsante(WTesto{"InviaPiuTardi", "Invia più tardi"});
  piuTardi_->setToolTip(VelQ(WTranslate::T("InviaPiuTardiSuggerimento",
                                           "Programma l'invio: domani mattina, lunedì o all'ora che scegli. Se a quell'ora "
                                           "Velastro è chiuso, il messaggio parte appena lo riapri.")));
  menuPiuTardi_ = new QMenu(piuTardi_);
  // The presets are computed once, when the window is built. An hour may go by while the message
  // is being written, which is why Programma checks the chosen one again.
  for (const auto& v : Regole::VociPiuTardi(Adesso())) {
    if (v.Divisore) menuPiuTardi_->addSeparator();
    std::string testo = WTranslate::T(v.Chiave, v.Italiano);
    // An entry with a time shows its hour in the text; one without a time passes an empty value to
    // Programma, which then asks for date and hour.
    if (v.Quando) testo = velformatodata::Sostituisci(testo, cwd::Ora(WDataOra::Locale(*v.Quando)));
    auto* azione = menuPiuTardi_->addAction(VelQ(testo));
    const auto quando = v.Quando;
    QObject::connect(azione, &QAction::triggered, this, [this, quando] { Programma(quando); });
  }
  piuTardi_->setMenu(menuPiuTardi_);
  invia_ = VelUi::PulsantePrincipale(VelQ(WTranslate::T("Invia", "Invia")), [this] { Invia(false, std::nullopt); });
  for (auto* w : {annulla, piuTardi_, invia_}) b->addWidget(w);
  // Newsgroup messages are not signed, encrypted or scheduled from here. The buttons still exist
  // because Raccogli reads their state.
  if (perNews_) {
    firma_->hide();
    cifra_->hide();
    piuTardi_->hide();
  }
  pila->addWidget(stato_);
  pila->addWidget(barra);

  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(
      VelUi::Pannello(VelUi::Maiuscolo(VelQ(WTranslate::T("NuovoMessaggio", "Nuovo messaggio"))), contenuto));

  // Keys typed in these fields go through the window's filter first, so its shortcuts work
  // wherever the focus is. mittente_ is null in newsgroup mode, hence the check.
  for (QWidget* campo : std::initializer_list<QWidget*>{mittente_, a_, cc_, ccn_, oggetto_, corpo_})
    if (campo) campo->installEventFilter(this);
  MostraAllegati();
  AggiornaTitolo();
  if (amb_.Stato) VelUi::Ricorda(this, "scrittura", *amb_.Stato);
  // Taken from the widgets and not from bozza_, so that any change the editor makes when it loads
  // the text does not look like an edit by the user.
  improntaSalvata_ = Impronta();
}

void ComposeWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The event comes again when the window is hidden and shown; only the first time may move the
  // focus and the cursor.
  if (aperta_) return;
  aperta_ = true;
  // With a recipient already filled in, as in a reply, writing starts at the top of the body;
  // otherwise the address comes first.
  if (!a_->text().isEmpty()) {
    corpo_->setFocus();
    QTextCursor c = corpo_->textCursor();
    c.setPosition(0);
    corpo_->setTextCursor(c);
  } else {
    a_->setFocus();
  }
}

// costruttore runs on the worker thread and must not touch widgets; the window is created and
// shown back on the UI thread, and aperta is called after that. Without a mail engine or a worker
// nothing happens and aperta is not called.
void ComposeWindow::ApriAsync(Ambiente ambiente, QWidget* proprietario, std::function<VelBozza(VelPosta&)> costruttore,
                              std::function<void(ComposeWindow*)> aperta) {
  if (!ambiente.Posta || !ambiente.Worker) return;
  QPointer<QWidget> prop(proprietario);
  // Tells a window that never had an owner, which opens anyway, from one whose owner was destroyed
  // while the draft was being built, which does not. The QPointer alone is null in both cases.
  const bool conProprietario = proprietario != nullptr;
  // Copied out here because ambiente is moved into the job.
  const std::shared_ptr<VelPosta> posta = ambiente.Posta;
  (void)ambiente.Worker->Run(0, [=, amb = std::move(ambiente)]() mutable {
    std::optional<VelBozza> b;
    std::string errore;
    try {
      b = costruttore(*posta);
    } catch (const std::exception& e) {
      // Kept as text and carried to the UI step, which logs it and opens no window.
      errore = e.what();
    }
    VelPosterUi::Posta(
        [=]() mutable {
          if (!b) {
            WLog::Log("finestra di scrittura non aperta: " + errore);
            return;
          }
          if (conProprietario && !prop) return;
          auto* w = new ComposeWindow(amb, std::move(*b), prop.data());
          w->show();
          if (aperta) aperta(w);
        },
        0);
  });
}

// Swaps the old account's signature for the new one's in the body. The text is taken back to its
// real form first, since the signature has to be searched in what will be sent and not in what is
// displayed.
void ComposeWindow::MittenteCambiato(int indice) {
  if (!corpo_ || indice < 0 || static_cast<size_t>(indice) >= accountInvio_.size()) return;
  const std::string nuovo = accountInvio_[static_cast<size_t>(indice)];
  corpo_->setPlainText(VelQ(Regole::CorpoMostrato(
      amb_.Posta->CambiaFirma(Regole::CorpoVero(corpo_->toPlainText().toStdString()), accountFirma_, nuovo))));
  // Updated after the swap, which still needs the previous account.
  accountFirma_ = nuovo;
}

void ComposeWindow::AggiornaTitolo() {
  setWindowTitle(VelQ(Regole::Titolo(oggetto_->text().toStdString(), WTranslate::T("NuovoMessaggio", "Nuovo messaggio"))));
}

// Brings bozza_ up to date with the widgets and returns a copy of it. What has no widget of its
// own, such as BozzaId and the attachment lists, keeps its value in bozza_.
VelBozza ComposeWindow::Raccogli() {
  // Newsgroup mode has no sender box: the first active account is used, or the draft's own if none
  // is active. In mail mode with no active account the id becomes empty.
  const int i = mittente_ ? mittente_->currentIndex() : (accountInvio_.empty() ? -1 : 0);
  bozza_.AccountId = i >= 0 && static_cast<size_t>(i) < accountInvio_.size()
                         ? accountInvio_[static_cast<size_t>(i)]
                         : (perNews_ ? bozza_.AccountId : std::string());
  // The first address box holds groups or recipients depending on the mode, so the field not in
  // use is emptied.
  if (perNews_) {
    bozza_.A.clear();
    bozza_.Newsgroups = Regole::Gruppi(a_->text().toStdString());
  } else {
    bozza_.A = a_->text().toStdString();
    bozza_.Newsgroups.clear();
  }
  bozza_.Cc = cc_->text().toStdString();
  bozza_.Ccn = ccn_->text().toStdString();
  bozza_.Oggetto = oggetto_->text().toStdString();
  bozza_.Testo = Regole::CorpoVero(corpo_->toPlainText().toStdString());
  bozza_.Firma = firma_->isChecked();
  bozza_.Cifra = cifra_->isChecked();
  return bozza_;
}

// Covers the addresses, the subject, the body and the number of attachments. The body goes through
// CorpoVero, so marks added only for display do not count as edits.
std::string ComposeWindow::Impronta() const {
  return Regole::Impronta({a_->text().toStdString(), cc_->text().toStdString(), ccn_->text().toStdString(),
                           oggetto_->text().toStdString(), Regole::CorpoVero(corpo_->toPlainText().toStdString()),
                           bozza_.FileAllegati.size(), bozza_.AllegatiDaMessaggio.size()});
}

QString ComposeWindow::Stato() const { return stato_->text(); }

// An empty text hides the row, so it takes no space while there is nothing to say.
void ComposeWindow::ScriviStato(const QString& testo) {
  stato_->setText(testo);
  stato_->setVisible(!testo.isEmpty());
}

// Called by a box when typing pauses. The token travels with the job and is checked before the
// search and again before the list is shown, so an answer to older text is not displayed.
void ComposeWindow::Suggerisci(ComposeWindowIndirizzi* box) {
  const std::string testo = box->text().toStdString();
  if (!Regole::ChiedeSuggerimenti(testo)) {
    box->Mostra({});
    return;
  }
  const std::string pezzo = Regole::UltimoPezzo(testo);
  const std::stop_token token = box->NuovaRichiesta();
  // guardia_ covers the window, while this pointer covers the box itself when the answer arrives.
  QPointer<ComposeWindowIndirizzi> b(box);
  const std::shared_ptr<VelPosta> posta = amb_.Posta;
  VelLavoroUi(
      *amb_.Worker, 0, guardia_,
      [posta, pezzo, token](std::stop_token) {
        std::vector<std::string> r;
        // A request already overtaken while it waited in the queue skips the search.
        if (token.stop_requested()) return r;
        for (const auto& c : posta->Suggerimenti(pezzo, 8)) r.push_back(c.Testo());
        return r;
      },
      [b, token](VelEsitoUi<std::vector<std::string>> r) {
        // Nothing is shown if the box is gone, the job failed, or the text has changed or lost the
        // focus since the request.
        if (!b || !r.Valore || token.stop_requested() || !b->Corrente(token)) return;
        b->Mostra(*r.Valore);
      });
}

// Runs when an address box is left. It can switch encryption on when the engine says the
// recipients allow it, but never switches it off.
void ComposeWindow::ProponiCifratura() {
  if (cifraToccata_ || cifra_->isChecked() || perNews_) return;
  const VelBozza g = Raccogli();
  // The check gets a draft with just the recipients, so the body and attachments are not copied to
  // the worker.
  VelBozza prova;
  prova.A = g.A;
  prova.Cc = g.Cc;
  prova.Ccn = g.Ccn;
  const std::shared_ptr<VelPosta> posta = amb_.Posta;
  VelLavoroUi(
      *amb_.Worker, 0, guardia_,
      [posta, prova](std::stop_token) {
        // With no recipients there is nobody to encrypt for, and the engine is not asked.
        if (WAscii::Rifila(prova.A + prova.Cc + prova.Ccn).empty()) return false;
        VelBozza p = prova;
        return posta->PuoCifrare(p);
      },
      [this](VelEsitoUi<bool> si) {
        // The user may have clicked the button while the job was running, so the flag is read
        // again here.
        if (si.Valore && *si.Valore && !cifraToccata_) cifra_->setChecked(true);
      });
}

// First step of sending: collect the draft, stop on a problem reported by the engine, ask about a
// forgotten attachment, then hand over to Consegna. programmato and quando go together: a time is
// passed only for a scheduled send.
void ComposeWindow::Invia(bool programmato, std::optional<int64_t> quando) {
  // The keyboard shortcut arrives here even with the button disabled, so a send in progress has to
  // be refused explicitly.
  if (!invia_->isEnabled()) return;
  const VelBozza b = Raccogli();
  if (auto problema = amb_.Posta->Controlla(b)) {
    ScriviStato(VelQ(*problema));
    return;
  }
  if (auto parola = amb_.Posta->AllegatoDimenticato(b)) {
    VelConferma::Scegli(
        this, WTranslate::T("AllegatoDimenticatoTitolo", "Hai dimenticato l'allegato?"),
        Testi::F(WTranslate::T("AllegatoDimenticato", "Nel testo c'è «{0}», ma il messaggio non ha allegati."), *parola),
        {WTranslate::T("Allega", "Allega…"), WTranslate::T("InviaLoStesso", "Invia lo stesso"),
         WTranslate::T("Annulla", "Annulla")},
        [this, programmato, quando](int scelta) {
          // Choosing to attach adds the files but does not send; the user presses Send again once
          // the attachments are right. Cancelling changes nothing.
          if (scelta == 0) {
            auto scelti = amb_.ScegliFile ? amb_.ScegliFile(this) : std::vector<std::string>{};
            if (!amb_.ScegliFile)
              for (const auto& f : QFileDialog::getOpenFileNames(this, VelQ(WTranslate::T("Allega", "Allega…"))))
                scelti.push_back(f.toStdString());
            AggiungiAllegati(scelti);
          } else if (scelta == 1) {
            Consegna(programmato, quando);
          }
        });
    return;
  }
  Consegna(programmato, quando);
}

void ComposeWindow::Consegna(bool programmato, std::optional<int64_t> quando) {
  // Checked again because the question about the attachment may have stood open between Invia and
  // this point.
  if (!invia_->isEnabled()) return;
  invia_->setEnabled(false);
  ScriviStato(VelQ(WTranslate::T("InvioInCorso", "Invio in corso…")));
  const std::shared_ptr<VelPosta> posta = amb_.Posta;
  // The job works on its own copy of what Raccogli stored, so the worker and the window never
  // share the draft.
  const VelBozza b = bozza_;
  // For an immediate send the 0 is just a filler: programmato is false in that case.
  const WDataOra ora = WDataOra::Locale(quando.value_or(0));
  VelLavoroUi(
      *amb_.Worker, 0, guardia_,
      [posta, b, programmato, ora](std::stop_token st) {
        VelBozza copia = b;
        auto r = posta->InviaAsync(copia, programmato, ora, st);
        // The copy comes back with the outcome because the engine can change it while sending, for
        // instance its BozzaId.
        return std::make_pair(std::move(r), std::move(copia));
      },
      [this](VelEsitoUi<std::pair<VelRisultatoInvio, VelBozza>> esito) {
        VelRisultatoInvio r;
        if (esito.Valore) {
          r = esito.Valore->first;
          // Kept even if the outcome is an error, so a second attempt or a save carries the same
          // draft id.
          bozza_.BozzaId = esito.Valore->second.BozzaId;
        } else {
          // An exception is turned into an ordinary error outcome, so both kinds of failure follow
          // the same path below.
          r.Esito = VelEsitoInvio::Errore;
          r.Messaggio = cwd::Messaggio(esito.Errore);
        }
        if (r.Esito == VelEsitoInvio::Errore) {
          // Not sent: the window stays, even when closing was asked meanwhile, with the reason.
          chiudiDopoInvio_ = false;
          ScriviStato(VelQ(r.Messaggio));
          invia_->setEnabled(true);
          if (DopoLavoro) DopoLavoro();
          return;
        }
        // Must be set before close(): the button is still disabled, and closeEvent would otherwise
        // take the message for one still being handed over and refuse.
        inviata_ = true;
        if (r.Esito == VelEsitoInvio::Programmato && amb_.InvioProgrammato) amb_.InvioProgrammato(r);
        QWidget* proprietario = parentWidget();
        if (r.Esito == VelEsitoInvio::InCoda && proprietario) {
          // The notice stays over the owner after this window has closed.
          VelConferma::Mostra(proprietario, WTranslate::T("InUscitaTitolo", "Posta in uscita"), r.Messaggio,
                              std::nullopt, [](bool) {});
        } else if (r.Esito == VelEsitoInvio::InCoda && amb_.StatoPrincipale) {
          amb_.StatoPrincipale(r.Messaggio);
        }
        // Copied to a local first, because close() is accepted here and the window deletes itself;
        // the callback must not depend on its member.
        auto dopo = DopoLavoro;
        close();
        if (dopo) dopo();
      });
}

// Handles both the menu presets and a hour picked by hand. Either way the time has to pass
// OraValida before Invia is called, otherwise the status row asks for a future one.
void ComposeWindow::Programma(std::optional<int64_t> quando) {
  auto avanti = [this](int64_t q) {
    if (Regole::OraValida(q, Adesso()))
      Invia(true, q);
    else
      ScriviStato(VelQ(WTranslate::T("OraNelPassato", "Scegli un'ora futura.")));
  };
  if (quando) {
    avanti(*quando);
    return;
  }
  ScegliDataOra::Chiedi(
      this, Regole::DomaniAlleOtto(Adesso()),
      [avanti](std::optional<int64_t> scelta) {
        // An empty choice means the picker was cancelled, and nothing is sent.
        if (scelta) avanti(*scelta);
      },
      *amb_.Orologio);
}

// Saves a copy of the draft on the worker. fatto receives false both when the job throws and when
// the engine returns an error text, and in either case the reason is in the status row; it is not
// called if the window closes first.
void ComposeWindow::SalvaBozza(std::function<void(bool)> fatto) {
  const VelBozza b = Raccogli();
  const std::shared_ptr<VelPosta> posta = amb_.Posta;
  VelLavoroUi(
      *amb_.Worker, 0, guardia_,
      [posta, b](std::stop_token st) {
        VelBozza copia = b;
        auto errore = posta->SalvaBozzaAsync(copia, st);
        return std::make_pair(std::move(errore), std::move(copia));
      },
      [this, fatto](VelEsitoUi<std::pair<std::optional<std::string>, VelBozza>> esito) {
        bool ok = false;
        if (!esito.Valore) {
          ScriviStato(VelQ(cwd::Messaggio(esito.Errore)));
        } else if (esito.Valore->first) {
          ScriviStato(VelQ(*esito.Valore->first));
        } else {
          // The id given by the engine is stored so the next save or send refers to this draft.
          bozza_.BozzaId = esito.Valore->second.BozzaId;
          ScriviStato(VelQ(velformatodata::Sostituisci(WTranslate::T("BozzaSalvata", "Bozza salvata alle {0:HH:mm}."),
                                                       cwd::Ora(WDataOra::Locale(Adesso())))));
          improntaSalvata_ = Impronta();
          ok = true;
        }
        if (fatto) fatto(ok);
        if (DopoLavoro) DopoLavoro();
      });
}

void ComposeWindow::closeEvent(QCloseEvent* e) {
  // Send disabled without inviata_ means a hand-over is still in progress.
  if (!inviata_ && !invia_->isEnabled()) {
    // The message is being handed over: the window waits for the outcome (no draft of a message
    // that may be leaving), then closes if it went or stays with the reason if it did not.
    e->ignore();
    chiudiDopoInvio_ = true;
    return;
  }
  if (inviata_ || chiusuraConfermata_ || Impronta() == improntaSalvata_) {
    // Results of jobs still running are dropped from now on.
    delete guardia_;
    // A fresh guard is needed because closing hides the window, and an address box losing the
    // focus then can still start a job through ProponiCifratura, which uses guardia_.
    guardia_ = new QObject(this);
    QWidget::closeEvent(e);
    return;
  }
  // The close is refused for now. The answer to the question arrives later and, if it allows it,
  // calls close() again with chiusuraConfermata_ set.
  e->ignore();
  ConfermaChiusura();
}

void ComposeWindow::ConfermaChiusura() {
  VelConferma::Scegli(
      this, WTranslate::T("ChiudiSenzaInviareTitolo", "Messaggio non inviato"),
      WTranslate::T("SalvaBozzaDomanda", "Il messaggio non è stato inviato. Vuoi salvarlo nelle Bozze per finirlo dopo?"),
      {WTranslate::T("SalvaBozza", "Salva bozza"), WTranslate::T("NonSalvare", "Non salvare"),
       WTranslate::T("Annulla", "Annulla")},
      [this](int scelta) {
        if (scelta == 0) {
          SalvaBozza([this](bool ok) {
            // A failed save keeps the window open, with the reason already in the status row, so
            // the text is not lost.
            if (!ok) return;
            chiusuraConfermata_ = true;
            close();
          });
        } else if (scelta == 1) {
          // The flag must be set before close(), or closeEvent would find unsaved changes and ask
          // again.
          chiusuraConfermata_ = true;
          close();
        }
      });
}

// Shared by the fields' event filter and the window's own key handler. Returns true when the key
// was a shortcut and has been dealt with; false lets it go on to whoever would normally get it.
bool ComposeWindow::Tasto(QKeyEvent* e) {
  if (VelTastiQt::Premuto(VelTasti::Invia, *e)) {
    Invia(false, std::nullopt);
  } else if (VelTastiQt::Premuto(VelTasti::SalvaBozza, *e)) {
    SalvaBozza();
  } else if (VelTastiQt::Premuto(VelTasti::Chiudi, *e)) {
    // Escape first closes an open suggestion list.
    if (auto* box = dynamic_cast<ComposeWindowIndirizzi*>(focusWidget());
        box && box->Completamento()->popup()->isVisible())
      return false;
    close();
  } else {
    return false;
  }
  e->accept();
  return true;
}

void ComposeWindow::keyPressEvent(QKeyEvent* e) {
  if (!Tasto(e)) QWidget::keyPressEvent(e);
}

bool ComposeWindow::eventFilter(QObject* o, QEvent* e) {
  // Returning true keeps a shortcut from the field, which could otherwise treat it as typing.
  if (e->type() == QEvent::KeyPress && Tasto(static_cast<QKeyEvent*>(e))) return true;
  return QWidget::eventFilter(o, e);
}

void ComposeWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void ComposeWindow::dropEvent(QDropEvent* e) {
  if (!e->mimeData()->hasUrls()) return;
  std::vector<std::string> percorsi;
  // A drop can also carry web addresses, which have no file to attach and are skipped.
  for (const auto& u : e->mimeData()->urls())
    if (u.isLocalFile()) percorsi.push_back(u.toLocalFile().toStdString());
  e->acceptProposedAction();
  AggiungiAllegati(percorsi);
}

// Adds paths from the picker or a drop to bozza_, leaving out empty ones and those already listed.
// The comparison is on the exact path text.
void ComposeWindow::AggiungiAllegati(const std::vector<std::string>& percorsi) {
  std::vector<std::string> cartelle;
  for (const auto& p : percorsi) {
    if (p.empty()) continue;
    if (std::find(bozza_.FileAllegati.begin(), bozza_.FileAllegati.end(), p) != bozza_.FileAllegati.end()) continue;
    // A folder (dropped from the file manager) cannot travel as an attachment: refused here, with
    // its name, not at sending time.
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as not
    // being a folder and is added.
    if (std::filesystem::is_directory(p, ec)) {
      cartelle.push_back(std::filesystem::path(p).filename().string());
      continue;
    }
    bozza_.FileAllegati.push_back(p);
  }
  MostraAllegati();
  if (!cartelle.empty()) {
    std::string nomi;
    // The separator goes before each name but the first: Foto and Lavoro become "Foto, Lavoro".
    for (const auto& c : cartelle) nomi += (nomi.empty() ? "" : ", ") + c;
    ScriviStato(VelQ(Testi::F(WTranslate::T("CartellaNonAllegabile",
                                            "Una cartella non si può allegare: {0}. Allega i file che contiene, "
                                            "oppure comprimila in un file ZIP."),
                              nomi)));
  }
}

// Rebuilds the whole row from bozza_ instead of patching it, so the two lists in the draft remain
// the one source for what is shown. Thumbnails are requested again each time.
void ComposeWindow::MostraAllegati() {
  QLayout* fila = allegati_->layout();
  // takeAt gives up ownership of the layout item, and the item does not own its widget, so both
  // are deleted.
  while (auto* voce = fila->takeAt(0)) {
    delete voce->widget();
    delete voce;
  }
  // Returns the inner layout holding the name, so Miniatura can later put a picture in front of
  // it.
  auto chip = [&](const QString& testo, std::function<void()> togli) {
    auto* bordo = new QFrame;
    bordo->setObjectName("velChip");
    bordo->setStyleSheet("QFrame#velChip { border: 1px solid palette(mid); border-radius: 4px; }");
    auto* esterno = new QHBoxLayout(bordo);
    esterno->setContentsMargins(10, 3, 4, 3);
    auto* riga = new QHBoxLayout;
    riga->setSpacing(4);
    esterno->addLayout(riga);
    riga->addWidget(VelUi::Testo(testo, 12.5));
    auto* x = new QPushButton(QString::fromUtf8("×"));
    x->setFlat(true);
    x->setFont(VelUi::Carattere(14));
    x->setStyleSheet("padding: 0px 6px; border: none; background: transparent;");
    QObject::connect(x, &QPushButton::clicked, this, [this, togli] {
      togli();
      // The chip's own button is running: rebuild once its click is over.
      QTimer::singleShot(0, this, [this] { MostraAllegati(); });
    });
    riga->addWidget(x);
    auto* contenitore = new QWidget;
    auto* m = new QHBoxLayout(contenitore);
    m->setContentsMargins(0, 0, 6, 6);
    m->addWidget(bordo);
    fila->addWidget(contenitore);
    return riga;
  };
  for (const auto& p : bozza_.FileAllegati) {
    const std::string nome = std::filesystem::path(p).filename().string();
    // Removes by value and not by position, because positions shift as other chips are removed.
    auto* riga = chip(VelQ(nome), [this, p] { std::erase(bozza_.FileAllegati, p); });
    if (Regole::Immagine(nome) || Regole::Pdf(nome)) Miniatura(riga, nome, p, 0, 0);
  }
  for (size_t i = 0; i < bozza_.AllegatiDaMessaggio.size(); ++i) {
    const auto a = bozza_.AllegatiDaMessaggio[i];
    const std::string nome = a.Nome.value_or("");
    auto* riga = chip(VelUi::NomeEDimensione(nome, VelAllegati::Dimensione(a.Byte)), [this, a] {
      std::erase(bozza_.AllegatiDaMessaggio, a);
    });
    if (Regole::Immagine(nome) || Regole::Pdf(nome)) Miniatura(riga, nome, std::nullopt, a.Id, a.Indice);
  }
  allegati_->setVisible(fila->count() > 0);
}

// Loads an attachment and prepares its thumbnail on the worker, then inserts it on the UI thread.
// percorso is set for files from disk; without it id and indice name an attachment of an existing
// message.
void ComposeWindow::Miniatura(QHBoxLayout* riga, const std::string& nome, std::optional<std::string> percorso,
                              int32_t id, int32_t indice) {
  // 25 x 1024 x 1024 bytes; larger attachments get no thumbnail.
  constexpr int64_t kMassimo = 26'214'400;
  // riga is a bare pointer that lives as long as its chip, and the row may be rebuilt while the
  // job runs. Watching the chip tells whether riga can still be used.
  QPointer<QWidget> chip(riga->parentWidget());
  const std::shared_ptr<VelPosta> posta = amb_.Posta;
  auto pdf = amb_.AnteprimaPdf;
  const bool immagine = Regole::Immagine(nome);
  VelLavoroUi(
      *amb_.Worker, 1, guardia_,
      [=](std::stop_token) {
        std::optional<std::string> byte;
        if (percorso)
          byte = VelAllegati::PerAnteprima(*percorso, kMassimo);
        else
          byte = posta->DatiAllegato(id, indice);
        // The size is checked here as well because DatiAllegato, unlike PerAnteprima, is not given
        // the limit.
        if (!byte || static_cast<int64_t>(byte->size()) > kMassimo) return QImage();
        if (!immagine) {
          // A PDF first becomes a PNG, and from there takes the same decoding path as a picture.
          auto png = pdf(std::span(reinterpret_cast<const uint8_t*>(byte->data()), byte->size()));
          if (!png) return QImage();
          byte = std::string(png->begin(), png->end());
        }
        QByteArray dati = QByteArray::fromStdString(*byte);
        QBuffer buffer(&dati);
        QImageReader lettore(&buffer);
        // The header first: a picture claiming more than 25 megapixels is never decoded.
        const QSize dimensione = lettore.size();
        if (!dimensione.isValid() || dimensione.height() <= 0 ||
            int64_t(dimensione.width()) * dimensione.height() > 25'000'000)
          return QImage();
        // The picture is scaled as it is read: 4000 by 3000 becomes 400 by 300. A strip of 10 by
        // 5000 would come out with width 0, which is raised to 1.
        lettore.setScaledSize(QSize(std::max(1, dimensione.width() * 300 / dimensione.height()), 300));
        return lettore.read();
      },
      [chip, riga](VelEsitoUi<QImage> esito) {
        if (!esito.Valore) {
          WLog::Log("miniatura di un allegato in scrittura non riuscita: " + cwd::Messaggio(esito.Errore));
          return;
        }
        const QImage* img = &*esito.Valore;
        // A null image means too large, unreadable or without a preview: the chip simply keeps its
        // name alone.
        if (!chip || img->isNull()) return;
        auto* l = new QLabel;
        // The picture arrives 300 high and is halved to 150. The job returns a QImage and the
        // pixmap is made here because pixmaps belong to the UI thread.
        l->setPixmap(QPixmap::fromImage(img->scaledToHeight(150, Qt::SmoothTransformation)));
        l->setStyleSheet("border: 1px solid rgba(128,128,128,90);");
        // The gap to the name sits in a layout, which mirrors it in a right-to-left interface.
        auto* cornice = new QHBoxLayout;
        cornice->setContentsMargins(0, 0, 2, 0);
        cornice->addWidget(l, 0, Qt::AlignVCenter);
        riga->insertLayout(0, cornice);
      });
}

void ComposeWindow::PreparaModelli() {
  menuModelli_->clear();
  // Without settings the list is empty and the menu offers just the two fixed entries.
  const auto modelli = amb_.Impostazioni ? amb_.Impostazioni->Modelli() : std::vector<VelModello>{};
  for (const auto& m : modelli) {
    auto* a = menuModelli_->addAction(VelQ(m.Nome));
    // The handler needs its own copy, as the list of templates goes away when this method returns.
    const std::string testo = m.Testo;
    QObject::connect(a, &QAction::triggered, this, [this, testo] { InserisciModello(testo); });
  }
  if (!modelli.empty()) menuModelli_->addSeparator();
  QObject::connect(menuModelli_->addAction(VelQ(WTranslate::T("SalvaComeModello", "Salva il testo come modello…"))),
                   &QAction::triggered, this, [this] { SalvaModello(); });
  QObject::connect(menuModelli_->addAction(VelQ(WTranslate::T("GestisciModelli", "Gestisci i modelli…"))),
                   &QAction::triggered, this, [this] {
                     if (amb_.GestisciModelli) amb_.GestisciModelli(this);
                   });
}

// Fills in the template with the recipient field, the sender's name and the present time, then
// places it at the cursor or selection. The sender's name stays empty in newsgroup mode, which has
// no sender box.
void ComposeWindow::InserisciModello(const std::string& testoModello) {
  std::string mittente;
  if (mittente_ && mittente_->currentIndex() >= 0 &&
      static_cast<size_t>(mittente_->currentIndex()) < accountInvio_.size())
    if (auto a = amb_.Posta->AccountDaId(accountInvio_[static_cast<size_t>(mittente_->currentIndex())]))
      mittente = a->Nome;
  const std::string pieno =
      VelModelli::Compila(testoModello, a_->text().toStdString(), mittente, WDataOra::Locale(Adesso()));
  QTextCursor c = corpo_->textCursor();
  // The text goes through as UTF-16 because QTextCursor counts positions in UTF-16 units. In UTF-8
  // an "è" takes two bytes, so every offset after it would be off by one.
  const auto r = Regole::Inserisci(corpo_->toPlainText().toStdU16String(), c.selectionStart(), c.selectionEnd(),
                                   QString::fromStdString(pieno).toStdU16String());
  corpo_->setPlainText(QString::fromStdU16String(r.Testo));
  c = corpo_->textCursor();
  // setPlainText has sent the cursor back to the start, so it is put where the rule says the
  // insertion left it.
  c.setPosition(static_cast<int>(r.Cursore));
  corpo_->setTextCursor(c);
  corpo_->setFocus();
}

void ComposeWindow::SalvaModello() {
  const QTextCursor c = corpo_->textCursor();
  const auto testo = Regole::TestoModello(corpo_->toPlainText().toStdU16String(), c.selectionStart(), c.selectionEnd());
  if (!testo) {
    ScriviStato(VelQ(WTranslate::T("ModelloVuoto", "Scrivi prima il testo del modello (o selezionane una parte).")));
    return;
  }
  // Stored in its real form, without the marks added for display, so they do not come back with
  // each use of the template.
  const std::string t = Regole::CorpoVero(QString::fromStdU16String(*testo).toStdString());
  VelDomanda::Chiedi(
      this, WTranslate::T("SalvaComeModello", "Salva il testo come modello…"),
      WTranslate::T("NomeModello", "Nome del modello"), oggetto_->text().toStdString(), WTranslate::T("Salva", "Salva"),
      {}, [this, t](std::optional<std::string> nome) {
        // No name means the question was cancelled.
        if (!nome || !amb_.Impostazioni) return;
        // Read when the answer arrives and not when the question opens, because the whole list is
        // written back and a template added meanwhile must not be lost.
        auto modelli = amb_.Impostazioni->Modelli();
        modelli.push_back(VelModello{std::string(WAscii::Rifila(*nome)), t});
        amb_.Impostazioni->ImpostaModelli(std::move(modelli));
        ScriviStato(VelQ(Testi::F(WTranslate::T("ModelloSalvato", "Modello «{0}» salvato."), std::string(WAscii::Rifila(*nome)))));
      });
}
