#pragma once
// S/MIME (RFC 8551) over whole RFC 5322 messages held as bytes: Apri peels up to four protection
// layers (multipart/signed, application/pkcs7-mime signed or enveloped data) and rebuilds the message
// without them; Proteggi signs and then encrypts a message about to be sent. The outer header block
// of a message stays in clear outside every layer. The byte helpers Dividi, Riassembla, Crlf and
// Concatena are shared with the PGP/MIME layer. Stateless; any thread.
//
// Beyond the plain rules: a message with more protection layers than Apri peels is reported in
// Errore, and decrypted content (CBC, which carries no integrity protection) is marked SenzaIntegrita.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/model/WMimeHeaders.h"
#include "security/smime/WCms.h"

// The outcome of Apri.
struct WSmimeEsito {
  std::string Eml;  // the rebuilt message, or the message as it stood before the failing layer
  bool Cifrato = false;
  bool Decifrato = false;
  std::optional<WCmsFirma> Firma;  // the last signature verified
  std::optional<std::string> Errore;
  // The decrypted content came from a cipher mode without integrity protection (CBC): a change by
  // someone in the path would not be noticed.
  bool SenzaIntegrita = false;
  bool Protetto() const noexcept { return Cifrato || Firma.has_value(); }
  bool operator==(const WSmimeEsito&) const = default;
};

// The three pieces of a message as Dividi gives them.
struct WSmimeParti {
  std::string Esterne;    // outer header lines, each ended by CR LF
  std::string Contenuto;  // Content-* header lines, each ended by CR LF
  std::string Corpo;      // the body bytes, unchanged
};

struct WSmime {
  // Layers Apri peels at most.
  static constexpr int LivelliMassimi = 4;
  static constexpr std::string_view kTroppiLivelli =
      "il messaggio ha più di quattro livelli di protezione: quelli interni non sono stati aperti";

  // (lower-case media type, parameters) of the top-level Content-Type; only the header block is read.
  static std::pair<std::string, WMimeParametri> Tipo(std::string_view messaggio);
  [[nodiscard]] static bool Protetta(std::string_view messaggio);
  static bool Firmata(std::string_view tipo, const WMimeParametri& parametri);
  static bool Pkcs7(std::string_view tipo);

  // `certificati`: own certificates with private keys; `quando`: instant (UTC ticks) for judging
  // chains, the current time when nothing; `autorita`: extra trusted authorities.
  static WSmimeEsito Apri(std::string_view messaggio, const WCertificatiX509& certificati,
                          std::optional<int64_t> quando, const WCertificatiX509& autorita);
  // `certificato`: own certificate to sign with, or null; `catena`: the other certificates of its
  // file, may be null; `destinatari`: certificates to encrypt to, or null.
  static std::string Proteggi(std::string_view messaggio, const WCertificatoX509* certificato,
                              const WCertificatiX509* catena, const WCertificatiX509* destinatari);

  static WSmimeParti Dividi(std::string_view messaggio);
  static std::string Riassembla(std::string_view messaggio, std::string_view entita);
  static std::string Crlf(std::string_view byte);
  static std::string Concatena(std::span<const std::string_view> pezzi);
  // Base64 in lines of 76 characters separated by CR LF (no final line end).
  static std::string Base64Righe(std::span<const uint8_t> dati);
  // Text as ASCII: every byte outside ASCII becomes '?'.
  static std::string Ascii(std::string_view testo);
  // A new boundary: `prefisso` followed by 32 random lower-case hexadecimal digits.
  static std::string Confine(std::string_view prefisso);
};
