// Engine family: JMAP and Graph accounts (the contract is in the header). This file: offline
// actions and folder commands carried to their servers.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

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
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/store/WMailStore.h"

// ---------------------------------------------------------------------------------------------
// Graph

void VelGraphRemota::SegnaAsync(const std::string& id, WMailFlags flag, bool metti, std::stop_token st) {
  // An optional left empty marks a flag the action does not concern; a filled one carries the
  // value to set. An action naming Letto alone with metti false passes letto = false and leaves
  // contrassegnato empty. Flags other than these two have no counterpart here.
  std::optional<bool> letto, contrassegnato;
  if (HaFlag(flag, WMailFlags::Letto)) letto = metti;
  if (HaFlag(flag, WMailFlags::Contrassegnato)) contrassegnato = metti;
  client_.SegnaAsync(id, letto, contrassegnato, st);
}

// The id returned can differ from the one passed, because Graph gives a moved message a new id;
// AzioneRemotaAsync compares the two and remaps the uid.
std::string VelGraphRemota::SpostaAsync(const std::string& id, const std::string& cartellaId, std::stop_token st) {
  return client_.SpostaAsync(id, cartellaId, st);
}

void VelGraphRemota::EliminaAsync(const std::string& id, std::stop_token st) { client_.EliminaAsync(id, st); }

// Graph takes the whole category list at once, so the single label and its direction are ignored
// and the message's present labels are sent. The JMAP executor does the reverse.
void VelGraphRemota::EtichetteAsync(const std::string& id, const std::string&, bool,
                                    const std::vector<std::string>& attuali, std::stop_token st) {
  client_.CategorieAsync(id, attuali, st);
}

std::string VelGraphRemota::CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                              std::stop_token st) {
  return client_.CreaCartellaAsync(padreId, nome, st).Id;
}

void VelGraphRemota::RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st) {
  client_.RinominaCartellaAsync(id, nome, st);
}

void VelGraphRemota::EliminaCartellaAsync(const std::string& id, std::stop_token st) {
  client_.EliminaCartellaAsync(id, st);
}

// True when repeating the request is pointless: the replay then gives the action up. A failure of
// another type, or one with no HTTP status, is not a refusal.
bool VelGraphRemota::Scartata(const WErrore& errore) const {
  const auto* g = dynamic_cast<const WGraphException*>(&errore);
  return g && (g->Stato() == 400 || g->Stato() == 404);
}

bool VelGraphRemota::Passeggera(const WErrore& errore) const {
  // A refused token (401) is the account's, not the message's.
  const auto* g = dynamic_cast<const WGraphException*>(&errore);
  // With no status the failure is not the message's either, and the replay ends. So 503 gives
  // true, while 401 or an empty status gives false. 400 and 404 give true as well, which is why
  // the caller asks Scartata first.
  return g && g->Stato() && *g->Stato() != 401;
}

// The address is thrown away: what counts is whether the request throws.
void VelGraphRemota::ProvaAsync(std::stop_token st) { (void)client_.IndirizzoAsync(st); }

// ---------------------------------------------------------------------------------------------
// JMAP

void VelJmapRemota::SegnaAsync(const std::string& id, WMailFlags flag, bool metti, std::stop_token st) {
  // Each keyword matching the flags takes its own call. If the second of two throws, the whole
  // action counts as failed, and a retry repeats both.
  for (const auto& [parola, f] : kParoleChiaveJmap)
    if (HaFlag(flag, f)) client_.ParolaChiaveAsync(id, parola, metti, st);
}

std::string VelJmapRemota::SpostaAsync(const std::string& id, const std::string& cartellaId, std::stop_token st) {
  client_.SpostaAsync(id, cartellaId, st);
  // A JMAP email keeps its id when it changes mailbox, so returning the same id tells the caller
  // that the id map needs no change.
  return id;
}

