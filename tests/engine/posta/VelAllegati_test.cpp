#include "engine/posta/VelAllegati.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WUtf16.h"
#include "tests/support/VelTest.h"

namespace velallegati_test {

TEST(VelAllegati, NomiSicuri) {
  struct Caso {
    std::string nome;
    std::string atteso;
  } casi[] = {
      {"C:\\Documents and Settings\\x\\fattura.pdf", "fattura.pdf"},
      {"/etc/passwd", "passwd"},
      {"../../x", "x"},
      {"..", "allegato"},
      {"", "allegato"},
      {" . . ", "allegato"},
      {".bashrc", ".bashrc"},
      {"con.txt", "_con.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"lpt9", "_lpt9"},
      {"Aux.tar.gz", "Aux.tar.gz"},
      {std::string("a\x01" "b?c:d.txt. . "), "a_b_c_d.txt"},
      {std::string("nul\0.txt", 8), "nul_.txt"},
      {"\"<a>|*\"", "__a____"},
      {"  spazi.doc  ", "spazi.doc"},
      // Direction controls that would show ".exe" as ".pdf"; the marks that only weigh neutrals stay.
      {"fattura\u202Efdp.exe", "fattura_fdp.exe"},
      {"\u202Ax\u202By\u202Cz\u202D\u2066a\u2067b\u2068c\u2069.txt", "_x_y_z__a_b_c_.txt"},
      {"nome\u200F.txt", "nome\u200F.txt"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelAllegati::NomeSicuro(c.nome), c.atteso) << c.nome;

  const std::string lungo = std::string(196, 'a') + ".pdf";
  EXPECT_EQ(VelAllegati::NomeSicuro(lungo), std::string(146, 'a') + ".pdf");
  const std::string estensioneLunga = std::string(175, 'b') + "." + std::string(24, 'c');
  EXPECT_EQ(VelAllegati::NomeSicuro(estensioneLunga), std::string(150, 'b'));
  // Characters count in UTF-16 units and a cut never splits one.
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x98\x80";  // two units each
  EXPECT_EQ(VelAllegati::NomeSicuro(std::string(141, 'a') + emoji + ".txt"),
            std::string(141, 'a') + emoji.substr(0, 2 * 4) + ".txt");
  // Within 150 characters a name may still be longer than a file system takes (255 bytes): it is
  // cut to 200 bytes between whole characters, its extension kept.
  std::string cinese;
  for (int i = 0; i < 700; ++i) cinese += "\xE4\xB8\xAD";  // 2,100 bytes
  const struct {
    const char* caso;
    std::string nome;
    std::string atteso;
  } lunghi[] = {
      {"cinese", cinese + ".pdf", cinese.substr(0, 65 * 3) + ".pdf"},
      {"cinese senza estensione", cinese, cinese.substr(0, 66 * 3)},
      {"emoji", emoji + ".txt", emoji.substr(0, 49 * 4) + ".txt"},
      // An "extension" too long to keep, and a cut that falls among dots, which go like trailing ones.
      {"punti al taglio", cinese.substr(0, 60 * 3) + std::string(30, '.') + cinese.substr(0, 30 * 3),
       cinese.substr(0, 60 * 3)},
      {"150 lettere restano", std::string(146, 'z') + ".pdf", std::string(146, 'z') + ".pdf"},
  };
  for (const auto& c : lunghi) {
    const std::string r = VelAllegati::NomeSicuro(c.nome);
    EXPECT_EQ(r, c.atteso) << c.caso;
    EXPECT_LE(r.size(), 200u) << c.caso;
    EXPECT_TRUE(WUtf16::Valido(r)) << c.caso;
  }
  EXPECT_EQ(VelAllegati::NomeSicuro("\xFF\xFE.txt"), "\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}

TEST(VelAllegati, EstensioniPericolose) {
  EXPECT_TRUE(VelAllegati::Pericoloso("fattura.PDF.EXE"));
  EXPECT_TRUE(VelAllegati::Pericoloso("installa.sh"));
  EXPECT_TRUE(VelAllegati::Pericoloso(".sh"));
  EXPECT_TRUE(VelAllegati::Pericoloso("x.SettingContent-ms"));
  EXPECT_FALSE(VelAllegati::Pericoloso("foto.jpg"));
  EXPECT_FALSE(VelAllegati::Pericoloso(".."));  // "allegato"
  EXPECT_FALSE(VelAllegati::Pericoloso("exe"));
  EXPECT_EQ(VelAllegati::Estensione("Foto.JPEG"), ".jpeg");
  EXPECT_EQ(VelAllegati::Estensione("senza"), "");
  EXPECT_EQ(VelAllegati::Estensione("punto."), "");
}

TEST(VelAllegati, Dimensioni) {
  EXPECT_EQ(VelAllegati::Dimensione(0), "0 B");
  EXPECT_EQ(VelAllegati::Dimensione(1023), "1023 B");
  EXPECT_EQ(VelAllegati::Dimensione(1024), "1 KB");
  EXPECT_EQ(VelAllegati::Dimensione(1048575), "1023 KB");
  EXPECT_EQ(VelAllegati::Dimensione(1572864), "1,5 MB");  // the interface starts in Italian
  EXPECT_EQ(VelAllegati::Dimensione(1048576), "1,0 MB");
  EXPECT_EQ(VelAllegati::Dimensione(int64_t{1610} * 1048576), "1610,0 MB");
  EXPECT_EQ(VelAllegati::Testo(VelAllegato{0, "a.pdf", 2048, "application/pdf"}), "a.pdf (2 KB)");
}

// Sizes of a megabyte and more in each culture: one decimal, rounded half up, in the culture's
// digits and separator (ICU's internationalisation library is loaded at the first such size).
TEST(VelAllegati, DimensioniNellaCultura) {
  struct Caso {
    const char* lingua;
    int64_t byte;
    const char* atteso;
  } casi[] = {
      {"it", 1572864, "1,5 MB"},
      {"en", 1572864, "1.5 MB"},
      {"en", 1310720, "1.3 MB"},   // 1.25 MB exactly: half up
      {"en", int64_t{123456} * 1048576, "123456.0 MB"},  // no grouping
      {"de", 3145728, "3,0 MB"},
      {"ar", 1572864, "\u0661\u066B\u0665 MB"},  // Arabic-Indic digits and separator
      {"fa", 2621440, "\u06F2\u066B\u06F5 MB"},
  };
  for (const auto& c : casi) {
    WTranslate::Imposta(c.lingua, nullptr);
    EXPECT_EQ(VelAllegati::Dimensione(c.byte), c.atteso) << c.lingua << " " << c.byte;
  }
  WTranslate::Imposta("it", nullptr);
}

TEST(VelAllegati, AnteprimaLimitata) {
  veltest::CartellaTemporanea dir;
  const auto file = dir.Percorso() / "f.bin";
  veltest::ScriviFile(file, "12345");
  EXPECT_EQ(VelAllegati::PerAnteprima(file, 5), "12345");
  EXPECT_EQ(VelAllegati::PerAnteprima(file, 4), std::nullopt);
  EXPECT_EQ(VelAllegati::PerAnteprima(dir.Percorso() / "manca", 100), std::nullopt);
  EXPECT_EQ(VelAllegati::PerAnteprima(dir.Percorso(), 1 << 20), std::nullopt);  // a folder
  std::filesystem::permissions(file, std::filesystem::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(VelAllegati::PerAnteprima(file, 100), std::nullopt);
  }
}

}  // namespace velallegati_test
