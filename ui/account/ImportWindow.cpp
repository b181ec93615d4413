/*
 * Runs two import windows, for Thunderbird profiles and for Outlook data files, inside a common
 * frame with a scrolling stack, a status line, a progress bar and a stop button. The first show
 * starts a search that fills the combo; a chosen entry is read in the background by Carica, which
 * leads to check boxes kept in righe_ beside their data, and Importa turns the ticked ones into a
 * copy. percorso_ names the latest choice, so late results for an earlier one are dropped. copia_
 * is set while a copy runs, and as long as it is, the window refuses to close.
 */
#include "ui/account/ImportWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "ui/account/VelTestiUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelAccountForm.h"
#include "ui/logica/VelGiriRegole.h"

namespace {

// Needs a non-null pointer, as rethrowing an empty one is undefined. WErrore is tried before
// std::exception so that its Messaggio() is preferred to what(); a thrown type outside both gives
// "?".
std::string ImportWindowMessaggio(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const WErrore& x) {
    return x.Messaggio();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "?";
  }
}

}  // namespace

// --- The shared frame ---

VelFinestraImporta::VelFinestraImporta(QWidget* proprietario, const QString& titolo, int larghezza,
                                       int minimaLarghezza)
    : QDialog(proprietario) {
  setWindowTitle(titolo + QStringLiteral(" · Velastro"));
  setWindowIcon(VelUi::Icona());
  setWindowModality(proprietario ? Qt::WindowModal : Qt::ApplicationModal);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
  resize(larghezza, 640);
  setMinimumSize(minimaLarghezza, 460);

  auto* contenuto = new QWidget;
  auto* dock = new QVBoxLayout(contenuto);
  dock->setContentsMargins(0, 0, 0, 0);
  dock->setSpacing(0);
  // The scrolling stack.
  auto* interno = new QWidget;
  pila_ = new QVBoxLayout(interno);
  pila_->setContentsMargins(18, 4, 18, 8);
  pila_->setSpacing(10);
  auto* scorri = new QScrollArea;
  scorri->setWidget(interno);
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  scorri->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  dock->addWidget(scorri, 1);
  // Status line and buttons.
  auto* basso = new QWidget;
  auto* b = new QHBoxLayout(basso);
  b->setContentsMargins(18, 8, 18, 18);
  b->setSpacing(8);
  stato_ = Nota({});
  stato_->setObjectName("velStato");
  b->addWidget(stato_, 1);
  interrompi_ = new QPushButton(VelAccountUi::T("Interrompi", "Interrompi"));
  interrompi_->setObjectName("velInterrompi");
  interrompi_->setAutoDefault(false);
  interrompi_->hide();
  WAva::OnClick(interrompi_, [this] { Ferma(); });
  chiudi_ = new QPushButton(VelAccountUi::T("Chiudi", "Chiudi"));
  chiudi_->setObjectName("velChiudi");
  chiudi_->setAutoDefault(false);
  WAva::OnClick(chiudi_, [this] { close(); });
  importa_ = VelUi::PulsantePrincipale(VelAccountUi::T("Importa", "Importa"), {});
  importa_->setObjectName("velImporta");
  for (auto* p : {interrompi_, chiudi_, importa_}) b->addWidget(p, 0, Qt::AlignBottom);
  dock->addWidget(basso);
  // Progress bar.
  auto* fondo = new QWidget;
  auto* f = new QVBoxLayout(fondo);
  f->setContentsMargins(18, 0, 18, 0);
  f->setSpacing(6);
  barra_ = new QProgressBar;
  barra_->setObjectName("velBarra");
  // Thousandths, finer than percent, so a long copy still shows movement. Values given to the bar
  // must be on this scale, up to the 1000 that FineCopia writes.
  barra_->setRange(0, 1000);
  barra_->setFixedHeight(6);
  barra_->setTextVisible(false);
  barra_->hide();
  f->addWidget(barra_);
  dock->addWidget(fondo);

  auto* radice = new QVBoxLayout(this);
  radice->setContentsMargins(12, 12, 12, 12);
  radice->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo + QStringLiteral(" · Velastro")), contenuto));
}

QLabel* VelFinestraImporta::Nota(const QString& testo) {
  auto* l = VelUi::Testo(testo, 12.5, "VelTestoTenue");
  l->setWordWrap(true);
  return l;
}

QLabel* VelFinestraImporta::Etichetta(const QString& testo) {
  auto* l = VelUi::Testo(testo, 14, "VelTesto", 600);
  l->setContentsMargins(0, 8, 0, 0);
  return l;
}

