#pragma once
// A buffered line reader over a WFlusso for the line-based protocols (POP3, SMTP, NNTP, IRC, ...):
// lines end at LF, one CR before it is dropped; a line longer than the limit fails instead of
// growing without end. While an inactivity interval is set, every block received gives the stream
// a fresh deadline (a slow but living server is not cut off).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/conn/WConnessione.h"

// A line went past the reader's limit. Still a WErroreIO; its own class lets a protocol client
// report it in its own terms.
class WRigaTroppoLunga : public WErroreIO {
 public:
  using WErroreIO::WErroreIO;
  std::shared_ptr<const WErrore> Copia() const override { return std::make_shared<WRigaTroppoLunga>(*this); }
};

class WLettoreRighe {
 public:
  static constexpr size_t kBuffer = 65536;

  // The stream is not owned. `rigaMassima`: most bytes one line may hold (without its line end).
  explicit WLettoreRighe(WFlusso& flusso, size_t rigaMassima = 1024 * 1024);

  // The next line without LF and without one CR before it. Fails with WErroreIO
  // "connessione chiusa dall'altra parte" at the end of the stream and "riga oltre <n> byte" past
  // the limit (a WRigaTroppoLunga; the connection is then unusable).
  std::string LeggiRiga(std::stop_token st);
  // Exactly `quanti` bytes.
  std::vector<uint8_t> LeggiByte(size_t quanti, std::stop_token st);
  // Bytes received and not yet consumed (a STARTTLS/STLS upgrade must find none).
  size_t InAttesa() const noexcept { return fine_ - inizio_; }

  void ImpostaInattivita(std::optional<std::chrono::milliseconds> intervallo) { inattivita_ = intervallo; }
  // Changes the line limit for the following reads (a message body may allow longer lines than a
  // status reply).
  void ImpostaRigaMassima(size_t rigaMassima) noexcept { rigaMassima_ = rigaMassima; }
  size_t RigaMassima() const noexcept { return rigaMassima_; }
  // True once the stream has ended (a read failed with "connessione chiusa dall'altra parte").
  bool FineFlusso() const noexcept { return fineFlusso_; }

 private:
  void Riempi(std::stop_token st);

  WFlusso& flusso_;
  size_t rigaMassima_;
  std::vector<uint8_t> buffer_;
  size_t inizio_ = 0;
  size_t fine_ = 0;
  std::optional<std::chrono::milliseconds> inattivita_;
  bool fineFlusso_ = false;
};
