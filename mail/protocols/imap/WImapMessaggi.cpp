// Message commands on the selected folder, all by UID.

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <set>

#include <unicode/uchar.h>

#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"
#include "mail/protocols/imap/WImapClient.h"

namespace {

// Numbers as servers write them: white space and a sign allowed around the digits.
template <typename T>
std::optional<T> Numero(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars takes no plus sign and skips no white space, so both are removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits T: "12a" fails on the leftover character, and
  // "4294967296" fails as uint32_t because it is out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Digits only.
std::optional<uint32_t> Cifre(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // With signs and spaces already ruled out, the only failure left for Numero is a number too
  // large for 32 bits.
  return Numero<uint32_t>(s);
}

// Calls pezzo(first, last) for each comma-separated piece of a sequence set ("1:5,9,12:10"), the
// two texts of a range or the one number twice; stops early when pezzo returns false.
template <class F>
void PerPezzoDellInsieme(std::string_view insieme, F&& pezzo) {
  size_t i = 0;
  // The bound is inclusive so that an empty piece after a final comma is still handed over, and
  // the caller decides whether it is an error. "1:5,9" gives ("1", "5") and then ("9", "9").
  while (i <= insieme.size()) {
    size_t j = insieme.find(',', i);
    if (j == std::string_view::npos) j = insieme.size();
    const std::string_view p = insieme.substr(i, j - i);
    i = j + 1;
    const size_t due = p.find(':');
    if (!pezzo(p.substr(0, due), due == std::string_view::npos ? p : p.substr(due + 1))) return;
  }
}

// Key for comparisons that ignore letter case in every script (simple upper-case mapping per code
// point, as ordinal case-insensitive comparison does).
std::string ChiaveNoCase(std::string_view s) {
  // Prossimo moves i past the code point it returns, which is what ends the loop. The result is
  // for comparing, not for showing: callers keep the original spelling beside it.
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) WUtf16::Aggiungi(r, static_cast<char32_t>(u_toupper(static_cast<UChar32>(WUtf16::Prossimo(s, i)))));
  return r;
}

std::string Unisci(const std::vector<std::string>& parole) {
  std::string r;
  for (const auto& p : parole) {
    if (!r.empty()) r += ' ';
    r += p;
  }
  return r;
}

// "(" + s + ")", built without the temporaries GCC 12 misjudges under -O3 (-Wrestrict).
std::string Parentesi(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 2);
  r += '(';
  r += s;
  r += ')';
  return r;
}

// Text sent as written must not carry a line end: it would inject a command of its own.
void ControllaRiga(std::string_view testo, const char* cosa) {
  for (char c : testo)
    if (c == '\r' || c == '\n' || c == '\0')
      throw WArgomentoNonValido(std::string(cosa) + " IMAP non validi (contengono un a capo o un carattere nullo)");
}

struct Lettura {
  WImapMessaggio m;
  // True when the response carried FLAGS. It tells a message with no flags set from a response
  // that did not mention them.
  bool flag = false;
};

// Reads the name and value pairs of one FETCH response. `uidCifre`: UID read as digits only (an
// unreadable one counts as 0) instead of failing.
std::optional<Lettura> LeggiFetch(const WImapRisposta& r, bool uidCifre) {
  // The expected shape is "12 FETCH (...)": sequence number, word, list. Anything else gives
  // nullopt, which LettoreFetch takes as "not mine".
  if (r.Parti.size() < 3 || !WAscii::Uguali(r.Parti[1].Testo, "FETCH") ||
      r.Parti[2].Tipo != WImapTipoToken::Lista)
    return std::nullopt;
  Lettura l;
  const auto& el = r.Parti[2].Elementi;
  // Steps over name and value together; a last name without a value is ignored.
  for (size_t i = 0; i + 1 < el.size(); i += 2) {
    std::string nome = WAscii::Maiuscolo(el[i].Testo);
    const WImapToken& v = el[i + 1];
    if (nome == "UID") {
      if (uidCifre) {
        // UID 0 is never a real message, so StatoMessaggiAsync can drop the response by that
        // value.
        l.m.Uid = Cifre(v.Testo).value_or(0);
      } else {
        auto n = Numero<uint32_t>(v.Testo);
        if (!n) throw WFormatoNonValido("UID non valido nella risposta FETCH: " + v.Testo);
        l.m.Uid = *n;
      }
    } else if (nome == "FLAGS") {
      // One list of words feeds two fields: the known flags, and the user's own keywords as
      // labels.
      auto parole = WImapClient::Testi(v);
      l.m.Flag = WImapClient::Flag(parole);
      l.m.Etichette = WImapClient::Etichette(parole);
      l.flag = true;
    } else if (nome == "X-GM-LABELS") {
      l.m.EtichetteGmail = WImapClient::EtichetteGmail(v.Elementi);
    } else if (nome == "RFC822.SIZE") {
      auto n = Numero<int64_t>(v.Testo);
      if (!n) throw WFormatoNonValido("RFC822.SIZE non valido nella risposta FETCH: " + v.Testo);
      l.m.Dimensione = *n;
    } else if (WAscii::IniziaCon(nome, "BODY[")) {
      // The request says BODY.PEEK[], but the server names the item BODY[] in its answer.
      l.m.Byte = v.Byte();
    }
  }
  return l;
}

