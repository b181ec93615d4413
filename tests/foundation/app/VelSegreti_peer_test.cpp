// The secret store against the real desktop keyring (gnome-keyring under a private D-Bus session,
// driven through the real secret-tool) and the file store's layout against python3-cryptography.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "foundation/app/VelSegreti.h"
#include "foundation/app/VelSegretiFile.h"
#include "foundation/app/VelSegretiSecretTool.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// Holds a non-ASCII letter, both kinds of quotes, a dollar name, a backslash and backticks, so
// shell expansion or a wrong encoding on the way would change it.
const char* kSegreto = "p\xc3\xa4ss \"w\" $HOME\\ `x` 'y'";

// Checks run inside the private D-Bus session (the outer test starts this program again there).
void ControllaPortachiavi() {
  VelSegretiSecretTool s;
  ASSERT_TRUE(s.Disponibile());
  std::vector<std::string> righe;
  // With a working keyring the choice is silent: no log line, and the folder for the file store is
  // not even created.
  auto scelto = VelSegreti::PerSistema(fs::path(getenv("HOME")) / "segreti", VelSegretiSecretTool::Opzioni{},
                                       [&](std::string_view t) { righe.emplace_back(t); });
  EXPECT_TRUE(dynamic_cast<VelSegretiSecretTool*>(scelto.get()));
  EXPECT_TRUE(righe.empty());
  EXPECT_FALSE(fs::exists(fs::path(getenv("HOME")) / "segreti"));

  s.Salva("account-abc", kSegreto);
  EXPECT_EQ(s.Leggi("account-abc"), kSegreto);
  // What the keyring holds, seen through the tool itself: label and attributes exactly.
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({"secret-tool", "search", "--all", "service", "Velastro", "account", "account-abc"},
                            &uscita),
            0);
  EXPECT_NE(uscita.find("label = Velastro: account-abc\n"), std::string::npos) << uscita;
  EXPECT_NE(uscita.find("attribute.service = Velastro\n"), std::string::npos) << uscita;
  EXPECT_NE(uscita.find("attribute.account = account-abc\n"), std::string::npos) << uscita;
  EXPECT_NE(uscita.find(std::string("secret = ") + kSegreto), std::string::npos) << uscita;
  // Replacing keeps one item.
  s.Salva("account-abc", "nuovo");
  EXPECT_EQ(s.Leggi("account-abc"), "nuovo");
  // Emptied so that labels from the earlier search cannot be counted again.
  uscita.clear();
  velpeer::Esegui({"secret-tool", "search", "--all", "service", "Velastro"}, &uscita);
  size_t n = 0;
  // Counts items by their label lines. Saving twice under one name must replace the item, so the
  // count stays 1.
  for (size_t p = uscita.find("label = "); p != std::string::npos; p = uscita.find("label = ", p + 1)) ++n;
  EXPECT_EQ(n, 1u) << uscita;
  // Key names the file store would refuse are fine here.
  s.Salva("nome con spazi/e barre", "ok");
  EXPECT_EQ(s.Leggi("nome con spazi/e barre"), "ok");
  s.Elimina("nome con spazi/e barre");
  s.Elimina("account-abc");
  EXPECT_EQ(s.Leggi("account-abc"), std::nullopt);
  EXPECT_EQ(s.Leggi("mai-salvato"), std::nullopt);
  // Deleting a name that was never saved is not an error.
  s.Elimina("mai-salvato");
  uscita.clear();
  velpeer::Esegui({"secret-tool", "search", "--all", "service", "Velastro"}, &uscita);
  // The search covers the whole service, so an item left behind by the availability probe would
  // show up here too.
  EXPECT_EQ(uscita.find("label = "), std::string::npos) << "probe or test items left: " << uscita;
}

}  // namespace

