/*
 * Signs, verifies, encrypts and decrypts CMS structures, reading and writing the DER with the
 * project's own reader and writer and leaving the cryptography to OpenSSL. Verifica walks a
 * SignedData, collects its certificates and passes the signer entry to VerificaFirmatario, which
 * checks the content digest, then the signature, then the certificate chain. Firma builds the
 * matching detached structure. Cifra encrypts the content once under a random key and wraps that
 * key for each distinct recipient; Decifra finds the entry for one of the caller's own
 * certificates and reverses this. DER fields are consumed in sequence, so the order of the reads
 * and skips is part of the logic. The one long-lived state is the system trust store and a slot
 * index for the chain callback.
 */
#include "security/smime/WCms.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {

using CmsByte = std::span<const uint8_t>;

// A name other than the three tested here gives SHA-256, so a misspelt name goes unnoticed;
// unknown algorithms are refused earlier, in Hash, where identifiers become names.
const EVP_MD* CmsMd(std::string_view hash) {
  if (hash == "SHA1") return EVP_sha1();
  if (hash == "SHA384") return EVP_sha384();
  if (hash == "SHA512") return EVP_sha512();
  return EVP_sha256();
}

// One deleter type for the OpenSSL handles used with unique_ptr. For the certificate stack it
// calls sk_X509_free, which releases the list but not the certificates in it, because Catena only
// lends them.
struct CmsLiberaCtx {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

bool CmsRsa(EVP_PKEY* k) {
  return k && (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA_PSS);
}
bool CmsEc(EVP_PKEY* k) { return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_EC; }

// Status flags collected by the verification callback over every element of the chain.
struct CmsStati {
  // OpenSSL verification error codes; the set drops repeats and keeps them in ascending order,
  // which fixes the order of the texts Catena joins.
  std::set<int> errori;
};
// The slot is reserved once per process, and the callback and Catena must use the same one to
// exchange the CmsStati pointer.
int CmsIndiceStati() {
  static const int i = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}
// Because this tells OpenSSL to continue after an error, X509_verify_cert can return 1 for a bad
// chain. Catena must therefore look at the collected codes as well as at the return value.
int CmsRaccogli(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* s = static_cast<CmsStati*>(X509_STORE_CTX_get_ex_data(ctx, CmsIndiceStati()));
    if (s) s->errori.insert(X509_STORE_CTX_get_error(ctx));
  }
  return 1;  // go on, so that every element's status is seen
}

WDerByte CmsDa(CmsByte b) { return WDerByte(b.begin(), b.end()); }

// The system's trusted authorities, read once: loading them takes far longer than a verification.
X509_STORE* CmsStoreSistema() {
  // Stays allocated for the life of the process. Catena takes a further reference for each use,
  // and also handles the null left by a failed creation.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shared routines

std::optional<std::string> WCms::Tipo(Byte der) noexcept {
  // Reads no further than the type identifier, so a result does not mean that the rest of the
  // structure is well formed. The catch-all is needed because the method is noexcept.
  try {
    WDerLettore r(der);
    WDerLettore ci = r.Entra(WDerTag::Sequenza);
    return ci.Oid();
  } catch (...) {
    return std::nullopt;
  }
}

WDerLettore WCms::ApriContentInfo(Byte der, std::string_view atteso) {
  // Declared outside the try block so that the mismatch message after it can name the type that
  // was found.
  std::string tipo;
  try {
    WDerLettore r(der);
    WDerLettore ci = r.Entra(WDerTag::Sequenza);
    tipo = ci.Oid();
    if (tipo == atteso) return ci.Entra(WDerTag::ContestoCostruito(0));
  } catch (const WDerException& e) {
    // Reader errors are turned into WCmsException, so a malformed outer wrapper and a wrong type
    // reach the caller as the same exception class.
    throw WCmsException("struttura CMS non valida: " + e.Messaggio());
  }
  throw WCmsException("contenuto CMS di tipo " + tipo + ", atteso " + std::string(atteso));
}

std::string WCms::Hash(std::string_view oid) {
  if (oid == WCmsOid::Sha1) return "SHA1";
  if (oid == WCmsOid::Sha256) return "SHA256";
  if (oid == WCmsOid::Sha384) return "SHA384";
  if (oid == WCmsOid::Sha512) return "SHA512";
  throw WCmsException("impronta non gestita (" + std::string(oid) + ")");
}

WDerByte WCms::Calcola(std::string_view hash, Byte dati) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(dati.data(), dati.size(), md, &n, CmsMd(hash), nullptr) != 1) {
    throw WCmsException("impronta non calcolabile");
  }
  return WDerByte(md, md + n);
}

// The standard makes SHA-1 the default, so missing parameters, or a sequence without the [0] field
// as in the bytes 30 00, mean SHA-1. An identifier that is present goes through Hash, which throws
// when it is not one of the four handled.
std::string WCms::HashPss(std::optional<Byte> parametri) {
  if (!parametri) return "SHA1";
  WDerLettore r(*parametri);
  WDerLettore seq = r.Entra(WDerTag::Sequenza);
  if (!seq.Prossimo(WDerTag::ContestoCostruito(0))) return "SHA1";
  WDerLettore h = seq.Entra(WDerTag::ContestoCostruito(0));
  WDerLettore alg = h.Entra(WDerTag::Sequenza);
  return Hash(alg.Oid());
}

