/*
 * Builds the dialogs that link calendars, task lists and address books on a common base that holds
 * the status note, the connect buttons and the cycle of a job. A press copies the field texts into
 * a closure and passes it to Avvia, which locks the buttons, hands the closure to worker_ and gets
 * the outcome back through a call posted under vita_. An empty outcome accepts the dialog; a text
 * goes to the note and the buttons come back. Constructors lay out their sections first and then
 * call AggiungiStato, which puts the note below them.
 */
#include "ui/account/CollegaWindows.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calservizio/VelCalendario.h"
#include "ui/account/VelTestiUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

namespace {

// Example addresses shown in the empty fields, in the interface language.
QString CollegaEsempioGoogle() { return VelAccountUi::T("EsempioGoogle", "nome@gmail.com"); }
QString CollegaEsempioMicrosoft() {
  return VelAccountUi::T("EsempioMicrosoft", "nome@azienda.it · nome@outlook.com");
}
QString CollegaEsempioServer() {
  return VelAccountUi::T("EsempioServerDav", "https://cloud.esempio.it/remote.php/dav");
}

QString CollegaAttesaBrowser() {
  return VelAccountUi::T("AttesaGoogle", "Completa l'accesso nella finestra del browser che si è aperta…");
}
QString CollegaVerifica() { return VelAccountUi::T("Verifica", "Verifica della connessione…"); }
// The provider's name goes into the {0} of the translated text, so a language can place it where
// its grammar needs it: with "Microsoft" the Italian text reads "Accedi con Microsoft".
QString CollegaAccediCon(const char* fornitore) {
  return VelQ(Testi::F(WTranslate::T("AccediCon", "Accedi con {0}"), fornitore));
}
// "Microsoft 365 · " and the brand of Microsoft's consumer mail service.
QString CollegaTitoloMicrosoft() { return QStringLiteral("Microsoft 365 · Outlook.com"); }

// A title or note that opens with a brand name in Latin letters ("Google Calendar", "Nextcloud,
// iCloud…") still reads in the interface's direction: in a right-to-left interface it starts with a
// right-to-left mark, so it sits at the right and its Arabic words keep their order.
QString CollegaNelVerso(const QString& testo) {
  // isRightToLeft() goes by the first strongly directional letter. In an Arabic interface "Google
  // Calendar" starts with a Latin one, so the mark is added; a text that already opens with an
  // Arabic letter is returned as it came.
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft || testo.isRightToLeft()) return testo;
  return QChar(0x200F) + testo;
}

}  // namespace

// nomeLavoro is kept as a bare pointer, so the text must outlive the dialog; the constructors
// below pass string literals, or nullptr for jobs that run without a name. notaPx is stored
// because Sezione needs it later for the size of its notes.
VelCollegaDialogo::VelCollegaDialogo(QWidget* proprietario, const QString& nome, int larghezza, int spaziatura,
                                     double notaPx, bool statoRosso, VelWorker& worker, const char* nomeLavoro)
    : VelDialogo(proprietario, nome + QStringLiteral(" · Velastro"), larghezza, spaziatura), worker_(worker),
      nomeLavoro_(nomeLavoro), notaPx_(notaPx) {
  // The panel carries the dialog's name alone.
  if (auto* titolo = findChild<QLabel*>()) titolo->setText(VelUi::Maiuscolo(nome));
  // The note has no parent until AggiungiStato lays it out. A derived constructor that skipped
  // that call would leave it unseen, and the dialog would not delete it.
  stato_ = new QLabel;
  stato_->setTextFormat(Qt::PlainText);  // a server's or a file's words, as written
  stato_->setObjectName("velStato");
  stato_->setWordWrap(true);
  stato_->setFont(VelUi::Carattere(12.5));
  if (statoRosso)
    stato_->setProperty("velRuolo", "errore");
  else
    WAva::Lega(stato_, WAvaRuolo::Testo, "VelTestoTenue");
}

