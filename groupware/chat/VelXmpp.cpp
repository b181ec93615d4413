/*
 * Runs the XMPP side of the chat service: it gives the base class the steps of an account's
 * connection loop, files incoming messages in the history, and carries out joins, leaves and
 * sends. A message read by the Ricevi step goes through Arrivato into cronologia_; ComeChat later
 * builds the rows from that history, the saved rooms and the conversations held in aperte_. The
 * mutex m_ covers the account records and aperte_, and network work runs on copies taken under it.
 * cambiato_ is raised once the data has changed, with m_ released.
 */
#include "groupware/chat/VelXmpp.h"

#include <algorithm>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "groupware/chat/VelChatTesto.h"

namespace velxmpp {
namespace {

// Shared by the join at connection time and the join on request, so both ask the room for the same
// amount of history.
constexpr int kStoriaStanza = 20;

std::string NonCollegato() {
  return WTranslate::T("XmppNonCollegato", "L'account XMPP non è collegato in questo momento: riprova tra poco.");
}

bool Uguali(std::string_view a, std::string_view b) { return VelChatTesto::Minuscolo(a) == VelChatTesto::Minuscolo(b); }

bool Contiene(const std::vector<std::string>& lista, std::string_view x) {
  return std::any_of(lista.begin(), lista.end(), [&](const std::string& s) { return Uguali(s, x); });
}

}  // namespace
}  // namespace velxmpp

VelXmpp::VelXmpp(std::filesystem::path cartella, IVelSegreti& segreti)
    : VelServizioChat(std::move(cartella), segreti, "xmpp|", "xmpp.json") {}

// Dispose runs here while the object is still whole: the connection steps capture `this`, and
// aperte_ is destroyed right after this body, before the base destructor starts.
VelXmpp::~VelXmpp() { Dispose(); }

VelXmpp::Collegamento::Passi VelXmpp::Passi(const std::shared_ptr<VelAccountXmpp>& account) {
  Collegamento::Passi p;
  p.Etichetta = "XMPP " + account->Jid;
  p.Apri = [this, account](std::stop_token st) {
    // EntraAsync and EsciAsync change the shared record from other threads, so it is copied under
    // m_ and the slow connection then runs without the lock. A missing secret becomes an empty
    // password and the attempt is still made.
    VelAccountXmpp copia;
    {
      std::lock_guard g(m_);
      copia = *account;
    }
    return ApriAsync(copia, segreti_.Leggi(copia.ChiaveSegreto()).value_or(""), st);
  };
  p.NomeCollegato = [](WXmppClient& c) { return c.Jid(); };
  p.EtichettaCollegato = [](WXmppClient& c) { return "collegato (" + c.Meccanismo() + ")"; };
  p.Entra = [this, account](WXmppClient& c, std::stop_token st) {
    VelAccountXmpp copia;
    {
      std::lock_guard g(m_);
      copia = *account;
    }
    // Walks the copied list: a room added or removed during these network calls would otherwise
    // invalidate the iteration.
    for (const auto& stanza : copia.Stanze) c.EntraAsync(stanza, copia.NickStanze(), velxmpp::kStoriaStanza, st);
  };
  p.Ricevi = [this, account](WXmppClient& c, std::stop_token st) {
    WXmppMessaggio m = c.LeggiAsync(st);
    // Copied after the read returns, so a nick or room list changed during the wait is the one
    // Arrivato sees.
    VelAccountXmpp copia;
    {
      std::lock_guard g(m_);
      copia = *account;
    }
    Arrivato(copia, c, m);
  };
  p.Congeda = [](WXmppClient& c) { c.SalutaAsync({}); };
  p.Chiudi = [](WXmppClient& c) { c.Dispose(); };
  return p;
}

std::shared_ptr<WXmppClient> VelXmpp::ApriAsync(const VelAccountXmpp& account, const std::string& password,
                                                std::stop_token st) {
  auto c = std::make_shared<WXmppClient>();
  c->TempoLimite = TempoLimite;
  try {
    c->ConnettiAsync(account.Jid, password, VelChatTesto::Rifila(account.Server), account.Porta, account.TlsDiretto,
                     "Velastro", st);
  } catch (...) {
    // A client that failed to connect is closed here, because the caller gets the original
    // exception and no pointer to close it with.
    c->Dispose();
    throw;
  }
  return c;
}

