/*
 * Runs Matrix accounts: a per-account loop long-polls the server, passes each result to Arrivato,
 * and saves the new position once the history is on disk. Arrivato turns a result into room names,
 * members, invitations and history lines, and ComeChat builds the chat rows from that same state.
 * Joining, leaving and writing go through the connected client and then mirror the outcome locally
 * without waiting for the next sync. The loops and the callers share the accounts and the name,
 * member and invitation maps under m_, which is released before Scrivi or the change event runs.
 */
#include "groupware/chat/VelMatrix.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/schema/VelFileJson.h"
#include "groupware/chat/VelChatTesto.h"

namespace velmatrix {
namespace {

std::string NonCollegato() {
  return WTranslate::T("MatrixNonCollegato", "L'account Matrix non è collegato in questo momento: riprova tra poco.");
}
std::string UtenteNonValido() {
  return WTranslate::T("UtenteMatrixNonValido", "Scrivi l'utente completo, per esempio @nome:example.org.");
}
// The failures of a Matrix exchange that are shown as texts rather than thrown.
bool DiRete(const WErrore& e) {
  // Callers rethrow whatever this rejects. A WMatrixException passes whatever its type, and so
  // does a cancellation, so a stopped operation ends in a text or a log line instead of an
  // exception.
  return dynamic_cast<const WMatrixException*>(&e) || e.Tipo() == WTipoErrore::Http || e.Tipo() == WTipoErrore::IO ||
         e.Tipo() == WTipoErrore::Annullato || e.Tipo() == WTipoErrore::TempoScaduto ||
         e.Tipo() == WTipoErrore::DatiNonValidi || e.Tipo() == WTipoErrore::Rete;
}

// True just for the server's M_UNKNOWN_TOKEN answer; a Matrix error without a code, or a plain
// network error, gives false, so the loop does not treat it as final.
bool TokenScaduto(const WErrore& e) {
  auto m = dynamic_cast<const WMatrixException*>(&e);
  return m && m->Codice() == std::optional<std::string>("M_UNKNOWN_TOKEN");
}

// What the Apri and Ricevi steps of one loop share: the sync position, and whether the next sync
// is the first since connecting. Arrivato looks for duplicates on that first sync.
struct StatoGiro {
  std::optional<std::string> posizione;
  bool prima = true;
};

}  // namespace
}  // namespace velmatrix

// http_ may refer to the client owned by proprio_, so proprio_ must stay declared before it:
// members are initialised in declaration order.
VelMatrix::VelMatrix(std::filesystem::path cartella, IVelSegreti& segreti, WHttp* http)
    : VelServizioChat(std::move(cartella), segreti, "matrix|", "matrix.json"),
      proprio_(http ? nullptr : std::make_unique<WHttp>()),
      http_(http ? *http : *proprio_) {
  // One map holds the invitations of all accounts, so the account id goes in front of the room
  // read from the file: room "!x:example.org" of account "a1" becomes "a1|!x:example.org".
  for (const auto& a : account_)
    for (const auto& [stanza, chi] :
         VelFileJson::Carica<VelMappa<std::string>>(FileInviti(a->Id), VelSeIlleggibile::Registra))
      inviti_[a->Id + "|" + stanza] = chi;
}

// Cuts the account's share out of inviti_ and strips the prefix again, the reverse of what the
// constructor does. The "|" belongs to the prefix so that account "a1" does not pick up the rooms
// of "a10".
void VelMatrix::ScriviInviti(const std::string& id) {
  VelMappa<std::string> suoi;
  const std::string prefisso = id + "|";
  for (const auto& [k, chi] : inviti_)
    if (k.starts_with(prefisso)) suoi.Imposta(k.substr(prefisso.size()), chi);
  try {
    // With no invitations left, an existing file is overwritten with the empty map, or the
    // answered ones would come back at the next start; where there is no file, none is created.
    if (suoi.empty()) {
      std::error_code ec;
      if (std::filesystem::exists(FileInviti(id), ec)) VelFileJson::Salva(FileInviti(id), suoi);
    } else {
      VelFileJson::Salva(FileInviti(id), suoi);
    }
  } catch (const WErrore& e) {
    Log(std::string("Matrix: inviti non scritti (") + e.NomeTipo() + ")");
  }
}

