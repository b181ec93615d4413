/*
 * Turns an OpenSSL certificate into plain C++ values: names, serial, fingerprint, e-mail address,
 * validity ticks and key type. Carica or the constructor fills the two shared pointers; the
 * accessors then read the same X509 object and return copies, so their results do not depend on
 * its lifetime, while ChiavePubblica returns a borrowed pointer. The anonymous helpers do the name
 * and time conversions for both subject and issuer. Apart from ChiavePubblica, the key type tests
 * and the comparison, the accessors hand x509_ to OpenSSL without a null test, so callers need a
 * loaded certificate first.
 */
#include "security/smime/WCertificatoX509.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace {

// The value of the name's entry at `indice` as UTF-8 ("" when missing or not convertible).
std::string CertVoce(X509_NAME* nome, int indice) {
  // The range test also absorbs the negative index that X509_NAME_get_index_by_NID returns when an
  // attribute is absent, which lets CertVocePer pass its result on unchecked.
  if (!nome || indice < 0 || indice >= X509_NAME_entry_count(nome)) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, indice));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // OpenSSL allocated this buffer during the conversion, so it is released here once the text has
  // been copied.
  OPENSSL_free(utf8);
  return r;
}

// Starting the search after position -1 finds the first entry of that kind; later ones are
// ignored.
std::string CertVocePer(X509_NAME* nome, int nid) {
  return nome ? CertVoce(nome, X509_NAME_get_index_by_NID(nome, nid, -1)) : std::string();
}

std::string CertNomeSemplice(X509_NAME* nome) {
  std::string r = CertVocePer(nome, NID_commonName);
  if (r.empty()) r = CertVocePer(nome, NID_pkcs9_emailAddress);
  // Entry 0 is whatever attribute the name starts with, and a name with no entries still gives the
  // empty text.
  if (r.empty()) r = CertVoce(nome, 0);
  return r;
}

std::string CertNomeTesto(X509_NAME* nome) {
  if (!nome) return {};
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, nome, 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // The pointer refers to memory owned by the BIO, so the text must be copied before BIO_free.
  std::string r(p, static_cast<size_t>(n));
  BIO_free(b);
  return r;
}

std::vector<uint8_t> CertNomeDer(X509_NAME* nome) {
  unsigned char* p = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free after
  // copying.
  const int n = i2d_X509_NAME(nome, &p);
  if (n <= 0) return {};
  std::vector<uint8_t> r(p, p + n);
  OPENSSL_free(p);
  return r;
}

int64_t CertTempo(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the broken-down time as UTC; mktime would shift it by the machine's time zone. A
  // missing or unreadable time has already returned 0.
  return WTempo::DaUnixSecondi(static_cast<int64_t>(timegm(&tm)));
}

}  // namespace

WCertificatoX509::WCertificatoX509(X509* certificato, EVP_PKEY* chiave) {
  if (certificato) {
    // The extra reference balances the free function given to the shared pointer, so the caller's
    // own reference stays untouched.
    X509_up_ref(certificato);
    x509_.reset(certificato, X509_free);
  }
  if (chiave) {
    EVP_PKEY_up_ref(chiave);
    chiave_.reset(chiave, EVP_PKEY_free);
  }
}

std::optional<WCertificatoX509> WCertificatoX509::Carica(std::span<const uint8_t> dati) {
  // The limit of 64 MiB also keeps the size within the long and int casts below.
  if (dati.empty() || dati.size() > (size_t{64} << 20)) return std::nullopt;
  const unsigned char* p = dati.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(dati.size()));
  // DER is tried first; only when that fails are the bytes read as PEM text.
  if (!x) {
    BIO* b = BIO_new_mem_buf(dati.data(), static_cast<int>(dati.size()));
    x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  if (!x) return std::nullopt;
  WCertificatoX509 c(x, nullptr);
  // The constructor took its own reference, so the one obtained from parsing is dropped here;
  // without this the object would leak.
  X509_free(x);
  return c;
}

EVP_PKEY* WCertificatoX509::ChiavePubblica() const noexcept { return x509_ ? X509_get0_pubkey(x509_.get()) : nullptr; }

std::vector<uint8_t> WCertificatoX509::Der() const {
  unsigned char* p = nullptr;
  const int n = i2d_X509(x509_.get(), &p);
  if (n <= 0) return {};
  std::vector<uint8_t> r(p, p + n);
  OPENSSL_free(p);
  return r;
}

