/*
 * Builds the dialog that edits one rule and turns its widgets back into a record on saving. The
 * constructor lays out the form and fills it from the given rule; the rows are small structs of
 * widget pointers, kept in two vectors whose order is the order on screen. The first show starts a
 * background read of the folders, and its result refreshes the targets of the action rows. Salva
 * gathers the rows into a plain form record and lets VelRegoleUi::Componi accept or refuse it. An
 * accepted rule is stored in risultato_ before the dialog closes, which is where the callback of
 * Modifica finds it.
 */
#include "ui/impostazioni/RegolaWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

// The pointers do not own anything: the widgets belong to the Qt parent of Riga, so erasing this
// struct leaves them on screen until Riga itself is deleted.
struct RegolaWindow::RigaCondizione {
  QWidget* Riga = nullptr;
  QComboBox* Campo = nullptr;
  QComboBox* Confronto = nullptr;
  QLineEdit* Testo = nullptr;

  VelCondizioneRegola Valore() const {
    // The combo index is the enum value, as Scelta adds the names in that order. A combo with
    // nothing selected gives -1, which is raised to 0, the first entry.
    return {static_cast<VelCampoRegola>(std::max(0, Campo->currentIndex())),
            static_cast<VelConfrontoRegola>(std::max(0, Confronto->currentIndex())), Testo->text().trimmed().toStdString()};
  }
};

// Valori runs parallel to the entries of Dove: entry i shows a name and Valori[i] is what gets
// stored. Corrente is the value that will be saved, and it may be one that Dove cannot show as
// selected.
struct RegolaWindow::RigaAzione {
  QWidget* Riga = nullptr;
  QComboBox* Tipo = nullptr;
  QComboBox* Dove = nullptr;
  std::vector<std::string> Valori;
  std::string Corrente;

  VelAzioneDiRegola Valore() const {
    const auto t = static_cast<VelAzioneRegola>(std::max(0, Tipo->currentIndex()));
    // Only a move and a label carry a target. For the other types an empty value is returned even
    // if Corrente still holds something from the loaded rule.
    const bool conValore = t == VelAzioneRegola::Sposta || t == VelAzioneRegola::Etichetta;
    return {t, conValore ? Corrente : std::string()};
  }
};

namespace regolawindow {

QLabel* Titoletto(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 13.5, "VelTesto", 600);
  l->setContentsMargins(0, 6, 0, 0);
  return l;
}

// Makes a combo of exactly five names, for the values 0 to 4, where index and enum value must stay
// equal. A value outside that range selects the first entry: 7 gives index 0. An enum that grows
// needs both bounds here changed.
QComboBox* Scelta(std::string (*nome)(int), int valore, int larghezza) {
  auto* c = new QComboBox;
  for (int i = 0; i < 5; ++i) c->addItem(VelQ(nome(i)));
  c->setCurrentIndex(valore >= 0 && valore < 5 ? valore : 0);
  c->setFixedWidth(larghezza);
  return c;
}

QPushButton* Togli() {
  auto* b = new QPushButton(QStringLiteral("✕"));
  b->setObjectName("velTogli");
  b->setToolTip(VelQ(WTranslate::T("Togli", "Togli")));
  // Push buttons in a QDialog are auto-default unless told otherwise, so Enter in a text field
  // could press this one and remove a row.
  b->setAutoDefault(false);
  return b;
}

}  // namespace regolawindow

