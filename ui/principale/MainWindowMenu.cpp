// The main window's context menus: the message list's menu with its label, move and agenda
// submenus, the folder and account menus of the tree with the folder operations, and the menu of
// a saved search.

#include <QActionGroup>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTreeView>

#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "mail/archive/WFolderName.h"
#include "ui/kit/VelColoriEtichette.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelUi.h"
#include "ui/logica/VelComandiRegole.h"
#include "ui/logica/VelTasti.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/principale/VelModelloCartelle.h"

// Two kinds of menu are handled here. The message list's menu is built up front and its entries
// are kept in voci_; whenever it is about to show, PreparaMenuElenco refills its move and label
// submenus and sets what is enabled from the current selection. The tree's menus are made afresh
// for each request by MenuPerCartella, which branches on the row: saved search, account or folder.
// Folder entries copy the path and names they need, run the engine's work through VelDopo on
// App::Worker and come back to the window through a QPointer. CostruisciMenuElenco has to run
// before PreparaMenuElenco, which reads voci_.
struct MainWindow::VociElenco {
  QAction* Apri = nullptr;
  QAction* Rispondi = nullptr;
  QAction* RispondiTutti = nullptr;
  QAction* Inoltra = nullptr;
  QMenu* Agenda = nullptr;
  QAction* Letto = nullptr;
  QAction* NonLetto = nullptr;
  QMenu* Etichette = nullptr;
  QMenu* Sposta = nullptr;
  QAction* SalvaEml = nullptr;
  QAction* Elimina = nullptr;
  QAction* Annulla = nullptr;
};

namespace mainwindowmenu_detail {

// A menu entry's text with the gesture shown at its right.
QString ConGesto(const QString& testo, const std::optional<VelGesto>& gesto) {
  if (!gesto) return testo;
  // QMenu draws what follows a tab in the right-hand shortcut column. It is display only: no
  // shortcut is registered here, so the key itself has to be handled elsewhere.
  return testo + QStringLiteral("\t") + VelQ(VelTasti::Testo(*gesto));
}

// Draws the round dot of a label's colour. 24 device pixels at ratio 2 make 12 by 12 logical
// units, and a corner radius of 6, half the side, turns the rounded rectangle into a full circle.
QIcon Pallino(const std::string& colore) {
  QPixmap p(24, 24);
  // Set before the painter opens, so that the drawing below is in logical units: the 12 by 12
  // rectangle then covers the whole pixmap.
  p.setDevicePixelRatio(2.0);
  // A new QPixmap holds undefined pixels; without this fill the corners around the dot could show
  // garbage.
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(Qt::NoPen);
  g.setBrush(VelColoriEtichette::Pennelli(colore).Pieno);
  g.drawRoundedRect(QRectF(0, 0, 12, 12), 6, 6);
  return QIcon(p);
}

// Failure path shared by the tree's operations: the exception goes to the log under the
// operation's name and nothing is shown. Callers with a dialog waiting, such as new folder and
// rename, must still answer it themselves.
void Errore(std::string_view cosa, std::exception_ptr e) { VelLog::Errore(cosa, e); }

// The fields of a tree row that outlive a tree refresh.
struct NodoMenu {
  // Mostrato is the name used in the questions put to the user: the full name where the row has
  // one, otherwise the same as Nome.
  std::string Percorso, Nome, Mostrato;
  int32_t Totale = 0, NonLette = 0;
  // Set for an account's row. Its presence alone makes MenuPerCartella build the account menu
  // instead of the folder menu.
  std::optional<std::string> IdAccount;
};

}  // namespace mainwindowmenu_detail

