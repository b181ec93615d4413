/*
 * Manages newsgroup servers: it saves and removes them, searches their groups, and subscribes or
 * unsubscribes. Ricarica reads the server list into server_ and selects a row of the combo box,
 * whose signal leads through ServerScelto to Mostra, which fills the form and sets mostrato_. The
 * buttons then act on mostrato_, not on what is typed in the form, until it is saved. Slow calls
 * run through VelLavoroUi, with copies of the values they need, and their result handlers write to
 * stato_, reload, and report changed folders through CartelleCambiate.
 */
#include "ui/chat/NewsWindow.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "engine/posta/VelPosta.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelChatRegole.h"

namespace newswindow_detail {

std::string T(std::string_view k, std::string_view it) { return WTranslate::T(k, it); }

// Writes the number with the digit grouping of the default locale, so 12345 becomes "12.345" in an
// Italian one. The cast picks one overload of toString whatever type int64_t is on the platform.
std::string Numero(int64_t n) { return QLocale().toString(static_cast<qlonglong>(n)).toStdString(); }

QLabel* Titoletto(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 13.5, "VelTesto", 600);
  l->setContentsMargins(0, 8, 0, 0);
  return l;
}

QTreeWidget* ListaGruppi(const char* nome, int altezza) {
  auto* t = new QTreeWidget;
  t->setObjectName(nome);
  t->setColumnCount(2);
  t->setHeaderHidden(true);
  t->setRootIsDecorated(false);
  // Promises Qt that rows share one height, so it need not measure each of them in a long list.
  t->setUniformRowHeights(true);
  t->setFixedHeight(altezza);
  t->header()->setStretchLastSection(false);
  t->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // The detail column is sized by Riempi from its texts: the header measuring every row itself
  // costs more than the rows.
  t->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  return t;
}

// The group of a row: the name the server gave, else (a row without it) the shown text.
std::string Gruppo(const QTreeWidgetItem& riga) {
  // The shown text has been through Mostrabile and may differ from the real name, so requests to
  // the server must use the name kept under UserRole.
  const QVariant nome = riga.data(0, Qt::UserRole);
  return (nome.isValid() ? nome.toString() : riga.text(0)).toStdString();
}

}  // namespace newswindow_detail

