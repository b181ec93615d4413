/*
 * Gathers the conversations of the mail engine and the chat services into one list, shows the
 * chosen one and sends what is typed. Aggiorna loads the list in a worker job, Applica rebuilds
 * the rows, MostraChat loads the chosen conversation and Riempi turns it into bubbles and day
 * lines. The key in scelta_ carries the choice across reloads, since row numbers change with the
 * order. generazione_ rises with each list load started and each valid choice, and a result
 * carrying an older number is dropped. Change events reach Aggiorna through the timer, and FonteDi
 * tells which side a key belongs to.
 */
#include "ui/chat/ChatVista.h"

#include <QDate>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "groupware/chat/IVelFonteChat.h"
#include "ui/chat/VelChatConversazione.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelChatRegole.h"
#include "foundation/base/WIsola.h"

namespace chatvista_detail {

std::string T(std::string_view k, std::string_view it) { return WTranslate::T(k, it); }

QDate Giorno(int64_t ticks) {
  const auto c = WTempo::Civile(ticks);
  return QDate(c.Anno, c.Mese, c.Giorno);
}

QString Ora(const WDataOra& d) {
  const auto c = WTempo::Civile(d.Ticks);
  return QLocale().toString(QTime(c.Ora, c.Minuto), QStringLiteral("HH:mm"));
}

// Integer division cuts the clock's ticks down to midnight: 2.75 days' worth of ticks becomes
// exactly 2 days' worth. Riempi and Riga compare days for equality with this value, so a function
// given in Ambiente must also return a midnight, not a moment within the day.
int64_t OggiDi(const std::function<int64_t()>& oggi) {
  if (oggi) return oggi();
  return WDataOra::Adesso().Ticks / TicksPerGiorno * TicksPerGiorno;
}

// Lets a label be narrower than its text. The Ignored policy and the minimum width of 1 keep a
// long name or preview from widening the list or the pane; the text is cut instead. Plain text
// format shows markup in a name or a preview as typed characters.
QLabel* Taglia(QLabel* l) {
  l->setTextFormat(Qt::PlainText);
  // At the reading start whatever the text's own direction: a Latin name in a right-to-left list
  // starts at the right like the others.
  l->setAlignment(Qt::AlignVCenter | VelUi::Inizio());
  l->setMinimumWidth(1);
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return l;
}

}  // namespace chatvista_detail

