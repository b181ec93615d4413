#pragma once
// The PDF reader's tokenizer and object parser. It reads a byte array in place (the caller keeps it
// alive and unchanged for the lexer's lifetime) and is tolerant: malformed input ends a construct
// early or yields a neutral value. Only reading past the end of the data, or nesting arrays and
// dictionaries deeper than the limit, throws WPdfLException.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "render/pdf/WPdfLValori.h"

class WPdfLAnalizzatore {
 public:
  // Deepest nesting of arrays and dictionaries a value may have.
  static constexpr int kProfonditaMassima = 256;

  WPdfLAnalizzatore(std::span<const uint8_t> dati, int32_t posizione = 0);

  // The read position (a byte index); callers read and set it freely.
  int32_t Posizione = 0;

  static bool Spazio(uint8_t c) {
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
  }
  static bool Delimitatore(uint8_t c) {
    switch (c) {
      case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/':
      case '%':
        return true;
      default:
        return false;
    }
  }
  // The value of a hexadecimal digit, or -1.
  static int Esa(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Hexadecimal digits paired high nibble first, other bytes skipped, up to and including the first
  // ">" (or the end); a final unpaired digit gives its byte with a low nibble of 0. `letti` receives
  // the number of bytes read.
  static WPdfLByte Esadecimali(std::span<const uint8_t> dati, size_t& letti);

  // Skips whitespace and comments.
  void SaltaSpazi();
  // Skips whitespace and comments; true when the position is at or past the end.
  bool Finito();
  // Reads the next value of any kind. Throws "fine dei dati" when only whitespace and comments remain.
  WPdfLValore Leggi();

  // Each reads one construct whose opening byte is at the position.
  std::string LeggiParola();
  double LeggiNumero(bool& intero);
  std::string LeggiNome();
  WPdfLByte LeggiStringaLetterale();
  WPdfLByte LeggiStringaEsadecimale();
  std::shared_ptr<WPdfLArray> LeggiArray();
  std::shared_ptr<WPdfLDiz> LeggiDiz();

  // Called right after a stream's dictionary: the index of the first data byte when the keyword
  // "stream" follows, else -1 with the position unchanged.
  int32_t InizioFlusso();
  // Called right after the "ID" word of an inline image: its data; the position moves past "EI".
  WPdfLByte DatiInLinea();

  // First index in [inizio, limite) where the text occurs wholly before the limit; -1 when absent.
  // A limit below 0 or beyond the data means the data's length; a start below 0 means 0.
  static int32_t Cerca(std::span<const uint8_t> dati, std::string_view testo, int32_t inizio,
                       int32_t limite = -1);
  // Last index at or before the start (and at most length minus the text's length) where the text
  // occurs; -1 when absent.
  static int32_t CercaIndietro(std::span<const uint8_t> dati, std::string_view testo,
                               int32_t inizio);

 private:
  int32_t Fine() const { return static_cast<int32_t>(dati_.size()); }
  void Entra();

  std::span<const uint8_t> dati_;
  int profondita_ = 0;
  friend struct WPdfLLivello;
};