NewsWindow::NewsWindow(Ambiente ambiente, QWidget* proprietario)
    : QWidget(proprietario, Qt::Window), a_(std::move(ambiente)) {
  namespace d = newswindow_detail;
  const std::string titolo = d::T("Newsgroup", "Newsgroup");
  setWindowTitle(VelQ(titolo + " · Velastro"));
  setWindowIcon(VelUi::Icona());
  resize(820, 760);
  setMinimumSize(600, 560);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* pila = new QWidget;
  auto* v = new QVBoxLayout(pila);
  v->setContentsMargins(16, 4, 16, 16);
  v->setSpacing(8);

  auto* rigaScelta = new QHBoxLayout;
  rigaScelta->setSpacing(8);
  scelta_ = new QComboBox;
  scelta_->setObjectName("velNewsServer");
  scelta_->setMinimumWidth(280);
  auto* nuovo = new QPushButton(VelQ(d::T("NuovoServer", "Nuovo server")));
  nuovo->setObjectName("velNewsNuovo");
  rigaScelta->addWidget(scelta_);
  rigaScelta->addWidget(nuovo);
  rigaScelta->addStretch(1);
  v->addLayout(rigaScelta);

  auto* modulo = new QWidget;
  auto* g = new QGridLayout(modulo);
  g->setContentsMargins(0, 6, 0, 6);
  g->setColumnMinimumWidth(0, 160);
  g->setColumnStretch(1, 1);
  g->setVerticalSpacing(0);
  int riga = 0;
  // Each call fills the next grid row, so rows follow the order of the calls. An empty label, as
  // for the buttons below, keeps the control aligned with the fields above it.
  auto aggiungi = [&](const std::string& etichetta, QWidget* controllo) {
    auto* l = VelUi::Testo(VelQ(etichetta), 13, "VelTestoTenue");
    l->setAlignment(Qt::AlignVCenter | Qt::AlignLeading);
    auto* cella = new QWidget;
    auto* cl = new QHBoxLayout(cella);
    cl->setContentsMargins(0, 3, 0, 3);
    cl->addWidget(controllo);
    // A control of fixed width starts at the column's leading edge like the others.
    if (controllo->maximumWidth() < QWIDGETSIZE_MAX) cl->addStretch(1);
    g->addWidget(l, riga, 0);
    g->addWidget(cella, riga, 1);
    ++riga;
  };
  auto* server = new QWidget;
  auto* sl = new QHBoxLayout(server);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(8);
  host_ = new QLineEdit;
  host_->setObjectName("velNewsHost");
  host_->setMinimumWidth(300);
  host_->setPlaceholderText(VelQ(d::T("EsempioServerNews", "news.esempio.it")));
  porta_ = new QLineEdit;
  porta_->setObjectName("velNewsPorta");
  porta_->setFixedWidth(80);
  sl->addWidget(host_);
  sl->addWidget(porta_);
  sl->addStretch(1);
  aggiungi(d::T("ServerNews", "Server (indirizzo e porta)"), server);
  sicurezza_ = new QComboBox;
  sicurezza_->setObjectName("velNewsSicurezza");
  sicurezza_->setFixedWidth(200);
  // The order of these three entries is a contract: Mostra turns the stored VelSicurezzaNews into
  // an index and Salva casts the index back. Inserting or moving an entry would change the meaning
  // of what is saved.
  sicurezza_->addItem(QStringLiteral("SSL/TLS (563)"));
  sicurezza_->addItem(QStringLiteral("STARTTLS (119)"));
  sicurezza_->addItem(VelQ(d::T("SicurezzaNessuna", "Nessuna (sconsigliata)")));
  aggiungi(d::T("Sicurezza", "Sicurezza"), sicurezza_);
  utente_ = new QLineEdit;
  utente_->setObjectName("velNewsUtente");
  aggiungi(d::T("UtenteSeServe", "Utente (se serve)"), utente_);
  password_ = new QLineEdit;
  password_->setObjectName("velNewsPassword");
  password_->setEchoMode(QLineEdit::Password);
  aggiungi(d::T("Password", "Password"), password_);
  nome_ = new QLineEdit;
  nome_->setObjectName("velNewsNome");
  aggiungi(d::T("NomeNegliArticoli", "Nome negli articoli"), nome_);
  email_ = new QLineEdit;
  email_->setObjectName("velNewsEmail");
  aggiungi(d::T("IndirizzoNegliArticoli", "Indirizzo negli articoli"), email_);
  auto* pulsanti = new QWidget;
  auto* pl = new QHBoxLayout(pulsanti);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->setSpacing(8);
  auto* salva = VelUi::PulsantePrincipale(VelQ(d::T("SalvaEProva", "Salva e prova")), [this] { Salva(); });
  salva->setObjectName("velNewsSalva");
  auto* togli = new QPushButton(VelQ(d::T("TogliServer", "Togli il server")));
  togli->setObjectName("velNewsTogli");
  pl->addWidget(salva);
  pl->addWidget(togli);
  pl->addStretch(1);
  aggiungi("", pulsanti);
  v->addWidget(modulo);

  v->addWidget(d::Titoletto(d::T("CercaGruppiTitolo", "Cerca i gruppi del server")));
  auto* rigaCerca = new QHBoxLayout;
  filtro_ = new QLineEdit;
  filtro_->setObjectName("velNewsFiltro");
  filtro_->setPlaceholderText(QStringLiteral("it.*"));
  auto* cerca = new QPushButton(VelQ(d::T("CercaGruppi", "Cerca")));
  cerca->setObjectName("velNewsCerca");
  rigaCerca->addWidget(filtro_, 1);
  rigaCerca->addSpacing(8);
  rigaCerca->addWidget(cerca);
  v->addLayout(rigaCerca);
  trovati_ = d::ListaGruppi("velNewsTrovati", 200);
  v->addWidget(trovati_);
  auto* iscriviti = new QPushButton(VelQ(d::T("Iscriviti", "Iscriviti")));
  iscriviti->setObjectName("velNewsIscriviti");
  v->addWidget(iscriviti, 0, Qt::AlignLeading);
  v->addWidget(d::Titoletto(d::T("GruppiSeguiti", "Gruppi seguiti")));
  seguiti_ = d::ListaGruppi("velNewsSeguiti", 140);
  v->addWidget(seguiti_);
  auto* disiscriviti = new QPushButton(VelQ(d::T("DisiscrivitiGruppo", "Disiscriviti dal gruppo…")));
  disiscriviti->setObjectName("velNewsDisiscriviti");
  v->addWidget(disiscriviti, 0, Qt::AlignLeading);
  stato_ = VelUi::Testo("", 12.5, "VelTestoTenue");
  stato_->setObjectName("velNewsStato");
  stato_->setWordWrap(true);
  v->addWidget(stato_);
  v->addStretch(1);

  // The form scrolls as a whole when the window is low, while the closing footer is added outside
  // the scroll area and stays visible.
  auto* scorri = new QScrollArea;
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  scorri->setWidget(pila);
  auto* corpo = new QWidget;
  auto* cv = new QVBoxLayout(corpo);
  cv->setContentsMargins(0, 0, 0, 0);
  cv->setSpacing(0);
  cv->addWidget(scorri, 1);
  cv->addWidget(VelChatUi::PiedeChiudi(this));
  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(titolo)), corpo));

  // The starting values are set before the signals are connected, so neither ServerScelto nor
  // SicurezzaCambiata runs during construction; the first load waits for showEvent.
  sicurezza_->setCurrentIndex(0);
  porta_->setText(QStringLiteral("563"));
  connect(scelta_, &QComboBox::currentIndexChanged, this, [this](int i) { ServerScelto(i); });
  connect(sicurezza_, &QComboBox::currentIndexChanged, this, [this](int i) { SicurezzaCambiata(i); });
  WAva::OnClick(nuovo, [this] { NuovoClic(); });
  WAva::OnClick(togli, [this] { TogliServer(); });
  WAva::OnClick(cerca, [this] { Cerca(); });
  WAva::OnClick(iscriviti, [this] { Iscriviti(); });
  WAva::OnClick(disiscriviti, [this] { Disiscriviti(); });
}

