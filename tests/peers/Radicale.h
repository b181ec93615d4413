#pragma once
// A Radicale CalDAV/CardDAV server started by the test on 127.0.0.1: HTTPS with the test CA's
// certificate for localhost, users with passwords in an htpasswd file, each user's collections
// under a temporary storage folder, and the owner-only rights (a user sees only their own
// collections). One server serves the whole test program (`Condivisa`); each test makes users of
// its own so that tests never see each other's collections.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/peers/Peer.h"

namespace velpeer {

class RadicaleProva {
 public:
  // The radicale program, or nullopt when it is not installed.
  static std::optional<std::filesystem::path> Programma();
  // One server per test program, started on first use and stopped at the end of the program.
  // Throws when radicale is missing or does not start.
  static RadicaleProva& Condivisa();

  // Starts a server (TLS unless `tls` is false) and waits until it accepts connections.
  explicit RadicaleProva(bool tls = true);
  ~RadicaleProva();
  RadicaleProva(const RadicaleProva&) = delete;
  RadicaleProva& operator=(const RadicaleProva&) = delete;

  int Porta() const { return porta_; }
  bool Tls() const { return tls_; }
  // "https://localhost:PORT" (or "http://127.0.0.1:PORT" without TLS), without a final slash.
  std::string Base() const;
  // Adds a user (or changes their password). Radicale reads the htpasswd file at every login,
  // so the user can sign in at once.
  void AggiungiUtente(const std::string& utente, const std::string& password);
  // A user name not used before in this program ("prefisso" followed by a counter), added with
  // the given password.
  std::string NuovoUtente(const std::string& password, const std::string& prefisso = "utente");
  // Folder holding the collections ("collection-root/<user>/<collection>").
  std::filesystem::path Archivio() const { return cartella_ / "archivio"; }
  std::string Registro() const;

 private:
  std::filesystem::path cartella_;
  int porta_ = 0;
  bool tls_ = true;
  int contatore_ = 0;
  std::mutex mutex_;
  std::unique_ptr<Processo> processo_;
};

}  // namespace velpeer
