#include <gtest/gtest.h>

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
  auto nessunDns = [](const std::string&) { return std::vector<WDnsSrv>{}; };
  auto p = WMailAutoconfig::CercaAsync(
      http, "mario@example.test", [](const std::string&) { return std::vector<WDnsMx>{}; }, nessunDns, {}, {},
      [](const std::string&) { return std::optional<std::string>{}; },
      [](const std::string&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (WMailParametri{"imap.autoconfig.example.test", 993, WImapSicurezza::Tls,
                                "smtp.autoconfig.example.test", 587, WImapSicurezza::StartTls, "mario",
                                "autoconfig del dominio", "Prova", false}));
}

}  // namespace
