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

// A folder's rows from the table's columns, sorted and copied here, off the interface thread (the
// list only swaps vectors in): a row's texts are read when it is shown, every row's only for an
// order by text.
std::pair<std::vector<RigaMessaggio>, std::vector<RigaMessaggio>> CaricaElenco(VelPosta& posta, const std::string& percorso, bool conversazioni,
                                     VelColonna ordina, bool discendente) {
  auto righe = conversazioni ? posta.MessaggiPerConversazione(percorso, true) : posta.MessaggiDalleColonne(percorso);
  if (OrdinePerTesto(ordina)) posta.CompletaRighe(righe);
  auto ordinate = VelStatoUi::Ordinate(std::move(righe), ordina, discendente);
  posta.CompletaRighe(std::span(ordinate).first(std::min(ordinate.size(), kRigheSubito)));
  auto copia = ordinate;
  return {std::move(ordinate), std::move(copia)};
}

// Takes the texts of `lette` (rows read whole) into the rows of `righe` that lack them, by id; the
// rows' flags and order stay as they are.
void PrendiTesti(std::vector<RigaMessaggio>& righe, const std::vector<RigaMessaggio>& lette) {
  std::unordered_map<int32_t, const RigaMessaggio*> perId;
  auto prendi = [](RigaMessaggio& r, const RigaMessaggio& l) {
    r.Da = l.Da;
    r.Oggetto = l.Oggetto;
    r.A = l.A;
    r.Etichette = l.Etichette;
    r.SoloColonne = false;
  };
  for (size_t i = 0; i < righe.size(); ++i) {
    if (!righe[i].SoloColonne) continue;
    // The same rows in the same places, unless the list changed meanwhile.
    if (i < lette.size() && lette[i].Id == righe[i].Id && !lette[i].SoloColonne) {
      prendi(righe[i], lette[i]);
      continue;
    }
    if (perId.empty())
      for (const auto& l : lette)
        if (!l.SoloColonne) perId.emplace(l.Id, &l);
    if (auto it = perId.find(righe[i].Id); it != perId.end()) prendi(righe[i], *it->second);
  }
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
        Libera(std::move(esito.second.first));
        Libera(std::move(esito.second.second));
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
      Libera(std::move(righe.first));
      Libera(std::move(righe.second));
      return;
    }
    ElencoPronto(percorso, stessa, std::move(righe.first), std::move(righe.second), std::move(*finito));
  };
  auto carica = [this, posta, fonte, percorso, conversazioni, sorgente, ordina, discendente, consegna, finito,
                 nome = nodo.Nome] {
    VelDopo(
        App::Worker(), 0, this,
        [posta, fonte, percorso, conversazioni, sorgente, ordina, discendente](std::stop_token) {
          if (sorgente.stop_requested()) throw WAnnullato("Operazione annullata");
          if (!fonte) return mainwindowelenco_detail::CaricaElenco(*posta, percorso, conversazioni, ordina, discendente);
          auto ordinate = VelStatoUi::Ordinate(fonte(percorso, conversazioni), ordina, discendente);
          auto copia = ordinate;
          return std::make_pair(std::move(ordinate), std::move(copia));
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
    Libera(std::move(p->Righe->first));
    Libera(std::move(p->Righe->second));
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

void MainWindow::ElencoPronto(const std::string& percorso, bool stessa, std::vector<RigaMessaggio> righe,
                              std::vector<RigaMessaggio> copia, std::function<void()> fatto) {
  righeDi_ = percorso;
  if (!stessa) giaMostrate_.clear();
  std::swap(tutte_, righe);
  Libera(std::move(righe));
  if (stessa && trovate_ && !ricerca_->text().trimmed().isEmpty()) {
    // A search is shown: it runs again over the changed archive.
    RiprendiRicerca();
    if (fatto) fatto();
    return;
  }
  trovate_.reset();
  if (stessa && menuAperti_ > 0) {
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
    else if (auto s = Selezionate(); !s.empty())
      ancora = s.front().Id;
    for (auto& r : Selezionate()) selezionati.push_back(r.Id);
  }
  const int scorrimento = elenco_->verticalScrollBar()->value();
  const bool aveaFuoco = elenco_->hasFocus() || elenco_->isAncestorOf(QApplication::focusWidget());
  guardiaElenco_ = stessa;
  {
    VelOperazione::Ambito op("elenco di " + nomeAperta_);
    // Without a filter the worker's copy is shown as it is.
    if (daLeggere_ && daLeggere_->isChecked())
      ImpostaRighe(Visibili(tutte_, true));
    else
      ImpostaRighe(std::move(copia));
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
    const auto s = Selezionate();
    const std::optional<int32_t> ora = s.empty() ? std::nullopt : std::optional<int32_t>(s.front().Id);
    if (ora != anteprima_) MostraAnteprima(s.empty() ? nullptr : &s.front());
  }
  // The row chosen to follow a move or delete is used once nothing is selected. A list read before
  // the move landed still holds (and selects) the rows that are leaving: the choice then waits for
  // their removal.
  if (Selezionate().empty()) {
    if (selezioneInAttesa_) {
      const int pos = modelloMessaggi_->Posizione(*selezioneInAttesa_);
      if (pos >= 0) elenco_->selectionModel()->setCurrentIndex(modelloMessaggi_->index(pos),
                                                               QItemSelectionModel::ClearAndSelect);
    }
    selezioneInAttesa_.reset();
  }
  // Nothing selected: the reader pane lets go of the message it showed, which may belong to the
  // folder left behind.
  if (tutte_.empty() || Selezionate().empty()) {
    MostraAnteprima(nullptr);
    anteprima_.reset();
    anteprimaTitolo_->setText(
        tutte_.empty() ? VelQ(WTranslate::T("CartellaVuota", "Nessun messaggio in questa cartella."))
                       : VelQ(WTranslate::T("SelezionaMessaggio", "Seleziona un messaggio per leggerlo.")));
    anteprimaSotto_->clear();
  }
  if (fatto) fatto();
}

void MainWindow::ImpostaRighe(std::vector<RigaMessaggio> righe) { Libera(modelloMessaggi_->Imposta(std::move(righe))); }

std::vector<RigaMessaggio> MainWindow::Visibili(const std::vector<RigaMessaggio>& righe, bool tieniSelezionata) {
  if (!daLeggere_ || !daLeggere_->isChecked()) return righe;
  std::optional<int32_t> selezionata;
  if (tieniSelezionata) {
    const auto s = Selezionate();
    if (!s.empty()) selezionata = s.front().Id;
  }
  std::vector<RigaMessaggio> r;
  for (auto& m : righe)
    if (!m.Letto || giaMostrate_.count(m.Id) || (selezionata && *selezionata == m.Id)) r.push_back(m);
  for (auto& m : r) giaMostrate_.insert(m.Id);
  return r;
}

const std::vector<RigaMessaggio>& MainWindow::Mostrate() const { return modelloMessaggi_->RigheComplete(); }

std::vector<RigaMessaggio> MainWindow::Selezionate() const {
  std::vector<RigaMessaggio> r;
  if (!elenco_ || !elenco_->selectionModel()) return r;
  auto indici = elenco_->selectionModel()->selectedIndexes();
  std::sort(indici.begin(), indici.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  // The current row first, as the row the preview follows.
  const QModelIndex c = elenco_->currentIndex();
  if (c.isValid() && elenco_->selectionModel()->isSelected(c))
    if (const RigaMessaggio* m = modelloMessaggi_->Riga(c.row())) r.push_back(*m);
  for (auto& i : indici)
    if (i != c)
      if (const RigaMessaggio* m = modelloMessaggi_->Riga(i.row())) r.push_back(*m);
  return r;
}

void MainWindow::SelezioneCambiata() {
  if (guardiaElenco_) return;
  const auto s = Selezionate();
  MostraAnteprima(s.empty() ? nullptr : &s.front());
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
  if (OrdinePerTesto(App::StatoUi.Ordina) && App::Posta &&
      std::any_of(tutte_.begin(), tutte_.end(), [](const RigaMessaggio& r) { return r.SoloColonne; })) {
    // Every row's texts are read on the worker (100,000 records take a while); the order follows
    // once they are in. A newer order, or a reload (which reads them itself for this order), wins.
    ordineInArrivo_ = true;
    auto posta = App::Posta;
    VelDopo(
        App::Worker(), 0, this,
        [posta, righe = tutte_](std::stop_token) mutable {
          posta->CompletaRighe(righe);
          return std::move(righe);
        },
        [this, sorgente](std::vector<RigaMessaggio> lette) {
          if (!ultimoOrdine_.Attuale(sorgente)) {
            Libera(std::move(lette));
            return;
          }
          PrendiTesti(tutte_, lette);
          Libera(std::move(lette));
          Riordina();
        },
        [this, sorgente](std::exception_ptr e) {
          if (!ultimoOrdine_.Attuale(sorgente)) return;
          VelLog::Errore("testi delle righe dell'elenco", e);
          // Sorted all the same: the rows without their texts keep their places among the others.
          for (auto& r : tutte_) r.SoloColonne = false;
          Riordina();
        },
        {}, "ordine dell'elenco");
    return;
  }
  std::vector<int32_t> ids;
  for (auto& r : Selezionate()) ids.push_back(r.Id);
  tutte_ = VelStatoUi::Ordinate(std::move(tutte_), App::StatoUi.Ordina, App::StatoUi.Discendente);
  if (trovate_) trovate_ = VelStatoUi::Ordinate(std::move(*trovate_), App::StatoUi.Ordina, App::StatoUi.Discendente);
  guardiaElenco_ = true;
  ImpostaRighe(Visibili(trovate_ ? *trovate_ : tutte_, true));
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
  const auto s = Selezionate();
  const std::optional<int32_t> prima = s.empty() ? std::nullopt : std::optional<int32_t>(s.front().Id);
  guardiaElenco_ = true;
  ImpostaRighe(Visibili(trovate_ ? *trovate_ : tutte_, false));
  if (prima) {
    const int pos = modelloMessaggi_->Posizione(*prima);
    if (pos >= 0)
      elenco_->selectionModel()->setCurrentIndex(modelloMessaggi_->index(pos), QItemSelectionModel::ClearAndSelect);
  }
  guardiaElenco_ = false;
  const auto ora = Selezionate();
  const std::optional<int32_t> dopo = ora.empty() ? std::nullopt : std::optional<int32_t>(ora.front().Id);
  if (dopo != anteprima_) MostraAnteprima(ora.empty() ? nullptr : &ora.front());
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
  const RigaMessaggio* r = modelloMessaggi_->Riga(riga);
  if (!r || !App::Posta) return;
  // The row shows the change at once; the engine's change report reloads it.
  RigaMessaggio nuova = *r;
  if (cella == 1) {
    nuova.Contrassegnata = !r->Contrassegnata;
    InvertiStella(*r);
  } else {
    nuova.Letto = !r->Letto;
    SegnaLetto({r->Id}, nuova.Letto);
  }
  const int32_t id = nuova.Id;
  modelloMessaggi_->Cambia(riga, nuova);
  for (auto& t : tutte_)
    if (t.Id == id) t = nuova;
}
