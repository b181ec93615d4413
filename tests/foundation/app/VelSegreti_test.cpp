#include "foundation/app/VelSegreti.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "foundation/app/VelSegretiFile.h"
#include "foundation/app/VelSegretiSecretTool.h"
#include "foundation/base/WErrore.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects log lines.
struct Registro {
  std::mutex m;
  std::vector<std::string> righe;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view t) {
      std::lock_guard lk(m);
      righe.emplace_back(t);
    };
  }
};

mode_t Modo(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A stand-in "secret-tool": records each call's arguments (separated by \x1f, one call a line) and
// its standard input, and keeps items in files. The file "modo" changes its behaviour:
// "esciN" exits N after printing the file "uscita"; "blocca" starts a child and hangs.
const char* kFinto = R"(#!/bin/sh
d="$VELASTRO_FINTO"
n=$(( $(cat "$d/n" 2>/dev/null || echo 0) + 1 )); echo $n > "$d/n"
for a in "$@"; do printf '%s\037' "$a"; done >> "$d/chiamate"; echo >> "$d/chiamate"
cat > "$d/ingresso.$n"
for ultimo; do :; done
modo=$(cat "$d/modo" 2>/dev/null)
case "$modo" in
  blocca) sleep 1000 & echo $! > "$d/figlio"; sleep 1000; exit 0;;
  esci*) [ -f "$d/uscita" ] && cat "$d/uscita"; echo "rumore su stderr" >&2; exit ${modo#esci};;
esac
case "$1" in
  store) cp "$d/ingresso.$n" "$d/kv-$ultimo";;
  lookup) [ -f "$d/kv-$ultimo" ] || exit 1; cat "$d/kv-$ultimo"; [ -f "$d/coda" ] && cat "$d/coda";;
  clear) rm -f "$d/kv-$ultimo";;
esac
exit 0
)";

class SegretiFinto : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea tmp;
  fs::path bin = tmp / "bin";
  fs::path dati = tmp / "finto";
  std::optional<veltest::VariabileAmbiente> path, finto;
  // The tool answers in these tests: the default limit, so that a busy machine never cuts it short.
  VelSegretiSecretTool::Opzioni normali;

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(dati);
    veltest::ScriviFile(bin / "secret-tool", kFinto);
    fs::permissions(bin / "secret-tool", fs::perms::owner_all);
    path.emplace("PATH", bin.native() + ":/usr/bin:/bin");
    finto.emplace("VELASTRO_FINTO", dati.native());
  }
  void Modo(const std::string& m) { veltest::ScriviFile(dati / "modo", m); }
  std::vector<std::vector<std::string>> Chiamate() {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(dati / "chiamate")) return out;
    std::string s = veltest::LeggiFile(dati / "chiamate");
    size_t i = 0;
    while (i < s.size()) {
      size_t fine = s.find('\n', i);
      std::string riga = s.substr(i, fine - i);
      std::vector<std::string> args;
      size_t j = 0;
      while (j < riga.size()) {
        size_t k = riga.find('\x1f', j);
        args.push_back(riga.substr(j, k - j));
        j = k + 1;
      }
      out.push_back(args);
      i = fine + 1;
    }
    return out;
  }
};

}  // namespace

TEST(SegretiNomeFile, Table) {
  struct Caso {
    std::string chiave;
    bool valida;
  };
  const std::vector<Caso> casi = {
      {"account-0123456789abcdef0123456789abcdef", true},
      {"account-0123456789abcdef0123456789abcdef-smtp", true},
      {"pgp-AB_cd-09", true},
      {"", true},
      {"a/b", false},
      {"../chiave", false},
      {"con spazio", false},
      {"punto.bin", false},
      {"\xc3\xa8", false},
      {"a\nb", false},
  };
  for (const auto& c : casi) {
    if (c.valida) {
      EXPECT_EQ(VelSegreti::NomeFile(c.chiave), c.chiave + ".bin");
    } else {
      try {
        VelSegreti::NomeFile(c.chiave);
        ADD_FAILURE() << "accepted: " << c.chiave;
      } catch (const WArgomentoNonValido& e) {
        EXPECT_EQ(e.Messaggio(), "chiave non valida: " + c.chiave);
      }
    }
  }
}

