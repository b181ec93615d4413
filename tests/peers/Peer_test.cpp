#include "tests/peers/Peer.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "tests/support/VelTest.h"

namespace {

void ControllaPeerMancante() {
  veltest::VariabileAmbiente v("VELASTRO_PEERS_REQUIRED", "1");
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("velastro-peer-inesistente").has_value(), "velastro-peer-inesistente");
}

TEST(Peer, MancanteFallisceQuandoObbligatorio) {
  EXPECT_FATAL_FAILURE(ControllaPeerMancante(), "peer missing");
}

TEST(Peer, ProcessoEPorta) {
  auto sh = velpeer::TrovaProgramma("sh");
  ASSERT_TRUE(sh);
  std::string out;
  EXPECT_EQ(velpeer::Esegui({sh->string(), "-c", "echo ciao; exit 3"}, &out), 3);
  EXPECT_EQ(out, "ciao\n");
  velpeer::Processo p({sh->string(), "-c", "sleep 30"});
  EXPECT_TRUE(p.Vivo());
  p.Termina();
  EXPECT_FALSE(p.Vivo());
  EXPECT_GT(velpeer::PortaLibera(), 0);
}

}  // namespace

TEST(PeerXvfb, DisplayDopoILamentiDelServer) {
  EXPECT_EQ(velpeer::DisplayXvfb("12\n"), ":12");
  EXPECT_EQ(velpeer::DisplayXvfb("_XSERVTransSocketUNIXCreateListener: failed\nserver already running\n1\n"), ":1");
  EXPECT_FALSE(velpeer::DisplayXvfb("1"));  // not finished yet
  EXPECT_FALSE(velpeer::DisplayXvfb("errore 1\n\n"));
}
