/*
 * Turns OpenPGP algorithm numbers into OpenSSL operations: CFB encryption and decryption, digests,
 * passphrase key derivation and AES key wrap. Small switch tables do the mapping and throw on an
 * unknown number, so an unhandled algorithm fails before data is processed. CFB encryption uses
 * OpenSSL's own mode, while decryption builds its keystream from ECB. Key derivation and one-call
 * digests both go through the digest context class, which takes data in pieces and is finished
 * once, last.
 */
#include "security/pgp/WPgpCifra.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr free the context on each way out, including the throws after creation.
struct LiberaCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxCifra = std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx>;

[[noreturn]] void ErroreOpenSsl() { throw WPgpException("operazione crittografica non riuscita"); }

// Writes exactly dati.size() octets to out. No final call follows, because this mode holds no
// octets back. out may be the input buffer itself, which is how the in-place encryption calls it.
void Cfb(bool cifra, uint8_t alg, std::span<const uint8_t> chiave, std::span<const uint8_t> iv,
         std::span<const uint8_t> dati, uint8_t* out) {
  const EVP_CIPHER* c = WPgpCifra::Cfb(alg);
  // The key must fit exactly, since OpenSSL takes a bare pointer and reads as many octets as the
  // cipher needs. A longer IV is accepted, and only its first block is used.
  if (chiave.size() != WPgpCifra::LunghezzaChiave(alg) || iv.size() < WPgpCifra::Blocco(alg))
    throw WPgpException("chiave o vettore iniziale di lunghezza errata");
  CtxCifra ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, chiave.data(), iv.data(), cifra ? 1 : 0) != 1)
    ErroreOpenSsl();
  size_t fatto = 0;
  // EVP_CipherUpdate takes an int length: feed large inputs in slices.
  while (fatto < dati.size()) {
    // The context carries the feedback from slice to slice, so the cuts do not show in the output:
    // 1.5 GiB goes through as 1 GiB and then 512 MiB.
    const int pezzo = static_cast<int>(std::min<size_t>(dati.size() - fatto, 1u << 30));
    int scritti = 0;
    if (EVP_CipherUpdate(ctx.get(), out + fatto, &scritti, dati.data() + fatto, pezzo) != 1) ErroreOpenSsl();
    fatto += static_cast<size_t>(pezzo);
  }
}

// Must accept the same ids, with the same key sizes, as LunghezzaChiave and the CFB table, because
// decryption checks the key against one and encrypts with the other.
const EVP_CIPHER* Ecb(uint8_t a) {
  switch (a) {
    case 2: return EVP_des_ede3_ecb();
    case 7: return EVP_aes_128_ecb();
    case 8: return EVP_aes_192_ecb();
    case 9: return EVP_aes_256_ecb();
    default: throw WPgpException("cifrario non gestito (" + std::to_string(a) + ")");
  }
}

}  // namespace

size_t WPgpCifra::LunghezzaChiave(uint8_t a) {
  switch (a) {
    case 2: return 24;
    case 7: return 16;
    case 8: return 24;
    case 9: return 32;
    default: throw WPgpException("cifrario non gestito (" + std::to_string(a) + ")");
  }
}

// The key length lookup is made only for its throw; without it an unknown id would get a block
// size of 16.
size_t WPgpCifra::Blocco(uint8_t a) {
  (void)LunghezzaChiave(a);
  return a == 2 ? 8 : 16;
}

const EVP_CIPHER* WPgpCifra::Cfb(uint8_t a) {
  switch (a) {
    case 2: return EVP_des_ede3_cfb64();
    case 7: return EVP_aes_128_cfb128();
    case 8: return EVP_aes_192_cfb128();
    case 9: return EVP_aes_256_cfb128();
    default: throw WPgpException("cifrario non gestito (" + std::to_string(a) + ")");
  }
}

