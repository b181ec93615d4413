// Replay of the account's queued offline actions on the server, folder by folder.

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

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

// Whether the server keeps the change of `a` in a folder it opened with `sel`: a folder opened
// read-only keeps none, and a flag or keyword outside its PERMANENTFLAGS is not kept (the STORE may
// still be answered OK, as Dovecot does where the user's rights do not allow it).
bool Conservata(const WImapStatoCartella& sel, const WMailAzione& a, bool gmail) {
  if (sel.SolaLettura) return false;
  if (!sel.FlagPermanenti) return true;
  const auto& permanenti = *sel.FlagPermanenti;
  auto tra = [&](std::string_view p) {
    return std::any_of(permanenti.begin(), permanenti.end(),
                       [&](const std::string& x) { return WAscii::Uguali(x, p); });
  };
  switch (a.Tipo) {
    case WMailTipoAzione::AggiungiFlag:
    case WMailTipoAzione::TogliFlag: {
      const auto parole = WImapClient::FlagImap(a.Flag);
      return std::all_of(parole.begin(), parole.end(), tra);
    }
    case WMailTipoAzione::AggiungiEtichetta:
    case WMailTipoAzione::TogliEtichetta:
      // Gmail's labels are not keywords; a keyword may be kept when named or when any new one is.
      return gmail || !a.Destinazione || tra(*a.Destinazione) || tra("\\*");
    default:
      return true;
  }
}

// (A move's flags are those its message had when it was queued, not part of the command.)
bool StessaSerie(const WMailAzione& a, const WMailAzione& b) {
  return a.Tipo == b.Tipo && (a.Tipo == WMailTipoAzione::Sposta || a.Flag == b.Flag) && a.Destinazione == b.Destinazione;
}

}  // namespace

std::string WImapSync::PercorsoAccount() { return store_.Cartella(account_); }

void WImapSync::Scarta(const std::vector<WMailAzione>& azioni, const std::string& motivo,
                       std::vector<WMailAzione>& fatte, bool delServer) {
  for (const auto& a : azioni) {
    AzioneScartata.Solleva(TestoScarto(a, motivo));
    fatte.push_back(a);
    if (delServer &&
        std::find(CartelleScartate.begin(), CartelleScartate.end(), a.Cartella) == CartelleScartate.end())
      CartelleScartate.push_back(a.Cartella);
  }
}

void WImapSync::RimettiSpostate(const std::vector<WMailAzione>& azioni) {
  for (const auto& a : azioni) {
    if (a.Tipo != WMailTipoAzione::Sposta || a.Id == 0 || a.Uid == 0 || !a.Destinazione) continue;
    const auto r = store_.Tabella().Trova(a.Id);
    if (!r || r->Cartella != *a.Destinazione || r->Uid != 0) continue;
    try {
      store_.Sposta(a.Id, a.Cartella, a.Uid);
    } catch (const WErrore& e) {
      VelLog::Info("copia di " + a.Cartella + " non rimessa: " + e.Messaggio());
    }
  }
}

