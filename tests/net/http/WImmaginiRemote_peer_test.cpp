/*
 * Checks the fetcher of remote pictures against a local server: which addresses it accepts, what
 * it keeps and when it gives up. A failed picture is left out of the result map or returned as
 * nullopt, so one bad address does not spoil the others. Cancellation by the caller is the
 * exception and fails the whole call. Since the default guard refuses loopback, most tests use a
 * fetcher with a guard of their own.
 */
#include "net/http/WImmaginiRemote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "foundation/base/WErrore.h"
#include "net/http/WHttp.h"
#include "tests/peers/ServerHttp.h"

namespace wimmaginiremote_test {

bool SoloLoopback(const sockaddr* a, socklen_t) {
  return a->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

class WImmaginiRemoteProva : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
    server_ = std::make_unique<velpeer::ServerHttp>();
    ASSERT_TRUE(server_->Pronto());
  }
  // The tests reach the server on loopback, which the fetcher refuses unless told otherwise.
  std::unique_ptr<WImmaginiRemote> Nuovo(std::chrono::milliseconds tempo = std::chrono::minutes(10)) {
    WImmaginiRemote::Opzioni o;
    o.Consenti = &SoloLoopback;
    // Ten minutes unless a test asks for less, so a stalled download ends by timeout only where
    // that is wanted.
    o.TempoPerImmagine = tempo;
    return std::make_unique<WImmaginiRemote>(o);
  }
  std::unique_ptr<velpeer::ServerHttp> server_;
};

TEST(WImmaginiRemote, IndirizziDaScaricare) {
  struct Caso {
    const char* dato;
    // Surrounding spaces are trimmed, but a space inside refuses the address. A leading "//" takes
    // https, and the scheme may be in any case. Relative paths and schemes other than http and
    // https give nullopt.
    std::optional<std::string> atteso;
  } casi[] = {
      {"  https://esempio.test/a.png ", "https://esempio.test/a.png"},
      {"//cdn.esempio.test/a.png", "https://cdn.esempio.test/a.png"},
      {"HTTP://esempio.test/a.png", "HTTP://esempio.test/a.png"},
      {"immagini/a.png", std::nullopt},
      {"/a.png", std::nullopt},
      {"cid:parte1@esempio", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://esempio.test/a.png", std::nullopt},
      {"https://esempio.test/a b.png", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(WImmaginiRemote::Indirizzo(c.dato), c.atteso) << c.dato;
}

TEST_F(WImmaginiRemoteProva, KeepsImagesOnlyAndKeysThemAsGiven) {
  auto f = Nuovo();
  const std::string png = " " + server_->Url("/img/png") + " ";  // fetched trimmed, kept as given
  auto r = f->ScaricaAsync({png, server_->Url("/img/html"), server_->Url("/img/404"), server_->Url("/img/redir-5"),
                            server_->Url("/img/redir-6"), "cid:x@y", "immagini/a.png"},
                           {});
  std::map<std::string, std::string> atteso;
  // The length is given explicitly, and 64 zero bytes follow: the picture must come back whole,
  // with no stop at a zero byte.
  const std::string byte = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  atteso[png] = byte;
  atteso[server_->Url("/img/redir-5")] = byte;  // five redirects are followed, six are not
  EXPECT_EQ(r, atteso);
}

TEST_F(WImmaginiRemoteProva, SizeBoundsWithAndWithoutADeclaredLength) {
  auto f = Nuovo();
  auto esatta = f->UnaAsync(server_->Url("/img/esatta"), {});
  ASSERT_TRUE(esatta);
  // The limit is inclusive: a picture of exactly this size is kept.
  EXPECT_EQ(esatta->size(), WImmaginiRemote::MassimoByte);
  EXPECT_EQ(f->UnaAsync(server_->Url("/img/cresce"), {}), std::nullopt);
  // Declared too large: refused on the headers. The server then sends nothing for ten minutes, so
  // reading on would hang this test.
  EXPECT_EQ(f->UnaAsync(server_->Url("/img/dichiarata-grande"), {}), std::nullopt);
}

TEST_F(WImmaginiRemoteProva, SlowServerGivesNoEntryAndTheCallSucceeds) {
  auto f = Nuovo(std::chrono::seconds(2));
  auto r = f->ScaricaAsync({server_->Url("/img/ferma")}, {});
  EXPECT_TRUE(r.empty());
}

TEST_F(WImmaginiRemoteProva, AtMostFourAtOnceAndSixtyDistinctAddresses) {
  auto f = Nuovo();
  std::vector<std::string> indirizzi;
  for (int i = 0; i < 61; ++i) indirizzi.push_back(server_->Url("/img/conta-" + std::to_string(i)));
  // The list now has 62 entries for 61 distinct addresses. The repeat takes no place of its own,
  // so conta-0 to conta-59 fill the sixty and conta-60 is left out. Had it counted, only 59 would
  // come back.
  indirizzi.insert(indirizzi.begin() + 1, indirizzi[0]);  // a repeat is asked once
  auto r = f->ScaricaAsync(indirizzi, {});
  EXPECT_EQ(r.size(), 60u);
  EXPECT_EQ(r.count(server_->Url("/img/conta-60")), 0u);
  WHttp http;
  auto massimo = http.Get(server_->Url("/img/massimo"));
  EXPECT_LE(std::stoi(massimo.Corpo), WImmaginiRemote::Contemporanei);
  // At least one shows that the server did count, so the upper bound is not met by an idle
  // counter.
  EXPECT_GE(std::stoi(massimo.Corpo), 1);
}

TEST_F(WImmaginiRemoteProva, GuardRefusesThisComputerAndEveryRedirectHop) {
  WImmaginiRemote predefinito;  // public addresses only
  EXPECT_EQ(predefinito.UnaAsync(server_->Url("/img/png"), {}), std::nullopt);
  auto f = Nuovo();
  EXPECT_EQ(f->UnaAsync(server_->Url("/img/altrove"), {}), std::nullopt);  // to 127.0.0.2
  EXPECT_TRUE(f->UnaAsync(server_->Url("/img/png"), {}));
}

TEST_F(WImmaginiRemoteProva, CallerCancellationFailsTheWholeCall) {
  auto f = Nuovo();
  std::stop_source s;
  std::thread annulla([&] {
    // Cancel once the stalled downloads are under way (they never end by themselves).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.request_stop();
  });
  std::vector<std::string> indirizzi;
  // The differing query keeps the six addresses distinct; equal ones would be merged into a single
  // download.
  for (int i = 0; i < 6; ++i) indirizzi.push_back(server_->Url("/img/ferma?" + std::to_string(i)));
  EXPECT_THROW(f->ScaricaAsync(indirizzi, s.get_token()), WAnnullato);
  // The thread uses s, so it must end before s goes, and destroying a thread not yet joined would
  // end the program.
  annulla.join();
}

}  // namespace wimmaginiremote_test