ChatVista::ChatVista(Ambiente a, QWidget* padre) : QWidget(padre), a_(std::move(a)) {
  namespace d = chatvista_detail;
  timer_.setSingleShot(true);
  timer_.setInterval(300);
  // A hidden tab skips the reload here. Nothing is lost by that, because showEvent reloads when
  // the tab is shown again.
  connect(&timer_, &QTimer::timeout, this, [this] {
    timer_.stop();
    if (isVisible() && window()) Aggiorna();
  });

  auto* griglia = new QGridLayout(this);
  griglia->setContentsMargins(12, 12, 12, 12);
  // Three columns: the list at a fixed 300, an empty one of 6 that serves as the gap, and the
  // messages, which take all the remaining width.
  griglia->setHorizontalSpacing(0);
  griglia->setColumnMinimumWidth(0, 300);
  griglia->setColumnMinimumWidth(1, 6);
  griglia->setColumnStretch(2, 1);

  auto* sinistra = new QWidget;
  auto* sl = new QVBoxLayout(sinistra);
  sl->setContentsMargins(0, 0, 0, 0);
  elenco_ = new QListWidget;
  elenco_->setObjectName("velChatElenco");
  elenco_->setFrameShape(QFrame::NoFrame);
  elenco_->setAttribute(Qt::WA_TranslucentBackground);
  elenco_->viewport()->setAutoFillBackground(false);
  sl->addWidget(elenco_, 1);
  auto* nuova = new QPushButton(VelQ(d::T("NuovaChat", "Nuova chat…")));
  nuova->setObjectName("velChatNuova");
  auto* cornice = new QWidget;
  auto* cl = new QVBoxLayout(cornice);
  cl->setContentsMargins(8, 8, 8, 8);
  cl->addWidget(nuova);
  sl->addWidget(cornice);
  auto* pannelloSx = VelUi::Pannello(VelUi::Maiuscolo(VelQ(d::T("SchedaChat", "Chat"))), sinistra);
  pannelloSx->setFixedWidth(300);
  griglia->addWidget(pannelloSx, 0, 0);

  auto* destra = new QWidget;
  auto* dl = new QVBoxLayout(destra);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->setSpacing(0);
  nome_ = d::Taglia(VelUi::Testo("", 15, "VelTesto", 600));
  nome_->setObjectName("velChatNome");
  nome_->setContentsMargins(14, 2, 14, 0);
  dl->addWidget(nome_);
  partecipanti_ = d::Taglia(VelUi::Testo("", 12, "VelTestoTenue"));
  partecipanti_->setObjectName("velChatPartecipanti");
  partecipanti_->setContentsMargins(14, 0, 14, 8);
  dl->addWidget(partecipanti_);
  messaggi_ = new QWidget;
  messaggi_->setObjectName("velChatMessaggi");
  auto* ml = new QVBoxLayout(messaggi_);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->setSpacing(0);
  // The empty-state text and the message view share this pane. MostraVuota and Riempi hide one as
  // they show the other, so the visible one fills the space.
  vuota_ = VelUi::Testo("", 13, "VelTestoTenue");
  vuota_->setObjectName("velChatVuota");
  vuota_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  vuota_->setContentsMargins(14, 14, 14, 10);
  VelUi::ACapo(vuota_);
  ml->addWidget(vuota_, 1);
  vista_ = new VelChatVistaMessaggi;
  vista_->setObjectName("velChatScorri");
  // The attachment buttons are painted by the delegate and are not widgets, so a click comes back
  // through this callback with the message's id and the attachment's index, the same two values
  // Riempi put into the row.
  vista_->Delegato()->AllegatoClic = [this](int32_t id, int32_t indice) { AllegatoClic(id, indice); };
  ml->addWidget(vista_, 1);
  dl->addWidget(messaggi_, 1);
  stato_ = VelUi::Testo("", 12, "VelTestoTenue");
  stato_->setObjectName("velChatStato");
  stato_->setContentsMargins(14, 0, 14, 4);
  VelUi::ACapo(stato_);
  dl->addWidget(stato_);
  auto* composizione = new QWidget;
  auto* ql = new QHBoxLayout(composizione);
  ql->setContentsMargins(14, 4, 14, 12);
  ql->setSpacing(8);
  scrivi_ = new QPlainTextEdit;
  scrivi_->setObjectName("velChatScrivi");
  VelUi::AllineaAlVerso(scrivi_);
  scrivi_->setPlaceholderText(
      VelQ(d::T("ScriviMessaggioChat", "Scrivi un messaggio (Invio per mandare, Maiusc+Invio per andare a capo)")));
  scrivi_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  scrivi_->setMinimumHeight(38);
  scrivi_->setMaximumHeight(140);
  // The filter sees the key presses before the editor does, which is what lets Enter send instead
  // of breaking the line.
  scrivi_->installEventFilter(this);
  invia_ = new QPushButton(VelQ(d::T("Invia", "Invia")));
  invia_->setObjectName("velChatInvia");
  ql->addWidget(scrivi_, 1);
  ql->addWidget(invia_, 0, Qt::AlignBottom);
  dl->addWidget(composizione);
  griglia->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(d::T("MessaggiChat", "Messaggi"))), destra), 0, 2);

  connect(elenco_, &QListWidget::currentRowChanged, this, [this](int) { ChatScelta(); });
  WAva::OnClick(invia_, [this] { Invia(); });
  WAva::OnClick(nuova, [this] { NuovaClic(); });

  // Changes may come from any thread: they only post a restart of the redraw timer.
  auto guardia = std::make_shared<QPointer<ChatVista>>(this);
  // Runs on whichever thread raised the event, so it touches nothing of the view: it copies the
  // shared pointer to the guard, and the QPointer inside is read later, in the posted function.
  auto cambiato = [guardia] {
    VelPosterUi::Posta(
        [guardia] {
          // The view may have been destroyed between the post and this call; the guard is then
          // null and the change is dropped.
          if (*guardia) (*guardia)->Cambiato();
        },
        0);
  };
  // The address of each event is kept with the subscription's id because the destructor cancels
  // through it. The mail engine and the services must therefore outlive this view.
  if (a_.Posta) iscrizioni_.emplace_back(&a_.Posta->PostaCambiata, a_.Posta->PostaCambiata.Iscrivi(cambiato));
  for (auto* f : a_.Fonti) iscrizioni_.emplace_back(&f->Cambiato(), f->Cambiato().Iscrivi(cambiato));

  // Stands until the first load is applied. Without a worker Aggiorna returns at once and this
  // text stays.
  MostraVuota(d::T("Caricamento", "Caricamento dell'archivio…"));
  Aggiorna();
}

