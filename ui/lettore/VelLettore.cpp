/*
 * The reading pane: its widgets are built once, in the constructor, and refilled for each message.
 * Mostra stores the message in corrente_, which the header, the body and the buttons then read;
 * Intestazione empties the pane; Anteprima does that first, reads the message on the worker and
 * ends in Mostra. Slow work reports back later, so both a stop source and the counter
 * generazione_, raised at each change of content, tell a result that no longer belongs here. The
 * choice between HTML and text is shared by the readers, and links pass a check before anything
 * opens.
 */
#include "ui/lettore/VelLettore.h"

#include <vector>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "engine/core/VelOperazione.h"
#include "engine/core/VelWorker.h"
#include "engine/posta/VelLink.h"
#include "engine/posta/VelMailto.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "render/html/WHtmlLayout.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelFila.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettoreAiuti.h"
#include "ui/logica/VelLettoreRegole.h"
#include "ui/logica/VelTasti.h"

namespace vellettore_detail {

// The reader's action row in a narrow pane: the buttons that begin with a symbol show the symbol
// alone (their name stays as tooltip and accessible name) once the full texts no longer fit in one
// row, and get them back when the pane is wide enough again.
class CompattaAzioni final : public QObject {
 public:
  // Remembers each button's text, and whether it has a tooltip of its own, as they are now: create
  // this after both are set. Being a child of the row, it is freed with it.
  CompattaAzioni(QWidget* riga, std::vector<QPushButton*> pulsanti, int spazio)
      : QObject(riga), riga_(riga), pulsanti_(std::move(pulsanti)), spazio_(spazio) {
    for (auto* b : pulsanti_) {
      b->setProperty("velTestoPieno", b->text());
      b->setProperty("velSuggerimentoProprio", !b->toolTip().isEmpty());
      b->setAccessibleName(b->text());
    }
    riga->installEventFilter(this);
  }
  // Showing or hiding a button brings a LayoutRequest, a change of pane width a Resize. The answer
  // is false so that the row still handles its own events.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest) Applica();
    return false;
  }

 private:
  void Applica() {
    int pieno = 0;
    // Buttons without a symbol are never shortened but take up room too, so the sum covers the
    // row's visible ones, not just pulsanti_.
    for (auto* b : riga_->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (b->isHidden()) continue;
      const QString testo = b->property("velTestoPieno").isValid() ? b->property("velTestoPieno").toString() : b->text();
      // The width each button would have with its full text, whatever it shows now; measuring the
      // current text would make the row flip between its two forms. A hint of 50 with a 20-pixel
      // symbol and a full text of 110 gives 50 - 20 + 110 = 140, plus a gap of 6.
      pieno += b->sizeHint().width() - b->fontMetrics().horizontalAdvance(b->text()) +
               b->fontMetrics().horizontalAdvance(testo) + spazio_;
    }
    const QMargins m = riga_->contentsMargins();
    const bool compatto = pieno > riga_->width() - m.left() - m.right();
    for (auto* b : pulsanti_) {
      const QString intero = b->property("velTestoPieno").toString();
      // The part before the first space: "⏰  Posticipa" becomes "⏰".
      const QString voluto = compatto ? intero.section(QLatin1Char(' '), 0, 0) : intero;
      // A new text asks for a new layout, which leads back here; the second pass finds nothing to
      // change and the exchange ends.
      if (b->text() != voluto) b->setText(voluto);
      if (!b->property("velSuggerimentoProprio").toBool()) b->setToolTip(compatto ? intero : QString());
    }
  }

  QWidget* riga_;
  std::vector<QPushButton*> pulsanti_;
  int spazio_;
};


QString Q(const std::string& s) { return QString::fromStdString(s); }

