// Engine family: chat over mail (the contract is in the header).

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPostaChat.h"

#include "engine/posta/IVelViciniChat.h"
#include "engine/posta/VelLettura.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WChatMail.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeHeaders.h"
#include "mail/model/WMimePart.h"
#include "mail/store/WMailStore.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/smime/WSmime.h"

namespace velpostachat_detail {

// Finds chat mail in the archive and serves it as chats. One scan, MessaggiPerChat, filters the
// record table by folder, recognises each candidate through a cache keyed by record id and change
// stamp, and groups the hits by chat key. Rows, message lists, marking as read and reply threading
// all start from that grouping, so the key format and the scan order affect each of them. The scan
// locks chatM_ itself and the mutex is not recursive, so it must be called with the lock free.
// Chats started here live in a separate map until a message is sent into them.
constexpr int kLimiteIntestazioni = 65'536;
// Newly examined messages between two interim cache writes. A first scan of 5,000 mails writes at
// 2,000, at 4,000 and once more at the end.
constexpr int kScritturaOgni = 2'000;
// Counted in UTF-16 units; the ellipsis comes on top of it.
constexpr size_t kLunghezzaAnteprima = 80;
// How many of the newest messages of a chat are looked at for the references of a reply.
constexpr size_t kRiferimentiChat = 10;

// A Message-ID without "<", ">" and blanks at both ends.
std::string IdPulito(std::string_view id) {
  // The result is the half-open range [a, b), so " <x@y>\r\n" gives "x@y" and an id made of
  // brackets and blanks gives "". Both the stored ids and the answered ids pass through here,
  // otherwise "<x@y>" and "x@y" would not match.
  size_t a = 0, b = id.size();
  auto scarta = [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (a < b && scarta(id[a])) ++a;
  while (b > a && scarta(id[b - 1])) --b;
  return std::string(id.substr(a, b - a));
}

// Own addresses, the other party, group members and the addresses of new chats all use this one
// folding, so that set lookups and chat keys agree.
std::string Minuscolo(std::string_view s) { return vellettura_testo::Minuscolo(s); }

// ASCII decimal digits only, within the 32-bit id range.
std::optional<int32_t> IdDaCampo(std::string_view s) {
  // Ten digits is the length of INT32_MAX, so the 64-bit accumulator cannot overflow before the
  // range check below: "2147483647" passes, "2147483648" is refused.
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// A 64-bit decimal number with an optional sign.
std::optional<int64_t> TickDaCampo(std::string_view s) {
  // The sign is taken off first, so the length limit below counts digits alone.
  bool meno = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    meno = s[0] == '-';
    s.remove_prefix(1);
  }
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits an unsigned 64-bit
  // number; a twentieth digit could wrap.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative range reaches one further than the positive one, so 9223372036854775808 is
  // accepted only with a minus.
  if (v > static_cast<uint64_t>(INT64_MAX) + (meno ? 1u : 0u)) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow for the smallest value, whose magnitude
  // has no positive int64_t.
  return meno ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Counterpart of Campo, which writes an absent value as "". A group name that was present but
// empty therefore comes back from the cache as absent.
std::optional<std::string> Opzionale(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The failures that make a message count as not chat mail: its file is missing or unreadable, or it
// cannot be opened.
bool Illeggibile(const WErrore& e) {
  // Callers rethrow the other kinds, so such an error stops a scan instead of being cached as "not
  // chat".
  return e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::NonTrovato ||
         e.Tipo() == WTipoErrore::AccessoNegato || e.Tipo() == WTipoErrore::OperazioneNonValida ||
         e.Tipo() == WTipoErrore::DatiNonValidi;
}

// An absent date stays absent, and PiuRecentePrimaChat then puts the row at the top.
std::optional<WDataOra> Locale(const std::optional<WDataOraOffset>& d) {
  if (!d) return std::nullopt;
  return WDataOra::Locale(WTempo::LocaleDaUtc(d->UtcTicks()));
}

std::string TestoCifrataChiusa() {
  return WTranslate::T("ChatCifrataChiusa", "🔒 Messaggio cifrato per una chiave che non è su questo computer.");
}

// A message without security information counts as readable and takes the normal text path.
bool ChiusaACifra(const VelMessaggioVista& v) { return v.Sicurezza && v.Sicurezza->Cifrato && !v.Sicurezza->Decifrato; }

}  // namespace velpostachat_detail

namespace vpchat = velpostachat_detail;

// Only references are kept, so both objects must outlive this one. The cache file is not touched
// until the first scan.
VelPostaChat::VelPostaChat(WMailStore& archivio, IVelViciniChat& vicini) : archivio_(archivio), vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// The cache file

std::filesystem::path VelPostaChat::FileChat() const {
  return archivio_.Radice() / WMailStore::CartellaDati / "chat.cache";
}

std::string VelPostaChat::Campo(const std::optional<std::string>& testo) {
  // Each separator is replaced one for one, so "\r\n" becomes two blanks. Without this a tab in a
  // display name would shift the later columns of its line, and a line feed would split it.
  if (!testo) return {};
  std::string r = *testo;
  for (char& c : r)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return r;
}

// Each entry is one line of nine tab-separated columns: id, change stamp and the seven fields of
// the chat entry.
std::string VelPostaChat::TestoCacheChat(const CacheChat& cache) {
  std::string t;
  for (const auto& [id, voce] : cache) {
    t += std::to_string(id);
    t += '\t';
    t += std::to_string(voce.second);
    const std::optional<VoceChat>& v = voce.first;
    if (v) {
      // This order is the file format: LeggiRigheChat reads the same values back by position, from
      // column 2 (key) to column 8 (members). A field moved here must move there too.
      for (const std::optional<std::string>& c :
           {std::optional<std::string>(v->Chiave), std::optional<std::string>(v->AccountId), v->Gruppo, v->NomeGruppo,
            std::optional<std::string>(v->Altro), std::optional<std::string>(v->AltroNome),
            std::optional<std::string>(v->Membri)}) {
        t += '\t';
        t += Campo(c);
      }
    } else {
      // A message that is not chat mail is stored as well, with seven empty fields, so that later
      // scans need not open it again.
      t += "\t\t\t\t\t\t\t";
    }
    t += '\n';
  }
  return t;
}

VelPostaChat::CacheChat VelPostaChat::LeggiRigheChat(std::string_view testo) {
  CacheChat cache;
  size_t inizio = 0;
  while (inizio < testo.size()) {
    const size_t fine = testo.find('\n', inizio);
    // A last line without its line feed was cut short: it is examined again rather than trusted.
    if (fine == std::string_view::npos) break;
    std::string_view riga = testo.substr(inizio, fine - inizio);
    inizio = fine + 1;
    std::vector<std::string_view> campi;
    // Empty fields are kept, because the position gives a field its meaning: "a\t\tb" yields three
    // fields, the middle one empty.
    size_t p = 0;
    while (true) {
      const size_t t = riga.find('\t', p);
      campi.push_back(riga.substr(p, t == std::string_view::npos ? std::string_view::npos : t - p));
      if (t == std::string_view::npos) break;
      p = t + 1;
    }
    // Shorter lines are dropped and their messages examined again; columns beyond the ninth are
    // ignored.
    if (campi.size() < 9) continue;
    const auto id = vpchat::IdDaCampo(campi[0]);
    const auto tick = vpchat::TickDaCampo(campi[1]);
    if (!id || !tick) continue;
    std::optional<VoceChat> voce;
    // RiconosciChat never builds an empty key, so an empty key column can stand for "examined, not
    // chat mail". The entry is stored even then, with its stamp.
    if (!campi[2].empty())
      voce = VoceChat{std::string(campi[2]), std::string(campi[3]), vpchat::Opzionale(campi[4]),
                      vpchat::Opzionale(campi[5]),  std::string(campi[6]), std::string(campi[7]),
                      std::string(campi[8])};
    cache[*id] = {std::move(voce), *tick};
  }
  return cache;
}

// A missing and an unreadable file both end as an empty cache. That costs time, not data: the next
// scan examines every candidate and writes the file anew.
VelPostaChat::CacheChat VelPostaChat::LeggiCacheChat() const {
  try {
    auto testo = WFileAtomico::LeggiTesto(FileChat());
    if (!testo) return {};
    return LeggiRigheChat(*testo);
  } catch (const WErrore& e) {
    WLog::Log("chat.cache illeggibile: si riparte vuoti (" + std::string(e.NomeTipo()) + ")");
    return {};
  }
}

void VelPostaChat::ScriviCacheChat(const CacheChat& cache) const {
  try {
    // When this fails the entries are still in memory, so later scans of this object stay fast;
    // only a restart has to repeat the work.
    WFileAtomico::ScriviTesto(FileChat(), TestoCacheChat(cache));
  } catch (const WErrore& e) {
    WLog::Log("chat.cache non scritto: " + e.Messaggio());
  }
}

// ---------------------------------------------------------------------------------------------
// Recognition

std::set<std::string> VelPostaChat::MieiIndirizzi() const {
  std::set<std::string> r;
  // Empty addresses are left out, because otherwise a sender with an empty address would be taken
  // for one's own.
  for (const auto& a : vicini_.Account())
    if (!a->Indirizzo.empty()) r.insert(vpchat::Minuscolo(a->Indirizzo));
  return r;
}

std::map<std::string, std::string> VelPostaChat::CartelleChat() {
  std::map<std::string, std::string> r;
  for (const auto& a : vicini_.Account()) {
    if (!a->Attivo) continue;
    // The try is per account: a failure keeps the folders already entered for that account and
    // goes on with the next.
    try {
      // Two accounts of one address share its folders: they go to the first, as the pass and the
      // answers give them; each message then to the one it names (AccountDelMessaggio).
      r.emplace(archivio_.Cartella(a->Indirizzo, {"INBOX"}), a->Id);
      r.emplace(archivio_.Cartella(a->Indirizzo, {"DeltaChat"}), a->Id);
      // An account with no known Sent folder contributes just the other two.
      if (auto inviata = vicini_.CartellaInviata(*a)) r.emplace(*inviata, a->Id);
    } catch (const WErrore& e) {
      WLog::Log(a->Indirizzo + ": cartelle della chat non disponibili (" + std::string(e.NomeTipo()) + ")");
    }
  }
  return r;
}

// Looks only at the answered id, not at the references, and only among the ids collected so far.
// That is why the scan order matters.
bool VelPostaChat::CitaUnaChat(const WMailMessage& messaggio) const {
  if (!messaggio.InRispostaA) return false;
  const std::string id = vpchat::IdPulito(*messaggio.InRispostaA);
  return !id.empty() && idChat_.contains(id);
}

// Lists sender, To and Cc in that order, each address once whatever its case: from A@x to b@x and
// a@x with c@x in copy gives "a@x,b@x,c@x". RigaChat splits the text at the commas again.
std::string VelPostaChat::Membri(const WMailMessage& messaggio) {
  std::vector<std::string> visti;
  auto aggiungi = [&](const WMailAddress& a) {
    const std::string x = vpchat::Minuscolo(a.Indirizzo);
    if (!x.empty() && std::find(visti.begin(), visti.end(), x) == visti.end()) visti.push_back(x);
  };
  if (messaggio.Da) aggiungi(*messaggio.Da);
  for (const auto& a : messaggio.A) aggiungi(a);
  for (const auto& a : messaggio.Cc) aggiungi(a);
  std::string r;
  for (const auto& x : visti) {
    if (!r.empty()) r += ',';
    r += x;
  }
  return r;
}

// Called by the scan with chatM_ held, since the reply test reads idChat_. Three tests run from
// cheap to costly only as needed: the chat header, the opened encrypted message, then the answered
// id. The scan caches an empty result too, so it holds until the change stamp of the record
// differs.
std::optional<VelPostaChat::VoceChat> VelPostaChat::RiconosciChat(const WMailRecord& record, const std::string& accountId) {
  try {
    const std::string testa = archivio_.LeggiIntestazioni(record.Id, vpchat::kLimiteIntestazioni);
    WMailMessage m = WMailMessage::AnalizzaIntestazioni(testa);
    WMimeHeaders h = WMimeHeaders::Analizza(testa);
    // The presence of the header decides; its value is not looked at.
    bool chat = h.Valore("Chat-Version").has_value();
    // Only this placeholder subject justifies reading the whole message; other mail is decided
    // from the header block alone.
    if (!chat && WRifila(m.Oggetto) == "[...]") {
      // Chat programs hide the real subject and their headers inside the encrypted part.
      const std::string tutto = archivio_.Leggi(record.Id);
      // Opening is tried only when the bytes really are protected, since anyone can write the
      // subject "[...]".
      if (WPgpMime::Protetta(tutto) || WSmime::Protetta(tutto)) {
        WMailMessage aperto = vicini_.Apri(record.Id);
        if (aperto.Radice && aperto.Radice->Intestazioni.Valore("Chat-Version")) {
          // The inner headers are copied before the message is moved, because the move takes the
          // part they belong to. From here on the group, sender and recipients come from the
          // decrypted content.
          h = aperto.Radice->Intestazioni;
          m = std::move(aperto);
          chat = true;
        }
      }
    }
    // For a message that stayed closed, m is still the outer one, so a reply can be recognised by
    // its visible headers.
    if (!chat && !CitaUnaChat(m)) return std::nullopt;

    const auto mie = MieiIndirizzi();
    // The other party is the sender, or the first To address when the sender is one of the own
    // accounts. An own message without any To leaves it empty.
    std::optional<WMailAddress> altro = m.Da;
    if (altro && mie.contains(vpchat::Minuscolo(altro->Indirizzo)))
      altro = m.A.empty() ? std::nullopt : std::optional<WMailAddress>(m.A.front());
    VoceChat v;
    v.AccountId = accountId;
    // The account the message names wins over the one of the folder, which matters when two
    // accounts share an address and so its folders.
    if (const auto nominato = vicini_.AccountDelMessaggio(record.Cartella, m)) v.AccountId = nominato->Id;
    v.Altro = altro ? vpchat::Minuscolo(altro->Indirizzo) : std::string();
    v.AltroNome = altro ? altro->Nome : std::string();
    v.Gruppo = WMailChat::Gruppo(h);
    v.NomeGruppo = WMailChat::NomeGruppo(h);
    // A group key carries no account, so the same group seen through two accounts is one chat. A
    // one-to-one key does carry it: the same correspondent under accounts 1 and 2 gives "1|a@x"
    // and "2|a@x", two chats. Members are recorded for groups only.
    if (v.Gruppo) {
      v.Chiave = "g|" + *v.Gruppo;
      v.Membri = Membri(m);
    } else {
      v.Chiave = v.AccountId + "|" + v.Altro;
    }
    return v;
  } catch (const WErrore& e) {
    if (vpchat::Illeggibile(e)) return std::nullopt;
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// The scan

bool VelPostaChat::PiuVecchiaPrimaRecord(const WMailRecord& a, const WMailRecord& b) {
  if (a.Data.has_value() != b.Data.has_value()) return !a.Data.has_value();
  if (a.Data && a.Data->UtcTicks() != b.Data->UtcTicks()) return a.Data->UtcTicks() < b.Data->UtcTicks();
  return a.Id < b.Id;
}

bool VelPostaChat::PiuVecchioPrimaChat(const VoceInChat& a, const VoceInChat& b) {
  return PiuVecchiaPrimaRecord(a.first, b.first);
}

std::map<std::string, std::vector<VelPostaChat::VoceInChat>> VelPostaChat::MessaggiPerChat(std::stop_token st) {
  const auto cartelle = CartelleChat();
  const auto inizio = std::chrono::steady_clock::now();
  std::map<std::string, std::vector<VoceInChat>> perChiave;
  int32_t esaminate = 0;
  {
    std::lock_guard lk(chatM_);
    // The file is read once per object; later scans work on the copy in memory.
    if (!cacheChat_) cacheChat_ = LeggiCacheChat();
    CacheChat& cache = *cacheChat_;
    // Rebuilt in each scan, so the ids of messages that left the chat folders no longer make their
    // replies count as chat.
    idChat_.clear();
    std::vector<WMailRecord> candidati;
    for (auto& r : archivio_.Tabella().Tutti()) {
      // A message whose file is still being written is looked at once it is complete.
      if (r.Dimensione == WMailStore::DimensioneInSospeso || !cartelle.contains(r.Cartella)) continue;
      // Ids already known from the cache are entered before anything is examined, so a reply is
      // recognised even when a wrong date sorts it ahead of the message it answers.
      auto it = cache.find(r.Id);
      if (it != cache.end() && it->second.first && !r.MessageId.empty()) {
        std::string id = vpchat::IdPulito(r.MessageId);
        if (!id.empty()) idChat_.insert(std::move(id));
      }
      candidati.push_back(std::move(r));
    }
    // A reply is examined after the message it answers.
    std::stable_sort(candidati.begin(), candidati.end(), &VelPostaChat::PiuVecchiaPrimaRecord);
    for (auto& r : candidati) {
      std::optional<VoceChat> voce;
      auto it = cache.find(r.Id);
      // An equal stamp reuses the stored result, including "not chat mail"; a different one has
      // the message examined again.
      if (it != cache.end() && it->second.second == r.ModificaTick) {
        voce = it->second.first;
      } else {
        // Checked only before costly work, so a scan served fully from the cache completes despite
        // a stop request. What was examined so far is written first, and the next scan continues
        // from there.
        if (st.stop_requested()) {
          if (esaminate > 0) ScriviCacheChat(cache);
          throw WAnnullato("operazione annullata");
        }
        // The folder lookup cannot fail, because records outside these folders were filtered out
        // above.
        voce = RiconosciChat(r, cartelle.at(r.Cartella));
        cache[r.Id] = {voce, r.ModificaTick};
        if (++esaminate % vpchat::kScritturaOgni == 0) ScriviCacheChat(cache);
      }
      if (!voce) continue;
      // Done for cached and fresh hits alike, so that replies further down the list find the id.
      if (std::string id = vpchat::IdPulito(r.MessageId); !id.empty()) idChat_.insert(std::move(id));
      // The key is copied out because the entry holding it is moved into the group on the next
      // line.
      const std::string chiave = voce->Chiave;
      perChiave[chiave].emplace_back(std::move(r), std::move(*voce));
    }
    // Covers what was examined since the last interim write; a scan that found everything in the
    // cache leaves the file alone.
    if (esaminate > 0) ScriviCacheChat(cache);
  }
  if (esaminate > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inizio).count();
    WLog::Log("chat: " + std::to_string(esaminate) + " mail esaminate in " + std::to_string(ms) + " ms, " +
              std::to_string(perChiave.size()) + " chat");
  }
  return perChiave;
}

// ---------------------------------------------------------------------------------------------
// Rows, previews, messages

std::string VelPostaChat::NomeDi(const std::vector<VoceInChat>& voci) {
  // Takes the first name in the given order. RigaChat passes the entries oldest first, so the
  // earliest known name stays; without any, the address of the oldest entry is shown.
  for (const auto& [r, v] : voci)
    if (!v.AltroNome.empty()) return v.AltroNome;
  return voci.empty() ? std::string() : voci.front().second.Altro;
}

std::string VelPostaChat::NomeGruppoDi(const std::vector<VoceInChat>& voci) {
  // Walks from newest to oldest, so a renamed group shows its latest name. Without any name the
  // group id is shown.
  for (auto it = voci.rbegin(); it != voci.rend(); ++it)
    if (it->second.NomeGruppo && !it->second.NomeGruppo->empty()) return *it->second.NomeGruppo;
  return voci.empty() ? std::string() : voci.front().second.Gruppo.value_or("");
}

std::string VelPostaChat::NomeBreve(std::string_view testo) {
  // "\"A B\" <a@x>" gives "A B". A text without " <", or starting with it, is returned unchanged,
  // so a bare address stays visible.
  const size_t p = testo.find(" <");
  if (p == std::string_view::npos || p == 0) return std::string(testo);
  std::string_view nome = testo.substr(0, p);
  auto scarta = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
  while (!nome.empty() && scarta(nome.front())) nome.remove_prefix(1);
  while (!nome.empty() && scarta(nome.back())) nome.remove_suffix(1);
  return std::string(nome);
}

std::string VelPostaChat::Anteprima(int32_t id) {
  try {
    const auto v = vicini_.Leggi(id);
    std::string testo;
    if (vpchat::ChiusaACifra(*v)) {
      testo = vpchat::TestoCifrataChiusa();
    } else {
      testo = WMailChat::Pulisci(v->Testo);
      // A message with no text left after cleaning is represented by its first attachment.
      if (testo.empty() && !v->Allegati.empty()) testo = "📎 " + v->Allegati.front().Nome;
    }
    // The cut to one line comes before the length limit, so the 80 units and the ellipsis depend
    // on the first line only. A carriage return left at its end is removed next.
    if (const size_t lf = testo.find('\n'); lf != std::string::npos) testo.resize(lf);
    if (!testo.empty() && testo.back() == '\r') testo.pop_back();
    if (WUtf16::Lunghezza(testo) > vpchat::kLunghezzaAnteprima)
      testo = std::string(WUtf16::Taglia(testo, vpchat::kLunghezzaAnteprima)) + "…";
    return testo;
  } catch (const WErrore& e) {
    if (vpchat::Illeggibile(e)) return {};
    throw;
  }
}

bool VelPostaChat::PiuRecentePrimaChat(const VelChat& a, const VelChat& b) {
  // A missing date counts as the latest possible one, which lifts chats without mail to the top.
  // Equal dates compare false both ways, as the sort requires.
  const int64_t x = a.Ultima ? a.Ultima->Ticks : INT64_MAX;
  const int64_t y = b.Ultima ? b.Ultima->Ticks : INT64_MAX;
  return x > y;
}

// The entries must not be empty, because the last one is read right after sorting. The scan
// guarantees this: a key exists only once a message was added to it.
VelChat VelPostaChat::RigaChat(const std::string& chiave, std::vector<VoceInChat>& voci) {
  std::stable_sort(voci.begin(), voci.end(), &VelPostaChat::PiuVecchioPrimaChat);
  const auto& [ultimoRecord, ultima] = voci.back();
  VelChat c;
  c.Chiave = chiave;
  for (const auto& [r, v] : voci) {
    // Counted before the test for an empty other party, so a message without one still counts as
    // unread.
    if (!HaFlag(r.Flag, WMailFlags::Letto)) ++c.DaLeggere;
    if (v.Altro.empty()) continue;
    const bool gia =
        std::any_of(c.Partecipanti.begin(), c.Partecipanti.end(), [&altro = v.Altro](const std::string& p) {
          return vellettura_testo::UgualiSenzaMaiuscole(p, altro);
        });
    if (!gia) c.Partecipanti.push_back(v.Altro);
  }
  // For a group the member list of the latest message replaces the collected senders, so people
  // who left disappear. It can include the own address, which ScriviInChatAsync removes before
  // sending.
  if (ultima.Gruppo && !ultima.Membri.empty()) {
    c.Partecipanti.clear();
    size_t p = 0;
    // "a,b" has length 3: the first round takes "a" and sets p to 2, the second takes "b" and sets
    // p to 4, which ends the loop. Empty pieces are skipped.
    while (p <= ultima.Membri.size()) {
      size_t v = ultima.Membri.find(',', p);
      if (v == std::string::npos) v = ultima.Membri.size();
      if (v > p) c.Partecipanti.push_back(ultima.Membri.substr(p, v - p));
      p = v + 1;
    }
  }
  c.Nome = ultima.Gruppo ? NomeGruppoDi(voci) : NomeDi(voci);
  // The account of the latest message, which is also the one a reply is sent from.
  c.AccountId = ultima.AccountId;
  c.Gruppo = ultima.Gruppo;
  c.Ultima = vpchat::Locale(ultimoRecord.Data);
  c.Anteprima = Anteprima(ultimoRecord.Id);
  return c;
}

std::vector<VelChat> VelPostaChat::Chat(std::stop_token st) {
  auto perChiave = MessaggiPerChat(st);
  std::vector<VelChat> righe;
  righe.reserve(perChiave.size());
  for (auto& [chiave, voci] : perChiave) righe.push_back(RigaChat(chiave, voci));
  {
    // The scan has released the lock by now, and the previews were built without it; it is taken
    // again just for the started chats.
    std::lock_guard lk(chatM_);
    // As soon as mail exists under the same key, the scanned row takes the place of the started
    // one.
    for (const auto& [chiave, c] : chatIniziate_)
      if (!perChiave.contains(chiave)) righe.push_back(c);
  }
  std::stable_sort(righe.begin(), righe.end(),
                   [](const VelChat& a, const VelChat& b) { return PiuRecentePrimaChat(a, b); });
  return righe;
}

std::vector<VelMessaggioChat> VelPostaChat::MessaggiChat(const std::string& chiave, std::stop_token st) {
  auto perChiave = MessaggiPerChat(st);
  // A lookup without insertion: an unknown key gives an empty list and creates no chat.
  auto it = perChiave.find(chiave);
  if (it == perChiave.end()) return {};
  auto& voci = it->second;
  std::stable_sort(voci.begin(), voci.end(), &VelPostaChat::PiuVecchioPrimaChat);
  const auto mie = MieiIndirizzi();
  std::vector<VelMessaggioChat> r;
  r.reserve(voci.size());
  for (const auto& [record, voce] : voci) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    std::shared_ptr<VelMessaggioVista> v;
    try {
      v = vicini_.Leggi(record.Id);
    } catch (const WErrore& e) {
      // A message file that vanished since the scan leaves the chat; the others are shown.
      if (!vpchat::Illeggibile(e)) throw;
      WLog::Log("chat: mail " + std::to_string(record.Id) + " illeggibile (" + std::string(e.NomeTipo()) + ")");
      continue;
    }
    VelMessaggioChat m;
    m.Id = record.Id;
    m.Da = NomeBreve(v->Da);
    m.DaIndirizzo = v->DaIndirizzo;
    m.Mio = !m.DaIndirizzo.empty() && mie.contains(m.DaIndirizzo);
    m.Data = v->Data;
    m.Testo = vpchat::ChiusaACifra(*v) ? vpchat::TestoCifrataChiusa() : WMailChat::Pulisci(v->Testo);
    // The read flag comes from the record as scanned, not from the message view.
    m.Letto = HaFlag(record.Flag, WMailFlags::Letto);
    m.Allegati = v->Allegati;
    m.MessageId = record.MessageId;
    r.push_back(std::move(m));
  }
  return r;
}

void VelPostaChat::SegnaChatLetta(const std::string& chiave) {
  // An empty stop token: this scan cannot be cancelled.
  auto perChiave = MessaggiPerChat({});
  auto it = perChiave.find(chiave);
  if (it == perChiave.end()) return;
  std::vector<int32_t> ids;
  for (const auto& [r, v] : it->second)
    if (!HaFlag(r.Flag, WMailFlags::Letto)) ids.push_back(r.Id);
  // One call for all ids; an unknown chat or one already read changes nothing.
  if (!ids.empty()) vicini_.SegnaLette(ids);
}

// ---------------------------------------------------------------------------------------------
// New chats and writing

std::string VelPostaChat::NuovaChat(const std::string& accountId, const std::vector<std::string>& indirizzi,
                                const std::optional<std::string>& nome) {
  // Input order is kept and duplicates are judged after trimming and lower-casing: " A@x " and
  // "a@x" are one address, and so make a one-to-one chat.
  std::vector<std::string> lista;
  for (const auto& i : indirizzi) {
    const std::string x = vpchat::Minuscolo(WRifila(i));
    if (!x.empty() && std::find(lista.begin(), lista.end(), x) == lista.end()) lista.push_back(x);
  }
  if (lista.empty()) throw WArgomentoNonValido("nessun indirizzo");
  const bool conNome = nome && !WRifila(*nome).empty();
  VelChat c;
  c.AccountId = accountId;
  c.Partecipanti = lista;
  // A name makes a group even with a single address.
  if (lista.size() >= 2 || conNome) {
    c.Gruppo = WMailChat::NuovoGruppo();
    // Both key forms must equal those of RiconosciChat, otherwise the first mail would appear as a
    // second chat beside the started one.
    c.Chiave = "g|" + *c.Gruppo;
    if (conNome) {
      c.Nome = *nome;
    } else {
      for (const auto& x : lista) c.Nome += (c.Nome.empty() ? "" : ", ") + x;
    }
  } else {
    c.Chiave = accountId + "|" + lista.front();
    c.Nome = lista.front();
  }
  std::lock_guard lk(chatM_);
  // Starting the same one-to-one chat again replaces the earlier entry instead of adding one.
  chatIniziate_[c.Chiave] = c;
  return c.Chiave;
}

std::optional<VelChat> VelPostaChat::ChatDi(const std::string& chiave) {
  {
    // The inner block releases the lock before the scan, which takes it itself; holding it across
    // that call would deadlock.
    std::lock_guard lk(chatM_);
    if (auto it = chatIniziate_.find(chiave); it != chatIniziate_.end()) return it->second;
  }
  // Only the asked row is built (one preview, not one per chat).
  auto perChiave = MessaggiPerChat({});
  auto it = perChiave.find(chiave);
  if (it == perChiave.end()) return std::nullopt;
  return RigaChat(chiave, it->second);
}

VelRisultatoInvio VelPostaChat::ScriviInChatAsync(const std::string& chiave, const std::string& testo, std::stop_token st) {
  const auto chat = ChatDi(chiave);
  if (!chat) throw WArgomentoNonValido("chat sconosciuta: " + chiave);
  IVelViciniChat::AccountPtr account = vicini_.AccountDaId(chat->AccountId);
  // When the account of the chat no longer exists, the default lookup supplies one.
  if (!account) account = vicini_.AccountPer(std::nullopt);
  if (!account)
    return {VelEsitoInvio::Errore, WTranslate::T("NessunAccount", "Nessun account configurato"), std::nullopt,
            std::nullopt};
  const auto mie = MieiIndirizzi();
  std::vector<std::string> destinatari;
  for (const auto& p : chat->Partecipanti)
    if (!mie.contains(vpchat::Minuscolo(p))) destinatari.push_back(p);
  // Nobody but oneself is left. This is returned as a result with a text for the user, while an
  // unknown chat key throws.
  if (destinatari.empty())
    return {VelEsitoInvio::Errore,
            WTranslate::T("ChatSenzaDestinatari", "La chat non ha nessun altro partecipante."), std::nullopt,
            std::nullopt};

  // Only the Message-IDs of the chat are needed: the scan's records carry them.
  std::vector<std::string> ids;
  {
    auto perChiave = MessaggiPerChat(st);
    if (auto it = perChiave.find(chiave); it != perChiave.end()) {
      // Oldest first, so the last id belongs to the newest message, the one being answered.
      std::stable_sort(it->second.begin(), it->second.end(), &VelPostaChat::PiuVecchioPrimaChat);
      for (const auto& [r, v] : it->second) ids.push_back(r.MessageId);
    }
  }
  const std::string nomeGruppo = chat->Gruppo ? chat->Nome : std::string();

  VelBozza b;
  b.AccountId = account->Id;
  for (const auto& d : destinatari) b.A += (b.A.empty() ? "" : ", ") + d;
  b.Testo = testo;
  b.Chat = true;
  b.Oggetto = !nomeGruppo.empty()
                  ? nomeGruppo
                  : WMailChat::Oggetto(account->Nome.empty() ? account->Indirizzo : account->Nome, std::nullopt);
  b.ChatGruppo = chat->Gruppo.value_or("");
  b.ChatNomeGruppo = nomeGruppo;
  // When the newest message has no id, the reply carries neither an answered id nor references.
  if (!ids.empty() && !ids.back().empty()) {
    b.InRispostaA = ids.back();
    // With 13 messages this starts at index 3 and covers the last ten. Messages without an id
    // inside that window are skipped and not replaced by older ones.
    const size_t da = ids.size() > vpchat::kRiferimentiChat ? ids.size() - vpchat::kRiferimentiChat : 0;
    for (size_t i = da; i < ids.size(); ++i)
      if (!ids[i].empty()) b.Riferimenti.push_back(ids[i]);
  }
  // Asked only now because the answer depends on the recipients set above.
  b.Cifra = vicini_.PuoCifrare(b);
  VelRisultatoInvio esito = vicini_.InviaAsync(b, st);
  // A failed send keeps the started chat, so the user can try again with the same key.
  if (esito.Esito == VelEsitoInvio::Inviato || esito.Esito == VelEsitoInvio::InCoda) {
    std::lock_guard lk(chatM_);
    chatIniziate_.erase(chiave);
  }
  return esito;
}
