#pragma once
// Small text helpers the engine's composing, sending and drafts share.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "mail/model/WMailAddress.h"
#include "mail/model/WMailComposer.h"

namespace veltestiposta {

// "Inviato, ma alcuni destinatari sono stati rifiutati: …" in the interface language, for a message
// the server took with some recipients refused: each refused address with the server's own words
// ("<address> (<reply>)"), joined with "; ".
inline std::string InviatoMaRifiutati(const std::vector<std::string>& rifiutati) {
  std::string voci;
  for (size_t i = 0; i < rifiutati.size(); ++i) voci += (i ? "; " : "") + rifiutati[i];
  return Testi::F(Testi::InviatoMa(),
                  Testi::F(WTranslate::T("DestinatariRifiutati", "alcuni destinatari sono stati rifiutati: {0}"), voci));
}

// The refusal to send a password over a connection without protection (before it is sent).
inline std::string CredenzialiSenzaTls() {
  return WTranslate::T("CredenzialiSenzaTls",
                       "La connessione con il server non è protetta: la password non viene inviata in chiaro. Scegli "
                       "TLS o STARTTLS, oppure consenti l'accesso senza protezione nelle impostazioni dell'account.");
}

// A header value made fit for one line of a reply, a forward or an attribution: control characters
// (C0, DEL, C1), the Unicode line and paragraph separators and the bidirectional embeddings,
// overrides and isolates (which can turn the rest of the line around) become a space, runs of
// white space become one space, and the ends are trimmed. A sender's name that decodes to line feeds cannot
// start a line of its own in the user's text. Invalid UTF-8 is kept as it is.
inline std::string InUnaRiga(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  bool spazio = false;
  auto blank = [&] {
    if (!r.empty()) spazio = true;
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == ' ') {
      blank();
      ++i;
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {  // U+0080..U+009F
      blank();
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + 1]);
      const auto d = static_cast<unsigned char>(s[i + 2]);
      // U+2028, U+2029, U+202A..U+202E; U+2066..U+2069
      if ((b == 0x80 && d >= 0xA8 && d <= 0xAE) || (b == 0x81 && d >= 0xA6 && d <= 0xA9)) {
        blank();
        i += 3;
        continue;
      }
    }
    if (spazio) r += ' ';
    spazio = false;
    r += s[i++];
  }
  return r;
}

// An address whose display name is fit for one line (see InUnaRiga).
inline WMailAddress InUnaRiga(const WMailAddress& a) {
  WMailAddress r = a;
  r.Nome = InUnaRiga(a.Nome);
  r.Indirizzo = InUnaRiga(a.Indirizzo);
  return r;
}

// The display forms ("Nome <indirizzo>") joined with ", ".
inline std::string Leggibili(const std::vector<WMailAddress>& v) {
  std::string r;
  for (const auto& a : v) {
    if (!r.empty()) r += ", ";
    r += WMailComposer::IndirizzoLeggibile(InUnaRiga(a));
  }
  return r;
}

// CR LF turned into LF (a lone CR stays).
inline std::string SoloLf(std::string_view testo) {
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i)
    if (!(testo[i] == '\r' && i + 1 < testo.size() && testo[i + 1] == '\n')) r += testo[i];
  return r;
}

}  // namespace veltestiposta
