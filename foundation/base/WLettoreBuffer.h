#pragma once
// The buffering core every line reader of the program shares: a read-ahead buffer filled from a
// source given as a function, lines cut by a chosen line-end rule under a chosen limit, and exact
// byte counts taken from the same buffer. The source is a function so that one core serves a
// network stream (net/conn's WLettoreRighe, the IMAP and SMTP readers) and a local channel's file
// descriptor alike; the layers above turn its outcomes into their own errors.
//
// Not thread-safe: one reader at a time. Memory: the buffer, plus the line being gathered, which
// never grows past the limit by more than one buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

enum class WFineRiga {
  // LF ends a line; one CR right before it is dropped; a lone CR stays in the line.
  Lf,
  // CR LF, a lone LF or a lone CR end a line. A CR that is the last byte received ends its line at
  // once (nothing waits for the next byte); a LF arriving next is then skipped.
  CrLf,
};

struct WRegoleRighe {
  WFineRiga Fine = WFineRiga::Lf;
  // Most bytes one line may hold, its line end not counted.
  size_t RigaMassima = 1024 * 1024;
  // When true the limit is checked only when the bytes gathered hold no line end and a refill is
  // due: the block that holds the line end is taken without a check, so a line may run one buffer
  // past the limit. When false every line is checked.
  bool SoloPrimaDiRiempire = false;
};

class WLettoreBuffer {
 public:
  // Reads at least one byte into `buf` and returns the count; 0 only at the end of the source.
  // Its failures (time-out, cancellation, I/O) pass through the reader unchanged.
  using Fonte = std::function<size_t(std::span<uint8_t> buf, std::stop_token st)>;
  enum class Esito {
    Riga,         // a whole line
    Fine,         // the source ended; `riga` holds what came after the last line end (maybe nothing)
    TroppoLunga,  // the line passed the limit; the reader is unusable from now on
  };

  // `capacita`: bytes of one read from the source.
  WLettoreBuffer(Fonte fonte, size_t capacita, WRegoleRighe regole);

  // The next line without its line end, into `riga` (emptied first).
  [[nodiscard]] Esito LeggiRiga(std::string& riga, std::stop_token st = {});
  // Copies up to dest.size() bytes, refilling once when nothing is buffered; 0 only at the end of
  // the source.
  size_t Preleva(std::span<uint8_t> dest, std::stop_token st = {});
  // Preleva onto the end of `dest`, up to `massimo` bytes: the bytes are copied once, with no
  // zero-filled space made for them first.
  size_t PrelevaIn(std::vector<uint8_t>& dest, size_t massimo, std::stop_token st = {});
  // One read from the source into the buffer, which must be empty (InAttesa() == 0). False at the
  // end of the source.
  bool Riempi(std::stop_token st);

  // Bytes received and not yet consumed.
  size_t InAttesa() const noexcept { return fine_ - inizio_; }
  // Forgets the bytes received and not yet consumed.
  void Svuota() noexcept {
    inizio_ = fine_ = 0;
    saltaLf_ = false;
  }
  // True once the source has ended.
  bool FineFonte() const noexcept { return fineFonte_; }
  const WRegoleRighe& Regole() const noexcept { return regole_; }
  void ImpostaRigaMassima(size_t rigaMassima) noexcept { regole_.RigaMassima = rigaMassima; }

 private:
  // Bytes buffered after a pending line-end LF is passed over, refilling once when none are; 0 at
  // the end of the source.
  size_t Disponibili(std::stop_token st);

  Fonte fonte_;
  WRegoleRighe regole_;
  std::vector<uint8_t> buffer_;
  size_t inizio_ = 0;
  size_t fine_ = 0;
  bool saltaLf_ = false;
  bool fineFonte_ = false;
};