// Creates combo_, sfoglia_ and avviso_, so a derived constructor has to call it before it connects
// combo_ and before a load can write to avviso_.
void VelFinestraImporta::Intestazione(const QString& etichetta, const char* nomeCombo, std::function<void()> sfoglia) {
  pila_->addWidget(Etichetta(etichetta));
  auto* riga = new QWidget;
  auto* r = new QHBoxLayout(riga);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(8);
  combo_ = new QComboBox;
  combo_->setObjectName(nomeCombo);
  combo_->setMinimumWidth(300);
  combo_->setMaximumWidth(560);
  sfoglia_ = new QPushButton(VelAccountUi::T("Sfoglia", "Sfoglia…"));
  sfoglia_->setObjectName("velSfoglia");
  sfoglia_->setAutoDefault(false);
  WAva::OnClick(sfoglia_, std::move(sfoglia));
  r->addWidget(combo_, 1);
  r->addWidget(sfoglia_);
  pila_->addWidget(riga);
  avviso_ = VelUi::Testo({}, 12.5, "VelTesto");
  avviso_->setObjectName("velAvviso");
  avviso_->setWordWrap(true);
  avviso_->hide();
  pila_->addWidget(avviso_);
}

// MostraProfilo and the Outlook window's Carica cast this widget's layout back to QVBoxLayout
// without a check, so the layout made here must stay of that type.
QWidget* VelFinestraImporta::Lista(const char* nome, int spaziatura) {
  auto* lista = new QWidget;
  lista->setObjectName(nome);
  auto* l = new QVBoxLayout(lista);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spaziatura);
  pila_->addWidget(lista);
  return lista;
}

// Callers must clear righe_ together with the list, because it holds bare pointers to the boxes
// deleted here.
void VelFinestraImporta::Svuota(QWidget* lista) {
  while (auto* voce = lista->layout()->takeAt(0)) {
    if (auto* w = voce->widget()) {
      // Out of sight and of searches at once; deleted when the loop comes back.
      w->hide();
      w->setObjectName({});
      w->deleteLater();
    }
    // takeAt hands over the layout item, which does not own its widget; the two are deleted
    // separately.
    delete voce;
  }
}

void VelFinestraImporta::Selettore(const QString& titolo, const QString& filtro,
                                   std::function<void(std::optional<std::string>)> fine) {
  auto* d = new QFileDialog(this, titolo);
  // An empty filter means that a folder is wanted, as for a Thunderbird profile; with a filter,
  // one existing file is asked for.
  if (filtro.isEmpty()) {
    d->setFileMode(QFileDialog::Directory);
    d->setOption(QFileDialog::ShowDirsOnly);
  } else {
    d->setFileMode(QFileDialog::ExistingFile);
    d->setNameFilter(filtro);
  }
  d->setAttribute(Qt::WA_DeleteOnClose);
  // finished comes on a cancel as well as on a choice, so `fine` hears of both, with no value for
  // a cancel.
  connect(d, &QFileDialog::finished, this, [d, fine = std::move(fine)](int r) {
    const auto scelti = d->selectedUrls();
    // A choice without a local path is ignored.
    if (r != QDialog::Accepted || scelti.isEmpty() || !scelti.front().isLocalFile()) return fine(std::nullopt);
    fine(scelti.front().toLocalFile().toStdString());
  });
  d->open();
}

void VelFinestraImporta::Ferma() {
  // A request, not a stop: the copy ends when it looks at its token, and its completion then calls
  // FineCopia.
  if (copia_) copia_->request_stop();
}

// A new stop source is made for the copy, since one that has been asked to stop stays so for good.
// The caller must end the copy through FineCopia or Fallito, or the window could not be closed.
std::stop_token VelFinestraImporta::InizioCopia() {
  copia_.emplace();
  interrompi_->show();
  barra_->show();
  barra_->setValue(0);
  return copia_->get_token();
}

void VelFinestraImporta::FineCopia(bool interrotta) {
  copia_.reset();
  interrompi_->hide();
  // A finished copy fills the bar even if its last report fell short; an interrupted one leaves it
  // where it stopped.
  if (!interrotta) barra_->setValue(1000);
}

void VelFinestraImporta::Avanzamento(const VelAvanzamentoTb& a) {
  // Rounded to the nearest step: a position of 499.6 sets 500, where a plain cast would give 499.
  barra_->setValue(static_cast<int>(std::lround(VelImportaTesti::Posizione(a.ByteFatti, a.ByteTotali))));
  MostraStato(VelImportaTesti::Avanzamento(a.Cartella, a.Importati, a.Restante));
}

// The returned function is called from inside the copy, so it touches no widget: it posts a copy
// of the report, and the window is updated when that call runs. The copy is needed because `a` is
// a reference that may be gone by then.
std::function<void(const VelAvanzamentoTb&)> VelFinestraImporta::Sink() {
  return [vivo = vita_.Vivo(), this](const VelAvanzamentoTb& a) {
    VelVitaUi::Posta(vivo, [this, a] { Avanzamento(a); });
  };
}

void VelFinestraImporta::MostraStato(const std::string& testo) { stato_->setText(VelQ(testo)); }

