// Engine family: mailbox changes (the contract is in the header). This file: undo of the last
// change, one slot for the whole engine.

#include <algorithm>

#include "engine/posta/VelPostaModifiche.h"

#include "engine/posta/VelCancello.h"
#include "engine/posta/VelCodaAzioni.h"
#include "foundation/app/Testi.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

namespace velpostaannulla_detail {

std::string Unite(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
  return s + "]";
}

std::string SostituisciTutti(std::string s, std::string_view da, std::string_view a) {
  for (size_t i = s.find(da); i != std::string::npos; i = s.find(da, i + a.size())) s.replace(i, da.size(), a);
  return s;
}

}  // namespace velpostaannulla_detail

std::string VelPrima::ToString() const {
  return "Prima { Id = " + std::to_string(Id) + ", Cartella = " + Cartella +
         ", Flag = " + std::to_string(static_cast<uint32_t>(Flag)) +
         ", Etichette = " + velpostaannulla_detail::Unite(Etichette) + " }";
}

std::string VelAnnullabile::ToString() const {
  std::string s = "Annullabile { Descrizione = " + Descrizione + ", Stato = [";
  for (size_t i = 0; i < Stato.size(); ++i) s += (i ? ", " : "") + Stato[i].ToString();
  return s + "], Spostamento = " + (Spostamento ? "True" : "False") + " }";
}

std::vector<VelPrima> VelPostaModifiche::Fotografa(const std::vector<int32_t>& ids) {
  std::vector<VelPrima> foto;
  foto.reserve(ids.size());
  for (int32_t id : ids)
    if (auto r = n_.Archivio.Tabella().Trova(id)) foto.push_back(VelPrima{r->Id, r->Cartella, r->Flag, r->Etichette});
  return foto;
}

void VelPostaModifiche::Ricorda(const std::string& testo, const std::vector<VelPrima>& stato, bool spostamento) {
  std::vector<VelPrima> tenute;
  for (const auto& p : stato) {
    auto r = n_.Archivio.Tabella().Trova(p.Id);
    if (!r || r->Cartella != p.Cartella || r->Flag != p.Flag || !WMailStore::UgualiEtichette(r->Etichette, p.Etichette))
      tenute.push_back(p);
  }
  if (tenute.empty()) return;
  const size_t barra = testo.find('|');
  std::string meta = barra == std::string::npos || tenute.size() == 1 ? testo.substr(0, barra) : testo.substr(barra + 1);
  // The count as the status line writes counts: grouped, in the interface's digits.
  meta = velpostaannulla_detail::SostituisciTutti(std::move(meta), "{0}", Testi::N0(static_cast<int64_t>(tenute.size())));
  std::lock_guard lk(annullaM_);
  annulla_ = VelAnnullabile{std::move(meta), std::move(tenute), spostamento};
}

void VelPostaModifiche::Dimentica() {
  std::lock_guard lk(annullaM_);
  annulla_.reset();
}

std::optional<std::string> VelPostaModifiche::DaAnnullare() const {
  std::lock_guard lk(annullaM_);
  if (!annulla_) return std::nullopt;
  return annulla_->Descrizione;
}

std::optional<VelAnnullabile> VelPostaModifiche::PrendiAnnullabile() {
  std::lock_guard lk(annullaM_);
  return std::exchange(annulla_, std::nullopt);
}

std::optional<std::string> VelPostaModifiche::AnnullaAsync(std::stop_token st) { return AnnullaAsync(st, PrendiAnnullabile()); }

std::optional<std::string> VelPostaModifiche::AnnullaAsync(std::stop_token st, std::optional<VelAnnullabile> voce) {
  if (!voce) return std::nullopt;
  n_.SemaforoGiro.Attendi(st);
  {
    VelSospensione cancello(n_.SemaforoGiro);
    if (voce->Spostamento)
      AnnullaSpostamenti(voce->Stato);
    else
      AnnullaFlag(voce->Stato);
  }
  WLog::Log("annullato: " + voce->Descrizione);
  n_.PostaCambiata.Solleva();
  return voce->Descrizione;
}

