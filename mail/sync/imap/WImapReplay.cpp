// Replay of the account's queued offline actions on the server, folder by folder.

#include <algorithm>

#include "foundation/app/VelLog.h"
#include "foundation/base/WAscii.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/store/WMailStore.h"
#include "mail/archive/WMailTable.h"
#include "mail/sync/imap/WImapSync.h"

namespace {

// A refusal the server may lift by itself later (RFC 5530 codes): the actions stay queued.
bool Passeggero(const WImapException& e) {
  if (!e.Risposta()) return false;
  std::string_view r = *e.Risposta();
  size_t a = r.find('[');
  size_t spazio = r.find(' ');
  if (a == std::string_view::npos || spazio == std::string_view::npos || a != spazio + 1) return false;
  size_t b = r.find_first_of("] ", a);
  if (b == std::string_view::npos) return false;
  std::string_view codice = r.substr(a + 1, b - a - 1);
  for (const char* c : {"UNAVAILABLE", "INUSE", "LIMIT", "SERVERBUG", "OVERQUOTA"})
    if (WAscii::Uguali(codice, c)) return true;
  return false;
}

// (A move's flags are those its message had when it was queued, not part of the command.)
bool StessaSerie(const WMailAzione& a, const WMailAzione& b) {
  return a.Tipo == b.Tipo && (a.Tipo == WMailTipoAzione::Sposta || a.Flag == b.Flag) && a.Destinazione == b.Destinazione;
}

}  // namespace

std::string WImapSync::PercorsoAccount() { return store_.Cartella(account_); }

void WImapSync::Scarta(const std::vector<WMailAzione>& azioni, const std::string& motivo,
                       std::vector<WMailAzione>& fatte) {
  for (const auto& a : azioni) {
    AzioneScartata.Solleva(TestoScarto(a, motivo));
    fatte.push_back(a);
  }
}

int WImapSync::ApplicaAzioniAsync(std::stop_token st) {
  FermaAnticipo();
  const std::string conto = PercorsoAccount();
  std::vector<std::string> ordine;
  std::map<std::string, std::vector<WMailAzione>> gruppi;
  for (auto& a : store_.Azioni().Tutte()) {
    if (a.Cartella != conto && a.Cartella.rfind(conto + "/", 0) != 0) continue;
    auto [it, nuovo] = gruppi.try_emplace(a.Cartella);
    if (nuovo) ordine.push_back(a.Cartella);
    it->second.push_back(std::move(a));
  }
  int tolte = 0;
  for (const auto& cartella : ordine) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    std::vector<WMailAzione>& gruppo = gruppi[cartella];
    std::vector<WMailAzione> fatte;
    Stato stato;
    try {
      stato = LeggiStato(store_.PercorsoAssoluto(cartella) / NomeFileStato);
    } catch (const WArgomentoNonValido&) {
      // A path that would leave the archive names no folder of this account.
    }
    if (!stato.Nome) {
      Scarta(gruppo, "cartella sconosciuta al server", fatte);
    } else {
      size_t i = 0;
      try {
        auto sel = client_.SelezionaAsync(*stato.Nome, false, st);
        if (stato.Validita != 0 && sel.UidValidity != stato.Validita) {
          // The UIDs were taken under the old numbering: sent now they would hit other messages.
          Scarta(gruppo, "UIDVALIDITY cambiato sul server", fatte);
          i = gruppo.size();
        }
        while (i < gruppo.size()) {
          size_t f = i + 1;
          while (f < gruppo.size() && StessaSerie(gruppo[i], gruppo[f])) ++f;
          std::vector<WMailAzione> serie(gruppo.begin() + static_cast<ptrdiff_t>(i),
                                         gruppo.begin() + static_cast<ptrdiff_t>(f));
          const auto spostati = ApplicaGruppoAsync(serie, st);
          fatte.insert(fatte.end(), serie.begin(), serie.end());
          i = f;
          if (!spostati.empty()) Segui(gruppo, i, *serie.front().Destinazione, spostati, fatte);
        }
      } catch (const WImapException& e) {
        // A connection that is gone is not a refusal: the folder's actions wait for the next replay.
        if (!client_.Connesso()) throw;
        if (Passeggero(e)) {
          VelLog::Info("azioni di " + cartella + " rinviate: " + e.Messaggio());
        } else {
          std::vector<WMailAzione> resto(gruppo.begin() + static_cast<ptrdiff_t>(i), gruppo.end());
          Scarta(resto, e.Messaggio(), fatte);
        }
      }
    }
    if (!fatte.empty()) {
      // A change given up leaves the local copy unlike the server's, and only the full comparison
      // puts it right; one applied changes the server. Either way the folder's cache goes first.
      if (stato.Nome) DimenticaModifiche(store_.PercorsoAssoluto(cartella));
      store_.Azioni().Completate(fatte);
    }
    tolte += static_cast<int>(fatte.size());
  }
  return tolte;
}