// Cancels each subscription, so that later changes no longer call a handler made for this view.
ChatVista::~ChatVista() {
  for (auto& [evento, id] : iscrizioni_) evento->Cancella(id);
}

// The first showing does not reload, because the constructor has already started a load. Later
// showings do, which also picks up the changes the timer skipped while the tab was hidden.
void ChatVista::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (mostrata_) Aggiorna();
  mostrata_ = true;
}

// Restarting the timer joins a burst of changes into one reload: changes at 0, 100 and 200 ms give
// a single reload at about 500 ms.
void ChatVista::Cambiato() {
  timer_.stop();
  timer_.start();
}

// The first service whose prefix starts the key owns the conversation. Null is a normal answer and
// means a chat of the mail engine; the callers branch on it.
IVelFonteChat* ChatVista::FonteDi(const std::string& chiave) const {
  for (auto* f : a_.Fonti)
    if (chiave.starts_with(f->Prefisso())) return f;
  return nullptr;
}

// The whole order comes from VelChatRegole::PiuRecentePrima. std::sort is not stable, so chats
// that compare equal may come out in either order.
void ChatVista::Ordina(std::vector<VelChat>& chat) {
  std::sort(chat.begin(), chat.end(),
            [](const VelChat& a, const VelChat& b) { return VelChatRegole::PiuRecentePrima(a.Ultima, b.Ultima); });
}

// One list load runs at a time. A call made during a load just sets ancora_, and the end of that
// load starts the timer for another, so however many calls arrive meanwhile they cost one more
// load.
void ChatVista::Aggiorna() {
  if (!a_.Worker) return;
  if (carica_) {
    ancora_ = true;
    return;
  }
  carica_ = true;
  // Raising the counter here also outdates a conversation still being loaded; Applica loads the
  // chosen one again under the new number.
  const uint64_t generazione = ++generazione_;
  // The job works on copies of the engine pointer and the service list and does not touch the
  // view's fields, which belong to the interface thread. Sorting is done in the job too.
  VelLavoroUi(
      *a_.Worker, 1, this,
      [posta = a_.Posta, fonti = a_.Fonti](std::stop_token st) {
        std::vector<VelChat> tutte;
        if (posta) tutte = posta->Chat(st);
        for (auto* f : fonti) {
          auto altre = f->ComeChat();
          tutte.insert(tutte.end(), std::make_move_iterator(altre.begin()), std::make_move_iterator(altre.end()));
        }
        Ordina(tutte);
        return tutte;
      },
      [this, generazione](VelEsitoUi<std::vector<VelChat>> e) {
        // Cleared before the result is looked at, so that a failed or outdated load does not block
        // the later ones.
        carica_ = false;
        if (ancora_) {
          ancora_ = false;
          Cambiato();
        }
        // After a failure the old list stays as it was. The numbers differ when a row was chosen
        // during the load: this list is then dropped, and the conversation just chosen keeps its
        // own load.
        if (!e.Valore || generazione != generazione_) return;
        Applica(std::move(*e.Valore), generazione);
      },
      "elenco delle chat");
}

