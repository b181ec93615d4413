// The folder tree of the main window: refresh, deferral under open menus, the folder and account
// menus with their commands.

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
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/principale/VelModelloCartelle.h"

namespace mainwindowcartelle_detail {

std::string SenzaPuntini(std::string s) {
  while (s.size() >= 3 && s.compare(s.size() - 3, 3, "…") == 0) s.resize(s.size() - 3);
  return s;
}


// The fields of a row that outlive a tree refresh.
struct NodoCopia {
  std::string Percorso, Nome;
  int32_t Totale = 0, NonLette = 0;
  std::optional<std::string> IdAccount;
};

}  // namespace mainwindowcartelle_detail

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
  const std::optional<std::string> obiettivo =
      cartellaAperta_ ? cartellaAperta_ : VelModelloCartelle::PrimaInbox(modelloCartelle_->Righe());
  const VelCartellaVista* trovato =
      obiettivo ? VelModelloCartelle::Trova(modelloCartelle_->Righe(), *obiettivo) : nullptr;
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

void MainWindow::MenuCartella(const QPoint& punto) {
  using namespace mainwindowcartelle_detail;
  const VelCartellaVista* n = modelloCartelle_->Riga(albero_->indexAt(punto));
  auto posta = App::Posta;
  if (!n || !posta) return;
  // Saved searches and the snoozed mail have menus of their own.
  if (!n->Percorso.empty() && n->Percorso.front() == '\x01') return;
  const NodoCopia nodo{n->Percorso, n->Nome, n->Totale, n->NonLette, n->IdAccount};
  auto* menu = Segui(new QMenu(this));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setMinimumWidth(200);
  QPointer<MainWindow> io(this);

  if (nodo.IdAccount) {
    const std::string id = *nodo.IdAccount;
    const auto [posizione, quanti] = posta->PosizioneAccount(id);
    auto* su = menu->addAction(VelQ(WTranslate::T("SpostaSu", "Sposta su")), [posta, id] { posta->SpostaAccount(id, -1); });
    su->setEnabled(posizione > 0);
    auto* giu = menu->addAction(VelQ(WTranslate::T("SpostaGiu", "Sposta giù")), [posta, id] { posta->SpostaAccount(id, +1); });
    giu->setEnabled(posizione >= 0 && posizione < quanti - 1);
    menu->addSeparator();
    menu->addAction(VelQ(WTranslate::T("ImpostazioniAccount", "Impostazioni dell'account…")), [io] {
      if (io && Finestre.Impostazioni) Finestre.Impostazioni(io, "Account");
    });
    menu->popup(albero_->viewport()->mapToGlobal(punto));
    return;
  }

  const std::string percorso = nodo.Percorso;
  auto* lette = menu->addAction(VelQ(WTranslate::T("SegnaTutteLette", "Segna tutte come lette")), [io, posta, percorso] {
    if (!io) return;
    VelDopo(
        App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->SegnaCartellaLetta(percorso); },
        [io](int32_t) {
          if (io) io->timerAzioni_.start();
        },
        [](std::exception_ptr e) { VelLog::Errore("segna tutte come lette", e); }, {}, "segna tutte come lette");
  });
  lette->setEnabled(nodo.NonLette > 0);

  const auto tipo = posta->Svuotabile(percorso);
  if (static_cast<int>(tipo) == 1 || static_cast<int>(tipo) == 2) {
    const std::string voce = static_cast<int>(tipo) == 2 ? WTranslate::T("SvuotaSpam", "Svuota posta indesiderata")
                                                         : WTranslate::T("SvuotaCestino", "Svuota cestino");
    auto* svuota = menu->addAction(VelQ(voce), [io, posta, percorso, voce, nome = nodo.Nome] {
      if (!io) return;
      VelDopo(
          App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->MailDirette(percorso); },
          [io, posta, percorso, voce, nome](int32_t quante) {
            if (!io || quante == 0) return;
            const std::string testo = VelFormato(WTranslate::T("SvuotaTesto", "Eliminare definitivamente le {0} mail di «{1}»? "
                                                                  "Non si può annullare."), {std::to_string(quante), nome});
            VelConferma::Mostra(io, voce, testo, WTranslate::T("Svuota", "Svuota"), [io, posta, percorso](bool si) {
              if (!si || !io) return;
              VelDopo(
                  App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->SvuotaCartella(percorso); },
                  [io](int32_t) {
                    if (io) io->timerAzioni_.start();
                  },
                  [](std::exception_ptr e) { VelLog::Errore("svuota cartella", e); });
            });
          },
          [](std::exception_ptr e) { VelLog::Errore("svuota cartella", e); });
    });
    svuota->setEnabled(nodo.Totale > 0);
  }

  menu->addAction(VelQ(WTranslate::T("ApplicaRegole", "Applica le regole")), [io, posta, percorso, nome = nodo.Nome] {
    if (!io) return;
    io->Stato(VelQ(WTranslate::T("RegoleInCorso", "Applico le regole…")));
    auto regole = App::Settings().Regole();
    VelDopo(
        App::Worker(), 0, io,
        [posta, percorso, regole](std::stop_token) { return posta->ApplicaRegoleACartella(percorso, regole); },
        [io](int32_t quante) {
          if (!io) return;
          io->Stato(VelQ(WTranslate::T("RegoleApplicate", "Regole applicate: {0} mail"))
                        .replace(QStringLiteral("{0}"), QLocale().toString(quante)));
          io->AggiornaCartelle(true);
        },
        [](std::exception_ptr e) { VelLog::Errore("regole", e); }, {}, "regole su " + nome);
  });

  menu->addSeparator();
  menu->addAction(VelQ(WTranslate::T("NuovaCartella", "Nuova cartella…")), [io, posta, percorso] {
    if (!io) return;
    VelDomanda::Chiedi(
        io, SenzaPuntini(WTranslate::T("NuovaCartella", "Nuova cartella…")),
        WTranslate::T("NomeCartella", "Nome della cartella"), "", WTranslate::T("Crea", "Crea"),
        [io, posta, percorso](const std::string& nome, VelDomanda::Risposta risposta) {
          VelDopo(
              App::Worker(), 0, io,
              [posta, percorso, nome](std::stop_token st) { return posta->CreaCartellaAsync(percorso, nome, st); },
              [risposta](std::optional<std::string> errore) { risposta(errore); },
              [risposta](std::exception_ptr e) {
                VelLog::Errore("nuova cartella", e);
                risposta(WTranslate::T("ErroreImprevisto", "Operazione non riuscita."));
              });
        },
        [](std::optional<std::string>) {});
  });
  menu->addSeparator();
  const bool protetta = posta->CartellaProtetta(percorso);
  auto* rinomina = menu->addAction(VelQ(WTranslate::T("RinominaCartella", "Rinomina…")), [io, posta, percorso, nome = nodo.Nome] {
    if (!io) return;
    VelDomanda::Chiedi(
        io, WTranslate::T("Rinomina", "Rinomina"), WTranslate::T("NomeCartella", "Nome della cartella"), nome,
        WTranslate::T("Rinomina", "Rinomina"),
        [io, posta, percorso](const std::string& nuovo, VelDomanda::Risposta risposta) {
          VelDopo(
              App::Worker(), 0, io,
              [posta, percorso, nuovo](std::stop_token st) { return posta->RinominaCartellaAsync(percorso, nuovo, st); },
              [risposta](std::optional<std::string> errore) { risposta(errore); },
              [risposta](std::exception_ptr e) {
                VelLog::Errore("rinomina cartella", e);
                risposta(WTranslate::T("ErroreImprevisto", "Operazione non riuscita."));
              });
        },
        [io, percorso](std::optional<std::string> accettato) {
          if (io && accettato && io->cartellaAperta_ == percorso) io->cartellaAperta_.reset();
        });
  });
  rinomina->setEnabled(!protetta);
  auto* elimina = menu->addAction(VelQ(WTranslate::T("EliminaCartella", "Elimina cartella…")), [io, posta, percorso, nome = nodo.Nome] {
    if (!io) return;
    VelDopo(
        App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->MailInCartella(percorso); },
        [io, posta, percorso, nome](int32_t quante) {
          if (!io) return;
          const std::string testo = VelFormato(WTranslate::T("EliminaCartellaTesto",
                                                 "La cartella «{0}» verrà eliminata, anche dal server, con tutto "
                                                 "quello che contiene ({1} messaggi). Continuare?"), {nome, std::to_string(quante)});
          VelConferma::Mostra(
              io, SenzaPuntini(WTranslate::T("EliminaCartella", "Elimina cartella…")), testo,
              WTranslate::T("Elimina", "Elimina"), [io, posta, percorso](bool si) {
                if (!si || !io) return;
                VelDopo(
                    App::Worker(), 0, io,
                    [posta, percorso](std::stop_token st) { return posta->EliminaCartellaAsync(percorso, st); },
                    [io, percorso](std::optional<std::string> errore) {
                      if (!io) return;
                      if (errore) {
                        VelConferma::Mostra(io, WTranslate::T("CartellaNonEliminata", "Cartella non eliminata"),
                                            *errore, std::nullopt, [](bool) {});
                        return;
                      }
                      if (io->cartellaAperta_ && (*io->cartellaAperta_ == percorso ||
                                                  io->cartellaAperta_->rfind(percorso + "/", 0) == 0))
                        io->cartellaAperta_.reset();
                    },
                    [](std::exception_ptr e) { VelLog::Errore("elimina cartella", e); });
              });
        },
        [](std::exception_ptr e) { VelLog::Errore("elimina cartella", e); });
  });
  elimina->setEnabled(!protetta);
  VociFeedNews(menu, *n);  // feed and newsgroup entries

  const std::string primo = percorso.substr(0, percorso.find('/'));
  if (!posta->ArchivioLocale(primo)) {
    auto* usa = menu->addMenu(VelQ(WTranslate::T("UsaCome", "Usa come")));
    const auto effettivo = posta->UsoEffettivo(percorso);
    const bool aMano = posta->UsoSceltoAMano(percorso);
    const std::pair<const char*, WTesto> usi[] = {
        {"\\Sent", WTesto{"UsoPostaInviata", "Posta inviata"}},
        {"\\Drafts", WTesto{"UsoBozze", "Bozze"}},
        {"\\Trash", WTesto{"UsoCestino", "Cestino"}},
        {"\\Junk", WTesto{"UsoPostaIndesiderata", "Posta indesiderata"}},
        {nullptr, WTesto{"UsoAutomatico", "Automatico (come dice il server)"}}};
    auto* gruppo = new QActionGroup(usa);
    for (auto& [uso, testo] : usi) {
      std::optional<std::string> valore = uso ? std::optional<std::string>(uso) : std::nullopt;
      auto* a = usa->addAction(VelTq(testo.Chiave, testo.Italiano), [io, posta, percorso, valore] {
        if (!io) return;
        VelDopo(
            App::Worker(), 0, io, [posta, percorso, valore](std::stop_token) { posta->ScegliCartellaSpeciale(percorso, valore); },
            [] {}, [](std::exception_ptr e) { VelLog::Errore("usa come", e); });
      });
      a->setCheckable(true);
      gruppo->addAction(a);
      if (uso ? (aMano && effettivo && WAscii::Uguali(*effettivo, uso)) : !aMano) a->setChecked(true);
    }
  } else {
    menu->addSeparator();
    menu->addAction(VelQ(WTranslate::T("RimuoviArchivio", "Rimuovi l'archivio importato…")), [io, posta, primo] {
      if (!io) return;
      VelDopo(
          App::Worker(), 0, io, [posta, primo](std::stop_token) { return posta->MailInArchivioLocale(primo); },
          [io, posta, primo](int32_t quante) {
            if (!io) return;
            const std::string testo = VelFormato(WTranslate::T("RimuoviArchivioTesto",
                                                   "Togliere da Velastro l'archivio «{0}» con le sue {1} mail? Gli "
                                                   "originali restano nell'altro programma e potrai importare di "
                                                   "nuovo."), {primo, std::to_string(quante)});
            VelConferma::Mostra(io, SenzaPuntini(WTranslate::T("RimuoviArchivio", "Rimuovi l'archivio importato…")),
                                testo, WTranslate::T("RimuoviArchivioOk", "Rimuovi"), [io, posta, primo](bool si) {
                                  if (!si || !io) return;
                                  if (io->cartellaAperta_ && (*io->cartellaAperta_ == primo ||
                                                              io->cartellaAperta_->rfind(primo + "/", 0) == 0))
                                    io->cartellaAperta_.reset();
                                  VelDopo(
                                      App::Worker(), 0, io,
                                      [posta, primo](std::stop_token st) {
                                        return posta->RimuoviArchivioLocaleAsync(primo, st);
                                      },
                                      [](int32_t) {}, [](std::exception_ptr e) { VelLog::Errore("rimuovi archivio", e); });
                                });
          },
          [](std::exception_ptr e) { VelLog::Errore("rimuovi archivio", e); });
    });
  }
  menu->popup(albero_->viewport()->mapToGlobal(punto));
}
