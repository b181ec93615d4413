/*
 * Reads, creates and serialises the key material of one version 4 OpenPGP key packet, and runs its
 * public-key operations through OpenSSL and WCurve25519. Reading keeps the exact public octets,
 * hashes them into the fingerprint, then takes the secret part, which is either open at once or
 * held encrypted until Sblocca succeeds. Signing, session-key decryption and secret export need
 * the opened numbers in Valori and throw while it is empty. Verification and session-key
 * encryption work from the public fields alone. CorpoPubblico and Impronta must stay in step,
 * because Id and the ECDH key derivation both depend on the fingerprint.
 */
#include "security/pgp/WPgpChiaveMateriale.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/base/WCasuale.h"
#include "security/pgp/WCurve25519.h"
#include "security/pgp/WPgpCifra.h"

namespace {

// These are the DER contents of the curve identifiers without tag and length octets, which is the
// form stored in Curva. CurvaNist and the Curve25519 and Ed25519 tests compare them octet by
// octet.
const uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
const uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
const uint8_t kOidCv25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
const uint8_t kOidEd25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

// RSA moduli beyond this many bits are refused: they only serve to make verification slow.
constexpr size_t kMaxBitRsa = 16384;

// N comes from the array type, so the length is compared first and memcmp can't read past a
// shorter oid.
template <size_t N>
bool OidUguale(const WPgpByte& oid, const uint8_t (&atteso)[N]) {
  return oid.size() == N && std::memcmp(oid.data(), atteso, N) == 0;
}

struct Curva {
  const char* Nome;  // OpenSSL group name
  // P-521 needs 66 octets because 521 bits don't fit in 65 (520 bits). An uncompressed point is
  // therefore 1 + 2 * 66 = 133 octets.
  size_t Mezzo;      // octets of one coordinate
};

// Returns nullopt for every other curve, Curve25519 included, so callers test that curve
// separately.
std::optional<Curva> CurvaNist(const WPgpByte& oid) {
  if (OidUguale(oid, kOidP256)) return Curva{"P-256", 32};
  if (OidUguale(oid, kOidP384)) return Curva{"P-384", 48};
  if (OidUguale(oid, kOidP521)) return Curva{"P-521", 66};
  return std::nullopt;
}

struct LiberaPkeyMat {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LiberaPctxMat {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct LiberaBn {
  // Clears the number before freeing it, since the same deleter also holds private exponents,
  // primes and scalars.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct LiberaBld {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct LiberaParam {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct LiberaBnCtx {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PkeyMat = std::unique_ptr<EVP_PKEY, LiberaPkeyMat>;
using PctxMat = std::unique_ptr<EVP_PKEY_CTX, LiberaPctxMat>;
using Bn = std::unique_ptr<BIGNUM, LiberaBn>;

[[noreturn]] void ErroreCripto() { throw WPgpException("operazione crittografica non riuscita"); }

// Reads big-endian octets, as OpenPGP stores its numbers; an empty span gives zero.
Bn BnDa(std::span<const uint8_t> v) {
  Bn b(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
  if (!b) ErroreCripto();
  return b;
}

// Writes the number big-endian, left-padded with zeros to exactly n octets, and throws if it needs
// more than n.
WPgpByte BnA(const BIGNUM* b, size_t n) {
  WPgpByte r(n);
  if (BN_bn2binpad(b, r.data(), static_cast<int>(n)) < 0) ErroreCripto();
  return r;
}

// Returns null on any failure instead of throwing, so that each caller can report it in its own
// terms (bad RSA key, bad curve point). The parameters pushed into bld are only borrowed until
// OSSL_PARAM_BLD_to_param runs, so the caller's numbers must outlive this call.
PkeyMat DaParametri(const char* tipo, OSSL_PARAM_BLD* bld, bool privata) {
  std::unique_ptr<OSSL_PARAM, LiberaParam> par(OSSL_PARAM_BLD_to_param(bld));
  PctxMat ctx(EVP_PKEY_CTX_new_from_name(nullptr, tipo, nullptr));
  EVP_PKEY* k = nullptr;
  if (!par || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, privata ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, par.get()) != 1)
    return nullptr;
  return PkeyMat(k);
}

// Counts significant bits, ignoring leading zero octets: {0x00, 0x1F} skips the first octet,
// starts from 8 and drops three clear bits, giving 5. Empty or all-zero input gives 0.
size_t BitDi(std::span<const uint8_t> v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  if (i == v.size()) return 0;
  size_t bit = (v.size() - i) * 8;
  for (int b = 7; b >= 0 && (v[i] & (1u << b)) == 0; --b) --bit;
  return bit;
}

// The OpenPGP two-octet checksum: the sum of the octets modulo 65536. It protects both session
// keys and secret keys stored without a SHA-1 digest.
uint16_t SommaOttetti(std::span<const uint8_t> v) {
  uint32_t s = 0;
  for (uint8_t b : v) s += b;
  return static_cast<uint16_t>(s & 0xFFFF);
}

// Switches between the big-endian order of OpenPGP numbers and the little-endian order X25519
// works in.
WPgpByte Rovescia(std::span<const uint8_t> v) { return WPgpByte(v.rbegin(), v.rend()); }

// The time taken doesn't depend on where the contents first differ; a difference in length returns
// at once.
bool TempoCostanteUguale(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Overwrites the opened secret numbers before their memory is released. Segreto isn't touched
// here.
WPgpChiaveMateriale::~WPgpChiaveMateriale() {
  if (Valori)
    for (auto& v : *Valori) WPgpCifra::Azzera(v);
}

// The key id is the last 8 octets of the fingerprint read as a big-endian number. It is 0 while no
// fingerprint has been calculated.
uint64_t WPgpChiaveMateriale::Id() const {
  if (Impronta.size() < 8) return 0;
  uint64_t v = 0;
  for (size_t i = Impronta.size() - 8; i < Impronta.size(); ++i) v = (v << 8) | Impronta[i];
  return v;
}

// A version 4 fingerprint is the SHA-1 digest (hash 2) of 0x99, the body length in two big-endian
// octets and the public body. CorpoPubblico must be complete before this runs, and any later
// change to it calls for a new calculation.
void WPgpChiaveMateriale::CalcolaImpronta() {
  WPgpHashCtx h(2);
  const uint8_t t[3] = {0x99, static_cast<uint8_t>(CorpoPubblico.size() >> 8),
                        static_cast<uint8_t>(CorpoPubblico.size())};
  h.Aggiungi(t);
  h.Aggiungi(CorpoPubblico);
  Impronta = h.Fine();
}

// Parses the algorithm's public fields to learn where they end, copies exactly those octets into
// CorpoPubblico, and hands the same position to LeggiSegreta. Fields of algorithms that aren't
// used still have to be walked, or the public body would have the wrong length and the fingerprint
// would be wrong.
std::shared_ptr<WPgpChiaveMateriale> WPgpChiaveMateriale::Leggi(std::span<const uint8_t> c, bool segreta) {
  auto m = std::make_shared<WPgpChiaveMateriale>();
  size_t pos = 0;
  const uint8_t ver = WPgpFlusso::U8(c, pos);
  if (ver != 4) throw WPgpException("chiave OpenPGP versione " + std::to_string(ver) + " non gestita");
  m->Versione = 4;
  m->Creata = WPgpFlusso::U32(c, pos);
  m->Algoritmo = static_cast<WPgpAlgoritmo>(WPgpFlusso::U8(c, pos));
  switch (m->Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloCifra:
    case WPgpAlgoritmo::RsaSoloFirma:
      m->Modulo = WPgpFlusso::Mpi(c, pos);
      m->Esponente = WPgpFlusso::Mpi(c, pos);
      if (BitDi(m->Modulo) > kMaxBitRsa) throw WPgpException("chiave RSA oltre 16384 bit non gestita");
      break;
    case WPgpAlgoritmo::Elgamal:
      // Three numbers for Elgamal, four for DSA below: they are read just to move pos past them,
      // so such a key gets a correct fingerprint but can neither encrypt nor sign.
      for (int i = 0; i < 3; ++i) (void)WPgpFlusso::Mpi(c, pos);
      break;
    case WPgpAlgoritmo::Dsa:
      for (int i = 0; i < 4; ++i) (void)WPgpFlusso::Mpi(c, pos);
      break;
    case WPgpAlgoritmo::Ecdh:
    case WPgpAlgoritmo::Ecdsa:
    case WPgpAlgoritmo::EdDsa: {
      const uint8_t lo = WPgpFlusso::U8(c, pos);
      m->Curva = WPgpFlusso::Parte(c, pos, lo);
      m->Punto = WPgpFlusso::Mpi(c, pos);
      if (m->Algoritmo == WPgpAlgoritmo::Ecdh) {
        const uint8_t lk = WPgpFlusso::U8(c, pos);
        // The KDF field is read through a second cursor while pos moves by the declared length lk.
        // Octets beyond the three known ones are thus stepped over, yet remain part of the
        // fingerprinted body.
        size_t p2 = pos;
        (void)WPgpFlusso::U8(c, p2);
        m->HashKdf = WPgpFlusso::U8(c, p2);
        m->CifrarioKdf = WPgpFlusso::U8(c, p2);
        // Checked before pos moves, because pos is used below as an iterator offset into c.
        if (pos + lk > c.size()) WPgpFuoriIntervallo();
        pos += lk;
      }
      break;
    }
    case WPgpAlgoritmo::X25519:
    case WPgpAlgoritmo::Ed25519:
      // The native X25519 and Ed25519 formats hold 32 raw octets with no curve identifier and no
      // 0x40 prefix, unlike the Ecdh and EdDsa cases.
      m->Punto = WPgpFlusso::Parte(c, pos, 32);
      break;
    default:
      throw WPgpException("algoritmo di chiave non gestito (" +
                          std::to_string(static_cast<int>(m->Algoritmo)) + ")");
  }
  m->CorpoPubblico.assign(c.begin(), c.begin() + static_cast<ptrdiff_t>(pos));
  m->CalcolaImpronta();
  if (segreta) m->LeggiSegreta(c, pos);
  return m;
}

// Starts at the first octet after the public fields. The first octet read says how the secret is
// protected: 254 and 255 mean encrypted with a passphrase-derived key, 0 means in the clear; other
// values are refused.
void WPgpChiaveMateriale::LeggiSegreta(std::span<const uint8_t> c, size_t pos) {
  UsoS2k = WPgpFlusso::U8(c, pos);
  if (UsoS2k == 254 || UsoS2k == 255) {
    CifrarioS2k = WPgpFlusso::U8(c, pos);
    TipoS2k = WPgpFlusso::U8(c, pos);
    // Type 101 comes with no secret to unlock, so the rest isn't read. With HaSegreto false,
    // Sblocca returns false for this material.
    if (TipoS2k == 101) {
      HaSegreto = false;
      return;
    }
    HashS2k = WPgpFlusso::U8(c, pos);
    if (TipoS2k == 1 || TipoS2k == 3) Sale = WPgpFlusso::Parte(c, pos, 8);
    if (TipoS2k == 3) ConteggioS2k = WPgpCifra::Conteggio(WPgpFlusso::U8(c, pos));
    Iv = WPgpFlusso::Parte(c, pos, CifrarioS2k == 2 ? 8 : 16);
    // Everything left in the body is taken as ciphertext, check octets included, so c must end
    // where the key packet ends.
    Segreto.assign(c.begin() + static_cast<ptrdiff_t>(pos), c.end());
    HaSegreto = true;
  } else if (UsoS2k == 0) {
    Segreto.assign(c.begin() + static_cast<ptrdiff_t>(pos), c.end());
    // An unprotected secret is opened while reading, so a bad checksum here makes Leggi itself
    // throw, whereas a bad one in an encrypted key shows up in Sblocca.
    Valori = LeggiValori(Segreto, false);
    HaSegreto = true;
  } else {
    throw WPgpException("protezione della chiave segreta non gestita (" + std::to_string(UsoS2k) + ")");
  }
}

// Splits the decrypted octets into values and trailing check (20 octets of SHA-1 or a two-octet
// sum), and parses the values only if the check matches. A wrong passphrase decrypts to noise and
// normally stops here. The result keeps packet order, which the other methods index: for RSA d, p,
// q, u at 0 to 3.
std::vector<WPgpByte> WPgpChiaveMateriale::LeggiValori(std::span<const uint8_t> d, bool sha1) const {
  const size_t lc = sha1 ? 20 : 2;
  if (d.size() < lc) throw WPgpException("chiave segreta troncata");
  const auto valori = d.first(d.size() - lc);
  const auto controllo = d.last(lc);
  bool ok;
  if (sha1) {
    WPgpByte h = WPgpCifra::Digest(2, valori);
    ok = TempoCostanteUguale(h, controllo);
  } else {
    const uint16_t s = SommaOttetti(valori);
    ok = controllo[0] == (s >> 8) && controllo[1] == (s & 0xFF);
  }
  if (!ok) throw WPgpException("passphrase errata");
  std::vector<WPgpByte> r;
  if (Algoritmo == WPgpAlgoritmo::X25519 || Algoritmo == WPgpAlgoritmo::Ed25519) {
    size_t p = 0;
    r.push_back(WPgpFlusso::Parte(valori, p, 32));
  } else {
    size_t p = 0;
    while (p < valori.size()) r.push_back(WPgpFlusso::Mpi(valori, p));
  }
  return r;
}

// Derives the key from the passphrase, decrypts Segreto and fills Valori. Material that is already
// open returns true without looking at the passphrase, and so does an unprotected key. The three
// caught exception types become false; others, such as a failed allocation, reach the caller.
bool WPgpChiaveMateriale::Sblocca(std::string_view passphrase) {
  if (!HaSegreto) return false;
  if (Valori) return true;
  try {
    // The accepted types are simple (0), salted (1) and iterated salted (3), the same ones for
    // which LeggiSegreta knows which of salt and count to read.
    if (TipoS2k != 0 && TipoS2k != 1 && TipoS2k != 3) return false;
    WPgpByte k = WPgpCifra::S2k(TipoS2k, HashS2k, Sale, ConteggioS2k, passphrase,
                                WPgpCifra::LunghezzaChiave(CifrarioS2k));
    WPgpByte chiaro = WPgpCifra::CfbDecifra(CifrarioS2k, k, Iv, Segreto);
    WPgpCifra::Azzera(k);
    try {
      // Usage 254 carries a SHA-1 digest, 255 the two-octet sum. The inner catch wipes the
      // plaintext before the exception goes on to the outer handlers.
      Valori = LeggiValori(chiaro, UsoS2k == 254);
    } catch (...) {
      WPgpCifra::Azzera(chiaro);
      throw;
    }
    WPgpCifra::Azzera(chiaro);
    return true;
  } catch (const WPgpException&) {
  } catch (const WFuoriIntervallo&) {
  } catch (const WArgomentoNonValido&) {
  }
  Valori.reset();
  return false;
}

// Judges by algorithm and curve alone; key flags, expiry and revocation are not looked at.
bool WPgpChiaveMateriale::PuoCifrare() const {
  switch (Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloCifra:
      return true;
    case WPgpAlgoritmo::Ecdh:
      return CurvaNist(Curva).has_value() || OidUguale(Curva, kOidCv25519);
    default:
      return false;
  }
}

// Tells whether the algorithm and curve can sign, not whether the secret is present or open;
// FirmaImpronta still throws on locked material.
bool WPgpChiaveMateriale::PuoFirmare() const {
  switch (Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloFirma:
    case WPgpAlgoritmo::Ecdsa:
    case WPgpAlgoritmo::Ed25519:
      return true;
    case WPgpAlgoritmo::EdDsa:
      return OidUguale(Curva, kOidEd25519);
    default:
      return false;
  }
}

// Matches the digest to the curve size: SHA-384 (9) for P-384, SHA-512 (10) for P-521, and SHA-256
// (8) for everything else, RSA included.
uint8_t WPgpChiaveMateriale::HashFirma() const {
  if (Algoritmo == WPgpAlgoritmo::Ecdsa) {
    if (OidUguale(Curva, kOidP384)) return 9;
    if (OidUguale(Curva, kOidP521)) return 10;
  }
  return 8;
}

// The reference points into Valori and lasts only while that vector is left unchanged. Locked
// material and an index past the end both throw.
const WPgpByte& WPgpChiaveMateriale::Valore(size_t i) const {
  if (!Valori) throw WPgpException("chiave segreta bloccata");
  if (i >= Valori->size()) WPgpFuoriIntervallo();
  return (*Valori)[i];
}

namespace {

// Builds an OpenSSL RSA key from the modulus and exponent, adding the private numbers on request.
// OpenPGP doesn't store the CRT exponents, so they are recomputed from d and the two primes on
// each call.
PkeyMat RsaChiave(const WPgpChiaveMateriale& m, bool privata) {
  std::unique_ptr<OSSL_PARAM_BLD, LiberaBld> bld(OSSL_PARAM_BLD_new());
  Bn n = BnDa(m.Modulo), e = BnDa(m.Esponente);
  Bn d, p1, p2, dp, dq, qi;
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    ErroreCripto();
  if (privata) {
    if (!m.Valori) throw WPgpException("chiave segreta bloccata");
    if (m.Valori->size() < 3) WPgpFuoriIntervallo();
    d = BnDa((*m.Valori)[0]);
    // OpenSSL's first prime is OpenPGP's q and its second OpenPGP's p, so that its coefficient
    // (second prime inverse modulo the first) is OpenPGP's u; the stored u is not trusted.
    p1 = BnDa((*m.Valori)[2]);
    p2 = BnDa((*m.Valori)[1]);
    std::unique_ptr<BN_CTX, LiberaBnCtx> bctx(BN_CTX_new());
    dp.reset(BN_new());
    dq.reset(BN_new());
    Bn t(BN_new());
    if (!bctx || !dp || !dq || !t) ErroreCripto();
    // Zero primes are refused before the subtraction, which would otherwise give a modulus of -1.
    // A prime of 1 gives a zero modulus, and BN_mod then fails with the same error.
    if (BN_is_zero(p1.get()) || BN_is_zero(p2.get())) throw WPgpException("chiave RSA non valida");
    if (!BN_sub(t.get(), p1.get(), BN_value_one()) || !BN_mod(dp.get(), d.get(), t.get(), bctx.get()) ||
        !BN_sub(t.get(), p2.get(), BN_value_one()) || !BN_mod(dq.get(), d.get(), t.get(), bctx.get()))
      throw WPgpException("chiave RSA non valida");
    // The inverse exists only if the two factors are coprime; a null result therefore also catches
    // a key with equal primes.
    qi.reset(BN_mod_inverse(nullptr, p2.get(), p1.get(), bctx.get()));
    if (!qi) throw WPgpException("chiave RSA non valida");
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p2.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()) != 1)
      ErroreCripto();
  }
  PkeyMat k = DaParametri("RSA", bld.get(), privata);
  if (!k) throw WPgpException("chiave RSA non valida");
  return k;
}

// A NIST curve key from an uncompressed point (0x04 || X || Y), checked to lie on the curve;
// compressed or hybrid points are refused.
PkeyMat EcChiave(const Curva& cv, std::span<const uint8_t> punto, const WPgpByte* privata) {
  // For P-256 the point must be 1 + 2 * 32 = 65 octets starting with 0x04.
  if (punto.size() != 1 + 2 * cv.Mezzo || punto[0] != 0x04) throw WPgpException("punto della curva non valido");
  std::unique_ptr<OSSL_PARAM_BLD, LiberaBld> bld(OSSL_PARAM_BLD_new());
  Bn d;
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, cv.Nome, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, punto.data(), punto.size()) != 1)
    ErroreCripto();
  if (privata) {
    WPgpByte v = WPgpFlusso::Lungo(*privata, cv.Mezzo);
    d = BnDa(v);
    WPgpCifra::Azzera(v);
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) ErroreCripto();
  }
  PkeyMat k = DaParametri("EC", bld.get(), privata != nullptr);
  if (!k) throw WPgpException("punto della curva non valido");
  PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  if (!c || EVP_PKEY_public_check(c.get()) != 1) throw WPgpException("punto della curva non valido");
  return k;
}

}  // namespace

