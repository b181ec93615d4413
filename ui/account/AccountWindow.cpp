/*
 * Shows the form that adds or changes a mail account, and runs the check and the saving on a
 * worker so that the interface stays responsive. A typed address goes through Riconosci, which
 * fills the server fields with a guess, and after a pause a network search may replace that guess.
 * AggiornaModo then decides which controls are offered: password, browser sign-in or both. Saving
 * and sign-in both pass through Esegui, which either reports the error in the form or closes it.
 * Closing by any route ends in done, which stops pending work and reports the result once.
 */
#include "ui/account/AccountWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/VelBrowser.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "ui/account/VelEspansore.h"
#include "ui/kit/VelTheme.h"
#include "ui/account/VelTestiUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

namespace {

std::string AccountWindowTesto(const QLineEdit* campo) { return campo->text().toStdString(); }

std::string AccountWindowRifila(const QString& s) { return std::string(WRifila(s.toStdString())); }

QLabel* AccountWindowEtichetta(const QString& testo) { return VelUi::Testo(testo, 12, "VelTestoTenue"); }

// The text can be selected with the mouse, so that a user can copy an error or a certificate
// fingerprint out of it.
QLabel* AccountWindowNota(const QString& testo = {}) {
  auto* l = VelUi::Testo(testo, 12.5, "VelTesto");
  l->setWordWrap(true);
  l->setMaximumWidth(460);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// A note whose place is kept while it is empty or hidden, `righe` lines high (more only for a
// longer text), so that the fields below it never move while the user types or clicks.
QLabel* AccountWindowNotaRiservata(int righe) {
  auto* l = AccountWindowNota();
  QSizePolicy p = l->sizePolicy();
  p.setRetainSizeWhenHidden(true);
  l->setSizePolicy(p);
  // The height follows the font: three lines at a spacing of 17 pixels reserve 51. It is a
  // minimum, so a longer text still grows the label.
  l->setMinimumHeight(righe * l->fontMetrics().lineSpacing());
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

// Keeps a widget's place while it is hidden.
void AccountWindowRiserva(QWidget* w) {
  QSizePolicy p = w->sizePolicy();
  p.setRetainSizeWhenHidden(true);
  w->setSizePolicy(p);
}

// The object name is more than a label for styles: showEvent finds the first field to focus by it.
QLineEdit* AccountWindowCampo(const char* nome, int larghezza = 380) {
  auto* c = new QLineEdit;
  c->setObjectName(nome);
  c->setFixedWidth(larghezza);
  return c;
}

// Stacks widgets with no outer margin. Left alignment lets each keep its own width instead of
// being stretched to that of the column.
QWidget* AccountWindowPila(std::initializer_list<QWidget*> figli, int spaziatura) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spaziatura);
  for (auto* f : figli) l->addWidget(f, 0, Qt::AlignLeft);
  return w;
}

// The order of the entries is a contract: other methods set and read the bare index, and cast the
// security enum of the guessed parameters straight to it. A new entry in the middle would silently
// change the meaning of the others.
QComboBox* AccountWindowSicurezza(const char* nome) {
  auto* c = new QComboBox;
  c->setObjectName(nome);
  c->setFixedWidth(200);
  c->addItems({"SSL/TLS", "STARTTLS", VelAccountUi::T("SicurezzaNessuna", "Nessuna (sconsigliata)")});
  return c;
}

QString AccountWindowPorta(int32_t p) { return QString::number(p); }

// A date written short in the interface culture.
QString AccountWindowDataBreve(const WDataOra& d) {
  const auto ms = static_cast<qint64>(velformatodata::Istante(d));
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date(), VelUi::FormatoBreve(false));
}

}  // namespace

AccountWindow::AccountWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                             std::optional<VelAccount> account, Ambiente ambiente)
    : QDialog(proprietario), posta_(posta), worker_(worker), ambiente_(std::move(ambiente)),
      modificato_(std::move(account)) {
  // Needs ambiente_ and modificato_ already set: the title, the save button and the server section
  // depend on whether an account is being changed.
  Costruisci();
  if (modificato_) {
    ApriModifica();
  } else {
    // Run on the still empty address, to bring fields, notes and buttons to a consistent first
    // state.
    Riconosci();
    focoIniziale_ = "velIndirizzo";
  }
}

// Opens the form for a new account, filled from an imported candidate. The order matters:
// recognition writes its guess into the server fields, so the candidate's own values must come
// after it. Only the password is left to type, hence the initial focus.
AccountWindow::AccountWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker, const VelAccountTb& c,
                             Ambiente ambiente)
    : QDialog(proprietario), posta_(posta), worker_(worker), ambiente_(std::move(ambiente)) {
  Costruisci();
  indirizzo_->setText(VelQ(c.Indirizzo));  // runs Riconosci
  nome_->setText(VelQ(c.Nome));
  // Called again because setting an empty address changes no text and so emits no signal.
  Riconosci();
  // Before the port is written: changing the protocol runs CambiaProtocollo, which may swap the
  // port in the field.
  if (c.Tipo == "pop3") protocollo_->setCurrentIndex(static_cast<int>(VelProtocollo::Pop3));
  if (!c.Server.empty()) {
    serverImap_->setText(VelQ(c.Server));
    porta_->setText(AccountWindowPorta(c.Porta));
    sicurezza_->setCurrentIndex(c.IndiceSicurezza);
  }
  if (c.ServerSmtp && !c.ServerSmtp->empty()) {
    serverSmtp_->setText(VelQ(*c.ServerSmtp));
    portaSmtp_->setText(AccountWindowPorta(c.PortaSmtp));
    sicurezzaSmtp_->setCurrentIndex(c.IndiceSicurezzaSmtp);
  }
  focoIniziale_ = "velPassword";
}

// The window can be destroyed without passing through done, for example together with its parent,
// so the stops and the unsubscription are repeated here. After done, iscrizione_ is 0 and nothing
// is cancelled twice.
AccountWindow::~AccountWindow() {
  chiusura_.request_stop();
  if (ricerca_) ricerca_->request_stop();
  if (iscrizione_) posta_.PaginaAccesso.Cancella(iscrizione_);
}

// Returns at once, without waiting for the user: the result arrives through `esito`. The window
// deletes itself on closing, so the caller must not delete it, nor use the pointer after that.
AccountWindow* AccountWindow::Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                                   std::optional<VelAccount> account, std::function<void(bool)> esito,
                                   Ambiente ambiente) {
  auto* w = new AccountWindow(proprietario, posta, worker, std::move(account), std::move(ambiente));
  w->Esito = std::move(esito);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->open();
  return w;
}