TEST(SegretiFile, RoundTripModesAndLayout) {
  veltest::CartellaTemporanea tmp;
  fs::path cartella = tmp / "config" / "segreti";
  mode_t vecchia = umask(0);  // modes must not depend on the umask
  {
    VelSegretiFile s(cartella);
    s.Salva("account-1", "p\xc3\xa4ssw\xc3\xb6rd \"$HOME\"");
    s.Salva("vuoto", "");
    EXPECT_EQ(s.Leggi("account-1"), "p\xc3\xa4ssw\xc3\xb6rd \"$HOME\"");
    EXPECT_EQ(s.Leggi("vuoto"), "");
    EXPECT_EQ(s.Leggi("mai-salvato"), std::nullopt);
    s.Elimina("mai-salvato");
  }
  umask(vecchia);
  EXPECT_EQ(Modo(cartella), 0700u);
  EXPECT_EQ(Modo(cartella / "chiave"), 0600u);
  EXPECT_EQ(Modo(cartella / "account-1.bin"), 0600u);
  EXPECT_EQ(fs::file_size(cartella / "chiave"), 32u);
  EXPECT_EQ(fs::file_size(cartella / "vuoto.bin"), 28u);
  EXPECT_EQ(fs::file_size(cartella / "account-1.bin"), 28u + 18u);  // 18 UTF-8 bytes
  // No temporary sibling is left behind.
  int n = 0;
  for (const auto& e : fs::directory_iterator(cartella)) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 3);
  // A second store on the same folder keeps the key and reads the secrets.
  VelSegretiFile di_nuovo(cartella);
  EXPECT_EQ(di_nuovo.Leggi("account-1"), "p\xc3\xa4ssw\xc3\xb6rd \"$HOME\"");
  // Each write has a new nonce.
  std::string prima = veltest::LeggiFile(cartella / "vuoto.bin");
  di_nuovo.Salva("vuoto", "");
  EXPECT_NE(veltest::LeggiFile(cartella / "vuoto.bin").substr(0, 12), prima.substr(0, 12));
  di_nuovo.Elimina("account-1");
  EXPECT_FALSE(fs::exists(cartella / "account-1.bin"));
  EXPECT_EQ(di_nuovo.Leggi("account-1"), std::nullopt);
}

TEST(SegretiFile, DamagedShortAndMovedFilesReadAsNull) {
  veltest::CartellaTemporanea tmp;
  VelSegretiFile s(tmp / "segreti");
  s.Salva("irc-a", "segreto di a");
  std::string dati = veltest::LeggiFile(tmp / "segreti" / "irc-a.bin");
  // Copied under another key name: the key name is the associated data.
  veltest::ScriviFile(tmp / "segreti" / "irc-b.bin", dati);
  EXPECT_EQ(s.Leggi("irc-b"), std::nullopt);
  // One flipped bit anywhere.
  for (size_t i : {size_t{0}, size_t{13}, dati.size() - 1}) {
    std::string guasto = dati;
    guasto[i] ^= 1;
    veltest::ScriviFile(tmp / "segreti" / "irc-a.bin", guasto);
    EXPECT_EQ(s.Leggi("irc-a"), std::nullopt) << "byte " << i;
  }
  veltest::ScriviFile(tmp / "segreti" / "irc-a.bin", dati.substr(0, 27));
  EXPECT_EQ(s.Leggi("irc-a"), std::nullopt);
  EXPECT_THROW(s.Salva("a/b", "x"), WArgomentoNonValido);
  EXPECT_THROW(s.Leggi("a b"), WArgomentoNonValido);
  EXPECT_THROW(s.Elimina("a.b"), WArgomentoNonValido);
  EXPECT_FALSE(fs::exists(tmp / "a"));
}