// OAEP parameters also carry the hash in field [0] with SHA-1 as default, so the same reading
// serves both.
std::string WCms::Oaep(std::optional<Byte> parametri) { return HashPss(parametri); }

std::optional<WCertificatoX509> WCms::CertificatoPerSki(const WCertificatiX509& certificati, Byte ski) {
  for (const auto& c : certificati) {
    const auto s = c.Ski();
    // This form of std::equal compares the lengths too, so a shorter identifier cannot match as a
    // prefix. Certificates without the extension are passed over.
    if (s && std::equal(s->begin(), s->end(), ski.begin(), ski.end())) return c;
  }
  return std::nullopt;
}

WDerByte WCms::SenzaZeri(Byte byte) {
  // Keeps at least one octet: 00 00 05 becomes 05 and 00 stays 00. Writing the bound as i + 1
  // avoids the wrap-around that size() - 1 would have on empty input.
  size_t i = 0;
  while (i + 1 < byte.size() && byte[i] == 0) ++i;
  return WDerByte(byte.begin() + static_cast<std::ptrdiff_t>(i), byte.end());
}

// Moves the caller's reader past the whole sequence. The issuer is kept as complete DER, the form
// EmittenteDer returns, and the serial loses the zero octet DER adds before a high bit: 00 FF 12
// becomes FF 12. Both are then ready for Uguale.
WCmsEmittenteSeriale WCms::EmittenteESeriale(WDerLettore& lettore) {
  WDerLettore seq = lettore.Entra(WDerTag::Sequenza);
  WCmsEmittenteSeriale es;
  es.Emittente = CmsDa(seq.Grezzo());
  es.Seriale = SenzaZeri(seq.Intero());
  return es;
}

// The serial passed in must already be stripped of leading zeros, as EmittenteESeriale does. Names
// are compared byte by byte, so the same name in another string encoding does not match.
bool WCms::Uguale(const WCertificatoX509& certificato, Byte emittente, Byte seriale) {
  const WDerByte e = certificato.EmittenteDer();
  if (!std::equal(e.begin(), e.end(), emittente.begin(), emittente.end())) return false;
  const WDerByte s = SenzaZeri(certificato.Seriale());
  return std::equal(s.begin(), s.end(), seriale.begin(), seriale.end());
}

std::optional<WCertificatoX509> WCms::CertificatoPerEmittente(const WCertificatiX509& certificati, Byte emittente,
                                                              Byte seriale) {
  for (const auto& c : certificati) {
    if (Uguale(c, emittente, seriale)) return c;
  }
  return std::nullopt;
}

void WCms::IssuerAndSerial(WDerScrittore& w, const WCertificatoX509& certificato) {
  w.Apri(WDerTag::Sequenza);
  w.Grezzo(certificato.EmittenteDer());
  // Seriale returns a bare magnitude, so it is written as unsigned; read as signed, a first octet
  // of 80 or more would mean a negative number.
  w.InteroSenzaSegno(certificato.Seriale());
  w.Chiudi();
}

// ---------------------------------------------------------------------------------------------------
// Signed data

WCmsVerifica WCms::Verifica(Byte der, std::optional<Byte> contenuto, std::optional<int64_t> quando,
                            const WCertificatiX509& autorita) {
  WDerLettore dentro = ApriContentInfo(der, WCmsOid::SignedData);
  WDerLettore sd = dentro.Entra(WDerTag::Sequenza);
  sd.Salta();  // version
  sd.Salta();  // digestAlgorithms
  WDerLettore eci = sd.Entra(WDerTag::Sequenza);
  (void)eci.Oid();
  // Stays empty for a detached signature, where the signed bytes travel outside the structure.
  std::optional<WDerByte> incapsulato;
  if (eci.Prossimo(WDerTag::ContestoCostruito(0))) {
    WDerLettore esplicito = eci.Entra(WDerTag::ContestoCostruito(0));
    incapsulato = esplicito.Stringa(WDerTag::Ottetti);
  }
  WCmsVerifica v;
  // Content given by the caller takes precedence over content embedded in the structure.
  if (contenuto) {
    v.Contenuto = CmsDa(*contenuto);
  } else if (incapsulato) {
    v.Contenuto = std::move(*incapsulato);
  } else {
    throw WCmsException("firma senza contenuto");
  }
  WCertificatiX509 certificati;
  if (sd.Prossimo(WDerTag::ContestoCostruito(0))) {
    WDerLettore cs = sd.Entra(WDerTag::ContestoCostruito(0));
    while (!cs.Fine()) {
      // The tag is looked at before Grezzo moves past the element. Skipping other certificate
      // kinds without consuming them would leave the loop on the same element for ever.
      const bool sequenza = cs.ProssimoTag() == WDerTag::Sequenza;
      auto grezzo = cs.Grezzo();
      if (!sequenza) continue;
      // A certificate that cannot be parsed is left out; if it was the signer's, the lookup in
      // VerificaFirmatario later reports it as not included.
      if (auto c = WCertificatoX509::Carica(grezzo)) certificati.push_back(std::move(*c));
    }
  }
  // Steps over the optional revocation lists, which are not used here, to reach the signer set.
  if (sd.Prossimo(WDerTag::ContestoCostruito(1))) sd.Salta();
  WDerLettore firmatari = sd.Entra(WDerTag::Insieme);
  if (firmatari.Fine()) {
    v.Firma.Valida = false;
    v.Firma.Problema = "nessun firmatario";
  } else {
    // Reads one entry, the first in the set.
    v.Firma = VerificaFirmatario(firmatari, v.Contenuto, certificati, quando, autorita);
  }
  // Must come after the verification, which still needs the list that is moved away here.
  v.Firma.CertificatiInclusi = std::move(certificati);
  return v;
}

