// The message list of the main window: folder loads with latest wins, reloads that keep selection,
// scroll position and focus, sorting, the unread-only filter and the preview heading.

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QApplication>
#include <QDateTime>
#include <QScrollBar>

#include <algorithm>
#include <unordered_map>

#include "engine/core/VelOperazione.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "mail/archive/WFolderName.h"
#include "mail/store/WMailStore.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelUi.h"
#include "ui/logica/VelTasti.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowelenco_detail {

// The rows whose texts the load reads at once, off the interface thread: the first screens.
constexpr size_t kRigheSubito = 256;

// Sorting by sender, subject or recipients needs every row's texts; by date, only the columns.
bool OrdinePerTesto(VelColonna c) { return c == VelColonna::Da || c == VelColonna::Oggetto || c == VelColonna::A; }

// Reads the texts of whole rows still SoloColonne.
using Lettore = std::function<void(std::span<RigaMessaggio>)>;

}  // namespace mainwindowelenco_detail

void MainWindow::LeggiTesti(const std::unordered_map<int32_t, RigaMessaggio>* prova, VelPosta* posta,
                            std::span<RigaMessaggio> righe) {
  if (prova)
    for (auto& r : righe) {
      if (!r.SoloColonne) continue;
      auto it = prova->find(r.Id);
      if (it == prova->end()) continue;
      const RigaColonne c = RigaColonne::Di(r);
      r = it->second;
      c.In(r);
      r.SoloColonne = false;
    }
  if (posta) posta->CompletaRighe(righe);
}

namespace mainwindowelenco_detail {

// Sorts a folder's compact rows in place and hands back the first `lette` of them whole. An order
// by text reads every row's texts into whole rows for the sort only (on the worker); an order by
// date sorts the columns alone and reads the texts of the rows handed back.
std::vector<RigaMessaggio> OrdinaColonne(std::vector<RigaColonne>& righe, VelColonna ordina, bool discendente,
                                         const Lettore& leggi, size_t lette) {
  lette = std::min(lette, righe.size());
  std::vector<RigaMessaggio> intere;
  if (!OrdinePerTesto(ordina)) {
    VelStatoUi::OrdinaPerData(righe, discendente);
    intere.reserve(lette);
    for (size_t i = 0; i < lette; ++i) intere.push_back(righe[i].Riga());
    if (leggi) leggi(intere);
    return intere;
  }
  intere.reserve(righe.size());
  for (const RigaColonne& c : righe) intere.push_back(c.Riga());
  if (leggi) leggi(intere);
  intere = VelStatoUi::Ordinate(std::move(intere), ordina, discendente);
  for (size_t i = 0; i < intere.size(); ++i) righe[i] = RigaColonne::Di(intere[i]);
  intere.resize(lette);
  intere.shrink_to_fit();
  return intere;
}

// A folder's rows from the table's columns, sorted here, off the interface thread: the first
// screens' rows come whole, any other row's texts are read when it is shown.
MainWindow::RigheElenco CaricaElenco(VelPosta& posta, const std::string& percorso, bool conversazioni,
                                     VelColonna ordina, bool discendente) {
  MainWindow::RigheElenco e;
  e.Colonne = conversazioni ? posta.ConversazioniDalleColonne(percorso) : posta.ColonneCartella(percorso);
  e.Lette = OrdinaColonne(e.Colonne, ordina, discendente, [&](std::span<RigaMessaggio> r) { posta.CompletaRighe(r); },
                          kRigheSubito);
  e.Ordina = ordina;
  e.Discendente = discendente;
  return e;
}

// Puts `righe` in the order of the ids in `ordine`; rows it does not name keep their order after
// those it does.
void SecondoOrdine(std::vector<RigaColonne>& righe, const std::vector<int32_t>& ordine) {
  std::unordered_map<int32_t, uint32_t> posto;
  posto.reserve(ordine.size());
  for (size_t i = 0; i < ordine.size(); ++i) posto.emplace(ordine[i], static_cast<uint32_t>(i));
  std::stable_sort(righe.begin(), righe.end(), [&](const RigaColonne& a, const RigaColonne& b) {
    const auto x = posto.find(a.Id);
    const auto y = posto.find(b.Id);
    if (x == posto.end() || y == posto.end()) return x != posto.end() && y == posto.end();
    return x->second < y->second;
  });
}

// The folder the start-up's tree will most likely open: the first account's INBOX, when it has one
// on disk (the tree opens the first INBOX it lists, and lists the accounts first, in order).
std::optional<std::string> InboxProbabile(VelPosta& posta) {
  const auto account = posta.Account();
  if (account.empty()) return std::nullopt;
  const std::string percorso = WFolderName::ToFs(account.front()->Indirizzo) + "/INBOX";
  std::error_code ec;
  if (!std::filesystem::is_directory(posta.Archivio().PercorsoAssoluto(percorso), ec)) return std::nullopt;
  return percorso;
}

}  // namespace mainwindowelenco_detail