// Verifies a signature over a digest already computed by the caller. The layout of v depends on
// the algorithm: one number for RSA, r and s for ECDSA, R and S for EdDsa, one whole signature for
// Ed25519. Too few values throw; a signature that doesn't match returns false.
bool WPgpChiaveMateriale::VerificaImpronta(uint8_t hash, std::span<const uint8_t> digest,
                                           const std::vector<WPgpByte>& v) const {
  switch (Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloFirma: {
      if (v.empty()) WPgpFuoriIntervallo();
      try {
        const size_t ln = (BitDi(Modulo) + 7) / 8;
        // OpenPGP numbers drop leading zeros, while OpenSSL expects a signature as long as the
        // modulus. With a 2048-bit modulus ln is 256, so a signature stored in 255 octets gets its
        // zero back.
        WPgpByte s = WPgpFlusso::Lungo(v[0], ln);
        PkeyMat k = RsaChiave(*this, false);
        PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
        return c && EVP_PKEY_verify_init(c.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(c.get(), WPgpCifra::Hash(hash)) == 1 &&
               EVP_PKEY_verify(c.get(), s.data(), s.size(), digest.data(), digest.size()) == 1;
      } catch (const WPgpException&) {
        return false;
      }
    }
    case WPgpAlgoritmo::Ecdsa: {
      if (v.size() < 2) WPgpFuoriIntervallo();
      const auto cv = CurvaNist(Curva);
      if (!cv) throw WPgpException("curva non gestita");
      PkeyMat k;
      try {
        k = EcChiave(*cv, Punto, nullptr);
      } catch (const WPgpException&) {
        return false;
      }
      ECDSA_SIG* sig = ECDSA_SIG_new();
      if (!sig) ErroreCripto();
      BIGNUM* r = BN_bin2bn(v[0].data(), static_cast<int>(v[0].size()), nullptr);
      BIGNUM* s = BN_bin2bn(v[1].data(), static_cast<int>(v[1].size()), nullptr);
      // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are freed
      // here; on success freeing sig releases them too.
      if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        ErroreCripto();
      }
      unsigned char* der = nullptr;
      // OpenSSL verifies ECDSA signatures in DER form, so the two separate numbers are re-encoded.
      // i2d_ECDSA_SIG allocates der, which must be released with OPENSSL_free.
      const int ld = i2d_ECDSA_SIG(sig, &der);
      ECDSA_SIG_free(sig);
      if (ld <= 0) ErroreCripto();
      PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
      const bool ok = c && EVP_PKEY_verify_init(c.get()) == 1 &&
                      EVP_PKEY_verify(c.get(), der, static_cast<size_t>(ld), digest.data(), digest.size()) == 1;
      OPENSSL_free(der);
      return ok;
    }
    case WPgpAlgoritmo::EdDsa: {
      if (v.size() < 2) WPgpFuoriIntervallo();
      // The stored point is a one-octet prefix followed by the 32-octet key, hence 33 octets and
      // the subspan(1) below.
      if (!OidUguale(Curva, kOidEd25519) || Punto.size() != 33) return false;
      // Either half may have lost leading zeros as an OpenPGP number. Each is brought back to 32
      // octets before joining, otherwise S would start at the wrong place in the 64-octet
      // signature.
      WPgpByte sig = WPgpFlusso::Lungo(v[0], 32);
      WPgpByte s = WPgpFlusso::Lungo(v[1], 32);
      sig.insert(sig.end(), s.begin(), s.end());
      return WCurve25519::Ed25519Verifica(std::span<const uint8_t>(Punto).subspan(1), digest, sig);
    }
    case WPgpAlgoritmo::Ed25519:
      if (v.empty()) WPgpFuoriIntervallo();
      return WCurve25519::Ed25519Verifica(Punto, digest, v[0]);
    default:
      return false;
  }
}