AccountWindow* AccountWindow::Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                                   const VelAccountTb& candidato, std::function<void(bool)> esito, Ambiente ambiente) {
  auto* w = new AccountWindow(proprietario, posta, worker, candidato, std::move(ambiente));
  w->Esito = std::move(esito);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->open();
  return w;
}

void AccountWindow::Costruisci() {
  // Each action that the caller left empty gets its real implementation; the ones it supplied are
  // kept, so a test can replace the network and the browser.
  if (!ambiente_.Cerca)
    ambiente_.Cerca = [](const std::string& indirizzo, std::stop_token st) {
      return VelAutoConfig::CercaAsync(indirizzo, nullptr, {}, {}, st);
    };
  if (!ambiente_.ApriAnonimo) ambiente_.ApriAnonimo = [](const std::string& u) { return VelBrowser::ApriAnonimo(u); };
  if (!ambiente_.ApriUrl) ambiente_.ApriUrl = [](const std::string& u) { return VelApri::Url(u); };

  const QString titolo = modificato_ ? VelAccountUi::T("TitoloModificaAccount", "Modifica account")
                                     : VelAccountUi::T("TitoloAccount", "Aggiungi account");
  setWindowTitle(titolo);
  setWindowIcon(VelUi::Icona());
  // With a parent only that window is blocked; without one there is nothing to tie the dialog to,
  // so it blocks the whole application.
  setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  setSizeGripEnabled(false);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* corpo = new QWidget;
  auto* pila = new QVBoxLayout(corpo);
  pila->setContentsMargins(18, 4, 18, 18);
  pila->setSpacing(10);

  // 1–2. Address and name.
  indirizzo_ = AccountWindowCampo("velIndirizzo");
  nome_ = AccountWindowCampo("velNome");
  pila->addWidget(AccountWindowPila({AccountWindowEtichetta(VelAccountUi::T("Indirizzo", "Indirizzo email")), indirizzo_}, 4));
  pila->addWidget(
      AccountWindowPila({AccountWindowEtichetta(VelAccountUi::T("NomeVisualizzato", "Il tuo nome (facoltativo)")), nome_}, 4));
  // 3. Recognition note.
  notaRiconoscimento_ = AccountWindowNotaRiservata(3);
  notaRiconoscimento_->setObjectName("velNotaRiconoscimento");
  notaRiconoscimento_->hide();
  pila->addWidget(notaRiconoscimento_);
  // 4. Sign-in and app-password buttons.
  accedi_ = VelUi::PulsantePrincipale(VelAccountUi::T("AccediConGoogle", "Accedi con Google"), [this] { AccediConOAuth(); });
  accedi_->setObjectName("velAccedi");
  usaPassword_ = VelUi::PulsantePrincipale(VelAccountUi::T("UsaPasswordApp", "Usa una password per le app"),
                                           [this] { ScegliPassword(); });
  usaPassword_->setObjectName("velUsaPassword");
  {
    auto* riga = new QWidget;
    auto* r = new QHBoxLayout(riga);
    r->setContentsMargins(0, 0, 0, 6);
    r->setSpacing(8);
    r->addWidget(accedi_);
    r->addWidget(usaPassword_);
    r->addStretch(1);
    // Both buttons keep their place when AggiornaModo hides them, so the row stays and the fields
    // below do not jump.
    AccountWindowRiserva(accedi_);
    AccountWindowRiserva(usaPassword_);
    pila->addWidget(riga);
  }
  // 5. Sign-in-unavailable note (its place is kept, as the recognition note's).
  nonAttivo_ = AccountWindowNotaRiservata(2);
  nonAttivo_->setObjectName("velNonAttivo");
  pila->addWidget(nonAttivo_);
  // 6. Password section with the app-password guide.
  {
    guida_ = new QFrame;
    guida_->setObjectName("velGuida");
    WAva::Lega(guida_, WAvaRuolo::Sfondo, "VelPannello");
    WAva::Lega(guida_, WAvaRuolo::Bordo, "VelBordo");
    guida_->setStyleSheet("QFrame#velGuida{border-radius:6px;}");
    auto* g = new QVBoxLayout(guida_);
    g->setContentsMargins(12, 10, 12, 10);
    g->setSpacing(8);
    auto* t = VelUi::Testo(VelAccountUi::T("GuidaPasswordAppTitolo",
                                          "Come ottenere la password per Velastro (una volta sola, 2 minuti):"),
                           12.5, "VelTesto", 600);
    t->setWordWrap(true);
    g->addWidget(t);
    auto* passi = VelUi::Testo(
        VelAccountUi::T("GuidaPasswordAppPassi",
                       "1. La verifica in due passaggi del tuo account Google deve essere attiva.\n2. Premi \"Apri la "
                       "pagina di Google\" qui sotto e accedi.\n3. Come nome dell'app scrivi Velastro e premi Crea.\n4. "
                       "Google mostra un codice di 16 lettere: copialo e incollalo nel campo Password. Gli spazi non "
                       "contano."),
        12.5, "VelTesto");
    passi->setWordWrap(true);
    g->addWidget(passi);
    auto* apri = new QPushButton(VelAccountUi::T("ApriPaginaGoogle", "Apri la pagina di Google"));
    apri->setObjectName("velApriPaginaGoogle");
    apri->setAutoDefault(false);
    WAva::OnClick(apri, [this] {
      (void)ambiente_.ApriUrl(
          WTranslate::T("UrlPasswordAppGoogle", "https://myaccount.google.com/apppasswords"));
    });
    g->addWidget(apri, 0, Qt::AlignLeft);
    etichettaPassword_ = AccountWindowEtichetta(VelAccountUi::T("Password", "Password"));
    password_ = AccountWindowCampo("velPassword");
    password_->setEchoMode(QLineEdit::Password);
    // Guide, label and field live in one widget, so AggiornaModo can hide the whole section and,
    // separately, only the guide.
    sezionePassword_ = AccountWindowPila({guida_, etichettaPassword_, password_}, 4);
    pila->addWidget(sezionePassword_);
  }
  // 7. Server settings.
  {
    auto* c = new QWidget;
    auto* s = new QVBoxLayout(c);
    s->setContentsMargins(0, 4, 0, 4);
    s->setSpacing(4);
    protocollo_ = new QComboBox;
    protocollo_->setObjectName("velProtocollo");
    protocollo_->setFixedWidth(200);
    protocollo_->addItems({"IMAP", "POP3", "Microsoft Graph", "JMAP"});
    serverImap_ = AccountWindowCampo("velServerImap");
    porta_ = AccountWindowCampo("velPorta", 90);
    sicurezza_ = AccountWindowSicurezza("velSicurezza");
    utente_ = AccountWindowCampo("velUtente");
    auto rigaPorta = [](QLineEdit* p, QComboBox* sic) {
      auto* riga = new QWidget;
      auto* r = new QHBoxLayout(riga);
      r->setContentsMargins(0, 0, 0, 0);
      r->setSpacing(16);
      r->addWidget(AccountWindowPila({AccountWindowEtichetta(VelAccountUi::T("Porta", "Porta")), p}, 4));
      r->addWidget(AccountWindowPila({AccountWindowEtichetta(VelAccountUi::T("Sicurezza", "Sicurezza")), sic}, 4));
      r->addStretch(1);
      return riga;
    };
    lascia_ = new QCheckBox(VelAccountUi::T("LasciaSulServer", "Lascia una copia dei messaggi sul server"));
    lascia_->setObjectName("velLasciaSulServer");
    // Checked by default, which agrees with the days field being enabled from the start; the
    // connection made later only follows changes.
    lascia_->setChecked(true);
    giorni_ = new QSpinBox;
    giorni_->setObjectName("velGiorni");
    giorni_->setRange(0, 3650);
    giorni_->setFixedWidth(140);
    pop3_ = AccountWindowPila(
        {lascia_,
         AccountWindowEtichetta(VelAccountUi::T("GiorniSulServer", "Togli la copia dal server dopo questi giorni (0 = mai)")),
         giorni_},
        4);
    pop3_->hide();
    serverSmtp_ = AccountWindowCampo("velServerSmtp");
    portaSmtp_ = AccountWindowCampo("velPortaSmtp", 90);
    sicurezzaSmtp_ = AccountWindowSicurezza("velSicurezzaSmtp");
    utenteSmtp_ = AccountWindowCampo("velUtenteSmtp");
    utenteSmtp_->setPlaceholderText(VelAccountUi::T("UtenteSmtpSegnaposto", "Vuoto: lo stesso della ricezione"));
    passwordSmtp_ = AccountWindowCampo("velPasswordSmtp");
    passwordSmtp_->setEchoMode(QLineEdit::Password);
    passwordSmtp_->setPlaceholderText(VelAccountUi::T("PasswordSmtpSegnaposto", "Vuota: la stessa della ricezione"));
    auto* etichettaSmtp = AccountWindowEtichetta(VelAccountUi::T("ServerSmtp", "Server SMTP (invio)"));
    etichettaSmtp->setContentsMargins(0, 10, 0, 0);
    for (QWidget* w : std::initializer_list<QWidget*>{
             AccountWindowEtichetta(VelAccountUi::T("Ricezione", "Ricezione")), protocollo_,
             AccountWindowEtichetta(VelAccountUi::T("ServerImap", "Server IMAP")), serverImap_, rigaPorta(porta_, sicurezza_),
             AccountWindowEtichetta(VelAccountUi::T("Utente", "Nome utente")), utente_, pop3_, etichettaSmtp, serverSmtp_,
             rigaPorta(portaSmtp_, sicurezzaSmtp_), AccountWindowEtichetta(VelAccountUi::T("UtenteSmtp", "Utente per l'invio")),
             utenteSmtp_, AccountWindowEtichetta(VelAccountUi::T("PasswordSmtp", "Password per l'invio")), passwordSmtp_})
      s->addWidget(w, 0, Qt::AlignLeft);
    // Open from the start when an account is changed, closed for a new one, whose values are
    // normally filled by recognition.
    server_ = new VelEspansore(VelAccountUi::T("ImpostazioniServer", "Impostazioni del server"), c, modificato_.has_value());
    server_->setObjectName("velImpostazioniServer");
    pila->addWidget(server_);
  }
  // 8. Own signature.
  {
    auto* c = new QWidget;
    auto* s = new QVBoxLayout(c);
    s->setContentsMargins(0, 4, 0, 4);
    s->setSpacing(6);
    s->addWidget(AccountWindowNota(VelAccountUi::T(
        "FirmaPropriaNota",
        "Senza la casella si usa la firma delle Impostazioni. Con la casella e il testo vuoto, i messaggi di questo "
        "account partono senza firma.")));
    firmaPropria_ = new QCheckBox(VelAccountUi::T("FirmaPropria", "Usa una firma propria per questo account"));
    firmaPropria_->setObjectName("velFirmaPropria");
    s->addWidget(firmaPropria_);
    testoFirma_ = new QPlainTextEdit;
    testoFirma_->setTabChangesFocus(true);  // Tab goes on to the buttons; Enter breaks the line
    testoFirma_->setObjectName("velFirma");
    VelUi::AllineaAlVerso(testoFirma_);
    testoFirma_->setFixedSize(440, 110);
    testoFirma_->setTabChangesFocus(true);
    // Matches the unticked box above; FirmaPropriaCambiata enables it together with the box.
    testoFirma_->setEnabled(false);
    s->addWidget(testoFirma_, 0, Qt::AlignLeft);
    firma_ = new VelEspansore(VelAccountUi::T("FirmaAccount", "Firma di questo account"), c, false);
    firma_->setObjectName("velFirmaAccount");
    pila->addWidget(firma_);
  }
  // 9–11. Status note, sign-in page box, certificate box.
  stato_ = AccountWindowNota();
  stato_->setObjectName("velStato");
  stato_->hide();
  pila->addWidget(stato_);
  {
    auto* nota = AccountWindowNota(VelAccountUi::T(
        "AltroAccountNelBrowser",
        "Nel browser c'è già un altro account collegato? Apri la pagina in una finestra anonima e accedi con quello "
        "giusto."));
    auto* anonima = new QPushButton(VelAccountUi::T("ApriFinestraAnonima", "Apri in una finestra anonima"));
    anonima->setObjectName("velApriAnonima");
    anonima->setAutoDefault(false);
    WAva::OnClick(anonima, [this] {
      if (!linkAccesso_) return;
      // Opening an anonymous window can fail, so the user is then told to copy the link by hand.
      if (!ambiente_.ApriAnonimo(*linkAccesso_))
        notaLink_->setText(VelAccountUi::T("FinestraAnonimaNonAperta",
                                          "Non sono riuscito ad aprire la finestra anonima: copia il link e incollalo tu."));
    });
    auto* copia = new QPushButton(VelAccountUi::T("CopiaLink", "Copia il link"));
    copia->setObjectName("velCopiaLink");
    copia->setAutoDefault(false);
    WAva::OnClick(copia, [this] {
      auto* appunti = QGuiApplication::clipboard();
      if (!linkAccesso_ || !appunti) return;
      appunti->setText(VelQ(*linkAccesso_));
      notaLink_->setText(VelAccountUi::T("LinkCopiato",
                                        "Link copiato: incollalo in una finestra anonima del browser (Ctrl+Maiusc+N, o "
                                        "Ctrl+Maiusc+P in Firefox)."));
    });
    auto* riga = new QWidget;
    auto* r = new QHBoxLayout(riga);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    r->addWidget(anonima);
    r->addWidget(copia);
    r->addStretch(1);
    notaLink_ = AccountWindowNota();
    notaLink_->setObjectName("velNotaLink");
    boxAccesso_ = AccountWindowPila({nota, riga, notaLink_}, 6);
    boxAccesso_->setObjectName("velBoxAccesso");
    boxAccesso_->hide();
    pila->addWidget(boxAccesso_);
  }
  {
    auto* box = new QFrame;
    box->setObjectName("velBoxCertificato");
    WAva::Lega(box, WAvaRuolo::Sfondo, "VelPannello");
    box->setStyleSheet(QStringLiteral("QFrame#velBoxCertificato{border:1px solid %1;border-radius:6px;}")
                           .arg(VelTheme::Errore.name()));
    auto* b = new QVBoxLayout(box);
    b->setContentsMargins(12, 10, 12, 10);
    b->setSpacing(8);
    auto* t = new QLabel(VelAccountUi::T("CertificatoTitolo", "Il server ha un certificato non valido"));
    t->setProperty("velRuolo", "errore");
    t->setFont(VelUi::Carattere(12.5, 600));
    t->setWordWrap(true);
    b->addWidget(t);
    dettagliCertificato_ = AccountWindowNota();
    dettagliCertificato_->setObjectName("velDettagliCertificato");
    b->addWidget(dettagliCertificato_);
    auto* accetta = new QPushButton(VelAccountUi::T("AccettaCertificato", "Accetta questo certificato e riprova"));
    accetta->setObjectName("velAccettaCertificato");
    accetta->setAutoDefault(false);
    WAva::OnClick(accetta, [this] { AccettaCertificato(); });
    b->addWidget(accetta, 0, Qt::AlignLeft);
    boxCertificato_ = box;
    boxCertificato_->hide();
    pila->addWidget(boxCertificato_);
  }
  // 12. Buttons.
  {
    auto* annulla = new QPushButton(VelAccountUi::T("Annulla", "Annulla"));
    annulla->setObjectName("velAnnulla");
    annulla->setAutoDefault(false);
    WAva::OnClick(annulla, [this] { reject(); });
    salva_ = VelUi::PulsantePrincipale(modificato_ ? VelAccountUi::T("Salva", "Salva")
                                                   : VelAccountUi::T("VerificaESalva", "Verifica e salva"),
                                       [this] { VerificaESalva(); });
    salva_->setObjectName("velSalva");
    auto* riga = new QWidget;
    auto* r = new QHBoxLayout(riga);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    r->addStretch(1);
    r->addWidget(annulla);
    r->addWidget(salva_);
    pila->addWidget(riga);
  }

  auto* esterno = new QWidget;
  auto* e = new QVBoxLayout(esterno);
  e->setContentsMargins(12, 12, 12, 12);
  e->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
  scorri_ = new QScrollArea;
  scorri_->setObjectName("velScorri");
  // The whole form sits in a scroll area, because it can be taller than the screen once its
  // sections are open; showEvent limits the height of the window.
  scorri_->setWidget(esterno);
  scorri_->setWidgetResizable(true);
  scorri_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scorri_->setFrameShape(QFrame::NoFrame);
  scorri_->setFocusPolicy(Qt::NoFocus);  // no Tab stop of its own: it follows the focused field
  auto* radice = new QVBoxLayout(this);
  radice->setContentsMargins(0, 0, 0, 0);
  radice->addWidget(scorri_);
  setFixedWidth(520);

  // Wiring.
  pausa_ = new QTimer(this);
  pausa_->setSingleShot(true);
  connect(pausa_, &QTimer::timeout, this, [this] { AvviaRicerca(); });
  // Every change of the address counts, including one made by code, which is how the import
  // constructor triggers recognition.
  connect(indirizzo_, &QLineEdit::textChanged, this, [this] { Riconosci(); });
  connect(protocollo_, &QComboBox::currentIndexChanged, this, [this] { CambiaProtocollo(); });
  // textEdited comes only from the user, never from setText. Once set, the flag stops recognition
  // and search from overwriting the user name.
  connect(utente_, &QLineEdit::textEdited, this, [this] { utenteToccato_ = true; });
  connect(utente_, &QLineEdit::textChanged, this, [this] {
    // Catches changes made in the focused field that do not come from the window's own filling;
    // impostando_ marks those.
    if (!impostando_ && utente_->hasFocus()) utenteToccato_ = true;
  });
  connect(lascia_, &QCheckBox::toggled, giorni_, &QWidget::setEnabled);
  connect(firmaPropria_, &QCheckBox::toggled, this, [this] { FirmaPropriaCambiata(); });
  // Enter in a one-line field runs the form's primary action: saving, or the browser sign-in when
  // that is the only way offered.
  for (QLineEdit* c : {indirizzo_, nome_, password_, serverImap_, porta_, utente_, serverSmtp_, portaSmtp_,
                       utenteSmtp_, passwordSmtp_})
    connect(c, &QLineEdit::returnPressed, this, [this] {
      // isHidden asks about the button's own state, as set by AggiornaModo, whatever the state of
      // the widgets around it.
      if (!salva_->isHidden())
        VerificaESalva();
      else if (!accedi_->isHidden() && accedi_->isEnabled())
        AccediConOAuth();
    });

  // The sign-in runs on a worker, and the link may be announced from there. The handler therefore
  // touches no widget: it posts the call together with the window's life token.
  iscrizione_ = posta_.PaginaAccesso.Iscrivi([vivo = vita_.Vivo(), this](const std::string& link) {
    VelVitaUi::Posta(vivo, [this, link] { PaginaAccesso(link); });
  });
}

