/*
 * Connects IRC servers to the common chat service. Passi hands the base class the steps for
 * opening, joining, receiving and closing a connection; received lines go through Arrivato into
 * the history, and sent ones get there through ScriviAsync. Conversazioni then merges the history
 * with the joined channels and the conversations opened by hand. m_ guards the channel lists,
 * nick_ and aperte_; it is held for short copies and changes and released before any network call.
 * Changes to the conversations are stored first and announced through cambiato_ afterwards, so
 * that a listener finds them in place.
 */
#include "groupware/chat/VelIrc.h"

#include <algorithm>
#include <thread>

#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WAttesa.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelFileJson.h"
#include "groupware/chat/VelChatTesto.h"

namespace velirc {
namespace {

std::string NonCollegato() {
  return WTranslate::T("IrcNonCollegato", "Il server IRC non è collegato in questo momento: riprova tra poco.");
}

// The space is part of the command: "/me saluta" is an action, while "/me" alone and "/menu" go
// out as plain text.
bool Azione(std::string_view testo) {
  return testo.size() >= 4 && testo[0] == '/' && (testo[1] == 'm' || testo[1] == 'M') &&
         (testo[2] == 'e' || testo[2] == 'E') && testo[3] == ' ';
}

}  // namespace
}  // namespace velirc

VelIrc::VelIrc(std::filesystem::path cartella, IVelSegreti& segreti)
    : VelServizioChat(std::move(cartella), segreti, "irc|", "irc.json") {
  // Names read from the file pass the same test as names from the network, because a nick kept
  // here is later offered as a destination to write to.
  for (const auto& [chiave, nick] : VelFileJson::Carica<VelMappa<std::string>>(FileNick(), VelSeIlleggibile::Registra))
    if (WIrcClient::DestinatarioSicuro(nick)) nick_[chiave] = nick;
}

// Arrivato and EsciAsync call this with m_ held, so it must not take the lock itself. A failed
// write is logged and goes no further: the names in memory stay usable and the message being
// handled isn't lost.
void VelIrc::ScriviNick() {
  VelMappa<std::string> m;
  for (const auto& [chiave, nick] : nick_) m.Imposta(chiave, nick);
  try {
    VelFileJson::Salva(FileNick(), m);
  } catch (const WErrore& e) {
    VelLog::Info(std::string("IRC: nick.json non scritto (") + e.NomeTipo() + ")");
  }
}

VelIrc::~VelIrc() { Dispose(); }

// The steps share ownership of the server record but hold `this` as a plain pointer, so this
// object has to outlive them.
VelIrc::Collegamento::Passi VelIrc::Passi(const std::shared_ptr<VelServerIrc>& server) {
  Collegamento::Passi p;
  p.Etichetta = "IRC " + server->Host;
  p.Apri = [this, server](std::stop_token st) {
    // Copied under the lock since EntraAsync and EsciAsync may change the channels meanwhile;
    // connecting then works on the copy without blocking them.
    VelServerIrc copia;
    {
      std::lock_guard g(m_);
      copia = *server;
    }
    return ApriAsync(copia, segreti_.Leggi(copia.ChiaveSegreto()), st);
  };
  p.NomeCollegato = [](WIrcClient& c) { return c.Nick(); };
  p.Entra = [this, server](WIrcClient& c, std::stop_token st) {
    // Read anew whenever this step runs, so channels added or left since the previous connection
    // are taken into account.
    std::vector<std::string> canali;
    {
      std::lock_guard g(m_);
      canali = server->Canali;
    }
    for (const auto& canale : canali)
      if (WIrcClient::DestinatarioSicuro(canale)) c.EntraAsync(canale, std::nullopt, st);
  };
  p.Ricevi = [this, server](WIrcClient& c, std::stop_token st) {
    WIrcMessaggio m = c.LeggiAsync(st);
    Arrivato(*server, c, m);
  };
  p.Congeda = [](WIrcClient& c) { c.SalutaAsync("", {}); };
  p.Chiudi = [](WIrcClient& c) { c.Dispose(); };
  return p;
}

