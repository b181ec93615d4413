// The update engine against real tools: a P-256 key pair and signatures made at test time with
// python3-cryptography (no private key is ever kept), packages made with Python's tarfile and
// zipfile (hostile entries included) and downloads served by Python's own HTTP file server.

#include "net/aggiornamenti/WAggiornamento.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "net/http/WHttp.h"
#include "tests/net/aggiornamenti/StrumentiAggiornamento.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerCartella.h"
#include "tests/support/VelTest.h"

namespace waggiornamento_peer_test {

namespace fs = std::filesystem;

using strumentiaggiornamento::Strumento;

// Drives the update engine through its three stages: checking a list's signature, reading the list
// and downloading its packages, and unpacking them. The fixture makes a fresh key pair for each
// test and signs files with the Python tool, so a file must be signed after its last write unless
// a mismatch is wanted. Expected failures pass through one helper that turns an engine exception
// into text, which the tests compare whole or by its beginning.
std::string Sha256Di(std::string_view dati, const fs::path& dove) {
  veltest::ScriviFile(dove, dati);
  return WAggiornamento::Sha256(dove);
}

// Runs `f` and gives "Type: message" for a WErrore, or "nessun errore" when nothing is thrown, so
// a missing failure shows up as a plain text mismatch. Other exceptions pass through and fail the
// test.
template <class F>
std::string Errore(F&& f) {
  try {
    f();
  } catch (const WErrore& e) {
    return std::string(e.NomeTipo()) + ": " + e.Messaggio();
  }
  return "nessun errore";
}

class WAggiornamentoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(strumentiaggiornamento::Disponibili(), "python3 with python3-cryptography");
    privata_ = dir_ / "privata.pem";
    pubblica_ = Strumento({"chiave", privata_.string()});
  }
  // The result has no final line feed, because Strumento strips it; the test below adds one back
  // to imitate a signature file.
  std::string Firma(const fs::path& file) { return Strumento({"firma", privata_.string(), file.string()}); }

  veltest::CartellaTemporanea dir_;
  fs::path privata_;
  std::string pubblica_;
};

TEST_F(WAggiornamentoPeer, FirmaDellElenco) {
  fs::path elenco = dir_ / "elenco.json";
  veltest::ScriviFile(elenco, R"({"versione": "2.0.0"})");
  std::string firma = Firma(elenco) + "\n";  // as a signature file ending in a line feed
  ASSERT_EQ(pubblica_.size(), 124u);
  EXPECT_TRUE(WAggiornamento::FirmaValida(veltest::LeggiFile(elenco), firma, pubblica_));
  // Blanks and line ends around the base64 text are ignored.
  EXPECT_TRUE(WAggiornamento::FirmaValida(veltest::LeggiFile(elenco), "  " + firma + "\r\n", pubblica_));

  fs::path altra = dir_ / "altra.pem";
  std::string altraPubblica = Strumento({"chiave", altra.string()});
  std::string cambiata = veltest::LeggiFile(elenco);
  // Turns the first "e" of "versione" into "d" (0x65 to 0x64). The list is still readable JSON, so
  // only the signature can reveal the change.
  cambiata[3] ^= 1;
  const std::pair<const char*, bool> casi[] = {{"byte cambiato", false}, {"non base64", false}, {"altra chiave", false},
                                                {"chiave guasta", false}, {"firma corta", false}};
  EXPECT_FALSE(WAggiornamento::FirmaValida(cambiata, firma, pubblica_)) << casi[0].first;
  // Malformed input must give false, just like a wrong signature; an exception here would fail the
  // test. "AAAA" below is well-formed base64 but holds only three bytes, too few for a key or a
  // signature.
  EXPECT_FALSE(WAggiornamento::FirmaValida(veltest::LeggiFile(elenco), "non è base64!", pubblica_)) << casi[1].first;
  EXPECT_FALSE(WAggiornamento::FirmaValida(veltest::LeggiFile(elenco), firma, altraPubblica)) << casi[2].first;
  EXPECT_FALSE(WAggiornamento::FirmaValida(veltest::LeggiFile(elenco), firma, "AAAA")) << casi[3].first;
  EXPECT_FALSE(WAggiornamento::FirmaValida(veltest::LeggiFile(elenco), "AAAA", pubblica_)) << casi[4].first;
}

