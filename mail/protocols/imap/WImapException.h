#pragma once
// The exception of the whole IMAP client (and of the IMAP folder synchronisation).

#include <optional>
#include <string>

#include "foundation/base/WErrore.h"

class WImapException : public WErrore {
 public:
  // `risposta`: the server's answer that caused the failure (a status word and text, or a whole
  // response line); nullopt when the failure was found locally.
  explicit WImapException(std::string messaggio, std::optional<std::string> risposta = std::nullopt)
      : WErrore(std::move(messaggio)), risposta_(std::move(risposta)) {}
  VEL_ERRORE("WImapException", WImapException)

  const std::optional<std::string>& Risposta() const noexcept { return risposta_; }

 private:
  std::optional<std::string> risposta_;
};

// An answer beyond what the reader takes (a literal, a line or a whole response over its limit): the
// rest of it is still on its way, so the connection cannot go on. An input/output failure, as for a
// broken connection; the command that met it is not worth repeating as it was.
class WImapOltreIlLimite : public WErroreIO {
 public:
  using WErroreIO::WErroreIO;
  std::shared_ptr<const WErrore> Copia() const override { return std::make_shared<WImapOltreIlLimite>(*this); }
};