RegolaWindow::RegolaWindow(Contesto contesto, const std::optional<VelRegola>& regola, QWidget* proprietario)
    : QDialog(proprietario), c_(std::move(contesto)) {
  namespace r = regolawindow;
  // Calling an empty std::function throws, so a missing one is replaced by one returning null, and
  // CaricaCartelle has just the null pointer to test.
  if (!c_.Posta) c_.Posta = [] { return static_cast<VelPosta*>(nullptr); };
  // An edited rule keeps its state: only a new rule starts active.
  attiva_ = regola ? regola->Attiva : true;
  const std::string titolo = regola ? regola->Nome : WTranslate::T("NuovaRegola", "Nuova regola…");
  setWindowTitle(VelQ(titolo + " · Velastro"));
  setWindowIcon(VelUi::Icona());
  resize(820, 620);
  setMinimumSize(640, 420);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* corpo = new QWidget;
  auto* v = new QVBoxLayout(corpo);
  v->setContentsMargins(18, 4, 18, 12);
  v->setSpacing(8);
  v->setAlignment(Qt::AlignTop);
  v->addWidget(r::Titoletto(WTranslate::T("NomeRegola", "Nome della regola")));
  nome_ = new QLineEdit(regola ? VelQ(regola->Nome) : QString());
  nome_->setObjectName("velNomeRegola");
  nome_->setFont(VelUi::Carattere(13.5));
  v->addWidget(nome_);
  v->addWidget(r::Titoletto(WTranslate::T("RegolaSe", "Se")));
  tutte_ = new QComboBox;
  tutte_->setObjectName("velTutte");
  tutte_->addItem(VelQ(WTranslate::T("RegolaTutte", "valgono tutte le condizioni")));
  tutte_->addItem(VelQ(WTranslate::T("RegolaUna", "vale almeno una condizione")));
  // Index 0 means all conditions, 1 at least one; Salva reads it back the same way. A new rule
  // starts at 0.
  tutte_->setCurrentIndex(regola && !regola->Tutte ? 1 : 0);
  tutte_->setFixedWidth(260);
  v->addWidget(tutte_, 0, Qt::AlignLeading);
  pannelloCondizioni_ = new QVBoxLayout;
  pannelloCondizioni_->setSpacing(6);
  v->addLayout(pannelloCondizioni_);
  auto* piuCondizione = new QPushButton(VelQ(WTranslate::T("AggiungiCondizione", "+ Aggiungi condizione")));
  piuCondizione->setObjectName("velPiuCondizione");
  piuCondizione->setAutoDefault(false);
  WAva::OnClick(piuCondizione, [this] {
    AggiungiCondizione({});
    // The new row is appended at the end, so back() is the one just made.
    condizioni_.back()->Campo->setFocus(Qt::OtherFocusReason);
  });
  piuCondizione_ = piuCondizione;
  v->addWidget(piuCondizione, 0, Qt::AlignLeading);
  v->addWidget(r::Titoletto(WTranslate::T("RegolaAllora", "Allora")));
  pannelloAzioni_ = new QVBoxLayout;
  pannelloAzioni_->setSpacing(6);
  v->addLayout(pannelloAzioni_);
  auto* piuAzione = new QPushButton(VelQ(WTranslate::T("AggiungiAzione", "+ Aggiungi azione")));
  piuAzione->setObjectName("velPiuAzione");
  piuAzione->setAutoDefault(false);
  WAva::OnClick(piuAzione, [this] {
    AggiungiAzione({});
    azioni_.back()->Tipo->setFocus(Qt::OtherFocusReason);
  });
  piuAzione_ = piuAzione;
  v->addWidget(piuAzione, 0, Qt::AlignLeading);
  ferma_ = new QCheckBox(VelQ(WTranslate::T("RegolaFerma", "Dopo questa regola non applicare le successive")));
  ferma_->setObjectName("velFerma");
  ferma_->setFont(VelUi::Carattere(13));
  WAva::Lega(ferma_, WAvaRuolo::Testo, "VelTesto");
  ferma_->setChecked(regola && regola->Ferma);
  v->addWidget(ferma_);
  errore_ = VelUi::Testo({}, 12.5, nullptr);
  errore_->setObjectName("velErrore");
  errore_->setWordWrap(true);
  errore_->setProperty("velRuolo", "errore");
  errore_->hide();
  v->addWidget(errore_);

  auto* scorre = new QScrollArea;
  scorre->setFrameShape(QFrame::NoFrame);
  scorre->setWidgetResizable(true);
  scorre->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scorre->setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls; the area follows them
  scorre->setWidget(corpo);
  scorre->viewport()->setAutoFillBackground(false);
  corpo->setAutoFillBackground(false);

  auto* annulla = new QPushButton(VelQ(WTranslate::T("Annulla", "Annulla")));
  annulla->setObjectName("velAnnulla");
  annulla->setAutoDefault(false);
  WAva::OnClick(annulla, [this] { reject(); });
  auto* salva = VelUi::PulsantePrincipale(VelQ(WTranslate::T("Salva", "Salva")), [this] { Salva(); });
  salva->setObjectName("velSalva");
  annulla_ = annulla;
  // Set last among the fixed controls: OrdineTab takes a non-null salva_ as the sign that the
  // others exist.
  salva_ = salva;
  auto* pulsanti = new QHBoxLayout;
  pulsanti->setContentsMargins(18, 0, 18, 18);
  pulsanti->setSpacing(8);
  pulsanti->addStretch(1);
  pulsanti->addWidget(annulla);
  pulsanti->addWidget(salva);

  auto* dentro = new QWidget;
  auto* d = new QVBoxLayout(dentro);
  d->setContentsMargins(0, 0, 0, 0);
  d->addWidget(scorre, 1);
  d->addLayout(pulsanti);
  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(WTranslate::T("SezioneRegolaTitolo", "Regola"))), dentro));

  // The rows come after the panel has been put in the dialog's layout, because adding one links
  // the tab order, and Qt wants both widgets of a link in the same window.
  if (regola) {
    for (const auto& c : regola->Condizioni) AggiungiCondizione(c);
    for (const auto& a : regola->Azioni) AggiungiAzione(a);
  }
  // The form opens with at least one row of each kind. A rule with three conditions and no action
  // shows three condition rows and one blank action row.
  if (condizioni_.empty()) AggiungiCondizione({});
  if (azioni_.empty()) AggiungiAzione({});
  OrdineTab();
  nome_->setFocus(Qt::OtherFocusReason);
}