// Creates the entries once and leaves the label and move submenus empty for PreparaMenuElenco to
// fill. No entry captures a message: each one calls a window method that works on the selection at
// the moment of the click.
void MainWindow::CostruisciMenuElenco() {
  using namespace mainwindowmenu_detail;
  menuElenco_ = Segui(new QMenu(this));
  menuElenco_->setMinimumWidth(240);
  // Must exist before the menu can open, because the aboutToShow handler dereferences it.
  voci_ = std::make_shared<VociElenco>();
  auto& v = *voci_;
  // Becomes null when the window is destroyed, so an entry triggered after that does nothing.
  QPointer<MainWindow> io(this);
  v.Apri = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("Apri", "Apri")), VelTasti::Apri), [io] {
    if (io) io->ApriSelezionata();
  });
  v.Apri->setObjectName("velApri");
  menuElenco_->addSeparator();
  v.Rispondi = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("Rispondi", "Rispondi")), VelTasti::Rispondi), [io] {
    // The number picks the kind of message to write: 1 answers the sender, 2 answers everyone, 3
    // forwards.
    if (io) io->ScriviSuSelezionata(1);
  });
  v.RispondiTutti = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("RispondiTutti", "Rispondi a tutti")), VelTasti::RispondiTutti), [io] {
    if (io) io->ScriviSuSelezionata(2);
  });
  v.Inoltra = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("Inoltra", "Inoltra")), VelTasti::Inoltra), [io] {
    if (io) io->ScriviSuSelezionata(3);
  });
  v.Agenda = menuElenco_->addMenu(VelQ(WTranslate::T("MettiInAgenda", "Metti in agenda")));
  v.Agenda->addAction(VelQ(WTranslate::T("AgendaRispondereMenu", "Rispondere a questa mail")), [io] {
    // The number tells the two agenda entries apart: 0 for a mail to answer, 1 for a mail to look
    // at again.
    if (io) io->AgendaDaElenco(0);
  });
  v.Agenda->addAction(VelQ(WTranslate::T("AgendaRivedereMenu", "Rivedere questa mail")), [io] {
    if (io) io->AgendaDaElenco(1);
  });
  menuElenco_->addSeparator();
  v.Letto = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("SegnaLetto", "Segna come letto")), VelTasti::Letto), [io] {
    if (io) io->SegnaLetto(VelComandiRegole::IdDi(io->Selezionate()), true);
  });
  v.NonLetto = menuElenco_->addAction(VelQ(WTranslate::T("SegnaNonLetto", "Segna come non letto")), [io] {
    if (io) io->SegnaLetto(VelComandiRegole::IdDi(io->Selezionate()), false);
  });
  v.Etichette = menuElenco_->addMenu(VelQ(WTranslate::T("MenuEtichetta", "Etichetta")));
  menuElenco_->addSeparator();
  v.Sposta = menuElenco_->addMenu(VelQ(WTranslate::T("SpostaIn", "Sposta in")));
  v.SalvaEml = menuElenco_->addAction(VelQ(WTranslate::T("SalvaComeEml", "Salva come .eml…")), [io] {
    if (io) io->SalvaEmlSelezionate();
  });
  menuElenco_->addSeparator();
  v.Elimina = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("Elimina", "Elimina")), VelTasti::Elimina), [io] {
    if (io) io->EliminaSelezionate();
  });
  menuElenco_->addSeparator();
  v.Annulla = menuElenco_->addAction(ConGesto(VelQ(WTranslate::T("AnnullaComando", "Annulla")), VelTasti::Annulla), [io] {
    if (io) io->Annulla();
  });
  // The menu object is reused, so its state is worked out at each opening; otherwise it would show
  // the selection and the undo text of an earlier moment.
  QObject::connect(menuElenco_, &QMenu::aboutToShow, [this] { PreparaMenuElenco(); });
  QObject::connect(elenco_, &QWidget::customContextMenuRequested, [this](const QPoint& p) {
    // For a scroll area the requested point is in viewport coordinates, hence the mapping through
    // viewport() and not through the list itself.
    menuElenco_->popup(elenco_->viewport()->mapToGlobal(p));
  });
}