// A coloured box: background at `fondo` opacity, a 1-pixel border at `bordo` opacity.
void Colora(QFrame* f, uint32_t colore, double fondo, double bordo) {
  // The colour is packed as 0xRRGGBB: 0x30C0E0 gives 48, 192 and 224.
  const int r = (colore >> 16) & 0xFF, g = (colore >> 8) & 0xFF, b = colore & 0xFF;
  // The selector names the box because a QLabel is a QFrame as well, and the label inside would
  // get a border too. Opacities become whole numbers up to 255: 0.14 turns into 35.
  f->setStyleSheet(QStringLiteral("QFrame#velRiquadro{background-color:rgba(%1,%2,%3,%4);border:1px solid rgba(%1,%2,%3,%5);"
                                  "border-radius:4px;}")
                       .arg(r)
                       .arg(g)
                       .arg(b)
                       .arg(static_cast<int>(fondo * 255))
                       .arg(static_cast<int>(bordo * 255)));
}

// Makes the box hidden, until Riempi has something to put in it. Its object name is what the style
// in Colora selects.
QFrame* Riquadro(QLabel*& testo) {
  auto* f = new QFrame;
  f->setObjectName(QStringLiteral("velRiquadro"));
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(10, 6, 10, 6);
  testo = VelUi::Testo(QString(), 12.5, "VelTesto");
  testo->setWordWrap(true);
  testo->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->addWidget(testo);
  f->hide();
  return f;
}

// No value hides the box. The lines are joined twice: with line breaks for the eye, with
// `separatore` for the accessible name.
void Riempi(QFrame* f, const std::optional<VelRiquadroLettore>& r, double fondo, double bordo, const char* separatore) {
  f->setVisible(r.has_value());
  if (!r) return;
  QStringList righe;
  for (const auto& s : r->Righe) righe << Q(s);
  // Finds the label by type, so the box must go on holding just one.
  f->findChild<QLabel*>()->setText(righe.join(QStringLiteral("\n")));
  f->setAccessibleName(righe.join(QString::fromUtf8(separatore)));
  Colora(f, r->Colore, fondo, bordo);
}

// Empties a layout, deleting its widgets.
void Svuota(QLayout* l) {
  while (QLayoutItem* i = l->takeAt(0)) {
    if (i->widget()) VelLettoreAiuti::Togli(i->widget());
    if (i->layout()) {
      Svuota(i->layout());
      delete i->layout();
    }
    delete i;
  }
}

}  // namespace vellettore_detail