// Returns the signature in the same per-algorithm layout that VerificaImpronta takes, so the
// output of one can be passed to the other. The caller supplies the finished digest; hash matters
// only in the RSA case, where PKCS#1 padding names the digest algorithm.
std::vector<WPgpByte> WPgpChiaveMateriale::FirmaImpronta(uint8_t hash, std::span<const uint8_t> digest) const {
  if (!Valori) throw WPgpException("chiave segreta bloccata");
  switch (Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloFirma: {
      PkeyMat k = RsaChiave(*this, true);
      PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
      size_t n = 0;
      if (!c || EVP_PKEY_sign_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_CTX_set_signature_md(c.get(), WPgpCifra::Hash(hash)) != 1 ||
          EVP_PKEY_sign(c.get(), nullptr, &n, digest.data(), digest.size()) != 1)
        ErroreCripto();
      WPgpByte s(n);
      if (EVP_PKEY_sign(c.get(), s.data(), &n, digest.data(), digest.size()) != 1) ErroreCripto();
      // The first EVP_PKEY_sign call reports a maximum size and the second the real one, so the
      // buffer is cut to n.
      s.resize(n);
      return {s};
    }
    case WPgpAlgoritmo::Ecdsa: {
      const auto cv = CurvaNist(Curva);
      if (!cv) throw WPgpException("curva non gestita");
      PkeyMat k = EcChiave(*cv, Punto, &Valore(0));
      PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
      size_t n = 0;
      if (!c || EVP_PKEY_sign_init(c.get()) != 1 ||
          EVP_PKEY_sign(c.get(), nullptr, &n, digest.data(), digest.size()) != 1)
        ErroreCripto();
      WPgpByte der(n);
      if (EVP_PKEY_sign(c.get(), der.data(), &n, digest.data(), digest.size()) != 1) ErroreCripto();
      const unsigned char* p = der.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
      if (!sig) ErroreCripto();
      // OpenSSL returns one DER structure; r and s are taken out and written at full coordinate
      // width, 32 octets each for P-256.
      std::vector<WPgpByte> r{BnA(ECDSA_SIG_get0_r(sig), cv->Mezzo), BnA(ECDSA_SIG_get0_s(sig), cv->Mezzo)};
      ECDSA_SIG_free(sig);
      return r;
    }
    case WPgpAlgoritmo::EdDsa: {
      if (!OidUguale(Curva, kOidEd25519)) throw WPgpException("questa chiave non firma");
      // The secret is stored as a number and may be shorter than 32 octets, but the seed must have
      // its full length or a different key would result.
      WPgpByte seme = WPgpFlusso::Lungo(Valore(0), 32);
      WPgpByte s = WCurve25519::Ed25519Firma(seme, digest);
      WPgpCifra::Azzera(seme);
      return {WPgpByte(s.begin(), s.begin() + 32), WPgpByte(s.begin() + 32, s.end())};
    }
    case WPgpAlgoritmo::Ed25519:
      return {WCurve25519::Ed25519Firma(Valore(0), digest)};
    default:
      throw WPgpException("questa chiave non firma");
  }
}