void VelFinestraImporta::Fallito(const std::exception_ptr& errore) {
  VelLog::Errore("eccezione in un lavoro in background", errore);
  // An error can also come before the copy starts, for example from the import of the address
  // books; then there is nothing to end. `true` keeps the bar from jumping to full.
  if (copia_) FineCopia(true);
  MostraStato(Testi::F(WTranslate::T("ImportazioneNonRiuscita", "Importazione non riuscita: {0}"),
                       ImportWindowMessaggio(errore)));
  importa_->setEnabled(true);
}

void VelFinestraImporta::closeEvent(QCloseEvent* e) {
  if (copia_) {
    // The copy stops at its next check; the window closes when the user asks again afterwards.
    copia_->request_stop();
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

// Escape reaches a QDialog through reject() and done(), so the check made in closeEvent is needed
// here too; without it the window would vanish in the middle of a copy.
void VelFinestraImporta::done(int r) {
  if (copia_) {
    copia_->request_stop();
    return;
  }
  QDialog::done(r);
}

// --- Thunderbird ---

ImportWindow::ImportWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker, VelAmbienteAccount ambiente)
    : VelFinestraImporta(proprietario, VelAccountUi::T("TitoloImporta", "Importa da Thunderbird"), 680, 520),
      posta_(posta), worker_(worker), ambiente_(std::move(ambiente)),
      importatore_(std::make_shared<VelImportaThunderbird>(posta)) {
  pila_->addWidget(Nota(VelAccountUi::T(
      "ImportaTbNota",
      "Scegli gli account di Thunderbird da portare in Velastro. Per ciascuno si apre la finestra dell'account, già "
      "compilata: basta la password (o «Accedi con Google»). Gli account IMAP ritrovano tutta la posta dal server.")));
  Intestazione(VelAccountUi::T("Profilo", "Profilo"), "velProfili", [this] { Sfoglia(); });
  pila_->addWidget(Etichetta(VelAccountUi::T("AccountDaImportare", "Account")));
  listaAccount_ = Lista("velAccount", 6);
  pila_->addWidget(Etichetta(VelAccountUi::T("CosaImportare", "Cosa importare")));
  solo_ = new QRadioButton(VelAccountUi::T("SoloConfigurazione", "Solo la configurazione degli account"));
  solo_->setObjectName("velSoloConfigurazione");
  solo_->setChecked(true);
  conPosta_ = new QRadioButton(VelAccountUi::T(
      "ConfigurazioneEPosta", "Configurazione e posta che c'è solo su questo computer (account POP3 e Cartelle locali)"));
  conPosta_->setObjectName("velConPosta");
  locali_ = new QCheckBox;
  locali_->setObjectName("velCartelleLocali");
  locali_->setContentsMargins(24, 0, 0, 0);
  locali_->hide();
  rubrica_ = new QCheckBox;
  rubrica_->setObjectName("velRubrica");
  rubrica_->hide();
  for (QWidget* w : std::initializer_list<QWidget*>{solo_, conPosta_, locali_, rubrica_}) pila_->addWidget(w);
  pila_->addStretch(1);

  connect(solo_, &QRadioButton::toggled, this, [this] { CosaCambiato(); });
  connect(conPosta_, &QRadioButton::toggled, this, [this] { CosaCambiato(); });
  connect(combo_, &QComboBox::currentIndexChanged, this, [this](int i) { Carica(i); });
  WAva::OnClick(importa_, [this] { Importa(); });
  // solo_ was ticked before the signals were connected, so the first state is set by hand.
  CosaCambiato();

  // The import steps reach the editor and the folder chooser through these two members. Whatever
  // is put in ApriEditor must call esito when it is finished, or Editor would not move on to the
  // next account.
  ApriEditor = [this](const VelAccountTb& a, std::function<void(bool)> esito) {
    AccountWindow::Apri(this, posta_, worker_, a, std::move(esito), ambiente_);
  };
  Scelta = [this](std::function<void(std::optional<std::string>)> fine) {
    Selettore(VelAccountUi::T("Profilo", "Profilo"), {}, std::move(fine));
  };
}

ImportWindow::~ImportWindow() = default;

ImportWindow* ImportWindow::Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker) {
  auto* w = new ImportWindow(proprietario, posta, worker);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->open();
  return w;
}

void ImportWindow::showEvent(QShowEvent* e) {
  VelFinestraImporta::showEvent(e);
  // A window can be shown more than once; searching again would replace the list and the choice
  // the user has made.
  if (!avviato_) {
    avviato_ = true;
    CercaProfili();
  }
}

void ImportWindow::CercaProfili() {
  // letture_ counts the reads under way. It goes up before a read is handed over and down first
  // thing in its completion, ahead of the early returns, so a failed or outdated read does not
  // leave it too high.
  ++letture_;
  sfondo_.Avvia<std::vector<VelProfiloTb>>(
      vita_, [](std::stop_token) { return VelImportaThunderbird::Profili(std::nullopt); },
      [this](VelEsitoUi<std::vector<VelProfiloTb>> e) {
        --letture_;
        if (e.Errore) return ProfiliNonLeggibili(e.Errore);
        MostraProfili(std::move(*e.Valore));
        if (profili_.empty()) {
          avviso_->setText(VelAccountUi::T(
              "NessunProfilo",
              "Nessun profilo di Thunderbird trovato su questo computer. Se la posta è altrove (un altro disco, una "
              "copia), scegli la cartella del profilo con «Sfoglia…»."));
          avviso_->show();
          importa_->setEnabled(false);
        }
      });
}

