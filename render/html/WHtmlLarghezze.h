#pragma once
// The text widths a measurer has found, by face and text. A lookup takes the text where it lies
// (a view into the document) and allocates nothing; the texts kept are copied into one block of
// characters. Holds at most `voci` widths and `caratteri` bytes of text: past either, new widths
// are not kept (the caller measures them again). One thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class WHtmlLarghezze {
 public:
  explicit WHtmlLarghezze(size_t voci = 200'000, size_t caratteri = 16u << 20);

  // The width kept for the text in the face, or null. Valid until the next Metti or Svuota.
  [[nodiscard]] const double* Trova(uint32_t faccia, std::string_view testo) const;
  // Keeps the width (replacing one kept before) unless a limit is reached.
  void Metti(uint32_t faccia, std::string_view testo, double larghezza);
  size_t Voci() const { return voci_; }
  size_t Caratteri() const { return testi_.size(); }
  void Svuota();

 private:
  struct Posto {
    uint64_t impronta = 0;
    uint32_t inizio = 0;
    uint32_t lunghezza = 0;
    uint32_t faccia = 0;  // the face plus one; 0 marks a free place
    double larghezza = 0;
  };
  static uint64_t Impronta(uint32_t faccia, std::string_view testo);
  // The place of the key, or the free place where it would go.
  size_t Cerca(uint64_t impronta, uint32_t faccia, std::string_view testo) const;
  void Cresci();

  size_t massimeVoci_, massimiCaratteri_;
  std::vector<Posto> posti_;  // a power of two long, at most half full
  std::string testi_;
  size_t voci_ = 0;
};
