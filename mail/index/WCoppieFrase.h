#pragma once
// The pairs of frequent words beside the phrase cache, "frasi.coppie": for every two frequent words
// that follow one another in a message's phrase words, the ids of the messages where they do. A
// two-word phrase of frequent words is then answered from one list without reading any words, and a
// longer one reads only the messages that hold all its pairs. Frequent words are the stop words of
// the vocabulary and the most common others (in at least one message in 512).
//
// Written at closing beside "frasi.dir", from the live frames of the first `coperto` bytes of
// "frasi.log"; it answers only for messages whose live frame lies there and is not among the
// excluded (frames that did not check when it was written). Layout:
//     "WLFC" + int32 1, u64 coperto, u64 the log's last 8 covered bytes, u32 vocabulary words,
//     u32 frequent words, u32 excluded messages, u32 pairs,
//     u32 frequent word ids[] (ascending), int32 excluded ids[] (ascending),
//     {u64 first word id << 32 | second word id, u64 offset of the list, u32 bytes, u32 ids,
//      u64 hash of the list's bytes}[] (ascending keys), u64 hash of all the above,
//     then the lists: a form byte, 0 for ids as ascending varint deltas from 0, 1 for a bitmap (the
//     first id as a varint, the span to the last as a varint, then a bit per id of the span).
// A pair of frequent words with no entry occurs in no covered message. The header and the table are
// checked at loading, a list when it is decoded; the log must be at least `coperto` long and end
// its covered part with the same bytes. Anything else makes the caller delete it (the words answer).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/archive/WFileArchivio.h"
#include "mail/index/WPostings.h"

class WCoppieFrase {
 public:
  struct Messaggio {
    int32_t Id = 0;
    std::string_view Parole;  // the coded words (varint word ids)
  };
  // The file's bytes for the messages (ascending ids) of a log whose first `coperto` bytes end with
  // `coda`; `vuote` are the ids of the vocabulary's stop words, `parole` the vocabulary's size.
  static std::string Scrittura(uint64_t coperto, uint64_t coda, uint32_t parole, const std::vector<uint32_t>& vuote,
                               const std::vector<Messaggio>& messaggi, const std::vector<int32_t>& esclusi);

  // Maps and checks the file for a log of `lunghezzaLog` bytes (mapped at `log`) and a vocabulary
  // of `parole` words; false when it is missing or cannot be trusted (`motivo` says why, empty when
  // it is missing).
  [[nodiscard]] bool Carica(const std::filesystem::path& file, const char* log, uint64_t lunghezzaLog, uint32_t parole,
                            std::string& motivo);

  uint64_t Coperto() const noexcept { return coperto_; }
  bool Escluso(int32_t id) const;
  bool Frequente(uint32_t parola) const;
  // The ascending ids of the covered messages whose words hold `a` followed by `b` (both frequent);
  // nothing when the list does not decode.
  [[nodiscard]] std::optional<WIds> Elenco(uint32_t a, uint32_t b) const;

  // Messages in one of this many at least make a word frequent; at most this many words are
  // frequent besides the stop words.
  static constexpr uint32_t QuotaFrequente = 512;
  static constexpr uint32_t FrequentiMassime = 256;

 private:
  WFileMappato mappa_;
  uint64_t dimensione_ = 0;
  uint64_t coperto_ = 0;
  std::vector<uint32_t> frequenti_;
  std::vector<int32_t> esclusi_;
  const char* tabella_ = nullptr;  // the pairs' entries, in the mapping
  uint32_t coppie_ = 0;
};