// Packs title, note and controls into one widget, so the body gets a single item for the section
// and the 6 pixels set here apply just inside it. The controls appear in the order of the list and
// become children of the section, which then owns them.
void VelCollegaDialogo::Sezione(const QString& titolo, const QString& nota, std::initializer_list<QWidget*> controlli) {
  auto* s = new QWidget;
  auto* l = new QVBoxLayout(s);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  auto* t = VelUi::Testo(CollegaNelVerso(titolo), 14, "VelTesto", 600);
  t->setObjectName("velTitoloSezione");
  l->addWidget(t);
  auto* n = VelUi::Testo(CollegaNelVerso(nota), notaPx_, "VelTestoTenue");
  n->setObjectName("velNotaSezione");
  n->setWordWrap(true);
  l->addWidget(n);
  for (auto* c : controlli) {
    // A button keeps its natural width at the side where lines begin, since Qt mirrors AlignLeft
    // in a right-to-left layout; fields and labels fill the width.
    if (qobject_cast<QPushButton*>(c))
      l->addWidget(c, 0, Qt::AlignLeft);
    else
      l->addWidget(c);
  }
  Corpo()->addWidget(s);
}

// The field comes back without a parent and belongs to the caller until Sezione lays it out.
// Object names such as velServer recur from dialog to dialog, yet must differ within one for a
// search by name to find the right field.
QLineEdit* VelCollegaDialogo::Campo(const char* nome, const QString& segnaposto, bool password) {
  auto* c = new QLineEdit;
  c->setObjectName(nome);
  c->setPlaceholderText(segnaposto);
  if (password) c->setEchoMode(QLineEdit::Password);
  return c;
}

QLabel* VelCollegaDialogo::Etichetta(const QString& testo) { return VelUi::Testo(testo, 12, "VelTestoTenue"); }

// Puts the button in bottoni_, the list that Avvia disables and enables again. A button that has
// to work during a job must not be made here.
QPushButton* VelCollegaDialogo::Bottone(const char* nome, const QString& testo, bool principale,
                                        std::function<void()> clic) {
  QPushButton* b = principale ? VelUi::PulsantePrincipale(testo, std::move(clic)) : Pulsante(testo, std::move(clic));
  b->setObjectName(nome);
  // Push buttons in a QDialog are auto-default, so Enter typed in a field could otherwise press
  // one and start a sign-in.
  b->setAutoDefault(false);
  bottoni_.push_back(b);
  return b;
}

void VelCollegaDialogo::AggiungiStato() { Corpo()->addWidget(stato_); }

// `lavoro` returns nothing on success, or the text to show on failure. It may still be running
// after the dialog has gone, so it must capture copies of the texts and the service, not the
// dialog or its fields.
void VelCollegaDialogo::Avvia(const std::string& attesa, std::function<std::optional<std::string>()> lavoro) {
  if (inCorso_) return;
  inCorso_ = true;
  for (auto* b : bottoni_) b->setEnabled(false);
  if (tutto_)
    for (auto* c : findChildren<QLineEdit*>()) c->setEnabled(false);
  stato_->setText(VelQ(attesa));
  Adatta();
  // A null nomeLavoro_ has to become an empty optional, as building a std::string from a null
  // pointer is undefined.
  std::optional<std::string> nome;
  if (nomeLavoro_) nome = nomeLavoro_;
  // Holds a bare `this`, so it must be reached through the posted call below, which is tied to
  // vita_. The lock is released before the outcome is read, so a reported error leaves the dialog
  // ready for another attempt.
  auto fine = [this](VelEsitoUi<std::optional<std::string>> esito) {
    inCorso_ = false;
    for (auto* b : bottoni_) b->setEnabled(true);
    if (tutto_)
      for (auto* c : findChildren<QLineEdit*>()) c->setEnabled(true);
    std::optional<std::string> errore;
    if (esito.Errore) {
      // A failure the service did not turn into a text: logged, and shown so the dialog never
      // pretends the connection was made.
      VelLog::Errore("eccezione in un lavoro in background", esito.Errore);
      try {
        std::rethrow_exception(esito.Errore);
      } catch (const WErrore& e) {
        errore = e.Messaggio();
      } catch (const std::exception& e) {
        errore = e.what();
      }
    } else if (esito.Valore) {
      // Two optionals are nested here: the outer one says that lavoro returned, the inner one
      // whether it returned an error text.
      errore = *esito.Valore;
    }
    if (!errore) {
      accept();
      return;
    }
    stato_->setText(VelQ(*errore));
    Adatta();
  };
  try {
    (void)worker_.Run(
        0,
        [lavoro = std::move(lavoro), vivo = vita_.Vivo(), fine = std::function(fine)]() mutable {
          auto esito = std::make_shared<VelEsitoUi<std::optional<std::string>>>();
          try {
            // Fills Valore when lavoro returns; a throw leaves it empty and fills Errore instead,
            // so `fine` can tell the two cases apart.
            esito->Valore.emplace(lavoro());
          } catch (...) {
            esito->Errore = std::current_exception();
          }
          VelVitaUi::Posta(vivo, [fine, esito] { fine(std::move(*esito)); });
        },
        std::move(nome));
  } catch (...) {
    // Run itself threw, so no completion will arrive to release the lock. It is undone here by
    // hand; otherwise the buttons would stay disabled and inCorso_ would turn away later calls.
    VelLog::Errore("lavoro non avviato", std::current_exception());
    inCorso_ = false;
    for (auto* b : bottoni_) b->setEnabled(true);
    if (tutto_)
      for (auto* c : findChildren<QLineEdit*>()) c->setEnabled(true);
  }
}