// Dispose must run here: the loop steps use http_, inviti_ and other members of this class, which
// are already destroyed by the time the base destructor runs.
VelMatrix::~VelMatrix() { Dispose(); }

// Gives the name learned from a sync, else the part between the first character and the colon:
// "@anna:example.org" gives "anna". An id with nothing in between, such as "@:x", comes back
// whole. Takes m_ itself, so call it without holding the lock.
std::string VelMatrix::NomeDi(const std::string& utente) {
  {
    std::lock_guard lk(m_);
    auto it = nomi_.find(utente);
    if (it != nomi_.end() && !it->second.empty()) return it->second;
  }
  size_t due = utente.find(':');
  if (due != std::string::npos && due >= 2) return utente.substr(1, due - 1);
  return utente;
}

// Builds the steps the connection loop runs. They capture the account's id rather than the record,
// so that a reconnection reads the server and token as they are then.
VelMatrix::Collegamento::Passi VelMatrix::Passi(const std::shared_ptr<VelAccountMatrix>& account) {
  Collegamento::Passi p;
  std::string id = account->Id;
  p.Etichetta = "Matrix " + account->Utente;
  auto giro = std::make_shared<velmatrix::StatoGiro>();
  p.Apri = [this, id, giro](std::stop_token st) {
    auto copia = Copia(id);
    if (!copia) throw WNonTrovato("account Matrix tolto");
    auto c = std::make_shared<WMatrixClient>(http_);
    c->UsaTokenAsync(copia->Server, segreti_.Leggi(copia->ChiaveSegreto()).value_or(""), st);
    // The position is read again from the file at every connection, so a round that failed before
    // saving is asked for once more. Without a file it stays empty and the sync starts from
    // nothing.
    giro->posizione.reset();
    std::error_code ec;
    if (std::filesystem::exists(FileSince(id), ec)) {
      std::ifstream f(FileSince(id));
      std::string testo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      giro->posizione = VelChatTesto::Rifila(testo);
    }
    giro->prima = true;
    return c;
  };
  p.NomeCollegato = [](WMatrixClient& c) { return c.Utente; };
  p.EtichettaCollegato = [](WMatrixClient&) { return std::string("collegato"); };
  // Nothing to join after connecting: the joined rooms arrive in the sync result.
  p.Entra = [](WMatrixClient&, std::stop_token) {};
  p.Ricevi = [this, id, giro](WMatrixClient& c, std::stop_token st) {
    std::optional<std::string> posizione = giro->posizione && !giro->posizione->empty() ? giro->posizione : std::nullopt;
    WMatrixSync s = c.SyncAsync(posizione, AttesaSync, 20, st);
    // A result that comes in after a stop is dropped before anything is applied; the saved
    // position has not moved, so the next connection gets it again.
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    Arrivato(id, c.Utente, s, !posizione, giro->prima);
    // The history on the disk first: a position saved ahead of it would skip, after a power cut,
    // the messages whose lines were lost.
    cronologia_.Sincronizza();
    giro->prima = false;
    giro->posizione = s.Since;
    // Saved last: if the process ends after Arrivato but before this write, the same messages come
    // again, and the duplicate check of the first sync skips those already stored.
    WAtomicFile::ScriviTesto(FileSince(id), s.Since, true);
  };
  p.Problema = [](const WErrore& e) {
    if (velmatrix::TokenScaduto(e)) return Testi::MatrixTokenScaduto();
    return e.Messaggio();
  };
  // A token the server has forgotten stays forgotten: only a new sign-in mends it.
  p.Definitivo = [](const WErrore& e) { return velmatrix::TokenScaduto(e); };
  p.Chiudi = [](WMatrixClient&) {};
  return p;
}

