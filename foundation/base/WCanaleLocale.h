#pragma once
// Local channels: UTF-8 text lines both ways between two processes of the same user. The server
// serves each client on its own thread through a handler that gets a line reader and a line writer;
// the client connects within a time-out and can bridge the channel with another pair of line ends.
//
// Wire form: UTF-8 without byte-order mark; each line written ends in one "\n"; a reader takes "\n",
// "\r\n" or a lone "\r" as a line end. The end of the stream ends the conversation.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "foundation/base/WLettoreBuffer.h"

// A file descriptor shared by the line ends over it; closed when the last holder lets go, so a
// thread still reading never meets a number that was reused for another file. Interrompi wakes
// blocked readers and writers of a socket at once (shutdown), from any thread.
class WDescrittore {
 public:
  // `proprio`: close the descriptor at the end (false for standard input and output).
  WDescrittore(int fd, bool proprio);
  ~WDescrittore();
  WDescrittore(const WDescrittore&) = delete;
  WDescrittore& operator=(const WDescrittore&) = delete;
  int Fd() const { return fd_; }
  bool Socket() const { return socket_; }
  void Interrompi();

 private:
  int fd_;
  bool proprio_;
  bool socket_;
};

// Buffered line reader (4,096-byte reads through the shared core of WLettoreBuffer.h). Not
// thread-safe: one reader thread at a time.
class WLettoreRigheLocali {
 public:
  explicit WLettoreRigheLocali(std::shared_ptr<WDescrittore> d);
  // The next line without its end, or nullopt at the end of the stream. A last line without a line
  // end is still returned. Throws WErroreIO on a read error or a line longer than kRigaMassima
  // bytes, WGiaChiuso after Chiudi.
  std::optional<std::string> LeggiRiga();
  void Chiudi();
  // Lines past this length end the connection instead of growing memory without bound.
  static constexpr size_t kRigaMassima = 64u * 1024 * 1024;

 private:
  std::shared_ptr<WDescrittore> d_;
  std::atomic<bool> chiuso_{false};
  WLettoreBuffer core_;
};

// Line writer: each ScriviRiga writes the text and "\n" at once (flushed). Thread-safe.
class WScrittoreRigheLocali {
 public:
  explicit WScrittoreRigheLocali(std::shared_ptr<WDescrittore> d);
  // Throws WErroreIO when the other end is gone, WGiaChiuso after Chiudi.
  void ScriviRiga(std::string_view riga);
  void Svuota() {}
  void Chiudi();

 private:
  std::shared_ptr<WDescrittore> d_;
  std::mutex m_;
  bool chiuso_ = false;
};

// A stream buffer over a shared descriptor (4,096-byte buffers both ways), for code that speaks
// through std::istream / std::ostream (the JSON-RPC server). A failed read or write throws
// WErroreIO; streams over it should set exceptions(badbit) so that the error reaches the caller.
class WBufferCanale : public std::streambuf {
 public:
  explicit WBufferCanale(std::shared_ptr<WDescrittore> d);
  ~WBufferCanale() override;

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Svuota();
  std::shared_ptr<WDescrittore> d_;
  char in_[4096];
  char out_[4096];
};

class WCanaleLocale {
 public:
  // WIstanzaUnica::NomeCanale(applicazione, cartella) + "-dr".
  static std::string NomeCanale(std::string_view applicazione, const std::filesystem::path& cartella);

  // Connects to the server listening under `canale`, waiting up to `tempoMs` for one. Null (with
  // nothing left open) on a time-out, an I/O error or a refused connection.
  [[nodiscard]] static std::unique_ptr<WCanaleLocale> Connetti(std::string_view canale, int tempoMs);

  // Wraps a connected socket (owned from now on).
  explicit WCanaleLocale(int fd);
  ~WCanaleLocale();
  WCanaleLocale(const WCanaleLocale&) = delete;
  WCanaleLocale& operator=(const WCanaleLocale&) = delete;

  WLettoreRigheLocali& Lettore() { return *lettore_; }
  WScrittoreRigheLocali& Scrittore() { return *scrittore_; }

  // Copies lines input→channel and channel→output on two threads until one side ends. When the
  // input ends first, waits up to `attesaMs` for replies still on their way to the output; when the
  // channel ends first, returns at once (the input copy ends at its next line). The line ends are
  // shared with the copies, which may outlive the call.
  void Ponte(std::shared_ptr<WLettoreRigheLocali> ingresso, std::shared_ptr<WScrittoreRigheLocali> uscita,
             int attesaMs);

  // Closes the writer, the reader and the connection. Idempotent.
  void Dispose();

 private:
  std::shared_ptr<WDescrittore> d_;
  std::shared_ptr<WLettoreRigheLocali> lettore_;
  std::shared_ptr<WScrittoreRigheLocali> scrittore_;
  std::atomic<bool> chiuso_{false};
};

class WCanaleLocaleServer {
 public:
  using Gestore = std::function<void(WLettoreRigheLocali&, WScrittoreRigheLocali&)>;
  // The same handler over standard streams (UTF-8 lines; the output is flushed by the handler's
  // std::flush / std::endl, and once more when it returns). Both streams throw on a failed read
  // or write (exceptions(badbit)).
  using GestoreFlussi = std::function<void(std::istream&, std::ostream&)>;

  // Listens under `canale` at once (a name that cannot be listened on throws here: WErroreIO when a
  // live server already holds it), then accepts clients on a background thread and serves each on
  // a thread of its own through `gestore`. Handlers run concurrently.
  WCanaleLocaleServer(std::string_view canale, Gestore gestore);
  WCanaleLocaleServer(std::string_view canale, GestoreFlussi gestore);
  ~WCanaleLocaleServer();
  WCanaleLocaleServer(const WCanaleLocaleServer&) = delete;
  WCanaleLocaleServer& operator=(const WCanaleLocaleServer&) = delete;

  // Stops accepting and ends every open connection (their handlers' reads and writes fail); does
  // not wait for the threads. Idempotent; any thread.
  void Dispose();

  // Text of the last failure: the message for accept failures, "<kind>: <message>" for an
  // unexpected handler failure, and a line for a refused client of another user. Null until one.
  std::optional<std::string> UltimoErrore() const;

  // Connections being served right now.
  size_t Aperte() const;

  struct Stato;

 private:
  std::shared_ptr<Stato> stato_;
};