TEST(SegretiPeer, RealKeyringThroughSecretTool) {
  // This test runs twice. The outer run builds a private session and starts the program again
  // inside it; the variable tells the inner run to do the real checks instead of nesting further.
  if (getenv("VELASTRO_DENTRO_PORTACHIAVI")) {
    ControllaPortachiavi();
    return;
  }
  auto dbus = velpeer::TrovaProgramma("dbus-run-session");
  auto gkd = velpeer::TrovaProgramma("gnome-keyring-daemon");
  auto st = velpeer::TrovaProgramma("secret-tool");
  VEL_RICHIEDI_PEER(dbus && gkd && st, "dbus-run-session, gnome-keyring-daemon and secret-tool");
  veltest::CartellaTemporanea tmp;
  fs::create_directories(tmp / "run");
  std::string uscita;
  // In the shell script $0 is this test program and $1 the keyring daemon. The daemon reads its
  // password from the pipe, so the keyring is unlocked without a prompt, and exit code 90 tells a
  // daemon failure from a failed test. HOME and the XDG folders lie under tmp, which keeps the
  // user's own keyring out of the test.
  int codice = velpeer::Esegui(
      {dbus->native(), "--", "/bin/sh", "-c",
       "printf 'parola-di-prova' | \"$1\" --unlock --components=secrets >/dev/null 2>&1 || exit 90; "
       "exec \"$0\" --gtest_filter=SegretiPeer.RealKeyringThroughSecretTool",
       fs::read_symlink("/proc/self/exe").native(), gkd->native()},
      &uscita,
      {{"VELASTRO_DENTRO_PORTACHIAVI", "1"},
       {"HOME", tmp.Percorso().native()},
       {"XDG_DATA_HOME", (tmp / "data").native()},
       {"XDG_CONFIG_HOME", (tmp / "config").native()},
       {"XDG_RUNTIME_DIR", (tmp / "run").native()},
       {"DISPLAY", ""}});
  EXPECT_EQ(codice, 0) << uscita;
  // A filter that matches no test also exits with 0, for instance after a rename, so the summary
  // line must prove that the inner test ran.
  EXPECT_NE(uscita.find("[  PASSED  ] 1 test"), std::string::npos) << uscita;
}

TEST(SegretiPeer, WithoutDBusTheFileStoreIsChosenWithOneLine) {
  auto st = velpeer::TrovaProgramma("secret-tool");
  VEL_RICHIEDI_PEER(st.has_value(), "secret-tool");
  veltest::CartellaTemporanea tmp;
  // The address names a socket that does not exist: the tool is installed and starts, but reaches
  // no keyring.
  veltest::VariabileAmbiente bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "nessun-bus").native());
  veltest::VariabileAmbiente display("DISPLAY", std::nullopt);
  std::vector<std::string> righe;
  auto s = VelSegreti::PerSistema(tmp / "segreti", VelSegretiSecretTool::Opzioni{},
                                  [&](std::string_view t) { righe.emplace_back(t); });
  EXPECT_TRUE(dynamic_cast<VelSegretiFile*>(s.get()));
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0], "nessun portachiavi di sistema: segreti in file cifrati con una chiave locale (" +
                          (tmp / "segreti").native() + ")");
}

TEST(SegretiPeer, FileLayoutMatchesPythonCryptography) {
  // Exit code 0 from the import alone shows that the Python package is there.
  bool py = velpeer::Esegui({"/usr/bin/python3", "-c",
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM"}) == 0;
  VEL_RICHIEDI_PEER(py, "python3-cryptography");
  veltest::CartellaTemporanea tmp;
  fs::path cartella = tmp / "segreti";
  VelSegretiFile s(cartella);
  s.Salva("account-py", kSegreto);
  // An empty secret still makes a file with nonce and tag, so it reads back as empty text and not
  // as missing.
  s.Salva("vuoto", "");
  // The files hold 12 bytes of nonce, 16 of tag, then the ciphertext, with the key name as
  // associated data. Python's AESGCM puts the tag last, so the script moves it when reading and
  // again when writing. The nonce and tag offsets must change together with the store's layout.
  const char* script = R"(
import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]
key = open(os.path.join(d, 'chiave'), 'rb').read()
assert len(key) == 32
g = AESGCM(key)
def leggi(nome):
    b = open(os.path.join(d, nome + '.bin'), 'rb').read()
    # nonce | tag | ciphertext here; the library wants ciphertext | tag
    return g.decrypt(b[:12], b[28:] + b[12:28], nome.encode()).decode('utf-8')
sys.stdout.write(leggi('account-py') + '|' + leggi('vuoto') + '|')
nonce = os.urandom(12)
ct = g.encrypt(nonce, 'da python \u20ac'.encode(), b'pgp-dapython')
open(os.path.join(d, 'pgp-dapython.bin'), 'wb').write(nonce + ct[-16:] + ct[:-16])
)";
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", "-c", script, cartella.native()}, &uscita), 0) << uscita;
  EXPECT_EQ(uscita, std::string(kSegreto) + "||");
  // The store was opened before Python wrote this file, so Leggi must find entries it did not save
  // itself.
  EXPECT_EQ(s.Leggi("pgp-dapython"), "da python \xe2\x82\xac");
  // Under another name the Python-made file does not decrypt either.
  fs::copy_file(cartella / "pgp-dapython.bin", cartella / "pgp-altro.bin");
  // The bytes are intact, but the new name changes the associated data, so the tag check fails and
  // the result is empty rather than an exception.
  EXPECT_EQ(s.Leggi("pgp-altro"), std::nullopt);
}
