#pragma once
// BER reading and DER writing for the CMS structures. The reader takes definite and indefinite
// lengths and constructed strings; it never recurses on the input: the end of an indefinite-length
// element is found with a loop and a depth counter, and every nested reader carries its depth, so a
// hostile structure cannot exhaust the stack. The writer produces DER (definite lengths, SET OF in
// canonical order when asked).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/WErrore.h"

// A malformed BER element (truncated, a bad length, nesting beyond the limit, an unexpected tag).
class WDerException : public WErrore {
 public:
  explicit WDerException(std::string messaggio) : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi) {}
  VEL_ERRORE("WDerException", WDerException)
};

using WDerByte = std::vector<uint8_t>;

namespace WDerTag {
inline constexpr uint8_t Intero = 0x02;
inline constexpr uint8_t BitString = 0x03;
inline constexpr uint8_t Ottetti = 0x04;
inline constexpr uint8_t Nullo = 0x05;
inline constexpr uint8_t Oid = 0x06;
inline constexpr uint8_t Ia5 = 0x16;
inline constexpr uint8_t UtcTime = 0x17;
inline constexpr uint8_t GeneralizedTime = 0x18;
inline constexpr uint8_t Sequenza = 0x30;
inline constexpr uint8_t Insieme = 0x31;
// Context-specific tags [n]: primitive and constructed.
constexpr uint8_t Contesto(int n) { return static_cast<uint8_t>(0x80 | n); }
constexpr uint8_t ContestoCostruito(int n) { return static_cast<uint8_t>(0xA0 | n); }
}  // namespace WDerTag

// Reads the elements of one level in order. Spans point into the caller's buffer, which must outlive
// the reader and everything read from it.
class WDerLettore {
 public:
  // Deepest nesting of constructed elements accepted, counted from the outermost reader.
  static constexpr int ProfonditaMassima = 64;

  explicit WDerLettore(std::span<const uint8_t> dati, int profondita = 0);

  bool Fine() const noexcept { return pos_ >= dati_.size(); }
  // The identifier octet of the next element; throws at the end.
  uint8_t ProssimoTag() const;
  // True when there is a next element with this identifier octet.
  bool Prossimo(uint8_t tag) const noexcept;

  // The complete encoding (header and content) of the next element, which is consumed.
  std::span<const uint8_t> Grezzo();
  // Skips the next element.
  void Salta() { (void)Grezzo(); }
  // Enters the next element, which must carry `tag` and be constructed; the element is consumed.
  WDerLettore Entra(uint8_t tag);
  // The content octets of the next primitive element carrying `tag` (consumed).
  std::span<const uint8_t> Primitivo(uint8_t tag);
  // The next element's tag must be `tag`; its content octets, the segments of a constructed (BER)
  // string joined in order.
  WDerByte Stringa(uint8_t tag);
  // An OBJECT IDENTIFIER as dotted text.
  std::string Oid();
  // An INTEGER's content octets as they stand (two's complement, big endian).
  std::span<const uint8_t> Intero() { return Primitivo(WDerTag::Intero); }
  // An INTEGER that fits in 31 bits and is not negative.
  int InteroPiccolo();
  // A UTCTime or GeneralizedTime as Unix seconds.
  int64_t Tempo();

  int Profondita() const noexcept { return profondita_; }
  std::span<const uint8_t> Resto() const noexcept { return dati_.subspan(pos_); }

 private:
  struct Testa {
    uint8_t tag = 0;
    size_t lunghezzaTesta = 0;
    bool indefinita = false;
    size_t lunghezza = 0;  // content octets of a definite element
  };
  // The header of the element at `pos` inside `dati`.
  static Testa LeggiTesta(std::span<const uint8_t> dati, size_t pos);
  // Total octets of the element at `pos` (header, content and end-of-contents octets).
  static size_t Misura(std::span<const uint8_t> dati, size_t pos, int profondita);

  std::span<const uint8_t> dati_;
  size_t pos_ = 0;
  int profondita_ = 0;
};

// Builds one DER encoding. Constructed elements are opened with Apri and closed with Chiudi (or
// ChiudiInsiemeOrdinato for a SET OF whose elements must be sorted as DER requires).
class WDerScrittore {
 public:
  WDerScrittore();
  void Apri(uint8_t tag);
  void Chiudi();
  // Closes the innermost open element, sorting its direct children by their encodings.
  void ChiudiInsiemeOrdinato();

  void Primitivo(uint8_t tag, std::span<const uint8_t> contenuto);
  void Grezzo(std::span<const uint8_t> codifica);
  void Oid(std::string_view punti);
  void Nullo();
  void Ottetti(std::span<const uint8_t> contenuto) { Primitivo(WDerTag::Ottetti, contenuto); }
  void Intero(int64_t valore);
  // An unsigned big-endian magnitude as INTEGER (a zero octet is added when the high bit is set).
  void InteroSenzaSegno(std::span<const uint8_t> grandezza);
  void UtcTime(int64_t unixSecondi);

  // The finished encoding; every element must be closed.
  WDerByte Finito();
  size_t Aperti() const noexcept { return livelli_.size() - 1; }

  // The encoding of a length field.
  static void ScriviLunghezza(WDerByte& out, size_t n);
  // The content octets of an OID in dotted text; throws on a malformed text.
  static WDerByte CodificaOid(std::string_view punti);

 private:
  struct Livello {
    uint8_t tag = 0;
    WDerByte corpo;
    std::vector<std::pair<size_t, size_t>> figli;  // (offset, length) of each child, for sorting
  };
  void Aggiungi(const WDerByte& elemento);
  std::vector<Livello> livelli_;
};