// Turns the ECDH shared secret z into the key that wraps the session key: a hash of the counter 1,
// z and a parameter block, cut to the key size of CifrarioKdf. With SHA-256 (8) and AES-128 (7),
// 32 octets are cut to 16. Sender and recipient must build identical parameters, so any changed
// octet or order makes unwrapping fail.
WPgpByte WPgpChiaveMateriale::Kek(std::span<const uint8_t> z) const {
  WPgpByte par;
  par.push_back(static_cast<uint8_t>(Curva.size()));
  par.insert(par.end(), Curva.begin(), Curva.end());
  // 18 is the ECDH algorithm number; 3 and 1 are the length and reserved octet of the KDF field,
  // followed by its hash and cipher.
  par.insert(par.end(), {18, 3, 1, HashKdf, CifrarioKdf});
  // The four trailing spaces count: the text must be exactly 20 octets long.
  static constexpr std::string_view kAnonimo = "Anonymous Sender    ";
  par.insert(par.end(), kAnonimo.begin(), kAnonimo.end());
  par.insert(par.end(), Impronta.begin(), Impronta.end());
  WPgpHashCtx h(HashKdf);
  const uint8_t uno[4] = {0, 0, 0, 1};
  h.Aggiungi(uno);
  h.Aggiungi(z);
  h.Aggiungi(par);
  WPgpByte d = h.Fine();
  const size_t n = WPgpCifra::LunghezzaChiave(CifrarioKdf);
  // A single hash block is produced, so a digest shorter than the cipher key can't be stretched
  // and is refused.
  if (d.size() < n) throw WPgpException("parametri KDF non validi");
  d.resize(n);
  return d;
}

