/*
 * Wraps OpenSSL for X25519 key agreement, Ed25519 signatures and AES in OCB mode. The curve
 * functions keep no state: each checks its sizes, builds temporary key objects from raw bytes and
 * frees them on return. WOcb instead holds one cipher context and a copy of the key, and sets the
 * context up anew for every message, so one object can handle many messages in turn but not two at
 * once.
 */
#include "security/pgp/WCurve25519.h"

#include <openssl/crypto.h>

#include <memory>

namespace {

struct LiberaPkey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LiberaPctx {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct LiberaMd {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, LiberaPkey>;

// OpenSSL is given the constant length 32 and not the span's size, so a shorter span would be read
// past its end.
void Servono32(std::span<const uint8_t> a) {
  if (a.size() != 32) throw WArgomentoNonValido("X25519: servono 32 byte");
}

}  // namespace

// Returns the raw shared secret, with no key derivation applied. Wrong sizes throw
// WArgomentoNonValido; a failure inside OpenSSL throws WPgpException.
WPgpByte WCurve25519::X25519(std::span<const uint8_t> scalare, std::span<const uint8_t> u) {
  Servono32(scalare);
  Servono32(u);
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalare.data(), 32));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32));
  if (!priv || !pub) throw WPgpException("punto X25519 non valido");
  std::unique_ptr<EVP_PKEY_CTX, LiberaPctx> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  WPgpByte out(32);
  size_t n = out.size();
  // OpenSSL refuses an all-zero shared secret itself; the check below keeps that promise explicit.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    throw WPgpException("punto X25519 non valido");
  // ORs all the bytes together instead of stopping at the first nonzero one, so the loop's length
  // does not depend on the secret.
  uint8_t o = 0;
  for (uint8_t b : out) o |= b;
  if (o == 0) throw WPgpException("punto X25519 non valido");
  return out;
}

WPgpByte WCurve25519::X25519Pubblica(std::span<const uint8_t> scalare) {
  Servono32(scalare);
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalare.data(), 32));
  WPgpByte out(32);
  size_t n = 32;
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &n) != 1 || n != 32)
    throw WPgpException("chiave X25519 non valida");
  return out;
}

// `seme` is the 32-byte private seed, not the 64-byte form that some libraries use with the public
// key appended.
WPgpByte WCurve25519::Ed25519Pubblica(std::span<const uint8_t> seme) {
  if (seme.size() != 32) throw WArgomentoNonValido("Ed25519: servono 32 byte");
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seme.data(), 32));
  WPgpByte out(32);
  size_t n = 32;
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &n) != 1 || n != 32)
    throw WPgpException("chiave Ed25519 non valida");
  return out;
}

WPgpByte WCurve25519::Ed25519Firma(std::span<const uint8_t> seme, std::span<const uint8_t> messaggio) {
  if (seme.size() != 32) throw WArgomentoNonValido("Ed25519: servono 32 byte");
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seme.data(), 32));
  std::unique_ptr<EVP_MD_CTX, LiberaMd> md(EVP_MD_CTX_new());
  WPgpByte sig(64);
  size_t n = 64;
  // The digest argument has to be null, because Ed25519 does its own hashing and takes the whole
  // message in one call.
  if (!priv || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, priv.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, messaggio.data(), messaggio.size()) != 1 || n != 64)
    throw WPgpException("firma Ed25519 non riuscita");
  return sig;
}

// Wrong sizes, an unusable key and a failure inside OpenSSL all give false, just like a signature
// that doesn't match.
bool WCurve25519::Ed25519Verifica(std::span<const uint8_t> pubblica, std::span<const uint8_t> messaggio,
                                  std::span<const uint8_t> firma) noexcept {
  if (pubblica.size() != 32 || firma.size() != 64) return false;
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubblica.data(), 32));
  std::unique_ptr<EVP_MD_CTX, LiberaMd> md(EVP_MD_CTX_new());
  if (!pub || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pub.get()) != 1) return false;
  // OpenSSL may also return a negative value on error, so the result is compared with 1 and not
  // used as a truth value.
  return EVP_DigestVerify(md.get(), firma.data(), 64, messaggio.data(), messaggio.size()) == 1;
}

// ---- OCB ----