// Brings the reused menu in line with the present selection, open folder and undoable command. The
// rules of what is enabled sit in VelComandiRegole::StatoMenuElenco; this method gathers its
// inputs and applies the answer.
void MainWindow::PreparaMenuElenco() {
  using namespace mainwindowmenu_detail;
  auto& v = *voci_;
  const auto sel = Selezionate();
  auto posta = App::Posta;
  // Empty both when there is no engine and when there is nothing to undo; in either case the undo
  // entry keeps its plain text.
  const std::optional<std::string> annullabile = posta ? posta->DaAnnullare() : std::nullopt;

  // Destinations from the previous opening are dropped first, or they would pile up. clear() also
  // deletes the actions that belong to this menu alone.
  v.Sposta->clear();
  // With no folder open, or a virtual one, there is no account whose folders could be offered, so
  // the submenu stays empty and is counted as such below.
  if (cartellaAperta_ && !VelComandiRegole::Virtuale(*cartellaAperta_)) {
    QPointer<MainWindow> io(this);
    for (const VelCartellaVista* c : CartelleAccount(VelComandiRegole::Radice(*cartellaAperta_))) {
      // The open folder is not offered as a destination of its own mail.
      if (c->Percorso == *cartellaAperta_) continue;
      // A copy of the path goes into the entry, which therefore does not depend on how long the
      // tree's row lives.
      const std::string percorso = c->Percorso;
      v.Sposta->addAction(VelQ(c->NomeCompleto.empty() ? c->Nome : c->NomeCompleto), [io, percorso] {
        if (io) io->SpostaSelezionate(percorso);
      });
    }
  }
  // Runs after the loop because the number of destinations is one of its inputs: an account with
  // four folders, one of them open, passes 3.
  const auto stato = VelComandiRegole::StatoMenuElenco(sel, annullabile.has_value(), App::Calendario != nullptr,
                                                       static_cast<size_t>(v.Sposta->actions().size()));
  v.Annulla->setEnabled(stato.Annulla);
  // With an undoable command described as X the entry reads "Annulla: X". The gesture is added
  // afterwards, so that it stays behind the tab.
  const QString annulla = VelQ(WTranslate::T("AnnullaComando", "Annulla")) +
                          (annullabile ? QStringLiteral(": ") + VelQ(*annullabile) : QString());
  v.Annulla->setText(ConGesto(annulla, VelTasti::Annulla));
  v.Letto->setEnabled(stato.SegnaLetto);
  v.NonLetto->setEnabled(stato.SegnaNonLetto);
  v.Elimina->setEnabled(stato.Elimina);
  v.SalvaEml->setEnabled(stato.SalvaEml);
  for (QAction* a : {v.Rispondi, v.RispondiTutti, v.Inoltra}) a->setEnabled(stato.Rispondi);
  // Opening takes exactly one message: none selected, or two, disables it.
  v.Apri->setEnabled(sel.size() == 1);
  v.Agenda->setEnabled(stato.Agenda);
  v.Etichette->setEnabled(stato.Etichetta);
  RiempiMenuEtichette(v.Etichette, sel);
  v.Sposta->setEnabled(stato.SpostaIn);
}

// Rebuilds the label submenu from the settings, so labels added or renamed since the last opening
// appear. The rows passed in decide only the ticks and the last entries' state; a click acts on
// the selection of that moment.
void MainWindow::RiempiMenuEtichette(QMenu* menu, const std::vector<RigaMessaggio>& righe) {
  using namespace mainwindowmenu_detail;
  menu->clear();
  QPointer<MainWindow> io(this);
  const auto etichette = App::Settings().Etichette();
  for (size_t i = 0; i < etichette.size(); ++i) {
    const VelEtichetta e = etichette[i];
    std::optional<VelGesto> gesto;
    // Labels that have a digit show it as their gesture. The key is found by counting from N0, so
    // digit 3 gives the key three places after it; this relies on the digit keys being consecutive
    // in VelChiave. Labels without a digit show no gesture.
    if (const auto cifra = VelComandiRegole::CifraDi(i))
      gesto = VelGesto{static_cast<VelChiave>(static_cast<int32_t>(VelChiave::N0) + *cifra), VelModNessuno};
    auto* a = menu->addAction(Pallino(e.Colore), ConGesto(VelQ(VelEtichettario::Nome(e)), gesto), [io, e] {
      if (io) io->EtichettaSelezionate(e);
    });
    a->setCheckable(true);
    // The tick is looked up by the label's key, not by its displayed name.
    a->setChecked(VelComandiRegole::Spuntata(righe, e.Chiave));
  }
  menu->addSeparator();
  auto* nessuna = menu->addAction(ConGesto(VelQ(WTranslate::T("NessunaEtichetta", "Nessuna etichetta")), VelTasti::NessunaEtichetta), [io] {
    if (io) io->TogliEtichetteSelezionate();
  });
  nessuna->setEnabled(VelComandiRegole::QualcheEtichetta(righe));
  menu->addAction(VelQ(WTranslate::T("GestisciEtichette", "Gestisci le etichette…")), [io] {
    // Finestre.Impostazioni is a hook that may be unset, in which case the entry does nothing. The
    // second argument names the page to open.
    if (io && Finestre.Impostazioni) Finestre.Impostazioni(io, "Etichette");
  });
}