// Fills the form from the saved account. The address is fixed, since it identifies the account,
// and recognition is not run: the values shown are the account's own, with the guess used only
// where it has no outgoing server.
void AccountWindow::ApriModifica() {
  const VelAccount& a = *modificato_;
  indirizzo_->blockSignals(true);
  indirizzo_->setText(VelQ(a.Indirizzo));
  indirizzo_->blockSignals(false);
  indirizzo_->setEnabled(false);
  nome_->setText(VelQ(a.Nome));
  // With signals on, the change would run CambiaProtocollo, and through it AggiornaModo, before
  // parametri_ is filled. What it would have shown or hidden is set by hand on the next lines.
  protocollo_->blockSignals(true);
  protocollo_->setCurrentIndex(static_cast<int>(a.Protocollo));
  protocollo_->blockSignals(false);
  pop3_->setVisible(a.Protocollo == VelProtocollo::Pop3);
  lascia_->setChecked(a.LasciaSulServer);
  giorni_->setValue(a.GiorniSulServer);
  // Needed although `toggled` is connected: when the box was already ticked, setting it again
  // emits nothing.
  giorni_->setEnabled(a.LasciaSulServer);
  serverImap_->setText(VelQ(a.ServerImap));
  porta_->setText(AccountWindowPorta(a.PortaImap));
  sicurezza_->setCurrentIndex(a.IndiceSicurezza());
  impostando_ = true;
  utente_->setText(VelQ(a.Utente));
  impostando_ = false;
  // The saved user name counts as the user's choice, even when it equals the address.
  utenteToccato_ = true;
  // The account's own outgoing server, else the guess for its address.
  const VelParametriServer indovinati = VelAutoConfig::Indovina(a.Indirizzo);
  if (!a.ServerSmtp.empty()) {
    serverSmtp_->setText(VelQ(a.ServerSmtp));
    portaSmtp_->setText(AccountWindowPorta(a.PortaSmtp));
    sicurezzaSmtp_->setCurrentIndex(a.IndiceSicurezzaSmtp());
  } else {
    serverSmtp_->setText(VelQ(indovinati.ServerSmtp));
    portaSmtp_->setText(AccountWindowPorta(indovinati.PortaSmtp));
    sicurezzaSmtp_->setCurrentIndex(static_cast<int>(indovinati.SicurezzaSmtp));
  }
  utenteSmtp_->setText(VelQ(a.UtenteSmtp));
  const QString invariata = VelAccountUi::T("PasswordInvariata", "Lascia vuoto per tenere la password salvata.");
  password_->setPlaceholderText(invariata);
  if (posta_.HaPasswordSmtp(a.Id)) passwordSmtp_->setPlaceholderText(invariata);
  if (a.FirmaPropria) {
    firmaPropria_->setChecked(true);
    testoFirma_->setPlainText(VelQ(*a.FirmaPropria));
    firma_->Imposta(true);
  }
  certificati_ = a.CertificatiAccettati;
  parametri_ = indovinati;
  parametri_.Nota.clear();
  // If the guess for this address offers a browser sign-in and the account still uses the guessed
  // server, that guess is kept, so an account saved with a password can be moved to the browser
  // sign-in. With a different server the account's own method wins, since the guess says nothing
  // about that host.
  const bool browser = indovinati.Autenticazione != VelAutenticazione::Password;
  if (!(browser && VelUgualiIgnorandoMaiuscole(indovinati.ServerImap, a.ServerImap)))
    parametri_.Autenticazione = a.Autenticazione;
  passwordScelta_ = a.Autenticazione == VelAutenticazione::Password;
  server_->Imposta(true);
  notaRiconoscimento_->hide();
  AggiornaModo();
  focoIniziale_ = "velNome";
}

