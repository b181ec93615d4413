// Engine family: JMAP and Graph accounts (the contract is in the header). This file: the
// alignment of the local folder tree with the server's folders, and the application of a
// server state to a known message.

#include <algorithm>
#include <set>

#include "engine/posta/IVelViciniRemoto.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "engine/posta/VelPostaRemoto.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

std::vector<std::string> VelPostaRemoto::Livelli(const VelCartellaRemota& cartella,
                                           const std::map<std::string, VelCartellaRemota>& perId) {
  std::vector<std::string> nomi;
  const VelCartellaRemota* c = &cartella;
  for (int passo = 0; passo < 50 && c; ++passo) {
    nomi.push_back(c->Uso && *c->Uso == "\\Inbox" ? std::string("INBOX") : c->Nome);
    const VelCartellaRemota* padre = nullptr;
    if (c->PadreId)
      if (auto i = perId.find(*c->PadreId); i != perId.end()) padre = &i->second;
    c = padre;
  }
  std::reverse(nomi.begin(), nomi.end());
  return nomi;
}

bool VelPostaRemoto::OrdineCartelle(const VelCartellaLocale& a, const VelCartellaLocale& b) {
  const bool ia = !a.Livelli.empty() && a.Livelli[0] == "INBOX";
  const bool ib = !b.Livelli.empty() && b.Livelli[0] == "INBOX";
  if (ia != ib) return ia;
  return a.Relativo < b.Relativo;
}

std::vector<VelCartellaLocale> VelPostaRemoto::AllineaCartelle(const VelAccount& account,
                                                         const std::vector<VelCartellaRemota>& remote,
                                                         VelCartelleRemote& cartelle) {
  std::map<std::string, VelCartellaRemota> perId;
  for (const auto& c : remote) perId[c.Id] = c;
  std::vector<VelCartellaLocale> allineate;
  // Paths in use after this alignment: a local folder that one of them now occupies (or holds) is
  // never deleted as the old place of another.
  std::vector<std::pair<std::string, std::string>> vecchie;  // (id, old path) to delete
  std::set<std::string> usati;
  for (const auto& c : remote) {
    std::vector<std::string> livelli = Livelli(c, perId);
    for (auto& l : livelli)
      if (l.empty()) l = c.Id;
    const std::string relativo = n_.Archivio.Cartella(account.Indirizzo, livelli);
    if (c.Uso) WImapSync::SegnaCartellaLocale(n_.Archivio.PercorsoAssoluto(relativo), c.Uso);
    const VelCartelleRemote::Voce* voce = cartelle.Trova(c.Id);
    if (!voce || voce->Percorso.empty()) {
      cartelle.Imposta(c.Id, relativo, std::nullopt);
    } else if (voce->Percorso != relativo) {
      // Renamed or moved on the server: the folder is rebuilt under its new path from a full listing.
      vecchie.emplace_back(c.Id, voce->Percorso);
      cartelle.Imposta(c.Id, relativo, std::nullopt);
    }
    usati.insert(relativo);
    allineate.push_back({c.Id, relativo, std::move(livelli)});
  }
  for (const auto& id : cartelle.Ids())
    if (!perId.contains(id)) {
      vecchie.emplace_back(id, cartelle.Trova(id)->Percorso);
      cartelle.Togli(id);
    }
  for (const auto& [id, percorso] : vecchie) {
    if (percorso.empty() || percorso.find('/') == std::string::npos) continue;  // never the account root
    bool occupato = false;
    for (const auto& u : usati)
      occupato = occupato || u == percorso || (u.size() > percorso.size() && u.starts_with(percorso) && u[percorso.size()] == '/');
    if (occupato) continue;
    std::error_code ec;
    if (std::filesystem::is_directory(n_.Archivio.PercorsoAssoluto(percorso), ec)) {
      const int tolti = n_.Archivio.EliminaCartella(percorso);
      WLog::Log(account.Indirizzo + ": cartella " + percorso + " tolta in locale (" + std::to_string(tolti) +
                " messaggi), non più sul server con quel nome");
    }
  }
  std::sort(allineate.begin(), allineate.end(), OrdineCartelle);
  return allineate;
}

VelPostaRemoto::PerUid VelPostaRemoto::MailPerUid(const VelAccount& account) {
  const std::string radice = WFolderName::ToFs(account.Indirizzo);
  PerUid perUid;
  for (auto& r : n_.Archivio.Tabella().Tutti())
    if (r.Uid != 0 && VelRadiceAccount(r.Cartella) == radice) perUid[r.Uid] = std::move(r);
  return perUid;
}

