#pragma once
// Symmetric building blocks of the OpenPGP engine, all on OpenSSL primitives: the table of symmetric
// and hash algorithms, CFB without resynchronisation, string-to-key derivation, the S2K count octet
// and the AES key wrap of RFC 3394.

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "security/pgp/WPgpFlusso.h"

struct WPgpCifra {
  // Key octets of an OpenPGP symmetric algorithm (2 Triple DES, 7/8/9 AES-128/192/256); others
  // throw "cifrario non gestito (<n>)".
  static size_t LunghezzaChiave(uint8_t algoritmo);
  // Block octets (8 for Triple DES, else 16); same failure.
  static size_t Blocco(uint8_t algoritmo);
  // The CFB cipher of OpenSSL for the algorithm (full-block feedback, no resynchronisation).
  static const EVP_CIPHER* Cfb(uint8_t algoritmo);
  // CFB decryption or encryption with the given key and IV; the output has the input's length.
  static WPgpByte CfbDecifra(uint8_t algoritmo, std::span<const uint8_t> chiave, std::span<const uint8_t> iv,
                             std::span<const uint8_t> dati);
  static WPgpByte CfbCifra(uint8_t algoritmo, std::span<const uint8_t> chiave, std::span<const uint8_t> iv,
                           std::span<const uint8_t> dati);
  // CFB encryption in place.
  static void CfbCifraSulPosto(uint8_t algoritmo, std::span<const uint8_t> chiave, std::span<const uint8_t> iv,
                               std::span<uint8_t> dati);
  // The OpenSSL digest of an OpenPGP hash id (2 SHA-1, 8/9/10 SHA-256/384/512, 11 SHA-224);
  // others throw "impronta non gestita (<n>)".
  static const EVP_MD* Hash(uint8_t hash);
  // The platform name of the hash ("SHA1", "SHA256", ...).
  static const char* NomeHash(uint8_t hash);
  // `lunghezza` octets of key from the passphrase (types 0 simple, 1 salted, 3 iterated and salted).
  static WPgpByte S2k(uint8_t tipo, uint8_t hash, std::span<const uint8_t> sale, int64_t conteggio,
                      std::string_view passphrase, size_t lunghezza);
  // The count of an S2K count octet: (16 + (c & 15)) << ((c >> 4) + 6).
  static int64_t Conteggio(uint8_t c);
  // AES key wrap (RFC 3394) of data whose length is a multiple of 8, under a 16/24/32-octet KEK.
  static WPgpByte Avvolgi(std::span<const uint8_t> kek, std::span<const uint8_t> dati);
  // Unwrap; "chiave avvolta non valida" for a bad length, "chiave di sessione non corrispondente
  // (chiave privata sbagliata?)" when the integrity value does not match.
  static WPgpByte Svolgi(std::span<const uint8_t> kek, std::span<const uint8_t> avvolta);
  // One digest in a single call.
  static WPgpByte Digest(uint8_t hash, std::span<const uint8_t> dati);
  // Overwrites the octets with zeros (not optimised away).
  static void Azzera(WPgpByte& b);
};

// A digest context of an OpenPGP hash id that feeds in pieces.
class WPgpHashCtx {
 public:
  explicit WPgpHashCtx(uint8_t hash);
  ~WPgpHashCtx();
  WPgpHashCtx(const WPgpHashCtx&) = delete;
  WPgpHashCtx& operator=(const WPgpHashCtx&) = delete;
  void Aggiungi(std::span<const uint8_t> dati);
  void Aggiungi(uint8_t b) { Aggiungi(std::span<const uint8_t>(&b, 1)); }
  WPgpByte Fine();

 private:
  EVP_MD_CTX* ctx_;
};
