/*
 * Derives the file key of an encrypted PDF with the empty user password and decrypts strings and
 * streams with it. The constructor does all the setup: it reads the revision, picks the cipher for
 * each kind of data, computes chiave_ and throws unless the key check against U succeeds.
 * Revisions up to 4 build the key with MD5; later ones unwrap it from UE in ChiaveAes256. Stringa
 * and Flusso then go through Decifra, which only reads the stored state.
 */
#include "render/pdf/WPdfLCifratura.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "render/pdf/WPdfLDocumento.h"

namespace {

// Fills a short password up to 32 bytes. The password here is empty, so these bytes take its whole
// place in the key hash and in the check.
constexpr uint8_t kRiempimento[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Frees the cipher context on every way out, including a throw. The allocation can fail, so users
// test c first.
struct Contesto {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Contesto() { EVP_CIPHER_CTX_free(c); }
};

// Hashes the parts in the given order as if they were joined into one buffer.
WPdfLByte Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parti) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  WPdfLByte out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int l = 0;
  const bool ok = c && EVP_DigestInit_ex(c, md, nullptr) == 1 && [&] {
    for (auto p : parti)
      if (EVP_DigestUpdate(c, p.data(), p.size()) != 1) return false;
    return true;
  }() && EVP_DigestFinal_ex(c, out.data(), &l) == 1;
  // Freed before the throw so that a failed step does not leak the context; a null context is
  // accepted.
  EVP_MD_CTX_free(c);
  if (!ok) throw WPdfLException("digest non disponibile");
  out.resize(l);
  return out;
}

// RC4 lives in OpenSSL's legacy provider, loaded once into a library context of our own so that
// the rest of the program keeps the default provider set.
const EVP_CIPHER* CifrarioRc4() {
  // The result is kept for the whole run, a failure included. The library context is not freed,
  // because the fetched cipher belongs to it.
  static const EVP_CIPHER* rc4 = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx) return static_cast<EVP_CIPHER*>(nullptr);
    OSSL_PROVIDER_load(ctx, "legacy");
    OSSL_PROVIDER_load(ctx, "default");
    return EVP_CIPHER_fetch(ctx, "RC4", nullptr);
  }();
  return rc4;
}

// AES-CBC; nullopt when the padding is invalid (only with `riempimento`).
std::optional<WPdfLByte> Aes(bool cifra, std::span<const uint8_t> chiave,
                             std::span<const uint8_t> iv, std::span<const uint8_t> dati,
                             bool riempimento) {
  // The key length alone selects AES-128 or AES-256; other lengths throw.
  const EVP_CIPHER* cipher = chiave.size() == 16   ? EVP_aes_128_cbc()
                             : chiave.size() == 32 ? EVP_aes_256_cbc()
                                                   : nullptr;
  if (!cipher) throw WPdfLException("chiave AES non valida");
  Contesto c;
  // Leaves room for the extra block that padding can add when encrypting.
  WPdfLByte out(dati.size() + 32);
  int l1 = 0, l2 = 0;
  if (!c.c || EVP_CipherInit_ex(c.c, cipher, nullptr, chiave.data(), iv.data(), cifra ? 1 : 0) != 1)
    throw WPdfLException("AES non disponibile");
  // OpenSSL pads by default, so it has to be switched off explicitly for unpadded data.
  EVP_CIPHER_CTX_set_padding(c.c, riempimento ? 1 : 0);
  if (EVP_CipherUpdate(c.c, out.data(), &l1, dati.data(), static_cast<int>(dati.size())) != 1)
    throw WPdfLException("AES non disponibile");
  // Bad padding shows up only here. Without padding, this step fails when the input is not a whole
  // number of 16-byte blocks.
  if (EVP_CipherFinal_ex(c.c, out.data() + l1, &l2) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(l1 + l2));
  return out;
}

std::span<const uint8_t> Primi(const WPdfLByte& b, size_t n) {
  return std::span<const uint8_t>(b.data(), std::min(n, b.size()));
}

}  // namespace