// Signs in with a password, or checks the stored token when none is given, before the account
// record is replaced. A network or server failure therefore leaves the old record in place and
// returns a text.
std::optional<std::string> VelMatrix::SalvaAccountAsync(const VelAccountMatrix& dato,
                                                        const std::optional<std::string>& password,
                                                        std::stop_token st) {
  VelAccountMatrix record = dato;
  std::optional<std::pair<std::string, std::string>> sostituito;  // server and token of the old session
  record.Utente = VelChatTesto::Rifila(record.Utente);
  // A missing "@" is added when the rest looks complete: "anna:example.org" becomes
  // "@anna:example.org". A bare "anna" is left for the domain check to judge.
  if (!record.Utente.empty() && record.Utente[0] != '@' && record.Utente.find(':') != std::string::npos)
    record.Utente = "@" + record.Utente;
  auto dominio = WMatrixClient::Dominio(record.Utente);
  if (!dominio) return velmatrix::UtenteNonValido();
  try {
    std::string base = VelChatTesto::Rifila(record.Server);
    if (base.empty()) base = WMatrixClient::TrovaServerAsync(http_, *dominio, st);
    if (base.size() < 4 || VelChatTesto::Minuscolo(base.substr(0, 4)) != "http") base = "https://" + base;
    WMatrixClient c(http_);
    if (password && !password->empty()) {
      std::string token = c.AccediAsync(base, record.Utente, *password, "Velastro", st);
      // The old token has to be read before Salva overwrites it. Its server comes from the stored
      // account, not from the new data, because the user may be changing server in the same step.
      auto vecchio = segreti_.Leggi(record.ChiaveSegreto());
      if (vecchio && !vecchio->empty() && *vecchio != token) {
        if (auto prima = Copia(record.Id)) sostituito = {prima->Server, *vecchio};
      }
      segreti_.Salva(record.ChiaveSegreto(), token);
    } else {
      auto token = segreti_.Leggi(record.ChiaveSegreto());
      if (!token || token->empty()) return WTranslate::T("PasswordMancante", "Scrivi la password.");
      c.UsaTokenAsync(base, *token, st);
    }
    // The client's own server address and user id replace what was typed, so later connections
    // start from the resolved values.
    record.Server = c.Server;
    if (!c.Utente.empty()) record.Utente = c.Utente;
  } catch (const WErrore& e) {
    if (!velmatrix::DiRete(e)) throw;
    auto m = dynamic_cast<const WMatrixException*>(&e);
    if (m && m->Codice() == std::optional<std::string>("M_FORBIDDEN")) return Testi::UtentePasswordErrati();
    return VelChatTesto::Sostituisci(VelChatTesto::Sostituisci(Testi::MatrixNonRaggiungibile(), "{0}", record.Utente),
                                  "{1}", e.Messaggio());
  }
  Sostituisci(record);
  // The session the new sign-in replaces is ended on the server (its loop has stopped by now),
  // so the old token is no longer good for anyone holding it.
  if (sostituito) EsciDallaSessione(sostituito->first, sostituito->second, st);
  return std::nullopt;
}

// Works on a separate client, so it needs no running loop. Network and server failures are logged,
// letting the caller finish; other errors still propagate.
void VelMatrix::EsciDallaSessione(const std::string& server, const std::string& token, std::stop_token st) {
  try {
    WMatrixClient c(http_);
    c.UsaTokenAsync(server, token, st);
    c.EsciAsync(st);
  } catch (const WErrore& e) {
    if (!velmatrix::DiRete(e)) throw;
    Log(std::string("Matrix: uscita dalla sessione non riuscita (") + e.NomeTipo() +
        "), il token si dimentica lo stesso");
  }
}

void VelMatrix::TogliAccountAsync(const std::string& id, std::stop_token st) {
  // The loop goes first, because its rounds write both the position and the invitation file and
  // could create them again after the removal below. The session is ended while the account and
  // its token can still be read.
  Ferma(id);
  if (auto a = Copia(id)) {
    auto token = segreti_.Leggi(a->ChiaveSegreto());
    if (token && !token->empty()) EsciDallaSessione(a->Server, *token, st);
  }
  std::error_code ec;
  std::filesystem::remove(FileSince(id), ec);
  std::filesystem::remove(FileInviti(id), ec);
  {
    std::lock_guard lk(m_);
    std::erase_if(inviti_, [&](const auto& v) { return v.first.starts_with(id + "|"); });
  }
  Togli(id, "matrix-" + id);
}

