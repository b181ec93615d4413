/*
 * Encodes and checks base64 around OpenSSL's block functions, and uses the encoder to pack a user
 * name and an access token into one sign-in string.
 */
#include "mail/protocols/net/WXOAuth2.h"

#include <openssl/evp.h>

std::string CodificaBase64(std::span<const uint8_t> dati) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string r(4 * ((dati.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), dati.data(), static_cast<int>(dati.size()));
  r.resize(static_cast<size_t>(n));
  return r;
}

std::optional<std::vector<uint8_t>> DecodificaBase64(std::string_view testo) {
  if (testo.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < testo.size(); ++i) {
    char c = testo[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding may stand only in the last two places, and nothing but "=" may follow it.
    if (c == '=') ok = i + 2 >= testo.size() && (i + 1 == testo.size() || testo[i + 1] == '=');
    if (!ok) return std::nullopt;
  }
  std::vector<uint8_t> r(3 * (testo.size() / 4));
  int n = EVP_DecodeBlock(r.data(), reinterpret_cast<const unsigned char*>(testo.data()), static_cast<int>(testo.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!testo.empty() && testo.back() == '=') ++pad;
  if (testo.size() > 1 && testo[testo.size() - 2] == '=') ++pad;
  // OpenSSL counts padding as decoded zero bytes: "QQ==" gives n = 3 and pad = 2, so one byte
  // remains.
  r.resize(static_cast<size_t>(n) - pad);
  return r;
}

std::string XOAuth2(std::string_view utente, std::string_view tokenAccesso) {
  std::string s = "user=";
  s += utente;
  s += '\x01';
  s += "auth=Bearer ";
  s += tokenAccesso;
  s += "\x01\x01";
  return CodificaBase64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