NewsWindow::~NewsWindow() = default;

NewsWindow* NewsWindow::Apri(QWidget* proprietario, Ambiente ambiente) {
  auto* w = new NewsWindow(std::move(ambiente), proprietario);
  // The window deletes itself when closed, so the pointer returned to the caller is valid only
  // until then.
  w->setAttribute(Qt::WA_DeleteOnClose);
  if (proprietario) {
    const QRect r = proprietario->window()->frameGeometry();
    // Centres the window over the owner's frame. For an owner of 1000 by 800 at (100, 100) the
    // centre is (599, 499), and a window of 820 by 760 goes to (189, 119).
    w->move(r.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  w->show();
  return w;
}

void NewsWindow::keyPressEvent(QKeyEvent* e) {
  if (VelTastiQt::Premuto(VelTasti::Chiudi, *e)) {
    close();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void NewsWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Loading happens on the first show alone; a later one would otherwise replace whatever the user
  // has typed in the form.
  if (aperta_) return;
  aperta_ = true;
  Ricarica(std::nullopt);
}

// Turns groups into rows of plain strings without touching a widget, which lets Cerca run it
// inside the job. At most kRigheMassime rows come out, in the order received, and a count taken
// from the result is that of the rows kept. With the default texts, a read-only group of 12
// articles reads "12 articoli · solo lettura".
std::vector<NewsWindow::RigaGruppo> NewsWindow::RigheTrovate(const std::vector<WNntpGruppo>& gruppi) {
  namespace d = newswindow_detail;
  std::vector<RigaGruppo> out;
  out.reserve(std::min(gruppi.size(), kRigheMassime));
  const std::string soloLettura = " · " + d::T("SoloLettura", "solo lettura");
  for (const auto& g : gruppi) {
    if (out.size() >= kRigheMassime) break;
    const int64_t n = VelChatRegole::ArticoliGruppo(g.Primo, g.Ultimo);
    std::string dettaglio = WTranslate::P("ArticoliNelGruppo", n, "{0} articolo", "{0} articoli", d::Numero(n));
    if (!g.Scrivibile) dettaglio += soloLettura;
    out.push_back({g.Nome, std::move(dettaglio)});
  }
  return out;
}

// Replaces the contents of a list. Clearing deletes the old items, so an item pointer taken before
// this call must not be used after it. Repainting is off meanwhile and the rows are added in one
// go, which keeps long results quick.
void NewsWindow::Riempi(QTreeWidget* lista, const std::vector<RigaGruppo>& righe) {
  lista->setUpdatesEnabled(false);
  lista->clear();
  QList<QTreeWidgetItem*> elementi;
  elementi.reserve(static_cast<qsizetype>(righe.size()));
  const QBrush tenue = palette().color(QPalette::PlaceholderText);
  const QFontMetrics fm(lista->font());
  int larga = 0;
  for (const auto& r : righe) {
    const QString dettaglio = VelQ(r.Dettaglio);
    larga = std::max(larga, fm.horizontalAdvance(dettaglio));
    // Shown without direction overrides or control bytes; the group itself is kept beside it.
    auto* it = new QTreeWidgetItem({VelQ(VelChatUi::Mostrabile(r.Nome)), dettaglio});
    it->setData(0, Qt::UserRole, VelQ(r.Nome));
    it->setTextAlignment(1, Qt::AlignTrailing | Qt::AlignVCenter);
    it->setForeground(1, tenue);
    elementi.push_back(it);
  }
  lista->addTopLevelItems(elementi);
  // The detail column is as wide as its longest text plus 16 pixels: 90 becomes 106. When no row
  // has a detail it shrinks to 0 and the names get the full width.
  lista->header()->resizeSection(1, larga > 0 ? larga + 16 : 0);
  lista->setUpdatesEnabled(true);
}

void NewsWindow::MostraTrovati(const std::vector<RigaGruppo>& righe) { Riempi(trovati_, righe); }

void NewsWindow::Scrivi(const std::string& testo) { stato_->setText(VelQ(testo)); }

void NewsWindow::CartelleCambiate() {
  if (a_.CartelleCambiate) a_.CartelleCambiate();
}

// Rereads the servers and shows the one with the given id. Without an id, or with one that is not
// in the list, the first server is shown.
void NewsWindow::Ricarica(const std::optional<std::string>& id) {
  VelPosta* posta = Posta();
  if (!posta) return;
  server_ = posta->ServerDiNews();
  int indice = 0;
  if (id) {
    for (size_t i = 0; i < server_.size(); ++i)
      if (server_[i].Id == *id) {
        indice = static_cast<int>(i);
        break;
      }
  }
  {
    // Adding the first item to an empty combo box selects it and would signal too early, so
    // signals are blocked while it is filled. The index then goes back to -1, so that the
    // selection after the block is a real change and emits the signal that fills the form; with
    // index 0 already current, nothing would happen.
    const QSignalBlocker blocco(scelta_);
    scelta_->clear();
    for (const auto& s : server_) scelta_->addItem(VelQ(s.Host));
    scelta_->setCurrentIndex(-1);
  }
  // With no servers the index stays at -1 and no signal comes, so the form has to be emptied
  // directly.
  if (server_.empty()) {
    Mostra(std::nullopt);
    return;
  }
  scelta_->setCurrentIndex(indice);
}

void NewsWindow::ServerScelto(int indice) {
  // The index is -1 when nothing is selected; that, like any index outside server_, shows the
  // blank form for a new server.
  if (indice >= 0 && static_cast<size_t>(indice) < server_.size())
    Mostra(server_[static_cast<size_t>(indice)]);
  else
    Mostra(std::nullopt);
}

void NewsWindow::NuovoClic() {
  scelta_->setCurrentIndex(-1);
  // Called directly because the combo box gives no signal when it is already at -1; a second press
  // still clears a half-filled form. When the index does change, Mostra simply runs twice with the
  // same result.
  Mostra(std::nullopt);
}

// Fills the form from a server, or with the starting values when there is none. mostrato_ becomes
// a copy, so the handlers keep working on it even after server_ is reloaded.
void NewsWindow::Mostra(const std::optional<VelServerNews>& server) {
  namespace d = newswindow_detail;
  mostrato_ = server;
  host_->setText(server ? VelQ(server->Host) : QString());
  porta_->setText(server ? QString::number(server->Porta) : QStringLiteral("563"));
  const int sicurezza = server ? static_cast<int>(server->Sicurezza) : 0;
  // A stored value outside the three entries falls back to the first: 2 selects the third entry, 5
  // selects index 0. If the index changes, the signal runs SicurezzaCambiata on the port set just
  // above.
  sicurezza_->setCurrentIndex(sicurezza >= 0 && sicurezza < 3 ? sicurezza : 0);
  utente_->setText(server ? VelQ(server->Utente) : QString());
  // A stored password is never read back into the window.
  password_->clear();
  // The hint depends on the user name, not on a password actually read: a server with a stored
  // user is taken to have one. It matches Salva, which passes no password when the field is empty.
  password_->setPlaceholderText(server && !server->Utente.empty()
                                    ? VelQ(d::T("PasswordGiaSalvata", "(già salvata: scrivi solo per cambiarla)"))
                                    : QString());
  std::string nome;
  if (server) {
    nome = server->Nome;
  } else if (VelPosta* posta = Posta()) {
    const auto account = posta->Account();
    // A new server starts with the name of the first mail account. The list may be empty and its
    // entries may be null, so both are checked before the name is read.
    if (!account.empty() && account.front()) nome = account.front()->Nome;
  }
  nome_->setText(VelQ(nome));
  email_->setText(server ? VelQ(server->Email) : QString());
  std::vector<RigaGruppo> seguiti;
  // The detail column of a followed group carries its problem, if it has one, and stays empty
  // otherwise.
  if (server)
    for (const auto& g : server->Gruppi) seguiti.push_back({g.Nome, g.Problema.value_or("")});
  Riempi(seguiti_, seguiti);
  // The rows found came from a search on the server shown before, while Iscriviti pairs the
  // selected row with the current mostrato_; keeping them would mix the two.
  trovati_->clear();
}

void NewsWindow::SicurezzaCambiata(int indice) {
  // Runs when the user picks an entry and also when Mostra changes the index. The port text stays
  // as it is when PortaNews returns nothing.
  if (auto p = VelChatRegole::PortaNews(porta_->text().toStdString(), indice)) porta_->setText(VelQ(*p));
}

void NewsWindow::Salva() {
  namespace d = newswindow_detail;
  VelPosta* posta = Posta();
  if (!posta || !a_.Worker) return;
  const auto porta = VelChatRegole::ServerNewsValido(host_->text().toStdString(), porta_->text().toStdString());
  if (!porta) {
    Scrivi(d::T("ServerNewsIncompleto", "Scrivi l'indirizzo del server e una porta valida."));
    return;
  }
  VelServerNews s;
  // With a server shown the save carries its id; from the blank form the id stays at its default,
  // which marks a new server.
  if (mostrato_) s.Id = mostrato_->Id;
  s.Host = std::string(WRifila(host_->text().toStdString()));
  s.Porta = *porta;
  // currentIndex is -1 when nothing is selected, so it is raised to 0 before the cast to the
  // enumeration.
  s.Sicurezza = static_cast<VelSicurezzaNews>(std::max(0, sicurezza_->currentIndex()));
  s.Utente = std::string(WRifila(utente_->text().toStdString()));
  s.Nome = std::string(WRifila(nome_->text().toStdString()));
  s.Email = std::string(WRifila(email_->text().toStdString()));
  std::optional<std::string> password;
  // An empty field becomes "no password given" rather than an empty one, in line with the hint
  // that the password is written only to change it. It is not trimmed, unlike the other fields.
  if (!password_->text().isEmpty()) password = password_->text().toStdString();
  Scrivi(d::T("ProvaConnessione", "Provo a collegarmi…"));
  // Copied out before `s` is moved into the job, since the result handler needs the id afterwards.
  const std::string id = s.Id;
  VelLavoroUi(
      *a_.Worker, 0, this,
      [posta, s = std::move(s), password](std::stop_token st) { return posta->SalvaServerNewsAsync(s, password, st); },
      [this, id](VelEsitoUi<std::optional<std::string>> e) {
        // There are three outcomes. No value means the job itself failed and e.Errore says why; a
        // value holding a text is a message from the service; a value holding nothing means the
        // server was saved. In the first two cases the form keeps what was typed, so the user can
        // correct it and try again.
        if (!e.Valore) {
          // The failure is shown, never a progress text left for ever.
          Scrivi(VelChatUi::TestoErrore(e.Errore));
          return;
        }
        if (*e.Valore) {
          Scrivi(**e.Valore);
          return;
        }
        Ricarica(id);
        Scrivi(newswindow_detail::T("ServerNewsSalvato", "Server salvato: ora cerca i gruppi e iscriviti."));
      },
      "server dei newsgroup");
}

void NewsWindow::TogliServer() {
  namespace d = newswindow_detail;
  VelPosta* posta = Posta();
  if (!mostrato_ || !posta || !a_.Worker) return;
  const std::string titolo = d::T("TogliServer", "Togli il server");
  const std::string testo = VelChatUi::Formato(
      d::T("TogliServerDomanda", "Togliere il server {0}? Spariscono anche le cartelle dei suoi {1} gruppi."),
      {mostrato_->Host, d::Numero(static_cast<int64_t>(mostrato_->Gruppi.size()))});
  // The id is copied now, because another server may be on show by the time the question is
  // answered; the one named in the question is the one removed.
  const std::string id = mostrato_->Id;
  // The answer comes later through a callback, and the window deletes itself when closed. The
  // QPointer turns null in that case, which is why it is tested both after the question and again
  // after the job.
  QPointer<NewsWindow> io(this);
  VelConferma::Mostra(this, titolo, testo, titolo, [io, posta, id](bool si) {
    if (!si || !io) return;
    VelLavoroUi(
        *io->a_.Worker, 0, io.data(),
        [posta, id](std::stop_token) {
          posta->TogliServerNews(id);
          return true;
        },
        [io](VelEsitoUi<bool> e) {
          if (!io) return;
          if (!e.Valore) {
            io->Scrivi(VelChatUi::TestoErrore(e.Errore));
            return;
          }
          // The removed server can no longer be selected, so the reload asks for none and the
          // first remaining one is shown. The folder notice follows because the server's group
          // folders went with it.
          io->Ricarica(std::nullopt);
          io->CartelleCambiate();
        },
        "togli server dei newsgroup");
  });
}

void NewsWindow::Cerca() {
  namespace d = newswindow_detail;
  VelPosta* posta = Posta();
  // A search needs a saved server: the job finds it by id, so what is typed in the form but not
  // yet saved plays no part.
  if (!mostrato_ || !posta || !a_.Worker) {
    Scrivi(d::T("SalvaPrimaIlServer", "Salva prima il server."));
    return;
  }
  Scrivi(d::T("CercoGruppi", "Cerco i gruppi…"));
  const std::string id = mostrato_->Id;
  const std::string filtro = filtro_->text().toStdString();
  // The rows are built inside the job as well, so the result handler has only to fill the list.
  VelLavoroUi(
      *a_.Worker, 0, this,
      [posta, id, filtro](std::stop_token st) { return RigheTrovate(posta->CercaGruppiAsync(id, filtro, st)); },
      [this](VelEsitoUi<std::vector<RigaGruppo>> e) {
        if (!e.Valore) {
          // A cancelled search is not an error for the user: the status line and the rows already
          // listed are left as they are.
          if (!VelChatUi::Annullato(e.Errore)) Scrivi(VelChatUi::TestoErrore(e.Errore));
          return;
        }
        MostraTrovati(*e.Valore);
        const auto trovati = static_cast<int64_t>(e.Valore->size());
        Scrivi(WTranslate::P("GruppiTrovati", trovati, "{0} gruppo trovato.", "{0} gruppi trovati.",
                             newswindow_detail::Numero(trovati)));
      },
      "cerca gruppi");
}

void NewsWindow::Iscriviti() {
  namespace d = newswindow_detail;
  VelPosta* posta = Posta();
  QTreeWidgetItem* scelto = trovati_->currentItem();
  if (!mostrato_ || !posta || !a_.Worker || !scelto) return;
  // Two forms of the name are needed: the raw one goes to the server, the displayable one into
  // messages. Both are copied here because the reload after subscribing clears trovati_ and
  // deletes the selected item.
  const std::string gruppo = d::Gruppo(*scelto);
  const std::string mostrato = VelChatUi::Mostrabile(gruppo);
  const std::string id = mostrato_->Id;
  Scrivi(VelChatUi::Formato(d::T("ScaricoGruppo", "Scarico gli ultimi articoli di {0}…"), {mostrato}));
  VelLavoroUi(
      *a_.Worker, 0, this, [posta, id, gruppo](std::stop_token st) { return posta->IscrivitiAsync(id, gruppo, st); },
      [this, id, mostrato](VelEsitoUi<int32_t> e) {
        if (!e.Valore) {
          Scrivi(VelChatUi::TestoErrore(e.Errore));
          return;
        }
        const std::string testo =
            VelChatUi::Formato(newswindow_detail::T("IscrittoAlGruppo", "Iscritto a {0}: {1} articoli."),
                               {mostrato, newswindow_detail::Numero(*e.Valore)});
        // The reload goes through Mostra, so the new group appears among the followed ones and the
        // search results are cleared. The count of articles then goes to the status line, and the
        // owner is told that a folder was added.
        Ricarica(id);
        Scrivi(testo);
        CartelleCambiate();
      },
      "iscriviti al gruppo");
}

void NewsWindow::Disiscriviti() {
  namespace d = newswindow_detail;
  VelPosta* posta = Posta();
  QTreeWidgetItem* scelto = seguiti_->currentItem();
  if (!scelto || !posta || !a_.Worker) return;
  // Copied from the row before the question is asked, since a reload in the meantime would delete
  // the item.
  const std::string gruppo = d::Gruppo(*scelto);
  const std::string titolo = d::T("DisiscrivitiGruppo", "Disiscriviti dal gruppo…");
  const std::string testo = VelChatUi::Formato(
      d::T("DisiscrivitiGruppoDomanda",
           "Smettere di seguire {0}? La cartella sparisce con i suoi articoli (sul server restano)."),
      {VelChatUi::Mostrabile(gruppo)});
  QPointer<NewsWindow> io(this);
  VelConferma::Mostra(this, titolo, testo, titolo, [io, posta, gruppo](bool si) {
    // A refusal and a window closed in the meantime both end here, before any job starts.
    if (!si || !io) return;
    VelLavoroUi(
        *io->a_.Worker, 0, io.data(), [posta, gruppo](std::stop_token) { return posta->Disiscriviti(gruppo); },
        [io](VelEsitoUi<int32_t> e) {
          if (!io) return;
          if (!e.Valore) {
            io->Scrivi(VelChatUi::TestoErrore(e.Errore));
            return;
          }
          // Uses the server on show when the job ends, not the one at the time of the click, so a
          // user who has moved to another server stays there. With the blank form on show, the
          // reload goes to the first server.
          io->Ricarica(io->mostrato_ ? std::optional<std::string>(io->mostrato_->Id) : std::nullopt);
          io->CartelleCambiate();
        },
        "disiscriviti dal gruppo");
  });
}
