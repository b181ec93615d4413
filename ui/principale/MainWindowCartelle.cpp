// The folder tree of the main window: refresh and deferral under open menus (the folder and account
// menus are in MainWindowMenu.cpp).

#include <QActionGroup>
#include <QMenu>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeView>

#include "engine/core/VelOperazione.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/logica/VelComandiRegole.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/principale/VelModelloCartelle.h"

void MainWindow::AggiornaCartelle(bool riapri, std::function<void()> fatto) {
  auto posta = App::Posta;
  if (!posta) {
    if (fatto) fatto();
    return;
  }
  if (menuAperti_ > 0) {
    rinviato_ = true;
    riapriRinviato_ = riapri || riapriRinviato_;
    if (fatto) fatto();
    return;
  }
  // Latest wins: a slower, older refresh never replaces the rows of a newer one.
  std::stop_source sorgente = ultimoAlbero_.Nuova();
  auto fonte = Prova.Albero;
  auto ricerche = App::Settings().RicercheSalvate();
  auto finito = std::make_shared<std::function<void()>>(std::move(fatto));
  VelDopo(
      App::Worker(), 1, this,
      [posta, fonte, ricerche, sorgente](std::stop_token) {
        const std::stop_token st = sorgente.get_token();
        return fonte ? fonte(st) : posta->CartelleERicerche(ricerche, st);
      },
      [this, sorgente, riapri, finito](std::vector<VelCartellaVista> righe) {
        if (!ultimoAlbero_.Attuale(sorgente)) {
          if (*finito) (*finito)();
          return;
        }
        AlberoPronto(std::move(righe), riapri, std::move(*finito));
      },
      [this, sorgente, finito](std::exception_ptr e) {
        // The old rows stay; a stale or cancelled refresh ends quietly.
        if (ultimoAlbero_.Attuale(sorgente)) VelLog::Errore("albero delle cartelle", e);
        if (*finito) (*finito)();
      },
      {}, "albero delle cartelle");
}

void MainWindow::AlberoPronto(std::vector<VelCartellaVista> righe, bool riapri, std::function<void()> fatto) {
  if (menuAperti_ > 0) {
    rinviato_ = true;
    riapriRinviato_ = riapri || riapriRinviato_;
    if (fatto) fatto();
    return;
  }
  if (righe.empty()) {
    ospiteAlbero_->setCurrentWidget(vuoto_);
    if (fatto) fatto();
    return;
  }
  if (!rimettiPosizione_) posizioneAlbero_ = albero_->verticalScrollBar()->value();
  rimettiPosizione_ = true;
  ospiteAlbero_->setCurrentWidget(albero_);
  {
    VelOperazione::Ambito op("albero delle cartelle");
    guardiaAlbero_ = true;
    modelloCartelle_->Imposta(std::move(righe));
    albero_->expandAll();
    guardiaAlbero_ = false;
  }
  const bool nessunaAperta = !cartellaAperta_.has_value();
  std::optional<std::string> obiettivo =
      cartellaAperta_ ? cartellaAperta_ : VelModelloCartelle::PrimaInbox(modelloCartelle_->Righe());
  const VelCartellaVista* trovato =
      obiettivo ? VelModelloCartelle::Trova(modelloCartelle_->Righe(), *obiettivo) : nullptr;
  if (!trovato && cartellaAperta_ && !cartellaAperta_->starts_with('\x01')) {
    // The open folder left the tree: renamed (with it or above it), or deleted or removed on the
    // server. A rename is followed; otherwise the first INBOX opens, so no stale rows stay listed.
    // (A saved search that went away keeps its results shown, as a plain search.)
    if (rinominaInCorso_ && VelComandiRegole::Dentro(*cartellaAperta_, rinominaInCorso_->first)) {
      // Until the tree has the new path (a pass may still be making it), the rows stay as they are;
      // the rename's end refreshes again.
      cartellaAperta_ =
          VelComandiRegole::DopoRinomina(*cartellaAperta_, rinominaInCorso_->first, rinominaInCorso_->second);
      obiettivo = cartellaAperta_;
      trovato = VelModelloCartelle::Trova(modelloCartelle_->Righe(), *obiettivo);
      if (!trovato) {
        if (fatto) fatto();
        return;
      }
    }
    if (!trovato) trovato = VelModelloCartelle::Trova(modelloCartelle_->Righe(), *obiettivo);
    if (!trovato) {
      obiettivo = VelModelloCartelle::PrimaInbox(modelloCartelle_->Righe());
      trovato = obiettivo ? VelModelloCartelle::Trova(modelloCartelle_->Righe(), *obiettivo) : nullptr;
    }
  }
  if (trovato) {
    // Selected without opening through the handler: the refresh opens it once below.
    guardiaAlbero_ = true;
    albero_->selectionModel()->setCurrentIndex(modelloCartelle_->IndiceDi(trovato),
                                               QItemSelectionModel::ClearAndSelect);
    guardiaAlbero_ = false;
  }
  QPointer<MainWindow> io(this);
  VelPosterUi::Posta(
      [io] {
        if (!io) return;
        io->albero_->verticalScrollBar()->setValue(io->posizioneAlbero_);
        io->rimettiPosizione_ = false;
      },
      0);
  if (trovato) {
    // Without reopening the same folder's rows are reloaded quietly all the same, so that counts and
    // flags follow; the load keeps selection, scroll and focus.
    (void)riapri;
    (void)nessunaAperta;
    ApriCartella(*trovato, std::move(fatto));
    return;
  }
  if (fatto) fatto();
}

