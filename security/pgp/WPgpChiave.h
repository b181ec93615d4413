#pragma once
// One OpenPGP transferable key (RFC 4880 section 11.1): a primary key, its user ids, its subkeys and
// the signatures that bind them. Reading checks the self-signatures and keeps only what they
// validate; the key then chooses the material to encrypt to or sign with at a time, finds materials
// by key id, unlocks the secret materials, exports (public, secret, secret re-protected) and creates
// new Ed25519 keys with a Curve25519 encryption subkey.
//
// Hardening beyond the plain reading rules:
// - a subkey counts for signing only when its binding carries a valid primary-key back-signature
//   (an embedded 0x19 signature made by the subkey); without one the binding still holds for
//   encryption;
// - SHA-1 self-signatures count only when made before WPgpChiave::kLimiteSha1 (2023-02-01 UTC).
//
// Times are Unix seconds (UTC).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/pgp/WPgpChiaveMateriale.h"
#include "security/pgp/WPgpFlusso.h"

class WPgpFirma;

class WPgpChiave {
 public:
  using Materiale = std::shared_ptr<WPgpChiaveMateriale>;

  // SHA-1 self-signatures made at or after this time (2023-02-01T00:00:00Z) count for nothing.
  static constexpr int64_t kLimiteSha1 = 1675209600;

  // Every key in the data (binary or armoured), in order. Packet and armour failures end the
  // reading; an unreadable primary or subkey packet is skipped.
  static std::vector<std::shared_ptr<WPgpChiave>> Leggi(std::span<const uint8_t> dati);

  // The material to encrypt to / sign with at `tempo` (now when absent), or null.
  Materiale PerCifrare(std::optional<int64_t> tempo = std::nullopt) const;
  Materiale PerFirmare(std::optional<int64_t> tempo = std::nullopt) const;
  // Whether a material of this key is usable at that time.
  bool Valida(const WPgpChiaveMateriale& m, int64_t tempo) const;
  // The primary or the first bound subkey with that key id, or null.
  Materiale ConId(uint64_t id) const;
  // The primary or the first bound subkey with that fingerprint, or null.
  Materiale ConImpronta(std::span<const uint8_t> impronta) const;
  // The subkey with that fingerprint (when given) or key id that was bound to this key and then
  // revoked by it, or null.
  Materiale SottochiaveRevocata(std::optional<std::span<const uint8_t>> impronta, uint64_t id) const;
  // Unlocks every secret material; true only when all unlock (true when there is none).
  bool Sblocca(std::string_view passphrase);
  // The materials with a usable secret, primary first.
  std::vector<Materiale> Segrete() const;
  // Key flags recorded for a material of this key, if any.
  std::optional<uint8_t> UsiDi(const WPgpChiaveMateriale& m) const;

  std::string EsportaPubblica() const;
  std::string EsportaSegreta() const;
  // "chiave bloccata: serve la passphrase attuale" when a secret material is locked.
  std::string EsportaSegretaCon(std::string_view passphrase) const;

  // A new key: Ed25519 primary (certify, sign) and Curve25519 subkey (encrypt); `validita` in
  // seconds (none: no expiry).
  static std::shared_ptr<WPgpChiave> Crea(std::string_view nome, std::string_view indirizzo,
                                          std::string_view passphrase, std::optional<int64_t> tempo = std::nullopt,
                                          std::optional<int64_t> validita = std::nullopt);

  bool Segreta() const;
  // The addresses of the user ids, in order, each once.
  std::vector<std::string> Email() const;
  // The address of one user id ("" when it has none), trimmed and lower-cased.
  static std::string EmailDi(std::string_view identita);
  // The primary fingerprint as upper-case hexadecimal.
  std::string ImprontaEsadecimale() const;

  Materiale Primaria;
  std::vector<std::string> Identita;
  std::vector<Materiale> Sottochiavi;
  std::map<const WPgpChiaveMateriale*, uint8_t> Usi;
  std::map<const WPgpChiaveMateriale*, std::optional<int64_t>> ScadenzeSottochiavi;
  std::vector<WPgpPacchetto> Pacchetti;
  bool Revocata = false;
  std::optional<int64_t> Scadenza;

 private:
  // Creation time of the self-signature that decided `Scadenza`, and of the binding that decided
  // each subkey's expiry: a newer one replaces it (an expiry moved or taken away), an older one
  // met later in the data does not bring it back.
  std::optional<uint32_t> creataScadenza_;
  // Per subkey, the newest valid binding and the newest valid revocation; the subkeys revoked
  // and not bound again since.
  std::map<const WPgpChiaveMateriale*, uint32_t> legami_;
  std::map<const WPgpChiaveMateriale*, uint32_t> revoche_;
  std::vector<Materiale> revocate_;
  std::map<const WPgpChiaveMateriale*, uint32_t> creataScadenzeSottochiavi_;

  static void LeggiBinario(std::span<const uint8_t> dati, std::vector<std::shared_ptr<WPgpChiave>>& out);
  void Rilega(const Materiale& sotto);
  void ApplicaFirma(const WPgpPacchetto& p, const std::optional<WPgpByte>& idCorrente, const Materiale& sottoCorrente);
};
