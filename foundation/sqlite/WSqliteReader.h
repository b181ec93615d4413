#pragma once
// A read-only reader of SQLite 3 database files and their write-ahead logs, without any database
// engine: it loads the "-wal" companion into memory, lays the committed log frames over the main
// file's pages and walks the B-trees of ordinary rowid tables on demand. A reader opened on a file
// reads each page of the main file when a walk reaches it (memory stays a few pages per walk, not
// the file's size); one built from bytes reads those. It never writes or locks anything (a file
// reader keeps only a read-only descriptor open), so it can read a database that another program
// has open; pages that program rewrites in the main file meanwhile are read as they are then, and a
// file cut short under a walk ends it with an error.
//
// Every read is bounded by the bytes it belongs to: hostile files end a walk with an error, never
// with a read outside the loaded bytes, an unbounded allocation or a loop.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/base/WErrore.h"

class WFd;

// The reader's failures (a damaged file, a table that cannot be read).
class WSqliteException : public WErrore {
 public:
  explicit WSqliteException(std::string messaggio)
      : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi) {}
  VEL_ERRORE("WSqliteException", WSqliteException)
};

// A table of the schema. Two values are equal when their fields are, the column list compared as
// the same list object.
struct WSqliteTabella {
  std::string Nome;
  int32_t Radice = 0;
  std::shared_ptr<const std::vector<std::string>> Colonne;
  int32_t AliasRowid = -1;  // index of the INTEGER PRIMARY KEY column, or -1
  bool SenzaRowid = false;  // WITHOUT ROWID
  std::string Sql;          // the CREATE TABLE text, "" when the schema holds none

  bool operator==(const WSqliteTabella& o) const {
    return Nome == o.Nome && Radice == o.Radice && Colonne == o.Colonne && AliasRowid == o.AliasRowid &&
           SenzaRowid == o.SenzaRowid && Sql == o.Sql;
  }
};

// A byte array value (kept apart from text).
struct WSqliteBlob {
  std::string Byte;
  bool operator==(const WSqliteBlob&) const = default;
};

// One cell value: null, integer, floating-point number, byte array or text (UTF-8).
using WSqliteValore = std::variant<std::monostate, int64_t, double, WSqliteBlob, std::string>;

struct WSqliteRiga {
  int64_t Rowid = 0;
  std::vector<WSqliteValore> Valori;
};

// What WSqliteReader::Colonne finds in a CREATE TABLE text.
struct WSqliteColonne {
  std::vector<std::string> Nomi;
  int32_t AliasRowid = -1;
  bool SenzaRowid = false;
};

class WSqliteReader;

// A lazy walk over the rows of one table B-tree, in rowid order. Each walk keeps its own state, so
// several may run at once over one reader, from different threads. The reader must stay where it is
// (not moved or destroyed) while its walks are in use.
class WSqliteScorrimento {
 public:
  // The next row, or false at the end. The first call of a walk made by Righe looks the table up
  // and fails there when it cannot be read.
  [[nodiscard]] bool Prossima(WSqliteRiga& riga);

 private:
  friend class WSqliteReader;
  WSqliteScorrimento(const WSqliteReader* lettore, int64_t radice);
  WSqliteScorrimento(const WSqliteReader* lettore, std::string tabella);
  void Avvia();

  const WSqliteReader* r_;
  std::optional<std::string> tabella_;  // Righe: looked up on the first step
  int64_t radice_ = 0;
  bool avviato_ = false;
  bool finito_ = false;
  // For Righe: the column count and the rowid alias; -1 columns for Scorri (values as stored).
  int64_t colonne_ = -1;
  int32_t alias_ = -1;
  std::vector<uint32_t> pila_;
  bool radiceInPila_ = false;  // the stack's first entry stands for radice_ (which may be out of range)
  std::vector<bool> visitate_;
  uint64_t numeroVisitate_ = 0;
  // The leaf being read (its bytes kept alive by fogliaLetta_ when read on demand).
  std::shared_ptr<const std::string> fogliaLetta_;
  std::string_view foglia_;
  int64_t numeroFoglia_ = 0;
  uint32_t cella_ = 0;
  uint32_t celle_ = 0;
};

