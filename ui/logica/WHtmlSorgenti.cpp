/*
 * Decides by its prefix where the bytes of an image source come from, and keeps count of what a
 * document's images may cost to decode. The two parts share no state: Byte is a plain function,
 * while Ammetti books into the counters of its budget object.
 */
#include "ui/logica/WHtmlSorgenti.h"

#include "foundation/base/WBase64.h"
#include "render/html/WHtmlParser.h"

namespace {

// Only the letters of s are lowered, so prefisso must be given in lower case.
bool WHtmlSorgentiInizia(std::string_view s, std::string_view prefisso) {
  if (s.size() < prefisso.size()) return false;
  for (size_t i = 0; i < prefisso.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefisso[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> WHtmlSorgenti::Byte(std::string_view sorgente, bool remoteConsentite,
                                               const WDatiImmagine& dati) {
  if (sorgente.size() >= 4 && WHtmlSorgentiInizia(sorgente, "cid:")) {
    if (!dati) return std::nullopt;
    return dati(sorgente);
  }
  if (sorgente.size() >= 11 && WHtmlSorgentiInizia(sorgente, "data:image/")) {
    const size_t virgola = sorgente.find(',');
    if (virgola == std::string_view::npos || virgola < 1) return std::nullopt;
    const std::string_view testa = sorgente.substr(0, virgola);
    // The length goes first because size() - 7 would wrap around on a shorter header.
    if (testa.size() <= 6 || !WHtmlSorgentiInizia(testa.substr(testa.size() - 7), ";base64")) return std::nullopt;
    // Blanks inside the payload (folded lines of a message) are not part of it.
    std::string carico;
    for (char c : sorgente.substr(virgola + 1))
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') carico += c;
    return DecodificaBase64(carico);
  }
  if (remoteConsentite && dati && WHtmlParser::Remota(sorgente)) return dati(sorgente);
  return std::nullopt;
}

WBudgetImmagini::Esito WBudgetImmagini::Ammetti(int64_t larghezza, int64_t altezza, int64_t byte) {
  if (larghezza <= 0 || altezza <= 0 || byte < 0) return Esito::Enorme;
  // Dividing avoids overflow in the product below: at a height of 5,000 the widest image allowed
  // is 5,000.
  if (larghezza > PixelImmagine / altezza) return Esito::Enorme;
  const int64_t pixel = larghezza * altezza;
  if (pixel > PixelImmagine) return Esito::Enorme;
  // A refused image books nothing, so a smaller one after it can still fit.
  if (pixel > Pixel - pixelUsati_ || byte > Byte - byteUsati_) return Esito::OltreBudget;
  pixelUsati_ += pixel;
  byteUsati_ += byte;
  return Esito::Ammessa;
}
