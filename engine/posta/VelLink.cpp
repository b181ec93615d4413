#include "engine/posta/VelLink.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "engine/posta/VelFirma.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "mail/model/WAvvisiMittente.h"

namespace vellink_detail {

bool Lettera(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Cifra(char c) { return c >= '0' && c <= '9'; }

struct Indirizzo {
  std::string Schema;  // lower case
  std::string Host;    // lower case; empty for schemes without an authority
};

// An absolute address: a scheme, ":", and for web addresses "//" and a host (user information
// before an "@" is passed over, as browsers do). Nothing for anything else.
std::optional<Indirizzo> Analizza(std::string_view s) {
  if (s.empty() || !Lettera(s.front())) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && (Lettera(s[i]) || Cifra(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  Indirizzo r;
  r.Schema = WAscii::Minuscolo(s.substr(0, i));
  std::string_view resto = s.substr(i + 1);
  if (r.Schema == "http" || r.Schema == "https") {
    if (!resto.starts_with("//")) return std::nullopt;
    std::string_view autorita = resto.substr(2, resto.substr(2).find_first_of("/?#\\"));
    if (const size_t chiocciola = autorita.rfind('@'); chiocciola != std::string_view::npos)
      autorita.remove_prefix(chiocciola + 1);
    std::string_view host = autorita;
    if (!host.empty() && host.front() == '[') {
      const size_t chiusa = host.find(']');
      if (chiusa == std::string_view::npos) return std::nullopt;
      host = host.substr(0, chiusa + 1);
    } else if (const size_t due = host.rfind(':'); due != std::string_view::npos) {
      for (char c : host.substr(due + 1))
        if (!Cifra(c)) return std::nullopt;
      host = host.substr(0, due);
    }
    if (host.empty()) return std::nullopt;
    r.Host = WAscii::Minuscolo(host);
  }
  return r;
}

// One trailing dot removed: "banca.example." is the fully qualified form of "banca.example", and a
// text that ends a sentence with an address carries one.
std::string SenzaPuntoFinale(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

std::string Normalizza(std::string_view host) {
  std::string h = SenzaPuntoFinale(WAscii::Minuscolo(host));
  if (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

// The text in the order the reader sees it, left to right as the view lays it out: overrides and
// embeddings applied and dropped, and without the invisible format characters (zero-width blanks,
// soft hyphens, marks) that split a name so that it no longer reads as one to a pattern. A text
// the bidirectional algorithm refuses is kept as it is.
std::string Visibile(std::string_view testo) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(testo.data(), static_cast<int32_t>(testo.size())));
  icu::UnicodeString visto = u;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
  if (bidi) {
    ubidi_setPara(bidi.get(), u.getBuffer(), u.length(), UBIDI_LTR, nullptr, &err);
    if (U_SUCCESS(err)) {
      icu::UnicodeString r;
      const int32_t n = ubidi_writeReordered(bidi.get(), r.getBuffer(u.length() + 1), u.length() + 1,
                                             UBIDI_REMOVE_BIDI_CONTROLS, &err);
      r.releaseBuffer(U_SUCCESS(err) ? n : 0);
      if (U_SUCCESS(err)) visto = r;
    }
  }
  icu::UnicodeString pulito;
  for (int32_t i = 0; i < visto.length();) {
    const UChar32 c = visto.char32At(i);
    if (u_charType(c) != U_FORMAT_CHAR) pulito.append(c);
    i += U16_LENGTH(c);
  }
  std::string r;
  pulito.toUTF8String(r);
  return r;
}

// The host of a text that shows an address with letters beyond ASCII, in its ASCII (IDNA) form:
// "bаnca.example" written with a Cyrillic "а" becomes the punycode name it really is, and a
// full-width name the ASCII name it stands for. The text unchanged when it holds only ASCII or
// its host does not convert.
std::string HostInAscii(const std::string& testo) {
  if (std::all_of(testo.begin(), testo.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return testo;
  size_t inizio = 0;
  for (std::string_view schema : {"http://", "https://"})
    if (testo.size() > schema.size() && WAscii::Uguali(std::string_view(testo).substr(0, schema.size()), schema))
      inizio = schema.size();
  const size_t fine = std::min(testo.find('/', inizio), testo.size());
  const std::string host = testo.substr(inizio, fine - inizio);
  if (host.empty()) return testo;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &err),
                                                       &uidna_close);
  if (U_FAILURE(err) || !idna) return testo;
  std::string out(256, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err) || n <= 0) return testo;
  out.resize(static_cast<size_t>(n));
  return testo.substr(0, inizio) + out + testo.substr(fine);
}

}  // namespace vellink_detail

bool VelLink::StessoDominio(std::string_view a, std::string_view b) {
  const std::string x = vellink_detail::Normalizza(a);
  const std::string y = vellink_detail::Normalizza(b);
  if (x == y) return true;
  // A parent counts only when it is a registrable name: a text showing "co.uk" is not the domain
  // of every site below it.
  auto sotto = [](const std::string& lungo, const std::string& corto) {
    if (!lungo.ends_with("." + corto)) return false;
    std::string_view c = corto;
    while (!c.empty() && c.back() == '.') c.remove_suffix(1);
    return !WMailControlli::Registrabile(c).empty();
  };
  return sotto(x, y) || sotto(y, x);
}

VelEsitoLink VelLink::Controlla(std::string_view href, std::string_view testo) {
  VelEsitoLink r;
  r.Destinazione = std::string(WRifila(href));
  const auto destinazione = vellink_detail::Analizza(r.Destinazione);
  if (!destinazione) {
    r.Avviso = WTranslate::T("LinkNonValido", "Il link non è un indirizzo valido.");
    return r;
  }
  if (destinazione->Schema == "http" || destinazione->Schema == "https") {
    r.Apribile = true;
    // What the text shows, not how its characters are stored: reordered, the invisible ones out,
    // a name in look-alike letters in the form it resolves to.
    std::string mostrato(WRifila(vellink_detail::Visibile(WRifila(testo))));
    if (!VelEspressioni::SembraIndirizzo().Trova(mostrato)) mostrato = vellink_detail::HostInAscii(mostrato);
    if (VelEspressioni::SembraIndirizzo().Trova(mostrato)) {
      if (mostrato.find("://") == std::string::npos) mostrato = "http://" + mostrato;
      const auto visto = vellink_detail::Analizza(mostrato);
      if (visto && !StessoDominio(visto->Host, destinazione->Host)) {
        r.Avviso = Testi::F(WTranslate::T("LinkIngannevole",
                                          "Il link mostra «{0}» ma porta a «{1}». Potrebbe essere un tentativo di "
                                          "truffa."),
                            vellink_detail::SenzaPuntoFinale(visto->Host),
                            vellink_detail::SenzaPuntoFinale(destinazione->Host));
      }
    }
    return r;
  }
  if (destinazione->Schema == "mailto") return r;
  r.Avviso = Testi::F(WTranslate::T("LinkNonSicuro", "Il link usa un tipo di indirizzo non sicuro ({0})."),
                      destinazione->Schema);
  return r;
}