// Applies state first, under the lock, then stores the messages without it, since NomeDi locks m_
// itself. Names are taken in before messages, so a sender named in this very sync is stored under
// that name.
void VelMatrix::Arrivato(const std::string& id, const std::string& io, const WMatrixSync& s, bool nessunaPosizione,
                         bool prima) {
  bool cambiato = false, avviso = false;
  {
    std::lock_guard lk(m_);
    const auto invitiPrima = inviti_;
    for (const auto& [u, n] : s.Nomi) nomi_[u] = n;
    // Members are merged, not replaced: a sync may list just some of them, and those already known
    // must stay.
    for (const auto& [stanza, lista] : s.Membri) {
      auto& noti = membri_[id + "|" + stanza];
      for (const auto& u : lista)
        if (std::find(noti.begin(), noti.end(), u) == noti.end()) noti.push_back(u);
    }
    std::shared_ptr<VelAccountMatrix> a;
    for (const auto& x : account_)
      if (x->Id == id) a = x;
    if (a) {
      for (const auto& [stanza, nome] : s.Stanze) {
        const std::string* attuale = a->Stanze.Trova(stanza);
        if (!attuale) {
          a->Stanze.Imposta(stanza, nome.value_or(""));
          // Set for a room seen for the first time, even one without a name, so that it is saved
          // and gets a row.
          cambiato = true;
        } else if (nome && *nome != *attuale) {
          // A known room changes name only when the sync carries a different one; a sync that
          // gives no name keeps the old.
          a->Stanze.Imposta(stanza, *nome);
          cambiato = true;
        }
        inviti_.erase(id + "|" + stanza);
      }
      for (const auto& stanza : s.Lasciate) {
        if (a->Stanze.Togli(stanza)) {
          a->Dirette.erase(std::remove(a->Dirette.begin(), a->Dirette.end(), stanza), a->Dirette.end());
          cronologia_.Chiudi(id, stanza);
          cambiato = true;
        }
        inviti_.erase(id + "|" + stanza);
      }
    }
    for (const auto& [stanza, chi] : s.Inviti) {
      inviti_[id + "|" + stanza] = chi;
      avviso = true;
    }
    // Comparing with the copy taken at the start avoids rewriting the file at each sync. It has to
    // happen inside the block, as ScriviInviti expects m_ to be held.
    if (inviti_ != invitiPrima) ScriviInviti(id);
  }
  if (cambiato) {
    Scrivi();
    avviso = true;
  }
  for (const auto& m : s.Messaggi) {
    bool mio = m.Mittente == io;
    std::string nome = NomeDi(m.Mittente);
    std::string testo = m.Cifrato ? WTranslate::T("MatrixCifrato",
                                                  "🔒 Messaggio cifrato: Velastro non legge ancora le stanze cifrate di Matrix.")
                        : m.Azione ? "* " + nome + " " + m.Testo
                                   : m.Testo;
    // A sync without a position, or the first after connecting, can bring back messages already
    // stored, so these are compared by room, time, name and text. Later syncs continue from the
    // position just received and skip the search.
    if ((nessunaPosizione || prima) && cronologia_.Contiene(id, m.Stanza, m.Ora, nome, testo)) continue;
    // The last argument is false for one's own messages and for a sync without a position, so the
    // backlog of a first sign-in is not treated as new.
    cronologia_.Aggiungi(id, m.Stanza, m.Ora, nome, mio, testo, !mio && !nessunaPosizione);
    avviso = true;
  }
  if (avviso) cambiato_.Solleva();
}

