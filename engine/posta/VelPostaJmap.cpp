// Engine family: JMAP and Graph accounts (the contract is in the header). This file: JMAP
// accounts: one synchronisation (offline actions, mailboxes, the email changes since the last
// known state or a full listing), keywords as flags and labels, sending and drafts.

#include <algorithm>
#include <set>

#include "engine/posta/IVelViciniRemoto.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "engine/posta/VelPostaRemoto.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"

namespace velpostajmap {
// A batch of new messages: at most this many, or this many bytes as the listing counts them.
constexpr size_t kLottoJmap = 200;
// 8 << 20 is 8,388,608 bytes.
constexpr int64_t kByteLottoJmap = 8 << 20;
}  // namespace velpostajmap

// The comparison is exact, case included. A role outside the table gives nothing, just like a
// missing role, so such a mailbox is treated as an ordinary folder.
std::optional<std::string> VelPostaRemoto::UsoJmap(const std::optional<std::string>& ruolo) {
  if (!ruolo) return std::nullopt;
  static const std::pair<const char*, const char*> kUsi[] = {
      {"inbox", "\\Inbox"}, {"sent", "\\Sent"}, {"drafts", "\\Drafts"},
      {"trash", "\\Trash"}, {"junk", "\\Junk"}, {"archive", "\\Archive"},
  };
  for (const auto& [r, uso] : kUsi)
    if (*ruolo == r) return std::string(uso);
  return std::nullopt;
}

std::filesystem::path VelPostaRemoto::FileStatoJmap(const VelAccount& account) const {
  return n_.Archivio.Radice() / ".wmail" / ("jmap-" + account.Id + ".stato");
}

// Splits the server's keywords into flags and labels. A keyword found in kParoleChiaveJmap,
// ignoring case, sets its flag; an unknown one starting with '$' is dropped; the rest become
// labels in the server's spelling. So "Lavoro" is kept as a label, while "$qualcosa" leaves no
// trace unless the table has it.
std::pair<std::vector<std::string>, WMailFlags> VelPostaRemoto::DaParoleChiave(const std::vector<std::string>& parole) {
  std::vector<std::string> etichette;
  WMailFlags flag = WMailFlags::Nessuno;
  for (const auto& p : parole) {
    bool trovata = false;
    for (const auto& [parola, f] : kParoleChiaveJmap)
      if (WAscii::Uguali(p, parola)) {
        flag |= f;
        trovata = true;
      }
    if (trovata || p.starts_with('$')) continue;
    etichette.push_back(p);
  }
  return {std::move(etichette), flag};
}

// A JMAP email can sit in several mailboxes, but the archive keeps it in one folder. The folder it
// is stored in now wins while the server still lists that mailbox; otherwise the first match in
// local folder order does. A message stored in B and listed in A and B therefore stays in B
// instead of jumping to A at the next pass.
std::optional<VelCartellaLocale> VelPostaRemoto::Destinazione(const WJmapEmail& email, const VelMappaRemota& mappa,
                                                        const PerUid& perUid,
                                                        const std::map<std::string, VelCartellaLocale>& perId,
                                                        const std::vector<VelCartellaLocale>& ordinate) {
  if (auto uid = mappa.Uid(email.Id))
    if (auto r = perUid.find(*uid); r != perUid.end())
      for (const auto& casella : email.Caselle)
        if (auto c = perId.find(casella); c != perId.end() && c->second.Relativo == r->second.Cartella)
          return c->second;
  // The outer loop runs over the local folders, so the choice does not depend on the order in
  // which the server lists the mailboxes.
  for (const auto& c : ordinate)
    for (const auto& casella : email.Caselle)
      if (casella == c.Id) return c;
  return std::nullopt;
}

// The local special folder for this use comes first, provided it is tied to a server id; only then
// is the server asked for its mailboxes and their roles. Nothing means that neither side has such
// a folder.
std::optional<std::string> VelPostaRemoto::CasellaJmapAsync(const VelAccount& account, WJmapClient& client,
                                                      const std::string& uso, std::stop_token st) {
  const std::string radice = n_.Archivio.Cartella(account.Indirizzo);
  const auto speciali = vicini_.CartelleSpecialiDi(radice);
  if (auto s = speciali.find(uso); s != speciali.end())
    if (auto id = vicini_.Cartelle(account).IdDi(s->second)) return id;
  for (const auto& c : client.CaselleAsync(st))
    if (UsoJmap(c.Ruolo) == uso) return c.Id;
  return std::nullopt;
}