namespace {

WPgpByte DeriveEc(EVP_PKEY* nostra, EVP_PKEY* loro) {
  PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, nostra, nullptr));
  size_t n = 0;
  // The final argument 1 asks OpenSSL to validate the peer's point before deriving, which matters
  // when that point comes from a received message.
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer_ex(c.get(), loro, 1) != 1 ||
      EVP_PKEY_derive(c.get(), nullptr, &n) != 1)
    throw WPgpException("punto della curva non valido");
  WPgpByte z(n);
  if (EVP_PKEY_derive(c.get(), z.data(), &n) != 1) throw WPgpException("punto della curva non valido");
  z.resize(n);
  return z;
}

}  // namespace

// Builds the block of cipher number, session key and checksum, encrypts it to this key and returns
// the algorithm-specific fields that DecifraSessione reads back. A 32-octet key gives 35 octets
// before padding. Only the public fields are needed.
WPgpByte WPgpChiaveMateriale::CifraSessione(uint8_t cifrario, std::span<const uint8_t> chiave) const {
  WPgpByte m(chiave.size() + 3);
  m[0] = cifrario;
  std::copy(chiave.begin(), chiave.end(), m.begin() + 1);
  const uint16_t s = SommaOttetti(chiave);
  m[chiave.size() + 1] = static_cast<uint8_t>(s >> 8);
  m[chiave.size() + 2] = static_cast<uint8_t>(s);
  WPgpByte campi;
  switch (Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloCifra: {
      PkeyMat k = RsaChiave(*this, false);
      PctxMat c(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
      size_t n = 0;
      if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_encrypt(c.get(), nullptr, &n, m.data(), m.size()) != 1)
        ErroreCripto();
      WPgpByte out(n);
      if (EVP_PKEY_encrypt(c.get(), out.data(), &n, m.data(), m.size()) != 1) ErroreCripto();
      out.resize(n);
      WPgpFlusso::ScriviMpi(campi, out);
      break;
    }
    case WPgpAlgoritmo::Ecdh: {
      WPgpByte v, z;
      if (OidUguale(Curva, kOidCv25519)) {
        if (Punto.size() != 33 || Punto[0] != 0x40) throw WPgpException("punto della curva non valido");
        // A fresh ephemeral key is made for every message. Its public half travels in v, and its
        // secret half is wiped once z has been derived.
        WPgpByte eph(32);
        WCasuale::Riempi(eph.data(), eph.size());
        v.push_back(0x40);
        const WPgpByte pub = WCurve25519::X25519Pubblica(eph);
        v.insert(v.end(), pub.begin(), pub.end());
        z = WCurve25519::X25519(eph, std::span<const uint8_t>(Punto).subspan(1));
        WPgpCifra::Azzera(eph);
      } else if (const auto cv = CurvaNist(Curva)) {
        PkeyMat loro = EcChiave(*cv, Punto, nullptr);
        PkeyMat eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", cv->Nome));
        if (!eph) ErroreCripto();
        v.resize(1 + 2 * cv->Mezzo);
        size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, v.data(), v.size(), &n) != 1 ||
            n != v.size())
          ErroreCripto();
        z = DeriveEc(eph.get(), loro.get());
      } else {
        throw WPgpException("questa chiave non cifra");
      }
      const WPgpByte kek = Kek(z);
      WPgpCifra::Azzera(z);
      // Padding brings the block to a multiple of 8 and each added octet holds the count: 35
      // octets get five octets of value 5, making 40. A block already at a multiple of 8 gets
      // eight more, so the last octet can be read as a count in every case.
      const size_t k = 8 - m.size() % 8;
      m.insert(m.end(), k, static_cast<uint8_t>(k));
      WPgpByte avv = WPgpCifra::Avvolgi(kek, m);
      // The leading 0x40 or 0x04 is non-zero, so storing the point as a number loses no octets.
      WPgpFlusso::ScriviMpi(campi, v);
      campi.push_back(static_cast<uint8_t>(avv.size()));
      campi.insert(campi.end(), avv.begin(), avv.end());
      break;
    }
    default:
      throw WPgpException("questa chiave non cifra");
  }
  WPgpCifra::Azzera(m);
  return campi;
}

