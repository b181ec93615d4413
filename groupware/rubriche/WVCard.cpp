/*
 * Turns vCard text into contact cards in one pass. Analizza takes the unfolded lines from Righe,
 * splits them at the colon found by IndiceDuePunti, and cuts what stands before it into a property
 * name and parameters. The raw value goes through Decodificato before Testo or Campi resolve the
 * backslashes, so escapes are looked for in decoded text. Addresses are gathered aside with a
 * preference number and ordered by EmailInOrdine when the card's END arrives. The open card lives
 * in Analizza's locals, so calls share no state.
 */
#include "groupware/rubriche/WVCard.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WMimeCharset.h"
#include "mail/model/WMimeTesto.h"

namespace wvcard {

// A name part ("EMAIL;TYPE=INTERNET;PREF") says QUOTED-PRINTABLE, as vCard 2.1 writes it either
// bare or as ENCODING=QUOTED-PRINTABLE.
bool QuotedPrintable(std::string_view parteNome) {
  // Upper-casing first makes the search independent of case. Righe needs the answer to join soft
  // line breaks, Analizza to decode the value.
  std::string m = WAscii::Maiuscolo(parteNome);
  return m.find("QUOTED-PRINTABLE") != std::string::npos;
}

// The value as UTF-8 text: quoted-printable decoded when the parameters ask for it, and bytes that
// are not UTF-8 read in the declared charset (Windows-1252 when none).
std::string Decodificato(std::string_view valore, const std::vector<std::string_view>& parametri, bool qp) {
  // Stays empty when no parameter names a charset; when several do, the last one wins. The 8 is
  // the length of "CHARSET=".
  std::string_view charset;
  for (auto p : parametri)
    if (WAscii::IniziaCon(p, "CHARSET=")) charset = WAscii::Rifila(p.substr(8));
  if (qp) {
    std::string byte;
    WMimeDecoder::QuotedPrintableIn(byte, valore.data(), valore.size(), false);
    return WMimeCharset::Decodifica(byte, charset);
  }
  // Valid UTF-8 wins over a declared charset: bytes that already form UTF-8 are kept even if the
  // parameters name another one.
  if (WMimeCharset::Utf8Valido(valore.data(), valore.size())) return std::string(valore);
  return WMimeCharset::Decodifica(valore, charset);
}

// Key under which two addresses equal ignoring case meet (simple upper-case mapping per code point).
std::string Chiave(std::string_view s) {
  // Serves for comparison; EmailInOrdine returns the address as it was written. One code point
  // maps to one, so "ß" does not meet "SS".
  std::string k;
  k.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = WUtf16::Prossimo(s, i);
    WUtf16::Aggiungi(k, static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
  }
  return k;
}

}  // namespace wvcard

std::vector<std::string> WVCard::Righe(std::string_view testo) {
  std::vector<std::string> righe;
  std::string corrente;
  // Whether the current logical line is quoted-printable (decided once per line, when first needed).
  std::optional<bool> qp;
  // Ends the logical line and forgets its quoted-printable answer, which must not carry over to
  // the next. clear() gives the moved-from string a known state.
  auto chiudi = [&] {
    if (!corrente.empty()) righe.push_back(std::move(corrente));
    corrente.clear();
    qp.reset();
  };
  size_t pos = 0;
  // With <=, a text ending in a line feed yields one more, empty physical line, which closes the
  // last logical line and adds none.
  while (pos <= testo.size()) {
    size_t fine = testo.find('\n', pos);
    if (fine == std::string_view::npos) fine = testo.size();
    std::string_view fisica = testo.substr(pos, fine - pos);
    // CR LF counts as LF; a lone CR stays part of the line.
    if (fine < testo.size() && !fisica.empty() && fisica.back() == '\r') fisica.remove_suffix(1);
    pos = fine + 1;
    // A quoted-printable value ending in "=" goes on in the next physical line, whole (soft line
    // break); otherwise a line starting with a space or tab continues the current one without it.
    if (!fisica.empty() && !corrente.empty() && corrente.back() == '=') {
      // Base64 padding also ends in "=", so the name part is checked before joining. Without a
      // colon yet, qp stays unset and is asked for again later.
      if (!qp) {
        // Once the line has its colon, its name part can no longer change.
        long dp = IndiceDuePunti(corrente);
        if (dp >= 0) qp = wvcard::QuotedPrintable(std::string_view(corrente).substr(0, static_cast<size_t>(dp)));
      }
      // "=C3=" followed by "=A8" becomes "=C3=A8". Coming before the folding test, this keeps a
      // leading space of the next line as part of the value.
      if (qp.value_or(false)) {
        corrente.pop_back();
        corrente.append(fisica);
        continue;
      }
    }
    if (!fisica.empty() && (fisica[0] == ' ' || fisica[0] == '\t')) {
      corrente.append(fisica.substr(1));
      continue;
    }
    chiudi();
    corrente.assign(fisica);
  }
  chiudi();
  return righe;
}