void VelPostaRemoto::SincronizzaJmapAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  std::shared_ptr<VelMappaRemota> mappa = vicini_.Mappa(account);
  // Held until the pass ends, network calls included, so that the folder map read on the next line
  // has no second writer meanwhile.
  std::lock_guard scrittore(vicini_.ScrittoreCartelle(account));
  VelCartelleRemote cartelle = vicini_.Cartelle(account);
  // Declared outside the try because the error path also reports how many messages were stored
  // before the failure.
  int32_t nuovi = 0;
  try {
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("StatoConnessione", "connessione..."));
    auto client = NuovoJmapAsync(account, segreto, st);
    VelJmapRemota remota(*client);
    // Local actions go out before the server's changes are read, so the answer already reflects
    // them.
    const int32_t fatte = AzioniRemoteAsync(account, remota, *mappa, cartelle, st);
    if (fatte > 0) WLog::Log(account.Indirizzo + ": " + std::to_string(fatte) + " modifiche portate su JMAP");
    const std::string elenco = account.Indirizzo + ": " + WTranslate::T("StatoElencoCartelle", "elenco delle cartelle...");
    vicini_.Notifica(elenco);
    std::vector<VelCartellaRemota> remote;
    for (auto& c : client->CaselleAsync(st)) {
      if (!VelMappaRemota::IdValido(c.Id)) continue;
      remote.push_back({c.Id, c.Nome, c.PadreId, UsoJmap(c.Ruolo)});
    }
    const std::vector<VelCartellaLocale> allineate = AllineaCartelle(account, remote, cartelle);
    cartelle.Salva();

    std::optional<std::string> stato;
    // The saved state is trimmed, and an empty file counts as no state: both a missing and a blank
    // file lead to the full listing.
    if (auto t = WFileAtomico::LeggiTesto(FileStatoJmap(account))) {
      std::string s(WAscii::Rifila(*t));
      if (!s.empty()) stato = std::move(s);
    }
    bool completo = !stato;
    std::vector<WJmapEmail> messaggi;
    std::vector<std::string> daTogliere;
    // Ids the server listed without describing them: still on the server, nothing read.
    std::vector<std::string> omessi;
    std::string nuovoStato;
    if (stato) {
      try {
        WJmapModifiche m = client->ModificheAsync(stato, st);
        messaggi = std::move(m.Messaggi);
        daTogliere = std::move(m.Eliminati);
        nuovoStato = std::move(m.Stato);
        omessi = std::move(m.Omessi);
      } catch (const WJmapException& e) {
        // A state the server cannot work from, or one it does not take at all (a damaged state
        // file): either way only a full listing brings the account back in step.
        if (e.Tipo() != "cannotCalculateChanges" && e.Tipo() != "invalidArguments") throw;
        // Tipo() surely has a value here: an exception without one differs from both strings and
        // was rethrown just above.
        WLog::Log(account.Indirizzo + ": il server non calcola le modifiche dallo stato salvato (" + *e.Tipo() +
                  "), elenco completo");
        completo = true;
      }
    }
    if (completo) {
      vicini_.Notifica(elenco);
      omessi.clear();
      auto [tutti, s] = client->TuttiAsync(omessi, st);
      messaggi = std::move(tutti);
      nuovoStato = std::move(s);
    }

    // Records and map are brought into agreement before the emails are compared with them;
    // Destinazione, AggiornaNota and the removals below all go from server id to uid to record.
    PerUid perUid = MailPerUid(account);
    RiparaMappa(account, *mappa, perUid);
    const std::set<uint32_t> inAttesa = UidInAttesa(account);
    std::map<std::string, VelCartellaLocale> perId;
    for (const auto& c : allineate) perId.emplace(c.Id, c);
    // A message the server still lists is never taken for one it no longer has.
    std::set<std::string> elencati(omessi.begin(), omessi.end());
    const std::string totale = std::to_string(messaggi.size());
    // New messages are gathered, downloaded together and stored a batch at a time, one synced write
    // per folder of the batch; the id map reaches the disk after each batch, so a pass killed in the
    // middle leaves only whole batches behind (RiparaMappa drops what was stored after the last map).
    struct DaScaricare {
      const WJmapEmail* Email;
      VelCartellaLocale Cartella;
      WMailFlags Flag;
      std::vector<std::string> Etichette;
    };
    std::vector<DaScaricare> lotto;
    int64_t byteLotto = 0;
    auto scrivi = [&] {
      if (lotto.empty()) return;
      // The blobs are requested in batch order and the bytes are matched back by index, so byte[i]
      // belongs to lotto[i].
      std::vector<std::pair<std::string, int64_t>> blob;
      blob.reserve(lotto.size());
      for (const auto& d : lotto) blob.emplace_back(d.Email->BlobId, d.Email->Dimensione);
      const std::vector<std::string> byte = client->ScaricaLottoAsync(blob, st);
      // Checked before uids are handed out: a stop during the download leaves map and archive as
      // the previous batch left them.
      if (st.stop_requested()) throw WAnnullato("sincronizzazione annullata");
      // Groups batch positions by folder. With messages 0 and 2 for Inbox and 1 for Sent the
      // groups are {0, 2} and {1}, which makes two calls to SalvaLotto.
      std::map<std::string, std::vector<size_t>> perCartella;
      for (size_t i = 0; i < lotto.size(); ++i) perCartella[lotto[i].Cartella.Relativo].push_back(i);
      std::vector<uint32_t> uid(lotto.size());
      // The uid has to exist before the save, because it is stored with the message. That is why a
      // failed save must take the unused ones back out of the map.
      for (size_t i = 0; i < lotto.size(); ++i) uid[i] = mappa->Nuovo(lotto[i].Email->Id);
      try {
        for (const auto& [relativo, indici] : perCartella) {
          std::vector<WMailDaSalvare> da(indici.size());
          for (size_t k = 0; k < indici.size(); ++k) {
            const size_t i = indici[k];
            da[k] = WMailDaSalvare{byte[i], uid[i], lotto[i].Flag, lotto[i].Etichette};
          }
          const auto& cartella = lotto[indici.front()].Cartella;
          auto salvati = n_.Archivio.SalvaLotto(account.Indirizzo, cartella.Livelli, da, true);
          // Keeps perUid in step with the archive, since the rest of the pass looks records up
          // there and not in the table.
          for (auto& r : salvati) perUid[r.Uid] = std::move(r);
          nuovi += static_cast<int32_t>(salvati.size());
          const std::string& nome = cartella.Livelli.empty() ? cartella.Relativo : cartella.Livelli.back();
          vicini_.Notifica(account.Indirizzo + ": " + nome + " " + std::to_string(nuovi) + "/" + totale);
        }
      } catch (...) {
        // The map names only what the archive holds: the ids of messages not stored leave it again.
        const PerUid ora = MailPerUid(account);
        // Folders written before the failure keep their ids. If Inbox was saved and Sent failed,
        // only the uids meant for Sent are removed.
        for (uint32_t u : uid)
          if (!ora.contains(u)) mappa->Togli(u);
        throw;
      }
      mappa->Salva();
      n_.PostaCambiata.Solleva();
      lotto.clear();
      byteLotto = 0;
    };
    for (const auto& email : messaggi) {
      if (st.stop_requested()) throw WAnnullato("sincronizzazione annullata");
      if (!VelMappaRemota::IdValido(email.Id)) continue;
      // Noted before the checks that may skip the message: one with a pending action or without a
      // local folder is still on the server and must not be removed after a full listing.
      elencati.insert(email.Id);
      // A queued local action has not reached the server yet, so the server's older flags or
      // folder would undo what the user just did.
      if (const auto u = mappa->Uid(email.Id); u && inAttesa.contains(*u)) continue;
      const auto cartella = Destinazione(email, *mappa, perUid, perId, allineate);
      if (!cartella) continue;
      auto [etichette, flag] = DaParoleChiave(email.ParoleChiave);
      const WMailFlags maschera = WMailFlags::Letto | WMailFlags::Risposto | WMailFlags::Contrassegnato |
                                  WMailFlags::Bozza | WMailFlags::Inoltrato;
      if (AggiornaNota(*mappa, perUid, email.Id, cartella->Relativo, flag, maschera, etichette)) continue;
      // The same server message listed twice is stored once.
      if (std::any_of(lotto.begin(), lotto.end(), [&](const DaScaricare& d) { return d.Email->Id == email.Id; }))
        continue;
      // The batch points into messaggi, which must not be changed until scrivi has run. The labels
      // are moved only here, after AggiornaNota has had its use of them.
      lotto.push_back({&email, *cartella, flag, std::move(etichette)});
      // A negative size counts as zero, so it cannot shrink the total and delay the write.
      byteLotto += std::max<int64_t>(email.Dimensione, 0);
      // Tested after adding, so a batch may exceed the byte limit by its last message: with three
      // of 3 MiB, 6 MiB goes on collecting and 9 MiB is written.
      if (lotto.size() >= velpostajmap::kLottoJmap || byteLotto >= velpostajmap::kByteLottoJmap) scrivi();
    }
    // Stores the last, partly filled batch; it does nothing when the batch is empty.
    scrivi();
    // A full listing reports no deletions, so they are worked out: a stored message whose id is in
    // the map but was not listed is gone from the server. Records without a mapped id are left
    // alone.
    if (completo)
      for (const auto& [uid, r] : perUid)
        if (auto id = mappa->Id(uid); id && !elencati.contains(*id)) daTogliere.push_back(*id);
    // Takes server ids to uids and then to local record ids. An unknown or repeated id finds no
    // uid and is skipped; a mapped id without a record just leaves the map.
    for (const auto& id : daTogliere) {
      const auto uid = mappa->Uid(id);
      if (!uid) continue;
      if (auto r = perUid.find(*uid); r != perUid.end()) {
        n_.Archivio.RimuoviMail(r->second.Id);
        perUid.erase(r);
      }
      mappa->Togli(*uid);
    }
    mappa->Salva();
    // The state is written last, after messages, removals and map. A pass that fails earlier keeps
    // the old state and asks for the same changes again.
    if (omessi.empty()) {
      WAtomicFile::ScriviTesto(FileStatoJmap(account), nuovoStato, true);
    } else {
      // The new state would pass over what was not read: the next pass asks again from the old
      // one (what this pass stored is recognised then, not stored twice).
      WLog::Log(account.Indirizzo + ": " + std::to_string(omessi.size()) +
                " messaggi elencati dal server JMAP senza descrizione, stato non aggiornato");
    }
    ConcludiRemoto(account, nuovi);
  } catch (const WErrore& e) {
    // Errors that ErroreRemoto does not accept as remote ones go on to the caller; the others end
    // the pass here.
    if (!ErroreRemoto(e, st)) throw;
    // A failure to save the map is only logged, so that FermaRemoto still receives the error that
    // stopped the pass.
    try {
      mappa->Salva();
    } catch (const WErrore& s) {
      WLog::Log(account.Indirizzo + ": mappa degli id non salvata (" + std::string(s.NomeTipo()) + ")");
    }
    FermaRemoto(account, e, nuovi);
  }
}

