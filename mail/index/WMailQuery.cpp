/*
 * Turns the text a user types into a WMailQuery, prints one back as text, and tests folder names,
 * account names and dates against its filters. Analizza drives the parsing: Pezzi cuts the text at
 * spaces outside quotes, and each piece then becomes a filter or goes through Termini, whose words
 * land in Gruppi or Esclusi. Frasi receives word sequences beside the groups, from quoted phrases
 * and from Cjk runs. Errori and Problemi are filled in step, one entry each per problem. The Passa
 * methods read the finished query and change nothing.
 */
#include "mail/index/WMailQuery.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "foundation/base/WUtf16.h"
#include "mail/index/WTokenizer.h"

namespace {

bool Spazio(char16_t c) noexcept { return u_isUWhiteSpace(c); }

// Maps one UTF-16 unit at a time, so the length never changes. Surrogate halves are left alone
// because half a pair is not a character u_tolower could map.
std::u16string Minuscolo(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(u_tolower(c));
  return out;
}

// The result is a view into the caller's text and lasts only as long as that text does.
std::u16string_view Rifila(std::u16string_view s) {
  while (!s.empty() && Spazio(s.front())) s.remove_prefix(1);
  while (!s.empty() && Spazio(s.back())) s.remove_suffix(1);
  return s;
}

const char* NomeCampo(WMailField f) {
  switch (f) {
    case WMailField::Mittente: return "Mittente";
    case WMailField::Destinatari: return "Destinatari";
    case WMailField::Oggetto: return "Oggetto";
    case WMailField::Corpo: return "Corpo";
  }
  return "";
}

// The terms of one piece. For a phrase, `parole` receives every phrase word (stop words kept) and
// the result holds only the words that can stand as groups.
std::vector<WTermineQuery> Termini(std::u16string_view testo, std::optional<WMailField> campo, bool frase,
                                   std::vector<std::string>* parole) {
  std::vector<WTermineQuery> out;
  if (!frase && testo.find(u'@') != std::u16string_view::npos) {
    std::u16string_view t = Rifila(testo);
    while (!t.empty() && (t.front() == u'<' || t.front() == u'>')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == u'<' || t.back() == u'>')) t.remove_suffix(1);
    const std::u16string piegato = WTokenizer::Normalizza(t);
    if (piegato.size() >= 2) out.push_back({WUtf16::AUtf8(piegato), false, campo});
    return out;
  }
  // The star is noted before the loop below strips it. Inside quotes a final star is stripped too
  // but never makes a prefix.
  const bool prefisso = !frase && !testo.empty() && testo.back() == u'*';
  while (!testo.empty() && testo.back() == u'*') testo.remove_suffix(1);
  std::vector<std::u16string> w;
  WTokenizer::Parole(testo, w, !frase, 2);
  for (const auto& p : w) {
    if (parole) parole->push_back(WUtf16::AUtf8(p));
    // The word is already in `parole`, so a quoted stop word still counts for the phrase although
    // it makes no term.
    if (frase && WTokenizer::Vuota(p)) continue;
    out.push_back({WUtf16::AUtf8(p), false, campo});
  }
  // When the piece splits into several words, only the last one touched the star, so the others
  // must match whole.
  if (prefisso && !out.empty()) out.back().Prefisso = true;
  return out;
}

// The runs of Cjk units of a word typed without spaces that split into two or more pairs: each must
// match as the phrase of its pairs, so that "会議室" finds 会議 and 議室 side by side only.
void FrasiCjk(std::u16string_view testo, std::vector<std::vector<std::string>>& frasi) {
  auto surrogato = [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; };
  size_t i = 0;
  while (i < testo.size()) {
    if (!WTokenizer::Cjk(testo[i])) {
      ++i;
      continue;
    }
    // Surrogates only continue a run that has begun, so that a character stored as two units does
    // not cut it in half.
    size_t j = i + 1;
    while (j < testo.size() && (WTokenizer::Cjk(testo[j]) || surrogato(testo[j]))) ++j;
    std::vector<std::u16string> coppie;
    WTokenizer::Parole(testo.substr(i, j - i), coppie, false, 2);
    // A run of two units gives a single pair, which is already a group and needs no phrase.
    if (coppie.size() >= 2) {
      std::vector<std::string> frase;
      for (const auto& c : coppie) frase.push_back(WUtf16::AUtf8(c));
      frasi.push_back(std::move(frase));
    }
    i = j;
  }
}