long WVCard::IndiceDuePunti(std::string_view riga) noexcept {
  bool virgolette = false;
  for (size_t i = 0; i < riga.size(); ++i) {
    // Quotes let a parameter hold a colon: in TEL;X="a:b":12 the second colon is the one found. An
    // unclosed quote hides the colons after it.
    if (riga[i] == '"') virgolette = !virgolette;
    else if (riga[i] == ':' && !virgolette) return static_cast<long>(i);
  }
  return -1;
}

std::string WVCard::Testo(std::string_view valore) {
  std::string r;
  r.reserve(valore.size());
  for (size_t i = 0; i < valore.size(); ++i) {
    char c = valore[i];
    // The backslash consumes the next character, so two backslashes and an n give a backslash and
    // an n, not a line feed. A lone backslash at the end is kept.
    if (c == '\\' && i + 1 < valore.size()) {
      char d = valore[++i];
      r.push_back(d == 'n' || d == 'N' ? '\n' : d);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

std::vector<std::string> WVCard::Campi(std::string_view valore) {
  std::vector<std::string> campi;
  size_t inizio = 0;
  for (size_t i = 0; i < valore.size(); ++i) {
    // Skips the escaped character, so "a\;b;c" gives "a;b" and "c". Unescaping has to follow the
    // cut, or escaped semicolons would look like separators.
    if (valore[i] == '\\') {
      ++i;
    } else if (valore[i] == ';') {
      campi.emplace_back(WRifila(Testo(valore.substr(inizio, i - inizio))));
      inizio = i + 1;
    }
  }
  // An empty value still yields one empty component, which lets Analizza read campi[0] without a
  // check.
  campi.emplace_back(WRifila(Testo(valore.substr(std::min(inizio, valore.size())))));
  return campi;
}

std::vector<std::string> WVCard::EmailInOrdine(std::vector<std::pair<std::string, int>> indirizzi) {
  // Sorting before dropping repeats makes the surviving copy the one with the best preference.
  std::stable_sort(indirizzi.begin(), indirizzi.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> r;
  std::unordered_set<std::string> visti;
  for (auto& [indirizzo, preferenza] : indirizzi)
    if (visti.insert(wvcard::Chiave(indirizzo)).second) r.push_back(std::move(indirizzo));
  return r;
}

std::string WVCard::NomeDaMostrare() const {
  if (!NomeCompleto.empty()) return NomeCompleto;
  std::string nc(WRifila(Nome + " " + Cognome));
  if (!nc.empty()) return nc;
  return Organizzazione;
}

std::vector<WVCard> WVCard::Analizza(std::string_view testo) {
  std::vector<WVCard> carte;
  // Empty outside BEGIN and END, where other lines are passed over. A card still open when the
  // text ends is not returned.
  std::optional<WVCard> aperta;
  std::vector<std::pair<std::string, int>> indirizzi;
  // The views point into `riga`, so they hold for one turn of the loop and are cleared in the
  // next.
  std::vector<std::string_view> parametri;
  for (const std::string& riga : Righe(testo)) {
    long dp = IndiceDuePunti(riga);
    if (dp < 0) continue;
    std::string_view parteNome = std::string_view(riga).substr(0, static_cast<size_t>(dp));
    std::string_view grezzo = std::string_view(riga).substr(static_cast<size_t>(dp) + 1);
    parametri.clear();
    size_t pv = parteNome.find(';');
    std::string nome = WAscii::Maiuscolo(parteNome.substr(0, pv));
    while (pv != std::string_view::npos) {
      size_t prossimo = parteNome.find(';', pv + 1);
      parametri.push_back(parteNome.substr(pv + 1, prossimo == std::string_view::npos ? std::string_view::npos
                                                                                      : prossimo - pv - 1));
      pv = prossimo;
    }
    // Drops a group prefix: "ITEM1.EMAIL" becomes "EMAIL".
    if (auto punto = nome.find('.'); punto != std::string::npos) nome.erase(0, punto + 1);

    if (nome == "BEGIN") {
      // A BEGIN:VCARD inside an open card starts afresh and discards what had been read; a BEGIN
      // of another kind leaves the open card alone.
      if (WAscii::Uguali(WRifila(grezzo), "VCARD")) {
        aperta.emplace();
        indirizzi.clear();
      }
      continue;
    }
    if (!aperta) continue;
    if (nome == "END") {
      aperta->Email = EmailInOrdine(std::move(indirizzi));
      indirizzi.clear();
      carte.push_back(std::move(*aperta));
      aperta.reset();
      continue;
    }
    static constexpr std::string_view letti[] = {"EMAIL", "TEL", "FN", "N", "ORG", "NOTE", "UID", "NICKNAME"};
    if (std::find(std::begin(letti), std::end(letti), nome) == std::end(letti)) continue;
    std::string valore = wvcard::Decodificato(grezzo, parametri, wvcard::QuotedPrintable(parteNome));
    WVCard& c = *aperta;
    if (nome == "EMAIL") {
      std::string indirizzo(WRifila(Testo(valore)));
      if (WAscii::IniziaCon(indirizzo, "mailto:")) indirizzo.erase(0, 7);
      if (indirizzo.empty()) continue;
      // Lower is better. PREF=20 gives 20, a bare PREF or a TYPE containing PREF gives 1, and an
      // unreadable number changes nothing; with several, the last one decides.
      int preferenza = 100;
      for (auto p : parametri) {
        std::string m = WAscii::Maiuscolo(p);
        int n = 0;
        if (WAscii::IniziaCon(m, "PREF=")) {
          if (detail::LeggiIntero(std::string_view(m).substr(5), n)) preferenza = n;
        } else if (m == "PREF" || (WAscii::IniziaCon(m, "TYPE=") && m.find("PREF") != std::string::npos)) {
          preferenza = 1;
        }
      }
      indirizzi.emplace_back(std::move(indirizzo), preferenza);
    } else if (nome == "TEL") {
      std::string numero = Testo(valore);
      if (WAscii::IniziaCon(numero, "tel:")) numero.erase(0, 4);
      if (!numero.empty()) c.Telefoni.push_back(std::move(numero));
    } else if (nome == "FN") {
      // A repeated FN replaces the earlier one, as with the other single-valued properties, while
      // EMAIL and TEL lines add up.
      c.NomeCompleto = Testo(valore);
    } else if (nome == "N") {
      auto campi = Campi(valore);
      c.Cognome = campi[0];
      c.Nome = campi.size() > 1 ? campi[1] : std::string();
    } else if (nome == "ORG") {
      std::string org;
      for (const auto& campo : Campi(valore)) {
        if (campo.empty()) continue;
        if (!org.empty()) org.push_back(' ');
        org += campo;
      }
      c.Organizzazione = std::move(org);
    } else if (nome == "NOTE") {
      c.Note = Testo(valore);
    } else if (nome == "UID") {
      c.Uid = Testo(valore);
    } else if (nome == "NICKNAME") {
      c.Soprannome = Testo(valore);
    }
  }
  return carte;
}