// Takes the signer identifier as a complete element, because its tag tells the two forms apart:
// [0] holds a key identifier, otherwise it is a sequence of issuer and serial.
std::optional<WCertificatoX509> WCms::TrovaCertificato(Byte identificatore, const WCertificatiX509& certificati) {
  WDerLettore r(identificatore);
  if (r.Prossimo(WDerTag::Contesto(0))) {
    auto ski = r.Primitivo(WDerTag::Contesto(0));
    return CertificatoPerSki(certificati, ski);
  }
  const WCmsEmittenteSeriale es = EmittenteESeriale(r);
  return CertificatoPerEmittente(certificati, es.Emittente, es.Seriale);
}

// The problem found first is the one reported, and later checks do not replace it. Structural
// errors and unknown digest algorithms are thrown instead of being recorded in the result.
WCmsFirma WCms::VerificaFirmatario(WDerLettore& firmatari, Byte contenuto, const WCertificatiX509& certificati,
                                   std::optional<int64_t> quando, const WCertificatiX509& autorita) {
  WDerLettore si = firmatari.Entra(WDerTag::Sequenza);
  si.Salta();  // version
  // A failed lookup is not acted on until the remaining fields have been read, so a malformed
  // entry still raises its exception.
  const auto certificato = TrovaCertificato(si.Grezzo(), certificati);
  std::string hash;
  {
    WDerLettore alg = si.Entra(WDerTag::Sequenza);
    hash = Hash(alg.Oid());
  }
  WCmsFirma f;
  std::optional<std::string> problema;
  WDerByte coperti;
  if (si.Prossimo(WDerTag::ContestoCostruito(0))) {
    auto grezzo = si.Grezzo();
    coperti.assign(grezzo.begin(), grezzo.end());
    // The attributes are stored under the tag [0] but signed as if they carried the SET tag, so
    // the first octet of the copy changes from A0 to 31. With the stored tag no valid signature
    // would verify.
    coperti[0] = WDerTag::Insieme;
    WDerLettore esterno(grezzo);
    WDerLettore attributi = esterno.Entra(WDerTag::ContestoCostruito(0));
    std::optional<WDerByte> impronta;
    while (!attributi.Fine()) {
      WDerLettore a = attributi.Entra(WDerTag::Sequenza);
      const std::string oid = a.Oid();
      if (oid == WCmsOid::MessageDigest) {
        WDerLettore valori = a.Entra(WDerTag::Insieme);
        impronta = valori.Stringa(WDerTag::Ottetti);
      } else if (oid == WCmsOid::SigningTime) {
        WDerLettore valori = a.Entra(WDerTag::Insieme);
        f.Quando = WDataOraOffset::DaUtc(WTempo::DaUnixSecondi(valori.Tempo()), 0);
      }
    }
    if (!impronta) {
      // With attributes present, the signature covers them and not the content, so a missing
      // digest leaves nothing that ties the content to the signature.
      problema = "manca l'impronta del contenuto";
    } else {
      const WDerByte calcolata = Calcola(hash, contenuto);
      // This comparison is what binds the content to the signed attributes. The sizes are tested
      // first because CRYPTO_memcmp reads the same number of bytes from both sides.
      if (calcolata.size() != impronta->size() ||
          CRYPTO_memcmp(calcolata.data(), impronta->data(), calcolata.size()) != 0) {
        problema = "il contenuto è stato modificato dopo la firma";
      }
    }
  } else {
    // Without signed attributes the signature is over the content itself.
    coperti.assign(contenuto.begin(), contenuto.end());
  }
  std::string algoritmo;
  std::optional<WDerByte> parametri;
  {
    WDerLettore alg = si.Entra(WDerTag::Sequenza);
    algoritmo = alg.Oid();
    if (!alg.Fine()) parametri = CmsDa(alg.Grezzo());
  }
  const WDerByte firma = si.Stringa(WDerTag::Ottetti);
  // Without the signer's key neither the signature nor the chain can be checked. The result still
  // carries the signing time if one was read.
  if (!certificato) {
    f.Valida = false;
    f.Problema = "certificato del firmatario non incluso";
    f.Attendibile = false;
    return f;
  }
  // Checked only when the digest matched, so altered content keeps its own, more precise message.
  if (!problema) {
    std::optional<Byte> p;
    if (parametri) p = Byte(*parametri);
    if (!VerificaFirma(*certificato, algoritmo, p, hash, coperti, firma)) problema = "firma non valida";
  }
  // The instant is in ticks and defaults to now; the signing time claimed in the attributes is not
  // used for judging the chain.
  const int64_t istante = quando ? *quando : WDataOra::AdessoUtc().Ticks;
  const WCmsCatena catena = ControllaCatena(*certificato, certificati, istante, autorita);
  f.Certificato = certificato;
  f.Sha1 = hash == "SHA1" || algoritmo == WCmsOid::Sha1Rsa || algoritmo == WCmsOid::EcdsaSha1;
  // The PSS identifier does not name its hash, so the parameters must be read to notice SHA-1,
  // including when it is merely the default.
  if (algoritmo == WCmsOid::RsaPss) {
    try {
      std::optional<Byte> p;
      if (parametri) p = Byte(*parametri);
      if (HashPss(p) == "SHA1") f.Sha1 = true;
    } catch (const WErrore&) {
      // Unreadable parameters already made the signature fail.
    }
  }
  if (f.Sha1 && !problema) problema = std::string(WCmsFirma::ProblemaSha1);
  f.Problema = problema;
  // Validity and trust are separate answers: a chain problem goes into ProblemaCertificato and
  // leaves Valida true, whereas SHA-1 clears both.
  f.Valida = !problema.has_value();
  f.Attendibile = catena.Attendibile && !f.Sha1;
  f.ProblemaCertificato = catena.Problema;
  return f;
}