void VelJmapRemota::EliminaAsync(const std::string& id, std::stop_token st) { client_.EliminaAsync(id, st); }

void VelJmapRemota::EtichetteAsync(const std::string& id, const std::string& etichetta, bool aggiungi,
                                   const std::vector<std::string>&, std::stop_token st) {
  client_.ParolaChiaveAsync(id, etichetta, aggiungi, st);
}

std::string VelJmapRemota::CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                             std::stop_token st) {
  return client_.CreaCasellaAsync(padreId, nome, st);
}

void VelJmapRemota::RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st) {
  client_.RinominaCasellaAsync(id, nome, st);
}

void VelJmapRemota::EliminaCartellaAsync(const std::string& id, std::stop_token st) {
  client_.EliminaCasellaAsync(id, st);
}

bool VelJmapRemota::Scartata(const WErrore& errore) const {
  const auto* j = dynamic_cast<const WJmapException*>(&errore);
  // A typed error is the server's answer about this very request, so the action is given up rather
  // than retried.
  return j && j->Tipo().has_value();
}

bool VelJmapRemota::Passeggera(const WErrore& errore) const {
  const auto* j = dynamic_cast<const WJmapException*>(&errore);
  // Only untyped failures with an HTTP status qualify, so this and Scartata are never both true.
  // As with Graph, 401 concerns the account and ends the replay.
  return j && !j->Tipo() && j->Stato() && *j->Stato() != 401;
}

void VelJmapRemota::ProvaAsync(std::stop_token st) { (void)client_.CaselleAsync(st); }

// ---------------------------------------------------------------------------------------------
// The engine's side

namespace velpostaremotoazioni {

// The executor together with the client it works over.
template <typename Client, typename Remota>
class Con : public IVelPostaRemota {
 public:
  // The executor is built from *client_, not from c, which is already null after the move.
  explicit Con(std::unique_ptr<Client> c) : client_(std::move(c)), remota_(*client_) {}
  std::string Nome() const override { return remota_.Nome(); }
  void SegnaAsync(const std::string& id, WMailFlags f, bool m, std::stop_token st) override {
    remota_.SegnaAsync(id, f, m, st);
  }
  std::string SpostaAsync(const std::string& id, const std::string& c, std::stop_token st) override {
    return remota_.SpostaAsync(id, c, st);
  }
  void EliminaAsync(const std::string& id, std::stop_token st) override { remota_.EliminaAsync(id, st); }
  void EtichetteAsync(const std::string& id, const std::string& e, bool a, const std::vector<std::string>& v,
                      std::stop_token st) override {
    remota_.EtichetteAsync(id, e, a, v, st);
  }
  std::string CreaCartellaAsync(const std::optional<std::string>& p, const std::string& n, std::stop_token st) override {
    return remota_.CreaCartellaAsync(p, n, st);
  }
  void RinominaCartellaAsync(const std::string& id, const std::string& n, std::stop_token st) override {
    remota_.RinominaCartellaAsync(id, n, st);
  }
  void EliminaCartellaAsync(const std::string& id, std::stop_token st) override {
    remota_.EliminaCartellaAsync(id, st);
  }
  bool Scartata(const WErrore& e) const override { return remota_.Scartata(e); }
  bool Passeggera(const WErrore& e) const override { return remota_.Passeggera(e); }
  void ProvaAsync(std::stop_token st) override { remota_.ProvaAsync(st); }

 private:
  // Must stay declared before remota_: members are built in this order and destroyed in reverse,
  // so the client exists for as long as the executor working over it.
  std::unique_ptr<Client> client_;
  Remota remota_;
};

}  // namespace velpostaremotoazioni