// Relinks the whole chain from the current rows, so a row added in the middle of the form gets its
// place. Removing a row needs no call, as Qt takes a destroyed widget out of the chain.
void RegolaWindow::OrdineTab() {
  if (!salva_) return;  // still being built
  std::vector<QWidget*> ordine{nome_, tutte_};
  for (const auto& c : condizioni_)
    for (QWidget* x : {static_cast<QWidget*>(c->Campo), static_cast<QWidget*>(c->Confronto), static_cast<QWidget*>(c->Testo),
                       static_cast<QWidget*>(c->Riga->findChild<QPushButton*>("velTogli"))})
      ordine.push_back(x);
  ordine.push_back(piuCondizione_);
  for (const auto& a : azioni_)
    for (QWidget* x : {static_cast<QWidget*>(a->Tipo), static_cast<QWidget*>(a->Dove),
                       static_cast<QWidget*>(a->Riga->findChild<QPushButton*>("velTogli"))})
      ordine.push_back(x);
  for (QWidget* x : {static_cast<QWidget*>(piuAzione_), static_cast<QWidget*>(ferma_), static_cast<QWidget*>(annulla_),
                     static_cast<QWidget*>(salva_)})
    ordine.push_back(x);
  // Links neighbours from first to last, since Qt needs the pairs in sequence. With one condition
  // and one action the list has 2 + 4 + 1 + 3 + 4 = 14 widgets, thus 13 links.
  for (size_t i = 1; i < ordine.size(); ++i)
    if (ordine[i - 1] && ordine[i]) QWidget::setTabOrder(ordine[i - 1], ordine[i]);
}

// Defined here, where the row structs are complete: the unique_ptr vectors cannot destroy a type
// that is only declared, as in the header.
RegolaWindow::~RegolaWindow() = default;

RegolaWindow* RegolaWindow::Modifica(QWidget* proprietario, Contesto contesto, const std::optional<VelRegola>& regola,
                                     std::function<void(std::optional<VelRegola>)> esito) {
  // The editor works on its own copy: the records are plain values.
  auto* w = new RegolaWindow(std::move(contesto), regola, proprietario);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowModality(proprietario ? Qt::WindowModal : Qt::ApplicationModal);
  // The signal comes for saving and cancelling alike. Salva alone fills risultato_, so any other
  // way of closing passes an empty optional.
  QObject::connect(w, &QDialog::finished, w, [w, esito = std::move(esito)](int) {
    if (esito) esito(w->risultato_);
  });
  w->open();
  return w;
}