// The key type selects which algorithm identifiers are recognised. Any other identifier falls back
// to the signer's digest name: plain rsaEncryption with a SHA-256 digest is checked as RSA with
// SHA-256.
bool WCms::VerificaFirma(const WCertificatoX509& certificato, std::string_view algoritmo,
                         std::optional<Byte> parametri, std::string_view hash, Byte dati, Byte firma) {
  EVP_PKEY* k = certificato.ChiavePubblica();
  std::string h;
  bool pss = false;
  try {
    if (CmsRsa(k)) {
      if (algoritmo == WCmsOid::RsaPss) {
        h = HashPss(parametri);
        pss = true;
      } else if (algoritmo == WCmsOid::Sha1Rsa) {
        h = "SHA1";
      } else if (algoritmo == WCmsOid::Sha256Rsa) {
        h = "SHA256";
      } else if (algoritmo == WCmsOid::Sha384Rsa) {
        h = "SHA384";
      } else if (algoritmo == WCmsOid::Sha512Rsa) {
        h = "SHA512";
      } else {
        h = std::string(hash);
      }
    } else if (CmsEc(k)) {
      if (algoritmo == WCmsOid::EcdsaSha1) {
        h = "SHA1";
      } else if (algoritmo == WCmsOid::EcdsaSha256) {
        h = "SHA256";
      } else if (algoritmo == WCmsOid::EcdsaSha384) {
        h = "SHA384";
      } else if (algoritmo == WCmsOid::EcdsaSha512) {
        h = "SHA512";
      } else {
        h = std::string(hash);
      }
    } else {
      // Also reached when the certificate yields no public key, since both type tests are false
      // for null.
      return false;
    }
  } catch (const WErrore&) {
    // Unreadable or unsupported PSS parameters count as a failed signature instead of stopping the
    // whole verification.
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, CmsLiberaCtx> ctx(EVP_MD_CTX_new());
  // Belongs to the digest context, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, CmsMd(h), nullptr, k) != 1) return false;
  if (pss) {
    // The salt length is taken from the signature itself (any length the signer chose).
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, CmsMd(h)) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
      return false;
    }
  } else if (CmsRsa(k)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // The call returns 0 for a mismatch and may return a negative value for an error, so only an
  // exact 1 counts as success.
  return EVP_DigestVerify(ctx.get(), firma.data(), firma.size(), dati.data(), dati.size()) == 1;
}

// Tries the system authorities first and the caller's extra ones only if that fails; success in
// either pass is enough.
WCmsCatena WCms::ControllaCatena(const WCertificatoX509& certificato, const WCertificatiX509& inclusi,
                                 int64_t istante, const WCertificatiX509& autorita) {
  WCmsCatena prima = Catena(certificato, inclusi, istante, nullptr);
  if (prima.Attendibile) return {std::nullopt, true};
  if (!autorita.empty()) {
    WCmsCatena seconda = Catena(certificato, inclusi, istante, &autorita);
    if (seconda.Attendibile) return {std::nullopt, true};
    // The comparison depends on the exact text Catena returns, so the two must change together.
    // Take a certificate from an extra authority that is not meant for mail: the first pass
    // reports an unknown authority, the second the wrong purpose, and the second is returned
    // because it says more. If the second pass does not know the authority either, the first
    // pass's message stands.
    if (seconda.Problema && *seconda.Problema != "certificato di un'autorità non riconosciuta") {
      return {seconda.Problema, false};
    }
  }
  return {prima.Problema, false};
}