TEST_F(WAggiornamentoPeer, ElencoEScaricamentoDalServer) {
  fs::path sito = dir_ / "sito";
  fs::create_directories(sito / "v");
  VEL_RICHIEDI_PEER(velpeer::ServerCartella::Disponibile(), "python3");
  velpeer::ServerCartella server(sito);
  ASSERT_TRUE(server.Pronto());
  WHttp http;

  // 3 << 20 is 3145728 bytes, large enough that the download takes many reads and can be stopped
  // partway.
  std::string pacchetto(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // lost or repeated block would change the content.
  for (size_t i = 0; i < pacchetto.size(); ++i) pacchetto[i] = char(i * 131 % 251);
  veltest::ScriviFile(sito / "v" / "pacchetto.tar.gz", pacchetto);
  // Serves 1010 bytes whose first 1000 are exactly those hashed into shaPiccolo below.
  veltest::ScriviFile(sito / "v" / "lungo.tar.gz", pacchetto.substr(0, 1000) + "0123456789");
  std::string sha = WAggiornamento::Sha256(sito / "v" / "pacchetto.tar.gz");
  std::string shaPiccolo = Sha256Di(pacchetto.substr(0, 1000), dir_ / "piccolo");

  std::string lista = R"({"versione": "2.0.0", "pacchetti": [{"url": "v/pacchetto.tar.gz", "piattaforma": "linux-x64",
      "sha256": ")" + sha + R"(", "byte": )" + std::to_string(pacchetto.size()) + "}]}";
  veltest::ScriviFile(sito / "elenco.json", lista);
  // The engine looks for the signature at the list's address with ".sig" added.
  veltest::ScriviFile(sito / "elenco.json.sig", Firma(sito / "elenco.json"));
  WElencoAggiornamenti e = WAggiornamento::LeggiElencoAsync(http, server.Url("/elenco.json"), pubblica_);
  ASSERT_EQ(e.Pacchetti.size(), 1u);
  // The relative address in the list has been resolved against the address of the list itself.
  EXPECT_EQ(e.Pacchetti[0].Url, server.Url("/v/pacchetto.tar.gz"));

  // A list changed after signing, and a list without its signature file.
  veltest::ScriviFile(sito / "elenco.json", lista + " ");
  EXPECT_EQ(Errore([&] { (void)WAggiornamento::LeggiElencoAsync(http, server.Url("/elenco.json"), pubblica_); }),
            "WAggiornamentoException: firma dell'elenco degli aggiornamenti non valida");
  veltest::ScriviFile(sito / "rotto.json", "{");
  // Signed after writing, so the signature is good and the error that comes out is the one about
  // unreadable content.
  veltest::ScriviFile(sito / "rotto.json.sig", Firma(sito / "rotto.json"));
  EXPECT_EQ(Errore([&] { (void)WAggiornamento::LeggiElencoAsync(http, server.Url("/rotto.json"), pubblica_); }),
            "WAggiornamentoException: elenco degli aggiornamenti illeggibile");
  // Neither file exists. Only the type is compared, the 15 characters of "WHttpException:", since
  // the rest of the text comes from the HTTP client.
  EXPECT_EQ(Errore([&] { (void)WAggiornamento::LeggiElencoAsync(http, server.Url("/manca.json"), pubblica_); })
                .substr(0, 15),
            "WHttpException:");

  // The exact package is accepted, with progress reports up to its size.
  fs::path dest = dir_ / "cache" / "2.0.0" / "pacchetto.tar.gz";
  int64_t ultimo = 0;
  // The folders cache/2.0.0 do not exist yet; the download has to create them.
  WAggiornamento::ScaricaAsync(http, e.Pacchetti[0], dest, [&](int64_t n) { ultimo = n; });
  EXPECT_EQ(veltest::LeggiFile(dest), pacchetto);
  EXPECT_EQ(ultimo, int64_t(pacchetto.size()));
  // The data is first written under the ".parziale" name; after success only the final name is
  // left.
  EXPECT_FALSE(fs::exists(dest.string() + ".parziale"));

  // Ten bytes more than announced: cut at the read that crosses the size, named in the message.
  WPacchettoAggiornamento lungo{"linux-x64", server.Url("/v/lungo.tar.gz"), shaPiccolo, 1000};
  fs::path destLungo = dir_ / "cache" / "lungo.tar.gz";
  std::string msg = Errore([&] { WAggiornamento::ScaricaAsync(http, lungo, destLungo); });
  EXPECT_EQ(msg.rfind("WAggiornamentoException: pacchetto diverso da quello annunciato (", 0), 0u) << msg;
  EXPECT_NE(msg.find(" byte invece di 1000, o SHA256 diverso)"), std::string::npos) << msg;
  // Stopping at exactly 1000 bytes would give the announced size and the announced hash, and the
  // longer file would be accepted. The count in the message must therefore be above 1000; its
  // exact value depends on the size of the reads.
  EXPECT_EQ(msg.find("(1000 byte"), std::string::npos) << msg;
  // A refused package leaves neither the final nor the partial file, unlike a cancelled download
  // further down.
  EXPECT_FALSE(fs::exists(destLungo));
  EXPECT_FALSE(fs::exists(destLungo.string() + ".parziale"));

  // The right size with another SHA-256: the same number twice.
  WPacchettoAggiornamento diverso = e.Pacchetti[0];
  // Has the form of a SHA-256 but is not the package's, so the size agrees and only the hash can
  // differ.
  diverso.Sha256 = std::string(64, '0');
  EXPECT_EQ(Errore([&] { WAggiornamento::ScaricaAsync(http, diverso, dir_ / "cache" / "diverso.tar.gz"); }),
            "WAggiornamentoException: pacchetto diverso da quello annunciato (" + std::to_string(pacchetto.size()) +
                " byte invece di " + std::to_string(pacchetto.size()) + ", o SHA256 diverso)");

  // Cancelled during the download: the partial file stays, nothing under the package's name.
  std::stop_source ferma;
  fs::path destAnnullata = dir_ / "cache" / "annullato.tar.gz";
  std::string annullato = Errore([&] {
    // The stop is requested from inside a progress report, when the download is already under way,
    // which is why a partial file exists afterwards.
    WAggiornamento::ScaricaAsync(http, e.Pacchetti[0], destAnnullata, [&](int64_t) { ferma.request_stop(); },
                                 ferma.get_token());
  });
  EXPECT_EQ(annullato.substr(0, 11), "WAnnullato:") << annullato;
  EXPECT_TRUE(fs::exists(destAnnullata.string() + ".parziale"));
  EXPECT_FALSE(fs::exists(destAnnullata));

  // A package addressed as a local file.
  WPacchettoAggiornamento locale = e.Pacchetti[0];
  // A file address goes through the same call and must give the same bytes, as the hash below
  // shows.
  locale.Url = "file://" + (sito / "v" / "pacchetto.tar.gz").string();
  WAggiornamento::ScaricaAsync(http, locale, dir_ / "cache" / "locale.tar.gz");
  EXPECT_EQ(WAggiornamento::Sha256(dir_ / "cache" / "locale.tar.gz"), sha);
}