// A "profiles.ini" that cannot be read: the import's own text, and nothing to import.
void ImportWindow::ProfiliNonLeggibili(const std::exception_ptr& errore) {
  VelLog::Info("profili di Thunderbird non leggibili: " + ImportWindowMessaggio(errore));
  avviso_->setText(VelQ("⚠ profiles.ini: " + Testi::NotaNonLeggibile()));
  avviso_->show();
  importa_->setEnabled(false);
}

void ImportWindow::Sfoglia() {
  Scelta([this](std::optional<std::string> cartella) {
    if (!cartella) return;
    ++letture_;
    sfondo_.Avvia<std::vector<VelProfiloTb>>(
        vita_, [c = *cartella](std::stop_token) { return VelImportaThunderbird::Profili(c); },
        [this, c = *cartella](VelEsitoUi<std::vector<VelProfiloTb>> e) {
          --letture_;
          if (e.Errore) return ProfiliNonLeggibili(e.Errore);
          auto profili = std::move(*e.Valore);
          // A folder in which no profile is found is offered as a profile in itself, named after
          // its last part.
          if (profili.empty()) {
            VelProfiloTb p;
            p.Nome = std::filesystem::path(c).filename().string();
            // With a trailing separator filename() is empty: for "/dati/tb/" the parent path is
            // "/dati/tb", whose last part gives "tb".
            if (p.Nome.empty()) p.Nome = std::filesystem::path(c).parent_path().filename().string();
            p.Percorso = c;
            p.Predefinito = true;
            profili.push_back(p);
          }
          MostraProfili(std::move(profili));
        });
  });
}

void ImportWindow::MostraProfili(std::vector<VelProfiloTb> profili) {
  profili_ = std::move(profili);
  // clear() and addItem() change the current index by themselves; with signals on, Carica would
  // run while the list is half built.
  combo_->blockSignals(true);
  combo_->clear();
  for (const auto& p : profili_) {
    std::string t = p.Nome;
    if (p.Predefinito) t += "  (" + WTranslate::T("Predefinito", "predefinito") + ")";
    t += "  ·  " + p.Percorso;
    combo_->addItem(VelQ(t));
  }
  // The first addItem has already selected entry 0, and setting 0 again would emit nothing. Going
  // back to -1 makes the later setCurrentIndex(0) a real change, which is what calls Carica.
  combo_->setCurrentIndex(-1);
  combo_->blockSignals(false);
  if (!profili_.empty()) combo_->setCurrentIndex(0);  // loads it
}

// `dopo` runs after the profile has been shown, and not if the read failed or another profile was
// chosen.
void ImportWindow::Carica(int indice, std::function<void()> dopo) {
  if (indice < 0 || indice >= static_cast<int>(profili_.size())) return;
  // Copied, since profili_ may be replaced while the read is running.
  const VelProfiloTb profilo = profili_[static_cast<size_t>(indice)];
  percorso_ = profilo.Percorso;
  ++letture_;
  auto imp = importatore_;
  sfondo_.Avvia<LetturaProfilo>(
      vita_,
      [imp, p = profilo.Percorso](std::stop_token) {
        // Three reads in one job, so the window changes once, with data taken together.
        LetturaProfilo l;
        l.Account = imp->Account(p);
        l.Locali = VelImportaThunderbird::CartelleLocali(p);
        l.Rubriche = imp->Rubriche(p);
        return l;
      },
      [this, profilo, dopo = std::move(dopo)](VelEsitoUi<LetturaProfilo> e) {
        --letture_;
        if (percorso_ != profilo.Percorso) return;  // another profile was chosen meanwhile
        if (e.Errore) return VelLog::Errore("eccezione in un lavoro in background", e.Errore);
        MostraProfilo(profilo, *e.Valore);
        if (dopo) dopo();
      });
}

