#pragma once
// The pairs of frequent words beside the phrase cache, "frasi.coppie": for every two frequent words
// that follow one another in a message's phrase words, the ids of the messages where they do. A
// two-word phrase of frequent words is then answered from one list without reading any words, and a
// longer one reads only the messages that hold all its pairs.
//
// The file is a run of segments, each appended while the log grows, each for the frames of one
// stretch of "frasi.log" that follows the stretch of the segment before it. The last two are
// replaced by one for both stretches when they are of about the same size (the file cut before
// them, then the new one appended), so that there are few of them. A segment
// answers only for messages whose live frame lies in its stretch and is not among its excluded
// (frames that did not check when it was written); its frequent words are those of its stretch: the
// stop words of the vocabulary and the most common others (in at least one message in 512).
// Layout: "WLFC" + int32 2, then segments, each (offsets from the segment's first byte):
//     u32 the segment's bytes, u64 first covered log byte, u64 end of the covered stretch,
//     u64 the log's last 8 covered bytes, u32 vocabulary words, u32 frequent words,
//     u32 excluded messages, u32 pairs,
//     u32 frequent word ids[] (ascending), int32 excluded ids[] (ascending),
//     {u64 first word id << 32 | second word id, u64 offset of the list in the segment, u32 bytes,
//      u32 ids, u64 hash of the list's bytes}[] (ascending keys), u64 hash of all the above,
//     then the lists: a form byte, 0 for ids as ascending varint deltas from 0, 1 for a bitmap (the
//     first id as a varint, the span to the last as a varint, then a bit per id of the span).
// A pair of frequent words with no entry occurs in no message the segment covers. The first segment
// starts at the log's first frame, each next one where the one before ends; the log must be at least
// as long as a segment's stretch and end it with the same bytes. A segment's header and table are
// checked at loading, a list when it is decoded. The file is kept up to its first segment that does
// not check (an append cut short, damage, a stretch the log no longer holds): the caller cuts it
// there, and the words answer for what it no longer covers.

#include <cstdint>
#include <filesystem>
#include <functional>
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
    uint64_t Inizio = 0;  // where its coded words (varint word ids) lie in the log
    uint32_t Lunghezza = 0;
  };
  // The bytes of the log from `inizio` on, `lunghezza` of them; what it gives stays valid until the
  // next call.
  using LettoreLog = std::function<std::string_view(uint64_t inizio, uint32_t lunghezza)>;
  // The file's first bytes.
  static std::string Intestazione();
  static constexpr uint64_t LunghezzaIntestazione = 8;
  // The bytes of a segment for the messages (ascending ids) of the log's stretch [da, a), whose
  // last 8 bytes are `coda`; `vuote` are the ids of the vocabulary's stop words, `parole` the
  // vocabulary's size. Each pass over the messages reads their words through `leggi`, in the
  // messages' order.
  static std::string Segmento(uint64_t da, uint64_t a, uint64_t coda, uint32_t parole,
                              const std::vector<uint32_t>& vuote, const std::vector<Messaggio>& messaggi,
                              const std::vector<int32_t>& esclusi, const LettoreLog& leggi);
  // The same with the messages handed to `ogni` by `messaggi`, once for each pass over them (the
  // same ones in the same order each time), so that a merge of many need not hold them.
  using Messaggi = std::function<void(const std::function<void(const Messaggio&)>& ogni)>;
  static std::string Segmento(uint64_t da, uint64_t a, uint64_t coda, uint32_t parole,
                              const std::vector<uint32_t>& vuote, const Messaggi& messaggi,
                              const std::vector<int32_t>& esclusi, const LettoreLog& leggi);

  // Maps and checks the file for a log of `lunghezzaLog` bytes (mapped at `log`) and a vocabulary
  // of `parole` words. False when it is missing or its header cannot be trusted (`motivo` says why,
  // empty when it is missing). True otherwise, with the segments that check up to `valido` bytes
  // (less than the file when a segment did not check: `motivo` says why, and the caller cuts the
  // file there).
  [[nodiscard]] bool Carica(const std::filesystem::path& file, const char* log, uint64_t lunghezzaLog, uint32_t parole,
                            uint64_t& valido, std::string& motivo);
  // No segment, for the file (missing or about to be written from its start).
  void Vuoto(const std::filesystem::path& file);
  // Takes the segment just appended (the file is now `dimensione` bytes); false when it does not
  // check (then nothing changes).
  [[nodiscard]] bool Aggiunto(uint64_t dimensione, const char* log, uint64_t lunghezzaLog, uint32_t parole);

  // The end of the covered part of the log (its first frame's offset when there is no segment).
  uint64_t Coperto() const noexcept { return segmenti_.empty() ? LunghezzaIntestazione : segmenti_.back().A; }
  size_t Segmenti() const noexcept { return segmenti_.size(); }
  // Lets the system drop the file's pages read so far from this process (read again when touched).
  void RilasciaPagine() noexcept { mappa_.Rilascia(); }
  // The log stretch [Da, A) of a segment.
  uint64_t Da(size_t segmento) const noexcept { return segmenti_[segmento].Da; }
  uint64_t A(size_t segmento) const noexcept { return segmenti_[segmento].A; }
  // The file's length up to the end of its first n segments.
  uint64_t FineDi(size_t n) const noexcept {
    return n == 0 ? LunghezzaIntestazione : segmenti_[n - 1].Inizio + segmenti_[n - 1].Byte;
  }
  // Forgets the segments from the n-th on: the caller cuts the file at FineDi(n) (to append one
  // segment for their stretches together).
  void Lascia(size_t n) {
    if (n < segmenti_.size()) segmenti_.resize(n);
  }
  // The segment whose stretch holds the log offset, or -1.
  int SegmentoDi(uint64_t offset) const;
  bool Escluso(int segmento, int32_t id) const;
  bool Frequente(int segmento, uint32_t parola) const;
  // The ascending ids of the messages of the segment whose words hold `a` followed by `b` (both
  // frequent there); nothing when the list does not decode.
  [[nodiscard]] std::optional<WIds> Elenco(int segmento, uint32_t a, uint32_t b) const;

  // Messages in one of this many at least make a word frequent; at most this many words are
  // frequent besides the stop words.
  static constexpr uint32_t QuotaFrequente = 512;
  static constexpr uint32_t FrequentiMassime = 256;

 private:
  struct Parte {
    uint64_t Inizio = 0;  // in the file
    uint64_t Da = 0, A = 0;
    std::vector<uint32_t> Frequenti;
    std::vector<int32_t> Esclusi;
    uint64_t Tabella = 0;  // offset of the pairs' entries in the file
    uint32_t Coppie = 0;
    uint32_t Byte = 0;
  };
  // Checks the segment at `inizio` of the mapping (`dimensione` bytes); false with the reason.
  bool Leggi(uint64_t inizio, uint64_t dimensione, const char* log, uint64_t lunghezzaLog, uint32_t parole, Parte& p,
             const char*& motivo) const;

  std::filesystem::path file_;
  WFileMappato mappa_;
  std::vector<Parte> segmenti_;
};
