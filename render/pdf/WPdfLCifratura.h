#pragma once
// The standard security handler (ISO 32000) for files whose user password is empty: the file key,
// the check that the empty password is the right one, and per-object decryption of strings and
// streams (RC4, AES-128, AES-256). No other password is ever tried. The primitives come from
// OpenSSL.

#include <cstdint>
#include <span>

#include "render/pdf/WPdfLValori.h"

class WPdfLDocumento;

class WPdfLCifratura {
 public:
  // Throws WPdfLException: "cifratura non standard", "cifratura senza /O", "cifratura senza /U",
  // "cifratura senza /UE", "cifratura AES-256 non valida", "PDF protetto da password".
  WPdfLCifratura(WPdfLDocumento& documento, const WPdfLDiz& encrypt, const WPdfLByte& id);

  WPdfLByte Stringa(std::span<const uint8_t> dati, int32_t numero, int32_t generazione) const;
  WPdfLByte Flusso(std::span<const uint8_t> dati, int32_t numero, int32_t generazione) const;

  int32_t Revisione() const { return r_; }
  const WPdfLByte& Chiave() const { return chiave_; }

  // RC4 under the key over the data.
  static WPdfLByte Rc4(std::span<const uint8_t> chiave, std::span<const uint8_t> dati);

 private:
  WPdfLByte Decifra(std::span<const uint8_t> dati, int32_t numero, int32_t generazione,
                    bool aes) const;
  void ChiaveAes256(WPdfLDocumento& documento, const WPdfLDiz& encrypt, const WPdfLByte& u);
  WPdfLByte Hash(std::span<const uint8_t> password, std::span<const uint8_t> sale) const;

  WPdfLByte chiave_;
  int32_t r_ = 0;
  bool aesFlussi_ = false, aesStringhe_ = false;
  bool identitaFlussi_ = false, identitaStringhe_ = false;
};
