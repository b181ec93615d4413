#pragma once
// One version 4 OpenPGP key packet (primary key or subkey, public or secret): its public fields,
// fingerprint and key id, its secret part as stored and, once unlocked, its clear secret values. It
// does every public-key operation of the engine through OpenSSL: RSA, ECDSA and ECDH on the NIST
// curves, EdDSA and ECDH on Curve25519 (RFC 6637 key derivation and AES key wrap), key creation and
// the protected secret packet body.
//
// A material is shared (std::shared_ptr) between its key and the results that name it; only
// `Valori` changes after reading (Sblocca), so unlock a key before handing it to other threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "security/pgp/WPgpFlusso.h"

enum class WPgpAlgoritmo : uint8_t {
  Rsa = 1,
  RsaSoloCifra = 2,
  RsaSoloFirma = 3,
  Elgamal = 16,
  Dsa = 17,
  Ecdh = 18,
  Ecdsa = 19,
  EdDsa = 22,
  X25519 = 25,
  Ed25519 = 27,
};

// A session key as a PKESK packet carries it.
struct WPgpSessione {
  uint8_t Cifrario = 0;
  WPgpByte Chiave;
};

class WPgpChiaveMateriale {
 public:
  // Reads a key packet body (secret when `segreta`). Failures: "chiave OpenPGP versione N non
  // gestita", "algoritmo di chiave non gestito (N)", "chiave RSA oltre 16384 bit non gestita",
  // "protezione della chiave segreta non gestita (N)", "chiave segreta troncata", "passphrase
  // errata" (a clear key whose check does not match); a short body throws the range error.
  static std::shared_ptr<WPgpChiaveMateriale> Leggi(std::span<const uint8_t> corpo, bool segreta);
  // New material with a random secret: EdDsa (Ed25519) or Ecdh (Curve25519) only.
  static std::shared_ptr<WPgpChiaveMateriale> Nuova(WPgpAlgoritmo algoritmo, uint32_t creata);

  // Unlocks with the passphrase; true when unlocked afterwards. Never throws.
  bool Sblocca(std::string_view passphrase);
  bool Sbloccata() const { return Valori.has_value(); }
  bool PuoCifrare() const;
  bool PuoFirmare() const;
  // The 64-bit key id: the last 8 fingerprint octets, big-endian.
  uint64_t Id() const;

  // True when `valori` are a valid signature of the digest. Too few values throw the range error;
  // "curva non gestita" for ECDSA on another curve.
  bool VerificaImpronta(uint8_t hash, std::span<const uint8_t> digest, const std::vector<WPgpByte>& valori) const;
  // The hash this material signs with: SHA-256, or for ECDSA the hash as wide as the curve (SHA-384
  // on P-384, SHA-512 on P-521), which peers require.
  uint8_t HashFirma() const;
  // The signature values of the digest ("chiave segreta bloccata", "questa chiave non firma").
  std::vector<WPgpByte> FirmaImpronta(uint8_t hash, std::span<const uint8_t> digest) const;
  // The algorithm-specific PKESK fields for the session key ("questa chiave non cifra").
  WPgpByte CifraSessione(uint8_t cifrario, std::span<const uint8_t> chiave) const;
  // The session key from the PKESK fields ("chiave segreta bloccata", "questa chiave non decifra",
  // "chiave di sessione non decifrabile", "chiave di sessione non valida", "punto della curva non
  // valido").
  WPgpSessione DecifraSessione(std::span<const uint8_t> campi) const;
  // The body of a secret key packet, protected under the passphrase (clear when empty).
  WPgpByte CorpoSegreto(std::optional<std::string_view> passphrase) const;

  int32_t Versione = 4;
  uint32_t Creata = 0;
  WPgpAlgoritmo Algoritmo{};
  WPgpByte CorpoPubblico;
  WPgpByte Impronta;
  WPgpByte Modulo, Esponente;
  WPgpByte Curva;
  WPgpByte Punto;
  uint8_t HashKdf = 8, CifrarioKdf = 7;
  bool HaSegreto = false;
  uint8_t UsoS2k = 0;
  uint8_t CifrarioS2k = 0, TipoS2k = 0, HashS2k = 0;
  WPgpByte Sale;
  int64_t ConteggioS2k = 0;
  WPgpByte Iv;
  WPgpByte Segreto;
  std::optional<std::vector<WPgpByte>> Valori;

  ~WPgpChiaveMateriale();

 private:
  void LeggiSegreta(std::span<const uint8_t> corpo, size_t pos);
  // The values of clear secret data, checked with SHA-1 (`sha1`) or the two-octet sum.
  std::vector<WPgpByte> LeggiValori(std::span<const uint8_t> dati, bool sha1) const;
  const WPgpByte& Valore(size_t i) const;
  WPgpByte Kek(std::span<const uint8_t> z) const;
  void CalcolaImpronta();
};
