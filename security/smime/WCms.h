#pragma once
// Cryptographic Message Syntax (RFC 5652) for the S/MIME layer: verifying the first signer of a
// signed-data structure and judging its certificate chain, writing a detached SHA-256 signature,
// decrypting enveloped data with the user's own certificates and encrypting to recipient
// certificates (AES-256-CBC, RSA key transport). Structures are read as BER (WDerLettore) and written
// as DER (WDerScrittore); keys, ciphers, hashes and chain building are OpenSSL's. Stateless: every
// key, cipher and chain builder is made per call.
//
// Outcomes that concern the message (no signer, missing certificate, changed content, bad signature,
// untrusted chain) come back in WCmsFirma. Failures the user must see throw WCmsException with an
// Italian text; a malformed element inside the structure throws the reader's WDerException.
//
// Hardening beyond the plain rules: the chain is judged at the instant the caller gives or at the
// current time, never at the signing-time attribute (which the signer chooses; it is reported in
// Quando as information only), and every outcome notes that revocation is not checked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "security/smime/WCertificatoX509.h"
#include "security/smime/WDer.h"

// The error of the CMS service and of the S/MIME layer.
class WCmsException : public WErrore {
 public:
  explicit WCmsException(std::string messaggio) : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi) {}
  VEL_ERRORE("WCmsException", WCmsException)
};

// The outcome of verifying one signer.
struct WCmsFirma {
  bool Valida = false;
  std::optional<std::string> Problema;
  // Made with SHA-1 (the content digest, sha1WithRSA, ecdsa-with-SHA1, RSA-PSS over SHA-1): SHA-1
  // collisions can be made, so such a signature is never valid or trusted, whatever its maths.
  bool Sha1 = false;
  // Problema of a signature whose only fault is SHA-1.
  static constexpr std::string_view ProblemaSha1 = "firma fatta con SHA-1, che non protegge più dalle falsificazioni";
  std::optional<WCertificatoX509> Certificato;
  // The signing-time attribute: information only, the chain is not judged at it.
  std::optional<WDataOraOffset> Quando;
  bool Attendibile = false;
  std::optional<std::string> ProblemaCertificato;
  WCertificatiX509 CertificatiInclusi;
  // Revocation (CRL, OCSP) is never checked; kept in the outcome so that the verdict can say so.
  bool RevocaNonControllata = true;
  bool operator==(const WCmsFirma&) const = default;
};

// Verify's result: the outcome and the content that was verified.
struct WCmsVerifica {
  WCmsFirma Firma;
  WDerByte Contenuto;
};

// The judgement of one certificate chain.
struct WCmsCatena {
  std::optional<std::string> Problema;
  bool Attendibile = false;
  bool operator==(const WCmsCatena&) const = default;
};

struct WCmsEmittenteSeriale {
  WDerByte Emittente;  // the issuer Name's complete encoding
  WDerByte Seriale;    // the serial's content octets without leading zero octets
};

namespace WCmsOid {
inline constexpr std::string_view SignedData = "1.2.840.113549.1.7.2";
inline constexpr std::string_view EnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr std::string_view Data = "1.2.840.113549.1.7.1";
inline constexpr std::string_view ContentType = "1.2.840.113549.1.9.3";
inline constexpr std::string_view MessageDigest = "1.2.840.113549.1.9.4";
inline constexpr std::string_view SigningTime = "1.2.840.113549.1.9.5";
inline constexpr std::string_view SmimeCapabilities = "1.2.840.113549.1.9.15";
inline constexpr std::string_view Sha1 = "1.3.14.3.2.26";
inline constexpr std::string_view Sha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view Sha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr std::string_view Sha512 = "2.16.840.1.101.3.4.2.3";
inline constexpr std::string_view RsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr std::string_view RsaOaep = "1.2.840.113549.1.1.7";
inline constexpr std::string_view RsaPss = "1.2.840.113549.1.1.10";
inline constexpr std::string_view Sha1Rsa = "1.2.840.113549.1.1.5";
inline constexpr std::string_view Sha256Rsa = "1.2.840.113549.1.1.11";
inline constexpr std::string_view Sha384Rsa = "1.2.840.113549.1.1.12";
inline constexpr std::string_view Sha512Rsa = "1.2.840.113549.1.1.13";
inline constexpr std::string_view EcdsaSha1 = "1.2.840.10045.4.1";
inline constexpr std::string_view EcdsaSha256 = "1.2.840.10045.4.3.2";
inline constexpr std::string_view EcdsaSha384 = "1.2.840.10045.4.3.3";
inline constexpr std::string_view EcdsaSha512 = "1.2.840.10045.4.3.4";
inline constexpr std::string_view Aes128Cbc = "2.16.840.1.101.3.4.1.2";
inline constexpr std::string_view Aes192Cbc = "2.16.840.1.101.3.4.1.22";
inline constexpr std::string_view Aes256Cbc = "2.16.840.1.101.3.4.1.42";
inline constexpr std::string_view DesEde3Cbc = "1.2.840.113549.3.7";
}  // namespace WCmsOid