WCmsCatena WCms::Catena(const WCertificatoX509& certificato, const WCertificatiX509& inclusi, int64_t istante,
                        const WCertificatiX509* radici) {
  std::unique_ptr<X509_STORE, CmsLiberaCtx> store;
  // A given list of roots gets a temporary store of its own, without the system authorities. With
  // null, the shared system store is used.
  if (radici) {
    store.reset(X509_STORE_new());
    if (store) {
      for (const auto& r : *radici) X509_STORE_add_cert(store.get(), r.X());
    }
  } else if (X509_STORE* s = CmsStoreSistema(); s && X509_STORE_up_ref(s) == 1) {
    // The reference taken in the condition is the one the deleter gives back; without it the
    // shared store would be destroyed after the first check.
    store.reset(s);
  }
  if (!store) throw WCmsException("verifica della catena non disponibile");
  // These certificates only help to build the path and are not trusted as roots. The stack borrows
  // them from the caller's list, and the context declared after it is destroyed first.
  std::unique_ptr<STACK_OF(X509), CmsLiberaCtx> extra(sk_X509_new_null());
  for (const auto& c : inclusi) sk_X509_push(extra.get(), c.X());
  std::unique_ptr<X509_STORE_CTX, CmsLiberaCtx> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certificato.X(), extra.get()) != 1) {
    throw WCmsException("verifica della catena non disponibile");
  }
  CmsStati stati;
  // Set after X509_STORE_CTX_init, which resets both this data and the callback, and before the
  // verification that uses them.
  X509_STORE_CTX_set_ex_data(ctx.get(), CmsIndiceStati(), &stati);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CmsRaccogli);
  // Validity periods are judged at the requested instant, converted from ticks to seconds, instead
  // of at the current time.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(WTempo::AUnixSecondi(istante)));
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SMIME_SIGN);
  const int esito = X509_verify_cert(ctx.get());
  if (esito == 1 && stati.errori.empty()) return {std::nullopt, true};
  // Covers failures that never reached the callback, so that a reason is still available.
  if (esito != 1 && stati.errori.empty()) stati.errori.insert(X509_STORE_CTX_get_error(ctx.get()));
  auto ha = [&](std::initializer_list<int> codici) {
    for (int c : codici) {
      if (stati.errori.count(c)) return true;
    }
    return false;
  };
  // The order of these tests decides which message wins when several codes were collected: an
  // expired certificate from an unknown authority is reported as expired.
  if (ha({X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID})) {
    return {"certificato scaduto o non ancora valido", false};
  }
  if (ha({X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
          X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
          X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_UNTRUSTED, X509_V_ERR_CERT_REJECTED})) {
    return {"certificato di un'autorità non riconosciuta", false};
  }
  if (ha({X509_V_ERR_CERT_REVOKED})) return {"certificato revocato", false};
  if (ha({X509_V_ERR_INVALID_PURPOSE})) return {"certificato non valido per la posta", false};
  // Remaining codes use OpenSSL's own texts, trimmed, without repeats and joined with commas.
  std::vector<std::string> testi;
  for (int c : stati.errori) {
    std::string t = X509_verify_cert_error_string(c);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
    if (t.empty() || std::find(testi.begin(), testi.end(), t) != testi.end()) continue;
    testi.push_back(std::move(t));
  }
  std::string r;
  for (const auto& t : testi) {
    if (!r.empty()) r += ", ";
    r += t;
  }
  return {r, false};
}

