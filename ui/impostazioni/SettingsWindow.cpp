#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QApplication>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/VelAvvioAccesso.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "groupware/calservizio/VelNotifiche.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelImpostazioniRegole.h"

namespace settingswindow {

// The toolkit's pickers, opened without a nested event loop; a choice without a local path counts
// as none.
void ScegliQt(QWidget* proprietario, SettingsWindow::Selettore tipo, const std::string& titolo,
              const std::string& proposto, std::function<void(std::optional<std::string>)> scelto) {
  auto* d = new QFileDialog(proprietario, VelQ(titolo));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  switch (tipo) {
    case SettingsWindow::Selettore::Cartella:
      d->setFileMode(QFileDialog::Directory);
      d->setOption(QFileDialog::ShowDirsOnly);
      break;
    case SettingsWindow::Selettore::Salva:
      d->setAcceptMode(QFileDialog::AcceptSave);
      d->setFileMode(QFileDialog::AnyFile);
      d->setDirectory(QDir::homePath());
      d->selectFile(VelQ(proposto));
      if (const auto punto = proposto.rfind('.'); punto != std::string::npos)
        d->setDefaultSuffix(VelQ(proposto.substr(punto + 1)));
      break;
    case SettingsWindow::Selettore::Apri:
      d->setFileMode(QFileDialog::ExistingFile);
      // For opening, the proposal is a name filter ("Certificato (*.cer *.crt)") when given.
      if (!proposto.empty()) d->setNameFilter(VelQ(proposto));
      break;
  }
  // The dialog's accepted result: the toolkit's own dialog never reports a URL choice by itself.
  QObject::connect(d, &QDialog::finished, d, [d, scelto](int esito) {
    std::optional<std::string> percorso;
    if (esito == QDialog::Accepted) {
      const QList<QUrl> scelti = d->selectedUrls();
      if (!scelti.isEmpty() && scelti.first().isLocalFile() && !scelti.first().toLocalFile().isEmpty())
        percorso = scelti.first().toLocalFile().toStdString();
    }
    scelto(std::move(percorso));
  });
  d->open();
}

}  // namespace settingswindow

void SettingsWindow::ScegliPredefinito(QWidget* proprietario, Selettore tipo, const std::string& titolo,
                                       const std::string& proposto,
                                       std::function<void(std::optional<std::string>)> scelto) {
  settingswindow::ScegliQt(proprietario, tipo, titolo, proposto, std::move(scelto));
}