// RC4 applies the same key stream both ways, so this serves both to rebuild U for the check and to
// decrypt data.
WPdfLByte WPdfLCifratura::Rc4(std::span<const uint8_t> chiave, std::span<const uint8_t> dati) {
  const EVP_CIPHER* rc4 = CifrarioRc4();
  if (!rc4) throw WPdfLException("RC4 non disponibile");
  Contesto c;
  WPdfLByte out(dati.size() + 16);
  int l1 = 0, l2 = 0;
  // The cipher is set first without a key because the key length must be changed before the key is
  // given: RC4 defaults to 16 bytes, while keys here can be as short as 5.
  if (!c.c || EVP_CipherInit_ex(c.c, rc4, nullptr, nullptr, nullptr, 0) != 1 ||
      EVP_CIPHER_CTX_set_key_length(c.c, static_cast<int>(chiave.size())) != 1 ||
      EVP_CipherInit_ex(c.c, nullptr, nullptr, chiave.data(), nullptr, 0) != 1 ||
      EVP_CipherUpdate(c.c, out.data(), &l1, dati.data(), static_cast<int>(dati.size())) != 1 ||
      EVP_CipherFinal_ex(c.c, out.data() + l1, &l2) != 1)
    throw WPdfLException("RC4 non disponibile");
  out.resize(static_cast<size_t>(l1 + l2));
  return out;
}

WPdfLCifratura::WPdfLCifratura(WPdfLDocumento& documento, const WPdfLDiz& encrypt,
                               const WPdfLByte& id) {
  if (!encrypt.Valore("Filter").ENome("Standard"))
    throw WPdfLException("cifratura non standard");
  const int32_t v = WPdfLDocumento::Intero(documento.Risolvi(encrypt.Valore("V")));
  // Has to be set before ChiaveAes256 runs, since Hash chooses its algorithm by it.
  r_ = WPdfLDocumento::Intero(documento.Risolvi(encrypt.Valore("R")));
  WPdfLValore ov = documento.Risolvi(encrypt.Valore("O"));
  if (!ov.ComeStringa()) throw WPdfLException("cifratura senza /O");
  WPdfLValore uv = documento.Risolvi(encrypt.Valore("U"));
  if (!uv.ComeStringa()) throw WPdfLException("cifratura senza /U");
  const WPdfLByte& o = ov.ComeStringa()->Byte;
  const WPdfLByte& u = uv.ComeStringa()->Byte;
  const double pd = WPdfLDocumento::Numero(documento.Risolvi(encrypt.Valore("P")), 0);
  // Writers give P signed or as its unsigned 32-bit form; either way only the low 32 bits count.
  const double pLimitato = std::isnan(pd) ? 0 : std::clamp(pd, -9.0e18, 9.0e18);
  // -4 and 4294967292 both become -4. The clamp and the NaN test come first because converting a
  // double outside the 64-bit range is undefined.
  const auto p = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(pLimitato)));

  // Named crypt filters exist only from V 4; below that all four flags stay false and data is RC4.
  if (v > 3) {
    auto filtro = [&](const char* chiave, bool& aes, bool& identita) {
      const WPdfLNome* nome = encrypt.Valore(chiave).ComeNome();
      // A missing filter name means the same as Identity: the data is not encrypted.
      if (!nome || nome->Testo == "Identity") {
        identita = true;
        return;
      }
      if (auto cf = documento.Risolvi(encrypt.Valore("CF")).ComeDiz()) {
        if (auto f = documento.Diz(*cf, nome->Testo)) {
          const WPdfLValore& cfm = f->Valore("CFM");
          // Any other method leaves the flag false, which selects RC4.
          aes = cfm.ENome("AESV2") || cfm.ENome("AESV3");
        }
      }
    };
    filtro("StmF", aesFlussi_, identitaFlussi_);
    filtro("StrF", aesStringhe_, identitaStringhe_);
  }
  if (r_ > 4) {
    ChiaveAes256(documento, encrypt, u);
    aesFlussi_ = aesStringhe_ = true;
    return;
  }

  // Key length in bytes. Revision 2 always uses 5; later ones take Length in bits, so 128 gives
  // 16. The upper bound of 16 matters because the key is cut from a 16-byte MD5 digest.
  size_t n = 5;
  if (r_ != 2) {
    const WPdfLValore& l = encrypt.Valore("Length");
    if (l.ComeNumero())
      n = static_cast<size_t>(std::clamp<int64_t>(WPdfLDocumento::Intero(l) / 8, 5, 16));
  }
  const WPdfLValore& em = encrypt.Valore("EncryptMetadata");
  // Only an explicit false turns this off; an absent or non-boolean entry counts as true.
  const bool metadati = !(em.ComeBooleano() && !*em.ComeBooleano());

  // An O shorter than 32 bytes is filled with zeros, a longer one is cut.
  uint8_t o32[32] = {};
  std::memcpy(o32, o.data(), std::min<size_t>(32, o.size()));
  const uint8_t pb[4] = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                         static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)};
  static constexpr uint8_t kFF[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The order of the parts is fixed by the standard, and a change would give a different key. The
  // four FF bytes join only from revision 4 when metadata is left unencrypted.
  WPdfLByte h = (r_ >= 4 && !metadati)
                    ? Digest(EVP_md5(), {kRiempimento, o32, pb, id, kFF})
                    : Digest(EVP_md5(), {kRiempimento, o32, pb, id});
  // From revision 3 the digest is hashed 50 more times, each time over only its first n bytes.
  if (r_ >= 3)
    for (int i = 0; i < 50; ++i) h = Digest(EVP_md5(), {Primi(h, n)});
  chiave_.assign(h.begin(), h.begin() + static_cast<ptrdiff_t>(n));

  bool giusta;
  if (r_ == 2) {
    // Revision 2 stores the encrypted padding as U. The size test must come first, as the copy
    // reads 32 bytes.
    giusta = u.size() >= 32 && Rc4(chiave_, kRiempimento) == WPdfLByte(u.begin(), u.begin() + 32);
  } else {
    // Revisions 3 and 4 encrypt a digest of the padding and file id, then 19 more times with every
    // key byte XORed with the pass number.
    WPdfLByte x = Rc4(chiave_, Digest(EVP_md5(), {kRiempimento, id}));
    for (uint8_t passo = 1; passo <= 19; ++passo) {
      WPdfLByte k = chiave_;
      for (auto& b : k) b ^= passo;
      x = Rc4(k, x);
    }
    // Only the first 16 bytes of U carry the check value, so the rest is not compared.
    giusta = u.size() >= 16 && std::equal(x.begin(), x.begin() + 16, u.begin());
  }
  if (!giusta) throw WPdfLException("PDF protetto da password");
}