std::optional<std::pair<std::string, MainWindow::RigheElenco>> MainWindow::LeggiInboxProbabile(VelPosta& posta,
                                                                                            bool conversazioni,
                                                                                            VelColonna ordina,
                                                                                            bool discendente) {
  auto percorso = mainwindowelenco_detail::InboxProbabile(posta);
  if (!percorso) return std::nullopt;
  auto righe = mainwindowelenco_detail::CaricaElenco(posta, *percorso, conversazioni, ordina, discendente);
  return std::make_pair(std::move(*percorso), std::move(righe));
}

void MainWindow::PrecaricaInbox() {
  auto posta = App::Posta;
  if (!posta || cartellaAperta_ || Prova.Elenco || Prova.Albero) return;
  auto p = std::make_shared<Precarico>();
  p->Conversazioni = App::Settings().PerConversazione();
  p->Ordina = App::StatoUi.Ordina;
  p->Discendente = App::StatoUi.Discendente;
  precarico_ = p;
  VelDopo(
      App::Worker(), 0, this,
      [posta, p, conversazioni = p->Conversazioni, ordina = p->Ordina, discendente = p->Discendente](std::stop_token) {
        auto letta = LeggiInboxProbabile(*posta, conversazioni, ordina, discendente);
        return letta ? std::move(*letta) : std::make_pair(std::string(), RigheElenco{});
      },
      [this, p](std::pair<std::string, RigheElenco> esito) {
        if (p->Quando) {
          // An opening took it while it was being read: of this folder, or a guess gone wrong.
          auto quando = std::move(p->Quando);
          if (esito.first == p->Percorso) {
            quando(std::move(esito.second));
            return;
          }
          quando(std::nullopt);
        } else if (precarico_ == p && !esito.first.empty()) {
          p->Percorso = std::move(esito.first);
          p->Righe = std::move(esito.second);
          return;
        }
        if (precarico_ == p) precarico_.reset();
        Libera(std::move(esito.second));
      },
      [this, p](std::exception_ptr e) {
        VelLog::Errore("lettura anticipata della posta in arrivo", e);
        if (precarico_ == p) precarico_.reset();
        if (p->Quando) std::exchange(p->Quando, {})(std::nullopt);
      },
      {}, "posta in arrivo all'avvio");
}