// The result is detached: the content is digested but not embedded, so Verifica must be given the
// same bytes again. Here the time is in Unix seconds, while Verifica expects ticks.
WDerByte WCms::Firma(Byte contenuto, const WCertificatoX509& certificato, const WCertificatiX509* catena,
                     std::optional<int64_t> quando) {
  EVP_PKEY* k = certificato.ChiavePrivata();
  if (!k) throw WCmsException("il certificato non ha la chiave privata");
  const bool rsa = CmsRsa(k);
  if (!rsa && !CmsEc(k)) throw WCmsException("tipo di chiave non gestito per la firma");
  const int64_t adesso = quando ? *quando : WTempo::AUnixSecondi(WDataOra::AdessoUtc().Ticks);

  // Builds the signed attributes as a standalone SET, because these exact bytes are what gets
  // signed: content type, signing time, content digest and supported ciphers.
  WDerScrittore a;
  a.Apri(WDerTag::Insieme);
  a.Apri(WDerTag::Sequenza);
  a.Oid(WCmsOid::ContentType);
  a.Apri(WDerTag::Insieme);
  a.Oid(WCmsOid::Data);
  a.Chiudi();
  a.Chiudi();
  a.Apri(WDerTag::Sequenza);
  a.Oid(WCmsOid::SigningTime);
  a.Apri(WDerTag::Insieme);
  a.UtcTime(adesso);
  a.Chiudi();
  a.Chiudi();
  a.Apri(WDerTag::Sequenza);
  a.Oid(WCmsOid::MessageDigest);
  a.Apri(WDerTag::Insieme);
  a.Ottetti(Calcola("SHA256", contenuto));
  a.Chiudi();
  a.Chiudi();
  a.Apri(WDerTag::Sequenza);
  // Tells correspondents which ciphers to use when replying; the list is in order of preference,
  // so AES-256 comes before AES-128.
  a.Oid(WCmsOid::SmimeCapabilities);
  a.Apri(WDerTag::Insieme);
  a.Apri(WDerTag::Sequenza);
  a.Apri(WDerTag::Sequenza);
  a.Oid(WCmsOid::Aes256Cbc);
  a.Chiudi();
  a.Apri(WDerTag::Sequenza);
  a.Oid(WCmsOid::Aes128Cbc);
  a.Chiudi();
  a.Chiudi();
  a.Chiudi();
  a.Chiudi();
  // DER requires the elements of a SET OF to be sorted by their encoding. A verifier that encodes
  // the attributes again would otherwise obtain different bytes and reject the signature.
  a.ChiudiInsiemeOrdinato();
  WDerByte attributi = a.Finito();

  WDerByte firma;
  {
    std::unique_ptr<EVP_MD_CTX, CmsLiberaCtx> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t n = 0;
    // The first EVP_DigestSign call, with a null buffer, only asks for the largest possible
    // signature size.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, k) != 1 ||
        (rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) ||
        EVP_DigestSign(ctx.get(), nullptr, &n, attributi.data(), attributi.size()) != 1) {
      throw WCmsException("firma non riuscita");
    }
    firma.resize(n);
    if (EVP_DigestSign(ctx.get(), firma.data(), &n, attributi.data(), attributi.size()) != 1) {
      throw WCmsException("firma non riuscita");
    }
    // An ECDSA signature can be shorter than that maximum, for example 70 bytes out of 72 on
    // P-256, and the unused tail must not be written out.
    firma.resize(n);
  }

  const std::string impronta = certificato.Impronta();
  WDerScrittore w;
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::SignedData);
  w.Apri(WDerTag::ContestoCostruito(0));
  w.Apri(WDerTag::Sequenza);
  // Version 1 goes with plain data content and a signer named by issuer and serial, as written
  // below.
  w.Intero(1);
  w.Apri(WDerTag::Insieme);
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::Sha256);
  w.Chiudi();
  w.Chiudi();
  w.Apri(WDerTag::Sequenza);
  // No [0] content field follows the type, which is what makes the signature detached.
  w.Oid(WCmsOid::Data);
  w.Chiudi();
  w.Apri(WDerTag::ContestoCostruito(0));
  // The signer's certificate is always included, since VerificaFirmatario looks it up among the
  // enclosed ones.
  w.Grezzo(certificato.Der());
  if (catena) {
    for (const auto& c : *catena) {
      // Avoids a second copy when the given chain also contains the signer's certificate.
      if (c.Impronta() == impronta) continue;
      // Certificates whose subject equals their issuer, such as roots, are left out: the recipient
      // has to trust a root from its own store.
      if (X509_NAME_cmp(X509_get_subject_name(c.X()), X509_get_issuer_name(c.X())) == 0) continue;
      w.Grezzo(c.Der());
    }
  }
  w.Chiudi();
  w.Apri(WDerTag::Insieme);
  w.Apri(WDerTag::Sequenza);
  w.Intero(1);
  IssuerAndSerial(w, certificato);
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::Sha256);
  w.Chiudi();
  // Done only after signing: the signature covers the SET tag, but the structure stores the
  // attributes under [0]. VerificaFirmatario makes the opposite change.
  attributi[0] = WDerTag::ContestoCostruito(0);
  w.Grezzo(attributi);
  w.Apri(WDerTag::Sequenza);
  if (rsa) {
    w.Oid(WCmsOid::Sha256Rsa);
    // RSA signature algorithms carry an explicit NULL parameter, while the ECDSA ones have none.
    w.Nullo();
  } else {
    w.Oid(WCmsOid::EcdsaSha256);
  }
  w.Chiudi();
  w.Ottetti(firma);
  // The closing calls from here on end, in turn, the signer entry, the signer set, the signed
  // data, the [0] wrapper and the outer sequence.
  w.Chiudi();
  w.Chiudi();
  w.Chiudi();
  w.Chiudi();
  w.Chiudi();
  return w.Finito();
}

// ---------------------------------------------------------------------------------------------------
// Enveloped data

