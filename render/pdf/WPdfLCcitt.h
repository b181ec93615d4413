#pragma once
// The CCITT fax decoder: Group 3 one-dimensional, Group 3 mixed one- and two-dimensional and
// Group 4 coding (ITU-T T.4 and T.6), giving 1-bit rows packed most significant bit first.
// Lenient: the first row that cannot be decoded ends the image and the rows before it are kept.
// The code tables are built once (thread-safe) and only read afterwards.

#include <cstdint>
#include <span>
#include <vector>

class WPdfLCcitt {
 public:
  // Rows of (columns + 7) / 8 bytes each. K < 0: Group 4; K = 0: Group 3 one-dimensional;
  // K > 0: Group 3 mixed. Columns outside 1..65536 mean 1728; rows <= 0 decode every row the data
  // holds. The output stops before a row that would take it past `limite` bytes.
  static std::vector<uint8_t> Decodifica(std::span<const uint8_t> dati, int32_t k, int32_t colonne,
                                         int32_t righe, bool allineaByte, bool neroUno,
                                         size_t limite = 209'715'200);

  // The key of a code: its bits as an integer combined with its length times 65536.
  static constexpr uint32_t Chiave(uint32_t bit, uint32_t lunghezza) {
    return bit | (lunghezza << 16);
  }

  // The bit reader of one decoding.
  class Bit {
   public:
    explicit Bit(std::span<const uint8_t> dati) : dati_(dati) {}
    bool Finito() const { return pos_ >= static_cast<uint64_t>(dati_.size()) * 8; }
    // The next n bits (bits past the end read as 0) without advancing; n <= 0 gives 0.
    uint32_t Guarda(int n) const;
    uint32_t Leggi(int n) {
      const uint32_t v = Guarda(n);
      if (n > 0) pos_ += static_cast<uint64_t>(n);
      return v;
    }
    void Allinea() { pos_ = (pos_ + 7) & ~uint64_t{7}; }
    uint64_t Posizione() const { return pos_; }

   private:
    std::span<const uint8_t> dati_;
    uint64_t pos_ = 0;
  };
};