void MainWindow::ApriCartella(const VelCartellaVista& nodo, std::function<void()> fatto) {
  if (nodo.Testo) {
    // Saved searches open as searches.
    ApriRicerca(nodo);
    if (fatto) fatto();
    return;
  }
  auto posta = App::Posta;
  if (!posta) {
    if (fatto) fatto();
    return;
  }
  const bool stessa = cartellaAperta_ && *cartellaAperta_ == nodo.Percorso;
  cartellaAperta_ = nodo.Percorso;
  nomeAperta_ = nodo.Nome;
  if (!stessa && !ricerca_->text().isEmpty()) ricerca_->clear();
  titolo_->setText(VelQ(nodo.Nome));
  if (auto it = intestazioni_.find(1); it != intestazioni_.end())
    it->second->setProperty("velBase", VelQ(WTranslate::T("ColDa", "Da")));
  AggiornaIntestazioni();

  std::stop_source sorgente = ultimoElenco_.Nuova();
  const std::string percorso = nodo.Percorso;
  const bool conversazioni = App::Settings().PerConversazione();
  auto fonte = Prova.Elenco;
  auto finito = std::make_shared<std::function<void()>>(std::move(fatto));
  const VelColonna ordina = App::StatoUi.Ordina;
  const bool discendente = App::StatoUi.Discendente;
  auto consegna = [this, sorgente, percorso, stessa, finito](RigheElenco righe) {
    if (!ultimoElenco_.Attuale(sorgente)) {
      if (*finito) (*finito)();
      Libera(std::move(righe));
      return;
    }
    ElencoPronto(percorso, stessa, std::move(righe), std::move(*finito));
  };
  auto carica = [this, posta, fonte, percorso, conversazioni, sorgente, ordina, discendente, consegna, finito,
                 nome = nodo.Nome] {
    VelDopo(
        App::Worker(), 0, this,
        [posta, fonte, percorso, conversazioni, sorgente, ordina, discendente](std::stop_token) {
          if (sorgente.stop_requested()) throw WAnnullato("Operazione annullata");
          if (!fonte) return mainwindowelenco_detail::CaricaElenco(*posta, percorso, conversazioni, ordina, discendente);
          // The test source's rows come whole: every one goes along with its texts.
          RigheElenco e;
          e.Lette = VelStatoUi::Ordinate(fonte(percorso, conversazioni), ordina, discendente);
          for (const auto& r : e.Lette) e.Colonne.push_back(RigaColonne::Di(r));
          e.Ordina = ordina;
          e.Discendente = discendente;
          return e;
        },
        consegna,
        [this, sorgente, finito](std::exception_ptr e) {
          if (ultimoElenco_.Attuale(sorgente)) VelLog::Errore("elenco della cartella", e);
          if (*finito) (*finito)();
        },
        {}, "elenco di " + nome);
  };
  // The start-up's early read of this folder, in this order, serves this opening (once).
  if (auto p = std::exchange(precarico_, nullptr);
      p && !fonte && p->Conversazioni == conversazioni && p->Ordina == ordina && p->Discendente == discendente &&
      (p->Righe ? p->Percorso == percorso : true)) {
    if (p->Righe) {
      consegna(std::move(*p->Righe));
      return;
    }
    p->Percorso = percorso;
    p->Quando = [consegna, carica](std::optional<RigheElenco> righe) {
      if (righe)
        consegna(std::move(*righe));
      else
        carica();
    };
    return;
  } else if (p && p->Righe) {
    Libera(std::move(*p->Righe));
  }
  carica();
}

void MainWindow::Libera(std::vector<RigaMessaggio> righe) {
  if (righe.size() < 1000) return;
  try {
    (void)App::Worker().Run(3, [r = std::make_shared<std::vector<RigaMessaggio>>(std::move(righe))]() mutable { r.reset(); });
  } catch (const WGiaChiuso&) {
  }
}