// Creates every part once and hides those that need a message. The order of creation matters for
// the buttons, as Piccolo puts each new one into the row that azioniRiga_ points to at that
// moment.
VelLettore::VelLettore(QWidget* padre) : QWidget(padre) {
  namespace d = vellettore_detail;
  setObjectName(QStringLiteral("VelLettore"));
  auto* radice = new QVBoxLayout(this);
  radice->setContentsMargins(0, 0, 0, 0);
  radice->setSpacing(0);

  auto* testa = new QWidget;
  auto* tv = new QVBoxLayout(testa);
  tv->setContentsMargins(18, 6, 18, 0);
  tv->setSpacing(0);
  oggetto_ = VelUi::Testo(d::Q(WTranslate::T("SelezionaMessaggio", "Seleziona un messaggio per leggerlo.")), 18,
                          "VelTesto", 600);
  oggetto_->setWordWrap(true);
  oggetto_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tv->addWidget(oggetto_);

  azioni_ = new QWidget;
  // The actions wrap onto a second row in a narrow pane rather than widening it.
  azioniRiga_ = new VelFila(azioni_, 6, 6);
  azioniRiga_->setContentsMargins(0, 10, 0, 0);
  gruppo_ = Piccolo(d::Q(WTranslate::T("RispondiAlGruppo", "Rispondi al gruppo")), "gruppo");
  gruppo_->hide();
  // Hands the compose side a function that makes the draft from the engine, not a finished draft.
  // The callers below capture the message id by value, so a change of message in the meantime does
  // not change what is answered.
  auto scrivi = [this](std::function<VelBozza(VelPosta&)> c) {
    if (corrente_ && Ambiente.Scrivi) Ambiente.Scrivi(window(), std::move(c));
  };
  connect(gruppo_, &QPushButton::clicked, this, [this, scrivi] {
    if (corrente_) scrivi([id = corrente_->Id](VelPosta& p) { return p.RispondiAlGruppo(id); });
  });
  auto* rispondi = Piccolo(d::Q(WTranslate::T("Rispondi", "Rispondi")), "rispondi");
  connect(rispondi, &QPushButton::clicked, this, [this, scrivi] {
    if (corrente_) scrivi([id = corrente_->Id](VelPosta& p) { return p.Rispondi(id, false); });
  });
  auto* tutti = Piccolo(d::Q(WTranslate::T("RispondiTutti", "Rispondi a tutti")), "rispondiTutti");
  connect(tutti, &QPushButton::clicked, this, [this, scrivi] {
    if (corrente_) scrivi([id = corrente_->Id](VelPosta& p) { return p.Rispondi(id, true); });
  });
  auto* inoltra = Piccolo(d::Q(WTranslate::T("Inoltra", "Inoltra")), "inoltra");
  connect(inoltra, &QPushButton::clicked, this, [this, scrivi] {
    if (corrente_) scrivi([id = corrente_->Id](VelPosta& p) { return p.Inoltra(id); });
  });
  auto* agenda = Piccolo(QStringLiteral("📅  ") + d::Q(WTranslate::T("MettiInAgenda", "Metti in agenda")), "agenda");
  auto* menuAgenda = new QMenu(agenda);
  menuAgenda->addAction(d::Q(WTranslate::T("AgendaRispondereMenu", "Rispondere a questa mail")), this,
                        [this] { MettiInAgenda(0); });
  menuAgenda->addAction(d::Q(WTranslate::T("AgendaRivedereMenu", "Rivedere questa mail")), this,
                        [this] { MettiInAgenda(1); });
  agenda->setMenu(menuAgenda);

  posticipa_ = Piccolo(QStringLiteral("⏰  ") + d::Q(WTranslate::T("Posticipa", "Posticipa")), "posticipa");
  auto* menuPosticipa = new QMenu(posticipa_);
  // Filled each time it opens, not once at construction.
  connect(menuPosticipa, &QMenu::aboutToShow, this, [this, menuPosticipa] { PreparaPosticipa(menuPosticipa); });
  posticipa_->setMenu(menuPosticipa);
  torna_ = Piccolo(QStringLiteral("⏰  ") + d::Q(WTranslate::T("TornaAdesso", "Torna adesso")), "torna");
  torna_->setToolTip(d::Q(WTranslate::T(
      "TornaAdessoSuggerimento", "La mail è posticipata: falla tornare subito nella sua cartella, da leggere.")));
  torna_->hide();
  connect(torna_, &QPushButton::clicked, this, [this] { TornaAdesso(); });
  disiscriviti_ = Piccolo(d::Q(WTranslate::T("Disiscriviti", "Disiscriviti")), "disiscriviti");
  disiscriviti_->hide();
  connect(disiscriviti_, &QPushButton::clicked, this, [this] { Disiscriviti(); });
  attivita_ = Piccolo(QStringLiteral("✓  ") + d::Q(WTranslate::T("TrasformaInAttivita", "Attività")), "attivita");
  attivita_->setToolTip(d::Q(WTranslate::T("TrasformaInAttivitaSuggerimento",
                                           "Trasforma in attività: l'oggetto diventa il titolo, scadenza domani; "
                                           "dall'attività si riapre la mail.")));
  connect(attivita_, &QPushButton::clicked, this, [this] {
    if (corrente_ && corrente_->Id > 0 && Ambiente.InAttivita) Ambiente.InAttivita(*corrente_);
  });
  stampa_ = Piccolo(QStringLiteral("🖨  ") + d::Q(WTranslate::T("StampaPdf", "Stampa / PDF")), "stampa");
  auto* menuStampa = new QMenu(stampa_);
  menuStampa->addAction(d::Q(WTranslate::T("Stampa", "Stampa…")), this, [this] { Stampa(); });
  menuStampa->addAction(d::Q(WTranslate::T("SalvaComePdf", "Salva come PDF…")), this, [this] { SalvaPdf(); });
  menuStampa->addAction(d::Q(WTranslate::T("SalvaComeEml", "Salva come .eml…")), this, [this] { SalvaEml(); });
  stampa_->setMenu(menuStampa);
  conversazione_ = Piccolo(QStringLiteral("💬"), "conversazione");
  conversazione_->hide();
  // Placed after the last text and tooltip of these buttons, which it records. The 6 is the same
  // gap the row was created with.
  new d::CompattaAzioni(azioni_, {agenda, posticipa_, torna_, attivita_, stampa_}, 6);
  QLayout* rigaAzioni = std::exchange(azioniRiga_, nullptr);  // the next small buttons go elsewhere
  azioni_->hide();
  tv->addWidget(azioni_);

  dettagli_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  dettagli_->setWordWrap(true);
  dettagli_->setContentsMargins(0, 8, 0, 0);
  dettagli_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tv->addWidget(dettagli_);
  QLabel* ignora = nullptr;
  avvisi_ = d::Riquadro(ignora);
  sicurezza_ = d::Riquadro(ignora);
  tv->addSpacing(0);
  auto* spazioAvvisi = new QWidget;
  auto* sa = new QVBoxLayout(spazioAvvisi);
  sa->setContentsMargins(0, 0, 0, 0);
  sa->setSpacing(10);
  sa->addWidget(avvisi_);
  sa->addWidget(sicurezza_);
  tv->addWidget(spazioAvvisi);
  invito_ = new QWidget;
  new QVBoxLayout(invito_);
  invito_->layout()->setContentsMargins(0, 10, 0, 0);
  invito_->hide();
  tv->addWidget(invito_);
  allegati_ = new QWidget;
  // One row that wraps; each button keeps 6 pixels to its right and under it.
  auto* al = new VelFila(allegati_, 6, 6);
  al->setContentsMargins(0, 8, 0, 0);
  allegati_->hide();
  tv->addWidget(allegati_);

  rigaModo_ = new QWidget;
  // One row that wraps in a narrow pane (the note and the image buttons go under the switch)
  // rather than holding the pane wide.
  auto* rm = new VelFila(rigaModo_, 6, 6);
  rm->setContentsMargins(0, 10, 0, 0);
  html_ = Piccolo(QStringLiteral("HTML"), "html");
  testo_ = Piccolo(d::Q(WTranslate::T("ModoTesto", "Testo")), "testo");
  rm->addWidget(html_);
  rm->addWidget(testo_);
  connect(html_, &QPushButton::clicked, this, [] { Modo(true); });
  connect(testo_, &QPushButton::clicked, this, [] { Modo(false); });
  nota_ = VelUi::Testo(QString(), 12, "VelTestoTenue");
  nota_->setWordWrap(true);
  nota_->setContentsMargins(4, 0, 4, 0);
  nota_->hide();
  rm->addWidget(nota_);
  rm->setAlignment(nota_, Qt::AlignVCenter);
  immagini_ = Piccolo(d::Q(WTranslate::T("MostraImmagini", "Mostra immagini")), "immagini");
  fiducia_ = Piccolo(d::Q(WTranslate::T("SempreDaMittente", "Sempre da questo mittente")), "fiducia");
  rm->addWidget(immagini_);
  rm->addWidget(fiducia_);
  connect(immagini_, &QPushButton::clicked, this, [this] { MostraRemote(); });
  connect(fiducia_, &QPushButton::clicked, this, [this] { CambiaFiducia(); });
  rigaModo_->hide();
  tv->addWidget(rigaModo_);
  radice->addWidget(testa);
  // From here on Piccolo adds to the action row again.
  azioniRiga_ = rigaAzioni;

  vista_ = new WHtmlView;
  // Reads corrente_ at each request, so the view gets the images of the message now shown, and
  // none when the pane is empty.
  vista_->DatiImmagine = [this](std::string_view sorgente) -> std::optional<std::string> {
    if (!corrente_) return std::nullopt;
    auto b = corrente_->Immagine(sorgente);
    if (!b) return std::nullopt;
    return *b;
  };
  vista_->LinkCliccato.Iscrivi([guardia = QPointer<VelLettore>(this)](std::string href, std::string testo, double x,
                                                                       double y) {
    if (!guardia) return;
    // The check reads the whole text the link shows, not the piece clicked: "<b>banca</b>.example"
    // must not pass as the word "banca".
    const WHtmlImpaginato* impaginato = guardia->vista_->Impaginato();
    // Without a layout or a link at that point, the clicked piece of text is what gets checked.
    if (const WLinkArea* area = impaginato ? guardia->vista_->LinkIn(x, y) : nullptr)
      testo = WHtmlLayout::TestoLink(*impaginato, *area);
    guardia->ApriLink(href, testo);
  });
  vista_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(vista_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    // A new menu for each request, deleted when it closes; popup returns at once, so it cannot
    // live on the stack.
    auto* m = new QMenu(this);
    m->setAttribute(Qt::WA_DeleteOnClose);
    auto* copia = m->addAction(d::Q(WTranslate::T("Copia", "Copia")), this, [this] { vista_->CopiaAsync(); });
    copia->setShortcut(QKeySequence(d::Q(VelTasti::Testo(VelTasti::Copia))));
    copia->setEnabled(vista_->HaSelezione());
    auto* tutto = m->addAction(d::Q(WTranslate::T("SelezionaTutto", "Seleziona tutto")), this, [this] { vista_->SelezionaTutto(); });
    tutto->setShortcut(QKeySequence(d::Q(VelTasti::Testo(VelTasti::SelezionaTutto))));
    m->popup(vista_->mapToGlobal(p));
  });
  corpoTesto_ = VelUi::Testo(QString(), 13.5, "VelTesto");
  corpoTesto_->setWordWrap(true);
  corpoTesto_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  corpoTesto_->setContentsMargins(18, 10, 18, 18);
  // Leading rather than left: the text begins at the right when the pane reads right to left.
  corpoTesto_->setAlignment(Qt::AlignTop | Qt::AlignLeading);
  miniature_ = new QWidget;
  auto* mg = new VelFila(miniature_, 10, 10);
  mg->setContentsMargins(18, 4, 18, 18);
  scorrimento_ = new QScrollArea;
  scorrimento_->setObjectName(QStringLiteral("velScorrimentoLettore"));
  scorrimento_->setWidgetResizable(true);
  // Mail wider than the pane (fixed-width tables, wide images) scrolls sideways.
  scorrimento_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  vista_->AllargaAlContenuto(true);
  scorrimento_->setFrameShape(QFrame::NoFrame);
  scorrimento_->setContentsMargins(0, 10, 0, 0);
  auto* contenuto = new QWidget;
  auto* cv = new QVBoxLayout(contenuto);
  cv->setContentsMargins(0, 10, 0, 0);
  cv->addWidget(vista_);
  cv->addWidget(corpoTesto_);
  cv->addWidget(miniature_);
  // Takes up the spare height, so that a short message stays at the top.
  cv->addStretch(1);
  vista_->hide();
  corpoTesto_->hide();
  scorrimento_->setWidget(contenuto);
  radice->addWidget(scorrimento_, 1);
}