// JMAP connects to the server here, so this call can already fail on the network; the Graph branch
// only builds the client. Any protocol other than Jmap takes the Graph branch.
std::unique_ptr<IVelPostaRemota> VelPostaRemoto::RemotaAsync(const VelAccount& account, const std::string& segreto,
                                                       std::stop_token st) {
  if (account.Protocollo == VelProtocollo::Jmap)
    return std::make_unique<velpostaremotoazioni::Con<WJmapClient, VelJmapRemota>>(
        NuovoJmapAsync(account, segreto, st));
  return std::make_unique<velpostaremotoazioni::Con<WGraphPosta, VelGraphRemota>>(NuovoGraph(account, segreto));
}

// Gives the server id of a local folder path, creating the folder and its missing ancestors from
// the top down. For "root/A/B" with neither known, the call recurses on "root/A", whose own parent
// "root" has no slash and so is not looked up: A is created at the top level, then B under A's id.
std::string VelPostaRemoto::CartellaSulServerAsync(IVelPostaRemota& remota, VelCartelleRemote& cartelle,
                                             const std::string& percorso, std::stop_token st) {
  if (auto id = cartelle.IdDi(percorso)) return *id;
  const size_t taglio = percorso.rfind('/');
  std::optional<std::string> padre;
  if (taglio != std::string::npos && taglio != 0) {
    const std::string sopra = percorso.substr(0, taglio);
    if (sopra.find('/') != std::string::npos) padre = CartellaSulServerAsync(remota, cartelle, sopra, st);
  }
  std::string nome;
  // The name stored with the folder is preferred, since the path holds only its file-system form;
  // without it, the last path segment is converted back.
  if (auto originale = WFolderName::LeggiOriginale(n_.Archivio.PercorsoAssoluto(percorso));
      originale && !originale->empty())
    nome = *originale;
  else
    nome = WFolderName::FromFs(taglio == std::string::npos ? percorso : percorso.substr(taglio + 1));
  std::string id = remota.CreaCartellaAsync(padre, nome, st);
  // Recorded at once, so a later action of the same replay aimed at this folder finds the id
  // instead of creating a second one. The empty resume point makes the next listing a full one.
  cartelle.Imposta(id, percorso, std::nullopt);
  return id;
}

// Carries one queued action to the server. The local maps change only after the server call has
// returned, so an action that throws leaves the message's uid mapped as before.
void VelPostaRemoto::AzioneRemotaAsync(IVelPostaRemota& remota, VelMappaRemota& mappa, VelCartelleRemote& cartelle,
                                 const WMailAzione& azione, const std::string& idRemoto, std::stop_token st) {
  switch (azione.Tipo) {
    case WMailTipoAzione::AggiungiFlag:
    case WMailTipoAzione::TogliFlag:
      remota.SegnaAsync(idRemoto, azione.Flag, azione.Tipo == WMailTipoAzione::AggiungiFlag, st);
      return;
    case WMailTipoAzione::Sposta: {
      // A move without a target has nothing to send; returning normally lets the caller count it
      // as finished.
      if (!azione.Destinazione) return;
      const std::string destinazione = CartellaSulServerAsync(remota, cartelle, *azione.Destinazione, st);
      const std::string nuovo = remota.SpostaAsync(idRemoto, destinazione, st);
      // The uid stays and only its remote id changes. The replay looks the id up again for each
      // action, so later changes to this message reach the moved one.
      if (nuovo != idRemoto) mappa.Imposta(azione.Uid, nuovo);
      // The moved copy waits at the target with uid 0 and gets its number back here, but only if
      // it is still there. If uid 7 went to B and then on to C, the move to B finds the record in
      // C and leaves it alone; the move to C restores 7.
      if (auto r = n_.Archivio.Tabella().Trova(azione.Id); r && r->Uid == 0 && r->Cartella == *azione.Destinazione)
        n_.Archivio.ImpostaUid(r->Id, azione.Uid);
      return;
    }
    case WMailTipoAzione::Elimina:
      remota.EliminaAsync(idRemoto, st);
      // Later actions queued for this uid then find no remote id, and the replay finishes them
      // without a request.
      mappa.Togli(azione.Uid);
      return;
    case WMailTipoAzione::AggiungiEtichetta:
    case WMailTipoAzione::TogliEtichetta: {
      std::vector<std::string> attuali;
      // Read at sending time, not when the action was queued, because an executor that replaces
      // the whole list must send the labels as they are now.
      if (auto r = n_.Archivio.Tabella().Trova(azione.Id)) attuali = r->Etichette;
      // For label actions Destinazione holds the label, not a folder path.
      remota.EtichetteAsync(idRemoto, azione.Destinazione.value_or(""),
                            azione.Tipo == WMailTipoAzione::AggiungiEtichetta, attuali, st);
      return;
    }
  }
}