void MainWindow::DopoRinomina() {
  if (!rinominaInCorso_) return;
  const auto rinomina = std::move(*rinominaInCorso_);
  rinominaInCorso_.reset();
  // The open folder takes its new path if no refresh gave it yet; this refresh opens it there.
  if (cartellaAperta_ && VelComandiRegole::Dentro(*cartellaAperta_, rinomina.first))
    cartellaAperta_ = VelComandiRegole::DopoRinomina(*cartellaAperta_, rinomina.first, rinomina.second);
  AggiornaCartelle(true);
}

void MainWindow::SelezioneAlbero() {
  if (guardiaAlbero_) return;
  const VelCartellaVista* n = modelloCartelle_->Riga(albero_->currentIndex());
  if (n && !n->Radice) ApriCartella(*n);
}

QMenu* MainWindow::Segui(QMenu* menu) {
  QObject::connect(menu, &QMenu::aboutToShow, [this] { MenuAperto(); });
  QObject::connect(menu, &QMenu::aboutToHide, [this] {
    // After the triggered action has run: a refresh never takes the row from under the command.
    QPointer<MainWindow> io(this);
    VelPosterUi::Posta(
        [io] {
          if (io) io->MenuChiuso();
        },
        0);
  });
  return menu;
}

void MainWindow::MenuAperto() { ++menuAperti_; }

void MainWindow::MenuChiuso() {
  menuAperti_ = menuAperti_ <= 1 ? 0 : menuAperti_ - 1;
  if (menuAperti_ == 0 && rinviato_) {
    const bool riapri = riapriRinviato_;
    rinviato_ = false;
    riapriRinviato_ = false;
    AggiornaCartelle(riapri);
  }
}

std::vector<const VelCartellaVista*> MainWindow::CartelleAccount(const std::string& radice) const {
  std::vector<const VelCartellaVista*> r;
  for (auto& top : modelloCartelle_->Righe()) {
    if (top.Percorso != radice) continue;
    std::vector<const VelCartellaVista*> pila;
    for (auto it = top.Figli.rbegin(); it != top.Figli.rend(); ++it) pila.push_back(&*it);
    while (!pila.empty()) {
      const VelCartellaVista* n = pila.back();
      pila.pop_back();
      r.push_back(n);
      for (auto it = n->Figli.rbegin(); it != n->Figli.rend(); ++it) pila.push_back(&*it);
    }
  }
  return r;
}