std::string WCertificatoX509::Impronta() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x509_.get(), EVP_sha1(), md, &n);
  static const char* cifre = "0123456789ABCDEF";
  std::string r;
  // Each byte gives two digits, high half first: 0x3F becomes "3" then "F".
  for (unsigned i = 0; i < n; ++i) {
    r += cifre[md[i] >> 4];
    r += cifre[md[i] & 15];
  }
  return r;
}

std::vector<uint8_t> WCertificatoX509::EmittenteDer() const { return CertNomeDer(X509_get_issuer_name(x509_.get())); }
std::vector<uint8_t> WCertificatoX509::SoggettoDer() const { return CertNomeDer(X509_get_subject_name(x509_.get())); }

std::vector<uint8_t> WCertificatoX509::Seriale() const {
  const ASN1_INTEGER* s = X509_get0_serialNumber(x509_.get());
  const unsigned char* d = ASN1_STRING_get0_data(s);
  const int n = ASN1_STRING_length(s);
  std::vector<uint8_t> r(d, d + n);
  // Stops before the last octet, so 00 01 becomes 01 while a serial of zero stays as the single
  // octet 00.
  size_t i = 0;
  while (i + 1 < r.size() && r[i] == 0) ++i;
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(i));
  return r;
}

std::optional<std::vector<uint8_t>> WCertificatoX509::Ski() const {
  const ASN1_OCTET_STRING* s = X509_get0_subject_key_id(x509_.get());
  if (!s) return std::nullopt;
  const unsigned char* d = ASN1_STRING_get0_data(s);
  return std::vector<uint8_t>(d, d + ASN1_STRING_length(s));
}

std::vector<std::vector<uint8_t>> WCertificatoX509::ValoriSan() const {
  std::vector<std::vector<uint8_t>> r;
  const int n = X509_get_ext_count(x509_.get());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = X509_get_ext(x509_.get(), i);
    // Goes on after a match, so a repeated extension contributes a value each time.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    const unsigned char* d = ASN1_STRING_get0_data(v);
    r.emplace_back(d, d + ASN1_STRING_length(v));
  }
  return r;
}

std::string WCertificatoX509::EmailSoggetto() const {
  return CertVocePer(X509_get_subject_name(x509_.get()), NID_pkcs9_emailAddress);
}

std::string WCertificatoX509::EmailNome() const {
  std::string r = EmailSoggetto();
  if (!r.empty()) return r;
  // With no index argument OpenSSL returns null both when the extension is absent and when it
  // occurs more than once; the loop is then skipped and the result stays empty.
  auto* nomi = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; nomi && i < sk_GENERAL_NAME_num(nomi); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(nomi, i);
    if (g->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* e = g->d.rfc822Name;
    r.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(e)), static_cast<size_t>(ASN1_STRING_length(e)));
    break;
  }
  GENERAL_NAMES_free(nomi);
  return r;
}

std::string WCertificatoX509::NomeSemplice() const { return CertNomeSemplice(X509_get_subject_name(x509_.get())); }
std::string WCertificatoX509::NomeSempliceEmittente() const {
  return CertNomeSemplice(X509_get_issuer_name(x509_.get()));
}
std::string WCertificatoX509::SoggettoTesto() const { return CertNomeTesto(X509_get_subject_name(x509_.get())); }
std::string WCertificatoX509::EmittenteTesto() const { return CertNomeTesto(X509_get_issuer_name(x509_.get())); }
int64_t WCertificatoX509::FineValidita() const { return CertTempo(X509_get0_notAfter(x509_.get())); }
int64_t WCertificatoX509::InizioValidita() const { return CertTempo(X509_get0_notBefore(x509_.get())); }

bool WCertificatoX509::ChiaveRsa() const noexcept {
  EVP_PKEY* k = ChiavePubblica();
  // Keys restricted to RSA-PSS have a separate type identifier, so both are tested.
  return k && (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA_PSS);
}
bool WCertificatoX509::ChiaveEc() const noexcept {
  EVP_PKEY* k = ChiavePubblica();
  return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_EC;
}

bool WCertificatoX509::operator==(const WCertificatoX509& o) const {
  // Also makes two empty objects equal. The private key takes no part: a certificate with its key
  // equals the same certificate without it.
  if (x509_ == o.x509_) return true;
  if (!x509_ || !o.x509_) return false;
  return X509_cmp(x509_.get(), o.x509_.get()) == 0;
}