TEST(SegretiFile, KeyOfWrongLengthIsMovedAsideAndLogged) {
  for (size_t lunghezza : {size_t{0}, size_t{31}, size_t{33}}) {
    veltest::CartellaTemporanea tmp;
    fs::path cartella = tmp / "segreti";
    {
      VelSegretiFile s(cartella);
      s.Salva("account-x", "vecchio segreto");
    }
    std::string vecchia = veltest::LeggiFile(cartella / "chiave");
    std::string guasta = (vecchia + vecchia).substr(0, lunghezza);
    veltest::ScriviFile(cartella / "chiave", guasta);
    Registro reg;
    VelSegretiFile s(cartella, reg.Sink());
    ASSERT_EQ(reg.righe.size(), 1u) << lunghezza;
    EXPECT_NE(reg.righe[0].find("chiave.guasta-"), std::string::npos) << reg.righe[0];
    EXPECT_EQ(reg.righe[0].find("vecchio segreto"), std::string::npos);
    // The damaged key is kept, byte for byte, beside the new one.
    int trovate = 0;
    for (const auto& e : fs::directory_iterator(cartella)) {
      if (e.path().filename().native().rfind("chiave.guasta-", 0) == 0) {
        ++trovate;
        EXPECT_EQ(veltest::LeggiFile(e.path()), guasta);
      }
    }
    EXPECT_EQ(trovate, 1);
    EXPECT_EQ(fs::file_size(cartella / "chiave"), 32u);
    EXPECT_EQ(s.Leggi("account-x"), std::nullopt);
    s.Salva("account-y", "nuovo");
    EXPECT_EQ(VelSegretiFile(cartella).Leggi("account-y"), "nuovo");
  }
}

TEST_F(SegretiFinto, KeyringCommandLinesAndInput) {
  VelSegretiSecretTool s(normali);
  s.Salva("account-1", "segreto con\nriga e spazi ");
  EXPECT_EQ(s.Leggi("account-1"), "segreto con\nriga e spazi ");
  s.Elimina("account-1");
  EXPECT_EQ(s.Leggi("account-1"), std::nullopt);
  auto c = Chiamate();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"store", "--label=Velastro: account-1", "service", "Velastro",
                                            "account", "account-1"}));
  EXPECT_EQ(c[1], (std::vector<std::string>{"lookup", "service", "Velastro", "account", "account-1"}));
  EXPECT_EQ(c[2], (std::vector<std::string>{"clear", "service", "Velastro", "account", "account-1"}));
  // The secret goes on standard input exactly, with no line end added; the others get nothing.
  EXPECT_EQ(veltest::LeggiFile(dati / "ingresso.1"), "segreto con\nriga e spazi ");
  EXPECT_EQ(veltest::LeggiFile(dati / "ingresso.2"), "");
  // A key name that would be an option or a shell word stays one argument.
  s.Salva("--label=x; rm -rf ~", "v");
  EXPECT_EQ(Chiamate()[4].back(), "--label=x; rm -rf ~");
}

TEST_F(SegretiFinto, ExitCodesAndTrailingLineFeeds) {
  VelSegretiSecretTool s(normali);
  Modo("esci3");
  try {
    s.Salva("k", "segreto-che-non-deve-apparire");
    ADD_FAILURE() << "no error";
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "secret-tool: salvataggio non riuscito (3)");
  }
  EXPECT_EQ(s.Leggi("k"), std::nullopt);
  s.Elimina("k");  // the exit code is ignored
  struct Caso {
    std::string uscita;
    std::optional<std::string> letto;
  };
  const std::vector<Caso> casi = {
      {"ok", "ok"}, {"ok\n", "ok"}, {"ok\n\n", "ok"}, {"ok\r\n", "ok\r"}, {"ok \n", "ok "}, {"", ""},
  };
  Modo("esci0");
  for (const auto& c : casi) {
    veltest::ScriviFile(dati / "uscita", c.uscita);
    EXPECT_EQ(s.Leggi("k"), c.letto) << c.uscita;
  }
}

