#include <gtest/gtest.h>
#include <netinet/in.h>

#include "mail/protocols/autoconfig/WMailAutoconfig.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttp.h"

namespace {

// The domain's own autoconfig document, served over HTTPS by a server whose certificate the test CA
// signed; the domain's names are sent to it by the client's connection map.
TEST(WMailAutoconfigHttps, DocumentoDelDominio) {
  VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
  velpeer::ServerHttp server(true);
  ASSERT_TRUE(server.Pronto());
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  std::string porta = std::to_string(server.Porta());
  o.ConnettiA = {"autoconfig.example.test:443:127.0.0.1:" + porta, "example.test:443:127.0.0.1:" + porta};
  WHttp http(o);
  auto cerca = [&](const WMailAutoconfigEndpoint& endpoint) {
    return WMailAutoconfig::CercaAsync(
        http, "mario@example.test", [](const std::string&) { return std::vector<WDnsMx>{}; },
        [](const std::string&) { return std::vector<WDnsSrv>{}; }, {}, {},
        [](const std::string&) { return std::optional<std::string>{}; },
        [](const std::string&) { return std::vector<std::string>{}; }, endpoint);
  };
  // The domain's names lead to this machine: refused by the address guard, so nobody knows it.
  EXPECT_FALSE(cerca(WMailAutoconfigEndpoint{}));

  // Loopback allowed explicitly, as only a test may.
  WMailAutoconfigEndpoint locale;
  locale.ConsentiIndirizzo = [](const sockaddr* a, socklen_t len) {
    return a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
           ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == INADDR_LOOPBACK;
  };
  auto p = cerca(locale);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (WMailParametri{"imap.autoconfig.example.test", 993, WImapSicurezza::Tls,
                                "smtp.autoconfig.example.test", 587, WImapSicurezza::StartTls, "mario",
                                "autoconfig del dominio", "Prova", false}));
}

}  // namespace
