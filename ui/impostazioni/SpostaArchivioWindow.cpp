/*
 * Carries out a move of the mail archive on a worker thread while a fixed-width window shows its
 * progress. The first show event queues Avvia, which starts the thread; progress values and the
 * final result come back as callbacks posted through VelPosterUi, and the last of these runs
 * Finito. Finito joins the thread, records the new folder in the settings, drops the booking,
 * hands the outcome to the main window and closes this one. The worker works on copies and touches
 * no widget itself. inCorso_, avviato_ and esito_ together decide whether closeEvent lets the
 * window go.
 */
#include "ui/impostazioni/SpostaArchivioWindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "import/backup/VelSpostaArchivio.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelGiriRegole.h"
#include "ui/logica/VelImpostazioniRegole.h"

SpostaArchivioWindow::SpostaArchivioWindow(VelSpostamento spostamento, Opzioni opzioni)
    : QWidget(nullptr), spostamento_(std::move(spostamento)), o_(std::move(opzioni)) {
  // Posted callbacks may outlive the window. Each holds this shared pointer, and the QPointer
  // inside turns null once the widget is destroyed, so a late callback does nothing.
  vivo_ = std::make_shared<QPointer<SpostaArchivioWindow>>(this);
  // Empty options get their defaults here. Settings has none: Finito dereferences it after a
  // successful move, so the caller must supply it.
  if (o_.CartellaDati.empty()) o_.CartellaDati = VelPaths::CartellaDatiPredefinita();
  if (o_.FileSettings.empty()) o_.FileSettings = (std::filesystem::path(VelPaths::CartellaConfig()) / "settings.json").string();
  if (!o_.Esegui)
    o_.Esegui = [](const VelSpostamento& s, const VelProgressoByte& p) { return VelSpostaArchivio::Esegui(s, p); };

  const QString titolo = VelQ(WTranslate::T("TitoloSpostamento", "Cartella della posta") + " · Velastro");
  setWindowTitle(titolo);
  setWindowIcon(VelUi::Icona());
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  auto* corpo = new QWidget;
  auto* v = new QVBoxLayout(corpo);
  v->setContentsMargins(18, 4, 18, 18);
  v->setSpacing(14);
  auto* testo = VelUi::Testo(VelQ(WTranslate::T("SpostamentoInCorso", "Sposto la posta nella cartella nuova…") + "\n" +
                                  spostamento_.A.value_or("")),
                             13, "VelTesto");
  testo->setObjectName("velTestoSpostamento");
  testo->setWordWrap(true);
  v->addWidget(testo);
  barra_ = new QProgressBar;
  barra_->setObjectName("velBarraSpostamento");
  barra_->setRange(0, 1000);
  barra_->setValue(0);
  barra_->setTextVisible(false);
  barra_->setFixedHeight(6);
  v->addWidget(barra_);
  // Shown when the user tries to close the window during the move.
  avviso_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  avviso_->setObjectName("velAvvisoSpostamento");
  avviso_->setWordWrap(true);
  avviso_->hide();
  v->addWidget(avviso_);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
  setFixedWidth(520);
  Adatta();
}

void SpostaArchivioWindow::Adatta() {
  // Polished first, so that the sizes are those the window shows.
  ensurePolished();
  layout()->invalidate();
  layout()->activate();
  // Wrapped labels need a height that depends on the width. The 520 must match the setFixedWidth
  // call in the constructor, or the text is measured for another width.
  setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(520) : sizeHint().height());
}

// Destroying a std::thread that is still joinable terminates the program. Finito has normally
// joined it already.
SpostaArchivioWindow::~SpostaArchivioWindow() {
  // The move is never left half-way: the window waits for it.
  if (filo_.joinable()) filo_.join();
}

void SpostaArchivioWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A window can receive several show events, but the move must start once: assigning a new thread
  // to filo_ while the old one is joinable would terminate the program.
  if (avviato_) return;
  avviato_ = true;
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  // Queued so that the show event returns before the move starts.
  QTimer::singleShot(0, this, [this] { Avvia(); });
}

