// The main window's commands on the selected mail: read, flag, delete, move, label, save and agenda;
// the expansion of conversation rows, the row selected after mail leaves the list, the undo banner
// with Ctrl+Z, and the pending changes sent two seconds after the last one.

#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelComandiRegole.h"
#include "ui/logica/VelTasti.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowcomandi_detail {

// Only logs. Marking an opened mail and looking up a conversation's mails pass failures straight
// here, so they fail without a word in the status line; CambioFallito adds that for the commands
// the user gave.
void Errore(std::string_view cosa, std::exception_ptr e) { VelLog::Errore(cosa, e); }

}  // namespace mainwindowcomandi_detail

void MainWindow::CambioFallito(std::string_view cosa, std::exception_ptr e) {
  mainwindowcomandi_detail::Errore(cosa, e);
  QString testo = VelQ(WTranslate::T("ErroreImprevisto", "Operazione non riuscita."));
  // The error's own words follow the general sentence only when there is a WErrore with a message;
  // any other exception shows the general sentence alone.
  if (const auto errore = WErrore::Da(e); errore && !errore->Messaggio().empty())
    testo += QStringLiteral(" ") + VelQ(errore->Messaggio());
  Stato(testo);
  // What changed before the failure reaches the server like any other change.
  timerAzioni_.start();
}

// Common end of every successful change. Called without a number, as SegnaAperta does, it
// schedules the sending but offers no undo. With a number, the banner appears only if Ultimo still
// accepts it, so an older job that finishes late does not bring up the banner for itself.
void MainWindow::DopoCambio(std::optional<uint64_t> comando) {
  timerAzioni_.start();  // restarts: one sending two seconds after the last change
  if (comando && Ultimo(*comando)) MostraAnnullabile();
}

// The text comes from the mail engine, not from the command that just ended, so the banner names
// what can be undone at this moment. With nothing to undo, status line, banner and timer stay as
// they are.
void MainWindow::MostraAnnullabile() {
  auto posta = App::Posta;
  if (!posta) return;
  const auto testo = posta->DaAnnullare();
  if (!testo) return;
  Stato(VelQ(*testo));
  annulla_->show();
  timerAnnulla_.start();
}

void MainWindow::Annulla() {
  auto posta = App::Posta;
  if (!posta) return;
  // Undo draws its number from the same source as the commands and records it before its job is
  // queued.
  ultimoAnnulla_ = NuovoComando();
  annulla_->hide();
  timerAnnulla_.stop();
  // What the banner offers now is undone, even when another change is booked before the job runs.
  VelDopo(
      App::Worker(), 0, this,
      [posta, voce = posta->PrendiAnnullabile()](std::stop_token st) { return posta->AnnullaAsync(st, voce); },
      [this](std::optional<std::string> testo) {
        // No text means there is nothing to report: the status line stays and no sending is
        // scheduled.
        if (!testo) return;
        Stato(VelQ(WTranslate::T("Annullato", "Annullato")) + QStringLiteral(": ") + VelQ(*testo));
        timerAzioni_.start();
      },
      [this](std::exception_ptr e) { CambioFallito("annulla", e); });
}

void MainWindow::SegnaLetto(std::vector<int32_t> ids, bool letto) {
  auto posta = App::Posta;
  if (!posta || ids.empty()) return;
  // Singular and plural travel together, split by the bar and with {0} still unfilled, as the undo
  // text stored with the change. The count is not put in here, unlike the WTranslate::P texts
  // below.
  const std::string testo = letto ? WTranslate::T("AnnullaLette", "Mail segnata come letta|{0} mail segnate come lette")
                                  : WTranslate::T("AnnullaNonLette",
                                                  "Mail segnata come non letta|{0} mail segnate come non lette");
  // Taken before the job is queued, so numbers follow the order in which the user gave the
  // commands, not the order in which the jobs end.
  const uint64_t comando = NuovoComando();
  VelDopo(
      App::Worker(), 0, this,
      [posta, ids, letto, testo](std::stop_token) { posta->CambiaFlag(ids, WMailFlags::Letto, letto, testo); },
      [this, ids, letto, comando] {
        // If read and then unread are chosen quickly, the end of the first job must not paint its
        // state over the rows of the second. DopoCambio runs in either case, because the change
        // itself was made.
        if (Ultimo(comando)) MostraLetti(ids, letto);
        DopoCambio(comando);
      },
      [this](std::exception_ptr e) { CambioFallito("segna letto", e); });
}