// Answers a right click in the tree. A click on the empty area below the rows finds no row and
// opens nothing.
void MainWindow::MenuCartella(const QPoint& punto) {
  const VelCartellaVista* n = modelloCartelle_->Riga(albero_->indexAt(punto));
  if (!n || !App::Posta) return;
  (void)MenuPerCartella(*n, albero_->viewport()->mapToGlobal(punto));
}

// Builds the menu of one tree row and returns it. With mostra false it is built but not popped up,
// so a caller can use the entries without a visible menu. The result is null without an engine,
// and also for virtual rows, whose menu MenuRicerca creates and shows by itself.
QMenu* MainWindow::MenuPerCartella(const VelCartellaVista& n, const QPoint& globale, bool mostra) {
  using namespace mainwindowmenu_detail;
  auto posta = App::Posta;
  if (!posta) return nullptr;
  if (VelComandiRegole::Virtuale(n.Percorso)) {
    MenuRicerca(n, globale);
    return nullptr;
  }
  const NodoMenu nodo{n.Percorso, n.Nome, n.NomeCompleto.empty() ? n.Nome : n.NomeCompleto, n.Totale, n.NonLette,
                      n.IdAccount};
  auto* menu = Segui(new QMenu(this));
  // One menu is made per request; Qt deletes it when it closes, so the returned pointer must not
  // be kept beyond that.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setMinimumWidth(200);
  QPointer<MainWindow> io(this);
  // Capturing by reference is fine here, because the lambda is called only before this method
  // returns.
  auto mostraMenu = [&] {
    if (mostra) menu->popup(globale);
    return menu;
  };

  // An account's row gets its own short menu and returns early; none of the folder entries below
  // apply to it.
  if (nodo.IdAccount) {
    const std::string id = *nodo.IdAccount;
    // The step is relative to the present position: -1 moves the account one place up, +1 one
    // place down.
    auto* su = menu->addAction(VelQ(WTranslate::T("SpostaSu", "Sposta su")), [posta, id] { posta->SpostaAccount(id, -1); });
    auto* giu = menu->addAction(VelQ(WTranslate::T("SpostaGiu", "Sposta giù")), [posta, id] { posta->SpostaAccount(id, +1); });
    // The arrows are worked out again when the menu shows, since the order of the accounts may
    // have changed after it was built. Without an engine the position is -1 of 0.
    QObject::connect(menu, &QMenu::aboutToShow, [su, giu, id] {
      auto p = App::Posta;
      const auto [posizione, quanti] = p ? p->PosizioneAccount(id) : std::pair<int, int>{-1, 0};
      const auto [alto, basso] = VelComandiRegole::FrecceAccount(posizione, quanti);
      su->setEnabled(alto);
      giu->setEnabled(basso);
    });
    {
      // The same computation is done at once, so that a menu returned without being shown already
      // has the right arrows.
      const auto [posizione, quanti] = posta->PosizioneAccount(id);
      const auto [alto, basso] = VelComandiRegole::FrecceAccount(posizione, quanti);
      su->setEnabled(alto);
      giu->setEnabled(basso);
    }
    menu->addSeparator();
    menu->addAction(VelQ(WTranslate::T("ImpostazioniAccount", "Impostazioni dell'account…")), [io] {
      if (io && Finestre.Impostazioni) Finestre.Impostazioni(io, "Account");
    });
    return mostraMenu();
  }

  const std::string percorso = nodo.Percorso;
  const bool archivio = posta->ArchivioLocale(percorso);
  bool regoleAttive = false;
  // One active rule is enough: off, off, on gives true, while an empty list or rules that are all
  // off leave it false.
  for (auto& r : App::Settings().Regole()) regoleAttive = regoleAttive || r.Attiva;
  // Everything the folder menu enables or leaves out is decided here from one reading of the
  // folder. The entries below only read stato, which is not refreshed while the menu is open.
  const auto stato = VelComandiRegole::StatoMenuCartella(nodo.Totale, nodo.NonLette,
                                                         static_cast<int>(posta->Svuotabile(percorso)), regoleAttive,
                                                         posta->CartellaProtetta(percorso), archivio,
                                                         posta->AccountDi(percorso) != nullptr);

  auto* lette = menu->addAction(VelQ(WTranslate::T("SegnaTutteLette", "Segna tutte come lette")), [io, posta, percorso] {
    if (!io) return;
    // The command's number is taken at the click, before the work is queued, and reaches
    // DopoCambio only when at least one mail was marked. A folder with nothing unread causes no
    // follow-up.
    const uint64_t comando = io->NuovoComando();
    VelDopo(
        App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->SegnaCartellaLetta(percorso); },
        [io, comando](int32_t quante) {
          if (io && quante > 0) io->DopoCambio(comando);
        },
        [io](std::exception_ptr e) {
          if (io) io->CambioFallito("segna tutte come lette", e);
        },
        {}, "segna tutte come lette");
  });
  lette->setEnabled(stato.SegnaTutte);

  // 0 leaves the entry out altogether, 2 gives the wording for junk mail and other values the
  // wording for the bin. Whether the entry is enabled is a separate flag.
  if (stato.Svuota != 0) {
    const std::string voce = stato.Svuota == 2 ? WTranslate::T("SvuotaSpam", "Svuota posta indesiderata")
                                               : WTranslate::T("SvuotaCestino", "Svuota cestino");
    // Three steps in a chain: count the mail on the worker, ask with that count, then empty. The
    // window may go away between them, so io is tested again at each return.
    auto* svuota = menu->addAction(VelQ(voce), [io, posta, percorso, voce, mostrato = nodo.Mostrato] {
      if (!io) return;
      VelDopo(
          App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->MailDirette(percorso); },
          [io, posta, percorso, voce, mostrato](int32_t quante) {
            // Nothing to delete, so no question is asked.
            if (!io || quante == 0) return;
            // P picks the singular or plural text and fills {0} with its last argument; passing
            // "{0}" puts the placeholder back, for VelFormato to fill together with {1}. In an
            // Italian locale 12000 mails give "le 12.000 mail di «…»", and 1 gives the text
            // without a number.
            const std::string testo =
                VelFormato(WTranslate::P("SvuotaTesto", quante, "Eliminare definitivamente l'unica mail di «{1}»? Non si può annullare.",
                                     "Eliminare definitivamente le {0} mail di «{1}»? Non si può annullare.", "{0}"),
                       {QLocale().toString(quante).toStdString(), mostrato});
            VelConferma::Mostra(io, voce, testo, WTranslate::T("Svuota", "Svuota"), [io, posta, percorso](bool si) {
              if (!si || !io) return;
              // The irreversible step, reached only after a yes. DopoCambio then runs whatever the
              // count returned.
              VelDopo(
                  App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->SvuotaCartella(percorso); },
                  [io](int32_t) {
                    if (io) io->DopoCambio();
                  },
                  [io](std::exception_ptr e) {
                    if (io) io->CambioFallito("svuota cartella", e);
                  });
            });
          },
          [](std::exception_ptr e) { Errore("svuota cartella", e); });
    });
    svuota->setEnabled(stato.SvuotaAttivo);
  }

  auto* regole = menu->addAction(VelQ(WTranslate::T("ApplicaRegole", "Applica le regole")), [io, posta, percorso, nome = nodo.Nome] {
    if (!io) return;
    io->Stato(VelQ(WTranslate::T("RegoleInCorso", "Applico le regole…")));
    // The worker gets its own copy of the rules, so editing them in the settings during the run
    // does not touch the list it is reading.
    auto copia = App::Settings().Regole();
    VelDopo(
        App::Worker(), 0, io,
        [posta, percorso, copia](std::stop_token) { return posta->ApplicaRegoleACartella(percorso, copia); },
        [io](int32_t quante) {
          if (!io) return;
          io->Stato(VelQ(WTranslate::P("RegoleApplicate", quante, "Regole applicate: {0} mail", "Regole applicate: {0} mail",
                                        QLocale().toString(quante).toStdString())));
          // With 0 mails changed only the status line is updated; the tree and the list stay as
          // they are.
          if (quante > 0) {
            io->AggiornaCartelle(true);
            // What the rules changed reaches the server like any other change of the list.
            io->DopoCambio();
          }
        },
        [](std::exception_ptr e) { Errore("regole", e); }, {}, "regole su " + nome);
  });
  regole->setEnabled(stato.Regole);
  // A feed's or a newsgroup's own entries.
  VociFeedNews(menu, n);

  menu->addSeparator();
  auto* nuova = menu->addAction(VelQ(WTranslate::T("NuovaCartella", "Nuova cartella…")), [io, posta, percorso] {
    if (!io) return;
    // The creation itself runs as the dialog's check of the name. risposta receives the error
    // text, or nothing when the folder was created, so a refused name can be corrected in place;
    // the closing callback has nothing left to do.
    VelDomanda::Chiedi(
        io, VelComandiRegole::SenzaPuntini(WTranslate::T("NuovaCartella", "Nuova cartella…")),
        WTranslate::T("NomeCartella", "Nome della cartella"), "", WTranslate::T("Crea", "Crea"),
        [io, posta, percorso](const std::string& nome, VelDomanda::Risposta risposta) {
          VelDopo(
              App::Worker(), 0, io,
              [posta, percorso, nome](std::stop_token st) { return posta->CreaCartellaAsync(percorso, nome, st); },
              [risposta](std::optional<std::string> errore) { risposta(errore); },
              [risposta](std::exception_ptr e) {
                Errore("nuova cartella", e);
                // The dialog is waiting for an answer, so an exception must produce one too; the
                // details go to the log and the user reads a general text.
                risposta(WTranslate::T("ErroreImprevisto", "Operazione non riuscita."));
              });
        },
        [](std::optional<std::string>) {});
  });
  nuova->setEnabled(stato.NuovaCartella);
  menu->addSeparator();
  // Same pattern as the new folder: the rename runs inside the dialog's check and its error text
  // goes back there. The present name is offered as the starting text.
  auto* rinomina = menu->addAction(VelQ(WTranslate::T("RinominaCartella", "Rinomina…")), [io, posta, percorso, nome = nodo.Nome] {
    if (!io) return;
    VelDomanda::Chiedi(
        io, WTranslate::T("Rinomina", "Rinomina"), WTranslate::T("NomeCartella", "Nome della cartella"), nome,
        WTranslate::T("Rinomina", "Rinomina"),
        [io, posta, percorso](const std::string& nuovo, VelDomanda::Risposta risposta) {
          // The tree's refresh that the rename raises comes before its answer: it finds the open
          // folder (or the one below the renamed folder) under the new name through this.
          if (io) io->rinominaInCorso_ = std::make_pair(percorso, WFolderName::ToFs(WRifila(nuovo)));
          VelDopo(
              App::Worker(), 0, io,
              [posta, percorso, nuovo](std::stop_token st) { return posta->RinominaCartellaAsync(percorso, nuovo, st); },
              [io, risposta](std::optional<std::string> errore) {
                // DopoRinomina is called on both outcomes and before the dialog is answered, so a
                // failed rename closes what rinominaInCorso_ opened just as a successful one does.
                if (io) io->DopoRinomina();
                risposta(errore);
              },
              [io, risposta](std::exception_ptr e) {
                Errore("rinomina cartella", e);
                if (io) io->DopoRinomina();
                risposta(WTranslate::T("ErroreImprevisto", "Operazione non riuscita."));
              });
        },
        [](std::optional<std::string>) {});
  });
  rinomina->setEnabled(stato.Rinomina);
  // Counts the mail, asks, then deletes. Unlike emptying, the question is asked even for 0
  // messages, because the folder itself goes away.
  auto* elimina = menu->addAction(VelQ(WTranslate::T("EliminaCartella", "Elimina cartella…")), [io, posta, percorso, mostrato = nodo.Mostrato] {
    if (!io) return;
    VelDopo(
        App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->MailInCartella(percorso); },
        [io, posta, percorso, mostrato](int32_t quante) {
          if (!io) return;
          const std::string testo = VelFormato(WTranslate::T("EliminaCartellaTesto",
                                                             "La cartella «{0}» verrà eliminata, anche dal server, con tutto "
                                                             "quello che contiene ({1} messaggi). Continuare?"),
                                               {mostrato, QLocale().toString(quante).toStdString()});
          VelConferma::Mostra(
              io, VelComandiRegole::SenzaPuntini(WTranslate::T("EliminaCartella", "Elimina cartella…")), testo,
              WTranslate::T("Elimina", "Elimina"), [io, posta, percorso](bool si) {
                if (!si || !io) return;
                VelDopo(
                    App::Worker(), 0, io,
                    [posta, percorso](std::stop_token st) { return posta->EliminaCartellaAsync(percorso, st); },
                    [io, percorso](std::optional<std::string> errore) {
                      if (!io) return;
                      // A refusal comes back as text, not as an exception. It is shown to the
                      // user, and the open folder stays as it was.
                      if (errore) {
                        VelConferma::Mostra(io, WTranslate::T("CartellaNonEliminata", "Cartella non eliminata"), *errore,
                                            std::nullopt, [](bool) {});
                        return;
                      }
                      // If the open folder lies within the deleted one, the window forgets it;
                      // otherwise cartellaAperta_ would keep naming a path that is gone.
                      if (io->cartellaAperta_ && VelComandiRegole::Dentro(*io->cartellaAperta_, percorso))
                        io->cartellaAperta_.reset();
                    },
                    [](std::exception_ptr e) { Errore("elimina cartella", e); });
              });
        },
        [](std::exception_ptr e) { Errore("elimina cartella", e); });
  });
  // Deleting follows the same flag as renaming.
  elimina->setEnabled(stato.Rinomina);

  auto* usa = menu->addMenu(VelQ(WTranslate::T("UsaCome", "Usa come")));
  usa->setEnabled(stato.UsaCome);
  // The uses are looked up only when the submenu can be opened; otherwise it stays disabled and
  // empty.
  if (stato.UsaCome) {
    const auto effettivo = posta->UsoEffettivo(percorso);
    const bool aMano = posta->UsoSceltoAMano(percorso);
    // The first four are the IMAP special-use attributes, passed on as the value of the choice.
    // The null row stands for the automatic setting, is set apart by a separator and passes no
    // value, which withdraws a choice made by hand.
    const std::pair<const char*, WTesto> usi[] = {{"\\Sent", WTesto{"UsoPostaInviata", "Posta inviata"}},
                                                  {"\\Drafts", WTesto{"UsoBozze", "Bozze"}},
                                                  {"\\Trash", WTesto{"UsoCestino", "Cestino"}},
                                                  {"\\Junk", WTesto{"UsoPostaIndesiderata", "Posta indesiderata"}},
                                                  {nullptr, WTesto{"UsoAutomatico", "Automatico (come dice il server)"}}};
    // The folders of the feeds and of the newsgroups belong to no account, where a choice is not
    // kept: the window says so rather than tick a use that never comes.
    const bool diAccount = posta->AccountDi(percorso) != nullptr;
    for (auto& [uso, testo] : usi) {
      if (!uso) usa->addSeparator();
      std::optional<std::string> valore = uso ? std::optional<std::string>(uso) : std::nullopt;
      auto* a = usa->addAction(VelTq(testo.Chiave, testo.Italiano), [io, posta, percorso, valore, diAccount] {
        if (!io) return;
        VelDopo(
            App::Worker(), 0, io, [posta, percorso, valore](std::stop_token) { posta->ScegliCartellaSpeciale(percorso, valore); },
            [io, diAccount] {
              if (io && !diAccount)
                io->Stato(VelQ(WTranslate::T("UsaComeSenzaAccount",
                                             "«Usa come» vale per le cartelle di un account di posta: questa cartella "
                                             "non è di un account e resta com'è.")));
            },
            [](std::exception_ptr e) { Errore("usa come", e); });
      });
      // Ticks are independent, not a radio group: with an effective use of \Sent and no choice by
      // hand, both "Posta inviata" and "Automatico" are ticked. After a choice by hand only the
      // use is.
      a->setCheckable(true);
      // The server's own marking and a hand-made choice both tick the use; "Automatico" is ticked
      // while no choice was made by hand.
      a->setChecked(uso ? (effettivo && WAscii::Uguali(*effettivo, uso)) : !aMano);
    }
  }

  if (stato.Rimuovi) {
    menu->addSeparator();
    // Counts the archive's mail, asks with that number, then removes the archive on the worker.
    menu->addAction(VelQ(WTranslate::T("RimuoviArchivio", "Rimuovi l'archivio importato…")), [io, posta, percorso, nome = nodo.Nome] {
      if (!io) return;
      VelDopo(
          App::Worker(), 0, io, [posta, percorso](std::stop_token) { return posta->MailInArchivioLocale(percorso); },
          [io, posta, percorso, nome](int32_t quante) {
            if (!io) return;
            const std::string testo = VelFormato(WTranslate::T("RimuoviArchivioTesto",
                                                               "Togliere da Velastro l'archivio «{0}» con le sue {1} mail? Gli "
                                                               "originali restano nell'altro programma e potrai importare di "
                                                               "nuovo."),
                                                 {nome, QLocale().toString(quante).toStdString()});
            VelConferma::Mostra(io, VelComandiRegole::SenzaPuntini(WTranslate::T("RimuoviArchivio", "Rimuovi l'archivio importato…")),
                                testo, WTranslate::T("RimuoviArchivioOk", "Rimuovi"), [io, posta, percorso](bool si) {
                                  if (!si || !io) return;
                                  // The open folder is let go before the removal starts, so the
                                  // window no longer points into the archive while it is being
                                  // taken apart.
                                  if (io->cartellaAperta_ && VelComandiRegole::Dentro(*io->cartellaAperta_, percorso))
                                    io->cartellaAperta_.reset();
                                  VelDopo(
                                      App::Worker(), 0, io,
                                      [posta, percorso](std::stop_token st) {
                                        return posta->RimuoviArchivioLocaleAsync(percorso, st);
                                      },
                                      [](int32_t) {}, [](std::exception_ptr e) { Errore("rimuovi archivio", e); });
                                });
          },
          [](std::exception_ptr e) { Errore("rimuovi archivio", e); });
    });
  }
  return mostraMenu();
}

