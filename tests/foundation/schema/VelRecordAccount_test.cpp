// "accounts.json": the stored form of the mail accounts, its defaults, the keys that are never
// stored, and the ".bak" copy of a damaged file.

#include "foundation/schema/VelRecordAccount.h"

#include <gtest/gtest.h>


#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {

// Checks the JSON text of a mail account list in both directions against a golden file, then the
// file layer above it. Attesi() builds in memory the accounts that the golden text must hold, so a
// changed value has to be changed in both places. VelJson turns lists into text and back, while
// VelAccounts::Carica and Salva add paths, log lines and backup copies. Tests that touch the disk
// work in a temporary folder of their own.
std::string Golden() { return veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/accounts.json")); }

// The first account leaves the IMAP port, security and sign-in kind at their constructor values
// and the second sets them to others, so the golden file shows both default and changed values.
std::vector<VelAccount> Attesi() {
  VelAccount a;
  a.Id = "0123456789abcdef0123456789abcdef";
  a.Nome = "Mario Rossi";
  a.Indirizzo = "mario@esempio.it";
  a.ServerImap = "imap.esempio.it";
  a.Utente = "mario";
  a.CertificatiAccettati.Imposta("imap.esempio.it", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
  a.CertificatiAccettati.Imposta("IMAP.esempio.it", "60303AE22B998861BCE3B28F33EEC1BE758A213C86C93C076DBE9F558C11C752");
  a.ServerSmtp = "smtp.esempio.it";
  a.PortaSmtp = 587;
  a.SicurezzaSmtp = WImapSicurezza::StartTls;
  a.CartelleSpeciali.Imposta("\\Sent", "Posta inviata");
  a.CartelleSpeciali.Imposta("\\Trash", "Cestino");
  VelAccount b;
  b.Id = "fedcba9876543210fedcba9876543210";
  b.Nome = "Citt\u00E0 & d'Italia";
  b.Indirizzo = "posta@citta.example";
  b.ServerImap = "pop.citta.example";
  b.PortaImap = 995;
  b.Sicurezza = WImapSicurezza::Nessuna;
  b.Utente = "posta";
  b.Autenticazione = VelAutenticazione::Microsoft;
  b.Attivo = false;
  b.EtichetteSuGmail = true;
  b.Protocollo = VelProtocollo::Pop3;
  b.LasciaSulServer = false;
  b.GiorniSulServer = 14;
  b.UtenteSmtp = "posta-smtp";
  // An empty string, which is a value; the first account leaves this optional unset, and the two
  // must not be mixed up on reading.
  b.FirmaPropria = "";
  return {a, b};
}

bool IdCasuale(const std::string& id, size_t cifre) { return velprova::Esadecimale(id, cifre); }

}  // namespace

TEST(VelRecordAccount, GoldenScrittoELetto) {
  // Writing and reading are each compared with the fixed text, because a round trip alone would
  // pass if both sides shared the same mistake.
  EXPECT_EQ(VelJson::Scrivi(Attesi()), Golden());
  auto letti = VelJson::Leggi<std::vector<VelAccount>>(Golden());
  ASSERT_TRUE(letti);
  EXPECT_EQ(*letti, Attesi());
  // Two host names that differ only in case are two entries, in file order.
  ASSERT_EQ((*letti)[0].CertificatiAccettati.size(), 2u);
  EXPECT_EQ((*letti)[0].CertificatiAccettati.begin()->first, "imap.esempio.it");
}

TEST(VelRecordAccount, ChiaviMancantiDannoIValoriDelCostruttore) {
  auto letti = VelJson::Leggi<std::vector<VelAccount>>(R"([{}, {"Nome": "x"}])");
  ASSERT_TRUE(letti);
  ASSERT_EQ(letti->size(), 2u);
  const VelAccount& a = (*letti)[0];
  EXPECT_TRUE(IdCasuale(a.Id, 32)) << a.Id;
  EXPECT_NE(a.Id, (*letti)[1].Id);
  EXPECT_EQ(a.PortaImap, 993);
  EXPECT_EQ(a.PortaSmtp, 465);
  EXPECT_TRUE(a.Attivo);
  EXPECT_TRUE(a.LasciaSulServer);
  EXPECT_FALSE(a.EtichetteSuGmail);
  EXPECT_EQ(a.Sicurezza, WImapSicurezza::Tls);
  EXPECT_EQ(a.Autenticazione, VelAutenticazione::Password);
  EXPECT_EQ(a.Protocollo, VelProtocollo::Imap);
  EXPECT_FALSE(a.FirmaPropria.has_value());
  EXPECT_TRUE(a.CertificatiAccettati.empty());
  // A new id is kept once the list is saved.
  veltest::CartellaTemporanea dir;
  VelAccounts::Salva(dir / "accounts.json", *letti);
  EXPECT_EQ(VelAccounts::Carica(dir / "accounts.json")[0].Id, a.Id);
}

TEST(VelRecordAccount, ChiaviMaiSalvateNonSiScrivonoNeSiLeggono) {
  // The computed keys carry values that differ from what the methods return, so a reader that used
  // them would be noticed: Remoto is true here, yet Pop3 gives false.
  auto letti = VelJson::Leggi<std::vector<VelAccount>>(
      R"([{"Id": "abc", "Nome": "", "Indirizzo": "a@b.it", "Protocollo": 1, "Remoto": true,
           "Descrizione": "altro", "ChiaveSegreto": "account-zzz", "IndiceSicurezza": 2,
           "CartellaArchivio": "x", "FirmaPropria": ""}])");
  ASSERT_TRUE(letti);
  const VelAccount& a = (*letti)[0];
  EXPECT_EQ(a.Protocollo, VelProtocollo::Pop3);
  EXPECT_FALSE(a.Remoto());
  EXPECT_EQ(a.Descrizione(), "a@b.it");
  EXPECT_EQ(a.ChiaveSegreto(), "account-abc");
  EXPECT_EQ(a.ChiaveSegretoSmtp(), "account-abc-smtp");
  EXPECT_EQ(a.IndiceSicurezza(), 0);
  EXPECT_EQ(a.CartellaArchivio(), "a@b.it");
  ASSERT_TRUE(a.FirmaPropria.has_value());
  EXPECT_EQ(*a.FirmaPropria, "");
  const std::string scritto = VelJson::Scrivi(*letti);
  for (const char* k : {"Remoto", "Descrizione", "ChiaveSegreto", "IndiceSicurezza", "CartellaArchivio"})
    EXPECT_EQ(scritto.find(std::string("\"") + k + "\""), std::string::npos) << k;
  // The number is rewritten as the member's name.
  EXPECT_NE(scritto.find("\"Protocollo\": \"Pop3\""), std::string::npos);
  VelAccount g = a;
  g.Nome = "Mario";
  g.Protocollo = VelProtocollo::Jmap;
  EXPECT_TRUE(g.Remoto());
  EXPECT_EQ(g.Descrizione(), "Mario <a@b.it>");
}

