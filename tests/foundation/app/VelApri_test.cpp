/*
 * Runs the openers of addresses, folders and files, and the private browser window, against fake
 * shell programs, then checks which program was started and with which arguments. The Desktop
 * fixture makes a temporary folder the whole PATH, so a program exists for a test only once
 * Installa has put it there. Each fake browser or opener appends one record to a shared log, and
 * Avviati waits for the records and splits them back into arguments. The log is not emptied within
 * a test, so the expected counts rise from step to step. The two Browser tables start nothing and
 * do without the fixture.
 */
#include "foundation/app/VelApri.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/app/VelBrowser.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fake desktop programs: each records its name and arguments (separated by \x1f) as one line of
// "avviati". The fake xdg-settings prints $VELASTRO_PREDEFINITO.
const char* kRegistra = "#!/bin/sh\n"
                        "{ printf '%s\\037' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\037' \"$a\"; done; echo; }"
                        " >> \"$VELASTRO_FINTO/avviati\"\n";
// This one writes nothing to "avviati", so asking for the default browser does not count as a
// start.
const char* kXdgSettings = "#!/bin/sh\nprintf '%s\\n' \"$VELASTRO_PREDEFINITO\"\n";

class Desktop : public ::testing::Test {
 protected:
  // Must stay declared before bin, whose initializer uses it.
  veltest::CartellaTemporanea tmp;
  fs::path bin = tmp / "bin";
  // Filled in SetUp but kept as members, so they are still alive while the test body runs.
  std::optional<veltest::VariabileAmbiente> path, finto;

  void SetUp() override {
    fs::create_directories(bin);
    // PATH is replaced, not extended, so no program of the real desktop can be found or started.
    // The scripts name /bin/sh by its full path and need only what common shells have built in.
    path.emplace("PATH", bin.native());
    finto.emplace("VELASTRO_FINTO", tmp.Percorso().native());
  }
  // The execute permission is needed as well as the content: without it the script could not be
  // started.
  void Installa(const std::string& nome, const char* testo = kRegistra) {
    veltest::ScriviFile(bin / nome, testo);
    fs::permissions(bin / nome, fs::perms::owner_all);
  }
  // The recorded starts, waiting until `n` are there (the programs are not waited for).
  std::vector<std::vector<std::string>> Avviati(size_t n) {
    std::vector<std::vector<std::string>> out;
    // Each poll parses the whole log afresh, hence the clear, without which earlier records would
    // be counted twice. With n = 0 and no log the condition holds at once.
    veltest::AttendiCondizione([&] {
      out.clear();
      if (!fs::exists(tmp / "avviati")) return n == 0;
      std::string s = veltest::LeggiFile(tmp / "avviati");
      size_t i = 0;
      while (i < s.size()) {
        size_t fine = s.find('\n', i);
        // A last line without its line feed is still being written; it is left for the next poll.
        if (fine == std::string::npos) break;
        std::vector<std::string> riga;
        size_t j = i;
        while (j < fine) {
          size_t k = s.find('\x1f', j);
          riga.push_back(s.substr(j, k - j));
          j = k + 1;
        }
        out.push_back(riga);
        i = fine + 1;
      }
      return out.size() >= n;
    }, 5s);
    // If the records never came, the list is shorter than n; callers therefore check its size or
    // use at().
    return out;
  }
  using Riga = std::vector<std::string>;
};

}  // namespace

