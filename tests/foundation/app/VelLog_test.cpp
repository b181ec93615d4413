/*
 * Drives the application log through VelLog and reads back what WLog wrote to a temporary file and
 * to a captured console. The fixture installs a fake clock, so the head of a line is a known
 * constant and whole lines can be compared. A test calls Avvia, logs, then calls Quit before it
 * reads the file, because Quit is what brings the writer to its end. The VelLogDescrivi tests need
 * no log at all: they check the one-line text built from an error and its inner errors.
 */
#include "foundation/app/VelLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/app/VelInfo.h"
#include "foundation/base/WLibInfo.h"
#include "foundation/base/WLog.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// The UTF-8 byte order mark, expected once, ahead of the first line's head.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kTesta = "Velastro[26-12-17 12:05:09.1234]:";

class VelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock says 11:05:09 and the head 12:05:09, so heads are in a local time one hour ahead.
    // The fraction 1234567 is cut, not rounded, to 1234.
    orologio_.Imposta(WTempo::Ticks({2026, 12, 17, 11, 5, 9, 1234567}));
    WLog::ImpostaOrologio(&orologio_);
    // The sink captures this and fills console_ under m_, so it must be removed before the fixture
    // is destroyed.
    WLog::ImpostaConsole([this](std::string_view riga) {
      std::lock_guard lk(m_);
      console_.emplace_back(riga);
    });
  }
  void TearDown() override {
    // Quit comes first: the writer has to finish while the console sink and the fake clock are
    // still in place.
    WLog::Quit();
    WLog::ImpostaConsole(nullptr);
    WLog::ImpostaOrologio(nullptr);
    WLog::Imposta(WLogImpostazioni{});
  }
  fs::path File() const { return dir_ / "dati" / "log" / "velastro.log"; }
  // The lines after the start line and the banner, without their heads.
  std::vector<std::string> Testi() {
    std::vector<std::string> r;
    // Skips the byte order mark so that the first line also starts with its head. substr throws if
    // the file is shorter than the mark.
    std::stringstream ss(veltest::LeggiFile(File()).substr(kBom.size()));
    std::string riga;
    for (int i = 0; std::getline(ss, riga); ++i) {
      if (i < 2) continue;
      EXPECT_EQ(riga.substr(0, kTesta.size()), kTesta);
      // A logged text with a line break would fail here, since its second line has no head.
      r.push_back(riga.substr(kTesta.size()));
    }
    return r;
  }

  veltest::CartellaTemporanea dir_;
  WOrologioFinto orologio_;
  std::mutex m_;
  std::vector<std::string> console_;
};

TEST_F(VelLogTest, AvvioScriveInizioEBanner) {
  VelLog::Avvia(File().string(), false);
  WLog::Quit();
  std::stringstream ss(veltest::LeggiFile(File()));
  std::string prima, seconda;
  std::getline(ss, prima);
  std::getline(ss, seconda);
  EXPECT_EQ(prima, kBom + kTesta + "===== START LOG THREAD =====");
  // The text after "Linux " depends on the machine, so just the fixed prefix is compared; the next
  // check ties the whole line to Banner().
  const std::string inizio = kTesta + "Velastro 1.0.0-beta.15 avviato \u00B7 WLIB 3.2.10 \u00B7 Linux ";
  EXPECT_EQ(seconda.substr(0, inizio.size()), inizio) << seconda;
  EXPECT_EQ(seconda, kTesta + VelLog::Banner());
  EXPECT_TRUE(seconda.find(" \u00B7 GCC ") != std::string::npos ||
              seconda.find(" \u00B7 Clang ") != std::string::npos)
      << seconda;
  // The console copy is off: nothing but the writer's own end note reaches standard output.
  std::lock_guard lk(m_);
  EXPECT_EQ(console_, std::vector<std::string>{"LOG TERMINATO"});
}

