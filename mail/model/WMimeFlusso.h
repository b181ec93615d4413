#pragma once
// A part body's transfer decoding fed a piece at a time, so that a large attachment is decoded while
// it is read instead of after it was read whole. Whatever the cuts between the pieces, the output is
// byte for byte the one-shot decoding of the pieces joined (WMimePart::CorpoDecodificatoIn): the
// same tolerance of bad base64 and quoted-printable. Memory: base64 keeps three bytes between pieces;
// quoted-printable keeps the stretch after the last point where its decoding is settled (normally
// the last line end, so at most one line).

#include <cstdint>
#include <string>
#include <string_view>

class WMimeFlusso {
 public:
  // `codifica`: the part's Content-Transfer-Encoding as WMimePart::Codifica holds it ("base64",
  // "quoted-printable"; any other value copies the bytes).
  explicit WMimeFlusso(std::string_view codifica);

  // Decodes what it can of `pezzo`, appending to `out`.
  void Aggiungi(std::string_view pezzo, std::string& out);
  // The end of the body: appends what was held back.
  void Fine(std::string& out);

 private:
  enum class Tipo : uint8_t { Copia, Base64, Qp };
  Tipo tipo_;
  // base64: bits gathered from 0..3 characters, and whether "=" ended the data.
  uint32_t acc_ = 0;
  int tenuti_ = 0;
  bool chiuso_ = false;
  // quoted-printable: bytes whose decoding may depend on what follows.
  std::string sospeso_;
};