std::optional<std::string> VelXmpp::SalvaAccountAsync(const VelAccountXmpp& dato,
                                                      const std::optional<std::string>& password, std::stop_token st) {
  VelAccountXmpp record = dato;
  record.Jid = VelChatTesto::Minuscolo(VelChatTesto::Rifila(record.Jid));
  size_t chiocciola = record.Jid.find('@');
  // Refuses "nome" (no at sign), "@example.org" (nothing before it) and "nome@" (nothing after
  // it).
  if (chiocciola == std::string::npos || chiocciola < 1 || record.Jid.back() == '@')
    return WTranslate::T("JidNonValido", "Scrivi l'indirizzo completo, per esempio nome@example.org.");
  // A password that is given but empty does not fall back to the stored one: it ends at the next
  // check with the request to type it.
  std::optional<std::string> daProvare = password ? password : segreti_.Leggi(record.ChiaveSegreto());
  if (!daProvare || daProvare->empty()) return WTranslate::T("PasswordMancante", "Scrivi la password.");
  try {
    // The trial login comes before anything is stored, so a refused password leaves the saved
    // account and its secret as they were.
    auto c = ApriAsync(record, *daProvare, st);
    c->EsciDalServerAsync(st);
  } catch (const WErrore& e) {
    switch (e.Tipo()) {
      case WTipoErrore::Generico:
        // A generic error becomes text for the user only when it is an XMPP one; another generic
        // error is rethrown unchanged.
        if (!dynamic_cast<const WXmppException*>(&e)) throw;
        [[fallthrough]];
      case WTipoErrore::IO:
      case WTipoErrore::Rete:
      case WTipoErrore::Annullato:
      case WTipoErrore::TempoScaduto:
      case WTipoErrore::DatiNonValidi:
        return VelChatTesto::Sostituisci(VelChatTesto::Sostituisci(Testi::XmppNonRaggiungibile(), "{0}", record.Jid), "{1}",
                                    e.Messaggio());
      default: throw;
    }
  }
  // The secret is written before the account is replaced, because the Apri step of the restarted
  // connection reads it from the store.
  if (password) segreti_.Salva(record.ChiaveSegreto(), *password);
  Sostituisci(record);
  return std::nullopt;
}

void VelXmpp::TogliAccount(const std::string& id) { Togli(id, "xmpp-" + id); }

void VelXmpp::Arrivato(const VelAccountXmpp& account, WXmppClient& client, const WXmppMessaggio& m) {
  // A message that carries its own time was delayed or replayed; a live one has none and takes the
  // current time.
  int64_t ora = m.Ora.value_or(Ora());
  if (m.Tipo == "groupchat") {
    std::string stanza = WXmppClient::Nudo(m.Da);
    std::string nick = WXmppClient::Risorsa(m.Da);
    // Without a nick the stanza comes from the room itself, not from an occupant, and is not
    // recorded.
    if (nick.empty()) return;
    bool mio = velxmpp::Uguali(nick, account.NickStanze());
    // Joining again replays recent room messages, so a stamped one already in the history is
    // dropped. Live messages skip this test: the same words said twice are two entries.
    if (m.Ora && cronologia_.Contiene(account.Id, stanza, ora, nick, m.Testo)) return;
    // The last flag is true only for a live message from someone else; replayed room history and
    // the user's own echoes do not set it.
    cronologia_.Aggiungi(account.Id, stanza, ora, nick, mio, m.Testo, !mio && !m.Ora);
    cambiato_.Solleva();
    return;
  }
  // For a message the user sent from another device the conversation belongs to the recipient,
  // otherwise to the sender.
  std::string partner = WXmppClient::Nudo(m.MandatoDaMe ? m.A : m.Da);
  if (partner.empty() || partner == WXmppClient::Nudo(client.Jid())) return;
  std::string mittente;
  if (m.MandatoDaMe) {
    mittente = account.NickStanze();
  } else {
    auto roster = client.Roster();
    auto it = roster.find(partner);
    mittente = it != roster.end() && !it->second.empty() ? it->second : partner.substr(0, partner.find('@'));
  }
  if (m.Ora && cronologia_.Contiene(account.Id, partner, ora, mittente, m.Testo)) return;
  // Unlike in a room, a stamped message still sets the last flag when another person wrote it: it
  // may have been held while the user was offline.
  cronologia_.Aggiungi(account.Id, partner, ora, mittente, m.MandatoDaMe, m.Testo, !m.MandatoDaMe);
  cambiato_.Solleva();
}

void VelXmpp::EntraAsync(const std::string& id, const std::string& dato, bool stanza, std::stop_token st) {
  std::string indirizzo = VelChatTesto::Minuscolo(VelChatTesto::Rifila(dato));
  size_t chiocciola = indirizzo.find('@');
  if (chiocciola == std::string::npos || chiocciola < 1) return;
  auto account = DaId(id);
  if (!account) return;
  if (stanza) {
    bool aggiunta = false;
    std::string nick;
    {
      std::lock_guard lk(m_);
      if (!velxmpp::Contiene(account->Stanze, indirizzo)) {
        account->Stanze.push_back(indirizzo);
        aggiunta = true;
      }
      nick = account->NickStanze();
    }
    if (aggiunta) Scrivi();
    // With no connected client the join is left to the Entra step, which goes through the saved
    // rooms at the next connection.
    if (auto c = Client(id)) c->EntraAsync(indirizzo, nick, velxmpp::kStoriaStanza, st);
  }
  {
    std::lock_guard lk(m_);
    // Lets ComeChat show the conversation before it has a single message.
    aperte_.insert(VelChatTesto::Minuscolo(id + "|" + indirizzo));
  }
  cambiato_.Solleva();
}