// Accepts a room id or an alias. The room is recorded at once, so its row appears before the next
// sync reports it.
std::optional<std::string> VelMatrix::EntraAsync(const std::string& id, const std::string& dato, std::stop_token st) {
  auto c = Client(id);
  if (!c) return velmatrix::NonCollegato();
  std::string voce = VelChatTesto::Rifila(dato);
  std::string stanza;
  try {
    stanza = c->EntraAsync(voce, st);
  } catch (const WErrore& e) {
    if (!velmatrix::DiRete(e)) throw;
    return VelChatTesto::Sostituisci(Testi::ServerHaRisposto(), "{0}", e.Messaggio());
  }
  {
    std::lock_guard lk(m_);
    // An alias such as "#sala:example.org" serves as the name until a sync gives another; for a
    // room id the name stays empty and ComeChat composes one from the members. A room already
    // known keeps its name.
    if (auto a = DaId(id); a && !a->Stanze.Trova(stanza)) a->Stanze.Imposta(stanza, voce.rfind("#", 0) == 0 ? voce : "");
    if (inviti_.erase(id + "|" + stanza) > 0) ScriviInviti(id);
  }
  Scrivi();
  cambiato_.Solleva();
  return std::nullopt;
}

std::optional<std::string> VelMatrix::ScriviAPersonaAsync(const std::string& id, const std::string& dato,
                                                          std::stop_token st) {
  auto c = Client(id);
  if (!c) return velmatrix::NonCollegato();
  std::string utente = VelChatTesto::Rifila(dato);
  if (!WMatrixClient::Dominio(utente)) return velmatrix::UtenteNonValido();
  std::string stanza;
  try {
    stanza = c->ConversazioneAsync(utente, st);
  } catch (const WErrore& e) {
    if (!velmatrix::DiRete(e)) throw;
    return VelChatTesto::Sostituisci(Testi::ServerHaRisposto(), "{0}", e.Messaggio());
  }
  {
    std::lock_guard lk(m_);
    if (auto a = DaId(id)) {
      a->Stanze.Imposta(stanza, "");
      if (std::find(a->Dirette.begin(), a->Dirette.end(), stanza) == a->Dirette.end()) a->Dirette.push_back(stanza);
    }
    // With the room name left empty, this member list is what gives the new row a name: writing to
    // "@anna:example.org" shows "anna" straight away.
    membri_[id + "|" + stanza] = {utente};
  }
  Scrivi();
  cambiato_.Solleva();
  return std::nullopt;
}

// The local removal goes ahead even when the account is not connected or the server refuses, so
// the user can still get rid of the row; the refusal is just logged.
void VelMatrix::EsciAsync(const std::string& id, const std::string& stanza, std::stop_token st) {
  if (auto c = Client(id)) {
    try {
      c->LasciaAsync(stanza, st);
    } catch (const WErrore& e) {
      if (!velmatrix::DiRete(e)) throw;
      Log(std::string("Matrix: uscita dalla stanza non riuscita (") + e.NomeTipo() + ")");
    }
  }
  {
    std::lock_guard lk(m_);
    if (auto a = DaId(id)) {
      a->Stanze.Togli(stanza);
      a->Dirette.erase(std::remove(a->Dirette.begin(), a->Dirette.end(), stanza), a->Dirette.end());
    }
    if (inviti_.erase(id + "|" + stanza) > 0) ScriviInviti(id);
  }
  Scrivi();
  cronologia_.Chiudi(id, stanza);
  cambiato_.Solleva();
}

// Sends without touching the history: one's own message comes back through the sync, where
// Arrivato stores it as sent by this user.
std::optional<std::string> VelMatrix::ScriviAsync(const std::string& id, const std::string& stanza,
                                                  const std::string& testo, std::stop_token st) {
  auto c = Client(id);
  if (!c) return velmatrix::NonCollegato();
  bool invito;
  {
    std::lock_guard lk(m_);
    // The lock covers just this look-up, because EntraAsync takes m_ itself.
    invito = inviti_.count(id + "|" + stanza) > 0;
  }
  // Writing to an invitation accepts it: the room is joined first, and if that fails its text is
  // returned and nothing is sent.
  if (invito)
    if (auto r = EntraAsync(id, stanza, st)) return r;
  // "/me saluta" is sent as the action "saluta"; the blank is part of the match, so "/menu" goes
  // out as ordinary text.
  bool azione = testo.size() > 3 && testo.compare(0, 4, "/me ") == 0;
  try {
    c->ScriviAsync(stanza, azione ? testo.substr(4) : testo, azione, st);
  } catch (const WErrore& e) {
    if (!velmatrix::DiRete(e)) throw;
    return VelChatTesto::Sostituisci(Testi::ServerHaRisposto(), "{0}", e.Messaggio());
  }
  return std::nullopt;
}