void ImportWindow::MostraProfilo(const VelProfiloTb& profilo, const LetturaProfilo& l) {
  if (profilo.InUso) {
    avviso_->setText(QStringLiteral("⚠ ") +
                     VelAccountUi::T("ThunderbirdAperto", "Thunderbird è aperto: chiudilo prima di importare, così le "
                                                        "cartelle non cambiano durante la lettura."));
    avviso_->show();
  } else {
    avviso_->clear();
    avviso_->hide();
  }
  auto* lista = static_cast<QVBoxLayout*>(listaAccount_->layout());
  Svuota(listaAccount_);
  righe_.clear();
  for (const auto& a : l.Account) {
    // The box has no text of its own; two labels lie in a layout inside it, and the left margin of
    // 24 keeps them clear of the tick.
    auto* box = new QCheckBox;
    box->setObjectName("velRigaAccount");
    auto* contenuto = new QVBoxLayout(box);
    contenuto->setContentsMargins(24, 0, 0, 0);
    contenuto->setSpacing(0);
    auto* prima = VelUi::Testo(VelQ(a.Nome.empty() ? a.Indirizzo : a.Nome + " <" + a.Indirizzo + ">"), 13.5, "VelTesto");
    prima->setWordWrap(true);
    const std::string nota = VelImportaTesti::NotaAccountTb(a.GiaPresente, a.Imap());
    auto* seconda = Nota(VelQ(WAscii::Maiuscolo(a.Tipo) + " · " + a.Server + " · " + nota));
    contenuto->addWidget(prima);
    contenuto->addWidget(seconda);
    // QCheckBox works out its size from its own text and ignores the layout inside, so the height
    // of the two labels is imposed here.
    box->setMinimumHeight(contenuto->sizeHint().height());
    // A new account starts ticked. One already in Velastro starts unticked, and if it is IMAP it
    // cannot be ticked at all, since its mail comes from the server; a present account of another
    // type can still be ticked to bring in its mail.
    box->setChecked(!a.GiaPresente);
    box->setEnabled(!(a.GiaPresente && a.Imap()));
    if (a.GiaPresente) box->setToolTip(VelQ(nota));
    lista->addWidget(box);
    righe_.emplace_back(box, a);
  }
  if (l.Account.empty()) lista->addWidget(Nota(QStringLiteral("—")));
  const auto [byte, cartelle] = l.Locali;
  locali_->setVisible(cartelle > 0);
  locali_->setChecked(cartelle > 0);
  locali_->setText(VelQ(Testi::F(WTranslate::P("CartelleLocaliTb", cartelle, "Cartelle locali di Thunderbird ({0} cartella, {1})",
                                               "Cartelle locali di Thunderbird ({0} cartelle, {1})", Testi::N0(cartelle)),
                                 Testi::N0(cartelle), VelAllegati::Dimensione(byte))));
  locali_->setEnabled(conPosta_->isChecked());
  rubriche_ = l.Rubriche;
  int64_t contatti = 0;
  // Kept apart from the total: a chosen address book with no contacts still shows the box. Two
  // chosen books of 120 and 30 contacts give 150.
  bool qualcuna = false;
  for (const auto& r : rubriche_)
    if (r.Scelta) {
      contatti += r.Contatti;
      qualcuna = true;
    }
  rubrica_->setVisible(qualcuna);
  rubrica_->setChecked(qualcuna);
  rubrica_->setText(VelQ(WTranslate::P("ImportaRubricaTb", contatti, "La rubrica ({0} contatto)", "La rubrica ({0} contatti)",
                                       Testi::N0(contatti))));
  // Importa switches the button off, and after a completed import this line switches it back on,
  // through the reload made by Concludi.
  importa_->setEnabled(true);
}

void ImportWindow::CosaCambiato() { locali_->setEnabled(conPosta_->isChecked()); }

void ImportWindow::Importa() {
  // importando_ covers the time when no copy exists yet, while address books are imported and
  // editors are open.
  if (!percorso_ || Copiando() || importando_) return;
  auto scelta = std::make_shared<VelSceltaTb>();
  std::vector<VelAccountTb> postaDi;
  // Ticked accounts go two ways: new ones to scelta->Account, where each will get an editor, and
  // those already present to postaDi, for their mail alone.
  for (const auto& [box, a] : righe_) {
    if (!box->isChecked()) continue;
    (a.GiaPresente ? postaDi : scelta->Account).push_back(a);
  }
  scelta->PostaDi = std::move(postaDi);
  scelta->ConPosta = conPosta_->isChecked();
  // isHidden() tells whether the box itself was hidden. isVisible() would also be false whenever
  // the window around it is not on screen.
  scelta->CartelleLocali = !locali_->isHidden() && locali_->isChecked();
  scelta->Rubrica = !rubrica_->isHidden() && rubrica_->isChecked();
  importa_->setEnabled(false);
  importando_ = true;
  // Result lines gathered along the chain. The steps run one after another in separate callbacks,
  // so they share the vector through the pointer.
  auto righe = std::make_shared<std::vector<std::string>>();
  auto mostra = [this, righe] {
    std::string t;
    for (const auto& r : *righe) t += (t.empty() ? "" : "\n") + r;
    MostraStato(t);
  };
  // The account count is read when this is called, after the address books, and is the starting
  // value that Editor compares with.
  auto account = [this, scelta, righe] { Editor(scelta, 0, 0, static_cast<int>(posta_.Account().size()), righe); };
  if (!scelta->Rubrica) return account();
  std::vector<std::string> file;
  for (const auto& r : rubriche_)
    if (r.Scelta) file.push_back(r.File);
  auto imp = importatore_;
  sfondo_.Avvia<std::pair<int32_t, int32_t>>(
      vita_, [imp, p = *percorso_, file](std::stop_token) { return imp->ImportaRubriche(p, file); },
      [this, righe, mostra, account](VelEsitoUi<std::pair<int32_t, int32_t>> e) {
        if (e.Errore) return FallitoImporta(e.Errore);
        std::string t = WTranslate::T("ContattiImportati",
                                      "Contatti importati: {0:N0} nuovi, {1:N0} uniti a contatti già presenti.");
        // The marks here carry a format, {0:N0}, and are replaced whole, as text. With 12 new and
        // 3 merged contacts the Italian line reads "Contatti importati: 12 nuovi, 3 uniti a
        // contatti già presenti." A translation without a mark is left alone.
        const auto metti = [&t](std::string_view s, const std::string& v) {
          const size_t p = t.find(s);
          if (p != std::string::npos) t.replace(p, s.size(), v);
        };
        metti("{1:N0}", Testi::N0(e.Valore->second));
        metti("{0:N0}", Testi::N0(e.Valore->first));
        righe->push_back(t);
        mostra();
        account();
      });
}