class WSqliteReader {
 public:
  // Files larger than this are not loaded (a damaged or hostile size never exhausts memory).
  static constexpr uint64_t MassimoFile = uint64_t(4) << 30;

  // Opens the file (its pages read on demand) and reads path + "-wal" when it exists. A missing
  // main file is a WNonTrovato "file SQLite non trovato: <path>".
  static WSqliteReader Apri(const std::filesystem::path& percorso);
  // The whole content of a file, read without taking any lock; nullopt when it does not exist.
  [[nodiscard]] static std::optional<std::string> LeggiCondiviso(const std::filesystem::path& percorso);

  // Validates the header, applies the log when given and reads the schema.
  WSqliteReader(std::string file, std::optional<std::string> wal = std::nullopt);

  // The first table whose name equals `nome` ignoring ASCII letter case, or null.
  [[nodiscard]] const WSqliteTabella* Tabella(std::string_view nome) const;
  const std::vector<WSqliteTabella>& Tabelle() const { return tabelle_; }
  // The rows of a table in rowid order, each as long as the column list (or the stored values, when
  // more), with the rowid in its alias column. Nothing happens before the first step.
  WSqliteScorrimento Righe(std::string_view nome) const;
  // The rows of the table B-tree rooted at `radice`, values as stored.
  WSqliteScorrimento Scorri(int64_t radice) const;

  // The bytes of page n (shorter than a page only at the end of a reader's bytes); `Proprieta`
  // keeps them alive when the page was read from the file for this call.
  struct PaginaLetta {
    std::shared_ptr<const std::string> Proprieta;
    std::string_view Byte;
  };
  PaginaLetta Pagina(int64_t n) const;
  // The whole payload of a cell whose local part starts at `offset` of `byte`.
  std::string Carico(std::string_view byte, size_t offset, int64_t dimensione) const;
  // The values of a record.
  std::vector<WSqliteValore> Record(std::string_view carico) const;
  // One variable-length integer at `pos`, advancing it; WFuoriIntervallo when it runs past the end.
  static int64_t Varint(std::string_view byte, size_t& pos);
  // Column names, rowid alias and WITHOUT ROWID flag of a CREATE TABLE text.
  static WSqliteColonne Colonne(std::string_view sql);
  // The write-ahead log's running checksum over byte[inizio, inizio + lunghezza).
  static void Checksum(std::string_view byte, size_t inizio, size_t lunghezza, bool bigEndian, uint32_t& s1,
                       uint32_t& s2);

  uint32_t DimensionePagina() const { return pagina_; }
  uint32_t DimensioneUtile() const { return utile_; }
  uint32_t Codifica() const { return codifica_; }  // 1 UTF-8, 2 UTF-16le, 3 UTF-16be
  uint64_t NumeroPagine() const { return numeroPagine_; }
  size_t PagineNelLog() const { return mappaLog_.size(); }

 private:
  friend class WSqliteScorrimento;
  WSqliteReader() = default;
  // Validates the header (the first 100 bytes of the main file), applies the log and reads the schema.
  void Inizia(std::string_view intestazione, uint64_t dimensione, std::optional<std::string> wal);
  void ApplicaWal();

  std::string file_;                 // the main file's bytes, for a reader built from bytes
  std::shared_ptr<const WFd> fd_;    // the main file, for a reader opened on a file
  std::string percorso_;             // its path, for errors
  uint64_t dimensioneFile_ = 0;
  std::string wal_;
  uint32_t pagina_ = 0;
  uint32_t utile_ = 0;
  uint32_t codifica_ = 1;
  uint64_t numeroPagine_ = 0;
  uint64_t paginaMassima_ = 0;  // highest page number that can be served
  std::unordered_map<uint32_t, size_t> mappaLog_;  // page → offset of its image in wal_
  std::vector<WSqliteTabella> tabelle_;
};