// Changes of mail made while its move waited were queued under the moved message's old UID, after
// the move: they leave the folder's remaining actions and are queued again for the server's copy
// (appended before the old ones are completed: a crash in between replays a flag or label twice).
void WImapSync::Segui(std::vector<WMailAzione>& gruppo, size_t da, const std::string& destinazione,
                      const std::map<uint32_t, uint32_t>& spostati, std::vector<WMailAzione>& fatte) {
  std::vector<WMailAzione> seguito;
  for (size_t j = da; j < gruppo.size();) {
    const WMailAzione& a = gruppo[j];
    const auto n = spostati.find(a.Uid);
    if (a.Tipo == WMailTipoAzione::Sposta || a.Tipo == WMailTipoAzione::Elimina || n == spostati.end()) {
      ++j;
      continue;
    }
    WMailAzione copia = a;
    copia.Cartella = destinazione;
    copia.Uid = n->second;
    seguito.push_back(std::move(copia));
    fatte.push_back(a);
    gruppo.erase(gruppo.begin() + static_cast<ptrdiff_t>(j));
  }
  store_.Azioni().AggiungiTutte(seguito, true);
}

std::map<uint32_t, uint32_t> WImapSync::ApplicaGruppoAsync(const std::vector<WMailAzione>& serie, std::stop_token st) {
  const WMailAzione& primo = serie.front();
  std::vector<uint32_t> uid;
  for (const auto& a : serie)
    if (a.Uid != 0 && std::find(uid.begin(), uid.end(), a.Uid) == uid.end()) uid.push_back(a.Uid);
  if (uid.empty()) return {};
  switch (primo.Tipo) {
    case WMailTipoAzione::AggiungiFlag:
    case WMailTipoAzione::TogliFlag:
      client_.ImpostaFlagAsync(uid, primo.Flag, primo.Tipo == WMailTipoAzione::AggiungiFlag, st);
      break;
    case WMailTipoAzione::Sposta: {
      std::optional<std::string> nome;
      if (primo.Destinazione) {
        try {
          nome = LeggiStato(store_.PercorsoAssoluto(*primo.Destinazione) / NomeFileStato).Nome;
        } catch (const WArgomentoNonValido&) {
        }
      }
      if (!nome) throw WImapException("cartella di destinazione sconosciuta al server");
      auto mappa = client_.SpostaAsync(uid, *nome, st);
      if (mappa.empty()) break;
      std::map<uint32_t, uint32_t> spostati(mappa.begin(), mappa.end());
      // The server's copy carries the flags the message had when the move was queued. A change made
      // since, while the local copy had no UID to queue it with, follows the copy now.
      std::vector<WMailAzione> seguito;
      for (const auto& r : store_.Tabella().Tutti()) {
        if (r.Cartella != *primo.Destinazione || r.Uid != 0) continue;
        auto a = std::find_if(serie.begin(), serie.end(),
                              [&](const WMailAzione& x) { return x.Id == r.Id && x.Uid != 0; });
        if (a == serie.end()) continue;
        auto n = mappa.find(a->Uid);
        if (n == mappa.end()) continue;
        store_.ImpostaUid(r.Id, n->second);
        const auto ora = store_.Tabella().Trova(r.Id);
        if (!ora) continue;
        for (WMailFlags bit : {WMailFlags::Letto, WMailFlags::Contrassegnato, WMailFlags::Risposto, WMailFlags::Inoltrato}) {
          const bool adesso = HaFlag(ora->Flag, bit);
          if (adesso != HaFlag(a->Flag, bit))
            seguito.push_back(WMailAzione{adesso ? WMailTipoAzione::AggiungiFlag : WMailTipoAzione::TogliFlag,
                                          ora->Cartella, n->second, bit, std::nullopt, ora->Id});
        }
      }
      // Queued before the pass that follows compares the folder's flags: it leaves these copies alone.
      store_.Azioni().AggiungiTutte(seguito, true);
      return spostati;
    }
    case WMailTipoAzione::Elimina:
      client_.CancellaDefinitivoAsync(uid, st);
      break;
    case WMailTipoAzione::AggiungiEtichetta:
    case WMailTipoAzione::TogliEtichetta: {
      if (!primo.Destinazione) break;
      const std::string& etichetta = *primo.Destinazione;
      bool aggiungi = primo.Tipo == WMailTipoAzione::AggiungiEtichetta;
      if (ConGmail()) {
        std::string g = EtichettaPerGmail(etichetta);
        if (!g.empty()) client_.ImpostaEtichettaGmailAsync(uid, g, aggiungi, st);
        if (!aggiungi && WImapClient::ParolaChiaveValida(etichetta))
          client_.ImpostaEtichettaAsync(uid, etichetta, false, st);
      } else if (WImapClient::ParolaChiaveValida(etichetta)) {
        client_.ImpostaEtichettaAsync(uid, etichetta, aggiungi, st);
      }
      break;
    }
    default:
      break;
  }
  return {};
}
