#pragma once
// A test certificate authority made with the openssl command, and a server certificate it signed
// for localhost, example.test, *.example.test, 127.0.0.1, 127.0.0.2 and ::1. Clients trust it
// through SSL_CERT_FILE (OpenSSL's own variable),
// so certificate verification stays on in every test.

#include <filesystem>
#include <string>

namespace velpeer {

class CaProva {
 public:
  // One CA per test program, made on first use in a temporary folder. Fails the calling test (via
  // an exception) when the openssl command is missing or fails.
  static const CaProva& Condivisa();
  // A second, unrelated CA with its own server certificate for localhost: nobody trusts it.
  static const CaProva& NonAttendibile();

  std::filesystem::path Ca;          // CA certificate (PEM)
  std::filesystem::path Certificato; // server certificate (PEM)
  std::filesystem::path Chiave;      // server key (PEM)
  std::filesystem::path Cartella;

  ~CaProva();  // removes the folder at the end of the program

 private:
  explicit CaProva(const std::string& nome);
};

}  // namespace velpeer
