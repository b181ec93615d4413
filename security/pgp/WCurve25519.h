#pragma once
// X25519 key agreement (RFC 7748), pure Ed25519 signatures (RFC 8032) and OCB-AES (RFC 7253), all
// computed by OpenSSL (constant-time implementations). The interface is the engine's own; the
// arithmetic is not written here.

#include <openssl/evp.h>

#include <optional>
#include <span>

#include "security/pgp/WPgpFlusso.h"

struct WCurve25519 {
  // The 32-octet little-endian u-coordinate of scalar times u. Both arguments must have 32 octets,
  // else WArgomentoNonValido "X25519: servono 32 byte". An all-zero result (a point of small order
  // given by the peer) is refused with WPgpException "punto X25519 non valido".
  static WPgpByte X25519(std::span<const uint8_t> scalare, std::span<const uint8_t> u);
  // The public key of a 32-octet private scalar (scalar times the base point 9).
  static WPgpByte X25519Pubblica(std::span<const uint8_t> scalare);
  // The 32-octet public key of a 32-octet seed.
  static WPgpByte Ed25519Pubblica(std::span<const uint8_t> seme);
  // The 64-octet signature R || S of the message.
  static WPgpByte Ed25519Firma(std::span<const uint8_t> seme, std::span<const uint8_t> messaggio);
  // True when the signature is valid; never throws.
  static bool Ed25519Verifica(std::span<const uint8_t> pubblica, std::span<const uint8_t> messaggio,
                              std::span<const uint8_t> firma) noexcept;
};

// One OCB-AES context with a 128-bit tag, for the chunks of one AEAD message.
class WOcb {
 public:
  // key of 16, 24 or 32 octets (else WArgomentoNonValido).
  explicit WOcb(std::span<const uint8_t> chiave);
  ~WOcb();
  WOcb(const WOcb&) = delete;
  WOcb& operator=(const WOcb&) = delete;
  // Data is the ciphertext followed by its 16-octet tag. The plaintext, or nullopt when the data is
  // shorter than 16 octets or the tag does not match. A nonce outside 1..15 octets throws
  // WArgomentoNonValido "OCB: nonce da 1 a 15 byte".
  std::optional<WPgpByte> Decifra(std::span<const uint8_t> nonce, std::span<const uint8_t> dati,
                                  std::span<const uint8_t> associati);
  // Ciphertext followed by the tag (used to make test data; the engine never writes OCB).
  WPgpByte Cifra(std::span<const uint8_t> nonce, std::span<const uint8_t> testo,
                 std::span<const uint8_t> associati);

 private:
  EVP_CIPHER_CTX* ctx_;
  const EVP_CIPHER* cifrario_;
  WPgpByte chiave_;
};