// The length is checked first: callers allow at most four digits, so `valore` cannot overflow. On
// failure it may hold the digits read so far, and it must be used only after a true result.
bool Cifre(std::string_view s, size_t minimo, size_t massimo, int& valore) {
  if (s.size() < minimo || s.size() > massimo) return false;
  valore = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    valore = valore * 10 + (c - '0');
  }
  return true;
}

// Empty parts are kept, so "1//2024" gives three parts with an empty middle one, which Cifre then
// refuses for its length.
std::vector<std::string_view> Dividi(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t inizio = 0;
  for (;;) {
    const size_t p = s.find(sep, inizio);
    out.push_back(s.substr(inizio, p == std::string_view::npos ? std::string_view::npos : p - inizio));
    if (p == std::string_view::npos) return out;
    inizio = p + 1;
  }
}

std::string DataLocaleIso(const WDataOraOffset& d) {
  // The day is the local one for the UTC instant, not the one the stored offset would give.
  const WDataCivile c = WTempo::Civile(WTempo::LocaleDaUtc(d.UtcTicks()));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.Anno, c.Mese, c.Giorno);
  return buf;
}

}  // namespace

// Folding is one unit to one unit, so "ß" does not match "ss". An empty `cercato` is found in
// every text.
bool ContieneIgnorandoMaiuscole(std::string_view testo, std::string_view cercato) {
  auto piega = [](std::string_view s) {
    std::u16string u = WUtf16::DaUtf8(s);
    for (auto& c : u)
      if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    return u;
  };
  return piega(testo).find(piega(cercato)) != std::u16string::npos;
}

std::string WTermineQuery::ToString() const {
  std::string s;
  if (Campo) s = std::string(NomeCampo(*Campo)) + ":";
  s += Testo;
  if (Prefisso) s += "*";
  return s;
}

// Quote marks stay in the pieces so that Analizza can still tell a phrase from a word. Spaces
// inside quotes do not cut, so oggetto:"due parole" is one piece.
std::vector<std::u16string> WMailQuery::Pezzi(std::u16string_view testo, std::vector<std::string>& errori) {
  std::vector<std::u16string> pezzi;
  std::u16string corrente;
  bool virgolette = false;
  for (char16_t c : testo) {
    if (c == u'"') {
      virgolette = !virgolette;
      corrente += c;
    } else if (!virgolette && Spazio(c)) {
      if (!corrente.empty()) pezzi.push_back(std::move(corrente));
      // A moved-from string has unspecified contents, so it is cleared before the next piece is
      // collected.
      corrente.clear();
    } else {
      corrente += c;
    }
  }
  if (virgolette) {
    errori.emplace_back("virgolette non chiuse");
    // Closing the quote here makes the rest of the text read as a phrase: "fattura luce without
    // its end mark becomes a two-word phrase, with the error noted.
    corrente += u'"';
  }
  if (!corrente.empty()) pezzi.push_back(std::move(corrente));
  return pezzi;
}

// A matched pair loses exactly one mark at each end. With a mark at one end only, or a lone mark,
// all marks at the ends go, so a lone one gives an empty text.
std::u16string WMailQuery::TogliVirgolette(std::u16string_view t) {
  if (t.size() >= 2 && t.front() == u'"' && t.back() == u'"') return std::u16string(t.substr(1, t.size() - 2));
  if (!t.empty() && (t.front() == u'"' || t.back() == u'"')) {
    while (!t.empty() && t.front() == u'"') t.remove_prefix(1);
    while (!t.empty() && t.back() == u'"') t.remove_suffix(1);
  }
  return std::u16string(t);
}

std::optional<WDataOraOffset> WMailQuery::Data(std::string_view v) {
  int g = 0, m = 0, a = 0;
  bool ok = false;
  for (char sep : {'/', '-', '.'}) {
    const auto p = Dividi(v, sep);
    if (p.size() != 3) continue;
    // Year first is accepted only with dashes and full two-digit parts: "2024-03-05" matches here.
    // "5-3-2024" fails on its first part and falls to the day-first test below, which writes all
    // three numbers again.
    if (sep == '-' && Cifre(p[0], 4, 4, a) && Cifre(p[1], 2, 2, m) && Cifre(p[2], 2, 2, g)) {
      ok = true;
      break;
    }
    if (Cifre(p[0], 1, 2, g) && Cifre(p[1], 1, 2, m) && Cifre(p[2], 4, 4, a)) {
      ok = true;
      break;
    }
  }
  int64_t locale = 0;
  if (!ok || !WTempo::ProvaTicks(WDataCivile{a, m, g}, locale)) return std::nullopt;
  // The offset is the one in force at that midnight, not the present one, so a summer date typed
  // in winter keeps its summer offset.
  const int64_t utc = WTempo::UtcDaLocale(locale);
  return WDataOraOffset{locale, WTempo::OffsetLocale(utc) / 60};
}