std::shared_ptr<WIrcClient> VelIrc::ApriAsync(const VelServerIrc& server, const std::optional<std::string>& password,
                                              std::stop_token st) {
  auto c = std::make_shared<WIrcClient>();
  c->TempoLimite = TempoLimite;
  try {
    c->ConnettiAsync(VelChatTesto::Rifila(server.Host), server.Porta, server.Tls ? 0 : 2, st);
    std::string nick = VelChatTesto::Rifila(server.Nick);
    // The one stored password has two uses: with a SASL user it goes along with that user,
    // otherwise it takes the place of the server password and the SASL arguments stay empty.
    if (!server.UtenteSasl.empty() && password && !password->empty())
      c->AccediAsync(nick, server.NomeReale, std::nullopt, server.UtenteSasl, password, st);
    else
      c->AccediAsync(nick, server.NomeReale, password, std::nullopt, std::nullopt, st);
  } catch (...) {
    // The caller never receives a client whose login failed, so it is disposed of here before the
    // error goes on.
    c->Dispose();
    throw;
  }
  return c;
}

// Proves the settings with a real connection before anything is stored. Returns a text to show
// when they don't work and nullopt once saved.
std::optional<std::string> VelIrc::SalvaServerAsync(const VelServerIrc& server,
                                                    const std::optional<std::string>& password, std::stop_token st) {
  if (VelChatTesto::Rifila(server.Host).empty() || server.Porta < 1 || server.Porta > 65535)
    return WTranslate::T("ServerIrcIncompleto", "Scrivi l'indirizzo del server e una porta valida.");
  if (VelChatTesto::Rifila(server.Nick).empty())
    return WTranslate::T("NickIrcMancante", "Scrivi il nick con cui farti vedere nei canali.");
  VelServerIrc record = server;
  // No password given means "keep the stored one", which is then used for the trial; an empty one
  // means "remove it". Hence the separate tests for a missing and an empty value.
  std::optional<std::string> daProvare = password ? password : segreti_.Leggi(record.ChiaveSegreto());
  record.ConPassword = daProvare.has_value() && !daProvare->empty();
  try {
    auto c = ApriAsync(record, daProvare, st);
    c->EsciDalServerAsync("", st);
  } catch (const WErrore& e) {
    // Failures the user can do something about become a message; a generic error counts as one
    // only if it is a WIrcException, and the rest is thrown on.
    switch (e.Tipo()) {
      case WTipoErrore::Generico:
        if (!dynamic_cast<const WIrcException*>(&e)) throw;
        [[fallthrough]];
      case WTipoErrore::IO:
      case WTipoErrore::Rete:
      case WTipoErrore::Annullato:
      case WTipoErrore::TempoScaduto:
      case WTipoErrore::Argomento:
        return VelChatTesto::Sostituisci(VelChatTesto::Sostituisci(Testi::IrcNonRaggiungibile(), "{0}", record.Host), "{1}",
                                   e.Messaggio());
      default: throw;
    }
  }
  // Reached only after a successful trial, so a mistyped password doesn't overwrite a working one.
  if (password) {
    if (!password->empty())
      segreti_.Salva(record.ChiaveSegreto(), *password);
    else
      segreti_.Elimina(record.ChiaveSegreto());
  }
  Sostituisci(record);
  return std::nullopt;
}

void VelIrc::TogliServer(const std::string& id) { Togli(id, "irc-" + id); }

// A lone prefix character isn't a channel, hence more than one character.
bool VelIrc::Canale(std::string_view nome) {
  return nome.size() > 1 && (nome[0] == '#' || nome[0] == '&' || nome[0] == '+' || nome[0] == '!');
}

std::string VelIrc::Azione(const std::string& testo, const std::string& nick) {
  // The marker is eight bytes long: "\x01ACTION saluta\x01" from anna becomes "* anna saluta". The
  // literal is split because the "A" and "C" would otherwise be read as further digits of the hex
  // escape.
  if (testo.size() > 7 && testo.compare(0, 8, "\x01" "ACTION ") == 0) {
    std::string resto = testo.substr(8);
    while (!resto.empty() && resto.back() == '\x01') resto.pop_back();
    return "* " + nick + " " + resto;
  }
  return testo;
}