WOcb::WOcb(std::span<const uint8_t> chiave) : ctx_(EVP_CIPHER_CTX_new()), cifrario_(nullptr) {
  switch (chiave.size()) {
    case 16: cifrario_ = EVP_aes_128_ocb(); break;
    case 24: cifrario_ = EVP_aes_192_ocb(); break;
    case 32: cifrario_ = EVP_aes_256_ocb(); break;
    default:
      // The destructor doesn't run when a constructor throws, so the context must be freed by hand
      // here.
      EVP_CIPHER_CTX_free(ctx_);
      throw WArgomentoNonValido("OCB: chiave da 16, 24 o 32 byte");
  }
  if (!ctx_) throw WPgpException("operazione crittografica non riuscita");
  chiave_.assign(chiave.begin(), chiave.end());
}

WOcb::~WOcb() {
  EVP_CIPHER_CTX_free(ctx_);
  // Wipes the key before the vector releases its memory.
  if (!chiave_.empty()) OPENSSL_cleanse(chiave_.data(), chiave_.size());
}

std::optional<WPgpByte> WOcb::Decifra(std::span<const uint8_t> nonce, std::span<const uint8_t> dati,
                                      std::span<const uint8_t> ad) {
  if (nonce.empty() || nonce.size() > 15) throw WArgomentoNonValido("OCB: nonce da 1 a 15 byte");
  // The input is the ciphertext followed by a 16-byte tag, so anything shorter can't be valid.
  // Exactly 16 bytes stand for an empty message.
  if (dati.size() < 16) return std::nullopt;
  const size_t lun = dati.size() - 16;
  // The order matters: the cipher comes first, then the nonce and tag lengths, and the key and
  // nonce last, since OCB uses both lengths when it processes the nonce.
  if (EVP_DecryptInit_ex(ctx_, cifrario_, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(dati.data() + lun)) != 1 ||
      EVP_DecryptInit_ex(ctx_, nullptr, nullptr, chiave_.data(), nonce.data()) != 1)
    return std::nullopt;
  int n = 0;
  // A null output pointer marks the bytes as associated data, which is authenticated but not part
  // of the result.
  if (!ad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return std::nullopt;
  WPgpByte out(lun + 16);
  int scritti = 0;
  if (lun > 0 && EVP_DecryptUpdate(ctx_, out.data(), &scritti, dati.data(), static_cast<int>(lun)) != 1)
    return std::nullopt;
  int fine = 0;
  // The tag is checked only here. Until then the decrypted bytes are unverified, so on a mismatch
  // they are wiped and not returned.
  if (EVP_DecryptFinal_ex(ctx_, out.data() + scritti, &fine) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(scritti + fine));
  return out;
}

// Returns the ciphertext with the tag appended, the layout Decifra expects: 5 bytes of text give
// 21. The caller must never repeat a nonce under the same key, or OCB loses its protection.
WPgpByte WOcb::Cifra(std::span<const uint8_t> nonce, std::span<const uint8_t> testo,
                     std::span<const uint8_t> ad) {
  if (nonce.empty() || nonce.size() > 15) throw WArgomentoNonValido("OCB: nonce da 1 a 15 byte");
  if (EVP_EncryptInit_ex(ctx_, cifrario_, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, chiave_.data(), nonce.data()) != 1)
    throw WPgpException("operazione crittografica non riuscita");
  int n = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    throw WPgpException("operazione crittografica non riuscita");
  // Spare room for the final call; the vector is cut to the real length afterwards.
  WPgpByte out(testo.size() + 32);
  int scritti = 0;
  if (!testo.empty() &&
      EVP_EncryptUpdate(ctx_, out.data(), &scritti, testo.data(), static_cast<int>(testo.size())) != 1)
    throw WPgpException("operazione crittografica non riuscita");
  int fine = 0;
  if (EVP_EncryptFinal_ex(ctx_, out.data() + scritti, &fine) != 1)
    throw WPgpException("operazione crittografica non riuscita");
  out.resize(static_cast<size_t>(scritti + fine));
  uint8_t tag[16];
  // The tag exists only once the final call has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
    throw WPgpException("operazione crittografica non riuscita");
  out.insert(out.end(), tag, tag + 16);
  return out;
}