// Handles account i and calls itself for i + 1, so one editor is open at a time. aggiunti is the
// number added so far, prima the engine's account count before this editor. Starting from 2
// accounts with three editors, saved, cancelled and saved, the count goes 3, 3, 4 and aggiunti 1,
// 1, 2.
void ImportWindow::Editor(std::shared_ptr<VelSceltaTb> scelta, size_t i, int aggiunti, int prima,
                          std::shared_ptr<std::vector<std::string>> righe) {
  // Reached at once when no new account was ticked; the line about added accounts is then left
  // out.
  if (i >= scelta->Account.size()) {
    if (!scelta->Account.empty())
      righe->push_back(Testi::F(WTranslate::T("EsitoAccountAggiunti", "Account aggiunti: {0}."), aggiunti));
    return DopoAccount(scelta, righe);
  }
  ApriEditor(scelta->Account[i], [this, vivo = vita_.Vivo(), scelta, i, aggiunti, prima, righe](bool) {
    // Counted by the engine's list, as the editor may close without saving.
    const int dopo = static_cast<int>(posta_.Account().size());
    const int nuovi = aggiunti + (dopo > prima ? 1 : 0);
    // Posted, not called directly, so the closing editor finishes its callback before the next one
    // opens.
    VelVitaUi::Posta(vivo, [this, scelta, i, nuovi, dopo, righe] { Editor(scelta, i + 1, nuovi, dopo, righe); });
  });
}

void ImportWindow::DopoAccount(std::shared_ptr<VelSceltaTb> scelta, std::shared_ptr<std::vector<std::string>> righe) {
  auto imp = importatore_;
  const std::string profilo = *percorso_;
  using Cartelle = std::pair<std::vector<std::string>, std::vector<std::string>>;
  sfondo_.Avvia<Cartelle>(
      vita_,
      [imp, profilo, scelta](std::stop_token) {
        return Cartelle{imp->CartelleDaCopiare(profilo, *scelta), imp->CartelleDaRileggere(profilo, *scelta)};
      },
      [this, righe, profilo, imp](VelEsitoUi<Cartelle> e) {
        if (e.Errore) return FallitoImporta(e.Errore);
        auto [copiare, rileggere] = std::move(*e.Valore);
        // InizioCopia is skipped when there is nothing to copy, so no stop button appears and the
        // window can still be closed.
        if (copiare.empty()) return Concludi(righe);
        const std::stop_token token = InizioCopia();
        auto sink = Sink();
        // The stop button acts through `token`, which belongs to copia_; the token offered by
        // sfondo_ is left unnamed and unused.
        sfondo_.Avvia<VelEsitoTb>(
            vita_,
            [imp, profilo, copiare = std::move(copiare), rileggere = std::move(rileggere), sink,
             token](std::stop_token) {
              // The installer waits for a copy being made.
              VelLavoriInCorso::Biglietto biglietto(
                  WTranslate::T("LavoroImportazione", "la copia dell'importazione"));
              return imp->Importa(profilo, copiare, sink, token, rileggere);
            },
            [this, righe](VelEsitoUi<VelEsitoTb> esito) {
              if (esito.Errore) return FallitoImporta(esito.Errore);
              FineCopia(esito.Valore->Interrotto);
              righe->push_back(esito.Valore->ToString());
              Concludi(righe);
            });
      });
}

void ImportWindow::Concludi(std::shared_ptr<std::vector<std::string>> righe) {
  importando_ = false;
  auto mostra = [this, righe] {
    std::string t;
    for (const auto& r : *righe) t += (t.empty() ? "" : "\n") + r;
    MostraStato(t);
  };
  mostra();
  // Reads the profile again, so the rows are rebuilt after the import, and shows the result once
  // more when that is done.
  Carica(combo_->currentIndex(), mostra);
}

void ImportWindow::FallitoImporta(const std::exception_ptr& errore) {
  // Has to be cleared as well as the button enabled by Fallito; otherwise a press would come back
  // at once from Importa's guard.
  importando_ = false;
  Fallito(errore);
}