// Indexes follow the rows as they are now: after the first is removed, the old row 1 answers to 0.
// Out of range gives null.
QWidget* RegolaWindow::Condizione(int i) const {
  return i >= 0 && i < Condizioni() ? condizioni_[static_cast<size_t>(i)]->Riga : nullptr;
}
QWidget* RegolaWindow::Azione(int i) const { return i >= 0 && i < Azioni() ? azioni_[static_cast<size_t>(i)]->Riga : nullptr; }

void RegolaWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A window can be shown more than once, for example after being hidden; the folders are
  // requested on the first time only.
  if (aperta_) return;
  aperta_ = true;
  CaricaCartelle();
}

void RegolaWindow::AggiungiCondizione(const VelCondizioneRegola& c) {
  namespace r = regolawindow;
  auto riga = std::make_unique<RigaCondizione>();
  riga->Riga = new QWidget;
  riga->Riga->setObjectName("velCondizione");
  auto* h = new QHBoxLayout(riga->Riga);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  riga->Campo = r::Scelta(&VelRegoleUi::NomeCampo, static_cast<int>(c.Campo), 150);
  riga->Campo->setObjectName("velCampo");
  riga->Confronto = r::Scelta(&VelRegoleUi::NomeConfronto, static_cast<int>(c.Confronto), 150);
  riga->Confronto->setObjectName("velConfronto");
  riga->Testo = new QLineEdit(VelQ(c.Valore));
  riga->Testo->setObjectName("velTesto");
  riga->Testo->setFont(VelUi::Carattere(13));
  auto* togli = r::Togli();
  h->addWidget(riga->Campo);
  h->addWidget(riga->Confronto);
  h->addWidget(riga->Testo, 1);
  h->addWidget(togli);
  // The row is recognised by its widget, not by an index, which would go stale as soon as an
  // earlier row is removed.
  QWidget* chiave = riga->Riga;
  WAva::OnClick(togli, [this, chiave] {
    auto it = std::find_if(condizioni_.begin(), condizioni_.end(), [chiave](const auto& x) { return x->Riga == chiave; });
    if (it == condizioni_.end()) return;
    condizioni_.erase(it);
    // The keyboard, if it was on the row, goes on to the button that adds one.
    const bool fuoco = chiave->isAncestorOf(QApplication::focusWidget());
    // Hidden at once so the layout closes the gap before the deferred deletion. The focus is
    // tested before this, because hiding the focused widget moves the focus elsewhere.
    chiave->hide();
    chiave->deleteLater();  // the click that runs here belongs to it
    if (fuoco && piuCondizione_) piuCondizione_->setFocus(Qt::OtherFocusReason);
  });
  pannelloCondizioni_->addWidget(riga->Riga);
  condizioni_.push_back(std::move(riga));
  OrdineTab();
}

void RegolaWindow::AggiungiAzione(const VelAzioneDiRegola& a) {
  namespace r = regolawindow;
  auto riga = std::make_unique<RigaAzione>();
  riga->Riga = new QWidget;
  riga->Riga->setObjectName("velAzione");
  auto* h = new QHBoxLayout(riga->Riga);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  riga->Tipo = r::Scelta(&VelRegoleUi::NomeAzione, static_cast<int>(a.Tipo), 200);
  riga->Tipo->setObjectName("velTipo");
  riga->Dove = new QComboBox;
  riga->Dove->setObjectName("velDove");
  riga->Dove->setMinimumWidth(280);
  riga->Corrente = a.Valore;
  auto* togli = r::Togli();
  h->addWidget(riga->Tipo);
  h->addWidget(riga->Dove, 1);
  h->addStretch(0);
  h->addWidget(togli);
  // The struct lives on the heap, so this pointer stays good when the unique_ptr moves into the
  // vector and when the vector grows.
  RigaAzione* p = riga.get();
  // The activated signal is sent for the user's choices, not for changes made by code, so the
  // refill in Aggiorna does not come back here. The old target is dropped because a folder path
  // means nothing as a label, and the reverse.
  connect(riga->Tipo, &QComboBox::activated, this, [this, p](int) {
    p->Corrente.clear();
    Aggiorna(*p);
  });
  connect(riga->Dove, &QComboBox::activated, this, [p](int i) {
    // Stores the value behind the entry, not its visible text: with Valori {"a", "b"}, picking
    // index 1 stores "b". An index without a value leaves Corrente as it was.
    if (i >= 0 && static_cast<size_t>(i) < p->Valori.size()) p->Corrente = p->Valori[static_cast<size_t>(i)];
  });
  QWidget* chiave = riga->Riga;
  WAva::OnClick(togli, [this, chiave] {
    auto it = std::find_if(azioni_.begin(), azioni_.end(), [chiave](const auto& x) { return x->Riga == chiave; });
    if (it == azioni_.end()) return;
    azioni_.erase(it);
    const bool fuoco = chiave->isAncestorOf(QApplication::focusWidget());
    chiave->hide();
    chiave->deleteLater();
    if (fuoco && piuAzione_) piuAzione_->setFocus(Qt::OtherFocusReason);
  });
  pannelloAzioni_->addWidget(riga->Riga);
  // Needs Tipo and Corrente already set, since the list of targets and its selection are worked
  // out from them.
  Aggiorna(*p);
  azioni_.push_back(std::move(riga));
  OrdineTab();
}

