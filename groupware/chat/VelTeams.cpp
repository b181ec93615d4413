/*
 * Polls Graph for the chats of an account and copies new messages into the history, keeping for
 * each chat the time of its last logged message so that a restart resumes there. The base class
 * runs the loop with the steps that Passi builds, and ControllaAsync does the work of one poll.
 * Sending a message only wakes that loop, and the next poll brings the sent text back into the
 * history. Tokens, chat states and wake signals are maps by account id under the service lock m_,
 * which is released around network requests.
 */
#include "groupware/chat/VelTeams.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "groupware/chat/VelChatTesto.h"
#include "net/http/WHttp.h"

namespace velteams {
namespace {

constexpr int64_t kTicksMassimi = 3155378975999999999;  // the last instant of the year 9999
constexpr int64_t kMarginToken = 5LL * 60 * 10000000;    // five minutes

std::string NonCollegato() {
  return WTranslate::T("TeamsNonCollegato", "L'account di Teams non è collegato in questo momento: riprova tra poco.");
}
// The failures of a Graph or sign-in exchange that are shown as texts rather than thrown.
bool DiRete(const WErrore& e) {
  // Callers rethrow whatever is not matched here, so a programming or data error is not turned
  // into a message for the user.
  return dynamic_cast<const WGraphException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e) ||
         e.Tipo() == WTipoErrore::Http || e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::Annullato ||
         e.Tipo() == WTipoErrore::TempoScaduto || e.Tipo() == WTipoErrore::Rete;
}
bool UgualiSenzaMaiuscole(const std::string& a, const std::string& b) {
  return VelChatTesto::Minuscolo(a) == VelChatTesto::Minuscolo(b);
}
// Tab and line feed separate the fields and lines of the state file, so a chat name containing one
// would shift the fields or split the line.
std::string SenzaTabELf(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n') c = ' ';
  return s;
}

}  // namespace
}  // namespace velteams

// The pointer leads into the map: other insertions leave it valid, erasing the entry does not. For
// the shared states, use it only while the service lock is held.
VelTeams::StatoChat* VelTeams::Stati::Trova(const std::string& chat) {
  auto it = Per.find(chat);
  return it == Per.end() ? nullptr : &it->second;
}

// The id joins Ordine only the first time, so replacing a state keeps its place: putting A, B and
// then A again leaves the order A, B with A's newer state.
void VelTeams::Stati::Metti(const std::string& chat, StatoChat stato) {
  if (!Per.count(chat)) Ordine.push_back(chat);
  Per[chat] = std::move(stato);
}

// http_ may refer to the object owned by proprio_, which works because proprio_ is declared, and
// so built, before it. Trailing slashes are cut from the root because the paths appended later
// begin with one.
VelTeams::VelTeams(std::filesystem::path cartella, IVelSegreti& segreti, std::optional<WOAuth2Fornitore> fornitore,
                   WHttp* http, std::string radiceGraph)
    : VelServizioChat(std::move(cartella), segreti, "teams|", "teams.json"),
      proprio_(http ? nullptr : std::make_unique<WHttp>()),
      http_(http ? *http : *proprio_),
      fornitore_(std::move(fornitore)),
      radice_(std::move(radiceGraph)) {
  while (!radice_.empty() && radice_.back() == '/') radice_.pop_back();
}

// The loops call back into this class and use its maps, so they must be stopped here: by the time
// the base destructor runs, those members are already gone.
VelTeams::~VelTeams() { Dispose(); }

std::optional<WOAuth2Fornitore> VelTeams::Fornitore() const {
  if (!fornitore_) return std::nullopt;
  WOAuth2Fornitore f = *fornitore_;
  // The two Graph scopes carry the root as prefix. offline_access asks for the refresh token,
  // without which AccediAsync turns the sign-in down.
  f.Ambito = radice_ + "/Chat.ReadWrite " + radice_ + "/User.Read offline_access";
  return f;
}

