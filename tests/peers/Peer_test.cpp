#include "tests/peers/Peer.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

// True while `pid` is a process that has not ended (a zombie waiting for its reaper has ended).
bool Vive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string riga;
  std::getline(f, riga);
  const auto chiusa = riga.rfind(')');
  return chiusa != std::string::npos && chiusa + 2 < riga.size() && riga[chiusa + 2] != 'Z';
}

// How the test process of `DISABLED_PeerFiglio.Lascia` ends with its peers still running.
struct Fine {
  const char* nome;
  const char* modo;
};
class PeerMorteDellaProva : public ::testing::TestWithParam<Fine> {};

// A test process that ends without stopping its peers (killed by a runner's time limit, ended with
// no destructor run) takes them with it: the server, the server's own child, a command it waits for.
TEST_P(PeerMorteDellaProva, IPeerNonRestanoVivi) {
  veltest::CartellaTemporanea dir;
  const auto file = dir / "pid";
  velpeer::Processo figlio({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_PeerFiglio.Lascia"},
                           {{"VELPEER_FILE", file.string()}, {"VELPEER_MODO", GetParam().modo}}, dir / "figlio.log");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(file) || !figlio.Vivo(); },
                                         std::chrono::minutes(2)))
      << veltest::LeggiFile(dir / "figlio.log");
  std::vector<pid_t> pid;
  {
    std::istringstream in(veltest::LeggiFile(file));
    for (pid_t x; in >> x;) pid.push_back(x);
  }
  ASSERT_FALSE(pid.empty()) << veltest::LeggiFile(dir / "figlio.log");
  if (std::string_view(GetParam().modo) == "comando") ::kill(-figlio.Pid(), SIGKILL);
  ASSERT_TRUE(figlio.Attendi(std::chrono::minutes(2)).has_value());
  for (pid_t x : pid) {
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return !Vive(x); }, std::chrono::seconds(60))) << "pid " << x;
    ::kill(x, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Modi, PeerMorteDellaProva,
                         ::testing::Values(Fine{"Ucciso", "uccisione"}, Fine{"SenzaDistruttori", "uscita"},
                                           Fine{"ComandoInAttesa", "comando"}),
                         [](const auto& i) { return std::string(i.param.nome); });

}  // namespace

// A port handed to this test is not handed to another test process while this one runs, and none
// comes from the range the system gives a bind to port 0 or an outgoing connection.
TEST(PeerPorte, UnaPortaDataNonVaAdAltriNeTraLeEffimere) {
  int effimere = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> effimere;
  ASSERT_GT(effimere, 0);
  std::vector<int> mie;
  for (int i = 0; i < 20; ++i) mie.push_back(velpeer::PortaLibera());
  veltest::CartellaTemporanea dir;
  auto figlio = velpeer::QuestoProgramma("DISABLED_PeerFiglio.Porte", {{"VELPEER_FILE", (dir / "porte").string()}},
                                         dir / "figlio.log");
  const auto stato = figlio->Attendi(std::chrono::minutes(2));
  ASSERT_TRUE(stato && WIFEXITED(*stato) && WEXITSTATUS(*stato) == 0) << veltest::LeggiFile(dir / "figlio.log");
  std::vector<int> sue;
  {
    std::istringstream in(veltest::LeggiFile(dir / "porte"));
    for (int x; in >> x;) sue.push_back(x);
  }
  ASSERT_EQ(sue.size(), 500u);
  for (const auto& [chi, porte] : {std::pair{"mie", &mie}, std::pair{"sue", &sue}})
    for (int p : *porte) EXPECT_LT(p, effimere) << chi;
  std::sort(mie.begin(), mie.end());
  std::sort(sue.begin(), sue.end());
  EXPECT_EQ(std::adjacent_find(mie.begin(), mie.end()), mie.end()) << "a port given twice";
  std::vector<int> comuni;
  std::set_intersection(mie.begin(), mie.end(), sue.begin(), sue.end(), std::back_inserter(comuni));
  EXPECT_TRUE(comuni.empty()) << ::testing::PrintToString(comuni);
}

// The other test process of `PeerPorte`: asks for 500 ports and writes them to VELPEER_FILE.
TEST(DISABLED_PeerFiglio, Porte) {
  const char* file = getenv("VELPEER_FILE");
  if (!file) GTEST_SKIP() << "run only by PeerPorte";
  std::string testo;
  for (int i = 0; i < 500; ++i) testo += std::to_string(velpeer::PortaLibera()) + "\n";
  veltest::ScriviFile(file, testo);
}

// The test process of `PeerMorteDellaProva`: starts a server that has a child of its own (or waits on
// a command, "comando"), writes their process ids to VELPEER_FILE and ends as VELPEER_MODO says.
TEST(DISABLED_PeerFiglio, Lascia) {
  const char* file = getenv("VELPEER_FILE");
  const char* modo = getenv("VELPEER_MODO");
  if (!file || !modo) GTEST_SKIP() << "run only by PeerMorteDellaProva";
  const std::string scrivi = std::string("echo \"$@\" > '") + file + ".nuovo' && mv '" + file + ".nuovo' '" + file + "'";
  if (std::string_view(modo) == "comando") {
    // Waited for on a thread of its own, as a test's helper may do; the parent kills this process.
    std::thread([&] { (void)velpeer::Esegui({"/bin/sh", "-c", "set -- $$; " + scrivi + "; exec sleep 600"}); }).join();
    return;
  }
  auto* server = new velpeer::Processo({"/bin/sh", "-c", "sleep 600 & set -- $$ $!; " + scrivi + "; wait"});
  (void)server;  // never stopped: this process ends first
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(file); }, std::chrono::minutes(2)));
  if (std::string_view(modo) == "uccisione") ::raise(SIGKILL);
  std::_Exit(0);
}

TEST(PeerXvfb, DisplayDopoILamentiDelServer) {
  EXPECT_EQ(velpeer::DisplayXvfb("12\n"), ":12");
  EXPECT_EQ(velpeer::DisplayXvfb("_XSERVTransSocketUNIXCreateListener: failed\nserver already running\n1\n"), ":1");
  EXPECT_FALSE(velpeer::DisplayXvfb("1"));  // not finished yet
  EXPECT_FALSE(velpeer::DisplayXvfb("errore 1\n\n"));
}