TEST_F(SegretiFinto, HangingToolIsKilledWithItsChildren) {
  VelSegretiSecretTool::Opzioni o;
  // Long enough for the script to start its child on a busy machine: the kill must find it.
  o.tempoLimite = 3s;
  VelSegretiSecretTool s(o);
  Modo("blocca");
  auto t0 = std::chrono::steady_clock::now();
  try {
    s.Leggi("k");
    ADD_FAILURE() << "no error";
  } catch (const WTempoScaduto& e) {
    EXPECT_EQ(e.Messaggio(), "secret-tool non risponde");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(dati / "figlio"); }));
  pid_t figlio = std::stoi(veltest::LeggiFile(dati / "figlio"));
  // The tool's own child went with it (the background "sleep" is not ours to reap: it was
  // re-parented, so wait until it is gone).
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return kill(figlio, 0) != 0; }));
  EXPECT_FALSE(s.Disponibile());
}

TEST_F(SegretiFinto, ProbeAndChoice) {
  struct Caso {
    std::string modo;
    std::optional<std::string> coda;  // appended to lookup's output
    bool portachiavi;
  };
  const std::vector<Caso> casi = {
      {"", std::nullopt, true},
      {"", "\n", true},
      {"", "\r\n", false},
      {"esci1", std::nullopt, false},
      {"blocca", std::nullopt, false},
  };
  for (const auto& c : casi) {
    fs::remove(dati / "chiamate");
    fs::remove(dati / "coda");
    Modo(c.modo);
    if (c.coda) veltest::ScriviFile(dati / "coda", *c.coda);
    Registro reg;
    // Only the hanging tool may meet the time limit: a tool that answers must never be cut short
    // by a busy machine, so the others get the default minute.
    const bool blocca = c.modo == "blocca";
    VelSegretiSecretTool::Opzioni o;
    if (blocca) o.tempoLimite = 300ms;
    auto s = VelSegreti::PerSistema(tmp / "segreti", o, reg.Sink());
    bool portachiavi = dynamic_cast<VelSegretiSecretTool*>(s.get()) != nullptr;
    EXPECT_EQ(portachiavi, c.portachiavi) << c.modo << " " << c.coda.value_or("-");
    EXPECT_EQ(reg.righe.size(), c.portachiavi ? 0u : 1u);
    auto chiamate = Chiamate();
    if (blocca) {
      // Killed at the limit, possibly before the script even noted its call: at most the store.
      EXPECT_LE(chiamate.size(), 1u);
      continue;
    }
    ASSERT_FALSE(chiamate.empty());
    const std::string& prova = chiamate[0].back();
    EXPECT_EQ(prova.size(), std::string("velastro-prova-").size() + 8) << prova;
    EXPECT_EQ(prova.rfind("velastro-prova-", 0), 0u);
    // A failed store is not followed by a clear; otherwise the probe item is cleared.
    bool storeFallito = c.modo == "esci1";
    EXPECT_EQ(chiamate.size(), storeFallito ? 1u : 3u);
    if (!storeFallito) {
      EXPECT_EQ(chiamate[2][0], "clear");
    }
    EXPECT_FALSE(fs::exists(dati / ("kv-" + prova)));
  }
}

TEST(SegretiScelta, WithoutSecretToolTheFileStoreIsChosenWithOneLogLine) {
  veltest::CartellaTemporanea tmp;
  fs::create_directories(tmp / "vuota");
  veltest::VariabileAmbiente path("PATH", (tmp / "vuota").native());
  Registro reg;
  auto s = VelSegreti::PerSistema(tmp / "segreti", VelSegretiSecretTool::Opzioni{}, reg.Sink());
  ASSERT_TRUE(dynamic_cast<VelSegretiFile*>(s.get()));
  ASSERT_EQ(reg.righe.size(), 1u);
  EXPECT_EQ(reg.righe[0], "nessun portachiavi di sistema: segreti in file cifrati con una chiave locale (" +
                              (tmp / "segreti").native() + ")");
  s->Salva("account-z", "zeta");
  EXPECT_EQ(s->Leggi("account-z"), "zeta");
  EXPECT_EQ(reg.righe.size(), 1u);
}
