#pragma once
// The user's S/MIME material: own certificates with their private keys (PKCS#12, kept in the secret
// store), correspondents' certificates and extra trusted authorities (DER files in the folders
// "corrispondenti" and "autorita" of the store's folder). One instance per program; the settings
// page imports, lists and deletes through it, the S/MIME layer gets own certificates to decrypt and
// sign with and correspondents' certificates to encrypt to. `Cambiati` is raised after every change.
//
// Beyond the plain rules:
// - the password typed for a PKCS#12 file is never stored: the key and its chain are re-protected in
//   a new PKCS#12 (AES-256, PBKDF2) under a random password, and that is what the secret store keeps;
// - a correspondent's certificate is remembered from signed mail only when its chain was trusted and
//   its address is the sender's, and never replaces a different certificate already kept for that
//   address (Ricorda reports it instead, for the user to decide);
// - PKCS#12 files protected with old algorithms (RC2, 3DES) are read through OpenSSL's legacy
//   provider in a library context of their own;
// - the cache is an immutable snapshot: a list handed out stays valid after the store drops it, and
//   the read-change-write updates of "personali.json" are serialised.
//
// Thread-safe: may be used from the interface thread and background jobs at once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordChiavi.h"
#include "security/smime/WCertificatoX509.h"
#include "security/stores/VelViste.h"

// What Ricorda did with a signer's certificate.
enum class VelRicordo {
  Nessuno,   // nothing to keep (no address, own, already kept, untrusted, not the sender's)
  Salvato,   // kept as the correspondent's certificate
  Diverso,   // another valid certificate is already kept for that address: not replaced
};

class VelCertificati {
 public:
  // An own certificate with its private key and the other certificates of its PKCS#12 file.
  struct Coppia {
    WCertificatoX509 Certificato;
    WCertificatiX509 Altri;
  };
  using ListaMiei = std::shared_ptr<const std::vector<Coppia>>;

  // `cartella`: "certificati" under the configuration folder. No file is touched.
  VelCertificati(std::filesystem::path cartella, IVelSegreti& segreti);
  ~VelCertificati();
  VelCertificati(const VelCertificati&) = delete;
  VelCertificati& operator=(const VelCertificati&) = delete;

  WEvento<> Cambiati;

  std::vector<VelCertificatoVista> Elenco(VelTipoCertificato tipo);
  static VelCertificatoVista Vista(const WCertificatoX509& c, VelTipoCertificato tipo);
  std::vector<VelVoceCertificato> LeggiPersonali() const;
  WCertificatiX509 Pubblici(VelTipoCertificato tipo) const;
  // The certificate's mail address in lower case: the first rfc822Name of its Subject Alternative
  // Names, else the subject's e-mail attribute; nothing when neither. A malformed SAN value throws
  // the DER reader's error.
  [[nodiscard]] static std::optional<std::string> Email(const WCertificatoX509& c);

  // Imports an own certificate; nothing on success, else the text to show.
  [[nodiscard]] std::optional<std::string> ImportaPersonale(const std::filesystem::path& percorso,
                                                            std::string_view password);
  // Imports a correspondent's certificate or an extra authority; nothing on success, else the text.
  [[nodiscard]] std::optional<std::string> ImportaPubblico(const std::filesystem::path& percorso,
                                                           VelTipoCertificato tipo);
  void Salva(const WCertificatoX509& c, VelTipoCertificato tipo);
  // Keeps the signer's certificate of a valid incoming signature. `mittente`: the From address;
  // `attendibile`: the chain was built to a trusted authority.
  VelRicordo Ricorda(const WCertificatoX509& c, std::string_view mittente, bool attendibile);
  void Elimina(std::string_view impronta);

  ListaMiei Miei();
  [[nodiscard]] std::optional<Coppia> MioPer(std::string_view indirizzo);
  [[nodiscard]] std::optional<WCertificatoX509> Di(std::string_view indirizzo);
  bool HaCertificatoDi(std::string_view indirizzo) { return Di(indirizzo).has_value(); }

  void Svuota();
  void Dispose();

  // Reads a PKCS#12 file: the certificate with the private key and the others, in file order.
  // Throws WDatiNonValidi for a wrong password or a file that is not PKCS#12.
  static Coppia CaricaPkcs12(std::string_view byte, std::string_view password);

 private:
  std::filesystem::path Personali() const { return cartella_ / "personali.json"; }
  std::filesystem::path Cartella(VelTipoCertificato tipo) const;
  void CreaCartella(const std::filesystem::path& p) const;

  std::filesystem::path cartella_;
  IVelSegreti& segreti_;
  std::mutex cache_;
  ListaMiei miei_;
  std::mutex scrittura_;  // serialises the read-change-write updates of the files
};