TEST_F(VelLogTest, CartellaEFileSoloDelProprietario) {
  // With the mask at 0 the modes must come from the logging code itself. A mask of 077 would turn
  // a requested 0777 into 0700 and hide a mistake. The old mask is restored before the first
  // ASSERT, which could leave the test early.
  const mode_t prima = ::umask(0);
  VelLog::Avvia(File().string(), false);
  WLog::Quit();
  ::umask(prima);
  struct stat st {};
  ASSERT_EQ(::stat(File().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "dati").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VelLogTest, NienteSenzaAvvio) {
  // Before Avvia a call is dropped without creating the file or touching the console.
  VelLog::Info("ignorato");
  VelLog::Errore("ignorato");
  EXPECT_FALSE(fs::exists(File()));
  std::lock_guard lk(m_);
  EXPECT_TRUE(console_.empty());
}

TEST_F(VelLogTest, RigheDiErrore) {
  VelLog::Avvia(File().string(), false);
  VelLog::Info("pronto");
  VelLog::Errore("invio fallito");
  VelLog::Errore("invio fallito", WErroreRete("connessione rifiutata"));
  // The pointer holds a WNonTrovato, and its type name must still reach the line. The null pointer
  // in the next call adds no suffix, not even the separator.
  VelLog::Errore("lettura", std::make_exception_ptr(WNonTrovato("manca")));
  VelLog::Errore("nulla", std::exception_ptr());
  WLog::Quit();
  // The console copy is off, so the red colour request leaves no sequence in the file.
  EXPECT_EQ(Testi(), (std::vector<std::string>{
                         "pronto",
                         "ERRORE: invio fallito",
                         "ERRORE: invio fallito \u00B7 WErroreRete: connessione rifiutata",
                         "ERRORE: lettura \u00B7 WNonTrovato: manca",
                         "ERRORE: nulla",
                     }));
}

TEST_F(VelLogTest, ColoriSoloConLaConsole) {
  VelLog::Avvia(File().string(), true);
  VelLog::Errore("rosso");
  WLog::Quit();
  // With the console copy on, the colour sequences go into the file as well.
  EXPECT_EQ(Testi(), std::vector<std::string>{"\x1b[38;2;255;80;80mERRORE: rosso\x1b[0m"});
  std::lock_guard lk(m_);
  // Entries 0 and 1 are the start line and the banner, so the error is entry 2. The size is a
  // lower bound because the end note follows.
  ASSERT_GE(console_.size(), 3u);
  EXPECT_EQ(console_[2], kTesta + "\x1b[38;2;255;80;80mERRORE: rosso\x1b[0m");
}

class ErroreComponente : public WErrore {
 public:
  using WErrore::WErrore;
  // Descrivi prints this given name, not the C++ class name.
  VEL_ERRORE("WImapException", ErroreComponente)
};

// Sets the stack while the error is still mutable, then hands it on as const, ready to be linked
// as an inner error.
std::shared_ptr<const WErrore> ConStack(std::shared_ptr<WErrore> e, std::string stack) {
  e->ImpostaStack(std::move(stack));
  return e;
}

TEST(VelLogDescrivi, CatenaDiErrori) {
  const std::string lunga(170, 'x');
  auto quarto = ConStack(std::make_shared<WErroreIO>("quarto"), "   at D()\n   at E()");
  auto terzo = std::make_shared<WTempoScaduto>("terzo", quarto);
  // The first stack line is trimmed, then cut: 170 x's with blanks around them become 160 x's. The
  // second line is dropped.
  auto secondo = ConStack(std::make_shared<WErroreRete>("secondo", terzo), "  " + lunga + "  \r\n  at altro()");
  auto primo = ConStack(std::make_shared<ErroreComponente>("primo", WTipoErrore::Generico, secondo), "at Z()");

  struct Caso {
    const char* nome;
    std::shared_ptr<const WErrore> errore;
    std::string atteso;
  } casi[] = {
      {"senza interni", std::make_shared<WErroreIO>("disco"), "WErroreIO: disco"},
      {"la esterna non ha la riga di stack", quarto, "WErroreIO: quarto"},
      {"al piu' tre interni, stack tagliato a 160", primo,
       "WImapException: primo \u2190 WErroreRete: secondo [" + lunga.substr(0, 160) +
           "] \u2190 WTempoScaduto: terzo \u2190 WErroreIO: quarto [at D()]"},
  };
  // The outermost error never shows its stack: quarto alone prints no brackets, but prints [at
  // D()] as an inner error of primo.
  for (const auto& c : casi) EXPECT_EQ(VelLog::Descrivi(*c.errore), c.atteso) << c.nome;

  // A fifth link is not shown.
  auto zero = std::make_shared<WErrore>("zero", WTipoErrore::Generico, primo);
  // The limit is the outer error plus three inner ones. With zero in front, quarto falls off the
  // end and primo, now inner, shows its stack.
  EXPECT_EQ(VelLog::Descrivi(*zero),
            "WErrore: zero \u2190 WImapException: primo [at Z()] \u2190 WErroreRete: secondo [" + lunga.substr(0, 160) +
                "] \u2190 WTempoScaduto: terzo");

  // The 160 characters are UTF-16 units, never a split code point.
  const std::string accentate = std::string(159, 'a') + "\xC3\xA8\xC3\xA8";
  // The stack is 159 a's and two accented letters: 161 UTF-16 units but 163 bytes. Cutting at 160
  // units keeps one whole letter, while cutting at 160 bytes would leave half of it.
  auto conAccenti = std::make_shared<WErrore>("e", WTipoErrore::Generico,
                                              ConStack(std::make_shared<WErroreIO>("i"), accentate));
  EXPECT_EQ(VelLog::Descrivi(*conAccenti), "WErrore: e \u2190 WErroreIO: i [" + std::string(159, 'a') + "\xC3\xA8]");
}

TEST(VelLogDescrivi, AggregatoPrendeIlPrimoDellaListaAppiattita) {
  auto interno = std::make_shared<WAnnullato>("annullato");
  auto foglia = std::make_shared<WErroreIO>("foglia", interno);
  auto annidato = std::make_shared<WErrore>("annidato", WTipoErrore::Aggregato);
  annidato->AggiungiAggregato(foglia);
  annidato->AggiungiAggregato(std::make_shared<WErroreRete>("secondo"));
  WErrore esterno("piu' errori", WTipoErrore::Aggregato);
  esterno.AggiungiAggregato(annidato);
  // The nested aggregate is skipped and its first leaf, foglia, is taken; the chain then goes on
  // with that leaf's own inner error. The second leaf is not shown.
  EXPECT_EQ(VelLog::Descrivi(esterno),
            "WErroreAggregato: piu' errori \u2190 WErroreIO: foglia \u2190 WAnnullato: annullato");
  WErrore vuoto("nessuno", WTipoErrore::Aggregato);
  EXPECT_EQ(VelLog::Descrivi(vuoto), "WErroreAggregato: nessuno");
}

}  // namespace