VelLettore::~VelLettore() { Annulla(); }

std::shared_ptr<VelPosta> VelLettore::Posta() const { return Ambiente.Posta ? Ambiente.Posta() : nullptr; }

void VelLettore::Registra(const std::string& riga) const {
  if (Ambiente.Registro) Ambiente.Registro(riga);
  else VelLog::Info(riga);
}

// The name is how Pulsante finds the button later, so it must be unique within the pane. With
// azioniRiga_ null the caller has to place the button itself.
QPushButton* VelLettore::Piccolo(const QString& testo, const char* nome) {
  auto* b = new QPushButton(testo);
  b->setObjectName(QString::fromLatin1(nome));
  b->setFont(VelUi::Carattere(12));
  b->setStyleSheet(QStringLiteral("padding:3px 10px;"));
  if (azioniRiga_) azioniRiga_->addWidget(b);
  return b;
}

QPushButton* VelLettore::Pulsante(const char* nome) const {
  return findChild<QPushButton*>(QString::fromLatin1(nome));
}

// The stop must be requested before the reset: running jobs hold copies that share the same stop
// state, and dropping ours alone would not reach them. anteprima_ is left out on purpose of order:
// Mostra calls this from the preview's own completion, and the reading ahead started after it
// still uses that token.
void VelLettore::Annulla() {
  for (auto* s : {&carico_, &filo_, &passoMiniature_})
    if (*s) {
      (*s)->request_stop();
      s->reset();
    }
}

