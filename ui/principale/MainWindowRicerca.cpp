// The search box of the main window and the saved searches: the mail search a moment after typing
// stops (the newest 500 hits), the calendar and task views searched when shown, saving a query as a
// virtual folder of the tree, and renaming, editing and removing saved searches.

#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QStackedWidget>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelUi.h"
#include "ui/logica/VelComandiRegole.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowricerca_detail {

// Text as it is searched, compared and saved. A box holding only spaces gives an empty string and
// so counts as no search.
std::string Rifilato(const QLineEdit* casella) { return casella->text().trimmed().toStdString(); }

// "{0:N0}", "{1}", "{2:0.0}" of the status texts, in the interface culture.
QString Risultati(int righe, const VelEsitoRicerca& esito) {
  const QLocale l;
  // The two texts share placeholders but not all of them: {1} occurs only in the complete one and
  // {1:N0} only in the other.
  QString t = esito.Completa
                  ? VelQ(WTranslate::T("StatoRisultati", "{0:N0}{1} risultati in {2:0.0} ms"))
                  : VelQ(WTranslate::T("StatoRisultatiDi", "i {0:N0} più recenti di {1:N0} risultati in {2:0.0} ms"));
  // Plain replacement, since the placeholders carry .NET style formats. In an Italian locale 42
  // complete rows in 3.14 ms read "42 risultati in 3,1 ms"; 500 rows out of 12000 read "i 500 più
  // recenti di 12.000 risultati…".
  t.replace(QStringLiteral("{0:N0}"), l.toString(righe));
  t.replace(QStringLiteral("{1:N0}"), l.toString(esito.Trovati));
  t.replace(QStringLiteral("{1}"), QString());
  t.replace(QStringLiteral("{2:0.0}"), l.toString(esito.Millisecondi, 'f', 1));
  return t;
}

}  // namespace mainwindowricerca_detail

// Tells whether the task view is the one on show, passing it the text if so. The answer is true
// even when the hook is unset, so that Cerca does not start a mail search behind that view.
bool MainWindow::CercaInAttivita(const std::string& testo) {
  if (!vistaAttivita_ || contenuto_->currentWidget() != vistaAttivita_) return false;
  if (Finestre.CercaInVista) Finestre.CercaInVista(vistaAttivita_, testo);
  return true;
}

// Sends the box's text to whichever view is showing: calendar first, then tasks, then the mail.
// Only the mail path touches the search's source, the save button and the title.
void MainWindow::Cerca() {
  const std::string testo = mainwindowricerca_detail::Rifilato(ricerca_);
  if (vistaCalendario_ && contenuto_->currentWidget() == vistaCalendario_) {
    if (Finestre.CercaInVista) Finestre.CercaInVista(vistaCalendario_, testo);
    return;
  }
  if (CercaInAttivita(testo)) return;
  // Taken even when the box is empty: it makes an earlier search outdated, so results still on
  // their way cannot replace the folder's rows.
  std::stop_source sorgente = ultimaRicerca_.Nuova();
  AggiornaSalvaRicerca(testo);
  if (!testo.empty() && App::Posta) {
    RisultatiRicerca(true, sorgente, [this](std::optional<std::vector<RigaMessaggio>> righe) {
      if (righe) MostraRicerca(std::move(*righe));
    });
    return;
  }
  // No results were being shown, so the folder's rows are already in place.
  if (!trovate_) return;
  // Cleared before the redraw. As the box is empty, MostraRicerca does not store the empty list it
  // receives, and the folder's own rows come back.
  trovate_.reset();
  MostraRicerca({});
  titolo_->setText(VelQ(nomeAperta_));
}

