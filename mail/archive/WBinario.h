#pragma once
// Byte-level helpers shared by the archive's and the index's files: little-endian integers, the
// 7-bit groups used for lengths and counts (least significant group first, at most 5 bytes for a
// 32-bit value) and the standard 32-bit FNV-1a hash that guards every log frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct WBinario {
  static constexpr uint32_t FnvBase = 0x811C9DC5u;
  static constexpr uint32_t FnvPrimo = 16777619u;

  // FNV-1a over the bytes, starting from `h` (the standard basis by default).
  static uint32_t Fnv1a(std::string_view dati, uint32_t h = FnvBase) noexcept {
    for (unsigned char c : dati) {
      h ^= c;
      h *= FnvPrimo;
    }
    return h;
  }

  // A fast 64-bit hash for damage checks of cache files (8 bytes a step; not a standard hash).
  static uint64_t Hash64(std::string_view dati) noexcept {
    uint64_t h = HashInizio(dati.size());
    size_t i = 0;
    for (; i + 8 <= dati.size(); i += 8) h = HashPasso(h, dati.data() + i);
    return HashFine(h, dati.data() + i, dati.size() - i);
  }
  // Hash64 of each of n texts (out[k] for dati[k]). Each step waits on the one before it, so four
  // texts are hashed side by side: checking many frames then takes the multiplier's throughput
  // rather than its latency.
  static void Hash64Molti(const std::string_view* dati, size_t n, uint64_t* out) noexcept {
    constexpr size_t kCorsie = 4;
    static constexpr char kFermo[8] = {};
    struct Corsia {
      const char* p = kFermo;
      size_t resto = 0;
      uint64_t h = 0;
      size_t k = 0;
      bool attiva = false;
    } c[kCorsie];
    size_t prossimo = 0;
    auto carica = [&](size_t j) {
      c[j] = Corsia{};
      if (prossimo == n) return;
      c[j] = {dati[prossimo].data(), dati[prossimo].size(), HashInizio(dati[prossimo].size()), prossimo, true};
      ++prossimo;
    };
    for (size_t j = 0; j < kCorsie; ++j) carica(j);
    for (;;) {
      size_t passi = SIZE_MAX;
      for (const auto& x : c)
        if (x.attiva) passi = std::min(passi, x.resto / 8);
      if (passi == SIZE_MAX) return;
      // A lane with nothing left steps on eight zero bytes that are never used.
      size_t avanza[kCorsie];
      for (size_t j = 0; j < kCorsie; ++j) avanza[j] = c[j].attiva ? 8 : 0;
      for (size_t s = 0; s < passi; ++s)
        for (size_t j = 0; j < kCorsie; ++j) {
          c[j].h = HashPasso(c[j].h, c[j].p);
          c[j].p += avanza[j];
        }
      for (size_t j = 0; j < kCorsie; ++j) {
        Corsia& x = c[j];
        if (!x.attiva) continue;
        x.resto -= passi * 8;
        if (x.resto >= 8) continue;
        out[x.k] = HashFine(x.h, x.p, x.resto);
        carica(j);
      }
    }
  }

  // One message id's share of the stamp of a set of ids: the stamp of a set is the sum (modulo 2^64)
  // of its ids' shares, so that the record table and the index, which keep the same ids in
  // different files, can tell that they hold the same set without reading either list, and a stamp
  // follows a few added or removed ids without reading the others. Zero is never a share.
  static uint64_t QuotaId(int32_t id) noexcept {
    uint64_t x = static_cast<uint64_t>(static_cast<uint32_t>(id)) + kHashK;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return (x ^ (x >> 31)) | 1;
  }

  static void U8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
  static void U16(std::string& out, uint16_t v) { Le(out, v, 2); }
  static void U32(std::string& out, uint32_t v) { Le(out, v, 4); }
  static void U64(std::string& out, uint64_t v) { Le(out, v, 8); }
  static void I16(std::string& out, int16_t v) { U16(out, static_cast<uint16_t>(v)); }
  static void I32(std::string& out, int32_t v) { U32(out, static_cast<uint32_t>(v)); }
  static void I64(std::string& out, int64_t v) { U64(out, static_cast<uint64_t>(v)); }

  // 1 to 5 bytes: 7 bits each, least significant first, bit 7 set when more bytes follow.
  static void Varint(std::string& out, uint32_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  // A length-prefixed UTF-8 string (the 7-bit length, then the bytes).
  static void Stringa(std::string& out, std::string_view s) {
    Varint(out, static_cast<uint32_t>(s.size()));
    out.append(s);
  }

  static uint32_t LeggiU32(const void* p) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  static int32_t LeggiI32(const void* p) noexcept { return static_cast<int32_t>(LeggiU32(p)); }
  static uint64_t LeggiU64(const void* p) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    return uint64_t(LeggiU32(b)) | uint64_t(LeggiU32(b + 4)) << 32;
  }

  // Hash64 of bytes handed over a piece at a time, their whole length known from the start (so that
  // a file can be hashed as it is written).
  class Hash64InPezzi {
   public:
    explicit Hash64InPezzi(size_t totale) noexcept : h_(HashInizio(totale)) {}
    void Aggiungi(std::string_view b) noexcept {
      if (n_ > 0) {
        const size_t k = std::min(b.size(), 8 - n_);
        if (k > 0) std::memcpy(resto_ + n_, b.data(), k);
        n_ += k;
        b.remove_prefix(k);
        if (n_ < 8) return;
        h_ = HashPasso(h_, resto_);
        n_ = 0;
      }
      size_t i = 0;
      for (; i + 8 <= b.size(); i += 8) h_ = HashPasso(h_, b.data() + i);
      n_ = b.size() - i;
      if (n_ > 0) std::memcpy(resto_, b.data() + i, n_);
    }
    // Hash64 of everything handed over, once that is the whole length given.
    uint64_t Fine() const noexcept { return HashFine(h_, resto_, n_); }

   private:
    uint64_t h_;
    char resto_[8] = {};
    size_t n_ = 0;
  };

 private:
  static constexpr uint64_t kHashK = 0x9E3779B97F4A7C15ull;
  static uint64_t HashInizio(size_t n) noexcept { return 0x243F6A8885A308D3ull ^ (n * kHashK); }
  static uint64_t HashPasso(uint64_t h, const char* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kHashK;
    return h ^ (h >> 31);
  }
  static uint64_t HashFine(uint64_t h, const char* p, size_t resto) noexcept {
    uint64_t coda = 0;
    for (size_t j = 0; j < resto; ++j) coda |= uint64_t(static_cast<unsigned char>(p[j])) << (8 * j);
    h = (h ^ coda) * kHashK;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
  static void Le(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
};

// A bounds-checked reader over a byte view. Every read past the end (or a malformed 7-bit group)
// sets Ok() to false and yields zero; callers check Ok() once after a group of reads.
class WLettoreBinario {
 public:
  explicit WLettoreBinario(std::string_view dati) noexcept : d_(dati) {}

  bool Ok() const noexcept { return ok_; }
  size_t Posizione() const noexcept { return pos_; }
  size_t Restanti() const noexcept { return ok_ ? d_.size() - pos_ : 0; }

  uint8_t U8() noexcept { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() noexcept { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() noexcept { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() noexcept { return Le(8); }
  int16_t I16() noexcept { return static_cast<int16_t>(U16()); }
  int32_t I32() noexcept { return static_cast<int32_t>(U32()); }
  int64_t I64() noexcept { return static_cast<int64_t>(U64()); }

  // A 7-bit-group integer of at most 5 bytes; a fifth byte with bit 7 set is malformed.
  uint32_t Varint() noexcept {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (!ok_ || pos_ >= d_.size()) return Fallisci();
      const auto b = static_cast<unsigned char>(d_[pos_++]);
      v |= uint32_t(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return Fallisci();
  }
  // Raw bytes of a length-prefixed string (not yet decoded).
  std::string_view Stringa() noexcept {
    const uint32_t n = Varint();
    return Byte(n);
  }
  std::string_view Byte(size_t n) noexcept {
    if (!ok_ || n > d_.size() - pos_) {
      Fallisci();
      return {};
    }
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  uint64_t Le(int n) noexcept {
    if (!ok_ || d_.size() - pos_ < static_cast<size_t>(n)) return Fallisci();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  uint32_t Fallisci() noexcept {
    ok_ = false;
    return 0;
  }

  std::string_view d_;
  size_t pos_ = 0;
  bool ok_ = true;
};
