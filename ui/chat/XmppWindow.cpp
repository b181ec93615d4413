/*
 * Shows one XMPP account at a time in a form, saves and tests it, and joins or leaves its rooms.
 * mostrato_ is the account on screen, empty for a new one: Mostra sets it, and the actions read it
 * to know which account they work on. Service calls that connect run through Lavoro on copies of
 * the form's values, and their outcomes come back to the interface thread, where the status and
 * the rooms are read again from the service.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "groupware/chat/VelXmpp.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelChatRegole.h"
#include "foundation/base/WIsola.h"

namespace xmppwindow_detail {
// The std::string is built in the same expression, while the temporary text being trimmed still
// exists.
std::string Rifilato(const QLineEdit* e) { return std::string(WRifila(e->text().toStdString())); }
}  // namespace xmppwindow_detail

// The base is initialised before a_, so a.Worker is read before `a` is moved from. The accounts
// are not loaded here but on the first showing, when the virtual calls reach this class and all
// the widgets exist.
XmppWindow::XmppWindow(Ambiente a, QWidget* proprietario)
    : VelFinestraAccount(proprietario, a.Worker, "XMPP · Velastro", "XMPP", QSize(760, 720), QSize(560, 520)),
      a_(std::move(a)) {
  RigaAccount(WTranslate::T("NuovoAccountXmpp", "Nuovo account"));
  Modulo();
  jid_ = Casella("velXmppJid", 300, VelQ(WTranslate::T("EsempioJid", "anna@esempio.it")));
  Riga("JID", jid_);
  Riga(WTranslate::T("Password", "Password"), CasellaPassword());
  nick_ = Casella("velXmppNick");
  Riga(WTranslate::T("NickStanze", "Nick nelle stanze"), nick_);
  server_ = Casella("velXmppServer", 300, VelQ(WTranslate::T("ServerSeDiverso", "solo se diverso dal dominio")));
  porta_ = Casella("velXmppPorta", 0, QStringLiteral("5222"));
  porta_->setFixedWidth(80);
  tls_ = new QCheckBox(VelQ(WTranslate::T("TlsDallInizio", "TLS dall'inizio")));
  tls_->setObjectName("velXmppTls");
  Riga(WTranslate::T("ServerNews", "Server (indirizzo e porta)"), Fila({server_, porta_, tls_}));
  RigheAzioni({.Esempio = VelQ(WTranslate::T("EsempioStanzaXmpp", "stanza@conference.esempio.it / bruno@esempio.it")),
               .Salva = [this] { Salva(); },
               .Togli = [this] { TogliClic(); },
               .Entra = [this] { ApriConversazione(true); },
               .Esci = [this] { EsciClic(); },
               .Scrivi = [this] { ApriConversazione(false); }});
  // Comes last because AggiornaStato writes to the list and the status line that RigheAzioni
  // creates.
  if (a_.Xmpp) Segui(a_.Xmpp->Cambiato(), [this] { AggiornaStato(); });
}

// Has no test for a null service: Ricarica asks ConServizio before calling it.
std::vector<std::shared_ptr<VelAccountXmpp>> XmppWindow::LeggiAccount() { return a_.Xmpp->Account(); }

void XmppWindow::Mostra(const std::optional<VelAccountXmpp>& account) {
  // Set before anything else, since AggiornaStato at the end reads it.
  mostrato_ = account;
  jid_->setText(account ? VelQ(account->Jid) : QString());
  SvuotaPassword(account.has_value());
  nick_->setText(account ? VelQ(account->Nick) : QString());
  server_->setText(account ? VelQ(account->Server) : QString());
  // A port of 0 means none was given: the box stays empty and shows its placeholder.
  porta_->setText(account && account->Porta > 0 ? QString::number(account->Porta) : QString());
  tls_->setChecked(account && account->TlsDiretto);
  AggiornaStato();
}

void XmppWindow::AggiornaStato() {
  if (!mostrato_ || !a_.Xmpp) {
    lista_->clear();
    ScriviStato("");
    return;
  }
  ScriviStato(TestoStato(a_.Xmpp->Stato(mostrato_->Id)));
  lista_->clear();
  // Reads the rooms from the service, because mostrato_ is a copy made when the account was shown
  // and misses rooms joined since.
  for (const auto& s : a_.Xmpp->Account())
    if (s->Id == mostrato_->Id)
      for (const auto& c : s->Stanze) {
        // Shown isolated (keeps its order in a right-to-left list), kept as it is.
        auto* voce = new QListWidgetItem(VelQ(velisola::Isola(VelChatUi::Mostrabile(c))));
        // The displayed text may differ from the address, so the exact one is kept here for
        // EsciClic.
        voce->setData(Qt::UserRole, VelQ(c));
        lista_->addItem(voce);
      }
}

void XmppWindow::Salva() {
  namespace d = xmppwindow_detail;
  if (!a_.Xmpp) return;
  VelAccountXmpp r;
  r.Jid = d::Rifilato(jid_);
  r.Nick = d::Rifilato(nick_);
  r.Server = d::Rifilato(server_);
  r.Porta = VelChatRegole::Porta(porta_->text().toStdString());
  r.TlsDiretto = tls_->isChecked();
  // The form has no fields for these two, so they are carried over from the account shown; a new
  // account keeps the defaults.
  if (mostrato_) {
    r.Id = mostrato_->Id;
    r.Stanze = mostrato_->Stanze;
  }
  std::optional<std::string> password;
  // An empty box passes no password rather than an empty one, in line with the hint to type only
  // to change it.
  if (!password_->text().isEmpty()) password = password_->text().toStdString();
  ScriviStato(WTranslate::T("ProvaConnessione", "Provo a collegarmi…"));
  Lavoro(
      "account XMPP",
      [xmpp = a_.Xmpp, r, password](std::stop_token st) { return xmpp->SalvaAccountAsync(r, password, st); },
      [this, r](std::optional<std::string> esito) {
        // A text here is a problem reported by the service: it is shown and the form stays as
        // typed for another try. An exception goes to Lavoro's own failure path instead.
        if (esito) {
          ScriviStato(*esito);
          return;
        }
        ScriviStato(TestoCollegato(r.Jid));
        Ricarica(r.Id);
      });
}

void XmppWindow::TogliClic() {
  if (!mostrato_ || !a_.Xmpp) return;
  // Copied now, because another account may be on screen by the time the question is answered.
  const std::string id = mostrato_->Id;
  ChiediTogli(WTranslate::T("TogliAccountXmpp", "Togli l'account"), mostrato_->Jid, [this, id] {
    a_.Xmpp->TogliAccount(id);
    Ricarica(std::nullopt);
  });
}

void XmppWindow::ApriConversazione(bool stanza) {
  if (!mostrato_ || !a_.Xmpp) return;
  const std::string bersaglio(WRifila(bersaglio_->text().toStdString()));
  if (!VelChatRegole::JidValido(bersaglio)) {
    ScriviStato(WTranslate::T("JidNonValido", "Scrivi l'indirizzo completo, per esempio nome@example.org."));
    return;
  }
  Lavoro(
      stanza ? "entra XMPP" : "scrivi XMPP",
      [xmpp = a_.Xmpp, id = mostrato_->Id, bersaglio, stanza](std::stop_token st) {
        xmpp->EntraAsync(id, bersaglio, stanza, st);
        // Lavoro passes a value on to its continuation, so the job returns a plain true.
        return true;
      },
      [this](bool) {
        // Reached on success; after a failure the address stays in the box to be corrected.
        bersaglio_->clear();
        AggiornaStato();
      });
}

void XmppWindow::EsciClic() {
  // Refreshing the list drops its current row, so a room has to be selected again before leaving
  // another.
  if (!mostrato_ || !a_.Xmpp || !lista_->currentItem()) return;
  const std::string stanza = lista_->currentItem()->data(Qt::UserRole).toString().toStdString();
  Lavoro(
      "esci XMPP",
      [xmpp = a_.Xmpp, id = mostrato_->Id, stanza](std::stop_token st) {
        xmpp->EsciAsync(id, stanza, st);
        return true;
      },
      [this](bool) { AggiornaStato(); });
}