WMailQuery WMailQuery::Analizza(std::string_view testoUtf8) {
  WMailQuery q;
  const std::u16string testo = WUtf16::DaUtf8(testoUtf8);
  if (Rifila(testo).empty()) return q;
  bool alternativa = false;
  const std::vector<std::u16string> pezzi = Pezzi(testo, q.Errori);
  // Pezzi reports nothing but unclosed quotes and Errori was empty before it, so any entry here
  // means that problem.
  if (!q.Errori.empty()) q.Problemi.push_back({WProblemaQuery::VirgoletteNonChiuse, {}});
  for (const std::u16string& pezzo : pezzi) {
    // Only the bare capitals count: "or" is a word, and a quoted "OR" still carries its marks. An
    // OR before the first group has nothing to join and is dropped, which also ensures that
    // Gruppi.back() exists below.
    if (pezzo == u"OR") {
      if (!q.Gruppi.empty()) alternativa = true;
      continue;
    }
    // A pending OR serves the next piece only, even if that piece turns out to be a filter or to
    // hold no words.
    const bool oppure = alternativa;
    alternativa = false;
    std::u16string_view p = pezzo;
    // A lone dash is not a negation, so at least one unit remains after it is removed.
    const bool negato = p.size() >= 2 && p.front() == u'-';
    if (negato) p.remove_prefix(1);
    std::optional<WMailField> campo;
    const size_t duepunti = p.find(u':');
    // A colon in first place or in a piece that opens with a quote names no key. A key not known
    // below leaves `p` whole, so "http:..." is searched as ordinary words.
    if (duepunti != std::u16string_view::npos && duepunti >= 1 && p.front() != u'"') {
      const std::string chiave = WUtf16::AUtf8(Minuscolo(p.substr(0, duepunti)));
      const std::u16string_view valoreGrezzo = p.substr(duepunti + 1);
      const std::string valore = WUtf16::AUtf8(TogliVirgolette(valoreGrezzo));
      const std::string valoreMinuscolo = WUtf16::AUtf8(Minuscolo(TogliVirgolette(valoreGrezzo)));
      const bool nonLetto = chiave == "non" && (valoreMinuscolo == "letto" || valoreMinuscolo == "letti");
      const bool haAllegato = chiave == "ha" && (valoreMinuscolo == "allegato" || valoreMinuscolo == "allegati");
      if (chiave == "cartella" || chiave == "account") {
        auto& dove = chiave == "cartella" ? (negato ? q.CartellaEsclusa : q.Cartella)
                                          : (negato ? q.AccountEscluso : q.Account);
        // A repeated filter replaces the earlier one, so the last one typed counts.
        dove = valore;
        continue;
      }
      if (haAllegato) {
        // The marker is searched like a word of the body, so the attachment filter needs no field
        // of its own in the query.
        WTermineQuery marca{Marcatore, false, WMailField::Corpo};
        if (negato)
          q.Esclusi.push_back(marca);
        else
          q.Gruppi.push_back({marca});
        continue;
      }
      if (chiave == "dopo" || chiave == "prima" || nonLetto) {
        // "Not after a day" and "not unread" have no bound to hold them: say so rather than apply
        // the opposite of what was asked.
        if (negato) {
          q.Errori.push_back("filtro negato non supportato: -" + WUtf16::AUtf8(p));
          q.Problemi.push_back({WProblemaQuery::FiltroNegato, "-" + WUtf16::AUtf8(p)});
          continue;
        }
        if (nonLetto) {
          q.NonLetti = true;
          continue;
        }
        auto d = Data(valore);
        if (!d) {
          q.Errori.push_back("data non valida: " + valore + " (usa gg/mm/aaaa)");
          q.Problemi.push_back({WProblemaQuery::DataNonValida, valore});
        } else if (chiave == "dopo") {
          q.Dopo = d;
        } else {
          // The last tick of the local day with the offset in force at that tick: on the day a
          // daylight-saving change happens, midnight's offset would let the next day's first hour in.
          const int64_t fine = d->Ticks + TicksPerGiorno - 1;
          q.Prima = WDataOraOffset{fine, WTempo::OffsetLocale(WTempo::UtcDaLocale(fine)) / 60};
        }
        continue;
      }
      static const std::pair<const char*, WMailField> campi[] = {{"da", WMailField::Mittente},
                                                                  {"a", WMailField::Destinatari},
                                                                  {"oggetto", WMailField::Oggetto},
                                                                  {"corpo", WMailField::Corpo},
                                                                  {"testo", WMailField::Corpo}};
      bool diCampo = false;
      for (const auto& [nome, f] : campi)
        if (chiave == nome) {
          campo = f;
          diCampo = true;
        }
      if (diCampo) {
        // The raw value is tested, quotes included: "oggetto:" is reported, while an empty pair of
        // quotes passes and simply gives no terms.
        if (valoreGrezzo.empty()) {
          q.Errori.push_back(chiave + ": senza valore");
          q.Problemi.push_back({WProblemaQuery::SenzaValore, chiave});
          continue;
        }
        p = valoreGrezzo;
      }
    }
    // Tested after the key is removed, so that a quoted value of a field counts as a phrase too.
    const bool frase = p.size() >= 2 && p.front() == u'"';
    std::vector<std::string> parole;
    const std::vector<WTermineQuery> termini = Termini(TogliVirgolette(p), campo, frase, &parole);
    // The size is that of `parole`, not of the terms: "la fattura" can be a two-word phrase
    // although a stop word makes no group. With a field or a minus, only the separate words are
    // kept, not their order.
    if (frase && !campo && !negato && parole.size() >= 2) q.Frasi.push_back(parole);
    if (!frase && !campo && !negato && !termini.empty() && p.find(u'@') == std::u16string_view::npos)
      FrasiCjk(p, q.Frasi);
    if (termini.empty()) continue;
    if (negato) {
      q.Esclusi.insert(q.Esclusi.end(), termini.begin(), termini.end());
    } else if (oppure && termini.size() == 1) {
      q.Gruppi.back().push_back(termini[0]);
    } else {
      for (const auto& t : termini) q.Gruppi.push_back({t});
    }
  }
  return q;
}

