#pragma once
// A buffered line reader over a WFlusso for the line-based protocols (POP3, NNTP, IRC, ...): lines
// end at LF, one CR before it is dropped; a line longer than the limit fails instead of growing
// without end. A thin layer over the shared core (foundation/base/WLettoreBuffer.h) that turns its
// outcomes into this layer's errors. Reads never move the stream's deadline: the exchange that
// reads sets it once.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/base/WLettoreBuffer.h"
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
  size_t InAttesa() const noexcept { return core_.InAttesa(); }
  // Changes the line limit for the following reads (a message body may allow longer lines than a
  // status reply).
  void ImpostaRigaMassima(size_t rigaMassima) noexcept { core_.ImpostaRigaMassima(rigaMassima); }
  size_t RigaMassima() const noexcept { return core_.Regole().RigaMassima; }
  // True once the stream has ended (a read failed with "connessione chiusa dall'altra parte").
  bool FineFlusso() const noexcept { return core_.FineFonte(); }

 private:
  WLettoreBuffer core_;
};