void MainWindow::MostraRicerca(std::vector<RigaMessaggio> righe) {
  // With the box emptied meanwhile the folder's rows are shown.
  if (!ricerca_->text().trimmed().isEmpty()) trovate_ = std::move(righe);
  // The selected row stays selected when it is among the new rows.
  const auto prima = IdSelezionati();
  // Only the first of several selected rows is carried over to the new list.
  const std::optional<int32_t> selezionata = prima.empty() ? std::nullopt : std::optional<int32_t>(prima.front());
  // Held up while the rows are replaced and the selection is restored. The preview is settled
  // once, at the end, instead of following each intermediate selection.
  guardiaElenco_ = true;
  MostraRigheAttuali(true);
  if (selezionata) {
    const int pos = modelloMessaggi_->Posizione(*selezionata);
    if (pos >= 0)
      elenco_->selectionModel()->setCurrentIndex(modelloMessaggi_->index(pos), QItemSelectionModel::ClearAndSelect);
  }
  guardiaElenco_ = false;
  const auto ora = PrimaSelezionata();
  const std::optional<int32_t> dopo = ora ? std::optional<int32_t>(ora->Id) : std::nullopt;
  // The preview changes only when the selected mail did. With mail 17 previewed, 17 among the new
  // rows leaves it alone; if 17 is gone and nothing is selected, the preview is emptied.
  if (dopo != anteprima_) MostraAnteprima(ora ? &*ora : nullptr);
}

// Runs the box's query again and shows the new rows, without choosing a view or touching the save
// button as Cerca does. If the box is empty or the search fails, the present rows stay.
void MainWindow::RiprendiRicerca() {
  // Without a token of its own the search takes a new one: the source passed has no stop state.
  RisultatiRicerca(false, std::stop_source(std::nostopstate), [this](std::optional<std::vector<RigaMessaggio>> righe) {
    if (righe) MostraRicerca(std::move(*righe));
  });
}

// Runs the box's query on the worker and hands the sorted rows to fatto. It receives nullopt when
// there is nothing to search, when a newer search has taken over, or on failure, so callers must
// leave the list alone then. In the first case fatto is called before this method returns.
void MainWindow::RisultatiRicerca(bool conToken, std::stop_source sorgente,
                                  std::function<void(std::optional<std::vector<RigaMessaggio>>)> fatto) {
  const std::string testo = mainwindowricerca_detail::Rifilato(ricerca_);
  auto posta = App::Posta;
  if (testo.empty() || !posta) {
    fatto(std::nullopt);
    return;
  }
  if (!conToken) sorgente = ultimaRicerca_.Nuova();
  ++ricercheFatte_;
  VelDopo(
      App::Worker(), 0, this, [posta, testo](std::stop_token st) { return posta->Cerca(testo, 500, st); },
      [this, sorgente, testo, fatto](VelEsitoRicerca esito) {
        // Type "fat" and then "fattura": if the answer to "fat" arrives second, its source is no
        // longer the current one, and it must not change title, status or rows.
        if (!ultimaRicerca_.Attuale(sorgente)) {
          fatto(std::nullopt);
          return;
        }
        titolo_->setText(VelQ(TitoloRicerca(testo)));
        if (auto it = intestazioni_.find(1); it != intestazioni_.end()) {
          it->second->setProperty("velBase", VelQ(WTranslate::T("ColDa", "Da")));
          AggiornaIntestazioni();
        }
        // An error reported by the engine takes the place of the count in the status line; the
        // rows that came with it are still passed on.
        Stato(esito.Errore ? VelQ(*esito.Errore)
                           : mainwindowricerca_detail::Risultati(static_cast<int>(esito.Righe.size()), esito));
        // Sorted by the list's chosen column and direction, so the results follow the same order
        // as a folder.
        fatto(VelStatoUi::Ordinate(esito.Righe, App::StatoUi.Ordina, App::StatoUi.Discendente));
      },
      [this, sorgente, fatto](std::exception_ptr e) {
        // A search that was overtaken may well end in an exception; that is not worth a log entry.
        if (ultimaRicerca_.Attuale(sorgente)) VelLog::Errore("ricerca", e);
        fatto(std::nullopt);
      },
      sorgente.get_token());
}

// A saved search lends its name to the title only while it is open and the box still holds its
// exact query. With query "fattura", typing "fattura luce" brings back the general title.
std::string MainWindow::TitoloRicerca(const std::string& testo) const {
  if (ricercaAperta_ && ricercaAperta_->Testo == testo && cartellaAperta_ &&
      *cartellaAperta_ == VelComandiRegole::PercorsoRicerca(ricercaAperta_->Nome))
    return ricercaAperta_->Nome;
  return WTranslate::T("RisultatiRicerca", "risultati della ricerca");
}

