/*
 * Builds a throwaway certificate authority by running openssl three times in a fresh temporary
 * folder: first the self-signed CA, then a server key with its signing request, then the server
 * certificate signed by that CA. The paths stay valid as long as the object lives, because the
 * destructor deletes the folder. The two shared instances have separate keys, so neither vouches
 * for the other's server.
 */
#include "tests/peers/CaProva.h"

#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "tests/peers/Peer.h"

namespace velpeer {

CaProva::CaProva(const std::string& nome) {
  auto openssl = TrovaProgramma("openssl");
  if (!openssl) throw std::runtime_error("openssl command missing");
  const char* tmp = getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so modello holds the real folder name
  // afterwards.
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velca-" + nome + "-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  Cartella = modello;
  Ca = Cartella / "ca.pem";
  Certificato = Cartella / "server.pem";
  Chiave = Cartella / "server.key";
  auto cakey = Cartella / "ca.key";
  auto csr = Cartella / "server.csr";
  auto ext = Cartella / "ext.cnf";
  {
    // The inner block closes the file, so its text is on disk before openssl reads it.
    std::ofstream f(ext);
    // The wildcard does not cover the bare example.test, which is why both names are listed.
    f << "subjectAltName=DNS:localhost,DNS:example.test,DNS:*.example.test,IP:127.0.0.1,IP:127.0.0.2,IP:::1\n"
         "basicConstraints=CA:FALSE\n"
         "extendedKeyUsage=serverAuth\n";
  }
  std::string out;
  std::string o = openssl->string();
  auto esegui = [&](std::vector<std::string> argv) {
    if (Esegui(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
  };
  esegui({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", cakey.string(), "-out", Ca.string(), "-days", "3", "-subj",
          "/CN=Velastro Test CA " + nome, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
          "keyUsage=critical,keyCertSign,cRLSign"});
  esegui({o, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          Chiave.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  esegui({o, "x509", "-req", "-in", csr.string(), "-CA", Ca.string(), "-CAkey", cakey.string(),
          "-CAcreateserial", "-out", Certificato.string(), "-days", "3", "-extfile", ext.string()});
}

CaProva::~CaProva() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, as a destructor needs.
  std::filesystem::remove_all(Cartella, ec);
}

const CaProva& CaProva::Condivisa() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static CaProva ca("fidata");
  return ca;
}

const CaProva& CaProva::NonAttendibile() {
  static CaProva ca("estranea");
  return ca;
}

}  // namespace velpeer