void MainWindow::ElencoPronto(const std::string& percorso, bool stessa, RigheElenco righe, std::function<void()> fatto) {
  righeDi_ = percorso;
  if (!stessa) giaMostrate_.clear();
  if (Prova.Elenco) {
    auto testi = std::make_shared<std::unordered_map<int32_t, RigaMessaggio>>();
    for (const auto& r : righe.Lette)
      if (!r.SoloColonne) testi->emplace(r.Id, r);
    testiProva_ = std::move(testi);
  }
  // The old rows go before the new ones are copied for the list.
  tutte_ = std::move(righe.Colonne);
  // Rows sorted in an order since left: sorted again once shown; in the present order, they
  // supersede a sort still on its way.
  const bool altroOrdine = righe.Ordina != App::StatoUi.Ordina || righe.Discendente != App::StatoUi.Discendente;
  if (!altroOrdine && ordineInArrivo_) {
    (void)ultimoOrdine_.Nuova();
    ordineInArrivo_ = false;
  }
  if (stessa && trovate_ && !ricerca_->text().trimmed().isEmpty()) {
    // A search is shown: it runs again over the changed archive.
    Libera(std::move(righe.Lette));
    RiprendiRicerca();
    if (fatto) fatto();
    return;
  }
  trovate_.reset();
  if (stessa && menuAperti_ > 0) {
    Libera(std::move(righe.Lette));
    rinviato_ = true;
    riapriRinviato_ = true;
    if (fatto) fatto();
    return;
  }
  std::optional<int32_t> ancora;
  std::vector<int32_t> selezionati;
  if (stessa) {
    const QModelIndex c = elenco_->currentIndex();
    if (const RigaMessaggio* r = c.isValid() ? modelloMessaggi_->Riga(c.row()) : nullptr;
        r && elenco_->selectionModel()->isSelected(c))
      ancora = r->Id;
    else if (auto s = IdSelezionati(); !s.empty())
      ancora = s.front();
    selezionati = IdSelezionati();
  }
  const int scorrimento = elenco_->verticalScrollBar()->value();
  const bool aveaFuoco = elenco_->hasFocus() || elenco_->isAncestorOf(QApplication::focusWidget());
  guardiaElenco_ = stessa;
  {
    VelOperazione::Ambito op("elenco di " + nomeAperta_);
    ImpostaRighe(Visibili(tutte_, true), righe.Lette);
    Libera(std::move(righe.Lette));
    if (ancora) {
      auto* sm = elenco_->selectionModel();
      const int pos = modelloMessaggi_->Posizione(*ancora);
      if (pos >= 0) {
        const QModelIndex i = modelloMessaggi_->index(pos);
        sm->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
        if (selezionati.size() > 1) {
          QItemSelection sel;
          std::set<int32_t> insieme(selezionati.begin(), selezionati.end());
          const auto& mostrate = modelloMessaggi_->Righe();
          for (size_t k = 0; k < mostrate.size(); ++k)
            if (insieme.count(mostrate[k].Id)) {
              const QModelIndex j = modelloMessaggi_->index(static_cast<int>(k));
              sel.select(j, j);
            }
          sm->select(sel, QItemSelectionModel::Select);
        }
      }
    }
  }
  guardiaElenco_ = false;
  if (stessa) {
    elenco_->verticalScrollBar()->setValue(scorrimento);
    if (aveaFuoco && !elenco_->hasFocus()) {
      QPointer<MainWindow> io(this);
      VelPosterUi::Posta(
          [io] {
            if (io) io->RimettiFocus();
          },
          0);
    }
    const auto s = PrimaSelezionata();
    const std::optional<int32_t> ora = s ? std::optional<int32_t>(s->Id) : std::nullopt;
    if (ora != anteprima_) MostraAnteprima(s ? &*s : nullptr);
  }
  // The row chosen to follow a move or delete is used once nothing is selected. A list read before
  // the move landed still holds (and selects) the rows that are leaving: the choice then waits for
  // their removal.
  if (PostiSelezionati().empty()) {
    if (selezioneInAttesa_) {
      const int pos = modelloMessaggi_->Posizione(*selezioneInAttesa_);
      if (pos >= 0) elenco_->selectionModel()->setCurrentIndex(modelloMessaggi_->index(pos),
                                                               QItemSelectionModel::ClearAndSelect);
    }
    selezioneInAttesa_.reset();
  }
  // Nothing selected: the reader pane lets go of the message it showed, which may belong to the
  // folder left behind.
  if (tutte_.empty() || PostiSelezionati().empty()) {
    MostraAnteprima(nullptr);
    anteprima_.reset();
    anteprimaTitolo_->setText(
        tutte_.empty() ? VelQ(WTranslate::T("CartellaVuota", "Nessun messaggio in questa cartella."))
                       : VelQ(WTranslate::T("SelezionaMessaggio", "Seleziona un messaggio per leggerlo.")));
    anteprimaSotto_->clear();
  }
  if (altroOrdine) Riordina();
  if (fatto) fatto();
}

void MainWindow::ImpostaRighe(std::vector<RigaColonne> righe, std::span<const RigaMessaggio> lette, bool tieniTesti) {
  (void)modelloMessaggi_->Imposta(std::move(righe), lette, tieniTesti);
}

void MainWindow::ImpostaRighe(const std::vector<RigaMessaggio>& righe) {
  std::vector<RigaColonne> colonne;
  colonne.reserve(righe.size());
  for (const auto& r : righe) colonne.push_back(RigaColonne::Di(r));
  (void)modelloMessaggi_->Imposta(std::move(colonne), righe);
}

void MainWindow::MostraRigheAttuali(bool tieniSelezionata) {
  if (trovate_)
    ImpostaRighe(Visibili(*trovate_, tieniSelezionata));
  else
    ImpostaRighe(Visibili(tutte_, tieniSelezionata), {}, true);
}

