#pragma once
// OpenPGP over whole messages: PGP/MIME (RFC 3156) encrypted and signed messages, inline armoured
// blocks in text/plain bodies, and the Autocrypt header. Apri peels up to four layers and rebuilds
// the message without them; Proteggi signs and encrypts, or only signs, a message about to be sent.
// Splitting and rebuilding use the S/MIME layer's byte helpers. Stateless; any thread.
//
// Beyond the plain rules:
// - an inline armoured message is decrypted only when it is the whole body (white space aside): a
//   block inside other text is left as it is with a warning, so that an old ciphertext pasted into a
//   new mail cannot be turned into a decryption oracle through the reply;
// - a message with more layers than Apri peels is reported in Errore.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/model/WMimeHeaders.h"
#include "security/pgp/WPgp.h"

struct WPgpMimeEsito {
  std::string Eml;
  bool Cifrato = false;
  bool Decifrato = false;
  std::optional<WPgpVerifica> Firma;
  std::optional<std::string> Errore;
  bool Protetto() const noexcept { return Cifrato || Firma.has_value(); }
  bool operator==(const WPgpMimeEsito&) const = default;
};

// What an Autocrypt header gives.
struct WAutocrypt {
  std::string Indirizzo;  // lower case
  std::shared_ptr<WPgpChiave> Chiave;
  bool Mutual = false;
};

struct WPgpMime {
  static constexpr int LivelliMassimi = 4;
  static constexpr std::string_view kTroppiLivelli =
      "il messaggio ha più di quattro livelli di protezione: quelli interni non sono stati aperti";
  static constexpr std::string_view kBloccoNelTesto =
      "il messaggio contiene un blocco cifrato in mezzo ad altro testo: non è stato decifrato";

  static std::pair<std::string, WMimeParametri> Tipo(std::string_view messaggio);
  static bool Protocollo(const WMimeParametri& parametri, std::string_view atteso);
  [[nodiscard]] static bool Protetta(std::string_view messaggio);
  // `mie`: own keys, unlocked; `note`: every known key, for verifying.
  static WPgpMimeEsito Apri(std::string_view messaggio, const WPgpChiavi& mie, const WPgpChiavi& note);
  static bool PareMime(std::string_view dati);
  static std::string Testo(std::string_view messaggio, std::string_view testo);
  // `chiave`: own key to sign with, or null; `destinatari`: keys to encrypt to, or null for signing
  // only; `copie`: outer header names to repeat inside the encrypted entity, or null.
  static std::string Proteggi(std::string_view messaggio, const std::shared_ptr<WPgpChiave>& chiave,
                              const WPgpChiavi* destinatari, const std::vector<std::string>* copie);
  static std::string Copie(std::string_view intestazioni, const std::vector<std::string>& nomi);
  // The complete header line, without its final CR LF.
  static std::string IntestazioneAutocrypt(std::string_view indirizzo, const WPgpChiave& chiave, bool mutual);
  [[nodiscard]] static std::optional<WAutocrypt> LeggiAutocrypt(std::optional<std::string_view> valore);
};