// Reverses CifraSessione using the opened secret. Padding, length and checksum are checked before
// a session key is returned, and all three failures give the same message.
WPgpSessione WPgpChiaveMateriale::DecifraSessione(std::span<const uint8_t> campi) const {
  if (!Valori) throw WPgpException("chiave segreta bloccata");
  WPgpByte m;
  size_t pos = 0;
  switch (Algoritmo) {
    case WPgpAlgoritmo::Rsa:
    case WPgpAlgoritmo::RsaSoloCifra: {
      const size_t ln = (BitDi(Modulo) + 7) / 8;
      // The ciphertext is brought back to the length of the modulus, since its leading zeros
      // aren't kept in an OpenPGP number.
      WPgpByte c = WPgpFlusso::Lungo(WPgpFlusso::Mpi(campi, pos), ln);
      PkeyMat k = RsaChiave(*this, true);
      PctxMat ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
      size_t n = 0;
      if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_decrypt(ctx.get(), nullptr, &n, c.data(), c.size()) != 1)
        throw WPgpException("chiave di sessione non decifrabile");
      m.resize(n);
      if (EVP_PKEY_decrypt(ctx.get(), m.data(), &n, c.data(), c.size()) != 1)
        throw WPgpException("chiave di sessione non decifrabile");
      m.resize(n);
      break;
    }
    case WPgpAlgoritmo::Ecdh: {
      const WPgpByte v = WPgpFlusso::Mpi(campi, pos);
      const uint8_t la = WPgpFlusso::U8(campi, pos);
      const WPgpByte avv = WPgpFlusso::Parte(campi, pos, la);
      WPgpByte z;
      if (OidUguale(Curva, kOidCv25519)) {
        if (v.empty() || v[0] != 0x40) throw WPgpException("punto della curva non valido");
        // The Curve25519 secret is stored as a big-endian number but X25519 takes it
        // little-endian. Padding must come before reversing, or the missing zeros would end up at
        // the wrong end.
        WPgpByte s = Rovescia(WPgpFlusso::Lungo(Valore(0), 32));
        try {
          z = WCurve25519::X25519(s, std::span<const uint8_t>(v).subspan(1));
        } catch (...) {
          WPgpCifra::Azzera(s);
          throw;
        }
        WPgpCifra::Azzera(s);
      } else if (const auto cv = CurvaNist(Curva)) {
        PkeyMat nostra = EcChiave(*cv, Punto, &Valore(0));
        PkeyMat loro = EcChiave(*cv, v, nullptr);
        z = DeriveEc(nostra.get(), loro.get());
      } else {
        throw WPgpException("questa chiave non decifra");
      }
      WPgpByte kek = Kek(z);
      WPgpCifra::Azzera(z);
      m = WPgpCifra::Svolgi(kek, avv);
      WPgpCifra::Azzera(kek);
      const size_t k = m.empty() ? 0 : m.back();
      // The last octet is the padding count and must be 1 to 8. Comparing it with the size keeps
      // the subtraction below from wrapping: 40 octets ending in 5 leave 35, an empty block has k
      // = 0 and is refused.
      if (k < 1 || k > 8 || k > m.size()) {
        WPgpCifra::Azzera(m);
        throw WPgpException("chiave di sessione non valida");
      }
      m.resize(m.size() - k);
      break;
    }
    default:
      throw WPgpException("questa chiave non decifra");
  }
  // One cipher octet and two checksum octets are the minimum; with fewer, the iterator range taken
  // for the key below would be invalid.
  if (m.size() < 3) {
    WPgpCifra::Azzera(m);
    throw WPgpException("chiave di sessione non valida");
  }
  WPgpSessione s;
  s.Cifrario = m[0];
  s.Chiave.assign(m.begin() + 1, m.end() - 2);
  const uint16_t somma = SommaOttetti(s.Chiave);
  const bool ok = m[m.size() - 2] == (somma >> 8) && m[m.size() - 1] == (somma & 0xFF);
  WPgpCifra::Azzera(m);
  if (!ok) {
    WPgpCifra::Azzera(s.Chiave);
    throw WPgpException("chiave di sessione non valida");
  }
  return s;
}