struct WCms {
  using Byte = std::span<const uint8_t>;

  // ----- signed data -----
  // Verifies the first signer of a signed-data ContentInfo. `contenuto`: the detached content, or
  // nothing for a structure that carries it. `quando`: the instant (UTC ticks) at which the chain is
  // judged, the current time when nothing. `autorita`: extra trusted authorities.
  static WCmsVerifica Verifica(Byte der, std::optional<Byte> contenuto, std::optional<int64_t> quando,
                               const WCertificatiX509& autorita);
  // One SignerInfo (the reader is positioned on its SEQUENCE, which is consumed).
  static WCmsFirma VerificaFirmatario(WDerLettore& firmatari, Byte contenuto, const WCertificatiX509& certificati,
                                      std::optional<int64_t> quando, const WCertificatiX509& autorita);
  // The signer's certificate from the complete encoding of a SignerIdentifier.
  static std::optional<WCertificatoX509> TrovaCertificato(Byte identificatore, const WCertificatiX509& certificati);
  static bool VerificaFirma(const WCertificatoX509& certificato, std::string_view algoritmo,
                            std::optional<Byte> parametri, std::string_view hash, Byte dati, Byte firma);
  static WCmsCatena ControllaCatena(const WCertificatoX509& certificato, const WCertificatiX509& inclusi,
                                    int64_t istante, const WCertificatiX509& autorita);
  // One chain build: the system's trust when `radici` is null, else exactly those roots.
  static WCmsCatena Catena(const WCertificatoX509& certificato, const WCertificatiX509& inclusi, int64_t istante,
                           const WCertificatiX509* radici);
  // A detached signed-data ContentInfo over `contenuto`; `quando` in Unix seconds (now when nothing).
  static WDerByte Firma(Byte contenuto, const WCertificatoX509& certificato, const WCertificatiX509* catena,
                        std::optional<int64_t> quando = std::nullopt);

  // ----- enveloped data -----
  static WDerByte Decifra(Byte der, const WCertificatiX509& certificati);
  static WDerByte Cifra(Byte contenuto, const WCertificatiX509& destinatari);

  // ----- shared routines -----
  // The ContentInfo's content-type OID, or nothing when the bytes do not begin with a SEQUENCE and OID.
  [[nodiscard]] static std::optional<std::string> Tipo(Byte der) noexcept;
  static WDerLettore ApriContentInfo(Byte der, std::string_view atteso);
  static std::string Hash(std::string_view oid);
  static WDerByte Calcola(std::string_view hash, Byte dati);
  static std::string HashPss(std::optional<Byte> parametri);
  // The OAEP hash name of RSAES-OAEP parameters.
  static std::string Oaep(std::optional<Byte> parametri);
  static std::optional<WCertificatoX509> CertificatoPerSki(const WCertificatiX509& certificati, Byte ski);
  static WCmsEmittenteSeriale EmittenteESeriale(WDerLettore& lettore);
  static std::optional<WCertificatoX509> CertificatoPerEmittente(const WCertificatiX509& certificati, Byte emittente,
                                                                 Byte seriale);
  static bool Uguale(const WCertificatoX509& certificato, Byte emittente, Byte seriale);
  static WDerByte SenzaZeri(Byte byte);
  static void IssuerAndSerial(WDerScrittore& w, const WCertificatoX509& certificato);
};
