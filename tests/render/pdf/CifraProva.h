/*
 * Builds small encrypted PDF files in memory, doing the encrypting side by hand with MD5, RC4 and
 * AES-128-CBC. A Cifratore holds the settings; Prepara turns them into the file key and the /U
 * value, and Cifra derives a key per object from that file key. File runs the whole sequence; a
 * caller that uses the other methods directly must run Prepara first.
 */
#pragma once
// Writes files encrypted by the standard security handler with an empty user password, in forms
// qpdf does not make (odd key lengths, an identity stream filter), so that the reader and qpdf can
// both be checked on them. Primitives from OpenSSL.

#include <openssl/evp.h>

#include <algorithm>

#include <string>
#include <vector>

#include "render/pdf/WPdfLCifratura.h"
#include "tests/render/pdf/PdfProva.h"

namespace pdfprova {

inline std::string Md5(const std::string& s) {
  unsigned char out[16];
  unsigned int l = 0;
  EVP_Digest(s.data(), s.size(), out, &l, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), l);
}

inline std::string Rc4(const std::string& chiave, const std::string& dati) {
  return Testo(WPdfLCifratura::Rc4(Byte(chiave), Byte(dati)));
}

inline std::string Aes128(const std::string& chiave, const std::string& iv, const std::string& dati) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 16 bytes of data become 32 and need the extra block; with the
  // IV in front the result is 48.
  std::string out(dati.size() + 16, '\0');
  int l1 = 0, l2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(chiave.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &l1,
                    reinterpret_cast<const unsigned char*>(dati.data()), static_cast<int>(dati.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + l1, &l2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(l1 + l2));
  return iv + out;
}

inline std::string Hex(const std::string& s) {
  static const char* c = "0123456789ABCDEF";
  std::string o = "<";
  // Unsigned, because a negative char shifted right would index before the table.
  for (unsigned char b : s) {
    o += c[b >> 4];
    o += c[b & 15];
  }
  return o + ">";
}

struct Cifratore {
  int r = 3;
  int bit = 128;               // "Length"
  // Goes with r = 4, as does the next flag: Diz declares them only there, but Cifra and Flusso
  // obey them at any revision.
  bool aes = false;            // AESV2 crypt filter (revision 4)
  bool identitaFlussi = false; // StmF /Identity (revision 4)
  bool metadati = true;        // EncryptMetadata
  int32_t p = -3904;
  std::string id = "\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE";
  std::string o = std::string(32, '\x5A');
  std::string chiave, u;

  static std::string Riempimento() {
    // The explicit length keeps the zero bytes inside the literal from ending the string.
    return std::string(
        "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
        "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
        32);
  }

  // Key length in bytes: 128 bits give 16, 40 give 5, and anything outside is clamped to 5..16.
  size_t N() const { return r == 2 ? 5 : static_cast<size_t>(std::clamp(bit / 8, 5, 16)); }

  void Prepara() {
    std::string pb;
    for (int k = 0; k < 4; ++k) pb += static_cast<char>((static_cast<uint32_t>(p) >> (8 * k)) & 0xFF);
    // A reader repeats this hash from /O, /P, /ID and /EncryptMetadata, so the order and the
    // values must match what Diz and File write. The permissions go in low byte first: -3904 is
    // 0xFFFFF0C0, hashed as C0 F0 FF FF.
    std::string h = Md5(Riempimento() + o + pb + id + (r >= 4 && !metadati ? std::string(4, '\xFF') : ""));
    if (r >= 3)
      for (int i = 0; i < 50; ++i) h = Md5(h.substr(0, N()));
    chiave = h.substr(0, N());
    if (r == 2) {
      u = Rc4(chiave, Riempimento());
    } else {
      // Twenty RC4 passes in all: one with the key itself, then 19 with every key byte XORed with
      // the pass number. Zeros fill the 16-byte result up to 32.
      std::string x = Rc4(chiave, Md5(Riempimento() + id));
      for (int i = 1; i <= 19; ++i) {
        std::string k = chiave;
        for (auto& c : k) c = static_cast<char>(c ^ i);
        x = Rc4(k, x);
      }
      u = x + std::string(16, '\0');
    }
  }

  std::string Cifra(int numero, int generazione, const std::string& dati, bool usaAes) const {
    std::string og;
    for (int k = 0; k < 3; ++k) og += static_cast<char>((numero >> (8 * k)) & 0xFF);
    for (int k = 0; k < 2; ++k) og += static_cast<char>((generazione >> (8 * k)) & 0xFF);
    // The five object bytes lengthen the key by five, up to 16: a 5-byte file key gives 10 bytes,
    // a 16-byte one stays at 16.
    const std::string k = Md5(chiave + og + (usaAes ? "sAlT" : "")).substr(0, std::min<size_t>(N() + 5, 16));
    return usaAes ? Aes128(k, "0123456789abcdef", dati) : Rc4(k, dati);
  }
  std::string Stringa(int numero, const std::string& s) const { return Hex(Cifra(numero, 0, s, aes)); }
  std::string Flusso(int numero, const std::string& s) const {
    return identitaFlussi ? s : Cifra(numero, 0, s, aes);
  }

  std::string Diz() const {
    std::string d = "<< /Filter /Standard /O " + Hex(o) + " /U " + Hex(u) + " /P " + std::to_string(p);
    if (r == 2) return d + " /V 1 /R 2 >>";
    if (r == 3) return d + " /V 2 /R 3 /Length " + std::to_string(bit) + " >>";
    d += " /V 4 /R 4 /Length " + std::to_string(bit) + " /CF << /StdCF << /CFM " +
         (aes ? "/AESV2" : "/V2") + " /Length 16 /AuthEvent /DocOpen >> >> /StmF " +
         (identitaFlussi ? "/Identity" : "/StdCF") + " /StrF /StdCF";
    if (!metadati) d += " /EncryptMetadata false";
    return d + " >>";
  }

  // A one-page file whose content stream (object 4) and title (object 5) are encrypted.
  std::string File(const std::string& contenuto, const std::string& titolo) {
    Prepara();
    Pdf f;
    f.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    f.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    f.Oggetto(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>");
    // The number given to the cipher must be the object's own, since it is part of the key.
    f.Flusso(4, "", Flusso(4, contenuto));
    f.Oggetto(5, "<< /Title " + Stringa(5, titolo) + " >>");
    // The encryption dictionary stays in clear: a reader needs it to derive the key.
    f.Oggetto(6, Diz());
    return f.Chiudi("/Root 1 0 R /Info 5 0 R /Encrypt 6 0 R /ID [" + Hex(id) + " " + Hex(id) + "]");
  }
};

}  // namespace pdfprova