// Reads FETCH responses as they arrive and hands each one read to `usa`; the others stay in the
// command's result. A response that cannot be read fails the call only once the command is complete
// (Controlla), so the connection stays in step.
struct LettoreFetch {
  LettoreFetch(bool uidCifre, std::function<void(Lettura&)> usa)
      : Consuma([this, uidCifre, usa = std::move(usa)](WImapRisposta& r) {
          std::optional<Lettura> l;
          try {
            l = LeggiFetch(r, uidCifre);
          } catch (const WFormatoNonValido&) {
            // Only the first failure is kept. Returning true still consumes the response, so it is
            // neither stored with the command's result nor allowed to interrupt the reading.
            if (!illeggibile) illeggibile = std::current_exception();
            return true;
          }
          if (!l) return false;
          usa(*l);
          return true;
        }) {}
  // Consuma captures this, so a copy would record its failures in the original object. Declaring
  // these also rules out moves.
  LettoreFetch(const LettoreFetch&) = delete;
  LettoreFetch& operator=(const LettoreFetch&) = delete;

  void Controlla() const {
    // The failure is not reset: once one is recorded, each later call throws it again.
    if (illeggibile) std::rethrow_exception(illeggibile);
  }

  WImapClient::Consumatore Consuma;

 private:
  std::exception_ptr illeggibile;
};

}  // namespace