// A null message leaves the pane as it is. Otherwise the old work is stopped and the counter
// raised before corrente_ changes, so that a late result cannot land on the new message.
void VelLettore::Mostra(std::shared_ptr<VelMessaggioVista> m) {
  namespace d = vellettore_detail;
  if (!m) return;
  Annulla();
  ++generazione_;
  corrente_ = std::move(m);
  // On one line: a line break decoded from the sender's Subject would put lines of its own making
  // (a "Da:" or a "✔ Firmata da") above the real ones.
  oggetto_->setText(d::Q(veltestiposta::InUnaRiga(corrente_->Oggetto)));
  dettagli_->setText(d::Q(VelLettoreRegole::Dettagli(*corrente_)));
  MostraAllegati();
  MostraAnteprime(generazione_);
  MostraInvito();
  MostraSicurezza();
  AggiornaAltreAzioni();
  // A message whose id is not positive gets no action row, since the actions address the message
  // by id.
  azioni_->setVisible(corrente_->Id > 0);
  rigaModo_->setVisible(corrente_->Html.has_value());
  // Permission for remote images belongs to one message: withdrawn before the new HTML is set, it
  // cannot carry over from the previous one.
  vista_->RemoteConsentite = false;
  // Must precede Aggiorna and the count of remote sources below, as both rely on the view holding
  // this message's HTML.
  vista_->ImpostaHtml(corrente_->Html);
  Aggiorna();
  if (!corrente_->Html) return;
  const bool fidato = Ambiente.Impostazioni && Ambiente.Impostazioni->Fidato(corrente_->DaIndirizzo);
  // Decrypted mail never reaches out by itself: text changed in transit could hide an address that
  // carries the decrypted words away, and even a plain fetch tells the sender it was opened.
  const bool cifrata = corrente_->Sicurezza && corrente_->Sicurezza->Cifrato;
  // One of the three reasons is enough. It is passed apart from fidato because a known address
  // says nothing about doubts raised by this message.
  const bool dubbio = corrente_->MittenteDubbio || !corrente_->Avvisi.empty() || cifrata;
  if (VelLettoreRegole::RemoteDaSole(true, static_cast<int>(vista_->SorgentiRemote().size()), fidato, dubbio))
    MostraRemote();
}