// --- Outlook ---

OutlookWindow::OutlookWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                             std::optional<std::string> percorso)
    : VelFinestraImporta(proprietario, VelAccountUi::T("TitoloImportaOutlook", "Importa da Outlook"), 760, 560),
      posta_(posta), worker_(worker), importatore_(std::make_shared<VelImportaOutlook>(posta)),
      offerto_(std::move(percorso)) {
  pila_->addWidget(Nota(VelAccountUi::T(
      "ImportaOutlookNota",
      "La posta arriva nell'archivio sotto «Outlook», con le stesse cartelle, i flag letto/contrassegnato e subito "
      "cercabile; i contatti vanno nella rubrica di Velastro. Il file di Outlook non viene modificato. Si può "
      "interrompere: la volta dopo riprende da dove era rimasta, senza doppioni.")));
  Intestazione(VelAccountUi::T("FileOutlook", "File di dati di Outlook (.pst)"), "velFile", [this] { Sfoglia(); });
  pila_->addWidget(Etichetta(VelAccountUi::T("CartelleDaImportare", "Cartelle da importare")));
  listaCartelle_ = Lista("velCartelle", 2);
  pila_->addStretch(1);
  connect(combo_, &QComboBox::currentIndexChanged, this, [this](int i) { Carica(i); });
  WAva::OnClick(importa_, [this] { Importa(); });
  Scelta = [this](std::function<void(std::optional<std::string>)> fine) {
    Selettore(VelAccountUi::T("FileOutlook", "File di dati di Outlook (.pst)"),
              VelAccountUi::T("FiltroPst", "File di dati di Outlook") + QStringLiteral(" (*.pst *.ost)"), std::move(fine));
  };
}

OutlookWindow::~OutlookWindow() = default;

OutlookWindow* OutlookWindow::Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                                   std::optional<std::string> percorso) {
  auto* w = new OutlookWindow(proprietario, posta, worker, std::move(percorso));
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->open();
  return w;
}

void OutlookWindow::showEvent(QShowEvent* e) {
  VelFinestraImporta::showEvent(e);
  if (!avviato_) {
    avviato_ = true;
    File();
  }
}

void OutlookWindow::File() {
  ++letture_;
  sfondo_.Avvia<std::vector<VelFilePst>>(
      vita_,
      [cartella = CartellaRicerca, offerto = offerto_](std::stop_token) {
        auto file = VelImportaOutlook::FileTrovati(cartella);
        // The file the window was opened with is put at the head of the list when the search did
        // not find it.
        if (offerto) {
          bool presente = false;
          for (const auto& f : file) presente = presente || f.Percorso == *offerto;
          if (!presente) file.insert(file.begin(), VelImportaOutlook::Descrivi(*offerto));
        }
        return file;
      },
      [this](VelEsitoUi<std::vector<VelFilePst>> e) {
        --letture_;
        if (e.Errore) return VelLog::Errore("eccezione in un lavoro in background", e.Errore);
        file_ = std::move(*e.Valore);
        Mostra();
        if (file_.empty()) {
          avviso_->setText(VelAccountUi::T(
              "NessunFilePst",
              "Nessun file di Outlook trovato nelle cartelle consuete. Se hai un file .pst (anche copiato da un altro "
              "computer), sceglilo con «Sfoglia…»."));
          avviso_->show();
          importa_->setEnabled(false);
          return;
        }
        int scelto = 0;
        for (size_t i = 0; i < file_.size(); ++i)
          if (offerto_ && file_[i].Percorso == *offerto_) {
            scelto = static_cast<int>(i);
            break;
          }
        // Mostra left the index at -1, so this is a change even for entry 0 and starts Carica.
        combo_->setCurrentIndex(scelto);
      });
}

// Leaves nothing selected: the caller picks the entry, and with it starts the read.
void OutlookWindow::Mostra() {
  combo_->blockSignals(true);
  combo_->clear();
  // Name, size and path each isolated: in Arabic the line reads from the right, name first.
  for (const auto& f : file_)
    combo_->addItem(VelQ(velisola::Isola(f.Nome) + "  ·  " + velisola::Isola(VelAllegati::Dimensione(f.Byte)) +
                         "  ·  " + velisola::Isola(f.Percorso)));
  combo_->setCurrentIndex(-1);
  combo_->blockSignals(false);
}

void OutlookWindow::Sfoglia() {
  Scelta([this](std::optional<std::string> percorso) {
    if (!percorso) return;
    ++letture_;
    sfondo_.Avvia<VelFilePst>(
        vita_, [p = *percorso](std::stop_token) { return VelImportaOutlook::Descrivi(p); },
        [this](VelEsitoUi<VelFilePst> e) {
          --letture_;
          if (e.Errore) return VelLog::Errore("eccezione in un lavoro in background", e.Errore);
          // An entry with the same path is taken out first, so a file chosen twice appears once,
          // at the top, with its fresh description.
          std::erase_if(file_, [&](const VelFilePst& f) { return f.Percorso == e.Valore->Percorso; });
          file_.insert(file_.begin(), *e.Valore);
          avviso_->clear();
          avviso_->hide();
          Mostra();
          combo_->setCurrentIndex(0);
        });
  });
}