void MainWindow::CambiaLetto() {
  const auto sel = Selezionate();
  if (!App::Posta || sel.empty()) return;
  // One value for the whole selection, decided from the selected rows before ConFilo widens them;
  // mails added from the conversation have no say in it.
  const bool letto = VelComandiRegole::LettoDaImpostare(sel);
  ConFilo(sel, [this, letto](std::vector<int32_t> ids) { SegnaLetto(std::move(ids), letto); });
}

void MainWindow::Contrassegna(int32_t id, bool contrassegnata) {
  auto posta = App::Posta;
  if (!posta) return;
  const std::string testo = contrassegnata
                                ? WTranslate::T("AnnullaContrassegnate", "Mail contrassegnata|{0} mail contrassegnate")
                                : WTranslate::T("AnnullaNonContrassegnate", "Contrassegno tolto|Contrassegno tolto a {0} mail");
  const uint64_t comando = NuovoComando();
  VelDopo(
      App::Worker(), 0, this,
      [posta, id, contrassegnata, testo](std::stop_token) {
        posta->CambiaFlag({id}, WMailFlags::Contrassegnato, contrassegnata, testo);
      },
      [this, comando] { DopoCambio(comando); },
      [this](std::exception_ptr e) { CambioFallito("stellina", e); }, {},
      "stellina");
}

// The new state is the opposite of the one in the given row, and only that row's mail changes: no
// conversation is expanded here.
void MainWindow::InvertiStella(const RigaMessaggio& riga) { Contrassegna(riga.Id, !riga.Contrassegnata); }

void MainWindow::SegnaAperta(int32_t id) {
  auto posta = App::Posta;
  if (!posta) return;
  VelDopo(
      App::Worker(), 0, this, [posta, id](std::stop_token) { posta->SegnaApertaComeLetta(id); },
      [this] { DopoCambio(); }, [](std::exception_ptr e) { mainwindowcomandi_detail::Errore("segna aperta", e); });
}

// Turns rows into mail ids, adding the conversation's mails where needed. Without a lookup, fatto
// runs at once, before this returns; otherwise it runs later, after the worker's job. Callers must
// work with both. If the lookup fails, fatto never runs and the command is dropped, with only a
// log entry.
void MainWindow::ConFilo(std::vector<RigaMessaggio> righe, std::function<void(std::vector<int32_t>)> fatto) {
  auto posta = App::Posta;
  if (!posta || !VelComandiRegole::ServeFilo(righe)) {
    fatto(VelComandiRegole::IdDi(righe));
    return;
  }
  VelDopo(
      App::Worker(), 0, this,
      [posta, righe = std::move(righe)](std::stop_token) {
        return VelComandiRegole::ConFilo(righe, [&](int32_t id) { return posta->MailDelFilo(id); });
      },
      std::move(fatto), [](std::exception_ptr e) { mainwindowcomandi_detail::Errore("mail del filo", e); }, {},
      "mail del filo");
}

// Reads the rows now in the list, so it must be asked before TogliSpostate takes the mails out.
std::optional<int32_t> MainWindow::Successiva(const std::vector<int32_t>& ids) const {
  return VelComandiRegole::SuccessivaNelleColonne(modelloMessaggi_->Righe(), ids);
}