namespace mainwindowelenco_detail {

// The rows the unread filter lets through: unread, shown already, or the selected one.
template <typename Riga>
std::vector<Riga> Filtrate(const std::vector<Riga>& righe, std::set<int32_t>& giaMostrate,
                           std::optional<int32_t> selezionata) {
  std::vector<Riga> r;
  for (auto& m : righe)
    if (!m.Letto || giaMostrate.count(m.Id) || (selezionata && *selezionata == m.Id)) r.push_back(m);
  for (auto& m : r) giaMostrate.insert(m.Id);
  return r;
}

}  // namespace mainwindowelenco_detail

std::vector<RigaColonne> MainWindow::Visibili(const std::vector<RigaColonne>& righe, bool tieniSelezionata) {
  if (!daLeggere_ || !daLeggere_->isChecked()) return righe;
  const auto s = tieniSelezionata ? IdSelezionati() : std::vector<int32_t>{};
  return mainwindowelenco_detail::Filtrate(righe, giaMostrate_, s.empty() ? std::nullopt : std::optional(s.front()));
}

std::vector<RigaMessaggio> MainWindow::Visibili(const std::vector<RigaMessaggio>& righe, bool tieniSelezionata) {
  if (!daLeggere_ || !daLeggere_->isChecked()) return righe;
  const auto s = tieniSelezionata ? IdSelezionati() : std::vector<int32_t>{};
  return mainwindowelenco_detail::Filtrate(righe, giaMostrate_, s.empty() ? std::nullopt : std::optional(s.front()));
}

std::vector<RigaMessaggio> MainWindow::Mostrate() const { return modelloMessaggi_->RigheComplete(); }