// Replaces the list and finds the chosen conversation again by key. Row i of elenco_ stands for
// chat_[i], and ChatScelta and Scegli rely on that, so both are rebuilt together.
void ChatVista::Applica(std::vector<VelChat> chat, uint64_t generazione) {
  namespace d = chatvista_detail;
  chat_ = std::move(chat);
  int scelta = -1;
  {
    // Without the blocker, clear() and setCurrentRow() would run ChatScelta in the middle of the
    // rebuild, which could empty scelta_ and raise the counter, and the chosen conversation would
    // be lost at each reload.
    const QSignalBlocker b(elenco_);
    elenco_->clear();
    for (size_t i = 0; i < chat_.size(); ++i) {
      auto* it = new QListWidgetItem(elenco_);
      auto* w = Riga(chat_[i]);
      // A list item does not take its height from the widget set on it, so the widget's own size
      // hint is copied to the item.
      it->setSizeHint(w->sizeHint());
      elenco_->setItemWidget(it, w);
      if (scelta_ && chat_[i].Chiave == *scelta_) scelta = static_cast<int>(i);
    }
    // With no match this is row -1, no selection. scelta_ keeps its key even so, and a later load
    // that lists the conversation selects it again.
    elenco_->setCurrentRow(scelta);
  }
  if (scelta >= 0)
    MostraChat(chat_[static_cast<size_t>(scelta)], generazione);
  else if (!chat_.empty())
    MostraVuota(d::T("ScegliChat", "Scegli una chat a sinistra."));
  else
    MostraVuota(d::T("NessunaChat",
                     "Nessuna chat. Qui arrivano i messaggi di Delta Chat dei tuoi account; per cominciarne una: "
                     "«Nuova chat…»."));
  // With a conversation chosen, the event is raised by MostraChat once the messages are in. Here
  // there are none to wait for.
  if (scelta < 0) Mostrata.Solleva();
}

// Works through the selection signal, which runs ChatScelta. A row that is already current gives
// no signal, so the call returns true without loading the conversation again.
bool ChatVista::Scegli(const std::string& chiave) {
  for (size_t i = 0; i < chat_.size(); ++i)
    if (chat_[i].Chiave == chiave) {
      elenco_->setCurrentRow(static_cast<int>(i));
      return true;
    }
  return false;
}

void ChatVista::ChatScelta() {
  const int i = elenco_->currentRow();
  const bool valida = i >= 0 && static_cast<size_t>(i) < chat_.size();
  scelta_ = valida ? std::optional<std::string>(chat_[static_cast<size_t>(i)].Chiave) : std::nullopt;
  stato_->clear();
  // The new number outdates the loads of the conversation chosen before, so a slow answer cannot
  // replace the one just clicked.
  if (valida) MostraChat(chat_[static_cast<size_t>(i)], ++generazione_);
}

void ChatVista::MostraChat(const VelChat& chat, uint64_t generazione) {
  if (!a_.Worker) return;
  IVelFonteChat* fonte = FonteDi(chat.Chiave);
  // The chat is copied into the completion because chat_ may be replaced while the messages load.
  // The number is compared before the error is looked at, so an outdated load does not write its
  // failure under another conversation either.
  VelLavoroUi(
      *a_.Worker, 1, this,
      [fonte, posta = a_.Posta, chiave = chat.Chiave](std::stop_token st) {
        if (fonte) return fonte->Messaggi(chiave);
        return posta ? posta->MessaggiChat(chiave, st) : std::vector<VelMessaggioChat>{};
      },
      [this, chat, generazione, fonte](VelEsitoUi<std::vector<VelMessaggioChat>> e) {
        if (generazione != generazione_) return;
        if (!e.Valore) {
          stato_->setText(VelQ(VelChatUi::TestoErrore(e.Errore)));
          return;
        }
        Riempi(chat, *e.Valore);
        // Marked as read after the messages are on screen, so a conversation whose load failed or
        // was outdated stays unread. The outcome of the marking is ignored.
        if (chat.DaLeggere > 0 && a_.Worker)
          VelLavoroUi(
              *a_.Worker, 3, this,
              [fonte, posta = a_.Posta, chiave = chat.Chiave](std::stop_token) {
                if (fonte)
                  fonte->SegnaLetta(chiave);
                else if (posta)
                  posta->SegnaChatLetta(chiave);
              },
              [](VelEsitoUi<std::monostate>) {}, "chat letta");
        Mostrata.Solleva();
      },
      "messaggi della chat");
}

QAbstractScrollArea* ChatVista::Scorrimento() const { return vista_; }