int WImapSync::ApplicaAzioniAsync(std::stop_token st) {
  FermaAnticipo();
  CartelleScartate.clear();
  const int64_t adesso = WTempo::AUnixSecondi(Orologio->UtcTicks());
  const std::string conto = PercorsoAccount();
  std::vector<std::string> ordine;
  std::map<std::string, std::vector<WMailAzione>> gruppi;
  auto tutte = store_.Azioni().Tutte();
  // A change still under way may have queued its actions before its copies here changed (a move
  // does): they wait for its end and for the replay after it. Read after the log, so that a change
  // whose actions were read and that is no longer under way has ended.
  const std::set<int32_t> inCorso = store_.Azioni().InCorso();
  std::erase_if(tutte, [&](const WMailAzione& a) { return a.Id != 0 && inCorso.contains(a.Id); });
  Riporta(tutte, conto);
  for (auto& a : tutte) {
    if (a.Cartella != conto && a.Cartella.rfind(conto + "/", 0) != 0) continue;
    auto [it, nuovo] = gruppi.try_emplace(a.Cartella);
    if (nuovo) ordine.push_back(a.Cartella);
    it->second.push_back(std::move(a));
  }
  int tolte = 0;
  // A folder's group leaves `gruppi` when its turn comes: actions that follow moved mail to a folder
  // already done give it a turn again, at the end.
  for (size_t k = 0; k < ordine.size(); ++k) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    const std::string cartella = ordine[k];
    std::vector<WMailAzione> gruppo = std::move(gruppi[cartella]);
    gruppi.erase(cartella);
    const std::multiset<WMailAzione> letti(gruppo.begin(), gruppo.end());
    std::vector<WMailAzione> fatte;
    Stato stato;
    try {
      stato = LeggiStato(store_.PercorsoAssoluto(cartella) / NomeFileStato);
    } catch (const WArgomentoNonValido&) {
      // A path that would leave the archive names no folder of this account.
    }
    if (!stato.Nome) {
      Scarta(gruppo, "cartella sconosciuta al server", fatte, false);
    } else {
      size_t i = 0;
      // The messages of a command that waits for a retry: the folder's later commands on them wait
      // too, so the server sees the changes in the order they were made.
      std::set<uint32_t> fermi;
      try {
        auto sel = client_.SelezionaAsync(*stato.Nome, false, st);
        if (stato.Validita != 0 && sel.UidValidity != stato.Validita) {
          // The UIDs were taken under the old numbering: sent now they would hit other messages.
          Scarta(gruppo, "UIDVALIDITY cambiato sul server", fatte);
          i = gruppo.size();
        } else if (sel.SolaLettura) {
          // Nothing sent here would be kept: refused now, said, and the full comparison after puts
          // the local copies back in line with the server.
          Scarta(gruppo, "cartella di sola lettura sul server", fatte);
          RimettiSpostate(gruppo);
          i = gruppo.size();
        }
        while (i < gruppo.size()) {
          size_t f = i + 1;
          while (f < gruppo.size() && StessaSerie(gruppo[i], gruppo[f])) ++f;
          std::vector<WMailAzione> serie(gruppo.begin() + static_cast<ptrdiff_t>(i),
                                         gruppo.begin() + static_cast<ptrdiff_t>(f));
          if (!Conservata(sel, serie.front(), ConGmail())) {
            Scarta(serie, "il server non conserva questo cambiamento nella cartella", fatte);
            i = f;
            continue;
          }
          auto aspetta = [&] {
            for (const auto& a : serie)
              if (a.Uid != 0) fermi.insert(a.Uid);
            i = f;
          };
          if (std::any_of(serie.begin(), serie.end(), [&](const WMailAzione& a) {
                return a.InAttesa(adesso) || (a.Uid != 0 && fermi.contains(a.Uid));
              })) {
            aspetta();
            continue;
          }
          std::vector<WMailAzione> seguito;
          std::map<uint32_t, uint32_t> spostati;
          try {
            spostati = ApplicaGruppoAsync(serie, st, seguito);
          } catch (const WImapException& e) {
            // A lost connection is handled below for the rest of the folder.
            if (!client_.Connesso()) throw;
            if (Passeggero(e)) {
              // The server works (the folder opened) but may get over this refusal: the series is
              // tried again later, and given up once it has failed too often.
              std::vector<WMailAzione> rinviate;
              for (const auto& a : serie) rinviate.push_back(a.Rinviata(adesso));
              if (std::any_of(rinviate.begin(), rinviate.end(), [](const WMailAzione& a) { return a.Esaurita(); })) {
                Scarta(serie, e.Messaggio() + " (" + std::to_string(WMailAzione::TentativiMassimi) + " tentativi)",
                       fatte);
                RimettiSpostate(serie);
                i = f;
                continue;
              }
              store_.Azioni().Rimanda(rinviate);
              VelLog::Info(NomeTipoAzione(serie.front().Tipo) + " in " + cartella + " rinviato (tentativo " +
                           std::to_string(rinviate.front().Tentativi) + "): " + e.Messaggio());
              aspetta();
              continue;
            }
            // A refusal for good costs only its own series: the folder's other changes still go.
            // A move to a folder the server is not known to have was refused here, not there.
            const bool delServer = e.Risposta().has_value();
            Scarta(serie, e.Messaggio(), fatte, delServer);
            if (delServer) RimettiSpostate(serie);
            i = f;
            continue;
          }
          fatte.insert(fatte.end(), serie.begin(), serie.end());
          i = f;
          if (spostati.empty()) continue;
          // A change that read the moved mail's records before they took their new UIDs queues its
          // actions under the old ones: those under way now are waited for, so that what they queue
          // is in the log SeguiArrivate reads (and the move still in it for those that look it up).
          store_.Azioni().AttendiCambi();
          const std::string& destinazione = *serie.front().Destinazione;
          for (auto& a : Segui(gruppo, i, destinazione, spostati, fatte)) seguito.push_back(std::move(a));
          for (auto& a : SeguiArrivate(cartella, letti, serie, destinazione, spostati)) seguito.push_back(std::move(a));
          if (seguito.empty()) continue;
          auto [altro, nuovo] = gruppi.try_emplace(destinazione);
          if (nuovo) ordine.push_back(destinazione);
          altro->second.insert(altro->second.end(), seguito.begin(), seguito.end());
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

// A flag or label change of mail whose move was being replayed is queued under the old UID when
// the replay had already read the log: it missed Segui, and sent to the old UID it would hit nothing.
// Such an action is the one whose mail's record is no longer at that folder and UID of the account
// (moved on, or back to the folder under a new UID), no move of it from that UID waiting. It goes to
// the server message the mail is now: the record's folder and UID; for a copy without a UID whose
// move on waits (moved again after the first move gave it its UID), the source of the log's last
// move of it into the record's folder, which that move carries on when it is replayed (the copy
// appended before the original is completed).
void WImapSync::Riporta(std::vector<WMailAzione>& tutte, const std::string& conto) {
  auto nelConto = [&](const std::string& c) { return c == conto || c.rfind(conto + "/", 0) == 0; };
  std::set<std::tuple<int32_t, std::string, uint32_t>> mosse;
  std::map<int32_t, const WMailAzione*> ultima;  // the last move of each archive id
  for (const auto& a : tutte)
    if (a.Tipo == WMailTipoAzione::Sposta) {
      mosse.emplace(a.Id, a.Cartella, a.Uid);
      if (a.Id != 0 && a.Uid != 0 && nelConto(a.Cartella)) ultima[a.Id] = &a;
    }
  std::vector<WMailAzione> vecchie, nuove;
  for (auto& a : tutte) {
    if (a.Id == 0 || a.Uid == 0 || !nelConto(a.Cartella)) continue;
    if (a.Tipo != WMailTipoAzione::AggiungiFlag && a.Tipo != WMailTipoAzione::TogliFlag &&
        a.Tipo != WMailTipoAzione::AggiungiEtichetta && a.Tipo != WMailTipoAzione::TogliEtichetta)
      continue;
    if (mosse.contains({a.Id, a.Cartella, a.Uid})) continue;
    const auto r = store_.Tabella().Trova(a.Id);
    if (!r || (r->Cartella == a.Cartella && r->Uid == a.Uid) || !nelConto(r->Cartella)) continue;
    std::pair<std::string, uint32_t> dove{r->Cartella, r->Uid};
    if (r->Uid == 0) {
      const auto m = ultima.find(a.Id);
      if (m == ultima.end() || m->second->Destinazione != r->Cartella) continue;
      dove = {m->second->Cartella, m->second->Uid};
    }
    vecchie.push_back(a);
    a.Cartella = dove.first;
    a.Uid = dove.second;
    nuove.push_back(a);
  }
  if (nuove.empty()) return;
  store_.Azioni().AggiungiTutte(nuove, true);
  store_.Azioni().Completate(vecchie);
}

// Changes of mail made while its move waited (flags, labels, a further move, a deletion for good)
// were queued under the moved message's old UID, after the move: they leave the folder's remaining
// actions and are queued again for the server's copy (appended before the old ones are completed:
// a crash in between replays them twice, which flags, labels, moves and expunges survive).
// A move into the folder the mail has just reached, before any other move of it follows, is done
// already (a line the log holds twice).
std::vector<WMailAzione> WImapSync::Segui(std::vector<WMailAzione>& gruppo, size_t da, const std::string& destinazione,
                                          const std::map<uint32_t, uint32_t>& spostati, std::vector<WMailAzione>& fatte) {
  std::vector<WMailAzione> seguito;
  std::set<uint32_t> mossi;  // moved UIDs whose further move follows
  for (size_t j = da; j < gruppo.size();) {
    const WMailAzione& a = gruppo[j];
    const auto n = spostati.find(a.Uid);
    if (n == spostati.end()) {
      ++j;
      continue;
    }
    if (a.Tipo == WMailTipoAzione::Sposta) {
      if (a.Destinazione == destinazione && !mossi.contains(a.Uid)) {
        fatte.push_back(a);
        gruppo.erase(gruppo.begin() + static_cast<ptrdiff_t>(j));
        continue;
      }
      mossi.insert(a.Uid);
    }
    WMailAzione copia = a;
    copia.Cartella = destinazione;
    copia.Uid = n->second;
    seguito.push_back(std::move(copia));
    fatte.push_back(a);
    gruppo.erase(gruppo.begin() + static_cast<ptrdiff_t>(j));
  }
  if (!seguito.empty()) store_.Azioni().AggiungiTutte(seguito, true);
  return seguito;
}

// Changes of the moved mail made while this replay ran (the user moved it on, marked it, deleted
// it) were queued under the old UID after the replay read the log: once the move is done nothing
// else knows where the server's copy went, so they are queued again for it now, as Segui does,
// before the move leaves the log.
std::vector<WMailAzione> WImapSync::SeguiArrivate(const std::string& cartella, const std::multiset<WMailAzione>& letti,
                                                  const std::vector<WMailAzione>& serie, const std::string& destinazione,
                                                  const std::map<uint32_t, uint32_t>& spostati) {
  std::map<uint32_t, int32_t> perUid;  // moved UID -> archive id of its mail
  for (const auto& a : serie)
    if (a.Id != 0 && spostati.contains(a.Uid)) perUid.emplace(a.Uid, a.Id);
  if (perUid.empty()) return {};
  std::multiset<WMailAzione> resto = letti;
  std::vector<WMailAzione> vecchie, seguito;
  std::set<uint32_t> mossi;  // moved UIDs whose further move follows
  for (const auto& a : store_.Azioni().Tutte()) {
    if (a.Cartella != cartella) continue;
    const auto id = perUid.find(a.Uid);
    if (id == perUid.end() || a.Id != id->second) continue;
    if (auto r = resto.find(a); r != resto.end()) {
      resto.erase(r);  // read by this replay: its turn came or comes
      continue;
    }
    vecchie.push_back(a);
    if (a.Tipo == WMailTipoAzione::Sposta) {
      if (a.Destinazione == destinazione && !mossi.contains(a.Uid)) continue;  // done already
      mossi.insert(a.Uid);
    }
    WMailAzione copia = a;
    copia.Cartella = destinazione;
    copia.Uid = spostati.at(a.Uid);
    seguito.push_back(std::move(copia));
  }
  if (vecchie.empty()) return {};
  if (!seguito.empty()) store_.Azioni().AggiungiTutte(seguito, true);
  store_.Azioni().Completate(vecchie);
  return seguito;
}

// A move stopped after it queued its actions and before its copies here moved (a killed process)
// leaves them in the source folder under the UID the server has just moved away. They follow the
// server's copy into the target (without a UID, given back with the others' below), rather than
// being dropped by the source's pass and fetched again, as new mail, by the target's. Copies of a
// change under way are left to it.
void WImapSync::PortaCopieRimaste(const std::vector<WMailAzione>& serie, const std::map<uint32_t, uint32_t>& mappa) {
  const WMailAzione& primo = serie.front();
  if (!primo.Destinazione) return;
  const std::set<int32_t> inCorso = store_.Azioni().InCorso();
  std::map<int32_t, uint32_t> vecchio;  // archive id -> the UID its move was queued under
  for (const auto& a : serie)
    if (a.Id != 0 && a.Cartella == primo.Cartella && mappa.contains(a.Uid) && !inCorso.contains(a.Id))
      vecchio.emplace(a.Id, a.Uid);
  if (vecchio.empty()) return;
  std::vector<int32_t> rimaste;
  const auto nellaSorgente =
      store_.Tabella().IdInCartelle([&](std::string_view c) { return c == primo.Cartella; });
  store_.Tabella().PerOgni(nellaSorgente, [&](const WMailRecord& r) {
    const auto v = vecchio.find(r.Id);
    if (v != vecchio.end() && r.Uid == v->second) rimaste.push_back(r.Id);
  });
  if (rimaste.empty()) return;
  std::exception_ptr errore;
  const size_t portate = store_.SpostaTutti(rimaste, *primo.Destinazione, &errore).size();
  VelLog::Info(account_ + ": " + std::to_string(portate) + " copie rimaste in " + primo.Cartella +
               " portate dove il server le ha spostate");
  if (errore) {
    // Those left behind go as before: the source's pass drops them, the target's fetches them.
    try {
      std::rethrow_exception(errore);
    } catch (const std::exception& e) {
      VelLog::Info(account_ + ": copie non portate in " + *primo.Destinazione + ": " + e.what());
    }
  }
}

std::map<uint32_t, uint32_t> WImapSync::ApplicaGruppoAsync(const std::vector<WMailAzione>& serie, std::stop_token st,
                                                           std::vector<WMailAzione>& seguito) {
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
      PortaCopieRimaste(serie, mappa);
      // The server's copy carries the flags the message had when the move was queued. A change made
      // since, while the local copy had no UID to queue it with, follows the copy now.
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
      // Queued before the pass that follows compares the folder's flags (it leaves these copies
      // alone), and replayed in the same run.
      if (!seguito.empty()) store_.Azioni().AggiungiTutte(seguito, true);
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
