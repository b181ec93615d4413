#pragma once
// A scripted server on 127.0.0.1 for what real servers will not do (split replies, silence, bytes
// injected where they must not be, ...). The test gives one function per accepted connection; it
// runs on the server's own thread with a Canale to write bytes, read lines and close.
//
// Used by the IMAP, POP3 and SMTP tests alike: the script is the test's own protocol text.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velpeer {

class Canale {
 public:
  Canale(int fd, class ServerFinto* server) : fd_(fd), server_(server) {}
  // Writes the bytes as they are (no line end added); false when the client has gone.
  bool Invia(std::string_view dati);
  // The next line from the client without CR LF; nullopt when the client closed or after `limite`.
  std::optional<std::string> LeggiRiga(std::chrono::milliseconds limite = std::chrono::seconds(10));
  // Exactly n bytes; nullopt on end of stream or time-out.
  std::optional<std::string> LeggiByte(size_t n, std::chrono::milliseconds limite = std::chrono::seconds(10));
  // True when the client closed its side within `limite` (anything still sent is read and dropped).
  bool AttendiChiusura(std::chrono::milliseconds limite = std::chrono::seconds(10));
  void Chiudi();
  int Fd() const { return fd_; }

 private:
  int fd_;
  class ServerFinto* server_;
  std::string buffer_;
};

class ServerFinto {
 public:
  // Starts listening at once; `copione` runs for each accepted connection, one after the other.
  explicit ServerFinto(std::function<void(Canale&)> copione);
  ~ServerFinto();
  ServerFinto(const ServerFinto&) = delete;
  ServerFinto& operator=(const ServerFinto&) = delete;

  int Porta() const { return porta_; }
  // Every line the scripts read, in order (for checks on what the client sent).
  std::vector<std::string> Ricevute() const;
  void Registra(const std::string& riga);
  // Connections accepted so far.
  int Connessioni() const { return connessioni_.load(); }

 private:
  int ascolto_ = -1;
  int porta_ = 0;
  int sveglia_ = -1;
  std::atomic<int> connessioni_{0};
  std::function<void(Canale&)> copione_;
  mutable std::mutex m_;
  std::vector<std::string> ricevute_;
  std::thread thread_;
};

}  // namespace velpeer
