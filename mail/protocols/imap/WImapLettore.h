#pragma once
// Reads an IMAP server's byte stream through a 16 KiB buffer (the shared core of
// foundation/base/WLettoreBuffer.h): whole lines, exact byte counts, or one complete response with
// every announced literal read.
//
// One reader belongs to one stream and is used by one command at a time. A new reader is made
// whenever the stream is replaced (TLS after STARTTLS); bytes left in the old one are not carried
// over. Every failure is fatal for the connection: the client closes it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "foundation/base/WLettoreBuffer.h"
#include "mail/protocols/imap/WImapToken.h"
#include "net/conn/WConnessione.h"

// Limits of the reader, each against a hostile or broken server.
struct WImapLimiti {
  // Most bytes one line may gather before the next refill (the protocol's own 4 MiB).
  int32_t RigaMassima = 4194304;
  // Largest literal accepted: the archive's message limit.
  int64_t LetteraleMassimo = 200LL * 1024 * 1024;
  // Most bytes (lines and literals) one response may hold in all.
  int64_t RispostaMassima = 256LL * 1024 * 1024;
  // Most memory the text and the tokens of one response may take (literal bytes apart). A 4 MiB
  // SEARCH line of short numbers takes about 90 MiB in tokens.
  int64_t StrutturaMassima = 128LL * 1024 * 1024;
  // Most memory the untagged responses one command collects may take together (text, tokens and
  // literals): a server that never completes a command cannot grow it without end.
  int64_t ComandoMassimo = 256LL * 1024 * 1024;
  // Deepest list nesting the tokenizer keeps.
  int ProfonditaMassima = 100;
};

class WImapLettore {
 public:
  // One TLS record's data: a read over TLS never brings more, so a larger buffer would only be
  // memory each connection holds.
  static constexpr size_t kBuffer = 16384;

  // The stream is not owned. Reads never move the stream's deadline: the command that reads sets it
  // once for its whole exchange.
  explicit WImapLettore(WFlusso& flusso, WImapLimiti limiti = {});

  // The next line without its LF and without one CR directly before it. A bare LF ends a line too.
  // Fails with WErroreIO "riga IMAP oltre 4194304 byte" past the line limit.
  std::vector<uint8_t> LeggiRigaAsync(std::stop_token st);
  // Exactly `quanti` bytes. Memory follows the bytes as they arrive (1 MiB pieces joined at the
  // end): a count the server announces is never allocated before its bytes are here.
  std::vector<uint8_t> LeggiByteAsync(size_t quanti, std::stop_token st);
  // One complete response: text pieces and literals ({n} and {n+}), in order.
  std::vector<WImapPezzo> LeggiConLiteralAsync(std::stop_token st);
  // One read from the stream into the (empty) buffer. End of stream: WErroreIO
  // "connessione chiusa dall'altra parte".
  void Riempi(std::stop_token st);

  // Bytes received and not yet consumed.
  size_t InAttesa() const noexcept { return core_.InAttesa(); }
  const WImapLimiti& Limiti() const noexcept { return limiti_; }

 private:
  std::string LeggiTesto(std::stop_token st);

  WImapLimiti limiti_;
  WLettoreBuffer core_;
};