// Called at each mail search, and again after a saved search is removed, since the button depends
// on both the text and the list of saved searches.
void MainWindow::AggiornaSalvaRicerca(const std::string& testo) {
  salvaRicerca_->setText(VelQ(WTranslate::T("SalvaRicerca", "Salva ricerca")));
  const bool calendario = vistaCalendario_ && contenuto_->currentWidget() == vistaCalendario_;
  salvaRicerca_->setVisible(VelComandiRegole::MostraSalva(App::Settings().RicercheSalvate(), testo, calendario));
}

// Opens a saved search as if it were a folder. The path, name and query are stored before the
// search starts, because TitoloRicerca compares against them when the results arrive.
void MainWindow::ApriRicerca(const VelCartellaVista& nodo) {
  if (!nodo.Testo) return;
  const std::string prefisso = VelComandiRegole::PercorsoRicerca("");
  const std::string nome = nodo.Percorso.rfind(prefisso, 0) == 0 ? nodo.Percorso.substr(prefisso.size()) : nodo.Nome;
  const bool giaAperta = cartellaAperta_ && *cartellaAperta_ == nodo.Percorso;
  cartellaAperta_ = nodo.Percorso;
  nomeAperta_ = nome;
  ricercaAperta_ = VelRicercaSalvata{nome, *nodo.Testo};
  // The previous folder's rows are dropped only on a real change; reopening the same search keeps
  // them.
  if (!giaAperta) {
    tutte_ = {};
    giaMostrate_.clear();
  }
  titolo_->setText(VelQ(nome));
  // QLineEdit emits no textChanged when the text stays the same, so in that case the search is
  // started directly, and the pending timer is stopped to avoid a second run. Otherwise the change
  // of text sets it off.
  if (mainwindowricerca_detail::Rifilato(ricerca_) == *nodo.Testo) {
    timerRicerca_.stop();
    Cerca();
  } else {
    ricerca_->setText(VelQ(*nodo.Testo));
  }
}

void MainWindow::SalvaRicerca() {
  const std::string testo = mainwindowricerca_detail::Rifilato(ricerca_);
  if (testo.empty()) return;
  QPointer<MainWindow> io(this);
  // The query itself is proposed as the name. The check runs against the saved searches, with no
  // name exempted because this one is new.
  VelDomanda::Chiedi(
      this, WTranslate::T("SalvaRicerca", "Salva ricerca"), WTranslate::T("NomeRicerca", "Nome della ricerca"), testo,
      WTranslate::T("Salva", "Salva"),
      [](const std::string& nome, VelDomanda::Risposta risposta) {
        risposta(VelComandiRegole::ProblemaNome(App::Settings().RicercheSalvate(), nome, std::nullopt));
      },
      [io, testo](std::optional<std::string> nome) {
        if (!io || !nome) return;
        const std::string pulito(WAscii::Rifila(*nome));
        auto elenco = App::Settings().RicercheSalvate();
        elenco.push_back({pulito, testo});
        App::Settings().ImpostaRicerche(std::move(elenco));
        // The results on screen become the new virtual folder as they are: only the path, name and
        // title change, and no new search is needed.
        io->ricercaAperta_ = VelRicercaSalvata{pulito, testo};
        io->cartellaAperta_ = VelComandiRegole::PercorsoRicerca(pulito);
        io->nomeAperta_ = pulito;
        io->titolo_->setText(VelQ(pulito));
        io->salvaRicerca_->hide();
        io->AggiornaCartelle(false);
      });
}