// Accepts only printable ASCII without the characters that have a meaning in IMAP syntax.
// ImpostaEtichettaAsync relies on this, because it sends the keyword unquoted inside parentheses.
bool WImapClient::ParolaChiaveValida(std::string_view parola) {
  if (parola.empty()) return false;
  for (unsigned char c : parola) {
    if (c < 33 || c > 126) return false;
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Case is ignored, and words not in this table add nothing; the user's keywords among them are
// picked up by Etichette.
WMailFlags WImapClient::Flag(const std::vector<std::string>& parole) {
  WMailFlags f = WMailFlags::Nessuno;
  for (const auto& p : parole) {
    if (WAscii::Uguali(p, "\\Seen")) f |= WMailFlags::Letto;
    else if (WAscii::Uguali(p, "\\Answered")) f |= WMailFlags::Risposto;
    else if (WAscii::Uguali(p, "\\Flagged")) f |= WMailFlags::Contrassegnato;
    else if (WAscii::Uguali(p, "\\Deleted")) f |= WMailFlags::Eliminato;
    else if (WAscii::Uguali(p, "\\Draft")) f |= WMailFlags::Bozza;
    else if (WAscii::Uguali(p, "$Forwarded")) f |= WMailFlags::Inoltrato;
  }
  return f;
}

// Not an exact inverse of Flag: Eliminato yields no word. A set holding just that flag gives an
// empty list, for which ImpostaFlagAsync sends nothing; the \Deleted mark is sent by
// CancellaDefinitivoAsync.
std::vector<std::string> WImapClient::FlagImap(WMailFlags flag) {
  std::vector<std::string> r;
  if (HaFlag(flag, WMailFlags::Letto)) r.emplace_back("\\Seen");
  if (HaFlag(flag, WMailFlags::Risposto)) r.emplace_back("\\Answered");
  if (HaFlag(flag, WMailFlags::Contrassegnato)) r.emplace_back("\\Flagged");
  if (HaFlag(flag, WMailFlags::Bozza)) r.emplace_back("\\Draft");
  if (HaFlag(flag, WMailFlags::Inoltrato)) r.emplace_back("$Forwarded");
  return r;
}

std::vector<std::string> WImapClient::Etichette(const std::vector<std::string>& parole) {
  // Entries must be written in lower case, since the lookup below uses a lowered copy of the word.
  // They are keywords that mail programs set for their own use and that should not appear as
  // labels.
  static const std::set<std::string> sistema = {
      "$forwarded", "$mdnsent",        "$junk",          "$notjunk",  "junk",      "nonjunk",
      "notjunk",    "$phishing",       "$submitpending", "$submitted", "$hasattachment",
      "$hasnoattachment", "$autojunk", "$autonotjunk",   "$important", "$muted",   "$followed",
      "$notphishing"};
  std::vector<std::string> r;
  std::set<std::string> viste;
  for (const auto& p : parole) {
    if (p.empty() || p[0] == '\\') continue;
    std::string minuscola = p;
    for (char& c : minuscola)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first spelling wins: "Lavoro" followed by "LAVORO" gives just "Lavoro".
    if (sistema.count(minuscola) || !viste.insert(ChiaveNoCase(p)).second) continue;
    r.push_back(p);
  }
  return r;
}

std::vector<std::string> WImapClient::EtichetteGmail(const std::vector<WImapToken>& token) {
  std::vector<std::string> r;
  std::set<std::string> viste;
  for (const auto& t : token) {
    if (t.Tipo == WImapTipoToken::Nil) continue;
    std::string v = t.Valore();
    // A leading backslash marks one of Gmail's system labels, such as \Inbox. The test comes
    // before decoding, on the text as the server sent it.
    if (v.empty() || v[0] == '\\') continue;
    std::string d = WImapUtf7::Decodifica(v);
    // Compared after decoding, so that letters outside ASCII are matched without regard to case
    // too.
    if (!viste.insert(ChiaveNoCase(d)).second) continue;
    r.push_back(std::move(d));
  }
  return r;
}

std::vector<std::string> WImapClient::Testi(const WImapToken& lista) {
  std::vector<std::string> r;
  for (const auto& t : lista.Elementi) r.push_back(t.Testo);
  return r;
}

namespace {
// Sorts the UIDs, drops duplicates and joins neighbours into inclusive runs: 5, 1, 2, 3, 3 becomes
// (1, 3) and (5, 5).
std::vector<std::pair<uint32_t, uint32_t>> Corse(const std::vector<uint32_t>& uid) {
  std::vector<uint32_t> v(uid);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::vector<std::pair<uint32_t, uint32_t>> corse;
  for (uint32_t u : v) {
    if (!corse.empty() && corse.back().second != UINT32_MAX && corse.back().second + 1 == u)
      corse.back().second = u;
    else
      corse.emplace_back(u, u);
  }
  return corse;
}
std::string Pezzo(std::pair<uint32_t, uint32_t> c) {
  return c.first == c.second ? std::to_string(c.first) : std::to_string(c.first) + ":" + std::to_string(c.second);
}
}  // namespace

// The whole list as one set of any length, such as "1:3,5" for 1, 2, 3, 5. An empty list gives an
// empty string, which is not a valid set to send.
std::string WImapClient::InsiemeUid(const std::vector<uint32_t>& uid) {
  std::string r;
  for (const auto& c : Corse(uid)) {
    if (!r.empty()) r += ',';
    r += Pezzo(c);
  }
  return r;
}

// Splits between runs, never inside one. With a maximum of 5, the runs 1:3, 5 and 7:9 give "1:3,5"
// (five characters) and then "7:9". A run that is longer than the maximum by itself still goes out
// whole, and no set is ever empty.
std::vector<std::string> WImapClient::InsiemiUid(const std::vector<uint32_t>& uid, size_t massimo) {
  std::vector<std::string> r;
  std::string cur;
  for (const auto& c : Corse(uid)) {
    std::string p = Pezzo(c);
    if (!cur.empty() && cur.size() + 1 + p.size() > massimo) {
      r.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next set starts.
      cur.clear();
    }
    if (!cur.empty()) cur += ',';
    cur += p;
  }
  if (!cur.empty()) r.push_back(std::move(cur));
  return r;
}

// The UID commands below that take a list go through this split, so one call may send several
// commands. If one of them throws, the sets before it have already been carried out.
std::vector<std::string> WImapClient::Insiemi(const std::vector<uint32_t>& uid) const {
  return InsiemiUid(uid, InsiemeUidMassimo);
}

// Lenient expansion: a piece whose first number is unreadable is skipped, and an unreadable second
// number counts as the first. Reversed ranges are put in order, so "12:10" gives 10, 11, 12. The
// result stops at kMassimo entries, because a short text can name billions of UIDs.
std::vector<uint32_t> WImapClient::EspandiInsieme(std::string_view insieme) {
  constexpr size_t kMassimo = 100000;
  std::vector<uint32_t> r;
  PerPezzoDellInsieme(insieme, [&](std::string_view primo, std::string_view ultimo) {
    const auto a = Numero<uint32_t>(primo);
    if (!a) return true;
    const uint32_t b = Numero<uint32_t>(ultimo).value_or(*a);
    const uint32_t lo = std::min(*a, b), hi = std::max(*a, b);
    // The counter is 64-bit because hi may be 4294967295; a 32-bit one would wrap to 0 and never
    // pass it.
    for (uint64_t n = lo; n <= hi && r.size() < kMassimo; ++n) r.push_back(static_cast<uint32_t>(n));
    return r.size() < kMassimo;
  });
  return r;
}

// Maps old UIDs to new ones from the server's COPYUID code. In "COPYUID 7 4:6 20:22" the 7 is the
// destination's UIDVALIDITY and the two sets match by position: 4 to 20, 5 to 21, 6 to 22. Without
// such a code the map is empty.
std::map<uint32_t, uint32_t> WImapClient::CopyUid(const WImapEsito& esito) {
  std::map<uint32_t, uint32_t> mappa;
  auto leggi = [&](const std::optional<std::string>& codice) {
    if (!codice || codice->size() <= 7 || !WAscii::IniziaCon(*codice, "COPYUID ")) return;
    std::vector<std::string_view> parole;
    std::string_view s = *codice;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(' ', i);
      if (j == std::string_view::npos) j = s.size();
      parole.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    if (parole.size() < 4) return;
    auto da = EspandiInsieme(parole[2]);
    auto a = EspandiInsieme(parole[3]);
    // If the sets differ in length, the UIDs without a partner are left out.
    for (size_t k = 0; k < std::min(da.size(), a.size()); ++k) mappa[da[k]] = a[k];
  };
  // The code may come in an untagged OK, as is usual for MOVE, or in the tagged completion, as for
  // COPY. Both are read, and the completion, read last, prevails on the same UID.
  for (const auto& r : esito.Risposte)
    if (r.Stato() == "OK") leggi(r.Codice());
  leggi(esito.Codice);
  return mappa;
}

namespace {

// The UIDs of an ESEARCH answer's sequence set ("1:5,9,12:10"), appended to `uid`; false when the
// set is malformed. The UIDs may take at most `massimo` bytes in all: a few bytes of ranges can
// name four billion UIDs.
bool UidDaInsieme(std::string_view insieme, size_t massimo, std::vector<uint32_t>& uid) {
  if (insieme.empty()) return false;
  bool valido = true;
  PerPezzoDellInsieme(insieme, [&](std::string_view primo, std::string_view ultimo) {
    const auto a = Cifre(primo);
    const auto b = Cifre(ultimo);
    // Stricter than EspandiInsieme: "*", a sign, a space, an empty piece or a zero makes the whole
    // set invalid. Pieces before the bad one have already been appended to uid.
    if (!a || !b || *a == 0 || *b == 0) return valido = false;
    const uint32_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    // Checked before the range is expanded, in 64 bits because "1:4294967295" holds more UIDs than
    // fit when one is added in 32. At four bytes each, a limit of 256 MiB allows 67108864 UIDs.
    if ((uid.size() + (uint64_t{hi} - lo + 1)) * sizeof(uint32_t) > massimo)
      throw WErroreIO("risposte IMAP a un comando oltre " + std::to_string(massimo) + " byte in memoria");
    for (uint64_t n = lo; n <= hi; ++n) uid.push_back(static_cast<uint32_t>(n));
    return true;
  });
  return valido;
}

}  // namespace

// Prefers the compact ESEARCH form and falls back to the plain search. The criteria go out as
// written, so they must already be in IMAP syntax; ControllaRiga checks just for characters that
// would break the line.
std::vector<uint32_t> WImapClient::CercaUidAsync(const std::string& criteri, std::stop_token st) {
  ControllaRiga(criteri, "criteri di ricerca");
  std::vector<uint32_t> r;
  // Each answer is read as it comes, never kept with the command's others.
  auto leggi = [&](WImapRisposta& risposta) {
    const std::string stato = risposta.Stato();
    if (stato == "SEARCH") {
      // Part 0 is the word SEARCH itself. Parts that are not plain numbers are skipped, and
      // several SEARCH lines add up in r.
      for (size_t i = 1; i < risposta.Parti.size(); ++i)
        if (auto n = Cifre(risposta.Parti[i].Testo)) r.push_back(*n);
      return true;
    }
    // Returning false leaves the response to the command's result, while true means it has been
    // consumed here.
    if (stato != "ESEARCH") return false;
    // ESEARCH [(TAG "A1")] [UID] (name value)...: only ALL is asked for; a name it does not know
    // takes a value, as the extension's every return item does.
    size_t i = 1;
    // In ESEARCH (TAG "A1") UID ALL 3:5,9 both optional parts are stepped over, and the pair ALL
    // 3:5,9 yields 3, 4, 5 and 9. When nothing matches there is no ALL pair, and r stays empty.
    if (i < risposta.Parti.size() && risposta.Parti[i].Tipo == WImapTipoToken::Lista) ++i;
    if (i < risposta.Parti.size() && WAscii::Uguali(risposta.Parti[i].Testo, "UID")) ++i;
    for (; i + 1 < risposta.Parti.size(); i += 2)
      if (WAscii::Uguali(risposta.Parti[i].Testo, "ALL") &&
          !UidDaInsieme(risposta.Parti[i + 1].Testo, static_cast<size_t>(std::max<int64_t>(Limiti.ComandoMassimo, 0)), r)) {
        // The rest of the command's answer is left unread: the connection is out of step.
        Chiudi();
        throw WImapException("risposta ESEARCH non valida", risposta.Riga);
      }
    return true;
  };
  if (HaCapacita("ESEARCH")) {
    // The answer as ranges: a large folder's UIDs in a few bytes, where a plain SEARCH line holds
    // them all, and its tokens take some eighty bytes each, for as long as the line is read.
    try {
      ComandoAsync(st, {std::string("UID"), std::string("SEARCH"), std::string("RETURN"), std::string("(ALL)"), criteri},
                   leggi);
      // The server may list its ranges in any order. The plain search further down returns the
      // UIDs in the order in which they came.
      std::sort(r.begin(), r.end());
      return r;
    } catch (const WImapException& e) {
      // A server that announces the extension but refuses its form still answers the plain one.
      if (!e.Risposta() || !Connesso() || e.Risposta()->starts_with("* ")) throw;
      // The refused attempt may already have added UIDs, which the second search would repeat.
      r.clear();
    }
  }
  ComandoAsync(st, {std::string("UID"), std::string("SEARCH"), criteri}, leggi);
  return r;
}

// Returns the messages found in ascending UID order, one for each UID. Those the server did not
// report are missing, so the result can be shorter than the request and must be matched by UID,
// not by position.
std::vector<WImapMessaggio> WImapClient::ScaricaAsync(const std::vector<uint32_t>& uid, bool conCorpo,
                                                     std::stop_token st) {
  if (uid.empty()) return {};
  std::string voci = "(UID FLAGS";
  if (Gmail()) voci += " X-GM-LABELS";
  // PEEK reads the body without setting \Seen on the server.
  voci += conCorpo ? " RFC822.SIZE BODY.PEEK[])" : " RFC822.SIZE)";
  std::set<uint32_t> chiesti(uid.begin(), uid.end());
  std::map<uint32_t, WImapMessaggio> trovati;
  // Each FETCH response is read as it arrives: only the messages asked for are kept, never the
  // responses' token trees.
  LettoreFetch lettore(false, [&](Lettura& l) {
    // A server may also report changes to other messages while the command runs, and those are
    // dropped here.
    if (chiesti.count(l.m.Uid)) trovati[l.m.Uid] = std::move(l.m);
  });
  for (const auto& insieme : Insiemi(uid)) {
    ComandoAsync(st, {std::string("UID"), std::string("FETCH"), insieme, voci}, lettore.Consuma);
    // After each command, so an unreadable response stops the work before the next set is
    // requested.
    lettore.Controlla();
  }
  std::vector<WImapMessaggio> r;
  r.reserve(trovati.size());
  for (auto& [u, m] : trovati) r.push_back(std::move(m));
  return r;
}

// The result runs parallel to uid: the size at position k belongs to uid[k], and a message the
// server does not report stays at 0. The list must be in ascending order, because each answer
// finds its place by binary search.
std::vector<int64_t> WImapClient::DimensioniAsync(const std::vector<uint32_t>& uid, std::stop_token st) {
  std::vector<int64_t> r(uid.size(), 0);
  if (uid.empty()) return r;
  LettoreFetch lettore(false, [&](Lettura& l) {
    auto it = std::lower_bound(uid.begin(), uid.end(), l.m.Uid);
    // No message can be larger than the largest literal the reader takes: a server's wild figure
    // stays within what sums of a batch can hold.
    if (it != uid.end() && *it == l.m.Uid)
      r[static_cast<size_t>(it - uid.begin())] = std::clamp<int64_t>(l.m.Dimensione, 0, Limiti.LetteraleMassimo);
  });
  for (const auto& insieme : Insiemi(uid)) {
    ComandoAsync(st, {std::string("UID"), std::string("FETCH"), insieme, std::string("(UID RFC822.SIZE)")},
                 lettore.Consuma);
    lettore.Controlla();
  }
  return r;
}

// Collects the callback form into a map; if the server reports a UID twice, the later state
// replaces the earlier one.
std::map<uint32_t, WImapStatoMessaggio> WImapClient::StatoMessaggiAsync(const std::string& insieme,
                                                                        std::stop_token st, uint64_t cambiatiDopo) {
  std::map<uint32_t, WImapStatoMessaggio> r;
  StatoMessaggiAsync(insieme, st, cambiatiDopo, [&](uint32_t uid, WImapStatoMessaggio&& s) { r[uid] = std::move(s); });
  return r;
}

// Hands over each state while the command is still running. If the command or Controlla then
// fails, usa has already been called for the responses read before, so the caller must cope with a
// partial delivery.
void WImapClient::StatoMessaggiAsync(const std::string& insieme, std::stop_token st, uint64_t cambiatiDopo,
                                     const std::function<void(uint32_t, WImapStatoMessaggio&&)>& usa) {
  ControllaRiga(insieme, "insieme di UID");
  LettoreFetch lettore(true, [&](Lettura& l) {
    // A response without FLAGS is passed over, or it would look as if the message had lost its
    // flags.
    if (l.m.Uid != 0 && l.flag)
      usa(l.m.Uid, WImapStatoMessaggio{l.m.Flag, std::move(l.m.Etichette), std::move(l.m.EtichetteGmail)});
  });
  std::vector<WImapParte> parti{std::string("UID"), std::string("FETCH"), insieme,
                                std::string(Gmail() ? "(UID FLAGS X-GM-LABELS)" : "(UID FLAGS)")};
  // Zero asks for the whole set. Otherwise the server reports just the messages whose modification
  // sequence is above the given value, which requires its CONDSTORE extension.
  if (cambiatiDopo > 0) parti.emplace_back("(CHANGEDSINCE " + std::to_string(cambiatiDopo) + ")");
  ComandoAsync(st, std::move(parti), lettore.Consuma);
  lettore.Controlla();
}

// Adds or removes the given flags and leaves the others as they are. SILENT asks the server not to
// send the new flags back for each message.
void WImapClient::ImpostaFlagAsync(const std::vector<uint32_t>& uid, WMailFlags flag, bool aggiungi,
                                   std::stop_token st) {
  auto parole = FlagImap(flag);
  if (uid.empty() || parole.empty()) return;
  for (const auto& insieme : Insiemi(uid))
    ComandoAsync(st, {std::string("UID"), std::string("STORE"), insieme,
                      std::string(aggiungi ? "+FLAGS.SILENT" : "-FLAGS.SILENT"), Parentesi(Unisci(parole))});
}

void WImapClient::ImpostaEtichettaAsync(const std::vector<uint32_t>& uid, const std::string& parola, bool aggiungi,
                                        std::stop_token st) {
  if (uid.empty()) return;
  // The word is placed in the command without quotes, so a space or a parenthesis in it would
  // change the command's meaning.
  if (!ParolaChiaveValida(parola)) throw WArgomentoNonValido("parola chiave IMAP non valida: " + parola);
  for (const auto& insieme : Insiemi(uid))
    ComandoAsync(st, {std::string("UID"), std::string("STORE"), insieme,
                      std::string(aggiungi ? "+FLAGS.SILENT" : "-FLAGS.SILENT"), Parentesi(parola)});
}

void WImapClient::ImpostaEtichettaGmailAsync(const std::vector<uint32_t>& uid, const std::string& etichetta,
                                             bool aggiungi, std::stop_token st) {
  if (uid.empty() || etichetta.empty()) return;
  if (!Gmail()) throw WImapException("il server non e' Gmail (manca X-GM-EXT-1)");
  for (const auto& insieme : Insiemi(uid)) {
    // The reverse of what EtichetteGmail does on reading: the label is put in IMAP's modified
    // UTF-7 and then quoted, so that a name with spaces stays one label.
    WImapParte q = Quota(WImapUtf7::Codifica(etichetta));
    ComandoAsync(st, {std::string("UID"), std::string("STORE"), insieme,
                      std::string(aggiungi ? "+X-GM-LABELS" : "-X-GM-LABELS"),
                      Parentesi(std::get<std::string>(q))});
  }
}

// Works in two phases: the messages are first marked \Deleted, since an expunge removes only
// messages with that mark, and then expunged. The marking is finished for all sets before the
// first removal.
void WImapClient::CancellaDefinitivoAsync(const std::vector<uint32_t>& uid, std::stop_token st) {
  if (uid.empty()) return;
  auto insiemi = Insiemi(uid);
  for (const auto& insieme : insiemi)
    ComandoAsync(st, {std::string("UID"), std::string("STORE"), insieme, std::string("+FLAGS.SILENT"),
                      std::string("(\\Deleted)")});
  if (HaCapacita("UIDPLUS")) {
    // UID EXPUNGE limits the removal to the given UIDs, even if other messages in the folder carry
    // the mark.
    for (const auto& insieme : insiemi)
      ComandoAsync(st, {std::string("UID"), std::string("EXPUNGE"), insieme});
  } else {
    ComandoAsync(st, {std::string("EXPUNGE")});
  }
}

// Returns the new UID for each old one as far as the server reports them; an empty map does not
// mean that the move failed.
std::map<uint32_t, uint32_t> WImapClient::SpostaAsync(const std::vector<uint32_t>& uid,
                                                      const std::string& destinazione, std::stop_token st) {
  if (uid.empty()) return {};
  std::map<uint32_t, uint32_t> mappa;
  bool move = HaCapacita("MOVE");
  for (const auto& insieme : Insiemi(uid)) {
    WImapEsito e = ComandoAsync(st, {std::string("UID"), std::string(move ? "MOVE" : "COPY"), insieme,
                                     QuotaNome(destinazione)});
    for (auto [a, b] : CopyUid(e)) mappa[a] = b;
  }
  // Without MOVE, the originals are deleted after the last copy. An exception from any copy leaves
  // before this line, with the originals still in place.
  if (!move) CancellaDefinitivoAsync(uid, st);
  return mappa;
}

// Uploads a message and returns its UID in the folder, or 0 when the server does not report a
// readable one. Zero therefore does not mean that the upload failed.
uint32_t WImapClient::AggiungiMessaggioAsync(const std::string& cartella, std::span<const uint8_t> messaggio,
                                             WMailFlags flag, std::stop_token st) {
  WImapEsito e = ComandoAsync(st, {std::string("APPEND"), QuotaNome(cartella), Parentesi(Unisci(FlagImap(flag))),
                                   messaggio});
  // The prefix with its space is ten characters long. Servers without UIDPLUS send no such code.
  if (!e.Codice || e.Codice->size() < 10 || !WAscii::IniziaCon(*e.Codice, "APPENDUID ")) return 0;
  std::vector<std::string> parole;
  size_t i = 0;
  const std::string& c = *e.Codice;
  while (i <= c.size()) {
    size_t j = c.find(' ', i);
    if (j == std::string::npos) j = c.size();
    parole.push_back(c.substr(i, j - i));
    i = j + 1;
  }
  if (parole.size() < 3) return 0;
  // In "APPENDUID 7 42" the words are the name, the folder's UIDVALIDITY and the new UID, so this
  // returns 42.
  return Cifre(parole[2]).value_or(0);
}