// Creates open, unprotected material from 32 random octets, then writes the public body in the
// layout Leggi parses and fingerprints it. Segreto stays empty because the secret lives in Valori;
// CorpoSegreto is what turns it into packet octets.
std::shared_ptr<WPgpChiaveMateriale> WPgpChiaveMateriale::Nuova(WPgpAlgoritmo alg, uint32_t creata) {
  auto m = std::make_shared<WPgpChiaveMateriale>();
  m->Versione = 4;
  m->Creata = creata;
  m->Algoritmo = alg;
  m->UsoS2k = 0;
  m->HaSegreto = true;
  WPgpByte seme(32);
  WCasuale::Riempi(seme.data(), seme.size());
  if (alg == WPgpAlgoritmo::EdDsa) {
    m->Curva.assign(std::begin(kOidEd25519), std::end(kOidEd25519));
    m->Punto.push_back(0x40);
    const WPgpByte pub = WCurve25519::Ed25519Pubblica(seme);
    m->Punto.insert(m->Punto.end(), pub.begin(), pub.end());
    m->Valori = std::vector<WPgpByte>{seme};
  } else if (alg == WPgpAlgoritmo::Ecdh) {
    // Clamps the X25519 scalar: clears the low three bits and the top bit, and sets the next one.
    // A first octet of 0xFF becomes 0xF8, a last octet of 0x00 becomes 0x40. The clamped form is
    // also the one stored.
    seme[0] &= 0xF8;
    seme[31] = static_cast<uint8_t>((seme[31] & 0x7F) | 0x40);
    m->Curva.assign(std::begin(kOidCv25519), std::end(kOidCv25519));
    m->Punto.push_back(0x40);
    const WPgpByte pub = WCurve25519::X25519Pubblica(seme);
    m->Punto.insert(m->Punto.end(), pub.begin(), pub.end());
    // Reversed to the big-endian order of an OpenPGP number, which DecifraSessione undoes before
    // use.
    m->Valori = std::vector<WPgpByte>{Rovescia(seme)};
    m->HashKdf = 8;
    m->CifrarioKdf = 7;
  } else {
    throw WPgpException("si creano solo chiavi Ed25519 e Curve25519");
  }
  WPgpCifra::Azzera(seme);
  WPgpByte& c = m->CorpoPubblico;
  c.push_back(4);
  WPgpFlusso::ScriviU32(c, creata);
  c.push_back(static_cast<uint8_t>(alg));
  c.push_back(static_cast<uint8_t>(m->Curva.size()));
  c.insert(c.end(), m->Curva.begin(), m->Curva.end());
  WPgpFlusso::ScriviMpi(c, m->Punto);
  // KDF field: length 3, reserved octet 1, hash 8, cipher 7. The last two must equal HashKdf and
  // CifrarioKdf above, or the key would derive a different wrapping key after being exported and
  // read again.
  if (alg == WPgpAlgoritmo::Ecdh) c.insert(c.end(), {3, 1, 8, 7});
  m->CalcolaImpronta();
  return m;
}

