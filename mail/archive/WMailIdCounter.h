#pragma once
// Hands out the archive's message ids: unique, increasing, never reused. Ids are reserved in blocks
// of 64 and only the end of the reserved block is kept in "next.id" (decimal ASCII, no line end), so
// after a crash the unused rest of a block is skipped, never handed out twice.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

class WMailIdCounter {
 public:
  static constexpr int32_t Blocco = 64;

  // Loads the counter; a missing, empty, unreadable, zero or negative file starts at 1.
  explicit WMailIdCounter(std::filesystem::path percorso);

  // The next id. Reserves a new block (and replaces the file, synced) first when needed; a failing
  // write propagates and the same id is offered again next time.
  int32_t Prossimo();
  // The lowest id Prossimo can give from now on (nothing is reserved or written).
  int32_t Successivo();
  // Reserves, with at most one write, enough ids for the next `n` calls of Prossimo (a batch's),
  // so that they need no write of their own: when fewer are left, RiservaMinima ids or `n` (the
  // more) from the next id on, so that batch after batch writes the file only now and then (a
  // crash skips at most that many ids). Fails like Prossimo.
  static constexpr int32_t RiservaMinima = 16 * Blocco;
  void Riserva(int32_t n);
  // Makes sure no id below v is handed out from now on (writes the file only when the limit moves).
  void AlmenoDa(int32_t v);

  // The value a "next.id" text stands for (.NET integer style: surrounding white space and a sign
  // allowed), or nothing.
  [[nodiscard]] static std::optional<int32_t> Analizza(std::string_view testo);

 private:
  void ScriviLimite(int32_t limite);
  // Moves the limit to at least one block (or `n` ids) past the next id; the file first.
  void Estendi(int32_t n);

  std::mutex m_;
  std::filesystem::path percorso_;
  int32_t prossimo_ = 1;
  int32_t limite_ = 1;
};