SettingsWindow::SettingsWindow(Contesto contesto, const std::optional<std::string>& sezione, QWidget* proprietario)
    : QDialog(proprietario), c_(std::move(contesto)) {
  vivo_ = std::make_shared<QPointer<SettingsWindow>>(this);
  if (!c_.Posta) c_.Posta = [] { return static_cast<VelPosta*>(nullptr); };
  if (!c_.ApplicaTema) c_.ApplicaTema = [](int tema) { VelTheme::Applica(tema); };
  if (!c_.Scegli) c_.Scegli = ScegliPredefinito;
  if (!c_.AvvioAccesso) c_.AvvioAccesso = [](bool acceso, std::string& ragione) {
    return VelAvvioAccesso::Imposta(acceso, ragione);
  };
  if (!c_.ApriCartella) c_.ApriCartella = [](const std::string& p) { return VelApri::Cartella(p); };
  if (!c_.Suona) c_.Suona = [](const std::optional<std::string>& s) { return VelSuono::Suona(s); };
  if (!c_.Notifica) c_.Notifica = [](const std::string& t, const std::string& x) {
    return VelNotifiche::Mostra(t, x, std::nullopt);
  };
  if (c_.CartellaDati.empty()) c_.CartellaDati = VelPaths::CartellaDatiPredefinita();
  if (c_.CartellaConfig.empty()) c_.CartellaConfig = VelPaths::CartellaConfig();
  if (c_.LinguaInUso.empty()) c_.LinguaInUso = WTranslate::Lingua();
  if (c_.LinguaSistema.empty()) c_.LinguaSistema = VelLingua::DiSistema();

  // 1. The content host and the update status line.
  contenuto_ = new QWidget;
  contenuto_->setObjectName("velContenuto");
  auto* host = new QVBoxLayout(contenuto_);
  host->setContentsMargins(0, 0, 0, 0);
  statoAggiornamenti_ = Nota("");
  statoAggiornamenti_->setObjectName("velStatoAggiornamenti");
  statoAggiornamenti_->setParent(this);
  statoAggiornamenti_->hide();

  // 2.–4. Title, icon, size, background.
  setWindowTitle(VelQ("Velastro · " + WTranslate::T("Impostazioni", "Impostazioni")));
  setWindowIcon(VelUi::Icona());
  resize(980, 760);
  setMinimumSize(760, 560);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  // 5. The section list.
  elenco_ = new QListWidget;
  elenco_->setObjectName("velSezioni");
  elenco_->setFrameShape(QFrame::NoFrame);
  // Rows with air between them: padding inside each row, and a gap between rows.
  elenco_->setStyleSheet("QListWidget { background: transparent; } QListWidget::item { padding: 5px 8px; }");
  elenco_->setSpacing(2);
  for (const auto& t : Testi::SezioniImpostazioni()) elenco_->addItem(VelQ(t));
  auto* riquadroElenco = new QWidget;
  auto* le = new QVBoxLayout(riquadroElenco);
  le->setContentsMargins(4, 0, 4, 8);
  le->addWidget(elenco_);
  connect(elenco_, &QListWidget::currentRowChanged, this, [this](int riga) {
    const auto& s = Testi::Sezioni();
    if (riga < 0 || riga >= static_cast<int>(s.size())) return;
    Mostra(std::string(s[static_cast<size_t>(riga)]));
  });

  // 6. The grid "230,12,*" with a margin of 12.
  auto* g = new QGridLayout(this);
  g->setContentsMargins(12, 12, 12, 12);
  g->setHorizontalSpacing(0);
  g->setColumnMinimumWidth(0, 230);
  g->setColumnMinimumWidth(1, 12);
  g->setColumnStretch(2, 1);
  auto* pannelloElenco = VelUi::Pannello(VelUi::Maiuscolo(VelQ(WTranslate::T("Impostazioni", "Impostazioni"))), riquadroElenco);
  pannelloElenco->setFixedWidth(230);
  g->addWidget(pannelloElenco, 0, 0);
  g->addWidget(contenuto_, 0, 2);

  // 7. The initial selection shows the page.
  elenco_->setCurrentRow(VelImpostazioniRegole::IndiceSezione(sezione));

  // 8. Settings changes re-check the reset button on the interface thread.
  iscrizione_ = c_.Settings->Cambiata.Iscrivi([v = vivo_](const std::string&) {
    VelPosterUi::Posta(
        [v] {
          if (*v) (*v)->AggiornaRipristino();
        },
        0);
  });
  connect(this, &QDialog::finished, this, [this] {
    if (iscrizione_) c_.Settings->Cambiata.Cancella(iscrizione_);
    iscrizione_ = 0;
  });
}

SettingsWindow::~SettingsWindow() {
  if (iscrizione_) c_.Settings->Cambiata.Cancella(iscrizione_);
}

VelPosta* SettingsWindow::Posta() const { return c_.Posta ? c_.Posta() : nullptr; }

void SettingsWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!adattata_) {
    adattata_ = true;
    DentroLoSchermo();
  }
}

void SettingsWindow::DentroLoSchermo() {
  QScreen* schermo = screen();
  if (!schermo) return;
  const double scala = schermo->devicePixelRatio();
  const QRect area = schermo->availableGeometry();
  // Qt gives the working area in device-independent units: back to device pixels first.
  const auto m = VelImpostazioniRegole::DentroLoSchermo(
      {width(), height()}, {static_cast<int>(area.width() * scala), static_cast<int>(area.height() * scala)}, scala);
  if (m.Larghezza < width() || m.Altezza < height()) {
    setMinimumSize(std::min(minimumWidth(), m.Larghezza), std::min(minimumHeight(), m.Altezza));
    resize(m.Larghezza, m.Altezza);
  }
}

