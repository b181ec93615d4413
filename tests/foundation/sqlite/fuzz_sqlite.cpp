// Fuzz target: a database file and its write-ahead log, read as the reader would read them.
// The first four bytes (big-endian) give the database's length; the rest after it is the log.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/sqlite/WSqliteReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t n = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3];
  const char* p = reinterpret_cast<const char*>(data) + 4;
  size_t resto = size - 4;
  if (n > resto) n = resto;
  std::string db(p, n);
  std::optional<std::string> wal;
  if (resto > n) wal = std::string(p + n, resto - n);
  try {
    WSqliteReader r(std::move(db), std::move(wal));
    for (const auto& t : r.Tabelle()) {
      try {
        WSqliteScorrimento s = r.Righe(t.Nome);
        WSqliteRiga riga;
        for (int i = 0; i < 100000 && s.Prossima(riga); ++i) {
        }
      } catch (const WErrore&) {
      }
    }
  } catch (const WErrore&) {
  }
  return 0;
}
