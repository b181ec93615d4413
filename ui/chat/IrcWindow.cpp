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
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelChatRegole.h"

namespace ircwindow_detail {
std::string Rifilato(const QLineEdit* e) { return std::string(WRifila(e->text().toStdString())); }
}  // namespace ircwindow_detail

IrcWindow::IrcWindow(Ambiente a, QWidget* proprietario)
    : VelFinestraChat(proprietario, a.Worker, WTranslate::T("Irc", "IRC") + " · Velastro", WTranslate::T("Irc", "IRC"),
                      QSize(760, 700), QSize(560, 520)),
      a_(std::move(a)) {
  auto* nuovo = RigaScelta(WTranslate::T("NuovoServer", "Nuovo server"));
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
  auto* salva = VelUi::PulsantePrincipale(VelQ(WTranslate::T("SalvaEProva", "Salva e prova")), [this] { Salva(); });
  salva->setObjectName("velChatSalva");
  auto* togli = new QPushButton(VelQ(WTranslate::T("TogliServer", "Togli il server")));
  togli->setObjectName("velChatTogli");
  Riga("", Fila({salva, togli}));
  Titoletto(WTranslate::T("CanaliIrc", "Canali e persone"));
  auto* entra = new QPushButton(VelQ(WTranslate::T("EntraIrc", "Entra")));
  entra->setObjectName("velChatEntra");
  RigaBersaglio(VelQ(WTranslate::T("CanaleONick", "#canale o nick")), {entra});
  ListaStanze(180);
  auto* esci = new QPushButton(VelQ(WTranslate::T("EsciIrc", "Esci")));
  esci->setObjectName("velChatEsci");
  Pila()->addWidget(esci, 0, Qt::AlignLeading);
  RigaStato();

  connect(scelta_, &QComboBox::currentIndexChanged, this, [this](int i) { ServerScelto(i); });
  connect(tls_, &QCheckBox::toggled, this, [this](bool t) { TlsCambiato(t); });
  WAva::OnClick(nuovo, [this] { NuovoClic(); });
  WAva::OnClick(togli, [this] { TogliClic(); });
  WAva::OnClick(entra, [this] { EntraClic(); });
  WAva::OnClick(esci, [this] { EsciClic(); });
  if (a_.Irc) Segui(a_.Irc->Cambiato(), [this] { AggiornaStato(); });
}

IrcWindow* IrcWindow::Apri(QWidget* proprietario, Ambiente a) {
  auto* w = new IrcWindow(std::move(a), proprietario);
  w->show();
  return w;
}

void IrcWindow::showEvent(QShowEvent* e) {
  VelFinestraChat::showEvent(e);
  if (aperta_) return;
  aperta_ = true;
  Ricarica(std::nullopt);
}

void IrcWindow::Ricarica(const std::optional<std::string>& id) {
  if (!a_.Irc) return;
  elenco_ = a_.Irc->Server();
  std::vector<std::string> voci, ids;
  for (const auto& x : elenco_) {
    voci.push_back(x->Mostra());
    ids.push_back(x->Id);
  }
  ServerScelto(RiempiScelta(voci, ids, id));
}

void IrcWindow::ServerScelto(int indice) {
  if (indice >= 0 && static_cast<size_t>(indice) < elenco_.size())
    Mostra(*elenco_[static_cast<size_t>(indice)]);
  else
    Mostra(std::nullopt);
}

void IrcWindow::NuovoClic() {
  SvuotaScelta();
  Mostra(std::nullopt);
}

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
  for (const auto& s : a_.Irc->Server())
    if (s->Id == mostrato_->Id)
      for (const auto& c : s->Canali) lista_->addItem(VelQ(c));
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
  if (mostrato_) {
    r.Id = mostrato_->Id;
    r.Canali = mostrato_->Canali;
  }
  std::optional<std::string> password;
  if (!password_->text().isEmpty()) password = password_->text().toStdString();
  ScriviStato(WTranslate::T("ProvaConnessione", "Provo a collegarmi…"));
  Lavoro(
      "server IRC", [irc = a_.Irc, r, password](std::stop_token st) { return irc->SalvaServerAsync(r, password, st); },
      [this, r](std::optional<std::string> esito) {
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
  const std::string id = mostrato_->Id;
  ChiediTogli(WTranslate::T("TogliServer", "Togli il server"), mostrato_->Mostra(), [this, id] {
    a_.Irc->TogliServer(id);
    Ricarica(std::nullopt);
  });
}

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

void IrcWindow::EsciClic() {
  if (!mostrato_ || !a_.Irc || !lista_->currentItem()) return;
  const std::string canale = lista_->currentItem()->text().toStdString();
  Lavoro(
      "esci IRC",
      [irc = a_.Irc, id = mostrato_->Id, canale](std::stop_token st) {
        irc->EsciAsync(id, canale, st);
        return true;
      },
      [this](bool) { AggiornaStato(); });
}