void SettingsWindow::Mostra(const std::optional<std::string>& sezione) {
  if (!sezione) return;
  const std::string nome = *sezione;
  // The update status line outlives the page that showed it.
  if (statoAggiornamenti_->parent() != this) {
    statoAggiornamenti_->hide();
    statoAggiornamenti_->setParent(this);
  }
  QWidget* pagina = nullptr;
  if (nome == "Generale")
    pagina = CostruisciGenerale();
  else if (nome == "Account")
    pagina = CostruisciAccount();
  else if (nome == "Rubrica")
    pagina = CostruisciRubrica();
  else if (nome == "Aspetto")
    pagina = CostruisciAspetto();
  else if (nome == "Lettura")
    pagina = CostruisciLettura();
  else if (nome == "Ricerca e indice")
    pagina = CostruisciRicerca();
  else if (nome == "Sincronizzazione")
    pagina = CostruisciSincronizzazione();
  else if (nome == "Calendario")
    pagina = CostruisciCalendario();
  else if (nome == "Assistenti AI")
    pagina = CostruisciAssistentiAi();
  else if (nome == "Avanzate")
    pagina = CostruisciAvanzate();
  // ---- security, labels and rules sections ----
  else if (nome == "Sicurezza e riservatezza")
    pagina = CostruisciSicurezza();
  else if (nome == "Etichette")
    pagina = CostruisciEtichette();
  else if (nome == "Regole")
    pagina = CostruisciRegole();
  else if (auto esterna = c_.PagineEsterne.find(nome); esterna != c_.PagineEsterne.end() && esterna->second)
    pagina = esterna->second(*this);
  else
    pagina = CostruisciVuota();  // the sections other windows of the program fill

  // The content starts at the top: the free height stays below it, never between a note and its
  // list (a wrapping note would otherwise grow and float mid-page).
  if (auto* v = qobject_cast<QVBoxLayout*>(pagina->layout())) v->addStretch(1);
  // The page scrolls when the window is smaller than the page.
  auto* scorre = new QScrollArea;
  scorre->setFrameShape(QFrame::NoFrame);
  scorre->setWidgetResizable(true);
  scorre->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Transparent through the palette: a style sheet of its own would restyle every control of the page.
  scorre->setWidget(pagina);
  scorre->viewport()->setAutoFillBackground(false);
  pagina->setAutoFillBackground(false);

  QWidget* corpo = scorre;
  ripristina_ = nullptr;
  sezioneRipristino_.clear();
  if (VelImpostazioniRegole::RipristinoVisibile(nome)) {
    auto* dock = new QWidget;
    auto* v = new QVBoxLayout(dock);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(scorre, 1);
    ripristina_ = new QPushButton(VelQ(WTranslate::T("RipristinaPredefiniti", "Ripristina i valori predefiniti")));
    ripristina_->setObjectName("velRipristina");
    ripristina_->setEnabled(VelImpostazioniRegole::RipristinoAbilitato(*c_.Settings, nome));
    WAva::OnClick(ripristina_, [this, nome] { Ripristina(nome); });
    auto* riga = new QHBoxLayout;
    riga->setContentsMargins(18, 0, 18, 18);
    riga->addWidget(ripristina_);
    riga->addStretch(1);
    v->addLayout(riga);
    corpo = dock;
    sezioneRipristino_ = nome;
  }

  const auto titoli = Testi::SezioniImpostazioni();
  const int indice = VelImpostazioniRegole::IndiceSezione(nome);
  QString titolo = VelQ(nome);
  const auto& sezioni = Testi::Sezioni();
  for (size_t i = 0; i < sezioni.size(); ++i)
    if (sezioni[i] == nome && i < titoli.size()) titolo = VelQ(titoli[static_cast<size_t>(indice)]);
  auto* pannello = VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo);
  pannello->setObjectName("velPagina");

  // The old page goes at once from the tree; it is deleted once the event that may be running on
  // one of its buttons has returned.
  if (pagina_) {
    // The keyboard leaves the old page first for the sections list: a page taken from the window
    // with the focus inside would take the window's activation with it.
    if (QWidget* f = QApplication::focusWidget(); f && pagina_->isAncestorOf(f) && elenco_)
      elenco_->setFocus(Qt::OtherFocusReason);
    pagina_->hide();
    pagina_->setParent(nullptr);
    pagina_->deleteLater();
  }
  pagina_ = pannello;
  contenuto_->layout()->addWidget(pannello);
  mostrata_ = nome;
  // Tab walks the page top to bottom, whatever order its blocks were made in.
  scorre->setFocusPolicy(Qt::NoFocus);
  VelElencoRighe::OrdinaTab(pannello);
}

