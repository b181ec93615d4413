/*
 * Edits the IRC servers through a form and acts on their channels. Mostra copies a server into the
 * boxes and into mostrato_, and that field then decides what the buttons work on: empty means a
 * new server for Salva and nothing to do for removing, joining or leaving. Service calls that may
 * wait on the network run through Lavoro, and their completions write the status line or refresh
 * the channel list. The service's change event leads to AggiornaStato, which leaves the form's
 * boxes untouched, so a change does not wipe what is being typed.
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
#include "groupware/chat/VelIrc.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "foundation/base/WIsola.h"
#include "ui/logica/VelChatRegole.h"

namespace ircwindow_detail {
std::string Rifilato(const QLineEdit* e) { return std::string(WRifila(e->text().toStdString())); }
}  // namespace ircwindow_detail

// The base class is initialised before a_, so a.Worker is read while a is still whole; the move
// comes after.
IrcWindow::IrcWindow(Ambiente a, QWidget* proprietario)
    : VelFinestraAccount(proprietario, a.Worker, WTranslate::T("Irc", "IRC") + " · Velastro",
                         WTranslate::T("Irc", "IRC"), QSize(760, 700), QSize(560, 520)),
      a_(std::move(a)) {
  RigaAccount(WTranslate::T("NuovoServer", "Nuovo server"));
  Modulo();
  host_ = Casella("velIrcHost", 300, QStringLiteral("irc.libera.chat"));
  porta_ = Casella("velIrcPorta");
  porta_->setFixedWidth(80);
  porta_->setText(QStringLiteral("6697"));
  tls_ = new QCheckBox(QStringLiteral("SSL/TLS"));
  tls_->setObjectName("velIrcTls");
  tls_->setChecked(true);
  Riga(WTranslate::T("ServerNews", "Server (indirizzo e porta)"), Fila({host_, porta_, tls_}));
  nick_ = Casella("velIrcNick");
  Riga(WTranslate::T("NickIrc", "Nick"), nick_);
  nomeReale_ = Casella("velIrcNomeReale");
  Riga(WTranslate::T("NomeRealeIrc", "Nome reale"), nomeReale_);
  sasl_ = Casella("velIrcSasl");
  Riga(WTranslate::T("AccountSaslIrc", "Account registrato (se c'è)"), sasl_);
  Riga(WTranslate::T("Password", "Password"), CasellaPassword());
  RigheAzioni({.Esempio = VelQ(WTranslate::T("CanaleONick", "#canale o nick")),
               .Salva = [this] { Salva(); },
               .Togli = [this] { TogliClic(); },
               .Entra = [this] { EntraClic(); },
               .Esci = [this] { EsciClic(); },
               .TestoTogli = WTranslate::T("TogliServer", "Togli il server"),
               .Titolo = WTranslate::T("CanaliIrc", "Canali e persone"),
               .TestoEntra = WTranslate::T("EntraIrc", "Entra"),
               .AltezzaLista = 180});
  // Connected after the box was ticked above, so building the window does not run TlsCambiato on
  // the default port.
  connect(tls_, &QCheckBox::toggled, this, [this](bool t) { TlsCambiato(t); });
  if (a_.Irc) Segui(a_.Irc->Cambiato(), [this] { AggiornaStato(); });
}

// Dereferences the service without a test, so it must be called only when ConServizio() is true.
std::vector<std::shared_ptr<VelServerIrc>> IrcWindow::LeggiAccount() { return a_.Irc->Server(); }

// Without a server the form gets the defaults of a new one: TLS on, port 6697 and the proposed
// real name. A stored password is not put in the box; SvuotaPassword is just told whether there is
// one.
void IrcWindow::Mostra(const std::optional<VelServerIrc>& server) {
  mostrato_ = server;
  host_->setText(server ? VelQ(server->Host) : QString());
  {
    // Filled as it is: the TLS switch must not rewrite the stored port.
    const QSignalBlocker b(tls_);
    tls_->setChecked(server ? server->Tls : true);
  }
  porta_->setText(server ? QString::number(server->Porta) : QStringLiteral("6697"));
  nick_->setText(server ? VelQ(server->Nick) : QString());
  std::string nome;
  if (server)
    nome = server->NomeReale;
  else if (a_.NomePredefinito)
    nome = a_.NomePredefinito();
  nomeReale_->setText(VelQ(nome));
  sasl_->setText(server ? VelQ(server->UtenteSasl) : QString());
  SvuotaPassword(server && server->ConPassword);
  AggiornaStato();
}

// When PortaIrc gives no port for the text and the new TLS state, the box keeps what it holds.
void IrcWindow::TlsCambiato(bool tls) {
  if (auto p = VelChatRegole::PortaIrc(porta_->text().toStdString(), tls)) porta_->setText(VelQ(*p));
}

void IrcWindow::AggiornaStato() {
  if (!mostrato_ || !a_.Irc) {
    lista_->clear();
    ScriviStato("");
    return;
  }
  ScriviStato(TestoStato(a_.Irc->Stato(mostrato_->Id)));
  lista_->clear();
  // The channels are read from the service's current list and not from mostrato_, which is a copy
  // made when the form was filled and does not follow later joins and leaves.
  for (const auto& s : a_.Irc->Server())
    if (s->Id == mostrato_->Id)
      for (const auto& c : s->Canali) {
        // Shown isolated ("#canale" keeps its order in a right-to-left list), kept as it is.
        auto* voce = new QListWidgetItem(VelQ(velisola::Isola(VelChatUi::Mostrabile(c))));
        // EsciClic needs the exact channel name. The visible text carries isolation marks and may
        // differ from it, so the name travels in the item's data.
        voce->setData(Qt::UserRole, VelQ(c));
        lista_->addItem(voce);
      }
}

void IrcWindow::Salva() {
  namespace d = ircwindow_detail;
  if (!a_.Irc) return;
  VelServerIrc r;
  r.Host = d::Rifilato(host_);
  r.Porta = VelChatRegole::Porta(porta_->text().toStdString());
  r.Tls = tls_->isChecked();
  r.Nick = d::Rifilato(nick_);
  r.NomeReale = d::Rifilato(nomeReale_);
  r.UtenteSasl = d::Rifilato(sasl_);
  // The id makes this a change to the server shown instead of a new one. The channels have no box
  // in the form, so they are carried over from the record; without that, saving would hand the
  // service an empty list.
  if (mostrato_) {
    r.Id = mostrato_->Id;
    r.Canali = mostrato_->Canali;
  }
  // An empty box is passed as no value, which keeps "nothing typed" distinct from a password.
  // Unlike the other boxes, the password is not trimmed.
  std::optional<std::string> password;
  if (!password_->text().isEmpty()) password = password_->text().toStdString();
  ScriviStato(WTranslate::T("ProvaConnessione", "Provo a collegarmi…"));
  Lavoro(
      "server IRC", [irc = a_.Irc, r, password](std::stop_token st) { return irc->SalvaServerAsync(r, password, st); },
      [this, r](std::optional<std::string> esito) {
        // A value here is the text of a problem: it goes to the status line and the form stays as
        // filled, ready for another try. No value means the server was saved.
        if (esito) {
          ScriviStato(*esito);
          return;
        }
        ScriviStato(TestoCollegato(r.Nick));
        Ricarica(r.Id);
      });
}

void IrcWindow::TogliClic() {
  if (!mostrato_ || !a_.Irc) return;
  // Copied now because the removal runs when the question is answered, and mostrato_ may have
  // changed by then.
  const std::string id = mostrato_->Id;
  ChiediTogli(WTranslate::T("TogliServer", "Togli il server"), mostrato_->Mostra(), [this, id] {
    a_.Irc->TogliServer(id);
    Ricarica(std::nullopt);
  });
}

// Takes a channel or a nick from the target box. The id and the target are copied into the job, so
// choosing another server meanwhile does not change where it goes. The returned true just gives
// the completion a value to receive.
void IrcWindow::EntraClic() {
  if (!mostrato_ || !a_.Irc) return;
  const std::string bersaglio(WRifila(bersaglio_->text().toStdString()));
  if (bersaglio.empty()) return;
  Lavoro(
      "entra IRC",
      [irc = a_.Irc, id = mostrato_->Id, bersaglio](std::stop_token st) {
        irc->EntraAsync(id, bersaglio, st);
        return true;
      },
      [this](bool) {
        bersaglio_->clear();
        AggiornaStato();
      });
}

// Leaves the selected channel, using the name stored by AggiornaStato. The list is read again when
// the job ends, so the row goes away once the service no longer lists the channel.
void IrcWindow::EsciClic() {
  if (!mostrato_ || !a_.Irc || !lista_->currentItem()) return;
  const std::string canale = lista_->currentItem()->data(Qt::UserRole).toString().toStdString();
  Lavoro(
      "esci IRC",
      [irc = a_.Irc, id = mostrato_->Id, canale](std::stop_token st) {
        irc->EsciAsync(id, canale, st);
        return true;
      },
      [this](bool) { AggiornaStato(); });
}