WPgpByte WPgpCifra::CfbDecifra(uint8_t a, std::span<const uint8_t> k, std::span<const uint8_t> iv,
                               std::span<const uint8_t> d) {
  // Every keystream block but the first is the encryption of a ciphertext block, so the keystream
  // comes from ECB over the ciphertext in large slices, which the AES instructions run in parallel.
  const size_t b = Blocco(a);
  if (k.size() != LunghezzaChiave(a) || iv.size() < b) throw WPgpException("chiave o vettore iniziale di lunghezza errata");
  WPgpByte out(d.size());
  if (d.empty()) return out;
  CtxCifra ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), Ecb(a), nullptr, k.data(), nullptr) != 1) ErroreOpenSsl();
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Rounded up so that a short last block still gets keystream: 40 octets of AES data make 3
  // blocks.
  const size_t blocchi = (d.size() + b - 1) / b;
  constexpr size_t kFetta = 4096;  // blocks per ECB call
  // Sized for 16-octet blocks; Triple DES uses at most half of it per call.
  WPgpByte flusso(kFetta * 16);
  int n = 0;
  // Block 0 has no ciphertext before it, so its keystream is the encrypted IV, and the loop can
  // start at block 1.
  if (EVP_EncryptUpdate(ctx.get(), flusso.data(), &n, iv.data(), static_cast<int>(b)) != 1) ErroreOpenSsl();
  for (size_t j = 0; j < std::min(b, d.size()); ++j) out[j] = d[j] ^ flusso[j];
  // With 40 octets and b = 16, s is 1 and e is 3: ciphertext octets 0 to 31 are encrypted, and the
  // result decrypts octets 16 to 39.
  for (size_t s = 1; s < blocchi; s += kFetta) {
    const size_t e = std::min(blocchi, s + kFetta);
    // Keystream blocks s..e-1 are the encryptions of ciphertext blocks s-1..e-2 (all whole).
    if (EVP_EncryptUpdate(ctx.get(), flusso.data(), &n, d.data() + (s - 1) * b, static_cast<int>((e - s) * b)) != 1)
      ErroreOpenSsl();
    // The end is clipped to the data, which drops the unused tail of the last keystream block.
    const size_t da = s * b, a2 = std::min(e * b, d.size());
    for (size_t j = da; j < a2; ++j) out[j] = d[j] ^ flusso[j - da];
  }
  // Keystream XORed with the ciphertext gives the plaintext, so it is wiped before the buffer is
  // released.
  Azzera(flusso);
  return out;
}

WPgpByte WPgpCifra::CfbCifra(uint8_t a, std::span<const uint8_t> k, std::span<const uint8_t> iv,
                             std::span<const uint8_t> d) {
  WPgpByte out(d.size());
  ::Cfb(true, a, k, iv, d, out.data());
  return out;
}

void WPgpCifra::CfbCifraSulPosto(uint8_t a, std::span<const uint8_t> k, std::span<const uint8_t> iv,
                                 std::span<uint8_t> d) {
  ::Cfb(true, a, k, iv, d, d.data());
}

const EVP_MD* WPgpCifra::Hash(uint8_t h) {
  switch (h) {
    case 2: return EVP_sha1();
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
    case 11: return EVP_sha224();
    default: throw WPgpException("impronta non gestita (" + std::to_string(h) + ")");
  }
}

const char* WPgpCifra::NomeHash(uint8_t h) {
  switch (h) {
    case 2: return "SHA1";
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    case 11: return "SHA224";
    default: throw WPgpException("impronta non gestita (" + std::to_string(h) + ")");
  }
}

WPgpHashCtx::WPgpHashCtx(uint8_t hash) : ctx_(nullptr) {
  // The hash id is checked before the context exists: a throwing constructor runs no destructor.
  const EVP_MD* md = WPgpCifra::Hash(hash);
  ctx_ = EVP_MD_CTX_new();
  // The context is freed by hand here because the destructor will not run after the throw. Freeing
  // null is harmless, so one branch covers both failures.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ErroreOpenSsl();
  }
}

WPgpHashCtx::~WPgpHashCtx() { EVP_MD_CTX_free(ctx_); }

void WPgpHashCtx::Aggiungi(std::span<const uint8_t> d) {
  if (!d.empty() && EVP_DigestUpdate(ctx_, d.data(), d.size()) != 1) ErroreOpenSsl();
}

// Ends the digest: the context takes no more data afterwards. The buffer starts at the largest
// digest size and is cut to the real one, such as 32 for SHA-256.
WPgpByte WPgpHashCtx::Fine() {
  WPgpByte r(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, r.data(), &n) != 1) ErroreOpenSsl();
  r.resize(n);
  return r;
}

WPgpByte WPgpCifra::Digest(uint8_t hash, std::span<const uint8_t> d) {
  WPgpHashCtx c(hash);
  c.Aggiungi(d);
  return c.Fine();
}

