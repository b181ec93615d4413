#pragma once
// A TCP relay on 127.0.0.1 in front of a real server that breaks connections on demand: it cuts
// them (a reset, as a dropped network would), holds them (bytes stop flowing both ways, as on a
// stalled link), or refuses new ones. Tests use it to see what the client does when the server's
// connection fails at a chosen moment, while the server itself stays a real one.
//
// All relaying runs on one thread of the proxy; the controls may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velpeer {

class ProxyGuasti {
 public:
  // Listens at once on a free loopback port and relays every accepted connection to host:porta.
  ProxyGuasti(std::string host, int porta);
  ~ProxyGuasti();
  ProxyGuasti(const ProxyGuasti&) = delete;
  ProxyGuasti& operator=(const ProxyGuasti&) = delete;

  int Porta() const { return porta_; }

  // Connections accepted so far (refused ones included), and those relaying now.
  int Accettate() const;
  int Aperte() const;
  // Waits until at least `n` connections are open; false when that does not happen in `limite`.
  bool AttendiAperte(int n, std::chrono::milliseconds limite = std::chrono::seconds(30)) const;

  // Resets every connection open now on both sides (one a client opens after the call is kept).
  void TagliaTutte();
  // Resets the connection that, counting from 1 in accepting order, has number `numero`.
  void Taglia(int numero);
  // Resets the first connection whose server side sends `testo`, `volte` times in all (one
  // connection each time), before any byte of the chunk holding it reaches the client.
  void TagliaQuandoIlServerInvia(std::string testo, int volte = 1);
  // Stops relaying on every connection, open or new, until Riprendi(); the sockets stay open.
  void Blocca();
  // Relaying starts again on every connection held by Blocca or by the rule below.
  void Riprendi();
  // Holds the first connection whose server side sends `testo` (bytes stop flowing both ways on it
  // alone, the chunk holding the text not passed on) until Riprendi(); the others go on.
  void TrattieniQuandoIlServerInvia(std::string testo);
  // Connections held by that rule so far; waits until there are at least `n` (false when that does
  // not happen in `limite`).
  int Trattenute() const;
  bool AttendiTrattenute(int n, std::chrono::milliseconds limite = std::chrono::seconds(60)) const;
  // New connections are accepted and closed at once while set (as a server at its connection limit).
  void RifiutaNuove(bool rifiuta);
  // Times a connection was reset by the rules above.
  int Tagli() const;
  // The most connections relaying at the same time so far.
  int MassimoAperte() const;
  // From now on every `testo` the client sends in a line is replaced by `con` before it reaches the
  // server (lines are held back until their line feed while a rule is set). For plain-text protocols
  // only, to let a real server take a client's variant of a command.
  void SostituisciDalClient(std::string testo, std::string con);

 private:
  struct Coppia {
    int numero = 0;
    int client = -1;
    int server = -1;
    std::string versoClient;   // bytes read from the server, not yet written to the client
    std::string versoServer;   // bytes read from the client, not yet written to the server
    std::string codaServer;    // the last bytes from the server, for matches across reads
    std::string codaTrattieni; // the same for the holding rule
    bool trattenuta = false;   // held by TrattieniQuandoIlServerInvia until Riprendi
    std::string rigaClient;    // the client's line not yet ended, while a replacement is set
    bool chiusaClient = false; // the client has finished sending
    bool chiusaServer = false;
  };

  void Ciclo();
  void Sveglia();
  void Accetta();
  static void Resetta(int fd);
  void ChiudiCoppia(Coppia& c, bool reset);
  // One read on `da` into the queue for the other side; false when the pair is finished.
  bool Leggi(Coppia& c, bool dalServer);
  bool Scrivi(Coppia& c, bool versoServer);

  std::string host_;
  int portaDestinazione_ = 0;
  int ascolto_ = -1;
  int porta_ = 0;
  int sveglia_[2] = {-1, -1};
  std::thread filo_;

  mutable std::mutex m_;
  mutable std::condition_variable cambiato_;
  std::vector<Coppia> coppie_;
  std::vector<int> daTagliare_;
  // TagliaTutte cuts the connections accepted up to its call (numbers up to this one), not one the
  // relay thread accepts before it comes round to the cut.
  int tagliaFino_ = 0;
  std::string testoTaglio_;
  int taglirimasti_ = 0;
  std::string testoTrattieni_;
  int trattenute_ = 0;
  bool bloccato_ = false;
  bool rifiuta_ = false;
  bool fine_ = false;
  int accettate_ = 0;
  int tagli_ = 0;
  size_t massimoAperte_ = 0;
  std::string daSostituire_;
  std::string sostituto_;
};

}  // namespace velpeer