// Replays the account's queued actions in log order and returns how many left the log: those sent,
// those given up and those whose message has no remote id. Deferred ones are not counted. The
// caller holds the folder map's writer lock, since both maps are changed and saved here. If a
// failure ends the replay, the progress made is stored before it propagates.
int32_t VelPostaRemoto::AzioniRemoteAsync(const VelAccount& account, IVelPostaRemota& remota, VelMappaRemota& mappa,
                                    VelCartelleRemote& cartelle, std::stop_token st) {
  const std::string radice = WFolderName::ToFs(account.Indirizzo);
  // One instant serves the whole replay, both to decide which actions still wait and to time the
  // new deferrals.
  const int64_t adesso = WTempo::AUnixSecondi(n_.Orologio->UtcTicks());
  std::vector<WMailAzione> finite;
  std::vector<WMailAzione> rinviate;   // failed this time, tried again later
  std::vector<std::string> scartate;   // folders where a change was given up, in the order met
  auto scartata = [&](const WMailAzione& azione) {
    if (std::find(scartate.begin(), scartate.end(), azione.Cartella) == scartate.end())
      scartate.push_back(azione.Cartella);
    // A flag or label given up leaves the local copy unlike the server's, and only a full
    // listing puts it right (the server's changes since the last one do not name an unchanged
    // message): the folder's resume point and the account's JMAP state go. A move or a deletion
    // given up leaves the message where the server has it: the listing of that folder, and of the
    // move's target, must see it whole too.
    for (const std::optional<std::string>& percorso :
         {std::optional<std::string>(azione.Cartella),
          azione.Tipo == WMailTipoAzione::Sposta ? azione.Destinazione : std::nullopt})
      if (percorso)
        if (const auto cartella = cartelle.IdDi(*percorso)) cartelle.Imposta(*cartella, *percorso, std::nullopt);
    std::error_code ec;
    // The error_code form does not throw on a file-system error, and a state file that does not
    // exist is no error at all.
    std::filesystem::remove(FileStatoJmap(account), ec);
    // A move given up: the moved copy still waiting for the server's (at the target, UID 0) goes
    // back to where the server keeps the mail.
    if (azione.Tipo == WMailTipoAzione::Sposta && azione.Id != 0 && azione.Destinazione)
      if (const auto r = n_.Archivio.Tabella().Trova(azione.Id);
          r && r->Cartella == *azione.Destinazione && r->Uid == 0) {
        // The record returns to its source folder with its own uid. A failure here is only logged,
        // so that one copy that cannot be put back does not stop the other actions.
        try {
          n_.Archivio.Sposta(azione.Id, azione.Cartella, azione.Uid);
        } catch (const WErrore& e) {
          WLog::Log(account.Indirizzo + ": copia non rimessa in " + azione.Cartella + " (" + e.NomeTipo() + ")");
        }
      }
  };
  // Runs at both exits, normal or by exception, so that actions already carried out are not sent
  // again by the next replay.
  auto concludi = [&] {
    // Stored even when nothing was finished; otherwise the attempts counted in this replay would
    // be lost.
    if (!rinviate.empty()) n_.Archivio.Azioni().Rimanda(rinviate);
    if (!finite.empty()) {
      // A change that read a moved copy before it took its number back looks the move up in the log
      // to queue its action under it: the changes under way end before the moves leave the log.
      n_.Archivio.Azioni().AttendiCambi();
      n_.Archivio.Azioni().Completate(finite);
      mappa.Salva();
      cartelle.Salva();
    }
  };
  // The messages with a change that waits: their later changes wait behind it, so that the server
  // sees them in the order they were made.
  std::set<uint32_t> fermi;
  bool risponde = false;  // a request of this replay went through: the server works
  try {
    const auto tutte = n_.Archivio.Azioni().Tutte();
    // The actions of a change still under way wait for its end (read after the log, as the IMAP
    // replay does).
    const std::set<int32_t> inCorso = n_.Archivio.Azioni().InCorso();
    for (const auto& azione : tutte) {
      if (VelRadiceAccount(azione.Cartella) != radice) continue;
      if (azione.Id != 0 && inCorso.contains(azione.Id)) continue;
      // Checked between actions, never in the middle of one; the throw goes through the outer
      // catch, which stores what was done so far.
      if (st.stop_requested()) throw WAnnullato("invio delle modifiche annullato");
      // If the first action of uid 7 still waits for its retry time, a second one for uid 7 that
      // is ready stays in the log too, while other messages go on.
      if (fermi.contains(azione.Uid) || azione.InAttesa(adesso)) {
        fermi.insert(azione.Uid);
        continue;
      }
      // Without a remote id there is nothing to address on the server, so the action skips the
      // request and is marked finished below.
      if (auto id = mappa.Id(azione.Uid)) {
        try {
          AzioneRemotaAsync(remota, mappa, cartelle, azione, *id, st);
          risponde = true;
        } catch (const WErrore& e) {
          if (remota.Scartata(e)) {
            WLog::Log(account.Indirizzo + ": azione scartata da " + remota.Nome() + ": " +
                      NomeTipoAzione(azione.Tipo) + " (" + e.Messaggio() + ")");
            scartata(azione);
          } else {
            // Neither a refusal nor a passing failure, such as a refused token or no reply at all:
            // the replay ends and this action stays queued with no attempt counted.
            if (!remota.Passeggera(e)) throw;
            // Failed alone, or with the whole server? A server that fails everything keeps every
            // change queued, uncounted, as an unreachable one does (the failure ends the replay).
            if (!risponde) {
              // Kept because the original failure, not the probe's, must reach the caller, which
              // judges and words it.
              const std::exception_ptr fallimento = std::current_exception();
              try {
                remota.ProvaAsync(st);
              } catch (const WErrore&) {
                std::rethrow_exception(fallimento);
              }
              // The probe went through, so the failure belongs to this action alone; later
              // failures in this replay need no further probe.
              risponde = true;
            }
            const WMailAzione rinviata = azione.Rinviata(adesso);
            if (!rinviata.Esaurita()) {
              WLog::Log(account.Indirizzo + ": modifica rinviata da " + remota.Nome() + " (tentativo " +
                        std::to_string(rinviata.Tentativi) + "): " + NomeTipoAzione(azione.Tipo) + " (" +
                        e.Messaggio() + ")");
              rinviate.push_back(rinviata);
              // The continue skips the finished list, so the action stays in the log, and later
              // changes to the same message are held behind it.
              fermi.insert(azione.Uid);
              continue;
            }
            WLog::Log(account.Indirizzo + ": azione scartata da " + remota.Nome() + " dopo " +
                      std::to_string(rinviata.Tentativi) + " tentativi: " + NomeTipoAzione(azione.Tipo) + " (" +
                      e.Messaggio() + ")");
            // Out of attempts: handled like a refusal, then falls through to the finished list so
            // that it leaves the log.
            scartata(azione);
          }
        }
      }
      finite.push_back(azione);
    }
  } catch (...) {
    concludi();
    // An interrupted replay has not gone through the whole log, so it reports folders only when it
    // has some; a complete one passes its list even when empty.
    if (!scartate.empty()) vicini_.SegnaScartate(account, scartate);
    throw;
  }
  concludi();
  vicini_.SegnaScartate(account, scartate);
  return static_cast<int32_t>(finite.size());
}