// Tests the concrete exception types first; what is neither a Graph nor a sign-in error is
// reported as an unreachable server.
std::string VelTeams::Spiega(const WErrore& e) const {
  if (auto g = dynamic_cast<const WGraphException*>(&e)) {
    if (g->Stato() == 401 || g->Stato() == 403)
      return WTranslate::T("TeamsRifiutato",
                           "Microsoft non dà accesso alle chat di Teams: serve un account di lavoro o scuola, e "
                           "l'amministratore può aver bloccato il consenso per le app.");
    return VelChatTesto::Sostituisci(Testi::ServerHaRisposto(), "{0}", e.Messaggio());
  }
  if (dynamic_cast<const WOAuth2Exception*>(&e))
    return VelChatTesto::Sostituisci(
        WTranslate::T("TeamsAccediDiNuovo", "L'accesso a Teams è scaduto: «Accedi con Microsoft» di nuovo ({0})."),
        "{0}", e.Messaggio());
  // Only the host is shown: the scheme up to "://" and everything from the next slash on are cut.
  std::string host = radice_;
  if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  host = host.substr(0, host.find('/'));
  return VelChatTesto::Sostituisci(WTranslate::T("ServerNonRaggiungibile", "Server {0} non raggiungibile."), "{0}",
                                   host);
}

// Takes the topic if there is one, else the names of the members other than `io`, else the chat
// id. With members Anna, Bruno and the user, the result is "Anna, Bruno". A member without an id
// can't be matched with the user and is kept.
std::string VelTeams::Nome(const WTeamsChat& chat, const std::string& io) {
  if (chat.Argomento && !chat.Argomento->empty()) return *chat.Argomento;
  std::string r;
  if (chat.Membri)
    for (const auto& m : *chat.Membri) {
      if (m.Id && *m.Id == io) continue;
      r += (r.empty() ? "" : ", ") + m.Nome;
    }
  return r.empty() ? chat.Id : r;
}

// One line per chat in the order of Ordine: id, ticks, 1 or 0 for a group, name. Aggiornata is not
// written, so after a restart the first poll asks for the messages of every listed chat again.
std::string VelTeams::RigheStati(const Stati& stati) {
  std::string r;
  for (const auto& chat : stati.Ordine) {
    const StatoChat& s = stati.Per.at(chat);
    r += chat + "\t" + std::to_string(s.Ultimo) + "\t" + (s.Gruppo ? "1" : "0") + "\t" + velteams::SenzaTabELf(s.Nome) +
         "\n";
  }
  return r;
}