WDerByte WCms::Decifra(Byte der, const WCertificatiX509& certificati) {
  WDerLettore dentro = ApriContentInfo(der, WCmsOid::EnvelopedData);
  WDerLettore ed = dentro.Entra(WDerTag::Sequenza);
  ed.Salta();  // version
  if (ed.Prossimo(WDerTag::ContestoCostruito(0))) ed.Salta();  // originatorInfo
  WCertificatiX509 mie;
  for (const auto& c : certificati) {
    // Keeping only certificates with a private key means that a match below can actually be used
    // for decryption.
    if (c.HaChiavePrivata()) mie.push_back(c);
  }
  WDerByte chiave;
  bool trovata = false;
  {
    WDerLettore ri = ed.Entra(WDerTag::Insieme);
    // Stops at the first entry addressed to one of these certificates; later entries are not tried
    // if that one fails.
    while (!ri.Fine() && !trovata) {
      if (ri.ProssimoTag() != WDerTag::Sequenza) {
        ri.Salta();  // key agreement, KEK, password and other recipient kinds
        continue;
      }
      WDerLettore kt = ri.Entra(WDerTag::Sequenza);
      kt.Salta();  // version
      std::optional<WCertificatoX509> mio;
      if (kt.Prossimo(WDerTag::Contesto(0))) {
        mio = CertificatoPerSki(mie, kt.Primitivo(WDerTag::Contesto(0)));
      } else {
        const WCmsEmittenteSeriale es = EmittenteESeriale(kt);
        mio = CertificatoPerEmittente(mie, es.Emittente, es.Seriale);
      }
      std::string algoritmo;
      std::optional<WDerByte> parametri;
      {
        WDerLettore alg = kt.Entra(WDerTag::Sequenza);
        algoritmo = alg.Oid();
        if (!alg.Fine()) parametri = CmsDa(alg.Grezzo());
      }
      const WDerByte cifrata = kt.Stringa(WDerTag::Ottetti);
      // The entry was opened through its own reader, so the outer one already stands at the next
      // recipient.
      if (!mio) continue;
      EVP_PKEY* k = mio->ChiavePrivata();
      if (!CmsRsa(k)) throw WCmsException("la chiave del certificato non è RSA");
      std::unique_ptr<EVP_PKEY_CTX, CmsLiberaCtx> ctx(EVP_PKEY_CTX_new(k, nullptr));
      bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1;
      if (ok && algoritmo == WCmsOid::RsaOaep) {
        std::optional<Byte> p;
        // An explicit NULL, two octets long, is treated like missing parameters and so selects the
        // SHA-1 default.
        if (parametri && !(parametri->size() == 2 && (*parametri)[0] == WDerTag::Nullo)) p = Byte(*parametri);
        const EVP_MD* md = CmsMd(Oaep(p));
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1;
      } else if (ok) {
        // Any key transport algorithm other than OAEP is handled as PKCS#1 v1.5.
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
      }
      size_t n = 0;
      ok = ok && EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cifrata.data(), cifrata.size()) == 1;
      if (ok) {
        chiave.resize(n);
        ok = EVP_PKEY_decrypt(ctx.get(), chiave.data(), &n, cifrata.data(), cifrata.size()) == 1;
        // The first call gave an upper bound and the second the real length: with a 2048-bit key,
        // 256 and then 32 for an AES-256 key. The vector must shrink to the real length because
        // its size selects the cipher below.
        chiave.resize(ok ? n : 0);
      }
      if (!ok) throw WCmsException("chiave privata che non corrisponde al messaggio");
      trovata = true;
    }
  }
  if (!trovata) throw WCmsException("il messaggio non è cifrato per nessuno dei tuoi certificati");

  WDerLettore eci = ed.Entra(WDerTag::Sequenza);
  (void)eci.Oid();
  std::string oid;
  WDerByte iv;
  {
    WDerLettore alg = eci.Entra(WDerTag::Sequenza);
    oid = alg.Oid();
    // The parameter of these CBC algorithms is the initialisation vector. Any other parameter
    // leaves it empty, and the length test further down then fails.
    if (!alg.Fine() && alg.ProssimoTag() == WDerTag::Ottetti) iv = alg.Stringa(WDerTag::Ottetti);
  }
  // A primitive encrypted content is decrypted where it stands; a constructed (BER) one is joined.
  WDerByte segmenti;
  // Only a view, onto the input or onto the joined segments, so the storage behind it must stay
  // alive until decryption has finished.
  CmsByte cifrato;
  if (eci.Prossimo(WDerTag::Contesto(0))) {
    cifrato = eci.Primitivo(WDerTag::Contesto(0));
  } else if (eci.Prossimo(WDerTag::ContestoCostruito(0))) {
    segmenti = eci.Stringa(WDerTag::Contesto(0));
    cifrato = segmenti;
  }
  const EVP_CIPHER* cifrario = nullptr;
  if (oid == WCmsOid::Aes128Cbc || oid == WCmsOid::Aes192Cbc || oid == WCmsOid::Aes256Cbc) {
    // The key length, not the identifier, chooses between the AES variants. A length that fits
    // none leaves the cipher null and ends in the damaged content error.
    if (chiave.size() == 16) cifrario = EVP_aes_128_cbc();
    if (chiave.size() == 24) cifrario = EVP_aes_192_cbc();
    if (chiave.size() == 32) cifrario = EVP_aes_256_cbc();
  } else if (oid == WCmsOid::DesEde3Cbc) {
    if (chiave.size() == 24) cifrario = EVP_des_ede3_cbc();
  } else {
    // Wiped here because this exit does not reach the cleanup after decryption.
    OPENSSL_cleanse(chiave.data(), chiave.size());
    throw WCmsException("cifratura del contenuto non gestita (" + oid + ")");
  }
  // Decryption may need up to one block more than its input as working room; the slack covers
  // that.
  WDerByte chiaro(cifrato.size() + 32);
  int n1 = 0, n2 = 0;
  std::unique_ptr<EVP_CIPHER_CTX, CmsLiberaCtx> cctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is tested for null before its vector length is asked for, and
  // the size before it is cast to int.
  const bool ok = cifrario && cctx && iv.size() == static_cast<size_t>(EVP_CIPHER_get_iv_length(cifrario)) &&
                  cifrato.size() <= static_cast<size_t>(INT32_MAX) &&
                  EVP_DecryptInit_ex(cctx.get(), cifrario, nullptr, chiave.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(cctx.get(), chiaro.data(), &n1, cifrato.data(), static_cast<int>(cifrato.size())) == 1 &&
                  EVP_DecryptFinal_ex(cctx.get(), chiaro.data() + n1, &n2) == 1;
  // Runs before the result is examined, so the key is wiped on success and on failure.
  OPENSSL_cleanse(chiave.data(), chiave.size());
  if (!ok) throw WCmsException("contenuto cifrato rovinato");
  // Update holds back the last block until Final removes the padding: 48 encrypted bytes holding
  // 40 of text give 32 and then 8.
  chiaro.resize(static_cast<size_t>(n1 + n2));
  return chiaro;
}