// Rebuilds the target list of one row from its type, its current value, the folders read so far
// and the labels in the settings. It runs when a row is added, when its type changes and when the
// folder read ends; in the last case the user may already have picked something, and Corrente
// keeps it.
void RegolaWindow::Aggiorna(RigaAzione& r) {
  const auto tipo = static_cast<VelAzioneRegola>(std::max(0, r.Tipo->currentIndex()));
  const auto etichette = c_.Settings ? c_.Settings->Etichette() : std::vector<VelEtichetta>{};
  const auto b = VelRegoleUi::BersagliDi(tipo, r.Corrente, cartelle_, etichette);
  const std::string corrente = r.Corrente;
  r.Valori = b.Valori;
  r.Dove->clear();
  for (const auto& voce : b.Voci) r.Dove->addItem(VelQ(voce));
  r.Dove->setVisible(b.Visibile);
  r.Dove->setCurrentIndex(b.Scelta);
  // A keyword without a definition stays the value though nothing is selected.
  r.Corrente = corrente;
}

void RegolaWindow::CaricaCartelle() {
  VelPosta* posta = c_.Posta();
  // Without an engine or a job runner nothing is read: caricate_ stays false and the targets are
  // built from an empty folder list.
  if (!posta || !c_.Worker) return;
  // The reading function captures the raw posta pointer and nothing of the window, so posta has to
  // outlive the job. The second function touches the widgets and therefore belongs on the
  // interface thread.
  VelLavoroUi(
      *c_.Worker, 0, this, [posta](std::stop_token) { return VelRegoleUi::Cartelle(posta->Cartelle()); },
      [this](VelEsitoUi<std::vector<VelRegoleUi::Cartella>> e) {
        // A failed read leaves the move targets as they are (the raw paths).
        if (e.Valore) cartelle_ = std::move(*e.Valore);
        // Means that the read has ended, not that it succeeded: it is set after a failure too.
        caricate_ = true;
        for (auto& r : azioni_) Aggiorna(*r);
      },
      "cartelle per le regole");
}

void RegolaWindow::Salva() {
  VelRegoleUi::Modulo m;
  m.Nome = nome_->text().toStdString();
  m.Tutte = tutte_->currentIndex() != 1;
  m.Ferma = ferma_->isChecked();
  for (const auto& r : condizioni_) m.Condizioni.push_back(r->Valore());
  for (const auto& r : azioni_) m.Azioni.push_back(r->Valore());
  // The form has no control for the active state, so the one taken from the opened rule is passed
  // along unchanged.
  auto esito = VelRegoleUi::Componi(m, attiva_);
  // A refusal leaves the window open with the rows untouched and shows the reason; a later attempt
  // replaces that text.
  if (!esito.Regola) {
    errore_->setText(VelQ(esito.Errore));
    errore_->show();
    return;
  }
  // Must come before accept(), which leads to the finished signal whose handler reads risultato_.
  risultato_ = std::move(esito.Regola);
  accept();
}