bool VelPostaRemoto::AggiornaNota(VelMappaRemota& mappa, PerUid& perUid, const std::string& id, const std::string& cartella,
                            WMailFlags flag, WMailFlags maschera,
                            const std::optional<std::vector<std::string>>& etichette) {
  const auto uid = mappa.Uid(id);
  if (!uid) return false;
  auto voce = perUid.find(*uid);
  if (voce == perUid.end()) return false;
  auto record = n_.Archivio.Tabella().Trova(voce->second.Id);
  if (!record) return false;
  if (record->Cartella != cartella) record = n_.Archivio.Sposta(record->Id, cartella, *uid);
  // The server's flags under `maschera` and its labels, written only over the record as read here
  // (read again when another writer changed it meanwhile). What changed here since this pass read
  // the message (in `perUid`) is a local change not sent yet: it stays, and its queued action takes
  // it to the server.
  const WMailRecord& visto = voce->second;
  std::optional<std::vector<std::string>> server;
  if (etichette) server = WMailStore::Etichette(*etichette);
  for (;;) {
    // The flags the server decides: those under the mask not changed here since the pass read them.
    const WMailFlags cambiatiQui = ((record->Flag & ~visto.Flag) | (visto.Flag & ~record->Flag)) & maschera;
    const WMailFlags delServer = maschera & ~cambiatiQui;
    const WMailFlags nuovi = (flag & delServer) | (record->Flag & ~delServer);
    const bool etichetteLocali = !WMailStore::UgualiEtichette(record->Etichette, visto.Etichette);
    std::optional<std::vector<std::string>> nuove;
    if (server && !etichetteLocali && !WMailStore::UgualiEtichette(*server, record->Etichette)) nuove = server;
    if (nuovi == record->Flag && !nuove) break;
    if (n_.Archivio.ImpostaSeInvariato(record->Id, record->Flag, record->Etichette,
                                       nuovi != record->Flag ? std::optional(nuovi) : std::nullopt, nuove)) {
      record->Flag = nuovi;
      if (nuove) record->Etichette = std::move(*nuove);
      break;
    }
    auto ora = n_.Archivio.Tabella().Trova(record->Id);
    if (!ora) return false;
    record = std::move(ora);
  }
  voce->second = *record;
  return true;
}

std::set<uint32_t> VelPostaRemoto::UidInAttesa(const VelAccount& account) {
  const std::string radice = WFolderName::ToFs(account.Indirizzo);
  std::set<uint32_t> uid;
  // A change under way has written the archive and not yet queued its actions: read before the log,
  // so that a change missing here had ended and its actions are in the log read after.
  for (int32_t id : n_.Archivio.Azioni().InCorso())
    if (const auto r = n_.Archivio.Tabella().Trova(id); r && r->Uid != 0 && VelRadiceAccount(r->Cartella) == radice)
      uid.insert(r->Uid);
  for (const auto& a : n_.Archivio.Azioni().Tutte())
    if (a.Uid != 0 && VelRadiceAccount(a.Cartella) == radice) uid.insert(a.Uid);
  return uid;
}

int32_t VelPostaRemoto::RiparaMappa(const VelAccount& account, VelMappaRemota& mappa, PerUid& perUid) {
  const uint64_t prossimo = mappa.Prossimo();
  uint64_t massimo = 0;
  int32_t tolti = 0;
  for (auto i = perUid.lower_bound(prossimo > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(prossimo));
       i != perUid.end();) {
    if (i->first < prossimo) {
      ++i;
      continue;
    }
    massimo = std::max<uint64_t>(massimo, i->first);
    n_.Archivio.RimuoviMail(i->second.Id);
    ++tolti;
    i = perUid.erase(i);
  }
  if (tolti == 0) return 0;
  mappa.Riserva(massimo + 1);
  mappa.Salva();
  WLog::Log(account.Indirizzo + ": " + std::to_string(tolti) +
            " messaggi salvati dopo l'ultima scrittura della mappa degli id tolti: saranno riscaricati");
  return tolti;
}

void VelPostaRemoto::ConcludiRemoto(const VelAccount& account, int32_t nuovi) {
  if (nuovi > 0)
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::P("MessaggiNuovi", nuovi, "{0} messaggio nuovo", "{0} messaggi nuovi", Testi::N0(nuovi)));
  else
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("NessunMessaggioNuovo", "nessun messaggio nuovo"));
  vicini_.SegnaProblema(account, std::nullopt);
  n_.PostaCambiata.Solleva();
}

void VelPostaRemoto::FermaRemoto(const VelAccount& account, const WErrore& errore, int32_t nuovi) {
  if (nuovi > 0) n_.PostaCambiata.Solleva();
  const std::string testo = SpiegaRemoto(errore, account);
  vicini_.Notifica(account.Indirizzo + ": " + testo);
  vicini_.SegnaProblema(account, testo);
}