// One unusable recipient makes the whole call fail, so nobody is silently left out of the message.
WDerByte WCms::Cifra(Byte contenuto, const WCertificatiX509& destinatari) {
  WCertificatiX509 unici;
  std::set<std::string> visti;
  for (const auto& d : destinatari) {
    // Duplicates are recognised by fingerprint, so a person listed twice gets one key entry.
    if (visti.insert(d.Impronta()).second) unici.push_back(d);
  }
  if (unici.empty()) throw WCmsException("nessun destinatario");
  uint8_t chiave[32], iv[16];
  if (RAND_bytes(chiave, sizeof chiave) != 1 || RAND_bytes(iv, sizeof iv) != 1) {
    throw WCmsException("generatore casuale non disponibile");
  }
  // The destructor wipes the content key on every exit from here on, including the exceptions
  // thrown below.
  struct Pulisci {
    uint8_t* p;
    size_t n;
    ~Pulisci() { OPENSSL_cleanse(p, n); }
  } pulisci{chiave, sizeof chiave};
  // Leaves room for the padding, so that neither the int cast nor the sum n1 + n2 can overflow.
  if (contenuto.size() > static_cast<size_t>(INT32_MAX) - 32) throw WCmsException("contenuto troppo grande");
  // Padding adds between 1 and 16 bytes: 40 bytes become 48, and 48 become 64.
  WDerByte cifrato(contenuto.size() + 16);
  int n1 = 0, n2 = 0;
  {
    std::unique_ptr<EVP_CIPHER_CTX, CmsLiberaCtx> cctx(EVP_CIPHER_CTX_new());
    if (!cctx || EVP_EncryptInit_ex(cctx.get(), EVP_aes_256_cbc(), nullptr, chiave, iv) != 1 ||
        EVP_EncryptUpdate(cctx.get(), cifrato.data(), &n1, contenuto.data(), static_cast<int>(contenuto.size())) != 1 ||
        EVP_EncryptFinal_ex(cctx.get(), cifrato.data() + n1, &n2) != 1) {
      throw WCmsException("cifratura non riuscita");
    }
    cifrato.resize(static_cast<size_t>(n1 + n2));
  }
  WDerScrittore w;
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::EnvelopedData);
  w.Apri(WDerTag::ContestoCostruito(0));
  w.Apri(WDerTag::Sequenza);
  // Version 0 fits the structure written here: no originator information, and recipients named by
  // issuer and serial.
  w.Intero(0);
  w.Apri(WDerTag::Insieme);
  for (const auto& d : unici) {
    EVP_PKEY* k = d.ChiavePubblica();
    if (!CmsRsa(k)) {
      throw WCmsException("il certificato di " + d.EmailNome() + " non ha una chiave RSA");
    }
    std::unique_ptr<EVP_PKEY_CTX, CmsLiberaCtx> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t n = 0;
    WDerByte cifrata;
    // Each recipient gets the same content key, encrypted under its own public key; the call with
    // a null output only asks for the size.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &n, chiave, sizeof chiave) == 1;
    if (ok) {
      cifrata.resize(n);
      ok = EVP_PKEY_encrypt(ctx.get(), cifrata.data(), &n, chiave, sizeof chiave) == 1;
      cifrata.resize(n);
    }
    if (!ok) throw WCmsException("cifratura della chiave non riuscita");
    w.Apri(WDerTag::Sequenza);
    w.Intero(0);
    IssuerAndSerial(w, d);
    w.Apri(WDerTag::Sequenza);
    // Must name the padding used above. Decifra takes its PKCS#1 v1.5 branch for this identifier.
    w.Oid(WCmsOid::RsaEncryption);
    w.Nullo();
    w.Chiudi();
    w.Ottetti(cifrata);
    w.Chiudi();
  }
  // The recipients form a SET OF, so DER needs them sorted by encoding, whatever order the caller
  // gave.
  w.ChiudiInsiemeOrdinato();
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::Data);
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::Aes256Cbc);
  // The vector is not secret and travels in the algorithm parameters, where Decifra reads it back.
  w.Ottetti(CmsByte(iv, sizeof iv));
  w.Chiudi();
  // Written as one primitive element under the tag [0], the form Decifra can use without joining
  // segments.
  w.Primitivo(WDerTag::Contesto(0), cifrato);
  w.Chiudi();
  w.Chiudi();
  w.Chiudi();
  w.Chiudi();
  return w.Finito();
}