VelTeams::Stati VelTeams::LeggiStati(const std::string& testo) {
  Stati r;
  size_t inizio = 0;
  while (inizio < testo.size()) {
    size_t fine = testo.find('\n', inizio);
    if (fine == std::string::npos) fine = testo.size();
    std::string riga = testo.substr(inizio, fine - inizio);
    inizio = fine + 1;
    if (!riga.empty() && riga.back() == '\r') riga.pop_back();
    std::vector<std::string> campi;
    size_t p = 0;
    for (;;) {
      size_t t = riga.find('\t', p);
      campi.push_back(riga.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    // Fields after the fourth are ignored, while a line with fewer is dropped.
    if (campi.size() < 4) continue;
    const std::string& n = campi[1];
    // At most 19 digits keeps stoull from throwing: the largest such number, 9999999999999999999,
    // still fits in 64 unsigned bits.
    if (n.empty() || n.size() > 19 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t v = std::stoull(n);
    // This bound also makes the cast to a signed 64-bit value below lossless.
    if (v > static_cast<uint64_t>(velteams::kTicksMassimi)) continue;
    StatoChat s;
    s.Ultimo = static_cast<int64_t>(v);
    s.Gruppo = campi[2] == "1";
    s.Nome = campi[3];
    r.Metti(campi[0], std::move(s));
  }
  return r;
}

// Loads the state file on the first request for an id and serves the map afterwards. The reference
// is valid only until Dimentica erases the entry, so don't keep it after releasing the lock. A
// read error throws before anything is stored, so the next call tries the file again.
VelTeams::Stati& VelTeams::StatiBloccati(const std::string& id) {
  auto it = stati_.find(id);
  if (it != stati_.end()) return it->second;
  Stati s;
  std::error_code ec;
  if (std::filesystem::exists(FileStato(id), ec)) {
    std::ifstream f(FileStato(id), std::ios::binary);
    std::string testo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw WErroreIO("lettura non riuscita: " + FileStato(id).string());
    s = LeggiStati(testo);
  }
  return stati_[id] = std::move(s);
}

// Returns a copy so that the caller can walk the states without holding the lock while a poll
// changes them.
VelTeams::Stati VelTeams::StatiDi(const std::string& id) {
  std::lock_guard lk(m_);
  return StatiBloccati(id);
}

// The order is salvataggio_ first, then m_. Calling this with m_ held would reverse it and could
// deadlock with another save. m_ is released before the disk write.
void VelTeams::SalvaStati(const std::string& id) {
  // Taking the text and writing it go together: a save whose text was taken earlier never replaces
  // the file after a later one.
  std::lock_guard salva(salvataggio_);
  std::string testo;
  {
    std::lock_guard lk(m_);
    testo = RigheStati(StatiBloccati(id));
  }
  WAtomicFile::ScriviTesto(FileStato(id), testo, true);
}

// Returns the cached access token while it lasts, otherwise trades the stored refresh token for a
// new one. The exchange runs without the lock because it waits on the network.
std::string VelTeams::TokenAsync(const std::string& id, std::stop_token st) {
  std::string chiave;
  {
    std::lock_guard lk(m_);
    auto it = token_.find(id);
    // The margin avoids sending a token that expires on the way: one that ends at 12:00 is reused
    // until just before 11:55.
    if (it != token_.end() && it->second.second > Ora() + velteams::kMarginToken) return it->second.first;
    chiave = "teams-" + id;
  }
  if (!fornitore_ && !Rinnova)
    throw WOAuth2Exception(VelChatTesto::Sostituisci(Testi::OAuthNonAttivo(), "{0}", "Microsoft"));
  auto rinnovo = segreti_.Leggi(chiave);
  if (!rinnovo || rinnovo->empty()) throw WOAuth2Exception(Testi::CredenzialiMancanti());
  WOAuth2Token t;
  if (Rinnova) {
    t = Rinnova(*rinnovo, st);
  } else {
    WOAuth2 o(*Fornitore());
    t = o.RinnovaAsync(*rinnovo, st);
  }
  {
    std::lock_guard lk(m_);
    token_[id] = {t.Accesso, t.Scadenza.UtcTicks()};
  }
  // The answer may carry a new refresh token. It is stored only if present and different;
  // otherwise the old one stays in use.
  if (t.Rinnovo && !t.Rinnovo->empty() && *t.Rinnovo != *rinnovo) segreti_.Salva(chiave, *t.Rinnovo);
  return t.Accesso;
}

// The token is looked up when a request asks for its authorization, not when the client is built.
// The callback captures this service, so the client must not outlive it.
WGraphTeams VelTeams::Graph(const std::string& id) {
  WGraphTeams g(http_);
  g.Base = radice_ + "/v1.0";
  g.TempoLimite = TempoRichiesta;
  g.Autorizzazione = [this, id](std::stop_token st) { return "Bearer " + TokenAsync(id, st); };
  if (Adesso) g.Adesso = Adesso;
  return g;
}

// Creates the signal on first use. It is shared because the loop holds its own reference, which
// stays valid when Dimentica erases the map entry.
std::shared_ptr<WSegnale> VelTeams::Segnale(const std::string& id) {
  std::lock_guard lk(m_);
  auto& s = sveglie_[id];
  if (!s) s = std::make_shared<WSegnale>();
  return s;
}

void VelTeams::Sveglia(const std::string& id) { Segnale(id)->Imposta(); }

// One poll: lists the chats, updates their names, reads messages only where something may have
// changed, logs them and then saves the states. Errors go up to the connection loop or to whoever
// opened it.
void VelTeams::ControllaAsync(const std::string& id, std::stop_token st) {
  auto account = Copia(id);
  if (!account) throw WNonTrovato("account Teams tolto");
  WGraphTeams g = Graph(id);
  std::vector<WTeamsChat> chat = g.ChatAsync(50, st);
  bool cambiato = false;
  for (const auto& c : chat) {
    bool primo;
    int64_t ultimo;
    {
      // The lock covers only the look at the state. The values needed later are copied to primo
      // and ultimo because the message request below runs without it.
      std::lock_guard lk(m_);
      Stati& stati = StatiBloccati(id);
      StatoChat* s = stati.Trova(c.Id);
      bool esisteva = s != nullptr;
      if (!s) {
        stati.Metti(c.Id, StatoChat{});
        s = stati.Trova(c.Id);
      }
      std::string nome = Nome(c, account->IdUtente);
      bool gruppo = c.Tipo != "oneOnOne";
      if (nome != s->Nome || gruppo != s->Gruppo) {
        s->Nome = nome;
        s->Gruppo = gruppo;
        cambiato = true;
      }
      // Skips the request when the listed update time is not later than the one remembered. If
      // either time is absent, the chat is read.
      if (esisteva && s->Aggiornata && c.Aggiornata && !(*c.Aggiornata > *s->Aggiornata)) continue;
      // Zero means nothing was logged yet: such a chat gets only a first batch of messages, not a
      // read back to a known point.
      primo = s->Ultimo == 0;
      ultimo = s->Ultimo;
    }
    // A chat seen before is read back to its newest logged message, however many arrived meanwhile.
    std::vector<WTeamsMessaggio> messaggi =
        g.MessaggiAsync(c.Id, 20, st, primo ? std::nullopt : std::optional<int64_t>(ultimo));
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    // Oldest first is required, since ultimo advances with each logged message. With ultimo 5 and
    // ticks 30, 20, 10 left unsorted, 30 would be logged and 20 and 10 then dropped as old.
    std::stable_sort(messaggi.begin(), messaggi.end(),
                     [](const WTeamsMessaggio& a, const WTeamsMessaggio& b) { return a.Ora.UtcTicks() < b.Ora.UtcTicks(); });
    for (const auto& m : messaggi) {
      int64_t t = m.Ora.UtcTicks();
      if (t <= ultimo || m.Testo.empty()) continue;
      bool mio = m.AutoreId == account->IdUtente;
      // The last argument is true only for someone else's message in a chat that already had a
      // last time; the user's own messages and the first batch pass false.
      cronologia_.Aggiungi(id, c.Id, t, m.Autore.empty() ? "?" : m.Autore, mio, m.Testo, !mio && !primo);
      ultimo = t;
      cambiato = true;
    }
    std::lock_guard lk(m_);
    // Looked up again because the lock was released during the request and the account may have
    // been forgotten meanwhile.
    if (StatoChat* s = StatiBloccati(id).Trova(c.Id)) {
      // The maximum keeps the last time from moving backwards. Aggiornata is set only after the
      // messages are logged, so a failed request leaves the chat due for reading at the next poll.
      s->Ultimo = std::max(s->Ultimo, ultimo);
      s->Aggiornata = c.Aggiornata;
    }
  }
  if (cambiato) {
    // The history on the disk before the chats' last times that point past it.
    cronologia_.Sincronizza();
    SalvaStati(id);
    cambiato_.Solleva();
  }
}

// The steps capture the account id, not the record, and fetch a fresh copy when they need it,
// since the record may be replaced or removed while the loop runs.
VelTeams::Collegamento::Passi VelTeams::Passi(const std::shared_ptr<VelAccountTeams>& account) {
  Collegamento::Passi p;
  std::string id = account->Id;
  p.Etichetta = "Teams " + account->Indirizzo;
  auto sveglia = Segnale(id);
  // The first poll happens before the account counts as connected.
  p.Apri = [this, id](std::stop_token st) {
    ControllaAsync(id, st);
    // This client only stands for the open connection; each poll builds its own through Graph.
    return std::make_shared<WGraphTeams>(http_);
  };
  p.NomeCollegato = [this, id](WGraphTeams&) {
    auto a = Copia(id);
    return a ? a->Indirizzo : std::string();
  };
  p.EtichettaCollegato = [](WGraphTeams&) { return std::string("collegato"); };
  p.Entra = [](WGraphTeams&, std::stop_token) {};
  p.Ricevi = [this, id, sveglia](WGraphTeams&, std::stop_token st) {
    sveglia->Attendi(st, Intervallo);
    // Reset before the poll, not after it: a Sveglia that comes during the poll then stays set and
    // ends the next wait at once.
    sveglia->Reimposta();
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    ControllaAsync(id, st);
  };
  p.Problema = [this](const WErrore& e) { return Spiega(e); };
  p.Chiudi = [](WGraphTeams&) {};
  // A failed poll is tried again after one interval: the loop waits no longer than that.
  p.PrimaAttesa = std::chrono::duration_cast<std::chrono::seconds>(Intervallo);
  // The conversion to seconds truncates, so an interval of 200 ms gives 0 and is raised to 1,
  // which keeps failed polls from repeating without a pause.
  if (p.PrimaAttesa.count() < 1) p.PrimaAttesa = std::chrono::seconds(1);
  return p;
}

// The loop is stopped first, because a poll still running could put the erased states and token
// back. The record stays in account_, and removing it is up to the caller.
void VelTeams::Dimentica(const std::string& id) {
  Ferma(id);
  {
    std::lock_guard lk(m_);
    stati_.erase(id);
    token_.erase(id);
    sveglie_.erase(id);
  }
  segreti_.Elimina("teams-" + id);
  std::error_code ec;
  std::filesystem::remove(FileStato(id), ec);
}

// Signs in, tries the account out against Graph, and only then replaces older accounts with the
// same address and starts the loop. Until the trial succeeds, the existing accounts are untouched.
std::optional<std::string> VelTeams::AccediAsync(const std::string& dato, std::stop_token st) {
  if (!fornitore_ && !Autorizza) return VelChatTesto::Sostituisci(Testi::OAuthNonAttivo(), "{0}", "Microsoft");
  std::string indirizzo = VelChatTesto::Rifila(dato);
  WOAuth2Token t;
  try {
    if (Autorizza) {
      t = Autorizza(indirizzo, st);
    } else {
      WOAuth2 o(*Fornitore());
      o.TestoPagina = WTranslate::T("PaginaAccessoCompletato",
                                    "Accesso completato. Puoi chiudere questa finestra e tornare ad Velastro.");
      t = o.AutorizzaAsync(indirizzo, st);
    }
  } catch (const WErrore& e) {
    // A cancelled sign-in is thrown on instead of being shown as an error text.
    if (!velteams::DiRete(e) || e.Tipo() == WTipoErrore::Annullato) throw;
    return e.Messaggio();
  }
  // Access tokens live only in memory, so without a refresh token the account could not connect
  // after a restart.
  if (!t.Rinnovo || t.Rinnovo->empty())
    return VelChatTesto::Sostituisci(
        WTranslate::T("NonPermanente", "{0} non ha concesso l'accesso permanente: riprova."), "{0}", "Microsoft");
  VelAccountTeams a;
  a.Indirizzo = indirizzo;
  {
    std::lock_guard lk(m_);
    // The token and the secret are stored before the trial because Graph finds them by account id,
    // although the account is not in the list yet.
    token_[a.Id] = {t.Accesso, t.Scadenza.UtcTicks()};
  }
  segreti_.Salva(a.ChiaveSegreto(), *t.Rinnovo);
  try {
    // The trial reads the user's identity and one chat, so an account without access to Teams
    // chats is refused here. On a handled failure the secret and token stored above are removed
    // again.
    WGraphTeams g = Graph(a.Id);
    auto [idUtente, mail] = g.IoAsync(st);
    a.IdUtente = idUtente;
    if (!mail.empty()) a.Indirizzo = mail;
    (void)g.ChatAsync(1, st);
  } catch (const WErrore& e) {
    if (!velteams::DiRete(e)) throw;
    segreti_.Elimina(a.ChiaveSegreto());
    {
      std::lock_guard lk(m_);
      token_.erase(a.Id);
    }
    return Spiega(e);
  }
  // A new sign-in replaces the accounts with the same address: their loops, secrets and states go.
  std::vector<std::string> vecchi;
  {
    std::lock_guard lk(m_);
    // Both the address reported by Graph and the typed one are compared, as they can differ for
    // the same account.
    for (const auto& x : account_)
      if (velteams::UgualiSenzaMaiuscole(x->Indirizzo, a.Indirizzo) ||
          velteams::UgualiSenzaMaiuscole(x->Indirizzo, indirizzo))
        vecchi.push_back(x->Id);
  }
  // Runs outside the lock because it stops connections, which may take time.
  for (const auto& v : vecchi) Dimentica(v);
  auto nuovo = std::make_shared<VelAccountTeams>(a);
  {
    // Removal, addition and file write share one lock, so no other thread sees the list in
    // between. Scrivi locks again, which the re-entrant mutex allows.
    std::lock_guard lk(m_);
    account_.erase(std::remove_if(account_.begin(), account_.end(),
                                  [&](const auto& x) {
                                    return std::find(vecchi.begin(), vecchi.end(), x->Id) != vecchi.end();
                                  }),
                   account_.end());
    account_.push_back(nuovo);
    Scrivi();
  }
  // Must follow the insertion into the list: the first poll looks the account up by id and throws
  // if it is not there.
  Avvia(nuovo);
  cambiato_.Solleva();
  return std::nullopt;
}

// Dimentica clears what this class keeps, then Togli removes the record, writes the file and
// raises the event. The second stop inside Togli finds no connection and returns at once.
void VelTeams::TogliAccount(const std::string& id) {
  Dimentica(id);
  Togli(id, "teams-" + id);
}

std::optional<std::string> VelTeams::ScriviAPersonaAsync(const std::string& id, const std::string& dato,
                                                         std::stop_token st) {
  auto a = Copia(id);
  if (!a) return velteams::NonCollegato();
  std::string indirizzo = VelChatTesto::Rifila(dato);
  if (indirizzo.find('@') == std::string::npos)
    return WTranslate::T("InserisciIndirizzo", "Inserisci il tuo indirizzo email.");
  std::string chat;
  try {
    chat = Graph(id).ChatConAsync(a->IdUtente, indirizzo, st);
  } catch (const WErrore& e) {
    if (!velteams::DiRete(e)) throw;
    return Spiega(e);
  }
  {
    std::lock_guard lk(m_);
    Stati& stati = StatiBloccati(id);
    // A chat already known keeps its state. A new one starts from the current time, so the next
    // poll does not treat it as a first read and handles replies as new messages.
    if (!stati.Trova(chat)) {
      StatoChat s;
      // A provisional name: the next poll that lists the chat replaces it with the topic or the
      // member names.
      s.Nome = indirizzo;
      s.Ultimo = Ora();  // what was written before this moment stays out of the history
      stati.Metti(chat, std::move(s));
    }
  }
  SalvaStati(id);
  Sveglia(id);
  cambiato_.Solleva();
  return std::nullopt;
}

std::optional<std::string> VelTeams::ScriviAsync(const std::string& id, const std::string& chat,
                                                 const std::string& testo, std::stop_token st) {
  if (!Copia(id)) return velteams::NonCollegato();
  try {
    (void)Graph(id).ScriviAsync(chat, testo, st);
  } catch (const WErrore& e) {
    if (!velteams::DiRete(e)) throw;
    return Spiega(e);
  }
  // The sent text is not logged here. The poll started by this wake-up reads it back from Graph as
  // the user's own message, so it enters the history once.
  Sveglia(id);
  return std::nullopt;
}

std::optional<std::string> VelTeams::ScriviAsync(const std::string& chiave, const std::string& testo,
                                                 std::stop_token st) {
  std::string id, chat;
  if (!DaChiave(chiave, id, chat)) return velteams::NonCollegato();
  return ScriviAsync(id, chat, testo, st);
}

// Joins two sources: the states give the chats, their order and names, while the history adds last
// message, preview and unread count. A chat with no saved conversation is still listed, without
// those.
std::vector<VelChat> VelTeams::ComeChat() {
  std::vector<VelChat> r;
  for (const auto& conto : Account()) {
    VelAccountTeams a;
    {
      std::lock_guard lk(m_);
      // The records are shared with other threads, so this one is copied under the lock before its
      // fields are used.
      a = *conto;
    }
    std::map<std::string, VelConversazioneSalvata> salvate;
    // Keys are lowercased here and in the search below, so ids that differ only in case still
    // match.
    for (auto& c : cronologia_.Conversazioni(a.Id)) salvate[VelChatTesto::Minuscolo(c.Destinatario)] = c;
    Stati stati = StatiDi(a.Id);
    for (const auto& chat : stati.Ordine) {
      const StatoChat& s = stati.Per.at(chat);
      VelChat c;
      c.Chiave = "teams|" + a.Id + "|" + chat;
      c.Nome = s.Nome.empty() ? chat : s.Nome;
      if (s.Gruppo) c.Gruppo = chat;
      c.Partecipanti = {a.Indirizzo};
      auto it = salvate.find(VelChatTesto::Minuscolo(chat));
      if (it != salvate.end()) {
        if (it->second.Ultimo) c.Ultima = it->second.Ultimo->Data;
        c.Anteprima = VelCronologiaChat::Anteprima(it->second.Ultimo);
        c.DaLeggere = it->second.DaLeggere;
      }
      r.push_back(std::move(c));
    }
  }
  return r;
}