VelChatConversazione* ChatVista::Conversazione() const { return vista_->Modello(); }

// Empties the pane and disables the composer, since there is no conversation shown to write to.
// scelta_ is left alone: a chosen key missing from this list may be in the next.
void ChatVista::MostraVuota(const std::string& testo) {
  nome_->clear();
  partecipanti_->clear();
  vista_->Mostra({});
  vista_->hide();
  vuota_->setText(VelQ(testo));
  vuota_->show();
  scrivi_->setEnabled(false);
  invia_->setEnabled(false);
}

void ChatVista::Riempi(const VelChat& chat, const std::vector<VelMessaggioChat>& messaggi) {
  namespace d = chatvista_detail;
  nome_->setText(VelQ(VelChatUi::Mostrabile(chat.Nome)));
  // Addresses of the user's own accounts, left out of the participants so that the line names the
  // others. Without a mail engine the list is empty and nobody is left out.
  std::vector<std::string> miei;
  if (a_.Posta)
    for (const auto& acc : a_.Posta->Account())
      if (acc) miei.push_back(acc->Indirizzo);
  partecipanti_->setText(VelQ(VelChatUi::Mostrabile(VelChatRegole::AltriPartecipanti(chat.Partecipanti, miei))));
  std::vector<std::optional<WDataOra>> date;
  date.reserve(messaggi.size());
  for (const auto& m : messaggi) date.push_back(m.Data);
  // One entry for each message, in the same order: a day where a day line goes before that
  // message, nothing elsewhere. The loop below indexes both lists with the same i.
  const auto giorni = VelChatRegole::RigheGiorno(date);
  const int64_t oggi = d::OggiDi(a_.Oggi);
  const bool gruppo = chat.Gruppo.has_value();
  std::vector<VelRigaChat> righe;
  // Room for the bubbles and a guess at the day lines: 80 messages reserve 80 + 10 + 1 = 91 rows.
  // More day lines than that just make the vector grow.
  righe.reserve(messaggi.size() + messaggi.size() / 8 + 1);
  for (size_t i = 0; i < messaggi.size(); ++i) {
    if (giorni[i]) {
      VelRigaChat g;
      g.Giorno = true;
      g.Testo = *giorni[i] == oggi ? VelQ(d::T("Oggi", "Oggi"))
                                   : QLocale().toString(d::Giorno(*giorni[i]), QStringLiteral("dddd d MMMM yyyy"));
      righe.push_back(std::move(g));
    }
    const auto& m = messaggi[i];
    VelRigaChat r;
    r.Mio = m.Mio;
    r.Id = m.Id;
    // In a group the others' bubbles carry the sender.
    if (gruppo && !m.Mio) r.Da = VelQ(VelChatUi::Mostrabile(m.Da));
    r.Testo = VelQ(m.Testo);
    r.Ora = m.Data ? d::Ora(*m.Data) : QString();
    for (const auto& all : m.Allegati) r.Allegati.push_back({all.Indice, VelQ(all.Nome)});
    righe.push_back(std::move(r));
  }
  vuota_->hide();
  vuota_->clear();
  vista_->show();
  vista_->Mostra(std::move(righe));
  scrivi_->setEnabled(true);
  invia_->setEnabled(true);
  // The scroll is posted so that it runs after this function has returned and the view has taken
  // in its new rows. The view may be gone by then, hence the QPointer.
  QPointer<VelChatVistaMessaggi> s(vista_);
  VelPosterUi::Posta(
      [s] {
        if (s) s->scrollToBottom();
      },
      0);
}

