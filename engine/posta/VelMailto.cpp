/*
 * Turns a mailto: address into the fields of a new message. Analizza trims and checks the address,
 * hands the part before "?" to AggiungiIndirizzi, then walks the fields between "&" signs and
 * sends each value it knows by name to AggiungiIndirizzi, InUnaRiga or Corpo. Splitting at "?",
 * "&" and "=" comes before percent-decoding, so an encoded "%26" stays part of its value.
 */
#include "engine/posta/VelMailto.h"

#include "engine/posta/VelTestiPosta.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "net/http/WUrl.h"

namespace velmailto_detail {

// The addresses of one field, each on one line, joined with ", " after what is there already.
void AggiungiIndirizzi(std::string& campo, std::string_view grezzo) {
  const std::string decodificato = WUrl::Decodifica(grezzo);
  std::string_view resto = decodificato;
  while (!resto.empty()) {
    const size_t virgola = resto.find(',');
    const std::string uno = veltestiposta::InUnaRiga(resto.substr(0, virgola));
    if (!uno.empty()) {
      if (!campo.empty()) campo += ", ";
      campo += uno;
    }
    // Leaving here is needed: npos + 1 wraps to 0, so remove_prefix would take nothing away and
    // the loop would not end.
    if (virgola == std::string_view::npos) break;
    resto.remove_prefix(virgola + 1);
  }
}

// The body: CR LF and lone CR as LF, tabs kept, every other control character dropped.
std::string Corpo(std::string_view grezzo) {
  const std::string d = WUrl::Decodifica(grezzo);
  std::string r;
  r.reserve(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '\r') {
      r += '\n';
      // Skips the LF of a CR LF pair, so "a\r\nb" gives one line break while "a\r\rb" gives two.
      if (i + 1 < d.size() && d[i + 1] == '\n') ++i;
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
      r += d[i];
    }
  }
  return r;
}

}  // namespace velmailto_detail

std::optional<VelMailto> VelMailto::Analizza(std::string_view url) {
  using namespace velmailto_detail;
  url = WRifila(url);
  if (url.size() > MassimoUrl || url.size() < 7 || !WAscii::Uguali(url.substr(0, 7), "mailto:")) return std::nullopt;
  std::string_view resto = url.substr(7);
  VelMailto r;
  const size_t domanda = resto.find('?');
  AggiungiIndirizzi(r.A, resto.substr(0, domanda));
  if (domanda == std::string_view::npos) return r;
  std::string_view campi = resto.substr(domanda + 1);
  bool oggetto = false, corpo = false;
  while (!campi.empty()) {
    const size_t e = campi.find('&');
    const std::string_view campo = campi.substr(0, e);
    // Moves on before the field is examined, so that the continue below, for a field without "=",
    // cannot meet the same field again.
    campi = e == std::string_view::npos ? std::string_view() : campi.substr(e + 1);
    const size_t uguale = campo.find('=');
    if (uguale == std::string_view::npos) continue;
    const std::string nome = WAscii::Minuscolo(WUrl::Decodifica(campo.substr(0, uguale)));
    const std::string_view valore = campo.substr(uguale + 1);
    if (nome == "to") {
      AggiungiIndirizzi(r.A, valore);
    } else if (nome == "cc") {
      AggiungiIndirizzi(r.Cc, valore);
    } else if (nome == "bcc") {
      AggiungiIndirizzi(r.Ccn, valore);
    } else if (nome == "subject" && !oggetto) {
      // The flag, not an empty Oggetto, marks the subject as taken: with "subject=&subject=x" it
      // stays empty. Addresses instead add up over repeated fields.
      r.Oggetto = veltestiposta::InUnaRiga(WUrl::Decodifica(valore));
      oggetto = true;
    } else if (nome == "body" && !corpo) {
      r.Testo = Corpo(valore);
      corpo = true;
    }
  }
  return r;
}