void SpostaArchivioWindow::closeEvent(QCloseEvent* e) {
  // The second test covers the gap between showEvent and Avvia, when avviato_ is true but inCorso_
  // is still false.
  if (inCorso_ || (avviato_ && esito_.empty())) {
    avviso_->setText(VelQ(WTranslate::T("SpostamentoNonChiudere",
                                        "Lo spostamento è in corso e non si può interrompere: la finestra si chiude da sola "
                                        "appena la posta è al suo posto.")));
    if (!avviso_->isVisible()) {
      avviso_->show();
      Adatta();
    }
    e->ignore();
    return;
  }
  QWidget::closeEvent(e);
}

void SpostaArchivioWindow::Avvia() {
  inCorso_ = true;
  auto vivo = vivo_;
  // Starting at -1 lets the first value through even when it is 0. If three reports in a row all
  // give 412, only the first is posted.
  auto progresso = [vivo, ultimo = -1](int64_t fatti, int64_t totali) mutable {
    // Posted only when the bar moves: the mover reports after every file.
    const int valore = VelImpostazioniRegole::Avanzamento(fatti, totali);
    if (valore == ultimo) return;
    ultimo = valore;
    VelPosterUi::Posta(
        [vivo, valore] {
          if (*vivo) (*vivo)->barra_->setValue(valore);
        },
        0);
  };
  // The mover and the move are captured by value, so the thread reads no member of the window. No
  // exception may leave this function, as that would terminate the program; an empty errore means
  // success.
  filo_ = std::thread([vivo, progresso, esegui = o_.Esegui, spostamento = spostamento_] {
    std::optional<std::string> errore;
    try {
      // The installer waits for the archive being moved.
      VelLavoriInCorso::Biglietto biglietto(WTranslate::T("LavoroSpostamento", "lo spostamento dell'archivio"));
      errore = esegui(spostamento, progresso);
    } catch (const std::exception& x) {
      // A failure the mover did not turn into a text: the archive stays where the mover left it.
      VelLog::Info(std::string("spostamento dell'archivio non riuscito: ") + x.what());
      errore = x.what();
    } catch (...) {
      errore = std::string("errore sconosciuto");
    }
    VelPosterUi::Posta(
        [vivo, errore] {
          if (*vivo) (*vivo)->Finito(errore);
        },
        0);
  });
}

void SpostaArchivioWindow::Finito(std::optional<std::string> errore) {
  // Posting this call was the thread's last step, so the join hardly waits.
  if (filo_.joinable()) filo_.join();
  const std::string da = spostamento_.Da.value_or(""), a = spostamento_.A.value_or("");
  bool tieniPrenotazione = false;
  if (!errore) {
    // The settings name the new folder before the booking goes: a start killed in between finds
    // the booking, sees the archive already in place and completes it.
    try {
      o_.Settings->ImpostaCartellaArchivio(a);
      o_.Settings->Salva(o_.FileSettings);
      esito_ = Testi::F(WTranslate::T("SpostamentoFatto", "Posta spostata in {0}."), a);
    } catch (const std::exception& x) {
      VelLog::Info(std::string("impostazioni non salvate dopo lo spostamento: ") + x.what());
      // The saved file may still name the old folder, so the booking must survive for the next
      // start to finish the job.
      tieniPrenotazione = true;
      esito_ = "!" + Testi::F(WTranslate::T("SpostamentoNonSalvato",
                                            "La posta è stata spostata in {0}, ma le impostazioni non si sono potute "
                                            "salvare: al prossimo avvio Velastro completa lo spostamento."),
                              a);
    }
  } else {
    esito_ = "!" + Testi::F(WTranslate::T("SpostamentoNonRiuscito", "Spostamento non riuscito: {0}\n\nLa posta è rimasta in {1}."),
                            *errore, da);
  }
  // A failed move also loses its booking, so the next start does not find it again.
  if (!tieniPrenotazione) {
    try {
      VelSpostaArchivio::Annulla(o_.CartellaDati);
    } catch (const std::exception& x) {
      VelLog::Info(std::string("prenotazione dello spostamento non tolta: ") + x.what());
    }
  }
  // Must come before close(): closeEvent refuses while inCorso_ is true or esito_ is empty.
  inCorso_ = false;
  if (!errore) barra_->setValue(1000);
  // The main window first, then this one closes: the application always keeps a window.
  if (o_.ApriPrincipale) o_.ApriPrincipale(esito_);
  close();
}