// The result is for reading, not for parsing again: fields print as "Mittente:" or "Destinatari:",
// which Analizza does not take as keys.
std::string WMailQuery::ToString() const {
  std::vector<std::string> parti;
  for (const auto& g : Gruppi) {
    if (g.size() == 1) {
      parti.push_back(g[0].ToString());
    } else {
      std::string s = "(";
      for (size_t i = 0; i < g.size(); ++i) s += (i ? " OR " : "") + g[i].ToString();
      parti.push_back(s + ")");
    }
  }
  for (const auto& t : Esclusi) parti.push_back("-" + t.ToString());
  for (const auto& f : Frasi) {
    std::string s = "\"";
    for (size_t i = 0; i < f.size(); ++i) s += (i ? " " : "") + f[i];
    parti.push_back(s + "\"");
  }
  if (Cartella) parti.push_back("cartella:" + *Cartella);
  if (Account) parti.push_back("account:" + *Account);
  if (Dopo) parti.push_back("dopo:" + DataLocaleIso(*Dopo));
  if (Prima) parti.push_back("prima:" + DataLocaleIso(*Prima));
  if (NonLetti) parti.push_back("non:letto");
  if (CartellaEsclusa) parti.push_back("-cartella:" + *CartellaEsclusa);
  if (AccountEscluso) parti.push_back("-account:" + *AccountEscluso);
  std::string out;
  for (size_t i = 0; i < parti.size(); ++i) out += (i ? " " : "") + parti[i];
  return out;
}

bool WMailQuery::PassaCartella(std::string_view nome) const {
  if (Cartella && !ContieneIgnorandoMaiuscole(nome, *Cartella)) return false;
  if (CartellaEsclusa && ContieneIgnorandoMaiuscole(nome, *CartellaEsclusa)) return false;
  return true;
}

bool WMailQuery::PassaAccount(std::string_view nome) const {
  if (Account && !ContieneIgnorandoMaiuscole(nome, *Account)) return false;
  if (AccountEscluso && ContieneIgnorandoMaiuscole(nome, *AccountEscluso)) return false;
  return true;
}

// Both bounds are inclusive, and since Prima is the last tick of its day that whole day passes.
// NonLetti is not tested here.
bool WMailQuery::PassaData(const std::optional<WDataOraOffset>& data) const {
  if (!Dopo && !Prima) return true;
  if (!data) return false;
  if (Dopo && *data < *Dopo) return false;
  if (Prima && *data > *Prima) return false;
  return true;
}
