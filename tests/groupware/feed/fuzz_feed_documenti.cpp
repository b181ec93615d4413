// Arbitrary feed documents and pages: the feed reader, the link discovery, the subject cut, the
// HTML encodings and the message of every item.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/base/WUtf16.h"
#include "groupware/feed/WFeed.h"
#include "groupware/feed/WFeedScarico.h"

// Feeds one input to the feed functions, first as a raw document, then, passed through
// WUtf16::Ripulisci, as page text. The reader may refuse it with WFeedException; other exceptions
// escape and count as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view b(reinterpret_cast<const char*>(dati), n);
  (void)WFeedScarico::SembraXml(b);
  try {
    WFeed f = WFeed::Analizza(b);
    std::vector<std::string> visti;
    (void)WFeedScarico::Nuove(f, visti);
    for (const auto& v : f.Voci) {
      for (const auto& m : v.Media)
        if (m.Url.empty() || m.Lunghezza < 0) __builtin_trap();
      if (n < 4096) (void)WFeed::Eml(f, v, "");
    }
    std::string nome = WFeedScarico::NomeLibero(f.Titolo, {});
    // As a path component these names would mean a directory or reach into another one.
    if (nome.empty() || nome == "." || nome == ".." || nome.find('/') != std::string::npos) __builtin_trap();
  } catch (const WFeedException&) {
  }
  std::string testo = WUtf16::Ripulisci(b);
  (void)WFeed::NellaPagina(testo, "https://example.org/pagina/");
  // The bound covers the whole result, so the ellipsis added by a cut is counted within the 81.
  if (auto s = WFeed::Inizio(testo); s && WUtf16::Lunghezza(*s) > 81) __builtin_trap();
  (void)WFeed::DecodificaHtml(testo);
  (void)WFeed::CodificaHtml(testo);
  (void)WFeed::IndirizzoMastodon(testo);
  (void)WFeed::Iso(testo);
  return 0;
}