TEST_F(Desktop, UrlTable) {
  Installa("xdg-open");
  Installa("gnome-open");
  struct Caso {
    std::string indirizzo;
    bool aperto;
  };
  // The scheme is matched in any case, but a leading space or a missing second slash is enough for
  // a refusal. The first row holds a semicolon and spaces, which must reach the opener inside one
  // argument.
  const std::vector<Caso> casi = {
      {"https://example.org/a?b=c&d=e;rm -rf ~", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"Http://x", true},
      {"mailto:anna@example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {" https://example.org", false},
      {"https:/x", false},
      {"", false},
  };
  // Starts expected so far over all rows; a refused address leaves it unchanged.
  size_t attesi = 0;
  for (const auto& c : casi) {
    EXPECT_EQ(VelApri::Url(c.indirizzo), c.aperto) << c.indirizzo;
    if (c.aperto) {
      ++attesi;
      auto a = Avviati(attesi);
      ASSERT_EQ(a.size(), attesi) << c.indirizzo;
      // The first opener found, with the address as its only argument.
      EXPECT_EQ(a.back(), (Riga{"xdg-open", c.indirizzo}));
    } else {
      EXPECT_EQ(Avviati(attesi).size(), attesi) << "started for " << c.indirizzo;
    }
  }
}

TEST_F(Desktop, UrlFallsBackThroughTheOpeners) {
  EXPECT_FALSE(VelApri::Url("https://example.org"));  // none at all
  Installa("kfmclient");
  ASSERT_TRUE(VelApri::Url("https://example.org/k"));
  // kfmclient needs the word "exec" before the address.
  EXPECT_EQ(Avviati(1).at(0), (Riga{"kfmclient", "exec", "https://example.org/k"}));
  Installa("gnome-open");
  ASSERT_TRUE(VelApri::Url("https://example.org/g"));
  // kfmclient is still installed, so this shows that gnome-open comes before it.
  EXPECT_EQ(Avviati(2).at(1), (Riga{"gnome-open", "https://example.org/g"}));
}

TEST_F(Desktop, FoldersAndFiles) {
  Installa("xdg-open");
  fs::create_directories(tmp / "-rf");
  veltest::ScriviFile(tmp / "doc umento.pdf", "x");
  EXPECT_FALSE(VelApri::Cartella((tmp / "manca").native()));
  EXPECT_FALSE(VelApri::File((tmp / "manca.pdf").native()));
  EXPECT_FALSE(VelApri::Cartella((tmp / "doc umento.pdf").native()));  // a file is no folder
  EXPECT_FALSE(VelApri::File((tmp / "-rf").native()));                  // and a folder no file
  EXPECT_FALSE(VelApri::Cartella(""));
  EXPECT_EQ(Avviati(0).size(), 0u);
  fs::path prima = fs::current_path();
  fs::current_path(tmp.Percorso());
  // The working directory belongs to the whole process, so it is put back before the assertion,
  // which could leave the function early.
  bool cartella = VelApri::Cartella("-rf");
  fs::current_path(prima);
  ASSERT_TRUE(cartella);
  // A relative name that looks like an option reaches the opener as an absolute path.
  EXPECT_EQ(Avviati(1).at(0), (Riga{"xdg-open", (tmp / "-rf").native()}));
  ASSERT_TRUE(VelApri::File((tmp / "doc umento.pdf").native()));
  EXPECT_EQ(Avviati(2).at(1), (Riga{"xdg-open", (tmp / "doc umento.pdf").native()}));
}

TEST(Browser, OptionTable) {
  // Names match by the browser family they contain, in any case. An unknown family has no option,
  // which differs from an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> casi = {
      {"microsoft-edge", "--inprivate"},  {"firefox", "--private-window"}, {"Firefox-ESR", "--private-window"},
      {"librewolf", "--private-window"},  {"waterfox", "--private-window"}, {"opera", "--private"},
      {"google-chrome", "--incognito"},   {"chromium-browser", "--incognito"}, {"brave-browser", "--incognito"},
      {"vivaldi", "--incognito"},         {"epiphany", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& [nome, opzione] : casi) EXPECT_EQ(VelBrowser::Opzione(nome), opzione) << nome;
}

TEST(Browser, CandidatesTable) {
  using V = std::vector<std::string>;
  const V ricambi = {"firefox", "google-chrome", "chromium", "chromium-browser"};
  EXPECT_EQ(VelBrowser::Candidati(""), ricambi);
  // The family found in the name is used, not the name itself, and firefox already leads the list.
  EXPECT_EQ(VelBrowser::Candidati("firefox-esr"), ricambi);
  EXPECT_EQ(VelBrowser::Candidati("brave-browser"),
            (V{"brave-browser", "firefox", "google-chrome", "chromium", "chromium-browser"}));
  EXPECT_EQ(VelBrowser::Candidati("microsoft-edge"),
            (V{"microsoft-edge", "firefox", "google-chrome", "chromium", "chromium-browser"}));
  // A family already among the fallbacks moves to the front.
  EXPECT_EQ(VelBrowser::Candidati("chromium"), (V{"chromium", "firefox", "google-chrome", "chromium-browser"}));
  // The order of the families does not follow the text: vivaldi comes first though it is named
  // second.
  EXPECT_EQ(VelBrowser::Candidati("opera vivaldi"),
            (V{"vivaldi", "opera", "firefox", "google-chrome", "chromium", "chromium-browser"}));
  // Case counts for the family keys.
  EXPECT_EQ(VelBrowser::Candidati("Firefox"), ricambi);
}

TEST_F(Desktop, PrivateWindowThroughTheDefaultBrowser) {
  Installa("xdg-settings", kXdgSettings);
  Installa("microsoft-edge");
  Installa("firefox");
  // The spaces, the line feed and the ".desktop" ending must all go before the name is of use.
  // Firefox is installed too, so a lost default would show as a firefox start.
  veltest::VariabileAmbiente pred("VELASTRO_PREDEFINITO", "  microsoft-edge.desktop\n");
  ASSERT_TRUE(VelBrowser::ApriAnonimo("https://login.example.org/?a=b"));
  EXPECT_EQ(Avviati(1).at(0), (Riga{"microsoft-edge", "--inprivate", "https://login.example.org/?a=b"}));
}

TEST_F(Desktop, PrivateWindowFallbacks) {
  // No xdg-settings, only the fourth fallback installed.
  Installa("chromium-browser");
  ASSERT_TRUE(VelBrowser::ApriAnonimo("https://x.example"));
  EXPECT_EQ(Avviati(1).at(0), (Riga{"chromium-browser", "--incognito", "https://x.example"}));
  // "https://" alone goes on to the browsers; other schemes do not.
  ASSERT_TRUE(VelBrowser::ApriAnonimo("HTTPS://"));
  EXPECT_EQ(Avviati(2).at(1), (Riga{"chromium-browser", "--incognito", "HTTPS://"}));
  // Stricter than VelApri::Url, which accepts http.
  EXPECT_FALSE(VelBrowser::ApriAnonimo("http://x.example"));
  EXPECT_FALSE(VelBrowser::ApriAnonimo("https:/"));
  EXPECT_FALSE(VelBrowser::ApriAnonimo("file:///etc/passwd"));
  EXPECT_EQ(Avviati(2).size(), 2u);
}

TEST_F(Desktop, NoBrowserAtAll) {
  Installa("xdg-settings", kXdgSettings);
  // The default names a browser that is not on the PATH, and no fallback is there either.
  veltest::VariabileAmbiente pred("VELASTRO_PREDEFINITO", "firefox.desktop");
  EXPECT_FALSE(VelBrowser::ApriAnonimo("https://x.example"));
  EXPECT_FALSE(VelBrowser::Avvia("non-esiste", {}));
}
