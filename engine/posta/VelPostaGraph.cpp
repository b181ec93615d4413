// Engine family: JMAP and Graph accounts (the contract is in the header). This file: Microsoft
// Graph mail accounts: one synchronisation (offline actions, folders, a delta per folder),
// sending and drafts.

#include <set>

#include "engine/posta/IVelViciniRemoto.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "engine/posta/VelPostaRemoto.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"

// Brings a Graph mail account and the local archive into step, and sends messages and stores
// drafts through the same service. A synchronisation pushes offline actions first, then aligns the
// folders, then reads the changes of each folder from its saved link. The map between server ids
// and local UIDs is shared by all these steps, and by drafts. Folders only propose removals: these
// are applied once every folder has been read, so that a message moved between two folders is
// kept.
std::optional<std::string> VelPostaRemoto::UsoGraph(const std::optional<std::string>& nomeNoto) {
  if (!nomeNoto) return std::nullopt;
  static const std::pair<const char*, const char*> kUsi[] = {
      {"inbox", "\\Inbox"},        {"sentitems", "\\Sent"}, {"drafts", "\\Drafts"},
      {"deleteditems", "\\Trash"}, {"junkemail", "\\Junk"}, {"archive", "\\Archive"},
  };
  // An exact, case-sensitive match: "sentitems" gives "\Sent", while a name outside the table
  // leaves the folder without a special use.
  for (const auto& [nome, uso] : kUsi)
    if (*nomeNoto == nome) return std::string(uso);
  return std::nullopt;
}

// Reads one folder's changes and returns how many messages were downloaded. `visti` and
// `candidati` build up across folders for the caller, which decides the removals.
int32_t VelPostaRemoto::CartellaGraphAsync(const VelAccount& account, WGraphPosta& client, VelMappaRemota& mappa,
                                     VelCartelleRemote& cartelle, const VelCartellaLocale& cartella, PerUid& perUid,
                                     const std::set<uint32_t>& inAttesa, std::set<std::string>& visti,
                                     Candidati& candidati, std::stop_token st) {
  std::optional<std::string> link = cartelle.Link(cartella.Id);
  WGraphDeltaPosta delta;
  try {
    delta = client.DeltaAsync(cartella.Id, link, st);
  } catch (const WGraphException& e) {
    // Only a refused saved link is worth a second try: without a link, or with another status, the
    // failure goes up to the caller.
    if (!link || !e.Stato() || (*e.Stato() != 400 && *e.Stato() != 404 && *e.Stato() != 410)) throw;
    WLog::Log(account.Indirizzo + ": " + cartella.Relativo + ": il server non riconosce più il punto di ripresa (" +
              std::to_string(*e.Stato()) + "), elenco completo");
    // Clearing the link also switches on the comparison with the local folder further down, since
    // a full listing does not report what has disappeared.
    link.reset();
    delta = client.DeltaAsync(cartella.Id, std::nullopt, st);
  }
  const std::string& nome = cartella.Livelli.empty() ? cartella.Relativo : cartella.Livelli.back();
  int32_t nuovi = 0;
  std::set<std::string> elencati;
  for (const auto& m : delta.Cambiati) {
    if (st.stop_requested()) throw WAnnullato("sincronizzazione annullata");
    if (!VelMappaRemota::IdValido(m.Id)) continue;
    // Recorded before any skip below, so that a message with pending actions still counts as
    // present on the server.
    visti.insert(m.Id);
    elencati.insert(m.Id);
    // Actions still queued for this message are newer than the server's state: taking its flags
    // now would undo them locally.
    if (const auto u = mappa.Uid(m.Id); u && inAttesa.contains(*u)) continue;
    WMailFlags flag = m.Letto ? WMailFlags::Letto : WMailFlags::Nessuno;
    if (m.Contrassegnato) flag |= WMailFlags::Contrassegnato;
    const WMailFlags maschera = WMailFlags::Letto | WMailFlags::Contrassegnato;
    // A message already known ends here; only the others cost a download of their full text.
    if (AggiornaNota(mappa, perUid, m.Id, cartella.Relativo, flag, maschera, std::nullopt)) continue;
    const std::string byte = client.MimeAsync(m.Id, st);
    const uint32_t uid = mappa.Nuovo(m.Id);
    WMailRecord r = n_.Archivio.Salva(account.Indirizzo, cartella.Livelli, byte, uid, flag, true);
    perUid[uid] = std::move(r);
    ++nuovi;
    // At 20, 40, 60 and so on the map is saved and the new mail announced, so that a long first
    // download keeps its progress.
    if (nuovi % 20 == 0) {
      mappa.Salva();
      n_.PostaCambiata.Solleva();
    }
    vicini_.Notifica(account.Indirizzo + ": " + nome + " " + std::to_string(nuovi));
  }
  // Not removed yet: a move from A to B appears as a removal in A and a change in B, and B may be
  // read later.
  for (const auto& id : delta.Rimossi) candidati.emplace_back(id, cartella.Relativo);
  if (!link) {
    // A complete listing: what the folder holds here and the server did not list is gone there.
    for (const auto& [uid, r] : perUid) {
      if (r.Cartella != cartella.Relativo) continue;
      auto id = mappa.Id(uid);
      if (id && !elencati.contains(*id)) candidati.emplace_back(*id, cartella.Relativo);
    }
  }
  mappa.Salva();
  // Recorded only after every change was handled and the map saved: an interruption earlier leaves
  // the old link, and the next run reads the same changes again.
  cartelle.Imposta(cartella.Id, cartella.Relativo, delta.DeltaLink);
  return nuovi;
}