// Works in steps: expand the conversations, ask the engine how many of the mails would be lost for
// good, confirm if there are any, then delete. A refusal deletes nothing, not even the mails that
// would only go to the Trash.
void MainWindow::EliminaSelezionate() {
  auto posta = App::Posta;
  const auto sel = Selezionate();
  if (!posta || sel.empty()) return;
  ConFilo(sel, [this, posta](std::vector<int32_t> ids) {
    if (ids.empty()) return;
    VelDopo(
        App::Worker(), 0, this, [posta, ids](std::stop_token) { return posta->Definitivi(ids); },
        [this, posta, ids](int32_t definitivi) {
          auto elimina = [this, posta, ids] {
            // Worked out here rather than at the start, because the list may have changed during
            // the count or while the question was open. The command number is taken this late for
            // the same reason.
            selezioneInAttesa_ = Successiva(ids);
            const uint64_t comando = NuovoComando();
            VelDopo(
                App::Worker(), 0, this, [posta, ids](std::stop_token) { return posta->Elimina(ids); },
                [this, ids, comando](int32_t) {
                  // Deleted mail leaves the open folder, for the Trash or for good.
                  if (NonAnnullato(comando)) TogliSpostate(ids, {});
                  DopoCambio(comando);
                },
                [this](std::exception_ptr e) { CambioFallito("elimina", e); });
          };
          if (definitivi <= 0) {
            elimina();
            return;
          }
          // Counts only the mails lost for good: with 10 mails of which 3 are final, the question
          // says 3, yet a yes deletes all 10.
          const std::string testo =
              WTranslate::P("EliminaDefinitivoTesto", definitivi,
                            "Il messaggio verrà eliminato per sempre, anche dal server. Continuare?",
                            "{0} messaggi verranno eliminati per sempre, anche dal server. Continuare?",
                            QLocale().toString(definitivi).toStdString());
          // The answer may come after the window is gone; elimina holds a plain this, so io is
          // tested before it is called.
          QPointer<MainWindow> io(this);
          VelConferma::Mostra(this, WTranslate::T("EliminaDefinitivoTitolo", "Eliminazione definitiva"), testo,
                              WTranslate::T("Elimina", "Elimina"), [io, elimina](bool si) {
                                if (si && io) elimina();
                              });
        },
        [this](std::exception_ptr e) { CambioFallito("elimina", e); });
  });
}

// Takes the ids as they are; SpostaSelezionate expands the conversations first.
void MainWindow::SpostaMail(std::vector<int32_t> ids, const std::string& cartella) {
  auto posta = App::Posta;
  if (!posta || ids.empty()) return;
  selezioneInAttesa_ = Successiva(ids);
  const uint64_t comando = NuovoComando();
  VelDopo(
      App::Worker(), 0, this, [posta, ids, cartella](std::stop_token) { return posta->Sposta(ids, cartella); },
      [this, ids, cartella, comando](int32_t) {
        // The rows leave even if a newer command has followed, since this test differs from the
        // Ultimo one that governs the banner.
        if (NonAnnullato(comando)) TogliSpostate(ids, cartella);
        DopoCambio(comando);
      },
      [this](std::exception_ptr e) { CambioFallito("sposta", e); });
}

void MainWindow::SpostaSelezionate(const std::string& cartella) {
  const auto sel = Selezionate();
  if (!App::Posta || sel.empty()) return;
  ConFilo(sel, [this, cartella](std::vector<int32_t> ids) { SpostaMail(std::move(ids), cartella); });
}

void MainWindow::EtichettaSelezionate(const VelEtichetta& etichetta) {
  auto posta = App::Posta;
  auto ids = VelComandiRegole::IdDi(Selezionate());
  if (!posta || ids.empty()) return;
  // Key and name are copied because the label belongs to the caller: TastiComandi passes an
  // element of a local list, gone before the job runs.
  const std::string chiave = etichetta.Chiave;
  const std::string nome = VelEtichettario::Nome(etichetta);
  const uint64_t comando = NuovoComando();
  VelDopo(
      App::Worker(), 0, this,
      [posta, ids = std::move(ids), chiave, nome](std::stop_token) { posta->InvertiEtichetta(ids, chiave, nome); },
      [this, comando] { DopoCambio(comando); }, [this](std::exception_ptr e) { CambioFallito("etichetta", e); });
}

void MainWindow::TogliEtichetteSelezionate() {
  auto posta = App::Posta;
  auto ids = VelComandiRegole::IdDi(Selezionate());
  if (!posta || ids.empty()) return;
  const uint64_t comando = NuovoComando();
  VelDopo(
      App::Worker(), 0, this, [posta, ids = std::move(ids)](std::stop_token) { posta->TogliEtichette(ids); },
      [this, comando] { DopoCambio(comando); }, [this](std::exception_ptr e) { CambioFallito("etichette", e); });
}

void MainWindow::SalvaEmlSelezionate() {
  const auto ids = VelComandiRegole::IdDi(Selezionate());
  if (!App::Posta || ids.empty() || !Finestre.SalvaEml) return;
  QPointer<MainWindow> io(this);
  Finestre.SalvaEml(this, ids, [io](int quante) {
    // A negative count ends without a message; zero is still reported.
    if (!io || quante < 0) return;
    io->Stato(VelQ(WTranslate::P("MailSalvateEml", quante, "{0} mail salvata come .eml", "{0} mail salvate come .eml",
                                      QLocale().toString(quante).toStdString())));
  });
}