std::vector<int> MainWindow::PostiSelezionati() const {
  std::vector<int> posti;
  if (!elenco_ || !elenco_->selectionModel()) return posti;
  auto indici = elenco_->selectionModel()->selectedIndexes();
  std::sort(indici.begin(), indici.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  // The current row first, as the row the preview follows.
  const QModelIndex c = elenco_->currentIndex();
  if (c.isValid() && elenco_->selectionModel()->isSelected(c)) posti.push_back(c.row());
  for (auto& i : indici)
    if (i != c && i.row() >= 0 && i.row() < modelloMessaggi_->rowCount()) posti.push_back(i.row());
  return posti;
}

std::vector<int32_t> MainWindow::IdSelezionati() const {
  std::vector<int32_t> ids;
  const auto& righe = modelloMessaggi_->Righe();
  for (const int p : PostiSelezionati()) ids.push_back(righe[static_cast<size_t>(p)].Id);
  return ids;
}

std::vector<RigaMessaggio> MainWindow::Selezionate() const {
  if (!elenco_ || !elenco_->selectionModel()) return {};
  return modelloMessaggi_->RigheIn(PostiSelezionati());
}

void MainWindow::SelezioneCambiata() {
  if (guardiaElenco_) return;
  const auto s = PrimaSelezionata();
  MostraAnteprima(s ? &*s : nullptr);
}

std::optional<RigaMessaggio> MainWindow::PrimaSelezionata() const {
  const auto posti = PostiSelezionati();
  if (posti.empty()) return std::nullopt;
  const RigaMessaggio* r = modelloMessaggi_->Riga(posti.front());
  return r ? std::optional<RigaMessaggio>(*r) : std::nullopt;
}

void MainWindow::MostraAnteprima(const RigaMessaggio* riga) {
  if (App::Settings().Disposizione() != VelDisposizione{} || !App::Posta) return;
  if (!riga) {
    anteprima_.reset();
    anteprimaTitolo_->setText(
        VelQ(WTranslate::T("SelezionaMessaggio", "Seleziona un messaggio per leggerlo.")));
    anteprimaSotto_->clear();
    // ---- reader pane ----
    if (Finestre.Anteprima && lettore_) Finestre.Anteprima(lettore_, nullptr, {}, {});
    return;
  }
  if (anteprima_ && *anteprima_ == riga->Id) return;
  anteprima_ = riga->Id;
  // The heading at once; the reader pane (plugged in by its own library) reads the message.
  anteprimaTitolo_->setText(VelDelegatoRiga::TestoOggetto(*riga));
  QString quando;
  if (riga->Data.Ticks != 0) {
    const WDataCivile c = riga->Data.Civile();
    quando = QLocale().toString(QDateTime(QDate(c.Anno, c.Mese, c.Giorno), QTime(c.Ora, c.Minuto)),
                              QStringLiteral("dddd d MMMM yyyy, HH:mm"));
  }
  anteprimaSotto_->setText(VelQ(WTranslate::T("ColDa", "Da")) + QStringLiteral(": ") + VelQ(riga->Da) +
                           QStringLiteral("\n") + VelQ(WTranslate::T("ColData", "Data")) +
                           QStringLiteral(": ") + quando);
  // Read-ahead of the neighbours (i+1, i−1, i+2) into the engine's read cache, below user work.
  std::stop_source sorgente = ultimaAnteprima_.Nuova();
  const int i = modelloMessaggi_->Posizione(riga->Id);
  std::vector<int32_t> vicini;
  for (int d : {1, -1, 2})
    if (const RigaMessaggio* r = modelloMessaggi_->Riga(i + d)) vicini.push_back(r->Id);
  auto posta = App::Posta;
  const int32_t id = riga->Id;
  // ---- reader pane: it reads the row itself (latest wins) and reads the neighbours ahead ----
  if (Finestre.Anteprima && lettore_) {
    QPointer<MainWindow> io(this);
    Finestre.Anteprima(lettore_, riga, std::move(vicini), [io, id] {
      if (io && io->anteprima_ == id) io->anteprima_.reset();
    });
    return;
  }
  try {
    (void)App::Worker().Run(
        0, [posta, id](std::stop_token) { (void)posta->Leggi(id); }, sorgente.get_token(), "lettura della mail");
    if (!vicini.empty())
      (void)App::Worker().Run(2, [posta, vicini](std::stop_token st) { posta->Precarica(vicini, st); },
                              sorgente.get_token());
  } catch (const WGiaChiuso&) {
  }
}

void MainWindow::RimettiFocus() {
  const QModelIndex c = elenco_->currentIndex();
  if (c.isValid()) elenco_->scrollTo(c, QAbstractItemView::EnsureVisible);
  elenco_->setFocus();
}

void MainWindow::PremiIntestazione(int chiave) {
  const auto attuale = static_cast<int>(App::StatoUi.Ordina);
  if (chiave == attuale) {
    App::StatoUi.Discendente = !App::StatoUi.Discendente;
  } else {
    App::StatoUi.Ordina = static_cast<VelColonna>(chiave);
    App::StatoUi.Discendente = chiave == 0;
  }
  AggiornaIntestazioni();
  Riordina();
}

void MainWindow::Riordina() {
  using namespace mainwindowelenco_detail;
  std::stop_source sorgente = ultimoOrdine_.Nuova();
  ordineInArrivo_ = false;
  const VelColonna ordina = App::StatoUi.Ordina;
  const bool discendente = App::StatoUi.Discendente;
  auto prova = testiProva_;
  auto posta = App::Posta;
  auto leggi = [prova, posta](std::span<RigaMessaggio> righe) { LeggiTesti(prova.get(), posta.get(), righe); };
  if (OrdinePerTesto(ordina) && tutte_.size() > kRigheSubito && !prova && posta) {
    // Every row's texts are read on the worker (100,000 records take a while); the order follows
    // once it is made. A newer order, or a reload in this order, wins.
    ordineInArrivo_ = true;
    VelDopo(
        App::Worker(), 0, this,
        [righe = tutte_, ordina, discendente, leggi](std::stop_token) mutable {
          (void)OrdinaColonne(righe, ordina, discendente, leggi, 0);
          std::vector<int32_t> ids;
          ids.reserve(righe.size());
          for (const auto& r : righe) ids.push_back(r.Id);
          return ids;
        },
        [this, sorgente](std::vector<int32_t> ordine) {
          if (!ultimoOrdine_.Attuale(sorgente)) return;
          ordineInArrivo_ = false;
          SecondoOrdine(tutte_, ordine);
          MostraOrdinate();
        },
        [this, sorgente](std::exception_ptr e) {
          if (!ultimoOrdine_.Attuale(sorgente)) return;
          VelLog::Errore("testi delle righe dell'elenco", e);
          // Shown all the same, in the order they had.
          ordineInArrivo_ = false;
          MostraOrdinate();
        },
        {}, "ordine dell'elenco");
    return;
  }
  (void)OrdinaColonne(tutte_, ordina, discendente, leggi, 0);
  MostraOrdinate();
}

void MainWindow::MostraOrdinate() {
  const std::vector<int32_t> ids = IdSelezionati();
  if (trovate_) trovate_ = VelStatoUi::Ordinate(std::move(*trovate_), App::StatoUi.Ordina, App::StatoUi.Discendente);
  guardiaElenco_ = true;
  MostraRigheAttuali(true);
  if (!ids.empty()) {
    std::set<int32_t> insieme(ids.begin(), ids.end());
    QItemSelection sel;
    const auto& mostrate = modelloMessaggi_->Righe();
    for (size_t k = 0; k < mostrate.size(); ++k)
      if (insieme.count(mostrate[k].Id)) {
        const QModelIndex j = modelloMessaggi_->index(static_cast<int>(k));
        sel.select(j, j);
      }
    // The row the preview follows stays the current one.
    const int pos = modelloMessaggi_->Posizione(ids.front());
    if (pos >= 0) elenco_->selectionModel()->setCurrentIndex(modelloMessaggi_->index(pos), QItemSelectionModel::NoUpdate);
    elenco_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
  }
  guardiaElenco_ = false;
}

void MainWindow::DaLeggereCambiato(bool attivo) {
  giaMostrate_.clear();
  const auto s = IdSelezionati();
  const std::optional<int32_t> prima = s.empty() ? std::nullopt : std::optional<int32_t>(s.front());
  guardiaElenco_ = true;
  MostraRigheAttuali(false);
  if (prima) {
    const int pos = modelloMessaggi_->Posizione(*prima);
    if (pos >= 0)
      elenco_->selectionModel()->setCurrentIndex(modelloMessaggi_->index(pos), QItemSelectionModel::ClearAndSelect);
  }
  guardiaElenco_ = false;
  const auto ora = PrimaSelezionata();
  const std::optional<int32_t> dopo = ora ? std::optional<int32_t>(ora->Id) : std::nullopt;
  if (dopo != anteprima_) MostraAnteprima(ora ? &*ora : nullptr);
  if (modelloMessaggi_->rowCount() == 0) {
    MostraAnteprima(nullptr);
    anteprima_.reset();
    anteprimaTitolo_->setText(attivo ? VelQ(WTranslate::T("NessunaDaLeggere",
                                                                   "Nessuna mail da leggere in questa cartella."))
                                     : VelQ(WTranslate::T("CartellaVuota",
                                                                   "Nessun messaggio in questa cartella.")));
    anteprimaSotto_->clear();
  }
}

void MainWindow::TastiElenco(QKeyEvent* e, bool& gestito) {
  gestito = false;
  if (VelTastiQt::Premuto(VelTasti::Apri, *e)) {
    ApriSelezionata();
    gestito = true;
    return;
  }
  TastiComandi(e, gestito);
}

void MainWindow::ApriSelezionata() {
  // In either layout: a draft opens in the compose window, any other message in a window of its own.
  const auto s = Selezionate();
  if (s.size() != 1 || !Finestre.ApriMessaggio) return;
  Finestre.ApriMessaggio(this, s.front().Id);
  if (!s.front().Letto && App::Settings().SegnaLettoAllApertura()) SegnaAperta(s.front().Id);
}

void MainWindow::PremutaCella(int riga, int cella) {
  const RigaMessaggio* letta = modelloMessaggi_->Riga(riga);
  if (!letta || !App::Posta) return;
  const RigaMessaggio r = *letta;
  // The row shows the change at once; the engine's change report reloads it.
  RigaMessaggio nuova = r;
  if (cella == 1) {
    nuova.Contrassegnata = !r.Contrassegnata;
    InvertiStella(r);
  } else {
    nuova.Letto = !r.Letto;
    SegnaLetto({r.Id}, nuova.Letto);
  }
  const int32_t id = nuova.Id;
  modelloMessaggi_->Cambia(riga, nuova);
  for (auto& t : tutte_)
    if (t.Id == id) t = RigaColonne::Di(nuova);
}
