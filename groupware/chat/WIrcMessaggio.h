#pragma once
// One received IRC line (RFC 1459/2812 form with IRCv3 message tags), and the IRC client's failure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"

class WIrcMessaggio {
 public:
  std::map<std::string, std::string> Tag;  // a tag without "=" maps to ""
  std::string Prefisso;                    // source after the leading ":" (user or server)
  std::string Comando;                     // upper case, or a three-digit numeric
  std::vector<std::string> Parametri;      // the trailing one last

  // Parses one line without its line end. Never fails: a malformed line gives an empty message.
  static WIrcMessaggio Analizza(std::string_view riga);
  // Resolves the escapes of a tag value ("\:" → ";", "\s" → space, "\r", "\n", "\\" → "\").
  static std::string Svela(std::string_view valore);

  // The prefix up to its first "!" when that "!" is at position 1 or later, else the whole prefix.
  std::string Nick() const;
  // The last parameter, "" when there is none.
  std::string Ultimo() const { return Parametri.empty() ? std::string() : Parametri.back(); }
  // The value of a three-digit numeric command, else 0.
  int32_t Numero() const;
  // The "time" tag as a UTC instant in ticks (a value without zone counts as UTC); none otherwise.
  std::optional<int64_t> Ora() const;
};

// A refusal by the IRC server; `Codice` is the numeric reply that caused it (0 for ERROR).
class WIrcException : public WErrore {
 public:
  WIrcException(std::string messaggio, int32_t codice) : WErrore(std::move(messaggio)), codice_(codice) {}
  VEL_ERRORE("WIrcException", WIrcException)
  int32_t Codice() const noexcept { return codice_; }

 private:
  int32_t codice_;
};