// A snapshot of the fields as typed, with no checks and no trimming; VelAccountForm turns it into
// an account. Taking it by value lets the worker go on while the fields change.
VelCampiAccount AccountWindow::Campi() const {
  VelCampiAccount c;
  c.Indirizzo = AccountWindowTesto(indirizzo_);
  c.Nome = AccountWindowTesto(nome_);
  c.Protocollo = protocollo_->currentIndex();
  c.ServerImap = AccountWindowTesto(serverImap_);
  c.PortaImap = AccountWindowTesto(porta_);
  c.Sicurezza = sicurezza_->currentIndex();
  c.Utente = AccountWindowTesto(utente_);
  c.LasciaSulServer = lascia_->isChecked();
  c.GiorniSulServer = giorni_->value();
  c.ServerSmtp = AccountWindowTesto(serverSmtp_);
  c.PortaSmtp = AccountWindowTesto(portaSmtp_);
  c.SicurezzaSmtp = sicurezzaSmtp_->currentIndex();
  c.UtenteSmtp = AccountWindowTesto(utenteSmtp_);
  c.FirmaPropria = firmaPropria_->isChecked();
  c.Firma = testoFirma_->toPlainText().toStdString();
  return c;
}

// When an account is being changed, it is passed along as the base for the new one. The accepted
// certificates come from certificati_ and not from a field, so they follow into every attempt.
VelAccount AccountWindow::Account() const {
  return VelAccountForm::Account(Campi(), modificato_ ? &*modificato_ : nullptr, certificati_);
}