std::string VelCollegaDialogo::Rifilato(const QLineEdit* campo) {
  return std::string(WRifila(campo->text().toStdString()));
}

std::string VelCollegaDialogo::Come(const QLineEdit* campo) { return campo->text().toStdString(); }

// --- Calendars ---

CollegaCalendarioWindow::CollegaCalendarioWindow(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker)
    : VelCollegaDialogo(proprietario, VelAccountUi::T("CollegaCalendario", "Collega un calendario"), 560, 18, 12, false, worker,
                        nullptr),
      calendario_(calendario) {
  // Jobs capture this pointer and not the dialog, which may close before they end; the calendar
  // service has to outlive them.
  VelCalendario* cal = &calendario_;
  auto* google = Campo("velGoogle", CollegaEsempioGoogle());
  Sezione("Google Calendar",
          VelAccountUi::T("NotaGoogleCalendario",
                   "Si apre il browser per dare ad Velastro il permesso sul calendario (è un permesso diverso da "
                   "quello della posta)."),
          {Etichetta(VelAccountUi::T("Indirizzo", "Indirizzo email")), google,
           Bottone("velAccediGoogle", VelAccountUi::T("AccediConGoogle", "Accedi con Google"), true, [this, cal, google] {
             // Rifilato runs at the press, while the closure is being built, so the job carries
             // its own copy of the address.
             Avvia(WTranslate::T("AttesaGoogle", "Completa l'accesso nella finestra del browser che si è aperta…"),
                   [cal, a = Rifilato(google)] { return cal->CollegaGoogleAsync(a); });
           })});
  auto* microsoft = Campo("velMicrosoft", CollegaEsempioMicrosoft());
  Sezione(CollegaTitoloMicrosoft(),
          VelAccountUi::T("NotaMicrosoftCalendario",
                   "I calendari di Microsoft 365 (lavoro o scuola) e di Outlook.com: si apre il browser per dare ad "
                   "Velastro il permesso sui calendari (è un permesso diverso da quello della posta)."),
          {Etichetta(VelAccountUi::T("Indirizzo", "Indirizzo email")), microsoft,
           Bottone("velAccediMicrosoft", CollegaAccediCon("Microsoft"), true, [this, cal, microsoft] {
             Avvia(CollegaAttesaBrowser().toStdString(),
                   [cal, a = Rifilato(microsoft)] { return cal->CollegaMicrosoftAsync(a); });
           })});
  auto* server = Campo("velServer", CollegaEsempioServer());
  auto* utente = Campo("velUtente", {});
  auto* password = Campo("velPassword", {}, true);
  Sezione("CalDAV",
          VelAccountUi::T("NotaCalDav",
                   "Nextcloud, iCloud (con una password per le app), Fastmail, Synology, Radicale e altri: indirizzo "
                   "del server, utente e password. Velastro trova da solo i calendari."),
          {Etichetta(VelAccountUi::T("ServerCalDav", "Indirizzo del server CalDAV")), server,
           Etichetta(VelAccountUi::T("Utente", "Nome utente")), utente, Etichetta(VelAccountUi::T("Password", "Password")), password,
           Bottone("velCollega", VelAccountUi::T("Collega", "Collega"), false, [this, cal, server, utente, password] {
             // tutto_ is left false in this dialog, so the fields can be edited during the check.
             // The job holds copies, and an edit counts from the next press.
             Avvia(CollegaVerifica().toStdString(), [cal, s = Rifilato(server), u = Rifilato(utente), p = Come(password)] {
               return cal->CollegaCalDavAsync(s, u, p);
             });
           })});
  auto* ics = Campo("velIcs", VelAccountUi::T("EsempioIcs", "webcal://… oppure https://…/calendario.ics"));
  auto* nome = Campo("velNomeCalendario", VelAccountUi::T("NomeCalendario", "Nome del calendario"));
  Sezione(VelAccountUi::T("AbbonamentoIcs", "Abbonamento a un calendario pubblicato"),
          VelAccountUi::T("NotaAbbonamento", "Festività, orari, calendari condivisi in sola lettura: si aggiornano da soli."),
          {ics, nome, Bottone("velAbbonati", VelAccountUi::T("Abbonati", "Abbonati"), false, [this, cal, ics, nome] {
             // AbbonatiAsync takes the name first and the address second, the reverse of the
             // fields on screen. Both are strings, so swapping them would still compile.
             Avvia(CollegaVerifica().toStdString(),
                   [cal, n = Rifilato(nome), a = Rifilato(ics)] { return cal->AbbonatiAsync(n, a); });
           })});
  AggiungiStato();
  // Made with Pulsante and so left out of bottoni_: it can close the dialog while a browser
  // sign-in is still pending.
  auto* chiudi = Pulsante(VelAccountUi::T("Chiudi", "Chiudi"), [this] { reject(); });
  chiudi->setObjectName("velChiudi");
  Pulsanti({chiudi});
}