// Builds and shows the menu of a saved search. The entries hold a copy of its name and query, so
// they work on the search as it was when the menu opened.
void MainWindow::MenuRicerca(const VelCartellaVista& nodo, const QPoint& globale) {
  // The group row and the snoozed mail have no query, and no menu.
  if (!nodo.Testo) return;
  // An empty name yields the bare prefix of saved-search paths. What follows it in the row's path
  // is the search's name, so a path of prefix plus "Fatture" gives "Fatture"; a row without the
  // prefix gets no menu.
  const std::string prefisso = VelComandiRegole::PercorsoRicerca("");
  if (nodo.Percorso.rfind(prefisso, 0) != 0) return;
  const VelRicercaSalvata ricerca{nodo.Percorso.substr(prefisso.size()), *nodo.Testo};
  auto* menu = Segui(new QMenu(this));
  menu->setObjectName("velMenuRicerca");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setMinimumWidth(200);
  QPointer<MainWindow> io(this);
  menu->addAction(VelQ(WTranslate::T("RinominaRicerca", "Rinomina…")), [io, ricerca] {
    if (io) io->RinominaRicerca(ricerca);
  });
  menu->addAction(VelQ(WTranslate::T("ModificaRicerca", "Modifica la ricerca…")), [io, ricerca] {
    if (io) io->ModificaRicerca(ricerca);
  });
  menu->addSeparator();
  menu->addAction(VelQ(WTranslate::T("EliminaRicerca", "Elimina la ricerca")), [io, ricerca] {
    if (io) io->EliminaRicerca(ricerca);
  });
  menu->popup(globale);
}