void WPdfLCifratura::ChiaveAes256(WPdfLDocumento& documento, const WPdfLDiz& encrypt,
                                  const WPdfLByte& u) {
  WPdfLValore uev = documento.Risolvi(encrypt.Valore("UE"));
  if (!uev.ComeStringa()) throw WPdfLException("cifratura senza /UE");
  const WPdfLByte& ue = uev.ComeStringa()->Byte;
  // U holds a 32-byte hash, an 8-byte salt for checking and an 8-byte salt for the key, hence 48
  // bytes; the size test covers the subspans below.
  if (u.size() < 48 || ue.size() < 32) throw WPdfLException("cifratura AES-256 non valida");
  const std::span<const uint8_t> vuota;
  const WPdfLByte prova = Hash(vuota, std::span(u).subspan(32, 8));
  if (!std::equal(prova.begin(), prova.begin() + 32, u.begin()))
    throw WPdfLException("PDF protetto da password");
  // The second salt gives a key that only unwraps UE. Those 32 bytes are two whole blocks, so no
  // padding is involved.
  const WPdfLByte intermedia = Hash(vuota, std::span(u).subspan(40, 8));
  const uint8_t iv[16] = {};
  auto k = Aes(false, intermedia, iv, std::span(ue).first(32), false);
  if (!k) throw WPdfLException("cifratura AES-256 non valida");
  chiave_ = std::move(*k);
}

