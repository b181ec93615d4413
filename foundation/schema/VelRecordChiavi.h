#pragma once
// What the S/MIME certificate store and the OpenPGP key ring keep in JSON: "certificati/personali.json"
// (the index of the user's own certificates), "openpgp/proprie.json" (fingerprints of the own
// OpenPGP keys), one origin file "openpgp/<fingerprint>.json" per stored public key, and the
// secret-store values "smime-<thumbprint>" and "pgp-<fingerprint>", each the JSON text of an array of
// exactly two texts: the key material and the password or passphrase that unlocks it. The stores own
// the behaviour (and the secret store itself); this is the stored form.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"

enum class VelOrigineChiave : int32_t { Propria = 0, Importata = 1, Autocrypt = 2 };

// One own certificate (the store's VelCertificati::Voce): thumbprint (40 upper-case hex digits),
// e-mail address in lower case, subject's and issuer's simple names, end of validity in local time.
// Built whole; a missing key reads as none (texts) or 0001-01-01T00:00:00 (the date).
struct VelVoceCertificato {
  std::optional<std::string> Impronta;
  std::optional<std::string> Email;
  std::optional<std::string> Nome;
  std::optional<std::string> Emittente;
  WDataOra Scadenza;
  bool operator==(const VelVoceCertificato&) const = default;
};

// How a stored public key came into the key ring, and when (local time) (the ring's
// VelChiaviPgp::Origine).
struct VelOrigineChiavePgp {
  VelOrigineChiave Tipo = VelOrigineChiave::Propria;
  WDataOra Quando;
  bool operator==(const VelOrigineChiavePgp&) const = default;
};

struct VelFileChiavi {
  // "personali.json": the rows in their order. A missing file, a null root and a file that is not
  // valid for this form all give no rows; nothing is logged.
  static std::vector<VelVoceCertificato> LeggiPersonali(const std::filesystem::path& percorso);
  static void ScriviPersonali(const std::filesystem::path& percorso, const std::vector<VelVoceCertificato>& righe);
  // "proprie.json": the fingerprints in their order, with the same fallbacks.
  static std::vector<std::string> LeggiProprie(const std::filesystem::path& percorso);
  static void ScriviProprie(const std::filesystem::path& percorso, const std::vector<std::string>& impronte);
  // An origin file. Missing, null or not valid: origin Importata at the current local time (nothing
  // is written then).
  static VelOrigineChiavePgp LeggiOrigine(const std::filesystem::path& percorso);
  static void ScriviOrigine(const std::filesystem::path& percorso, const VelOrigineChiavePgp& origine);
};

// The value of an "smime-" or "pgp-" secret.
struct VelValoreSegreto {
  std::string Materiale;  // PKCS#12 bytes in standard base64 on one line, or an armoured secret key
  std::string Password;   // what unlocks the material ("" when the stored value holds null)

  // The JSON text given to the secret store: an indented array of the two texts.
  static std::string Scrivi(std::string_view materiale, std::string_view password);
  // A PKCS#12 file's bytes and its password, the bytes in standard base64 (RFC 4648) on one line.
  static std::string ScriviPkcs12(std::string_view byte, std::string_view password);
  // Reads a stored value. A value that is not an array of two texts (null, fewer elements, a
  // missing material) throws WDatiNonValidi; a null password reads as the empty text.
  static VelValoreSegreto Leggi(std::string_view testo);
  // The PKCS#12 bytes of Materiale; WDatiNonValidi when it is not standard base64.
  std::string BytePkcs12() const;

  static std::string Base64(std::string_view byte);
  // Strict standard base64 (padding required, no line breaks); nullopt when malformed.
  static std::optional<std::string> DaBase64(std::string_view testo);
};

template <>
struct VelEnum<VelOrigineChiave> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Propria", 0}, {"Importata", 1}, {"Autocrypt", 2}}};
};

template <>
struct VelDescrizione<VelVoceCertificato> {
  using R = VelVoceCertificato;
  static constexpr auto Campi = std::make_tuple(
      VelParametro("Impronta", &R::Impronta), VelParametro("Email", &R::Email), VelParametro("Nome", &R::Nome),
      VelParametro("Emittente", &R::Emittente), VelParametro("Scadenza", &R::Scadenza));
};
template <>
struct VelDescrizione<VelOrigineChiavePgp> {
  using R = VelOrigineChiavePgp;
  static constexpr auto Campi = std::make_tuple(VelParametro("Tipo", &R::Tipo), VelParametro("Quando", &R::Quando));
};