CollegaCalendarioWindow* CollegaCalendarioWindow::Apri(QWidget* proprietario, VelCalendario& calendario,
                                                       VelWorker& worker) {
  auto* d = new CollegaCalendarioWindow(proprietario, calendario, worker);
  // The static Apri of this class hides the base's Apri(), hence the qualified call.
  d->VelDialogo::Apri();
  return d;
}

// --- Task lists ---

CollegaAttivitaWindow::CollegaAttivitaWindow(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker)
    : VelCollegaDialogo(proprietario, VelAccountUi::T("CollegaElenco", "Collega un elenco…"), 540, 14, 12.5, true, worker,
                        "collega elenco di attivita'"),
      calendario_(calendario) {
  tutto_ = true;  // nothing can be changed or pressed while a list is being linked
  VelCalendario* cal = &calendario_;
  auto* todo = Campo("velMicrosoft", CollegaEsempioMicrosoft());
  Sezione("Microsoft To Do",
          VelAccountUi::T("NotaToDo",
                   "Gli elenchi di Microsoft To Do (anche quelli di Outlook): si apre il browser per dare ad Velastro "
                   "il permesso sulle attività."),
          {todo, Bottone("velAccediMicrosoft", CollegaAccediCon("Microsoft"), true, [this, cal, todo] {
             Avvia(CollegaAttesaBrowser().toStdString(), [cal, a = Rifilato(todo)] { return cal->CollegaToDoAsync(a); });
           })});
  auto* server = Campo("velServer", CollegaEsempioServer());
  auto* utente = Campo("velUtente", {});
  auto* password = Campo("velPassword", {}, true);
  Sezione("CalDAV",
          VelAccountUi::T("NotaAttivitaCalDav",
                   "Nextcloud, iCloud (con una password per le app), Fastmail, Synology…: gli elenchi di attività "
                   "(VTODO) del server."),
          {Etichetta(VelAccountUi::T("ServerCalDav", "Indirizzo del server CalDAV")), server,
           Etichetta(VelAccountUi::T("Utente", "Nome utente")), utente, Etichetta(VelAccountUi::T("Password", "Password")), password,
           Bottone("velCollega", VelAccountUi::T("Collega", "Collega"), true, [this, cal, server, utente, password] {
             Avvia(CollegaVerifica().toStdString(), [cal, s = Rifilato(server), u = Rifilato(utente), p = Come(password)] {
               return cal->CollegaAttivitaCalDavAsync(s, u, p);
             });
           })});
  AggiungiStato();
}