VelAutenticazione AccountWindow::Autenticazione() const {
  return VelAccountForm::Autenticazione(protocollo_->currentIndex(), parametri_.Autenticazione);
}

// True from the first pause after typing until the answer has been handled: the timer covers the
// wait, ricerca_ the search itself.
bool AccountWindow::Cercando() const { return ricerca_.has_value() || pausa_->isActive(); }

bool AccountWindow::ModoGoogle() const { return VelAccountForm::ModoGoogle(Autenticazione(), passwordScelta_); }

// Runs at each change of the address and overwrites both servers, ports and security with the
// guess for the current text. An account being changed is left alone, or its saved settings would
// be lost. It ends by cancelling the earlier search and, for a complete address, arming a new one.
void AccountWindow::Riconosci() {
  if (modificato_) return;
  const std::string indirizzo = AccountWindowRifila(indirizzo_->text());
  parametri_ = VelAutoConfig::Indovina(indirizzo);
  serverImap_->setText(VelQ(parametri_.ServerImap));
  porta_->setText(AccountWindowPorta(parametri_.Porta));
  sicurezza_->setCurrentIndex(parametri_.IndiceSicurezza());
  serverSmtp_->setText(VelQ(parametri_.ServerSmtp));
  portaSmtp_->setText(AccountWindowPorta(parametri_.PortaSmtp));
  sicurezzaSmtp_->setCurrentIndex(static_cast<int>(parametri_.SicurezzaSmtp));
  if (!utenteToccato_) {
    impostando_ = true;
    utente_->setText(VelQ(indirizzo));
    impostando_ = false;
  }
  const bool completo = VelAccountForm::Completo(indirizzo);
  const std::string nota = VelAccountForm::NotaRiconoscimento(parametri_.Fornitore, parametri_.Nota, completo);
  notaRiconoscimento_->setText(VelQ(nota));
  notaRiconoscimento_->setVisible(!nota.empty());
  AggiornaModo();
  CercaInRete(indirizzo, completo);
}

