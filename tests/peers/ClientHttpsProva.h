#pragma once
// Clients of the system on the scripted HTTPS server (ServerHttps): HTTP options that trust the
// shared test CA, and a server with a protocol client of its own for that client's tests.

#include <functional>
#include <string>

#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velpeer {

// HTTP options that trust the shared test CA.
inline WHttp::Opzioni OpzioniHttpProva() {
  WHttp::Opzioni o;
  o.FileCa = CaProva::Condivisa().Ca.string();
  return o;
}

// A scripted HTTPS server and a `Client` made on a WHttp that trusts it: the test sets the answer
// of each request in `gestore`.
template <class Client>
struct ServerConClient {
  std::function<RispostaHttp(const RichiestaHttp&)> gestore;
  ServerHttps server{[this](const RichiestaHttp& r) { return gestore(r); }};
  WHttp http{OpzioniHttpProva()};
  Client client{http};
  // The server's URL of a path.
  std::string U(const std::string& percorso) const { return server.Url(percorso); }
};

}  // namespace velpeer
