#pragma once
// OpenPGP messages: opening (decryption with the user's secret keys, decompression, literal data and
// the signature carried inside), detached and cleartext signature checks, encryption (AES-256 in a
// version 1 integrity-protected packet, optionally signed with a one-pass SHA-256 signature) and
// detached signatures.
//
// Outcomes that concern the message (it cannot be decrypted, a signature is bad or unknown) come back
// inside the result records; only programming errors throw out of Apri, Verifica and
// VerificaInChiaro. Cifra and FirmaStaccata throw WPgpException.
//
// Hardening beyond the plain rules: every failure to recover the plaintext of an integrity-protected
// packet (a session key that does not decrypt, a wrong session key, a modification detection code
// that does not match) gives one and the same message, and the whole packet is always decrypted and
// checked; SHA-1 document signatures are reported as not valid.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/pgp/WPgpChiave.h"
#include "security/pgp/WPgpFlusso.h"

// The check of one signature.
struct WPgpVerifica {
  bool Valida = false;
  std::optional<std::string> Problema;
  std::shared_ptr<WPgpChiave> Chiave;  // the signer's key when found
  uint64_t IdEmittente = 0;
  std::optional<int64_t> Quando;  // signature creation time, Unix seconds
  bool operator==(const WPgpVerifica&) const = default;
};

// The result of opening a message.
struct WPgpEsito {
  WPgpByte Dati;
  bool Cifrato = false;
  bool Decifrato = false;
  std::optional<WPgpVerifica> Firma;
  std::optional<std::string> Errore;
  bool operator==(const WPgpEsito&) const = default;
};

// Limits of the opening, against hostile input.
struct WPgpLimiti {
  size_t MaxDecompresso = size_t{512} << 20;  // octets of one decompressed packet
  int MaxAnnidamento = 8;                     // nested compressed packets
  int MaxTentativi = 16;                      // session keys tried on the data (each a full decryption)
};

using WPgpChiavi = std::vector<std::shared_ptr<WPgpChiave>>;

struct WPgp {
  // The uniform text of a protected packet whose plaintext could not be recovered.
  static constexpr std::string_view kNonDecifrabile =
      "il messaggio non si decifra: è stato alterato o la chiave di sessione è sbagliata";

  // Opens a binary message with the decryption keys `mie` and the verification keys `note`.
  static WPgpEsito Apri(std::span<const uint8_t> dati, const WPgpChiavi& mie, const WPgpChiavi& note,
                        const WPgpLimiti& limiti = {});
  // Checks a document signature (packet, bare body or armour) over the content.
  static WPgpVerifica Verifica(std::span<const uint8_t> contenuto, std::span<const uint8_t> firma,
                               const WPgpChiavi& chiavi);
  // Checks a cleartext-signed text as WPgpArmatura::InChiaro gives it.
  static WPgpVerifica VerificaInChiaro(std::string_view testo, std::span<const uint8_t> firma,
                                       const WPgpChiavi& chiavi);
  // The binary encrypted message for the recipients, signed with `firmatario` when given.
  static WPgpByte Cifra(std::span<const uint8_t> dati, const WPgpChiavi& destinatari,
                        const std::shared_ptr<WPgpChiave>& firmatario, std::optional<int64_t> tempo = std::nullopt);
  // One binary signature packet (type 0x00, SHA-256) over the data.
  static WPgpByte FirmaStaccata(std::span<const uint8_t> dati, const WPgpChiave& chiave,
                                std::optional<int64_t> tempo = std::nullopt);
  // The octets with CR LF line ends (a CR is added before every LF that lacks one).
  static WPgpByte Canonico(std::span<const uint8_t> dati);
  // The decompressed body of a compressed data packet (0 stored, 1 deflate, 2 zlib).
  static WPgpByte Decomprimi(std::span<const uint8_t> corpo, size_t massimo = size_t{512} << 20);
};