void VelPostaModifiche::AnnullaFlag(const std::vector<VelPrima>& stato) {
  std::vector<int32_t> ids;
  ids.reserve(stato.size());
  for (const auto& p : stato) ids.push_back(p.Id);
  // The messages are marked as being changed until their actions are in the log: a pass meanwhile
  // leaves their flags and labels alone.
  VelCodaAzioni coda(n_.Archivio.Azioni(), std::move(ids));
  for (const auto& p : stato) {
    // The read mark and the star go back, the labels become the old ones: written only over the
    // record as read here, so a change another writer makes meanwhile (a pass, a rule, the other
    // flags) is read again and kept, never written over.
    std::optional<WMailRecord> r;
    std::optional<WMailFlags> flag;
    bool etichette = false;
    for (;;) {
      r = n_.Archivio.Tabella().Trova(p.Id);
      if (!r) break;
      WMailFlags f = r->Flag;
      for (WMailFlags bit : {WMailFlags::Letto, WMailFlags::Contrassegnato})
        f = HaFlag(p.Flag, bit) ? (f | bit) : (f & ~bit);
      flag = f != r->Flag ? std::optional(f) : std::nullopt;
      etichette = !WMailStore::UgualiEtichette(r->Etichette, p.Etichette);
      if (!flag && !etichette) break;
      if (n_.Archivio.ImpostaSeInvariato(r->Id, r->Flag, r->Etichette, flag,
                                         etichette ? std::optional(p.Etichette) : std::nullopt))
        break;
    }
    if (r && (flag || etichette)) {
      // The archive first (above), then the actions that bring the server in line.
      if (flag)
        if (const auto sulServer = coda.SulServer(*r))
          for (WMailFlags bit : {WMailFlags::Letto, WMailFlags::Contrassegnato})
            if (HaFlag(r->Flag, bit) != HaFlag(*flag, bit))
              coda.Metti(WMailAzione{HaFlag(*flag, bit) ? WMailTipoAzione::AggiungiFlag : WMailTipoAzione::TogliFlag,
                                     sulServer->first, sulServer->second, bit, std::nullopt, r->Id});
      if (etichette) AzioniEtichette(*r, r->Etichette, p.Etichette, coda);
    }
    coda.FineMessaggio();
  }
  coda.Scarica();
}

void VelPostaModifiche::AnnullaSpostamenti(const std::vector<VelPrima>& stato) {
  auto& log = n_.Archivio.Azioni();
  const auto tutte = log.Tutte();
  std::vector<WMailAzione> ritirate;
  std::vector<bool> usata(tutte.size(), false);
  VelCodaAzioni coda(log);
  for (const auto& p : stato) {
    auto r = n_.Archivio.Tabella().Trova(p.Id);
    if (!r || r->Cartella == p.Cartella) continue;
    // The very move, still queued: the server has not seen it. Mail moved on while its first move
    // waited had the second queued under the first one's message: withdrawn, the first still waits
    // and the copy goes back without a UID.
    std::optional<size_t> trovata;
    for (size_t i = tutte.size(); i-- > 0;) {
      const auto& a = tutte[i];
      if (!usata[i] && a.Tipo == WMailTipoAzione::Sposta && a.Id == p.Id && a.Destinazione == r->Cartella) {
        trovata = i;
        break;
      }
    }
    try {
      if (trovata) {
        usata[*trovata] = true;
        const WMailAzione& mossa = tutte[*trovata];
        n_.Archivio.Sposta(p.Id, p.Cartella, mossa.Cartella == p.Cartella ? mossa.Uid : 0);
        ritirate.push_back(mossa);
      } else if (r->Uid != 0) {
        n_.Archivio.Sposta(p.Id, p.Cartella, 0);
        coda.Metti(WMailAzione{WMailTipoAzione::Sposta, r->Cartella, r->Uid, r->Flag, p.Cartella, p.Id});
      } else {
        n_.Archivio.Sposta(p.Id, p.Cartella, 0);
        WLog::Log("annulla: mail " + std::to_string(p.Id) + " senza UID nella cartella di arrivo, rimessa solo in locale");
      }
    } catch (const WNonTrovato&) {
      // removed meanwhile
    }
    coda.FineMessaggio();
  }
  coda.Scarica();
  if (!ritirate.empty()) log.Completate(ritirate);
}