// Shows two lines of text in place of a message and clears what the last one left behind.
void VelLettore::Intestazione(const std::string& titolo, const std::string& sotto) {
  namespace d = vellettore_detail;
  Annulla();
  ++generazione_;
  // With no current message the buttons that test it do nothing, and an image download still under
  // way no longer matches when it ends.
  corrente_.reset();
  oggetto_->setText(d::Q(titolo));
  dettagli_->setText(d::Q(sotto));
  for (QWidget* w : {static_cast<QWidget*>(rigaModo_), allegati_, azioni_, static_cast<QWidget*>(sicurezza_),
                     static_cast<QWidget*>(avvisi_), invito_})
    w->hide();
  d::Svuota(invito_->layout());
  d::Svuota(miniature_->layout());
  righePdf_.clear();
  vista_->ImpostaHtml(std::nullopt);
  vista_->hide();
  corpoTesto_->clear();
  corpoTesto_->hide();
  miniatureInCorso_ = 0;
}

void VelLettore::Anteprima(int32_t id, const std::string& oggetto, const std::string& sotto, std::vector<int32_t> vicini,
                           std::function<void(const VelMessaggioVista&)> letta, std::function<void()> fallita) {
  // Puts the known subject on screen at once, without waiting for the disk, and raises the
  // counter: gen must be read after this. If it goes from 7 to 8, a later choice makes it 9 and
  // the result for 8 is dropped.
  Intestazione(oggetto, sotto);
  if (anteprima_) anteprima_->request_stop();
  anteprima_.emplace();
  auto posta = Posta();
  if (!posta || !Ambiente.Worker) return;
  const std::stop_source sorgente = *anteprima_;
  const uint64_t gen = generazione_;
  VelLavoroUi(
      *Ambiente.Worker, 0, this,
      [posta, id, sorgente](std::stop_token) {
        // A preview replaced while still waiting in the queue gives up before reading anything
        // from disk.
        if (sorgente.stop_requested()) throw WAnnullato("anteprima sostituita");
        return posta->Leggi(id);
      },
      [this, sorgente, gen, oggetto, vicini, posta, letta, fallita](VelEsitoUi<std::shared_ptr<VelMessaggioVista>> e) {
        // The stop covers a newer preview. The counter also covers a direct call to Mostra or
        // Intestazione, which does not stop this source.
        if (sorgente.stop_requested() || gen != generazione_) return;
        if (!e.Valore || !*e.Valore) {
          // This raises the counter once more and keeps the subject, so the user sees which
          // message could not be read; `fallita` runs after the pane is settled.
          Intestazione(oggetto, WTranslate::T("MessaggioNonSulDisco", "(messaggio non disponibile sul disco)"));
          if (fallita) fallita();
          return;
        }
        {
          VelOperazione::Ambito op("anteprima della mail");
          Mostra(*e.Valore);
        }
        if (letta) letta(**e.Valore);
        // The neighbours are read ahead only once the chosen message is shown, under the preview's
        // token, so a newer preview stops that work too.
        if (!vicini.empty() && Ambiente.Worker) {
          // If the reading ahead cannot be started the error is dropped: the message is already on
          // screen and nothing waits for the neighbours.
          try {
            (void)Ambiente.Worker->Run(2, [posta, vicini](std::stop_token st) { posta->Precarica(vicini, st); },
                                       sorgente.get_token());
          } catch (const WErrore&) {
          }
        }
      },
      "lettura della mail");
}