// Adapts the form to the chosen protocol. For JMAP the known IMAP host is replaced with the
// address of the API, but only if the field still holds that host: something the user typed stays.
void AccountWindow::CambiaProtocollo() {
  const bool pop3 = protocollo_->currentIndex() == static_cast<int>(VelProtocollo::Pop3);
  pop3_->setVisible(pop3);
  if (protocollo_->currentIndex() == static_cast<int>(VelProtocollo::Jmap)) {
    const std::string host = AccountWindowRifila(serverImap_->text());
    if (!ambiente_.ImapJmap.empty() && VelUgualiIgnorandoMaiuscole(host, ambiente_.ImapJmap))
      serverImap_->setText(VelQ(ambiente_.ApiJmap));
  }
  AggiornaModo();
  porta_->setText(VelQ(VelAccountForm::ScambiaPorta(porta_->text().toStdString(), pop3)));
}

// The only place that decides which sign-in controls are seen. Call it after each change of the
// protocol, of parametri_ or of passwordScelta_, since it reads all three and keeps nothing from
// the last time.
void AccountWindow::AggiornaModo() {
  const VelAutenticazione k = Autenticazione();
  // Whether a sign-in client exists for this method; the form uses it to choose between the
  // browser button and the note that explains why it is not active.
  const bool client = posta_.FornitoreOAuth(k, false).has_value();
  std::optional<VelAutenticazione> modificato;
  if (modificato_) modificato = modificato_->Autenticazione;
  const VelModoAccount m = VelAccountForm::Modo(k, passwordScelta_, modificato, client);
  usaPassword_->setVisible(m.PulsantePassword);
  usaPassword_->setText(VelQ(m.TestoPulsantePassword));
  accedi_->setVisible(m.Accedi);
  accedi_->setText(VelQ(m.TestoAccedi));
  nonAttivo_->setVisible(m.NotaNonAttivo);
  nonAttivo_->setText(VelQ(m.TestoNonAttivo));
  sezionePassword_->setVisible(m.SezionePassword);
  guida_->setVisible(m.Guida);
  etichettaPassword_->setText(VelQ(m.EtichettaPassword));
  salva_->setVisible(m.Salva);
}

void AccountWindow::ScegliPassword() {
  passwordScelta_ = true;
  AggiornaModo();
  password_->setFocus();
}

void AccountWindow::FirmaPropriaCambiata() { testoFirma_->setEnabled(firmaPropria_->isChecked()); }

// --- Network lookup ---

void AccountWindow::CercaInRete(const std::string& indirizzo, bool completo) {
  // The old search is stopped before any check, so even an address that is now incomplete cannot
  // receive the answer meant for the previous one.
  if (ricerca_) {
    ricerca_->request_stop();
    ricerca_.reset();
  }
  pausa_->stop();
  if (modificato_ || !completo || VelAutoConfig::Noto(indirizzo)) return;
  const std::string dominio = indirizzo.substr(indirizzo.rfind('@') + 1);
  if (dominio.find('.') == std::string::npos) return;
  indirizzoCercato_ = indirizzo;
  // Each keystroke restarts the timer, so only an address left alone for the whole pause reaches
  // the network.
  pausa_->start(ambiente_.Pausa);
}

void AccountWindow::AvviaRicerca() {
  if (chiusura_.stop_requested()) return;
  // A fresh stop source for each search: the answer checks its own token, and so cannot be taken
  // for that of a later one.
  ricerca_.emplace();
  const std::stop_token token = ricerca_->get_token();
  notaRiconoscimento_->setText(VelAccountUi::T("CercoParametri", "Cerco i parametri del server in rete…"));
  notaRiconoscimento_->show();
  // Remembered to find out later whether the host was edited while the search was running.
  const QString hostPrima = serverImap_->text();
  const std::string cercato = indirizzoCercato_;
  // Copied, like the address, so the job on the worker reads no member of the window.
  auto cerca = ambiente_.Cerca;
  VelSulWorker<std::optional<VelParametriServer>>(
      worker_, 0, vita_, token, [cerca, cercato](std::stop_token t) { return cerca(cercato, t); },
      [this, token, hostPrima, cercato](VelEsitoUi<std::optional<VelParametriServer>> esito) {
        // Must come before the reset below: if this search was replaced, ricerca_ already belongs
        // to the newer one and must stay.
        if (token.stop_requested() || chiusura_.stop_requested()) return;
        if (AccountWindowRifila(indirizzo_->text()) != cercato) return;
        ricerca_.reset();
        if (esito.Errore) {
          // A failed search leaves the guess in place.
          try {
            std::rethrow_exception(esito.Errore);
          } catch (const WAnnullato&) {
            return;
          } catch (...) {
            VelLog::Errore("ricerca dei parametri non riuscita", std::current_exception());
          }
        }
        const std::optional<VelParametriServer> trovato = esito.Valore ? *esito.Valore : std::nullopt;
        if (!trovato) {
          // Nothing found: the searching text gives way to the note of the guess, or disappears if
          // there is none, and the guessed fields stay as they are.
          notaRiconoscimento_->setText(VelQ(parametri_.Nota));
          notaRiconoscimento_->setVisible(!parametri_.Nota.empty());
          return;
        }
        if (serverImap_->text() != hostPrima) return;  // the user's own host wins
        parametri_ = *trovato;
        serverImap_->setText(VelQ(trovato->ServerImap));
        porta_->setText(AccountWindowPorta(trovato->Porta));
        sicurezza_->setCurrentIndex(trovato->IndiceSicurezza());
        // The search may know only the incoming server; the outgoing guess is then better than an
        // empty field.
        if (!trovato->ServerSmtp.empty()) {
          serverSmtp_->setText(VelQ(trovato->ServerSmtp));
          portaSmtp_->setText(AccountWindowPorta(trovato->PortaSmtp));
          sicurezzaSmtp_->setCurrentIndex(static_cast<int>(trovato->SicurezzaSmtp));
        }
        if (!utenteToccato_ && trovato->Utente) {
          impostando_ = true;
          utente_->setText(VelQ(*trovato->Utente));
          impostando_ = false;
        }
        std::string nota;
        if (!trovato->Fornitore.empty())
          nota = WTranslate::T("Riconosciuto", "Fornitore riconosciuto") + ": " + trovato->Fornitore + ". ";
        nota += trovato->Nota;
        notaRiconoscimento_->setText(VelQ(nota));
        notaRiconoscimento_->setVisible(!nota.empty());
        AggiornaModo();
      });
}