void MainWindow::AgendaDaElenco(int tipo) {
  const auto sel = Selezionate();
  // Works on exactly one mail; with two or more selected nothing happens.
  if (!App::Posta || sel.size() != 1 || !Finestre.MettiInAgenda) return;
  Finestre.MettiInAgenda(this, sel.front(), tipo);
}

void MainWindow::TastiComandi(QKeyEvent* e, bool& gestito) {
  if (VelTastiQt::Premuto(VelTasti::Elimina, *e)) {
    EliminaSelezionate();
    gestito = true;
    return;
  }
  if (VelTastiQt::Premuto(VelTasti::Letto, *e)) {
    CambiaLetto();
    gestito = true;
    return;
  }
  if (const auto cifra = VelTastiQt::NumeroEtichetta(*e)) {
    const auto etichette = App::Settings().Etichette();
    switch (VelComandiRegole::Cifra(*cifra, etichette.size())) {
      case VelComandiRegole::AzioneCifra::TogliTutte:
        TogliEtichetteSelezionate();
        break;
      case VelComandiRegole::AzioneCifra::Inverti:
        // Labels are counted from 1 on the keyboard and from 0 in the list: key 3 takes
        // etichette[2]. Cifra must therefore answer Inverti only for digits from 1 to the number
        // of labels.
        EtichettaSelezionate(etichette[static_cast<size_t>(*cifra - 1)]);
        break;
      case VelComandiRegole::AzioneCifra::Nulla:
        break;
    }
    // A digit with no label is consumed too.
    gestito = true;
  }
}

bool MainWindow::TastoAnnulla(QKeyEvent* e) {
  if (!VelTastiQt::Premuto(VelTasti::Annulla, *e)) return false;
  // A text box undoes its own typing.
  QWidget* fuoco = QApplication::focusWidget();
  if (qobject_cast<QLineEdit*>(fuoco) || qobject_cast<QTextEdit*>(fuoco) || qobject_cast<QPlainTextEdit*>(fuoco) ||
      qobject_cast<QAbstractSpinBox*>(fuoco))
    return false;
  Annulla();
  return true;
}

// Call once, after the banner button, search box and title exist: a second call would connect
// everything twice and add another button.
void MainWindow::IniziaComandi() {
  WAva::OnClick(annulla_, [this] { Annulla(); });
  CostruisciMenuElenco();
  TrascinaDaElenco();

  // The search box: one search per pause in typing; Enter at once; Escape empties it.
  timerRicerca_.setInterval(150);
  timerRicerca_.setSingleShot(true);
  QObject::connect(&timerRicerca_, &QTimer::timeout, [this] {
    timerRicerca_.stop();
    Cerca();
  });
  // Each change restarts the 150 ms: letters at 0, 100 and 200 ms give a single search at 350 ms.
  QObject::connect(ricerca_, &QLineEdit::textChanged, [this] { timerRicerca_.start(); });
  ricerca_->installEventFilter(new VelFiltroElenco(ricerca_, [this](QEvent* e) {
    if (e->type() != QEvent::KeyPress) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      // Without this the pending timer would run the same search again.
      timerRicerca_.stop();
      Cerca();
      return true;
    }
    if (k->key() == Qt::Key_Escape) {
      // Clearing changes the text, so the timer starts and a search with the empty box follows.
      // Escape is consumed even when the box is already empty.
      if (!ricerca_->text().isEmpty()) ricerca_->clear();
      return true;
    }
    return false;
  }));
  salvaRicerca_ = new QPushButton(VelQ(WTranslate::T("SalvaRicerca", "Salva ricerca")));
  salvaRicerca_->setObjectName("velSalvaRicerca");
  salvaRicerca_->setFont(VelUi::Carattere(11.5));
  salvaRicerca_->setStyleSheet(QStringLiteral("QPushButton{padding:1px 8px;}"));
  salvaRicerca_->hide();
  WAva::OnClick(salvaRicerca_, [this] { SalvaRicerca(); });
  if (auto* riga = titolo_->parentWidget() ? qobject_cast<QBoxLayout*>(titolo_->parentWidget()->layout()) : nullptr) {
    // The button, then the gap the buttons before it have, then the title.
    const int dove = riga->indexOf(titolo_);
    // With the title at position 2, the button takes 2, the gap 3, and the title ends at 4.
    riga->insertWidget(dove, salvaRicerca_, 0, Qt::AlignVCenter);
    riga->insertSpacing(dove + 1, 10);
  }
}