// Static, because the choice holds for the whole application: it is stored, then each reader that
// has a message is redrawn, in other windows too.
void VelLettore::Modo(bool html) {
  ModoHtml = html;
  // Writes the setting only when it differs, so pressing the active button again changes nothing
  // there.
  if (Ambiente.Impostazioni && Ambiente.Impostazioni->MostraHtml() != html) Ambiente.Impostazioni->ImpostaMostraHtml(html);
  for (QWidget* w : QApplication::allWidgets())
    if (auto* l = dynamic_cast<VelLettore*>(w); l && l->corrente_) l->Aggiorna();
}

void VelLettore::Aggiorna() {
  if (!corrente_) return;
  // A message without HTML shows its text even when HTML is the chosen mode.
  const bool html = corrente_->Html && ModoHtml;
  html_->setFont(VelUi::Carattere(12, html ? 700 : 400));
  testo_->setFont(VelUi::Carattere(12, html ? 400 : 700));
  vista_->setVisible(html);
  corpoTesto_->setVisible(!html);
  corpoTesto_->setText(html ? QString() : vellettore_detail::Q(corrente_->Testo));
  AggiornaNota();
  // The two views differ in height, so an old scroll position would mean nothing; a new message
  // starts from its top as well.
  scorrimento_->verticalScrollBar()->setValue(0);
}

// Works out the note and the two image buttons afresh from the present state; `stato` is a passing
// text that the next call without it removes.
void VelLettore::AggiornaNota(const std::optional<std::string>& stato) {
  if (!corrente_) return;
  const bool html = corrente_->Html && ModoHtml;
  const int n = corrente_->Html ? static_cast<int>(vista_->SorgentiRemote().size()) : 0;
  const bool fidato = Ambiente.Impostazioni && Ambiente.Impostazioni->Fidato(corrente_->DaIndirizzo);
  const auto nota = VelLettoreRegole::Nota(html, n, vista_->RemoteConsentite, fidato, !corrente_->DaIndirizzo.empty(),
                                           static_cast<int>(corrente_->ImmaginiRemote()->size()), stato);
  immagini_->setVisible(nota.MostraImmagini);
  fiducia_->setVisible(nota.Fiducia);
  fiducia_->setText(vellettore_detail::Q(nota.TestoFiducia));
  // A status text (saved files, a failure) shows even without remote images.
  nota_->setText(vellettore_detail::Q(stato && nota.Testo.empty() ? *stato : nota.Testo));
  nota_->setVisible(!nota_->text().isEmpty());
  // Mostra hides this row for a message without HTML; a status has to bring it back to be seen.
  if (stato && !rigaModo_->isVisible()) rigaModo_->show();
}