void MainWindow::RinominaRicerca(const VelRicercaSalvata& ricerca) {
  QPointer<MainWindow> io(this);
  VelDomanda::Chiedi(
      this, WTranslate::T("RinominaRicerca", "Rinomina…"), WTranslate::T("NomeRicerca", "Nome della ricerca"),
      ricerca.Nome, WTranslate::T("Rinomina", "Rinomina"),
      [proprio = ricerca.Nome](const std::string& nome, VelDomanda::Risposta risposta) {
        // The search's own name goes along with the check, so that keeping it is not taken for a
        // duplicate.
        risposta(VelComandiRegole::ProblemaNome(App::Settings().RicercheSalvate(), nome, std::string_view(proprio)));
      },
      [io, ricerca](std::optional<std::string> nome) {
        if (!io || !nome) return;
        const std::string nuovo(WAscii::Rifila(*nome));
        // Unchanged after trimming, so neither the settings nor the tree are touched.
        if (nuovo == ricerca.Nome) return;
        App::Settings().ImpostaRicerche(VelComandiRegole::Rinomina(App::Settings().RicercheSalvate(), ricerca.Nome, nuovo));
        // The path of a saved search contains its name. When it is the open one, path, name and
        // title must move together before the tree is refreshed, or the open row would not be
        // found again.
        if (io->cartellaAperta_ == VelComandiRegole::PercorsoRicerca(ricerca.Nome)) {
          io->cartellaAperta_ = VelComandiRegole::PercorsoRicerca(nuovo);
          if (io->ricercaAperta_) io->ricercaAperta_->Nome = nuovo;
          io->nomeAperta_ = nuovo;
          io->titolo_->setText(VelQ(nuovo));
        }
        io->AggiornaCartelle(false);
      });
}

// Changes the query and keeps the name, so the search's path in the tree stays valid.
void MainWindow::ModificaRicerca(const VelRicercaSalvata& ricerca) {
  QPointer<MainWindow> io(this);
  VelDomanda::Chiedi(
      this, WTranslate::T("ModificaRicerca", "Modifica la ricerca…"), WTranslate::T("CercaBreve", "Cerca nella posta"),
      ricerca.Testo, WTranslate::T("Salva", "Salva"),
      [](const std::string& testo, VelDomanda::Risposta risposta) { risposta(VelComandiRegole::TestoNonVuoto(testo)); },
      [io, ricerca](std::optional<std::string> testo) {
        if (!io || !testo) return;
        const std::string nuovo(WAscii::Rifila(*testo));
        if (nuovo == ricerca.Testo) return;
        App::Settings().ImpostaRicerche(VelComandiRegole::CambiaTesto(App::Settings().RicercheSalvate(), ricerca.Nome, nuovo));
        const bool aperta = io->cartellaAperta_ == VelComandiRegole::PercorsoRicerca(ricerca.Nome);
        // Updated before the box's text is set, so that the search that follows finds a matching
        // query and keeps the saved name as its title.
        if (aperta && io->ricercaAperta_) io->ricercaAperta_->Testo = nuovo;
        io->AggiornaCartelle(aperta);
        if (aperta) io->ricerca_->setText(VelQ(nuovo));
      });
}

void MainWindow::EliminaRicerca(const VelRicercaSalvata& ricerca) {
  QPointer<MainWindow> io(this);
  const std::string domanda = VelFormato(
      WTranslate::T("EliminaRicercaDomanda", "Togliere «{0}» dalle ricerche salvate? Le mail non vengono toccate."),
      {ricerca.Nome});
  VelConferma::Mostra(this, WTranslate::T("EliminaRicerca", "Elimina la ricerca"), domanda,
                      WTranslate::T("EliminaRicerca", "Elimina la ricerca"), [io, ricerca](bool si) {
                        if (!io || !si) return;
                        App::Settings().ImpostaRicerche(
                            VelComandiRegole::Togli(App::Settings().RicercheSalvate(), ricerca.Nome));
                        // Removing the open search leaves its query and results on screen; they
                        // merely become an ordinary search with the general title.
                        if (io->cartellaAperta_ == VelComandiRegole::PercorsoRicerca(ricerca.Nome)) {
                          io->ricercaAperta_.reset();
                          io->titolo_->setText(VelQ(WTranslate::T("RisultatiRicerca", "risultati della ricerca")));
                        }
                        // The save button is looked at again once the tree is refreshed, since the
                        // query may now be offered for saving. The box is read at that moment, not
                        // before.
                        io->AggiornaCartelle(false, [io] {
                          if (io) io->AggiornaSalvaRicerca(mainwindowricerca_detail::Rifilato(io->ricerca_));
                        });
                      });
}

// Entry point for a search requested outside the box. The mail view is brought up first, because
// Cerca sends the text to whichever view is showing; then the window is restored and raised, and
// the new text sets off the search.
void MainWindow::CercaDaFuori(const std::string& testo) {
  MostraPosta();
  if (isMinimized()) showNormal();
  activateWindow();
  ricerca_->setText(VelQ(testo));
  ricerca_->setFocus();
}