std::string VelIrc::SenzaFormattazione(std::string_view testo) {
  auto cifra = [](char c) { return c >= '0' && c <= '9'; };
  auto esadecimale = [&](char c) { return cifra(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // Skips up to `massimo` characters that `tipo` accepts from `i`.
  auto salta = [&](size_t i, size_t massimo, auto tipo) {
    size_t n = 0;
    while (i < testo.size() && n < massimo && tipo(testo[i])) ++i, ++n;
    return std::pair{i, n};
  };
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i) {
    const char c = testo[i];
    switch (c) {
      // These codes are a single byte without arguments, so dropping the byte is enough.
      case '\x02':
      case '\x0F':
      case '\x11':
      case '\x16':
      case '\x1D':
      case '\x1E':
      case '\x1F': continue;
      case '\x03':
      case '\x04': {
        // Colours are up to two decimal digits after \x03 and up to six hex digits after \x04.
        // "\x0304,12ciao" gives "ciao", "\x0312345" gives "345", and "\x03,5" keeps ",5" because
        // no foreground came first.
        const size_t quante = c == '\x03' ? 2 : 6;
        auto tipo = [&](char x) { return c == '\x03' ? cifra(x) : esadecimale(x); };
        auto [dopo, n] = salta(i + 1, quante, tipo);
        // A background only after a foreground, and the comma only when a digit follows it.
        if (n > 0 && dopo < testo.size() && testo[dopo] == ',') {
          auto [fondo, m] = salta(dopo + 1, quante, tipo);
          if (m > 0) dopo = fondo;
        }
        // One back, since the loop's own ++i then lands on the first character to keep.
        i = dopo - 1;
        continue;
      }
      default: r.push_back(c);
    }
  }
  return r;
}

// Applied when messages are shown, not when they are stored, so the history keeps the request as
// it came. "\x01VERSION\x01" is shown as a CTCP request for VERSION. Actions don't reach this
// branch in that form, as Azione has already rewritten them.
std::string VelIrc::Mostrato(const std::string& testo) {
  if (testo.empty() || testo[0] != '\x01') return testo;
  std::string richiesta;
  richiesta.reserve(testo.size());
  for (char c : std::string_view(testo).substr(1))
    if (c != '\x01') richiesta.push_back(c);
  richiesta = VelChatTesto::Rifila(richiesta);
  // Nothing but markers and blanks: there is no request to name, so the text stays as it is.
  if (richiesta.empty()) return testo;
  return WTranslate::Formatta(WTranslate::T("RichiestaCtcp", "Richiesta CTCP {0}"), richiesta);
}

std::vector<VelMessaggioChat> VelIrc::Messaggi(const std::string& chiave) {
  auto messaggi = VelServizioChat::Messaggi(chiave);
  for (auto& m : messaggi) m.Testo = Mostrato(m.Testo);
  return messaggi;
}

void VelIrc::Arrivato(const VelServerIrc& server, WIrcClient& client, const WIrcMessaggio& m) {
  if ((m.Comando == "PRIVMSG" || m.Comando == "NOTICE") && m.Parametri.size() >= 2) {
    // A user's prefix has the form nick!user@host; without the "!" the line comes from the server
    // itself and belongs to no conversation.
    if (m.Prefisso.empty() || m.Prefisso.find('!') == std::string::npos) return;
    std::string nick = m.Nick();
    // A channel message is filed under the channel, a private one under its sender, since its
    // target is the user's own nick.
    std::string conversazione = Canale(m.Parametri[0]) ? m.Parametri[0] : nick;
    if (!Canale(m.Parametri[0]) && WIrcClient::DestinatarioSicuro(nick)) {
      std::lock_guard lk(m_);
      // The history lower-cases names, so the spelling the server sent is kept apart for display.
      // A new entry starts empty and thus differs from the nick; the file is written only when the
      // spelling changes, not on each message.
      std::string& noto = nick_[VelCronologiaChat::Chiave(server.Id, nick)];
      if (noto != nick) {
        noto = nick;
        ScriviNick();
      }
    }
    // Formatting goes first: a colour code ahead of the \x01 would otherwise hide the ACTION
    // marker from Azione.
    std::string testo = Azione(SenzaFormattazione(m.Ultimo()), nick);
    // The time carried by the message wins, so that lines delivered late keep their original
    // moment.
    int64_t ora = m.Ora().value_or(Ora());
    cronologia_.Aggiungi(server.Id, conversazione, ora, nick, false, testo, true);
    cambiato_.Solleva();
    return;
  }
  if ((m.Comando == "JOIN" || m.Comando == "PART" || m.Comando == "KICK") && m.Nick() == client.Nick())
    cambiato_.Solleva();
}

void VelIrc::EntraAsync(const std::string& id, const std::string& nomeDato, std::stop_token st) {
  std::string nome = VelChatTesto::Rifila(nomeDato);
  if (nome.empty()) return;
  // The name ends up in a protocol line, so it is refused before any list is touched.
  if (!WIrcClient::DestinatarioSicuro(nome)) throw WArgomentoNonValido("nome di canale o nick non valido: " + nome);
  if (Canale(nome)) {
    auto server = DaId(id);
    if (!server) return;
    bool aggiunto = false;
    {
      std::lock_guard lk(m_);
      bool presente = false;
      // Compared with WAscii::Uguali rather than ==, so that a second spelling of a listed channel
      // isn't added.
      for (const auto& c : server->Canali)
        if (WAscii::Uguali(c, nome)) presente = true;
      if (!presente) {
        server->Canali.push_back(nome);
        aggiunto = true;
      }
    }
    if (aggiunto) Scrivi();
    // Without a connection the channel is just recorded; the Entra step joins it when one is made.
    if (auto client = Client(id)) client->EntraAsync(nome, std::nullopt, st);
  }
  {
    std::lock_guard lk(m_);
    // Makes the conversation visible before its first message, when the history has nothing to
    // list.
    aperte_.insert(id + "|" + nome);
  }
  cambiato_.Solleva();
}

void VelIrc::EsciAsync(const std::string& id, const std::string& nome, std::stop_token st) {
  if (auto server = DaId(id)) {
    bool tolto = false;
    {
      std::lock_guard lk(m_);
      auto& canali = server->Canali;
      auto fine = std::remove_if(canali.begin(), canali.end(), [&](const std::string& c) { return WAscii::Uguali(c, nome); });
      tolto = fine != canali.end();
      canali.erase(fine, canali.end());
    }
    if (tolto) Scrivi();
  }
  // The name is pasted into a raw command here, hence the test; a private conversation has nothing
  // to leave on the server.
  if (Canale(nome) && WIrcClient::DestinatarioSicuro(nome)) {
    if (auto client = Client(id)) client->InviaAsync("PART " + nome, st);
  }
  {
    std::lock_guard lk(m_);
    aperte_.erase(id + "|" + nome);
    if (!Canale(nome) && nick_.erase(VelCronologiaChat::Chiave(id, nome)) > 0) ScriviNick();
  }
  // Renames the file, which takes the conversation out of the history's list; a later message
  // opens it again with an empty past.
  cronologia_.Chiudi(id, nome);
  cambiato_.Solleva();
}

std::optional<std::string> VelIrc::ScriviAsync(const std::string& id, const std::string& destinatario,
                                               const std::string& testo, std::stop_token st) {
  auto client = Client(id);
  if (!client) return velirc::NonCollegato();
  bool azione = velirc::Azione(testo);
  std::string daInviare = azione ? "\x01" "ACTION " + testo.substr(4) + "\x01" : testo;
  // Sent before it is recorded: if sending throws, the history doesn't claim a message that never
  // left.
  client->ScriviAsync(destinatario, daInviare, st);
  std::string nick = client->Nick();
  // An action is stored in the form Azione gives to received ones, "* nick text", so both sides
  // read alike. The user's own line isn't counted as unread.
  cronologia_.Aggiungi(id, destinatario, Ora(), nick, true, azione ? "* " + nick + " " + testo.substr(4) : testo,
                       false);
  cambiato_.Solleva();
  return std::nullopt;
}

// Collects from three sources, and the first to claim a key wins: the history, which alone has
// date, preview and counter, then the server's channels, then the conversations opened by hand.
std::vector<VelConversazioneIrc> VelIrc::Conversazioni() {
  std::vector<VelConversazioneIrc> r;
  std::set<std::string> visti;
  // The history keys a conversation by its name without control characters and in lower case: a
  // channel is the same conversation under either spelling.
  auto segna = [&](const std::string& id, const std::string& nome) {
    return visti.insert(VelCronologiaChat::Chiave(id, nome)).second;
  };
  auto server = Server();
  for (const auto& s : server) {
    VelServerIrc copia;
    {
      std::lock_guard lk(m_);
      copia = *s;
    }
    // The channel's own name where the history holds it with its control bytes made spaces, so that
    // writing names it byte for byte; a name that differs only in case stays as the history has it.
    std::map<std::string, std::string> canali;
    for (const auto& canale : copia.Canali) canali.emplace(VelCronologiaChat::Chiave(copia.Id, canale), canale);
    std::map<std::string, std::string> nick;
    {
      std::lock_guard lk(m_);
      nick = nick_;
    }
    for (const auto& salvata : cronologia_.Conversazioni(copia.Id)) {
      const std::string chiave = VelCronologiaChat::Chiave(copia.Id, salvata.Destinatario);
      auto proprio = canali.find(chiave);
      // Equal keys with different lower-case names mean that control characters were replaced: a
      // channel "#a\x02b" is stored as "#a b", and the channel's own name has to be used to write
      // to it.
      const bool alterato = proprio != canali.end() &&
                            VelChatTesto::Minuscolo(proprio->second) != VelChatTesto::Minuscolo(salvata.Destinatario);
      // A private conversation goes by the nick the server sent, when one came in this session.
      auto privato = Canale(salvata.Destinatario) ? nick.end() : nick.find(chiave);
      const std::string& nome = alterato               ? proprio->second
                                : privato != nick.end() ? privato->second
                                                        : salvata.Destinatario;
      VelConversazioneIrc c{copia.Id, nome, copia.Mostra(), std::nullopt, "", salvata.DaLeggere};
      if (salvata.Ultimo) c.Ultima = salvata.Ultimo->Data;
      auto ultimo = salvata.Ultimo;
      // Changed on a copy, and before the preview is cut, so that the limit applies to the text as
      // shown.
      if (ultimo) ultimo->Testo = Mostrato(ultimo->Testo);
      c.Anteprima = VelCronologiaChat::Anteprima(ultimo);
      if (!segna(copia.Id, nome)) continue;
      r.push_back(std::move(c));
    }
    for (const auto& canale : copia.Canali)
      if (segna(copia.Id, canale)) r.push_back({copia.Id, canale, copia.Mostra(), std::nullopt, "", 0});
  }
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
    // An entry whose server no longer exists is left out.
    if (auto s = DaId(id)) r.push_back({id, nome, s->Mostra(), std::nullopt, "", 0});
  }
  std::stable_sort(r.begin(), r.end(), [](const VelConversazioneIrc& a, const VelConversazioneIrc& b) {
    // Conversations without a message count as newest and come first, so a channel just joined is
    // easy to find. The stable sort keeps ties in the order they were collected.
    int64_t ta = a.Ultima ? a.Ultima->Ticks : INT64_MAX;
    int64_t tb = b.Ultima ? b.Ultima->Ticks : INT64_MAX;
    return ta > tb;
  });
  return r;
}

std::vector<VelChat> VelIrc::ComeChat() {
  std::vector<VelChat> r;
  for (const auto& c : Conversazioni()) {
    VelChat chat;
    // ScriviAsync gets this key back and has DaChiave split it into server and conversation.
    chat.Chiave = "irc|" + c.ServerId + "|" + c.Destinatario;
    chat.Nome = c.Destinatario;
    if (Canale(c.Destinatario)) chat.Gruppo = c.Destinatario;
    chat.Partecipanti = {c.NomeServer};
    chat.Ultima = c.Ultima;
    chat.Anteprima = c.Anteprima;
    chat.DaLeggere = c.DaLeggere;
    r.push_back(std::move(chat));
  }
  return r;
}

std::optional<std::string> VelIrc::ScriviAsync(const std::string& chiave, const std::string& testo,
                                               std::stop_token st) {
  std::string id, conversazione;
  // A key that doesn't resolve gets the same answer as a missing connection.
  if (!DaChiave(chiave, id, conversazione)) return velirc::NonCollegato();
  return ScriviAsync(id, conversazione, testo, st);
}
