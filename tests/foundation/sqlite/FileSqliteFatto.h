#pragma once
// Hand-made SQLite files for the reader's tests: pages laid out byte by byte, so that damaged and
// hostile structures (cycles, huge sizes, broken chains) can be written on purpose.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace filesqlitefatto {

inline void Be(std::string& s, size_t pos, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    s[pos + size_t(i)] = char(v & 0xFF);
    v >>= 8;
  }
}

inline std::string Varint(uint64_t v) {
  if (v >> 56) {
    std::string s(9, '\0');
    s[8] = char(v & 0xFF);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      s[size_t(i)] = char((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return s;
  }
  std::string r;
  do {
    r.insert(r.begin(), char((v & 0x7F) | (r.empty() ? 0 : 0x80)));
    v >>= 7;
  } while (v);
  return r;
}

// A record of text and integer values ("t:" prefix for text, otherwise a decimal integer).
inline std::string Record(const std::vector<std::string>& valori) {
  std::string testata, corpo;
  for (const auto& v : valori) {
    if (v.rfind("t:", 0) == 0) {
      testata += Varint(13 + 2 * (v.size() - 2));
      corpo += v.substr(2);
    } else {
      testata += Varint(6);
      std::string b(8, '\0');
      Be(b, 0, uint64_t(std::stoll(v)), 8);
      corpo += b;
    }
  }
  return Varint(testata.size() + 1) + testata + corpo;
}

// A database of `pagine` pages of 512 bytes; page 1 is a schema leaf holding `schema` rows.
struct Db {
  uint32_t dim = 512;
  std::string byte;
  explicit Db(uint32_t pagine, uint32_t dimensione = 512) : dim(dimensione), byte(size_t(pagine) * dimensione, '\0') {
    byte.replace(0, 16, std::string("SQLite format 3\0", 16));
    Be(byte, 16, dim == 65536 ? 1 : dim, 2);
    byte[18] = byte[19] = 1;
    Be(byte, 56, 1, 4);
  }
  size_t Off(uint32_t n) const { return size_t(n - 1) * dim + (n == 1 ? 100 : 0); }
  // A leaf table page holding the given cells (already encoded), packed at the page's end.
  void Foglia(uint32_t n, const std::vector<std::string>& celle) {
    size_t h = Off(n);
    size_t fine = size_t(n) * dim;
    byte[h] = 13;
    Be(byte, h + 3, celle.size(), 2);
    for (size_t i = 0; i < celle.size(); ++i) {
      fine -= celle[i].size();
      byte.replace(fine, celle[i].size(), celle[i]);
      Be(byte, h + 8 + 2 * i, fine - size_t(n - 1) * dim, 2);
    }
  }
  // An interior table page with (child, key) cells and a right-most child.
  void Interna(uint32_t n, const std::vector<uint32_t>& figli, uint32_t destra) {
    size_t h = Off(n);
    size_t fine = size_t(n) * dim;
    byte[h] = 5;
    Be(byte, h + 3, figli.size(), 2);
    Be(byte, h + 8, destra, 4);
    for (size_t i = 0; i < figli.size(); ++i) {
      std::string cella(4, '\0');
      Be(cella, 0, figli[i], 4);
      cella += Varint(i);
      fine -= cella.size();
      byte.replace(fine, cella.size(), cella);
      Be(byte, h + 12 + 2 * i, fine - size_t(n - 1) * dim, 2);
    }
  }
  static std::string Cella(int64_t rowid, const std::string& record) {
    return Varint(record.size()) + Varint(uint64_t(rowid)) + record;
  }
  // The schema row of table t(a) rooted at `radice`.
  void Schema(uint32_t radice, const std::string& sql = "CREATE TABLE t(a)") {
    Foglia(1, {Cella(1, Record({"t:table", "t:t", "t:t", std::to_string(radice), "t:" + sql}))});
  }
};

}  // namespace filesqlitefatto