TEST_F(WAggiornamentoPeer, EstrazioneDeiPacchetti) {
  fs::path dest = dir_ / "estratto";
  // A folder that already holds files is emptied first.
  fs::create_directories(dest / "vecchio");
  for (const char* tipo : {"buono", "zip"}) {
    // The upper-case extension checks that a zip package is recognised whatever the case of its
    // name.
    fs::path p = dir_ / (std::string(tipo) == "zip" ? "pacchetto.ZIP" : "pacchetto.tar.gz");
    Strumento({"pacchetto", tipo, p.string()});
    WAggiornamento::Estrai(p, dest);
    EXPECT_FALSE(fs::exists(dest / "vecchio")) << tipo;
    struct stat st {};
    ASSERT_EQ(::stat((dest / "Velastro" / "Velastro").c_str(), &st), 0) << tipo;
    // The mask 07777 also takes in the set-user, set-group and sticky bits, so equality with 0755
    // means that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << tipo;
    EXPECT_EQ(veltest::LeggiFile(dest / "Velastro" / "lib" / "dati.txt"), "dati\n") << tipo;
    if (std::string(tipo) == "buono") {
      EXPECT_TRUE(fs::is_symlink(dest / "Velastro" / "lib" / "collegamento"));
    }
    // Puts the leftover folder back, so that the next round also proves the emptying, this time
    // with the zip package.
    fs::create_directories(dest / "vecchio");
  }

  // Set-user and set-group bits are dropped.
  fs::path suid = dir_ / "suid.tar.gz";
  Strumento({"pacchetto", "suid", suid.string()});
  WAggiornamento::Estrai(suid, dest);
  struct stat st {};
  ASSERT_EQ(::stat((dest / "Velastro" / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Entries that would land outside the folder, and special files, stop the extraction.
  for (const char* tipo : {"risalita", "assoluto", "link-fuori", "link-assoluto", "fifo", "zip-risalita"}) {
    fs::path p = dir_ / (std::string(tipo) + (std::string(tipo).rfind("zip", 0) == 0 ? ".zip" : ".tar.gz"));
    Strumento({"pacchetto", tipo, p.string()});
    // Each hostile package gets its own target folder, so nothing left by one can affect the next.
    fs::path d = dir_ / ("ostile-" + std::string(tipo));
    std::string msg = Errore([&] { WAggiornamento::Estrai(p, d); });
    EXPECT_EQ(msg.substr(0, 10), "WErroreIO:") << tipo << ": " << msg;
    // Entries that escape would show up here: "fuori" lies beside the target folder, one level up,
    // and the /tmp path is outside the test's directory altogether.
    EXPECT_FALSE(fs::exists(dir_ / "fuori")) << tipo;
    EXPECT_FALSE(fs::exists("/tmp/velastro-assoluto")) << tipo;
  }

  // A damaged archive gives the reader's error.
  veltest::ScriviFile(dir_ / "guasto.tar.gz", "non un archivio");
  // An unreadable archive has its own error type, distinct from the WErroreIO given for forbidden
  // entries.
  EXPECT_EQ(Errore([&] { WAggiornamento::Estrai(dir_ / "guasto.tar.gz", dir_ / "g"); }).substr(0, 15),
            "WDatiNonValidi:");
}

}  // namespace waggiornamento_peer_test