void WPgpCifra::Azzera(WPgpByte& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// The low four bits are the mantissa and the high four the exponent: 96 gives 16 << 12 = 65536,
// and 255 gives 31 << 21 = 65011712.
int64_t WPgpCifra::Conteggio(uint8_t c) { return int64_t{16 + (c & 15)} << ((c >> 4) + 6); }

WPgpByte WPgpCifra::S2k(uint8_t tipo, uint8_t hash, std::span<const uint8_t> sale, int64_t conteggio,
                        std::string_view passphrase, size_t lunghezza) {
  WPgpByte dati;
  if (tipo != 0) dati.assign(sale.begin(), sale.end());
  dati.insert(dati.end(), passphrase.begin(), passphrase.end());
  // Type 3 hashes conteggio octets of salt and passphrase repeated, but at least one whole copy.
  // With 20 octets of data and a count of 1024, that is 51 copies and the first 4 octets of
  // another. The other types hash one copy.
  const uint64_t totale = tipo == 3 ? std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(conteggio, 0)), dati.size())
                                    : dati.size();
  // Feed the repeated data in large slices: the iterated count is up to 65 MB per context.
  WPgpByte ripetuti;
  if (!dati.empty()) {
    // The buffer holds whole copies only, so restarting at its beginning continues the repetition
    // without a seam. 20 octets of data give 3276 copies, or 65520 octets.
    const size_t copie = std::max<size_t>(1, 65536 / dati.size());
    ripetuti.reserve(copie * dati.size());
    for (size_t i = 0; i < copie; ++i) ripetuti.insert(ripetuti.end(), dati.begin(), dati.end());
  }
  WPgpByte out;
  const WPgpByte zeri(64, 0);
  // One digest per round until the key is long enough. Round i first hashes i zero octets, so the
  // rounds differ: a 32-octet key from SHA-1 takes two rounds, 40 octets, cut to 32 at the end.
  for (size_t i = 0; out.size() < lunghezza; ++i) {
    WPgpHashCtx ctx(hash);
    for (size_t z = i; z > 0;) {
      const size_t n = std::min(z, zeri.size());
      ctx.Aggiungi(std::span<const uint8_t>(zeri.data(), n));
      z -= n;
    }
    // With no salt and no passphrase the slice size would be 0 and the loop below would never end,
    // so nothing is fed.
    uint64_t resto = ripetuti.empty() ? 0 : totale;
    while (resto > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(resto, ripetuti.size()));
      ctx.Aggiungi(std::span<const uint8_t>(ripetuti.data(), n));
      resto -= n;
    }
    WPgpByte d = ctx.Fine();
    out.insert(out.end(), d.begin(), d.end());
    Azzera(d);
  }
  Azzera(dati);
  Azzera(ripetuti);
  WPgpByte r(out.begin(), out.begin() + static_cast<ptrdiff_t>(lunghezza));
  Azzera(out);
  return r;
}

namespace {

const EVP_CIPHER* Wrap(size_t kek) {
  switch (kek) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: throw WPgpException("chiave avvolta non valida");
  }
}

WPgpByte WrapOp(bool avvolgi, std::span<const uint8_t> kek, std::span<const uint8_t> dati) {
  CtxCifra ctx(EVP_CIPHER_CTX_new());
  if (!ctx) ErroreOpenSsl();
  // OpenSSL refuses wrap modes unless this flag is set before the cipher is initialised.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), Wrap(kek.size()), nullptr, kek.data(), nullptr, avvolgi ? 1 : 0) != 1)
    ErroreOpenSsl();
  // Wrapping adds 8 octets and unwrapping removes 8, so this leaves room for both; the real length
  // is set afterwards.
  WPgpByte out(dati.size() + 16);
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, dati.data(), static_cast<int>(dati.size())) != 1 || n < 0) {
    // A failed unwrap normally means the integrity value did not match, hence the wrong key, so it
    // gets its own message.
    if (avvolgi) ErroreOpenSsl();
    throw WPgpException("chiave di sessione non corrispondente (chiave privata sbagliata?)");
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

WPgpByte WPgpCifra::Avvolgi(std::span<const uint8_t> kek, std::span<const uint8_t> dati) {
  // RFC 3394 works on 8-octet units and needs at least two of them.
  if (dati.size() < 16 || dati.size() % 8 != 0) throw WPgpException("dati da avvolgere di lunghezza errata");
  return WrapOp(true, kek, dati);
}

WPgpByte WPgpCifra::Svolgi(std::span<const uint8_t> kek, std::span<const uint8_t> avvolta) {
  if (avvolta.size() < 16 || avvolta.size() % 8 != 0) throw WPgpException("chiave avvolta non valida");
  return WrapOp(false, kek, avvolta);
}