// Sends through JMAP but reports failures in SMTP terms: a typed JMAP error becomes 554, HTTP 401
// or 403 becomes 535, and the rest becomes an input/output error, which does not claim that the
// server refused the message.
void VelPostaRemoto::SpedisciJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& mittente,
                                 const std::vector<std::string>& destinatari, const std::string& dati,
                                 std::stop_token st, const std::function<void()>& primaDellInvio) {
  try {
    auto client = NuovoJmapAsync(account, segreto, st);
    const auto inviata = CasellaJmapAsync(account, *client, "\\Sent", st);
    // The sent mailbox is needed by the send itself, so without one the message is refused before
    // anything leaves.
    if (!inviata) throw WSmtpException(Testi::NessunaCartellaInviataJmap(), 554);
    (void)client->InviaAsync(dati, mittente, destinatari, *inviata, st, primaDellInvio);
  } catch (const WJmapException& e) {
    if (e.Tipo()) throw WSmtpException(e.Messaggio(), 554);
    if (e.Stato() == 401 || e.Stato() == 403) throw WSmtpException(Testi::UtentePasswordErrati(), 535);
    throw WErroreIO(e.Messaggio());
  }
}

// Returns the uid tied to the server copy, or 0 when there is none: no drafts mailbox, or a remote
// failure, which is logged instead of thrown.
uint32_t VelPostaRemoto::BozzaJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                  std::stop_token st) {
  try {
    auto client = NuovoJmapAsync(account, segreto, st);
    const auto bozze = CasellaJmapAsync(account, *client, "\\Drafts", st);
    if (!bozze) return 0;
    const std::string id = client->ImportaAsync(dati, *bozze, {"$draft", "$seen"}, st);
    auto mappa = vicini_.Mappa(account);
    // Tying the new server id to a uid and saving the map at once lets a later pass recognise the
    // draft by its id.
    const uint32_t uid = mappa->Nuovo(id);
    mappa->Salva();
    return uid;
  } catch (const WErrore& e) {
    if (!ErroreRemoto(e, st)) throw;
    WLog::Log(account.Indirizzo + ": bozza salvata solo in locale (" + std::string(e.NomeTipo()) + ")");
    return 0;
  }
}