TEST(VelRecordAccount, FileSalvatoERiletto) {
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "config" / "accounts.json";
  // Neither the file nor its folder exists yet: loading gives an empty list, and saving has to
  // create "config" itself.
  EXPECT_TRUE(VelAccounts::Carica(p).empty());
  VelAccounts::Salva(p, Attesi());
  EXPECT_EQ(veltest::LeggiFile(p), Golden());
  EXPECT_EQ(VelAccounts::Carica(p), Attesi());
}

TEST(VelRecordAccount, FileDanneggiatoCopiatoInBak) {
  const std::string valido = R"([{"Id": "a"}])";
  // The first text has a string where PortaImap is a number, the second is a list that reads well.
  // Each case carries its bytes and a flag for whether they count as damaged.
  for (const auto& c : velprova::CasiDanneggiati(R"([{"PortaImap": "993"}])", valido)) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    const fs::path p = dir / "accounts.json";
    veltest::ScriviFile(p, c.byte);
    velprova::RegistroCatturato log;
    auto letti = VelAccounts::Carica(p);
    const auto righe = log.Righe();
    if (c.danneggiato) {
      ASSERT_EQ(righe.size(), 1u);
      EXPECT_NE(righe[0].find("accounts.json illeggibile: si riparte vuoti"), std::string::npos) << righe[0];
      EXPECT_NE(righe[0].find("copia in accounts.json.bak"), std::string::npos) << righe[0];
    } else {
      EXPECT_TRUE(righe.empty());
    }
    EXPECT_EQ(veltest::LeggiFile(p), c.byte);  // the file itself is left alone
    if (c.danneggiato) {
      EXPECT_TRUE(letti.empty());
      ASSERT_TRUE(fs::exists(dir / "accounts.json.bak"));
      EXPECT_EQ(veltest::LeggiFile(dir / "accounts.json.bak"), c.byte);
    } else {
      EXPECT_FALSE(fs::exists(dir / "accounts.json.bak"));
      // Undamaged bytes that hold null give an empty list without a log line or copy; the others
      // give the one account "a".
      if (c.byte.find("null") == std::string::npos) {
        ASSERT_EQ(letti.size(), 1u);
        EXPECT_EQ(letti[0].Id, "a");
      } else {
        EXPECT_TRUE(letti.empty());
      }
    }
  }
  // An older copy is kept: the new one is numbered; the same bytes again make no new copy.
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "accounts.json.bak", "vecchio");
  veltest::ScriviFile(dir / "accounts.json", "[1]");
  // "[1]" is valid JSON, but a number is no account, so the load counts as damaged. The first load
  // finds "vecchio" in .bak and writes .bak.1; the second finds its own bytes there and adds
  // nothing.
  EXPECT_TRUE(VelAccounts::Carica(dir / "accounts.json").empty());
  EXPECT_TRUE(VelAccounts::Carica(dir / "accounts.json").empty());
  EXPECT_EQ(veltest::LeggiFile(dir / "accounts.json.bak"), "vecchio");
  EXPECT_EQ(veltest::LeggiFile(dir / "accounts.json.bak.1"), "[1]");
  EXPECT_FALSE(fs::exists(dir / "accounts.json.bak.2"));
}

// A file that exists but cannot be read is neither copied nor replaced: the next save fails until a
// load reads it.
TEST(VelRecordAccount, FileNonLeggibileNonVieneSostituito) {
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "accounts.json";
  fs::create_directory(p);  // exists, and reading it fails (EISDIR) whatever the user's rights
  velprova::RegistroCatturato log;
  EXPECT_TRUE(VelAccounts::Carica(p).empty());
  const auto righe = log.Righe();
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_NE(righe[0].find("nessuna copia: il file non sarà sostituito"), std::string::npos) << righe[0];
  EXPECT_THROW(VelAccounts::Salva(p, Attesi()), WErrore);
  EXPECT_TRUE(fs::is_directory(p));
  // Once it is gone (or read), saving works again.
  fs::remove(p);
  VelAccounts::Salva(p, Attesi());
  EXPECT_EQ(VelAccounts::Carica(p), Attesi());
}