// --- Verification and saving ---

void AccountWindow::VerificaESalva() {
  // Enter can arrive from a field while a check is running or while the button is not offered;
  // both cases do nothing.
  if (occupato_ || !salva_->isVisible()) return;
  const VelCampiAccount campi = Campi();
  const VelAccount account = Account();
  const std::string password = VelAccountForm::PasswordDaUsare(password_->text().toStdString(), parametri_.Autenticazione);
  const std::string passwordSmtp = passwordSmtp_->text().toStdString();
  // For an existing account the password may stay empty, which keeps the saved one. A new account
  // needs an address with @, a server and a password.
  if (modificato_) {
    if (account.ServerImap.empty()) return Mostra(WTranslate::T("InserisciServer", "Inserisci il server."));
  } else if (account.Indirizzo.find('@') == std::string::npos || account.ServerImap.empty() || password.empty()) {
    return Mostra(WTranslate::T("InserisciIndirizzoPassword", "Inserisci indirizzo e password."));
  }
  if (auto errore = VelAccountForm::ControllaPorte(campi)) return Mostra(*errore);

  VelPosta* posta = &posta_;
  // Runs on the worker, and only after the account itself was accepted. An empty sending user
  // removes the separate password; a sending user with an empty password field leaves the saved
  // one as it is; otherwise the typed one is stored. It holds copies and the engine pointer, never
  // the window.
  auto salvaSmtp = [posta, account, passwordSmtp] {
    if (account.UtenteSmtp.empty())
      posta->ImpostaPasswordSmtp(account.Id, std::nullopt);
    else if (!passwordSmtp.empty())
      posta->ImpostaPasswordSmtp(account.Id, passwordSmtp);
  };
  const std::string testo = WTranslate::T("Verifica", "Verifica della connessione…");
  if (modificato_) {
    // No value means "unchanged", which an empty string could not tell apart from a password that
    // is really empty.
    std::optional<std::string> nuova;
    if (!password.empty()) nuova = password;
    Esegui(testo, [posta, account, nuova, salvaSmtp](std::stop_token st) {
      auto errore = posta->ModificaAsync(account, nuova, st);
      if (!errore) salvaSmtp();
      return errore;
    });
  } else {
    Esegui(testo, [posta, account, password, salvaSmtp](std::stop_token st) {
      auto errore = posta->AggiungiConPasswordAsync(account, password, st);
      if (!errore) salvaSmtp();
      return errore;
    });
  }
}

void AccountWindow::AccediConOAuth() {
  if (occupato_) return;
  const VelAccount account = Account();
  if (account.Indirizzo.find('@') == std::string::npos)
    return Mostra(WTranslate::T("InserisciIndirizzo", "Inserisci il tuo indirizzo email."));
  const VelAutenticazione k = Autenticazione();
  VelPosta* posta = &posta_;
  // The same call serves a new account and one being changed. It lasts until the user finishes in
  // the browser, and meanwhile PaginaAccesso shows the link for opening the page by hand.
  Esegui(WTranslate::T("AttesaGoogle", "Completa l'accesso nella finestra del browser che si è aperta…"),
         [posta, account, k](std::stop_token st) { return posta->AggiungiConOAuthAsync(account, k, st); });
}

// Runs a job on the worker and brings its outcome back to the form. The job returns an error text,
// or no value when it succeeded; an exception is turned into such a text as well. On success the
// window closes, on failure the form is usable again with the fields as they were.
void AccountWindow::Esegui(const std::string& testo,
                           std::function<std::optional<std::string>(std::stop_token)> lavoro) {
  ImpostaOccupato(true, testo);
  const std::stop_token token = chiusura_.get_token();
  VelSulWorker<std::optional<std::string>>(
      worker_, 0, vita_, token, std::move(lavoro), [this, token](VelEsitoUi<std::optional<std::string>> esito) {
        // The link belongs to the attempt that has just ended, so it goes away whatever the
        // outcome.
        boxAccesso_->hide();
        linkAccesso_.reset();
        notaLink_->clear();
        if (token.stop_requested()) return;
        std::optional<std::string> errore;
        if (esito.Errore) {
          try {
            std::rethrow_exception(esito.Errore);
          } catch (const WAnnullato&) {
            return;
          } catch (const WErrore& e) {
            errore = e.Messaggio();
          } catch (const std::exception& e) {
            errore = e.what();
          }
        } else if (esito.Valore) {
          errore = *esito.Valore;
        }
        if (errore) {
          // The form is freed before the certificate box is shown, because its button does nothing
          // while occupato_ is set.
          ImpostaOccupato(false, *errore);
          MostraCertificato();
          return;
        }
        // Set before accept, since done passes this flag to the caller.
        salvato_ = true;
        occupato_ = false;
        accept();
      });
}