// Sends the queued actions outside a full synchronisation. A server or network failure is logged
// and swallowed, leaving the unsent changes queued; other failures, and a cancellation asked for
// through st, propagate.
void VelPostaRemoto::MandaAzioniRemoteAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  try {
    auto remota = RemotaAsync(account, segreto, st);
    // Taken after the client is ready, so connecting does not hold up other writers, and before
    // the map is read, so that no other writer's change is overwritten on saving.
    std::lock_guard scrittore(vicini_.ScrittoreCartelle(account));
    VelCartelleRemote cartelle = vicini_.Cartelle(account);
    const int32_t n = AzioniRemoteAsync(account, *remota, *vicini_.Mappa(account), cartelle, st);
    if (n > 0) WLog::Log(account.Indirizzo + ": " + std::to_string(n) + " modifiche portate su " + remota->Nome());
  } catch (const WErrore& e) {
    if (!ErroreRemoto(e, st)) throw;
    WLog::Log(account.Indirizzo + ": modifiche in attesa, server non raggiungibile ora (" + e.NomeTipo() + ")");
  }
}

// The arguments choose the command: padre creates nome under it; cartella with nome renames;
// cartella alone deletes; neither does nothing. Returns nothing on success, else the text for the
// user.
std::optional<std::string> VelPostaRemoto::CartellaRemotaAsync(const VelAccount& account,
                                                         const std::optional<std::string>& padre,
                                                         const std::optional<std::string>& cartella,
                                                         const std::optional<std::string>& nome, std::stop_token st) {
  const auto segreto = n_.Segreti.Leggi(account.ChiaveSegreto());
  if (!segreto) return Testi::CredenzialiMancanti();
  try {
    if (padre) {
      // Only read: the new id is recorded by the next synchronisation's alignment.
      const VelCartelleRemote cartelle = vicini_.Cartelle(account);
      std::optional<std::string> padreId;
      // A parent without a slash is the account root, which has no id on the server: padreId stays
      // empty and the folder is created at the top level.
      if (padre->find('/') != std::string::npos) {
        padreId = cartelle.IdDi(*padre);
        // Going on with an empty id would create the folder at the top level instead of under its
        // parent.
        if (!padreId)
          return WTranslate::T("CartellaSuperioreNonSincronizzata",
                               "La cartella superiore non è ancora stata sincronizzata.");
      }
      auto remota = RemotaAsync(account, *segreto, st);
      (void)remota->CreaCartellaAsync(padreId, nome.value_or(""), st);
      return std::nullopt;
    }
    if (!cartella) return std::nullopt;
    std::lock_guard scrittore(vicini_.ScrittoreCartelle(account));
    VelCartelleRemote cartelle = vicini_.Cartelle(account);
    const auto id = cartelle.IdDi(*cartella);
    // A folder with no known id has no server side to change, so the command ends without
    // connecting.
    if (!id) return std::nullopt;
    auto remota = RemotaAsync(account, *segreto, st);
    if (nome) {
      // The map keeps the old path; the next alignment sees that it differs and rebuilds the
      // folder under its new name.
      remota->RinominaCartellaAsync(*id, *nome, st);
      return std::nullopt;
    }
    // The server goes first: if it fails, the entry stays in the map and the command can be
    // repeated.
    remota->EliminaCartellaAsync(*id, st);
    cartelle.Togli(*id);
    cartelle.Salva();
    return std::nullopt;
  } catch (const WErrore& e) {
    if (!ErroreRemoto(e, st)) throw;
    return SpiegaRemoto(e, account);
  }
}
