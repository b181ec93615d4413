#include "mail/archive/WFolderName.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "tests/support/VelTest.h"

namespace {

struct CasoToFs {
  const char* nome;
  const char* atteso;
};

TEST(WFolderName, ToFsEscapesPerUtf16Unit) {
  const CasoToFs casi[] = {
      {"Posta in arrivo", "Posta in arrivo"},
      {"A/B", "A%2FB"},
      {"50%", "50%25"},
      {"a\tb", "a%09b"},
      {"x\x7Fy", "x%7Fy"},
      {"<>:\"\\|?*", "%3C%3E%3A%22%5C%7C%3F%2A"},
      {"nul", "%6Eul"},
      {"con", "%63on"},
      {"Aux.old", "%41ux.old"},
      {"Lpt9.txt", "%4Cpt9.txt"},
      {"lpt0", "lpt0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"x ", "x%20"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"Varie. ", "Varie%2E%20"},
      {".Trash", ".Trash"},
      {".wmail", "%2Ewmail"},  // the store's data folder
      {".WMail", "%2EWMail"},
      {".wmail.", ".wmail%2E"},
      {".wmailx", ".wmailx"},
      {"wmail", "wmail"},
      {"Caff\xC3\xA8", "Caff\xC3\xA8"},               // è passes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // a surrogate pair passes
      {"nul. ", "nul%2E%20"},  // the escaped tail hides the dot: no device name left
  };
  for (const auto& c : casi) EXPECT_EQ(WFolderName::ToFs(c.nome), c.atteso) << c.nome;
}

TEST(WFolderName, ToFsRefusesEmptyName) {
  try {
    WFolderName::ToFs("");
    FAIL();
  } catch (const WArgomentoNonValido& e) {
    EXPECT_EQ(e.Messaggio(), "nome di cartella vuoto");
  }
}

TEST(WFolderName, FromFsDecodesAndDropsClashSuffix) {
  const CasoToFs casi[] = {
      {"A%2FB%!3", "A/B"},        {"Lavoro%!2", "Lavoro"},     {"Lavoro%!", "Lavoro%!"},
      {"Lavoro%!2a", "Lavoro%!2a"}, {"%C3%A8", "\xC3\xA8"},    {"%c3%a8", "\xC3\xA8"},
      {"100%", "100%"},           {"%zz", "%zz"},             {"%C3", "\xEF\xBF\xBD"},
      {"%6Eul", "nul"},
  };
  for (const auto& c : casi) EXPECT_EQ(WFolderName::FromFs(c.nome), c.atteso) << c.nome;
}

// A name that is not UTF-8 becomes one that is; one that is stays as it is.
TEST(WFolderName, InUtf8KeepsSequencesAndReadsOtherBytesAsWindows1252) {
  const CasoToFs casi[] = {
      {"Caf\xE9", "Caf\xC3\xA9"},
      {"\x80uro", "\xE2\x82\xACuro"},
      {"\x81\x8D\x8F\x90\x9D", "%81%8D%8F%90%9D"},
      {"\x9F", "\xC5\xB8"},
      {"\xC3\xA8\xFF", "\xC3\xA8\xC3\xBF"},
      {"\xC3", "\xC3\x83"},                    // a sequence cut short
      {"\xE2\x82", "\xC3\xA2\xE2\x80\x9A"},     // likewise
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},          // an overlong slash
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate
      {"Posta in arrivo", "Posta in arrivo"},
      {"\xF0\x9F\x93\xA7 A%2FB%!2", "\xF0\x9F\x93\xA7 A%2FB%!2"},
  };
  for (const auto& c : casi) EXPECT_EQ(WFolderName::InUtf8(c.nome), c.atteso) << c.nome;
}

TEST(WFolderName, FromFsReversesToFs) {
  const char* nomi[] = {"Posta in arrivo", "A/B", "50%", "nul", "Aux.old", "x ", "...", "a\tb\x01",
                        "Caff\xC3\xA8", "\xF0\x9F\x98\x80 ok", "%!2", "Lavoro%!7", ".wmail"};
  for (const char* n : nomi) {
    EXPECT_EQ(WFolderName::FromFs(WFolderName::ToFs(n)), n) << n;
    EXPECT_EQ(WFolderName::FromFs(WFolderName::ToFs(n) + "%!12"), n) << n;
  }
}

TEST(WFolderName, OriginalNameFile) {
  veltest::CartellaTemporanea tmp;
  EXPECT_EQ(WFolderName::LeggiOriginale(tmp.Percorso()), std::nullopt);
  veltest::ScriviFile(tmp / ".wmailfolder", "Clienti\r\n");
  EXPECT_EQ(WFolderName::LeggiOriginale(tmp.Percorso()), "Clienti");
  // Written byte for byte: UTF-8, no byte-order mark, no line end.
  WFolderName::ScriviOriginale(tmp.Percorso(), "Cartella/\xC3\xA8 ");
  EXPECT_EQ(veltest::LeggiFile(tmp / ".wmailfolder"), "Cartella/\xC3\xA8 ");
  EXPECT_EQ(WFolderName::LeggiOriginale(tmp.Percorso()), "Cartella/\xC3\xA8 ");
}

}  // namespace

// A server folder name of any length fits one directory name: long escaped forms are cut between
// whole escapes and characters and end in a hash of the whole name, so two long names that differ
// only at their end get two directories.
TEST(WFolderName, LongNamesAreBoundedAndDistinct) {
  std::string accenti;
  for (int i = 0; i < 150; ++i) accenti += "\xC3\xA8";  // è
  std::string emoji;
  for (int i = 0; i < 70; ++i) emoji += "\xF0\x9F\x93\xAC";
  const std::vector<std::string> nomi = {std::string(300, 'a'), std::string(299, 'a') + "b",
                                         std::string(150, '%'), accenti, emoji, std::string(200, 'c')};
  std::set<std::string> visti;
  for (const auto& n : nomi) {
    SCOPED_TRACE(n.substr(0, 20));
    const std::string fs = WFolderName::ToFs(n);
    EXPECT_LE(fs.size(), 200u);
    EXPECT_TRUE(visti.insert(fs).second);
    // Valid UTF-8, no cut escape, and the readable form is a prefix of the name.
    EXPECT_EQ(WUtf16::Ripulisci(fs), fs);
    const std::string leggibile = WFolderName::FromFs(fs);
    EXPECT_EQ(n.rfind(leggibile, 0), 0u) << leggibile;
    EXPECT_FALSE(leggibile.empty());
    EXPECT_EQ(WFolderName::ToFs(n), fs);
  }
  EXPECT_EQ(WFolderName::ToFs(std::string(200, 'c')), std::string(200, 'c'));
  EXPECT_EQ(WFolderName::FromFs(WFolderName::ToFs(std::string(300, 'a')) + "%!2").size(), 180u);
}