CollegaAttivitaWindow* CollegaAttivitaWindow::Apri(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker) {
  auto* d = new CollegaAttivitaWindow(proprietario, calendario, worker);
  d->VelDialogo::Apri();
  return d;
}

// --- Address books ---

CollegaRubricaWindow::CollegaRubricaWindow(QWidget* proprietario, VelPosta* posta, VelWorker& worker)
    : VelCollegaDialogo(proprietario, VelAccountUi::T("CollegaRubrica", "Collega una rubrica"), 560, 14, 12.5, true, worker,
                        "collega rubrica"),
      posta_(posta) {
  auto* google = Campo("velGoogle", CollegaEsempioGoogle());
  Sezione("Google",
          VelAccountUi::T("NotaRubricaGoogle",
                   "I contatti dell'account Google (Gmail, Android): si apre il browser per dare ad Velastro il "
                   "permesso di leggerli."),
          {google, Bottone("velAccediGoogle", CollegaAccediCon("Google"), true, [this, google] {
             // Tested before Avvia, so without an engine the buttons are not locked and no waiting
             // text appears. posta_ is set once, by the constructor: a dialog opened without an
             // engine stays so until it is opened again.
             if (!posta_) return;
             // The first argument picks the provider: true here for Google, false in the Microsoft
             // section below.
             Avvia(CollegaAttesaBrowser().toStdString(),
                   [p = posta_, a = Rifilato(google)] { return p->CollegaRubricaOAuthAsync(true, a, {}); });
           })});
  auto* microsoft = Campo("velMicrosoft", CollegaEsempioMicrosoft());
  Sezione(CollegaTitoloMicrosoft(),
          VelAccountUi::T("NotaRubricaMicrosoft",
                   "I contatti di Microsoft 365 o di Outlook.com: si apre il browser per dare ad Velastro il permesso "
                   "di leggerli."),
          {microsoft, Bottone("velAccediMicrosoft", CollegaAccediCon("Microsoft"), true, [this, microsoft] {
             if (!posta_) return;
             Avvia(CollegaAttesaBrowser().toStdString(),
                   [p = posta_, a = Rifilato(microsoft)] { return p->CollegaRubricaOAuthAsync(false, a, {}); });
           })});
  auto* server = Campo("velServer", CollegaEsempioServer());
  auto* utente = Campo("velUtente", {});
  auto* password = Campo("velPassword", {}, true);
  Sezione("CardDAV",
          VelAccountUi::T("NotaRubricaCardDav",
                   "Nextcloud, iCloud (con una password per le app), Fastmail, Synology, Radicale…: l'indirizzo del "
                   "server o della rubrica."),
          {Etichetta(VelAccountUi::T("ServerCardDav", "Server CardDAV")), server, Etichetta(VelAccountUi::T("Utente", "Nome utente")),
           utente, Etichetta(VelAccountUi::T("Password", "Password")), password,
           Bottone("velCollega", VelAccountUi::T("Collega", "Collega"), true, [this, server, utente, password] {
             if (!posta_) return;
             Avvia(CollegaVerifica().toStdString(),
                   [p = posta_, s = Rifilato(server), u = Rifilato(utente), pw = Come(password)] {
                     return p->CollegaCardDavAsync(s, u, pw, {});
                   });
           })});
  AggiungiStato();
}

CollegaRubricaWindow* CollegaRubricaWindow::Apri(QWidget* proprietario, VelPosta* posta, VelWorker& worker) {
  auto* d = new CollegaRubricaWindow(proprietario, posta, worker);
  d->VelDialogo::Apri();
  return d;
}
