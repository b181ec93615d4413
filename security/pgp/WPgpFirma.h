#pragma once
// One version 4 OpenPGP signature packet (RFC 4880 section 5.2): reading with the subpackets the
// engine uses, the digest over the signed data and the trailer, verification against a key material,
// and creation (SHA-256, or the wider hash an ECDSA curve needs; creation time and issuer fingerprint first, issuer key id unhashed).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "security/pgp/WPgpChiaveMateriale.h"
#include "security/pgp/WPgpFlusso.h"

class WPgpHashCtx;

class WPgpFirma {
 public:
  // What a signature covers: raw document bytes, a key, a key and a user id, or a key and a subkey.
  struct DatiDaHashare {
    std::optional<std::span<const uint8_t>> Grezzi;
    const WPgpChiaveMateriale* Chiave = nullptr;
    std::optional<std::span<const uint8_t>> Identita;
    const WPgpChiaveMateriale* Sottochiave = nullptr;
    void Aggiungi(WPgpHashCtx& h) const;
  };
  static DatiDaHashare DatiGrezzi(std::span<const uint8_t> dati) { return {dati, nullptr, std::nullopt, nullptr}; }
  static DatiDaHashare DatiChiave(const WPgpChiaveMateriale& k) { return {std::nullopt, &k, std::nullopt, nullptr}; }
  static DatiDaHashare DatiIdentita(const WPgpChiaveMateriale& k, std::span<const uint8_t> id) {
    return {std::nullopt, &k, id, nullptr};
  }
  static DatiDaHashare DatiSottochiave(const WPgpChiaveMateriale& k, const WPgpChiaveMateriale& s) {
    return {std::nullopt, &k, std::nullopt, &s};
  }

  // A signature from a packet body: "firma OpenPGP versione N non gestita"; short bodies and time
  // subpackets shorter than four octets throw the range error.
  static WPgpFirma Leggi(std::span<const uint8_t> corpo);
  // The digest over the data and the version 4 trailer ("impronta non gestita (N)").
  WPgpByte Impronta(const DatiDaHashare& dati) const;
  // True when valid for the material. An unknown hash gives false; failures inside the material's
  // verification pass through.
  bool Verifica(const WPgpChiaveMateriale& chiave, const DatiDaHashare& dati) const;
  // The body of a new signature packet: creation time and issuer fingerprint, then `sottopacchetti`
  // (type, data) in order, hashed; issuer key id unhashed; the material's HashFirma().
  static WPgpByte Crea(uint8_t tipo, const WPgpChiaveMateriale& chiave, const DatiDaHashare& dati, uint32_t tempo,
                       const std::vector<std::pair<uint8_t, WPgpByte>>& sottopacchetti = {},
                       const std::vector<std::pair<uint8_t, WPgpByte>>& nonHashati = {});

  uint8_t Tipo = 0;
  uint8_t Algoritmo = 0;
  uint8_t Hash = 0;
  WPgpByte Hashati;
  WPgpByte NonHashati;
  uint8_t Controllo[2] = {0, 0};
  std::vector<WPgpByte> Valori;
  std::optional<uint32_t> Creata;
  std::optional<uint32_t> ScadenzaFirma;
  std::optional<uint32_t> ScadenzaChiave;
  bool IdentitaPrimaria = false;
  std::optional<uint8_t> Usi;
  std::optional<uint64_t> IdEmittente;
  std::optional<WPgpByte> ImprontaEmittente;
  // Embedded signatures (subpacket 32, either area): the bodies of primary-key back-signatures.
  std::vector<WPgpByte> Incorporate;

 private:
  void LeggiSottopacchetti(std::span<const uint8_t> area, bool hashata);
};