std::optional<std::string> VelMatrix::ScriviAsync(const std::string& chiave, const std::string& testo,
                                                  std::stop_token st) {
  std::string id, stanza;
  if (!DaChiave(chiave, id, stanza)) return velmatrix::NonCollegato();
  return ScriviAsync(id, stanza, testo, st);
}

// Gives a row for each room and pending invitation of the accounts. It works on copies taken under
// the lock, as the loops may change the accounts meanwhile and NomeDi needs m_ free.
std::vector<VelChat> VelMatrix::ComeChat() {
  std::vector<VelChat> r;
  std::vector<VelAccountMatrix> conti;
  {
    std::lock_guard lk(m_);
    for (const auto& a : account_) conti.push_back(*a);
  }
  for (const auto& a : conti) {
    std::map<std::string, VelConversazioneSalvata> salvate;
    // Both this key and the look-up below are lower-cased, so a room finds its history whatever
    // letter case the history keeps.
    for (auto& c : cronologia_.Conversazioni(a.Id)) salvate[VelChatTesto::Minuscolo(c.Destinatario)] = c;
    for (const auto& [stanza, nome] : a.Stanze) {
      VelChat c;
      c.Chiave = "matrix|" + a.Id + "|" + stanza;
      c.Nome = nome;
      // A nameless room is called by its members, for example "anna, bruno", and by its id when
      // none are known.
      if (c.Nome.empty()) {
        std::vector<std::string> membri;
        {
          std::lock_guard lk(m_);
          auto it = membri_.find(a.Id + "|" + stanza);
          if (it != membri_.end()) membri = it->second;
        }
        for (size_t i = 0; i < membri.size(); ++i) c.Nome += (i ? ", " : "") + NomeDi(membri[i]);
        if (c.Nome.empty()) c.Nome = stanza;
      }
      // Only rooms not listed as direct get a group; for a conversation with one person the field
      // is left unset.
      if (std::find(a.Dirette.begin(), a.Dirette.end(), stanza) == a.Dirette.end()) c.Gruppo = stanza;
      c.Partecipanti = {a.Utente};
      auto it = salvate.find(VelChatTesto::Minuscolo(stanza));
      if (it != salvate.end()) {
        if (it->second.Ultimo) c.Ultima = it->second.Ultimo->Data;
        c.Anteprima = VelCronologiaChat::Anteprima(it->second.Ultimo);
        c.DaLeggere = it->second.DaLeggere;
      }
      r.push_back(std::move(c));
    }
    std::vector<std::pair<std::string, std::string>> inviti;
    {
      std::lock_guard lk(m_);
      // The key is split at its first "|": "a1|!x:example.org" gives account "a1" and room
      // "!x:example.org".
      for (const auto& [k, chi] : inviti_)
        if (k.substr(0, k.find('|')) == a.Id) inviti.emplace_back(k.substr(k.find('|') + 1), chi);
    }
    for (const auto& [stanza, chi] : inviti) {
      VelChat c;
      // The key has the same form as a room's, so a reply to this row reaches ScriviAsync, which
      // joins the room before sending.
      c.Chiave = "matrix|" + a.Id + "|" + stanza;
      c.Nome = VelChatTesto::Sostituisci(WTranslate::T("InvitoMatrix", "Invito di {0}"), "{0}", NomeDi(chi));
      c.Anteprima = c.Nome;
      c.Gruppo = stanza;
      c.Partecipanti = {a.Utente};
      // An invitation has no stored messages to count, so it is given a fixed count of one to
      // stand out as unread until it is answered.
      c.DaLeggere = 1;
      r.push_back(std::move(c));
    }
  }
  return r;
}