void VelXmpp::EsciAsync(const std::string& id, const std::string& indirizzo, std::stop_token st) {
  if (auto account = DaId(id)) {
    bool tolta = false;
    std::string nick;
    {
      std::lock_guard lk(m_);
      auto& stanze = account->Stanze;
      auto fine = std::remove_if(stanze.begin(), stanze.end(),
                                 [&](const std::string& s) { return velxmpp::Uguali(s, indirizzo); });
      tolta = fine != stanze.end();
      stanze.erase(fine, stanze.end());
      nick = account->NickStanze();
    }
    // Leaving is sent to the server only for a saved room; for a person the method just closes the
    // conversation locally.
    if (tolta) {
      Scrivi();
      if (auto c = Client(id)) c->EsciAsync(indirizzo, nick, st);
    }
  }
  {
    std::lock_guard lk(m_);
    aperte_.erase(VelChatTesto::Minuscolo(id + "|" + indirizzo));
  }
  cronologia_.Chiudi(id, indirizzo);
  cambiato_.Solleva();
}

std::optional<std::string> VelXmpp::ScriviAsync(const std::string& id, const std::string& indirizzo,
                                                const std::string& testo, std::stop_token st) {
  auto account = Copia(id);
  auto client = Client(id);
  if (!account || !client) return velxmpp::NonCollegato();
  bool stanza = velxmpp::Contiene(account->Stanze, indirizzo);
  client->ScriviAsync(indirizzo, testo, stanza, st);
  // A room sends the message back and Arrivato records that echo, so recording it here too would
  // double it. A message to a person has no echo and is recorded now.
  if (!stanza) {
    cronologia_.Aggiungi(id, indirizzo, Ora(), account->NickStanze(), true, testo, false);
    cambiato_.Solleva();
  }
  return std::nullopt;
}

std::optional<std::string> VelXmpp::ScriviAsync(const std::string& chiave, const std::string& testo,
                                                std::stop_token st) {
  std::string id, conversazione;
  if (!DaChiave(chiave, id, conversazione)) return velxmpp::NonCollegato();
  return ScriviAsync(id, conversazione, testo, st);
}

VelChat VelXmpp::Chat(const VelAccountXmpp& account, const std::string& conversazione, std::optional<WDataOra> ultima,
                      const std::string& anteprima, int32_t daLeggere) {
  bool stanza = velxmpp::Contiene(account.Stanze, conversazione);
  VelChat c;
  c.Chiave = "xmpp|" + account.Id + "|" + conversazione;
  c.Nome = conversazione;
  if (!stanza) {
    if (auto client = Client(account.Id)) {
      auto roster = client->Roster();
      auto it = roster.find(VelChatTesto::Minuscolo(conversazione));
      if (it != roster.end() && !it->second.empty()) c.Nome = it->second;
    }
  } else {
    c.Gruppo = conversazione;
  }
  c.Partecipanti = {account.Jid};
  c.Ultima = ultima;
  c.Anteprima = anteprima;
  c.DaLeggere = daLeggere;
  return c;
}

// Merges three sources in order: history, saved rooms, open conversations. The first to name a
// conversation supplies its row, so a room with history keeps its preview and unread count instead
// of gaining an empty second row.
std::vector<VelChat> VelXmpp::ComeChat() {
  std::vector<VelChat> r;
  std::set<std::string> visti;
  auto segna = [&](const std::string& id, const std::string& nome) {
    // insert reports whether the key was new, so one call both marks the conversation and tells
    // whether it still needs a row.
    return visti.insert(VelChatTesto::Minuscolo(id + "|" + nome)).second;
  };
  for (const auto& a : Account()) {
    VelAccountXmpp copia;
    {
      std::lock_guard lk(m_);
      copia = *a;
    }
    for (const auto& salvata : cronologia_.Conversazioni(copia.Id)) {
      segna(copia.Id, salvata.Destinatario);
      r.push_back(Chat(copia, salvata.Destinatario, salvata.Ultimo ? salvata.Ultimo->Data : std::nullopt,
                       VelCronologiaChat::Anteprima(salvata.Ultimo), salvata.DaLeggere));
    }
    for (const auto& stanza : copia.Stanze)
      if (segna(copia.Id, stanza)) r.push_back(Chat(copia, stanza, std::nullopt, "", 0));
  }
  // Copied so that m_ is not held while Chat asks the clients for their rosters.
  std::vector<std::string> aperte;
  {
    std::lock_guard lk(m_);
    aperte.assign(aperte_.begin(), aperte_.end());
  }
  for (const auto& voce : aperte) {
    size_t barra = voce.find('|');
    if (barra == std::string::npos || barra == 0) continue;
    std::string id = voce.substr(0, barra), nome = voce.substr(barra + 1);
    if (!segna(id, nome)) continue;
    if (auto a = Copia(id)) r.push_back(Chat(*a, nome, std::nullopt, "", 0));
  }
  return r;
}