QWidget* ChatVista::Riga(const VelChat& c) {
  namespace d = chatvista_detail;
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(2, 4, 2, 4);
  v->setSpacing(1);
  auto* sopra = new QHBoxLayout;
  // The list's own direction leads (a mark for it first) and the name is isolated, so the group
  // mark stands at the reading start whatever the name's script.
  const std::string_view verso = QGuiApplication::isRightToLeft() ? "\u200F" : "\u200E";
  auto* nome = d::Taglia(VelUi::Testo(
      VelQ(std::string(verso) + (c.Gruppo ? "👥 " : "") + velisola::Isola(VelChatUi::Mostrabile(c.Nome))), 13.5, "VelTesto",
                                      c.DaLeggere > 0 ? 700 : 400));
  nome->setObjectName("velRigaNome");
  QString quando;
  if (c.Ultima) {
    const QDate giorno = d::Giorno(c.Ultima->Ticks);
    // Cutting the ticks down to midnight and comparing with today decides the form: a message of
    // today shows its time, such as 14:05, an older one its day and short month. A chat without a
    // time shows neither.
    quando = c.Ultima->Ticks / TicksPerGiorno * TicksPerGiorno == d::OggiDi(a_.Oggi)
                 ? d::Ora(*c.Ultima)
                 : QLocale().toString(giorno, QStringLiteral("d MMM"));
  }
  auto* ora = VelUi::Testo(quando, 11.5, "VelTestoTenue");
  ora->setObjectName("velRigaOra");
  sopra->addWidget(nome, 1);
  sopra->addSpacing(6);
  sopra->addWidget(ora);
  v->addLayout(sopra);
  auto* sotto = new QHBoxLayout;
  auto* anteprima = d::Taglia(VelUi::Testo(VelQ(VelChatUi::Mostrabile(c.Anteprima)), 12, "VelTestoTenue"));
  anteprima->setObjectName("velRigaAnteprima");
  sotto->addWidget(anteprima, 1);
  if (c.DaLeggere > 0) {
    auto* badge = new QLabel(QString::number(c.DaLeggere));
    badge->setObjectName("velRigaBadge");
    badge->setFont(VelUi::Carattere(11));
    // A pill as tall as its own font's line and a little more, its ends half as round: whatever
    // face the interface's language draws it in, the number fits and the ends are not squashed.
    const int alto = QFontMetrics(badge->font()).height() + 3;
    badge->setFixedHeight(alto);
    // The minimum width equals the height, so a single digit sits in a circle and longer numbers
    // stretch it into a pill. With a line height of 15 the badge is 18 high and its corner radius
    // 9.
    badge->setMinimumWidth(alto);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("background:%1;color:white;border-radius:%2px;padding:0 6px;")
                             .arg(VelTheme::Accento.name())
                             .arg(alto / 2));
    sotto->addSpacing(6);
    sotto->addWidget(badge);
  }
  v->addLayout(sotto);
  return w;
}

// The file is prepared in a job and opened on the interface thread once its path is known.
// Attachments come from the mail engine, so without one a click does nothing.
void ChatVista::AllegatoClic(int32_t id, int32_t indice) {
  if (!a_.Posta || !a_.Worker) return;
  VelLavoroUi(
      *a_.Worker, 0, this,
      [posta = a_.Posta, id, indice](std::stop_token) { return posta->PreparaAllegato(id, indice).string(); },
      [this](VelEsitoUi<std::string> e) {
        // A message or attachment that is gone, or a file that cannot be written, is shown.
        if (!e.Valore) {
          stato_->setText(VelQ(VelChatUi::TestoErrore(e.Errore)));
          return;
        }
        if (a_.ApriFile)
          (void)a_.ApriFile(*e.Valore);
        else
          (void)VelApri::File(*e.Valore);
      },
      "allegato della chat");
}

bool ChatVista::eventFilter(QObject* o, QEvent* e) {
  if (o == scrivi_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      // Returning false hands Shift+Enter on to the editor, which breaks the line. Returning true
      // after Invia keeps a plain Enter from also adding one.
      if (k->modifiers() & Qt::ShiftModifier) return false;
      Invia();
      return true;
    }
  }
  return QWidget::eventFilter(o, e);
}