void VelPostaRemoto::SincronizzaGraphAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  auto client = NuovoGraph(account, segreto);
  std::shared_ptr<VelMappaRemota> mappa = vicini_.Mappa(account);
  // Taken outside the try block, so it also covers the saves made in the error path.
  std::lock_guard scrittore(vicini_.ScrittoreCartelle(account));
  VelCartelleRemote cartelle = vicini_.Cartelle(account);
  int32_t nuovi = 0;
  try {
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("StatoConnessione", "connessione..."));
    VelGraphRemota remota(*client);
    const int32_t fatte = AzioniRemoteAsync(account, remota, *mappa, cartelle, st);
    if (fatte > 0) WLog::Log(account.Indirizzo + ": " + std::to_string(fatte) + " modifiche portate su Graph");
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("StatoElencoCartelle", "elenco delle cartelle..."));
    std::vector<VelCartellaRemota> remote;
    for (auto& c : client->CartelleAsync(st)) {
      if (!VelMappaRemota::IdValido(c.Id)) continue;
      remote.push_back({c.Id, c.Nome, c.PadreId, UsoGraph(c.Ruolo)});
    }
    const std::vector<VelCartellaLocale> allineate = AllineaCartelle(account, remote, cartelle);
    PerUid perUid = MailPerUid(account);
    RiparaMappa(account, *mappa, perUid);
    // Read after the offline actions were tried, so it holds those still waiting.
    const std::set<uint32_t> inAttesa = UidInAttesa(account);
    std::set<std::string> visti;
    Candidati candidati;
    for (const auto& c : allineate) {
      if (st.stop_requested()) throw WAnnullato("sincronizzazione annullata");
      nuovi += CartellaGraphAsync(account, *client, *mappa, cartelle, c, perUid, inAttesa, visti, candidati, st);
    }
    for (const auto& [id, cartella] : candidati) {
      if (visti.contains(id)) continue;
      const auto uid = mappa->Uid(id);
      if (!uid) continue;
      // The archived copy goes only if it still sits in the folder that reported the removal.
      if (auto r = perUid.find(*uid); r != perUid.end() && r->second.Cartella == cartella) {
        n_.Archivio.RimuoviMail(r->second.Id);
        perUid.erase(r);
      }
      mappa->Togli(*uid);
    }
    mappa->Salva();
    cartelle.Salva();
    ConcludiRemoto(account, nuovi);
  } catch (const WErrore& e) {
    if (!ErroreRemoto(e, st)) throw;
    // What arrived so far and the links of the folders already done are kept.
    try {
      mappa->Salva();
      cartelle.Salva();
    } catch (const WErrore& s) {
      WLog::Log(account.Indirizzo + ": mappe non salvate (" + s.NomeTipo() + ")");
    }
    // A 401 means the access was refused: it is forgotten so that the next attempt does not reuse
    // it.
    if (const auto* g = dynamic_cast<const WGraphException*>(&e); g && g->Stato() == 401) vicini_.DimenticaAccesso(account);
    FermaRemoto(account, e, nuovi);
  }
}

// Turns Graph failures into the kinds the sending code sorts by, since it never treats a raw Graph
// exception as a reason to wait and retry.
void VelPostaRemoto::SpedisciGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                  std::stop_token st, const std::function<void()>& primaDellInvio) {
  try {
    auto graph = NuovoGraph(account, segreto);
    if (primaDellInvio) primaDellInvio();
    graph->InviaAsync(dati, st);
  } catch (const WGraphException& e) {
    const auto stato = e.Stato().value_or(0);
    // The limit is on the Base64 form (4 MiB), so the message itself can be about 3 MB.
    if (stato == 413) throw WSmtpException(Testi::F(Testi::TroppoGrandePerGraph(), "3"), 554);
    // Code 554 is a permanent SMTP refusal, so the message is reported as not accepted instead of
    // being queued again.
    if (stato == 400 || stato == 403) throw WSmtpException(e.Messaggio(), 554);
    // Other failures, such as a 503 or one with no status, become I/O errors.
    throw WErroreIO(e.Messaggio());
  }
}

uint32_t VelPostaRemoto::BozzaGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                   std::stop_token st) {
  try {
    const std::string id = NuovoGraph(account, segreto)->CreaBozzaAsync(dati, st);
    auto mappa = vicini_.Mappa(account);
    // Mapping the new id at once lets the next synchronisation recognise the draft instead of
    // downloading it as a new message.
    const uint32_t uid = mappa->Nuovo(id);
    mappa->Salva();
    return uid;
  } catch (const WErrore& e) {
    if (!ErroreRemoto(e, st)) throw;
    WLog::Log(account.Indirizzo + ": bozza salvata solo in locale (" + std::string(e.NomeTipo()) + ")");
    // Zero means no server copy is known for the draft.
    return 0;
  }
}
