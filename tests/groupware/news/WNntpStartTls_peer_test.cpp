// STARTTLS against a server that injects a forged reply in clear text right after its 382 line:
// the client must never read it (Python's ssl module plays the server, with the test CA).
#include <gtest/gtest.h>

#include <thread>

#include "groupware/news/WNntpClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velnntpstarttls_peer_test {

TEST(WNntpStartTls, ForgedReplyAfter382IsDiscarded) {
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("python3").has_value(), "python3");
  const auto& ca = velpeer::CaProva::Condivisa();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", ca.Ca.string());
  veltest::CartellaTemporanea dir;
  auto fileporta = dir / "porta";
  velpeer::Processo server({"/usr/bin/python3", veltest::Fixture("groupware/news/data/starttls_iniettato.py").string(),
                            fileporta.string(), ca.Certificato.string(), ca.Chiave.string()},
                           {}, dir / "server.log");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(fileporta); }, std::chrono::seconds(30)));
  int porta = std::stoi(veltest::LeggiFile(fileporta));
  veltest::RegistroProva log;
  WNntpClient c;
  c.Registro = log.Funzione();
  c.ConnettiAsync("localhost", porta, WImapSicurezza::StartTls, {});
  auto g = c.GruppoAsync("vero", {});
  EXPECT_EQ(g.Ultimo, 5);
  c.QuitAsync({});
  for (const auto& r : log.righe) EXPECT_EQ(r.find("falso"), std::string::npos) << r;
}

}  // namespace velnntpstarttls_peer_test
