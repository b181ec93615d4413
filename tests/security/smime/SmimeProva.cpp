/*
 * Builds X.509 certificates in memory and signs them, so that tests need no certificate files.
 * Crea takes a key from a small pool, fills in serial, validity, names and extensions, then signs
 * with the issuer's private key or, without an issuer, with its own. An issuer must therefore
 * exist first and carry its private key, so chains are built from the root down. The pool is the
 * only shared state and is guarded by a mutex.
 */
#include "tests/security/smime/SmimeProva.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace smimeprova {

namespace {

EVP_PKEY* ProvaNuovaChiave(const std::string& tipo) {
  // The bit count is read through variadic arguments as a size_t, so a plain int here would be
  // undefined behaviour.
  if (tipo == "rsa2048") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (tipo == "p256") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (tipo == "p384") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  throw std::runtime_error("tipo di chiave sconosciuto: " + tipo);
}

// Keys are pooled per type: a few are enough and generation under the sanitizers is slow.
EVP_PKEY* ProvaChiave(const std::string& tipo) {
  struct Pool {
    std::mutex m;
    std::map<std::string, std::vector<EVP_PKEY*>> chiavi;
    std::map<std::string, size_t> prossimo;
    ~Pool() {
      for (auto& [t, v] : chiavi) {
        for (EVP_PKEY* k : v) EVP_PKEY_free(k);
      }
    }
  };
  static Pool pool;
  std::lock_guard<std::mutex> g(pool.m);
  auto& v = pool.chiavi[tipo];
  size_t& i = pool.prossimo[tipo];
  // The first three calls for a type create keys; later ones rotate. Calls four to seven return
  // keys 0, 1, 2 and 0, so certificates can share a key.
  if (v.size() < 3) {
    v.push_back(ProvaNuovaChiave(tipo));
    return v.back();
  }
  return v[i++ % v.size()];
}

void ProvaEstensione(X509* x, X509* emittente, int nid, const char* valore) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets "hash" find the subject's public key and "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, emittente, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valore);
  if (!e) throw std::runtime_error("estensione non valida");
  // X509_add_ext stores a copy, so the extension is freed here.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

}  // namespace

int64_t Adesso() { return static_cast<int64_t>(std::time(nullptr)); }

WCertificatoX509 Crea(const Opzioni& o) {
  EVP_PKEY* k = ProvaChiave(o.Chiave);
  X509* x = X509_new();
  // Version numbers count from zero: 2 means v3, which extensions require.
  X509_set_version(x, 2);
  long seriale = o.Seriale;
  if (seriale == 0) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&seriale), sizeof seriale);
    // Keeps the random serial positive and within 31 bits; the next line sets a bit so that it
    // cannot be zero. A random 5 becomes 0x1005.
    seriale &= 0x7FFFFFFFL;
    seriale |= 0x1000;
  }
  ASN1_INTEGER_set(X509_get_serialNumber(x), seriale);
  const int64_t adesso = Adesso();
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(o.Inizio ? o.Inizio : adesso - 86400));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(o.Fine ? o.Fine : adesso + 365 * 86400));
  X509_set_pubkey(x, k);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.Nome.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velastro prove"), -1, -1,
                             0);
  if (!o.EmailSoggetto.empty()) {
    X509_NAME_add_entry_by_NID(n, NID_pkcs9_emailAddress, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(o.EmailSoggetto.c_str()), -1, -1, 0);
  }
  // A self-signed certificate is its own issuer, so its subject must be complete before the name
  // is copied.
  X509* emittente = o.Emittente ? o.Emittente->X() : x;
  X509_set_issuer_name(x, X509_get_subject_name(emittente));
  if (o.Autorita) {
    ProvaEstensione(x, emittente, NID_basic_constraints, "critical,CA:TRUE");
    ProvaEstensione(x, emittente, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    ProvaEstensione(x, emittente, NID_basic_constraints, "CA:FALSE");
    ProvaEstensione(x, emittente, NID_ext_key_usage, "emailProtection");
  }
  if (o.Ski) ProvaEstensione(x, emittente, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's key identifier, so it is requested only when there is one.
  if (o.Emittente && o.Emittente->Ski()) ProvaEstensione(x, emittente, NID_authority_key_identifier, "keyid");
  if (!o.Email.empty()) ProvaEstensione(x, emittente, NID_subject_alt_name, ("email:" + o.Email).c_str());
  EVP_PKEY* firmatario = o.Emittente ? o.Emittente->ChiavePrivata() : k;
  // Signing comes last because the signature covers all the fields set above.
  if (!X509_sign(x, firmatario, EVP_sha256())) throw std::runtime_error("firma del certificato non riuscita");
  WCertificatoX509 c(x, k);
  X509_free(x);
  return c;
}

}  // namespace smimeprova