void OutlookWindow::Carica(int indice) {
  if (indice < 0 || indice >= static_cast<int>(file_.size())) return;
  const VelFilePst file = file_[static_cast<size_t>(indice)];
  percorso_ = file.Percorso;
  // The rows go before the read starts, so a press on importa_ in the meantime finds no ticked
  // folder and does nothing.
  Svuota(listaCartelle_);
  righe_.clear();
  avviso_->clear();
  avviso_->hide();
  MostraStato({});
  // Aperto was filled in when the file was described and is not checked again here: choosing the
  // same entry once more repeats the warning, even if Outlook has been closed since.
  if (file.Aperto) {
    avviso_->setText(QStringLiteral("⚠ ") + VelAccountUi::T("OutlookAperto", "Outlook sta usando questo file: chiudi "
                                                                            "Outlook e riapri questa finestra."));
    avviso_->show();
    importa_->setEnabled(false);
    return;
  }
  ++letture_;
  auto imp = importatore_;
  VelSulWorker<VelContenutoPst>(
      worker_, 0, vita_, {}, [imp, p = file.Percorso](std::stop_token) { return imp->Contenuto(p); },
      [this, p = file.Percorso](VelEsitoUi<VelContenutoPst> e) {
        --letture_;
        if (percorso_ != p) return;  // another file was chosen meanwhile: its result and error are dropped
        if (e.Errore) {
          try {
            std::rethrow_exception(e.Errore);
          } catch (const WErrore& x) {
            const auto tipo = x.Tipo();
            // These three kinds concern the file itself, so the user reads the reason in avviso_.
            // Other failures fall out of the try block and go to the log.
            if (tipo == WTipoErrore::DatiNonValidi || tipo == WTipoErrore::IO || tipo == WTipoErrore::AccessoNegato) {
              avviso_->setText(QStringLiteral("⚠ ") + VelQ(Testi::F(Testi::FilePstNonLeggibile(), x.Messaggio())));
              avviso_->show();
              importa_->setEnabled(false);
              return;
            }
          } catch (...) {
          }
          importa_->setEnabled(false);
          return VelLog::Errore("eccezione in un lavoro in background", e.Errore);
        }
        auto* l = static_cast<QVBoxLayout*>(listaCartelle_->layout());
        bool importabile = false;
        for (const auto& c : e.Valore->Cartelle) {
          auto* box = new QCheckBox(VelQ(VelImportaTesti::RigaCartellaPst(c.Percorso, c.Elementi, c.Nota)));
          box->setObjectName("velRigaCartella");
          box->setChecked(c.Scelta);
          const bool si = VelImportaTesti::Importabile(c.Tipo, c.Elementi);
          box->setEnabled(si);
          importabile = importabile || si;
          l->addWidget(box);
          righe_.emplace_back(box, c);
        }
        if (e.Valore->Cartelle.empty()) l->addWidget(Nota(QStringLiteral("—")));
        importa_->setEnabled(importabile);
      });
}

void OutlookWindow::Importa() {
  if (!percorso_ || Copiando()) return;
  std::vector<uint32_t> nid;
  for (const auto& [box, c] : righe_)
    if (box->isChecked()) nid.push_back(c.Nid);
  if (nid.empty()) return;
  const std::stop_token token = InizioCopia();
  importa_->setEnabled(false);
  // The boxes are locked for the time of the copy. They come back one by one after an error, and
  // are built anew by Carica after a success.
  for (const auto& [box, c] : righe_) box->setEnabled(false);
  auto imp = importatore_;
  auto sink = Sink();
  sfondo_.Avvia<VelEsitoTb>(
      vita_,
      [imp, p = *percorso_, nid, sink, token](std::stop_token) {
        VelLavoriInCorso::Biglietto biglietto(WTranslate::T("LavoroImportazione", "la copia dell'importazione"));
        return imp->Importa(p, nid, sink, token);
      },
      [this, p = *percorso_](VelEsitoUi<VelEsitoTb> e) {
        if (e.Errore) {
          Fallito(e.Errore);
          // Uses the rule from Carica instead of enabling every box, which would open up folders
          // that cannot be imported.
          for (const auto& [box, c] : righe_) box->setEnabled(VelImportaTesti::Importabile(c.Tipo, c.Elementi));
          return;
        }
        FineCopia(e.Valore->Interrotto);
        const std::string sommario = e.Valore->ToString();
        // The file is searched by path because Sfoglia may have changed its position in file_
        // during the copy.
        for (size_t i = 0; i < file_.size(); ++i)
          if (file_[i].Percorso == p) {
            Carica(static_cast<int>(i));
            break;
          }
        // Has to follow Carica, which blanks the status line as it starts; the summary would be
        // lost the other way round.
        MostraStato(sommario);
      });
}
