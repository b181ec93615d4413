/*
 * Joins all the parts before encoding, because the base64 must cover the control bytes too.
 */
#include "net/conn/WXOAuth2.h"

#include "foundation/base/WBase64.h"

std::string XOAuth2(std::string_view utente, std::string_view tokenAccesso) {
  std::string s = "user=";
  s += utente;
  s += '\x01';
  s += "auth=Bearer ";
  s += tokenAccesso;
  s += "\x01\x01";
  return CodificaBase64(s);
}