void AccountWindow::ImpostaOccupato(bool occupato, const std::string& testo) {
  // Only on the change from free to busy: a second call while busy would record the field to which
  // the focus had already moved.
  if (occupato && !occupato_) focoPrimaDellAttesa_ = QApplication::focusWidget();
  occupato_ = occupato;
  if (occupato) boxCertificato_->hide();
  salva_->setEnabled(!occupato);
  accedi_->setEnabled(!occupato);
  // The address of an existing account stays locked after the wait too.
  indirizzo_->setEnabled(!occupato && !modificato_);
  Mostra(testo);
  // Disabling the button moved the focus on to the next field, its text selected: typing the
  // password again after a failure must not replace the name.
  if (!occupato && focoPrimaDellAttesa_ && focoPrimaDellAttesa_->isEnabled() && isAncestorOf(focoPrimaDellAttesa_))
    focoPrimaDellAttesa_->setFocus(Qt::OtherFocusReason);
}

void AccountWindow::Mostra(const std::string& testo) {
  stato_->setText(VelQ(testo));
  stato_->setVisible(!testo.empty());
  // The note sits below the fields: brought into view once laid out, or a failed check would look
  // like nothing happened to a user who pressed Enter in a field above it.
  if (!testo.empty())
    VelVitaUi::Posta(
        vita_.Vivo(), [this] { scorri_->ensureWidgetVisible(stato_); }, Qt::LowEventPriority);
}

void AccountWindow::MostraCertificato() {
  // Asks the engine whether the failed attempt met a refused certificate for the account as it
  // stands in the fields; with none, the box is hidden and the plain error is enough.
  rifiutato_ = posta_.CertificatoRifiutato(Account());
  boxCertificato_->setVisible(rifiutato_.has_value());
  if (!rifiutato_) return;
  std::string t = WTranslate::T(
      "CertificatoDettagli",
      "Server: {0}\nProblema: {1}\nIntestato a: {2}\nEmesso da: {3}\nScadenza: {4}\nImpronta SHA-256:\n{5}\n\n"
      "Accettalo solo se sei sicuro che il server sia quello giusto (per esempio se il tuo fornitore ti conferma "
      "questa impronta). Se un giorno il certificato cambia, Velastro lo chiederà di nuovo.");
  const std::string valori[] = {rifiutato_->Host,
                                rifiutato_->Problema,
                                rifiutato_->Soggetto,
                                rifiutato_->Emittente,
                                AccountWindowDataBreve(rifiutato_->Scadenza).toStdString(),
                                rifiutato_->ImprontaLeggibile()};
  // One pass over the format, so that a value holding "{n}" stays as it is.
  std::string r;
  for (size_t i = 0; i < t.size(); ++i) {
    // Accepts only {0} to {5}, the range of the array. In "Server: {0}" the digit '0' gives index
    // 0, the host, and the two extra characters are skipped. Any other brace, as in "{9}", is
    // copied as it is.
    if (t[i] == '{' && i + 2 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '5' && t[i + 2] == '}') {
      r += valori[t[i + 1] - '0'];
      i += 2;
    } else {
      r += t[i];
    }
  }
  dettagliCertificato_->setText(VelQ(r));
  VelVitaUi::Posta(
      vita_.Vivo(), [this] { scorri_->ensureWidgetVisible(boxCertificato_); }, Qt::LowEventPriority);
}

void AccountWindow::AccettaCertificato() {
  if (!rifiutato_ || occupato_) return;
  VelAccount account = Account();
  posta_.AccettaCertificato(account, *rifiutato_);
  // The engine records the certificate in the local account, which ends with this method. Copying
  // the entries into certificati_ makes Account() include them in the retry just below and in the
  // account finally saved.
  for (const auto& [host, impronta] : account.CertificatiAccettati) certificati_.Imposta(host, impronta);
  boxCertificato_->hide();
  rifiutato_.reset();
  // The retry takes the same road as the attempt that failed: browser sign-in or password.
  if (ModoGoogle())
    AccediConOAuth();
  else
    VerificaESalva();
}

void AccountWindow::PaginaAccesso(const std::string& indirizzo) {
  // The link is posted, so it may arrive when the attempt is already over; showing it then would
  // leave a box that nothing hides.
  if (!occupato_) return;
  linkAccesso_ = indirizzo;
  boxAccesso_->show();
}

// --- Window events ---

void AccountWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The limit is set before the size is computed, as the resize below uses it; 40 pixels are left
  // for the title bar and a margin.
  if (auto* schermo = screen()) setMaximumHeight(schermo->availableGeometry().height() - 40);
  auto* contenuto = scorri_->widget();
  contenuto->layout()->activate();
  const int alto = contenuto->hasHeightForWidth() ? contenuto->heightForWidth(520) : contenuto->sizeHint().height();
  resize(520, std::min(alto, maximumHeight()));
  // The system placed the window for its size before this one: keep the whole of it on the screen.
  if (auto* schermo = screen()) {
    const QRect area = schermo->availableGeometry();
    const QRect g = frameGeometry();
    // QRect::right() is the last pixel inside, hence the + 1: on an area from 0 to 1919 a frame
    // 520 wide may start at 1400 at most. If the frame is wider than the area that bound would
    // fall below the left edge, and the inner max brings it back, because std::clamp requires its
    // low bound not to exceed the high one.
    const int x = std::clamp(g.left(), area.left(), std::max(area.left(), area.right() + 1 - g.width()));
    const int y = std::clamp(g.top(), area.top(), std::max(area.top(), area.bottom() + 1 - g.height()));
    if (x != g.left() || y != g.top()) move(x, y);
  }
  if (auto* campo = findChild<QWidget*>(VelQ(focoIniziale_))) campo->setFocus();
}

// A line edit lets Enter travel on to the dialog after emitting returnPressed. Stopping it here
// prevents QDialog from pressing its default button on top of what the field has already started.
void AccountWindow::keyPressEvent(QKeyEvent* e) {
  // Enter in a one-line field saves (handled by the fields); never the dialog's default button.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

// Accept, reject and closing the window all end here. The chiuso_ flag makes the clean-up and the
// report happen once, even if done is entered again from within the callback.
void AccountWindow::done(int r) {
  if (!chiuso_) {
    chiuso_ = true;
    chiusura_.request_stop();
    if (ricerca_) ricerca_->request_stop();
    pausa_->stop();
    if (iscrizione_) {
      posta_.PaginaAccesso.Cancella(iscrizione_);
      iscrizione_ = 0;
    }
    if (Esito) {
      // Moved out before the call, so the member is already empty while the caller's code runs.
      // The window still exists at that point: hiding and deletion come with QDialog::done below.
      auto esito = std::move(Esito);
      Esito = nullptr;
      esito(salvato_);
    }
  }
  QDialog::done(r);
}