// Writes the secret key body: the unchanged public octets followed by the secret numbers,
// encrypted when a passphrase is given. A missing or empty passphrase yields an unprotected body.
// The material must be open, and its own state isn't altered by the export.
WPgpByte WPgpChiaveMateriale::CorpoSegreto(std::optional<std::string_view> passphrase) const {
  if (!Valori) throw WPgpException("chiave segreta bloccata");
  WPgpByte valori;
  for (const auto& v : *Valori) {
    if (Algoritmo == WPgpAlgoritmo::X25519 || Algoritmo == WPgpAlgoritmo::Ed25519)
      valori.insert(valori.end(), v.begin(), v.end());
    else
      WPgpFlusso::ScriviMpi(valori, v);
  }
  WPgpByte corpo = CorpoPubblico;
  if (passphrase && !passphrase->empty()) {
    // Usage 254 (SHA-1 check), AES-256, iterated salted derivation and SHA-256. These four octets,
    // then salt, count and IV, follow the order in which LeggiSegreta reads them.
    corpo.insert(corpo.end(), {0xFE, 0x09, 0x03, 0x08});
    // Salt and IV are drawn anew for each export, so the same key and passphrase don't give the
    // same ciphertext twice.
    WPgpByte sale(8), iv(16);
    WCasuale::Riempi(sale.data(), sale.size());
    WCasuale::Riempi(iv.data(), iv.size());
    corpo.insert(corpo.end(), sale.begin(), sale.end());
    corpo.push_back(0xFF);
    corpo.insert(corpo.end(), iv.begin(), iv.end());
    // The digest covers the plain values and is encrypted along with them; LeggiValori recomputes
    // it after decryption to recognise a wrong passphrase.
    const WPgpByte h = WPgpCifra::Digest(2, valori);
    valori.insert(valori.end(), h.begin(), h.end());
    // The arguments must agree with the header written above: type 3, hash 8, count octet 0xFF,
    // and a 32-octet key for cipher 9.
    WPgpByte k = WPgpCifra::S2k(3, 8, sale, WPgpCifra::Conteggio(0xFF), *passphrase, 32);
    const WPgpByte cifrati = WPgpCifra::CfbCifra(9, k, iv, valori);
    WPgpCifra::Azzera(k);
    corpo.insert(corpo.end(), cifrati.begin(), cifrati.end());
  } else {
    corpo.push_back(0);
    corpo.insert(corpo.end(), valori.begin(), valori.end());
    // The sum runs over the serialised values, length prefixes of the numbers included, just as
    // LeggiValori sums them.
    const uint16_t s = SommaOttetti(valori);
    corpo.push_back(static_cast<uint8_t>(s >> 8));
    corpo.push_back(static_cast<uint8_t>(s));
  }
  WPgpCifra::Azzera(valori);
  return corpo;
}
