#pragma once
// The node and block level of an Outlook data file (".pst"/".ost"), read-only: the header, the node
// and block B-trees (loaded whole when the file is opened), blocks with their on-disk encodings, data
// trees (XBLOCK/XXBLOCK) and subnode trees (SLBLOCK/SIBLOCK).
//
// Everything read from the file is treated as hostile: every read is bounds-checked, every walk keeps
// a visited set and a budget, and every failure is a WPstException. Nothing is ever written.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"

// The one failure of the Outlook data-file reader, with an Italian message.
class WPstException : public WErrore {
 public:
  VEL_ERRORE("WPstException", WPstException)
  explicit WPstException(std::string messaggio) : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi) {}
};

using WPstByte = std::vector<uint8_t>;

// One entry of the node B-tree (or of a subnode tree, with Padre 0).
struct WPstNodo {
  uint32_t Nid = 0;
  uint64_t BidDati = 0;
  uint64_t BidSotto = 0;  // 0: no subnodes
  uint32_t Padre = 0;
  bool operator==(const WPstNodo&) const = default;
};

class WPstFile {
 public:
  // Opens and validates the file and loads both B-trees. Throws WPstException for a refused or
  // damaged file (the descriptor is closed before the exception leaves).
  explicit WPstFile(const std::string& percorso);
  ~WPstFile() { Dispose(); }
  WPstFile(const WPstFile&) = delete;
  WPstFile& operator=(const WPstFile&) = delete;

  // Closes the file; later reads fail. Idempotent.
  void Dispose() noexcept;

  const std::string& Percorso() const noexcept { return percorso_; }
  int Versione() const noexcept { return versione_; }
  bool Unicode() const noexcept { return unicode_; }
  int Codifica() const noexcept { return codifica_; }
  uint64_t Lunghezza() const noexcept { return lunghezza_; }

  // Exactly `size` bytes at `offset`, under the file's lock (any thread).
  WPstByte Leggi(uint64_t offset, uint64_t size) const;

  // Little-endian reads from a byte array; a read past the end fails with WPstException.
  static uint16_t U16(const WPstByte& b, size_t pos);
  static uint32_t U32(const WPstByte& b, size_t pos);
  static uint64_t U64(const WPstByte& b, size_t pos);

  // The node map entry, or nothing.
  [[nodiscard]] std::optional<WPstNodo> Nodo(uint32_t nid) const;
  // Number of nodes and blocks loaded at opening.
  size_t NumeroNodi() const noexcept { return nodi_.size(); }
  size_t NumeroBlocchi() const noexcept { return blocchi_.size(); }
  // Every node, in node-id order (for listings and tests).
  std::vector<WPstNodo> Nodi() const;

  // A block's bytes: decoded when it is an external block (bit 1 of the id clear).
  WPstByte Blocco(uint64_t bid) const;
  // Decodes a block in place with the file's encoding; `chiave` is the low 32 bits of its id.
  void Decodifica(WPstByte& b, uint32_t chiave) const;
  static void Ciclica(WPstByte& b, uint32_t chiave);
  static void Permuta(WPstByte& b);  // decoding direction
  // The encoding's three 256-byte tables, one after the other (the permutation, the substitution
  // and the inverse permutation).
  static const uint8_t* TabelleCodifica() noexcept;

  // The external blocks of a data tree, in order; empty for id 0.
  std::vector<WPstByte> BlocchiDati(uint64_t bid) const;
  // A data tree joined; empty for id 0.
  WPstByte Dati(uint64_t bid) const;
  // A whole subnode tree; empty for id 0.
  std::unordered_map<uint32_t, WPstNodo> Sottonodi(uint64_t bid) const;

 private:
  struct Blocco_ {
    uint64_t Offset = 0;
    uint16_t Dimensione = 0;
  };
  void CaricaAlbero(uint64_t offset, bool nbt);

  std::string percorso_;
  WFd fd_;
  mutable std::mutex lock_;
  uint64_t lunghezza_ = 0;
  int versione_ = 0;
  bool unicode_ = false;
  int codifica_ = 0;
  std::unordered_map<uint64_t, Blocco_> blocchi_;
  std::map<uint32_t, WPstNodo> nodi_;
};

// The data blocks and the subnodes of one node, for the heap, property and table readers. Meant for
// one thread; the file must outlive it.
class WPstNodoDati {
 public:
  WPstNodoDati(const WPstFile& file, uint64_t bidDati, uint64_t bidSotto);

  // The node's data, or nothing when the node id is unknown.
  [[nodiscard]] static std::optional<WPstNodoDati> Di(const WPstFile& file, uint32_t nid);

  const WPstFile& File() const noexcept { return *file_; }
  const std::vector<WPstByte>& Blocchi() const noexcept { return blocchi_; }
  uint64_t BidSotto() const noexcept { return bidSotto_; }
  // The subnode map, read on first use and kept.
  const std::unordered_map<uint32_t, WPstNodo>& Sottonodi() const;
  // A subnode as node data, or nothing when it does not exist.
  [[nodiscard]] std::optional<WPstNodoDati> Sotto(uint32_t nid) const;
  // A subnode's data joined, or nothing when it does not exist.
  [[nodiscard]] std::optional<WPstByte> DatiSotto(uint32_t nid) const;

 private:
  const WPstFile* file_;
  std::vector<WPstByte> blocchi_;
  uint64_t bidSotto_ = 0;
  mutable std::optional<std::unordered_map<uint32_t, WPstNodo>> sottonodi_;
};