void SettingsWindow::AggiornaRipristino() {
  if (ripristina_ && !sezioneRipristino_.empty())
    ripristina_->setEnabled(VelImpostazioniRegole::RipristinoAbilitato(*c_.Settings, sezioneRipristino_));
}

QDialog* SettingsWindow::Ripristina(const std::string& sezione) {
  return VelConferma::Mostra(
      this, WTranslate::T("RipristinaPredefiniti", "Ripristina i valori predefiniti"),
      Testi::F(WTranslate::T("RipristinaDomanda", "Rimettere ai valori predefiniti le impostazioni della sezione «{0}»?"),
               sezione),
      WTranslate::T("Ripristina", "Ripristina"), [this, sezione](bool si) {
        if (!si) return;
        const VelTema prima = c_.Settings->Tema();
        c_.Settings->Ripristina(sezione);
        if (c_.ModoHtml) c_.ModoHtml(c_.Settings->MostraHtml());
        if (c_.Settings->Tema() != prima) c_.ApplicaTema(static_cast<int>(c_.Settings->Tema()));
        Mostra(sezione);
      });
}

void SettingsWindow::Flusso(int passo) {
  flusso_ += passo;
  pulsantiFlussi_.erase(std::remove_if(pulsantiFlussi_.begin(), pulsantiFlussi_.end(),
                                       [](const QPointer<QPushButton>& p) { return !p; }),
                        pulsantiFlussi_.end());
  for (auto& p : pulsantiFlussi_) p->setEnabled(flusso_ == 0);
}

// ---- page-building helpers ----

QWidget* SettingsWindow::Sezione() {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(18, 6, 18, 18);
  v->setSpacing(8);
  v->setAlignment(Qt::AlignTop);
  return w;
}

QLabel* SettingsWindow::Titolo(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 14, "VelTesto", 600);
  l->setContentsMargins(0, 8, 0, 0);
  l->setWordWrap(true);
  return l;
}

QLabel* SettingsWindow::Nota(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 12.5, "VelTestoTenue");
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A note in Latin letters (a folder, an address) starts where the interface's lines do.
  l->setAlignment(VelUi::Inizio() | Qt::AlignTop);
  return l;
}

QLabel* SettingsWindow::Testo(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 13, "VelTestoTenue");
  l->setWordWrap(true);
  l->setContentsMargins(18, 6, 18, 18);
  return l;
}

QCheckBox* SettingsWindow::Scelta(const std::string& testo, bool stato, std::function<void(bool)> azione) {
  auto* c = new QCheckBox(VelQ(testo));
  c->setFont(VelUi::Carattere(13));
  WAva::Lega(c, WAvaRuolo::Testo, "VelTesto");
  c->setChecked(stato);
  QObject::connect(c, &QCheckBox::stateChanged, c, [a = std::move(azione)](int s) {
    if (a) a(s == Qt::Checked);
  });
  return c;
}

QWidget* SettingsWindow::CostruisciVuota() { return Sezione(); }
