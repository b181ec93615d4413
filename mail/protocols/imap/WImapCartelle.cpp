// Folders: LIST with special use, SELECT/EXAMINE counters, CREATE, RENAME, DELETE.

#include <algorithm>
#include <charconv>

#include "foundation/base/WAscii.h"
#include "mail/protocols/imap/WImapClient.h"

namespace {

// Folder names reach state files and protocol lines: control characters have no place in them.
void ControllaNome(const std::string& nome) {
  // The whole name is scanned before a command is built from it, so a refused name sends nothing.
  // An empty name passes.
  for (char c : nome)
    if (c == '\r' || c == '\n' || c == '\0')
      throw WArgomentoNonValido("nome di cartella IMAP non valido (contiene un a capo o un carattere nullo)");
}

// Yields a number only when the text, less surrounding blanks and tabs, is an unsigned decimal
// that fits 32 bits: " 42 " and "+42" give 42, while "42x", "-1", "4294967296" and an empty text
// give nothing.
std::optional<uint32_t> NumeroU32(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> WImapCartella::Livelli() const {
  // An empty delimiter must stop here: find would match it at every position and the loop below
  // would not advance.
  if (!Delimitatore || Delimitatore->empty()) return {Nome};
  std::vector<std::string> r;
  size_t i = 0;
  const std::string& d = *Delimitatore;
  // With "/" the name "a//b" gives "a" and "b": i goes 0, 2, 3, 5, and the pass at 2 finds the
  // delimiter at once and adds nothing.
  while (i <= Nome.size()) {
    size_t j = Nome.find(d, i);
    if (j == std::string::npos) j = Nome.size();
    if (j > i) r.push_back(Nome.substr(i, j - i));
    i = j + d.size();
  }
  return r;
}

bool WImapCartella::Selezionabile() const {
  for (const auto& a : Attributi)
    if (WAscii::Uguali(a, "\\Noselect") || WAscii::Uguali(a, "\\NonExistent")) return false;
  return true;
}

std::optional<std::string> WImapCartella::UsoSpeciale() const {
  static const char* usi[] = {"\\Trash", "\\Flagged", "\\All", "\\Drafts", "\\Junk", "\\Sent", "\\Archive"};
  for (const auto& a : Attributi)
    for (const char* u : usi)
      if (a == u) return a;
  return std::nullopt;
}

// The name is checked before encoding because Quota may turn a text into a literal, and InviaAsync
// looks for line ends only in text parts.
WImapParte WImapClient::QuotaNome(const std::string& nome) {
  ControllaNome(nome);
  return Quota(WImapUtf7::Codifica(nome));
}

std::vector<WImapCartella> WImapClient::ElencaAsync(std::stop_token st) {
  std::optional<WImapEsito> e;
  // A refusal of the extended form falls back to the plain LIST below. Time-outs, cancellations
  // and connection failures are not caught here and end the call.
  if (HaCapacita("SPECIAL-USE") && HaCapacita("LIST-EXTENDED")) {
    try {
      e = ComandoAsync(st, {std::string("LIST"), std::string("\"\""), std::string("\"*\""), std::string("RETURN"),
                            std::string("(SPECIAL-USE)")});
    } catch (const WImapException&) {
      e.reset();
    }
  }
  if (!e) e = ComandoAsync(st, {std::string("LIST"), std::string("\"\""), std::string("\"*\"")});
  std::vector<WImapCartella> r;
  for (const auto& risposta : e->Risposte) {
    // Parts 1 to 3 are read below as attributes, delimiter and name, so a shorter response is
    // skipped rather than read past its end.
    if (risposta.Stato() != "LIST" || risposta.Parti.size() < 4) continue;
    WImapCartella c;
    if (risposta.Parti[1].Tipo == WImapTipoToken::Lista) c.Attributi = Testi(risposta.Parti[1]);
    if (risposta.Parti[2].Tipo != WImapTipoToken::Nil) c.Delimitatore = risposta.Parti[2].Valore();
    c.Nome = WImapUtf7::Decodifica(risposta.Parti[3].Valore());
    r.push_back(std::move(c));
  }
  return r;
}

WImapStatoCartella WImapClient::SelezionaAsync(const std::string& nome, bool solaLettura, std::stop_token st,
                                               bool conModSeq) {
  WImapParte n = QuotaNome(nome);
  std::vector<WImapParte> parti{std::string(solaLettura ? "EXAMINE" : "SELECT"), std::move(n)};
  if (conModSeq && HaCapacita("CONDSTORE")) parti.emplace_back(std::string("(CONDSTORE)"));
  WImapEsito e = ComandoAsync(st, std::move(parti));
  WImapStatoCartella s;
  s.Nome = nome;
  s.SolaLettura = solaLettura;
  // Until the answer gives the count, it is not known (0 would say the folder is empty).
  s.Esistenti = -1;
  for (const auto& r : e.Risposte) {
    // In "* 23 EXISTS" the count is part 0 and the word part 1. A count that is not a whole number
    // or does not fit int32_t leaves Esistenti as it was.
    if (r.Parti.size() >= 2 && WAscii::Uguali(r.Parti[1].Testo, "EXISTS")) {
      int32_t v = 0;
      const std::string& t = r.Parti[0].Testo;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) s.Esistenti = v;
    }
    if (r.Stato() != "OK") continue;
    auto codice = r.Codice();
    if (!codice) continue;
    // The prefix with its blank is 12 characters, so the number starts at index 12. A code with
    // the prefix but no valid number fails the call instead of passing for 0.
    if (codice->size() > 11 && WAscii::IniziaCon(*codice, "UIDVALIDITY ")) {
      auto v = NumeroU32(std::string_view(*codice).substr(12));
      if (!v) throw WFormatoNonValido("UIDVALIDITY non valido: " + *codice);
      s.UidValidity = *v;
    } else if (codice->size() > 7 && WAscii::IniziaCon(*codice, "UIDNEXT ")) {
      auto v = NumeroU32(std::string_view(*codice).substr(8));
      if (!v) throw WFormatoNonValido("UIDNEXT non valido: " + *codice);
      s.UidNext = *v;
    } else if (codice->size() > 15 && WAscii::IniziaCon(*codice, "PERMANENTFLAGS ")) {
      // "PERMANENTFLAGS (\Seen \*)" has its parentheses at 15 and 24, which leaves "\Seen" and
      // "\*". An empty pair stores an empty list, which differs from the unset value: the server
      // did answer, and keeps no flag.
      const size_t a = codice->find('('), b = codice->rfind(')');
      if (a != std::string::npos && b != std::string::npos && a < b) {
        std::vector<std::string> parole;
        const std::string_view lista = std::string_view(*codice).substr(a + 1, b - a - 1);
        for (size_t i = 0; i < lista.size();) {
          const size_t fine = std::min(lista.find(' ', i), lista.size());
          if (fine > i) parole.emplace_back(lista.substr(i, fine - i));
          i = fine + 1;
        }
        s.FlagPermanenti = std::move(parole);
      }
    } else if (codice->size() > 14 && WAscii::IniziaCon(*codice, "HIGHESTMODSEQ ")) {
      uint64_t v = 0;
      const std::string_view t = std::string_view(*codice).substr(14);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size()) throw WFormatoNonValido("HIGHESTMODSEQ non valido: " + *codice);
      s.HighestModSeq = v;
    }
  }
  // This code comes with the tagged completion, not with the untagged responses above. It can only
  // turn read-only on, so a folder opened with EXAMINE stays read-only.
  if (e.Codice && WAscii::Uguali(*e.Codice, "READ-ONLY")) s.SolaLettura = true;
  // Stored only once the whole answer has been parsed, so Selezionata does not show a half-filled
  // state.
  std::lock_guard l(stato_);
  selezionata_ = s;
  return s;
}

WImapEsito WImapClient::CreaCartellaAsync(const std::string& nome, std::stop_token st) {
  return ComandoAsync(st, {std::string("CREATE"), QuotaNome(nome)});
}

WImapEsito WImapClient::RinominaCartellaAsync(const std::string& vecchio, const std::string& nuovo,
                                              std::stop_token st) {
  // Both names are checked while the arguments are built, so a bad new name stops the command
  // before anything is sent.
  return ComandoAsync(st, {std::string("RENAME"), QuotaNome(vecchio), QuotaNome(nuovo)});
}

WImapEsito WImapClient::EliminaCartellaAsync(const std::string& nome, std::stop_token st) {
  return ComandoAsync(st, {std::string("DELETE"), QuotaNome(nome)});
}