// Sends the trimmed text but keeps the text as typed for putting back. The key is copied before
// the job starts, so choosing another conversation meanwhile does not redirect the message.
void ChatVista::Invia() {
  const std::string testo(WRifila(scrivi_->toPlainText().toStdString()));
  if (testo.empty() || !scelta_ || !a_.Worker) return;
  const std::string chiave = *scelta_;
  const QString battuto = scrivi_->toPlainText();
  scrivi_->clear();
  invia_->setEnabled(false);
  IVelFonteChat* fonte = FonteDi(chiave);
  VelLavoroUi(
      *a_.Worker, 0, this,
      [fonte, posta = a_.Posta, chiave, testo](std::stop_token st) {
        if (fonte) {
          // A service answers with an error text or with nothing. Both are turned into the mail
          // engine's result type, so one completion handles the two cases.
          auto errore = fonte->ScriviAsync(chiave, testo, st);
          VelRisultatoInvio r;
          r.Esito = errore ? VelEsitoInvio::Errore : VelEsitoInvio::Inviato;
          r.Messaggio = errore.value_or("");
          return r;
        }
        if (!posta) throw WOperazioneNonValida(chatvista_detail::T("NessunAccount", "Nessun account configurato"));
        return posta->ScriviInChatAsync(chiave, testo, st);
      },
      [this, battuto](VelEsitoUi<VelRisultatoInvio> e) {
        if (!e.Valore) {
          // Nothing was sent: the typed text comes back with the failure.
          stato_->setText(VelQ(VelChatUi::TestoErrore(e.Errore)));
          // Restored just when the composer is still empty, so that text typed during the sending
          // is not overwritten.
          if (scrivi_->toPlainText().isEmpty()) scrivi_->setPlainText(battuto);
        } else {
          // An outcome other than Inviato shows its message, but the typed text comes back for
          // Errore alone.
          stato_->setText(e.Valore->Esito == VelEsitoInvio::Inviato ? QString() : VelQ(e.Valore->Messaggio));
          if (e.Valore->Esito == VelEsitoInvio::Errore && scrivi_->toPlainText().isEmpty())
            scrivi_->setPlainText(battuto);
        }
        invia_->setEnabled(true);
        scrivi_->setFocus();
        // Reloads the list and the shown conversation after success and failure alike.
        Aggiorna();
      },
      "messaggio di chat");
}

// Asks for the addresses and, when there are several, for a group name, then creates the chat.
// Both dialogs answer through callbacks that may come after the view is gone, so they hold a
// QPointer instead of this.
void ChatVista::NuovaClic() {
  namespace d = chatvista_detail;
  if (!window() || !a_.Posta) return;
  auto account = a_.Posta->AccountPer(std::nullopt);
  if (!account) return;
  std::string titolo = d::T("NuovaChat", "Nuova chat…");
  // The title drops the ellipsis of the button's text. The sizes are in bytes and the sign takes
  // three in UTF-8: "Nuova chat…" goes from 13 bytes to 10.
  if (titolo.ends_with("…")) titolo.resize(titolo.size() - std::string_view("…").size());
  const std::string crea = d::T("Crea", "Crea");
  QPointer<ChatVista> io(this);
  const std::string accountId = account->Id;
  VelDomanda::Chiedi(
      this, titolo, d::T("IndirizziChat", "Indirizzi email, separati da virgole (con più persone è un gruppo)"), "",
      crea, {}, [io, titolo, crea, accountId](std::optional<std::string> risposta) {
        if (!io || !risposta) return;
        const auto indirizzi = VelChatRegole::IndirizziNuovaChat(*risposta);
        if (indirizzi.empty()) return;
        // Captures by value because, for a group, it runs from the second dialog, after the
        // callback that made it has returned.
        auto crea1 = [io, accountId, indirizzi](const std::optional<std::string>& nome) {
          if (!io || !io->a_.Posta) return;
          try {
            // The new key is stored before the reload, and Applica then finds its row and opens
            // the conversation. If NuovaChat throws, the assignment does not happen and the
            // previous choice stays.
            io->scelta_ = io->a_.Posta->NuovaChat(accountId, indirizzi, nome);
          } catch (const WErrore& e) {
            io->stato_->setText(VelQ(e.Messaggio()));
            return;
          }
          io->Aggiorna();
          io->scrivi_->setFocus();
        };
        // A single address makes a chat with no name and no second question. From two on it is a
        // group, and closing the name dialog without an answer creates nothing.
        if (indirizzi.size() == 1) {
          crea1(std::nullopt);
          return;
        }
        VelDomanda::Chiedi(io.data(), titolo, chatvista_detail::T("NomeGruppoChat", "Nome del gruppo"), "", crea, {},
                           [crea1](std::optional<std::string> nome) {
                             if (nome) crea1(nome);
                           });
      });
}