// Revision 5 is a single SHA-256. Later revisions go on with rounds that mix AES and SHA-2, and
// the result is always 32 bytes.
WPdfLByte WPdfLCifratura::Hash(std::span<const uint8_t> password,
                               std::span<const uint8_t> sale) const {
  WPdfLByte k = Digest(EVP_sha256(), {password, sale});
  if (r_ == 5) return k;
  for (int passo = 1;; ++passo) {
    WPdfLByte k1;
    k1.reserve(64 * (password.size() + k.size()));
    for (int i = 0; i < 64; ++i) {
      k1.insert(k1.end(), password.begin(), password.end());
      k1.insert(k1.end(), k.begin(), k.end());
    }
    // The result always has a value: 64 repetitions make the length a multiple of 16. k has 32, 48
    // or 64 bytes, enough for the 16-byte key and the IV.
    const WPdfLByte e = *Aes(true, std::span(k).first(16), std::span(k).subspan(16, 16), k1, false);
    int somma = 0;
    // The standard takes these 16 bytes as one big number modulo 3. Since 256 leaves remainder 1
    // when divided by 3, the sum of the bytes gives the same remainder.
    for (int i = 0; i < 16; ++i) somma += e[static_cast<size_t>(i)];
    switch (somma % 3) {
      case 0: k = Digest(EVP_sha256(), {e}); break;
      case 1: k = Digest(EVP_sha384(), {e}); break;
      default: k = Digest(EVP_sha512(), {e}); break;
    }
    // At least 64 rounds run. Round 64 ends the loop if the last byte is at most 32, and the limit
    // grows by one each round, so round 287 is the latest possible end.
    if (passo >= 64 && e.back() <= passo - 32) break;
  }
  k.resize(32);
  return k;
}

WPdfLByte WPdfLCifratura::Stringa(std::span<const uint8_t> dati, int32_t numero,
                                  int32_t generazione) const {
  if (identitaStringhe_ && r_ > 3) return WPdfLByte(dati.begin(), dati.end());
  return Decifra(dati, numero, generazione, aesStringhe_);
}

WPdfLByte WPdfLCifratura::Flusso(std::span<const uint8_t> dati, int32_t numero,
                                 int32_t generazione) const {
  if (identitaFlussi_ && r_ > 3) return WPdfLByte(dati.begin(), dati.end());
  return Decifra(dati, numero, generazione, aesFlussi_);
}

// Up to revision 4 each object has its own key, so numero and generazione must be those of the
// object that holds the data; later revisions ignore them.
WPdfLByte WPdfLCifratura::Decifra(std::span<const uint8_t> dati, int32_t numero,
                                  int32_t generazione, bool aes) const {
  WPdfLByte chiave;
  if (r_ > 4) {
    chiave = chiave_;
  } else {
    const uint8_t og[5] = {static_cast<uint8_t>(numero), static_cast<uint8_t>(numero >> 8),
                           static_cast<uint8_t>(numero >> 16), static_cast<uint8_t>(generazione),
                           static_cast<uint8_t>(generazione >> 8)};
    static constexpr uint8_t kSalt[4] = {0x73, 0x41, 0x6C, 0x54};
    WPdfLByte h = aes ? Digest(EVP_md5(), {chiave_, og, kSalt}) : Digest(EVP_md5(), {chiave_, og});
    // Five bytes longer than the file key but at most 16: a 5-byte key gives 10, a 16-byte key
    // stays at 16.
    h.resize(std::min<size_t>(chiave_.size() + 5, 16));
    chiave = std::move(h);
  }
  if (!aes) return Rc4(chiave, dati);
  // AES data is a 16-byte IV followed by whole blocks. Up to 16 bytes there is no content, so the
  // result is empty; other odd sizes, such as 40, come back unchanged.
  if (dati.size() < 32 || dati.size() % 16 != 0) {
    if (dati.size() <= 16) return {};
    return WPdfLByte(dati.begin(), dati.end());
  }
  const auto iv = dati.first(16);
  const auto corpo = dati.subspan(16);
  if (auto r = Aes(false, chiave, iv, corpo, true)) return std::move(*r);
  // When the padding is invalid, the data is decrypted again without removing any. This cannot
  // fail on block alignment, because the size was checked above.
  return *Aes(false, chiave, iv, corpo, false);
}
