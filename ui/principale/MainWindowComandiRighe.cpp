// The message list patched in place after a command on the open folder: rows marked read or unread
// change their dot, rows moved elsewhere leave, and the row chosen by the next-row rule is selected,
// without waiting for the open folder's rows to be read again. The reload that the change raises
// still follows (counts, other windows' changes) and keeps selection and scroll.

#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <unordered_set>

#include "engine/core/VelOperazione.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelModelloMessaggi.h"

void MainWindow::DopoRigheCambiate() {
  // The change is in the archive already: a load still running was started before it. The reload
  // that the change raises starts after this and shows the rows with the change.
  (void)ultimoElenco_.Nuova();
}

void MainWindow::MostraLetti(const std::vector<int32_t>& ids, bool letto) {
  // Only over the open folder's own rows (not while another folder's rows are on their way).
  if (ids.empty() || trovate_ || !cartellaAperta_ || righeDi_ != *cartellaAperta_) return;
  const std::unordered_set<int32_t> insieme(ids.begin(), ids.end());
  for (auto& r : tutte_)
    if (insieme.count(r.Id)) r.Letto = letto ? 1U : 0U;
  const int cambiate = modelloMessaggi_->CambiaDove([&](RigaColonne& r) {
    if ((r.Letto != 0) == letto || !insieme.count(r.Id)) return false;
    r.Letto = letto ? 1U : 0U;
    return true;
  });
  if (cambiate > 0) DopoRigheCambiate();
}

void MainWindow::TogliSpostate(const std::vector<int32_t>& ids, const std::string& cartella) {
  // A search lists other folders too; an open menu holds rows it was built for: the reload decides.
  if (ids.empty() || trovate_ || menuAperti_ > 0 || !cartellaAperta_ || *cartellaAperta_ == cartella ||
      righeDi_ != *cartellaAperta_)
    return;
  const std::unordered_set<int32_t> insieme(ids.begin(), ids.end());
  std::erase_if(tutte_, [&](const RigaColonne& r) { return insieme.count(r.Id) > 0; });
  const auto& mostrate = modelloMessaggi_->Righe();
  if (std::none_of(mostrate.begin(), mostrate.end(), [&](const RigaColonne& r) { return insieme.count(r.Id) > 0; }))
    return;
  DopoRigheCambiate();
  std::vector<RigaColonne> restano;
  restano.reserve(mostrate.size());
  for (const auto& r : mostrate)
    if (!insieme.count(r.Id)) restano.push_back(r);
  std::vector<int32_t> selezionati;
  for (const int32_t id : IdSelezionati())
    if (!insieme.count(id)) selezionati.push_back(id);
  const int scorrimento = elenco_->verticalScrollBar()->value();
  guardiaElenco_ = true;
  {
    VelOperazione::Ambito op("elenco di " + nomeAperta_);
    ImpostaRighe(std::move(restano), {}, true);
    auto* sm = elenco_->selectionModel();
    std::optional<int32_t> scelta = selezionati.empty() ? selezioneInAttesa_ : std::optional(selezionati.front());
    if (const int pos = scelta ? modelloMessaggi_->Posizione(*scelta) : -1; pos >= 0) {
      sm->setCurrentIndex(modelloMessaggi_->index(pos), QItemSelectionModel::ClearAndSelect);
      for (size_t k = 1; k < selezionati.size(); ++k)
        if (const int p = modelloMessaggi_->Posizione(selezionati[k]); p >= 0)
          sm->select(modelloMessaggi_->index(p), QItemSelectionModel::Select);
    }
    selezioneInAttesa_.reset();
  }
  guardiaElenco_ = false;
  elenco_->verticalScrollBar()->setValue(scorrimento);
  const auto s = PrimaSelezionata();
  const std::optional<int32_t> ora = s ? std::optional<int32_t>(s->Id) : std::nullopt;
  if (ora != anteprima_) MostraAnteprima(s ? &*s : nullptr);
}
