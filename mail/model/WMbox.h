#pragma once
// Reads the messages of an mbox file one at a time, each with the byte offset of its "From " line,
// so that an import can stop and later resume at a message boundary. Quoted ">From " lines are
// unquoted one level; line ends come out as CR LF whatever the file uses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The byte source of a reader. Leggi returns 0 only at the end and throws (a WErrore) on failure.
class WMboxFlusso {
 public:
  virtual ~WMboxFlusso() = default;
  virtual size_t Leggi(char* dove, size_t n) = 0;
  virtual bool PuoSpostarsi() const { return false; }
  // Moves to an absolute offset (only when PuoSpostarsi).
  virtual void Sposta(int64_t /*offset*/) {}
  // Releases the source; idempotent.
  virtual void Chiudi() {}

  // A file opened for reading; throws the errno's kind of WErrore when it cannot be opened.
  static std::unique_ptr<WMboxFlusso> File(const std::filesystem::path& percorso);
  // Bytes in memory (seekable).
  static std::unique_ptr<WMboxFlusso> Memoria(std::string byte);
};

struct WMboxMessaggio {
  int64_t Posizione = 0;  // offset of the message's "From " line in the stream
  std::string Dati;       // the message, CR LF line ends, without the "From " line
  bool operator==(const WMboxMessaggio&) const = default;
};

class WMboxReader {
 public:
  static constexpr size_t DimensioneBlocco = 1'048'576;
  static constexpr size_t LimitePredefinito = 209'715'200;

  // Owns the stream. With a positive start offset and a seekable stream, reading starts there and
  // offsets count from the stream's beginning; otherwise reading starts where the stream stands and
  // offsets count from 0 there.
  explicit WMboxReader(std::unique_ptr<WMboxFlusso> flusso, int64_t inizio = 0);
  ~WMboxReader();
  WMboxReader(const WMboxReader&) = delete;
  WMboxReader& operator=(const WMboxReader&) = delete;

  // The next message, or nothing at the end of the stream. Checks the token before each message
  // (throws WAnnullato); read failures of the stream propagate. Messages already returned stay valid.
  std::optional<WMboxMessaggio> Prossimo(std::stop_token token = {});

  // The messages lazily, in file order, for a range-for; one pass (a second pass goes on from
  // where the stream is).
  class Iteratore;
  class Sequenza;
  Sequenza Messaggi(std::stop_token token = {});

  // Where a later reader must start to get exactly the messages not yet returned: the offset of the
  // "From " line already read for the next message (its message is not lost), else the offset of
  // the next byte not yet scanned.
  int64_t Consumati() const noexcept {
    return iniziato_ && !finito_ ? prossimaPosizione_ : offsetBuffer_ + static_cast<int64_t>(pos_);
  }
  // Messages dropped because they passed the size limit.
  int64_t Scartati() const noexcept { return scartati_; }
  // Size limit of one message (and of one line); settable for tests.
  size_t Limite = LimitePredefinito;

  // Closes the stream; idempotent, also called by the destructor.
  void Dispose();

 private:
  // Reads one line into `riga` (a view into the buffer or into riga_), without LF and one CR.
  // False at the end of the stream.
  bool LeggiRiga(std::string_view& riga, int64_t& posizione);
  bool Riempi();

  std::unique_ptr<WMboxFlusso> flusso_;
  std::unique_ptr<char[]> buffer_;
  int64_t offsetBuffer_ = 0;
  size_t n_ = 0;
  size_t pos_ = 0;
  bool fineFlusso_ = false;
  std::string riga_;
  int64_t scartati_ = 0;
  bool iniziato_ = false;
  bool finito_ = false;
  int64_t prossimaPosizione_ = 0;
};

class WMboxReader::Iteratore {
 public:
  using value_type = WMboxMessaggio;
  using difference_type = std::ptrdiff_t;
  Iteratore() = default;
  Iteratore(WMboxReader* r, std::stop_token t) : r_(r), t_(std::move(t)) { ++*this; }
  const WMboxMessaggio& operator*() const { return *m_; }
  const WMboxMessaggio* operator->() const { return &*m_; }
  Iteratore& operator++() {
    m_ = r_->Prossimo(t_);
    return *this;
  }
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const { return !m_.has_value(); }

 private:
  WMboxReader* r_ = nullptr;
  std::stop_token t_;
  std::optional<WMboxMessaggio> m_;
};

class WMboxReader::Sequenza {
 public:
  Sequenza(WMboxReader* r, std::stop_token t) : r_(r), t_(std::move(t)) {}
  Iteratore begin() { return Iteratore(r_, t_); }
  std::default_sentinel_t end() { return {}; }

 private:
  WMboxReader* r_;
  std::stop_token t_;
};

inline WMboxReader::Sequenza WMboxReader::Messaggi(std::stop_token token) { return Sequenza(this, std::move(token)); }