// Needs a current message, as it does not test for one: Mostra calls it after setting corrente_.
void VelLettore::MostraSicurezza() {
  vellettore_detail::Riempi(sicurezza_, VelLettoreRegole::Sicurezza(corrente_->Sicurezza), 0.14, 0.7, " · ");
  vellettore_detail::Riempi(avvisi_, VelLettoreRegole::AvvisiMittente(corrente_->Avvisi), 0.16, 0.8, "\n");
}

void VelLettore::MostraRemote() {
  auto posta = Posta();
  if (!corrente_ || !posta || !Ambiente.Worker) return;
  if (carico_) carico_->request_stop();
  carico_.emplace();
  // A copy sharing the same stop state: the job and its completion can test it even after Annulla
  // has reset the member.
  const std::stop_source sorgente = *carico_;
  AggiornaNota(WTranslate::T("ScaricamentoImmagini", "Scaricamento delle immagini…"));
  // Holding the message keeps it alive during the download, and the completion compares it with
  // corrente_ to see whether it is still the one shown.
  auto messaggio = corrente_;
  // Collected here, on the interface thread, because the job must not read the view.
  auto sorgenti = vista_->SorgentiRemote();
  VelLavoroUi(
      *Ambiente.Worker, 0, this,
      [posta, messaggio, sorgenti, sorgente](std::stop_token) {
        return posta->ScaricaImmaginiAsync(*messaggio, sorgenti, sorgente.get_token());
      },
      [this, messaggio, sorgente](VelEsitoUi<int32_t> e) {
        if (sorgente.stop_requested() || corrente_ != messaggio || !e.Valore) return;
        // The permission is given only once the download has returned; the reload then lets the
        // view ask for its images again.
        vista_->RemoteConsentite = true;
        vista_->Ricarica();
        AggiornaNota();
      });
}

// Turns trust in the sender's address on or off. Turning it on fetches the images if they are not
// shown yet; turning it off just updates the note, and images already on screen stay.
void VelLettore::CambiaFiducia() {
  if (!corrente_ || !Ambiente.Impostazioni) return;
  const bool prima = Ambiente.Impostazioni->Fidato(corrente_->DaIndirizzo);
  Ambiente.Impostazioni->ImpostaFidato(corrente_->DaIndirizzo, !prima);
  if (prima || vista_->RemoteConsentite) AggiornaNota();
  else MostraRemote();
}

// The check leads to one of four ends: open at once, compose for a mail address, ask first, or
// just explain why not.
void VelLettore::ApriLink(const std::string& href, const std::string& testo) {
  const VelEsitoLink e = VelLink::Controlla(href, testo);
  // Keeps its own copy of the destination, since the confirmation may call it after this method
  // has returned.
  const auto apri = [d = e.Destinazione] {
    if (VelLettore::Ambiente.ApriUrl) (void)VelLettore::Ambiente.ApriUrl(d);
    else (void)VelApri::Url(d);
  };
  if (e.Apribile && !e.Avviso) {
    apri();
    return;
  }
  // A mail address: the compose window with its recipients, subject and body.
  if (!e.Avviso) {
    // Neither openable nor warned about: if it does not parse as a mail address, or nothing can
    // compose, the click has no effect.
    if (auto mailto = VelMailto::Analizza(e.Destinazione); mailto && Ambiente.Scrivi) {
      std::optional<int32_t> da;
      // The current message goes along only when it has a positive id; otherwise the draft is made
      // without one.
      if (corrente_ && corrente_->Id > 0) da = corrente_->Id;
      Ambiente.Scrivi(window(), [m = std::move(*mailto), da](VelPosta& p) { return p.DaMailto(m, da); });
    }
    return;
  }
  if (!e.Avviso || !window()) return;
  // The address is shown in full under the warning, so the user can judge it before deciding.
  const std::string corpo = *e.Avviso + "\n\n" + href;
  if (e.Apribile)
    VelConferma::Mostra(window(), WTranslate::T("LinkSospetto", "Link sospetto"), corpo,
                        WTranslate::T("ApriComunque", "Apri comunque"), [apri](bool si) {
                          if (si) apri();
                        });
  else
    VelConferma::Mostra(window(), WTranslate::T("LinkNonApribile", "Link non apribile"), corpo, std::nullopt,
                        [](bool) {});
}
