// Something other than a plain file in the place of one of the archive's own files (another program
// made a folder there, a pipe, a link to a device): the archive never blocks on it, never reads it
// without end, never writes into it as if the bytes were kept, and loses no message.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/base/WErrore.h"
#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

std::string Lettera(const std::string& oggetto) {
  return "From: Mario Rossi <mario@example.com>\r\nTo: anna@example.com\r\nSubject: " + oggetto +
         "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + oggetto + "@example.com>\r\n\r\ncorpo\r\n";
}

enum class Intruso { Cartella, Zero, Tubo };

// What the archive does with the intruder in the file's place.
enum class Esito {
  Ricostruisce,    // opens, keeps working, and puts a plain file back in the place
  SalvaRifiutato,  // opens, keeps what it has, and refuses new messages with an error
  StatoIgnorato,   // opens; reconciliations read every folder and still work
  AzioniRifiutate, // opens; queuing or reading offline actions fails with an error
  NonSiApre,       // the archive does not open, with an error naming the file
};

struct Caso {
  const char* nome;
  const char* file;  // under ".wmail"
  Intruso intruso;
  Esito esito;
};

void Metti(const fs::path& p, Intruso intruso) {
  fs::remove(p);
  switch (intruso) {
    case Intruso::Cartella:
      fs::create_directory(p);
      break;
    case Intruso::Zero:
      fs::create_symlink("/dev/zero", p);
      break;
    case Intruso::Tubo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
      break;
  }
}

class WMailStoreEstranei : public ::testing::TestWithParam<Caso> {};

TEST_P(WMailStoreEstranei, NiBloccaNePerdeNulla) {
  const Caso& c = GetParam();
  veltest::CartellaTemporanea tmp;
  const fs::path radice = tmp / "archivio";
  int32_t primo = 0;
  {
    WMailStore s(radice);
    primo = s.Salva("Locale", {"Posta in arrivo"}, Lettera("primo"), 0, WMailFlags::Letto, false, {}).Id;
    s.Azioni().Aggiungi(WMailAzione{WMailTipoAzione::AggiungiFlag, "Locale/Posta in arrivo", 7, WMailFlags::Letto,
                                    std::nullopt, primo});
    (void)s.Riconcilia();
  }
  const fs::path file = radice / ".wmail" / c.file;
  ASSERT_TRUE(fs::exists(file) || c.esito == Esito::StatoIgnorato) << file;
  Metti(file, c.intruso);

  if (c.esito == Esito::NonSiApre) {
    try {
      WMailStore s(radice);
      ADD_FAILURE() << "the archive opened over " << c.file;
    } catch (const WErrore& e) {
      EXPECT_NE(std::string(e.what()).find(fs::path(c.file).filename().string()), std::string::npos) << e.what();
    }
    // Nothing of the archive was touched: with the file back, every message is there again.
    fs::remove(file);
    WMailStore s(radice);
    EXPECT_EQ(s.Riconcilia().Aggiunti, c.file == std::string("tabella.log") ? 1 : 0);
    EXPECT_EQ(s.Tabella().Conteggio(), 1u);
    return;
  }

  WMailStore s(radice);
  ASSERT_TRUE(s.Tabella().Trova(primo)) << "the first message's record";
  EXPECT_EQ(s.Tabella().Trova(primo)->Flag, WMailFlags::Letto);
  switch (c.esito) {
    case Esito::Ricostruisce: {
      const WMailRecord r = s.Salva("Locale", {"Posta in arrivo"}, Lettera("secondo"), 0, WMailFlags::Nessuno, false, {});
      EXPECT_GT(r.Id, primo);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
      break;
    }
    case Esito::SalvaRifiutato:
      EXPECT_THROW(s.Salva("Locale", {"Posta in arrivo"}, Lettera("secondo"), 0, WMailFlags::Nessuno, false, {}),
                   WErrore);
      EXPECT_EQ(s.Tabella().Conteggio(), 1u);
      break;
    case Esito::StatoIgnorato: {
      veltest::ScriviFile(radice / "Locale/Posta in arrivo/nota.eml", Lettera("a mano"));
      // The start-up's quick pass, which reads the folders' stamps, and then a full one.
      const WRiconciliazione r = s.Riconcilia(true);
      EXPECT_EQ(r.Aggiunti, 1) << r.ToString();
      EXPECT_EQ(r.Rimossi, 0) << r.ToString();
      EXPECT_EQ(s.Riconcilia(true).Totale(), 0);
      EXPECT_EQ(s.Riconcilia().Totale(), 0);
      EXPECT_EQ(s.Tabella().Conteggio(), 2u);
      break;
    }
    case Esito::AzioniRifiutate:
      EXPECT_THROW(s.Azioni().Aggiungi(WMailAzione{WMailTipoAzione::TogliFlag, "Locale/Posta in arrivo", 7,
                                                   WMailFlags::Letto, std::nullopt, primo}),
                   WErrore);
      EXPECT_THROW((void)s.Azioni().Tutte(), WErrore);
      break;
    case Esito::NonSiApre:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AlPostoDeiFile, WMailStoreEstranei,
    ::testing::Values(Caso{"ContatoreZero", "next.id", Intruso::Zero, Esito::Ricostruisce},
                      Caso{"ContatoreTubo", "next.id", Intruso::Tubo, Esito::Ricostruisce},
                      Caso{"ContatoreCartella", "next.id", Intruso::Cartella, Esito::SalvaRifiutato},
                      Caso{"StatoZero", "cartelle.stato", Intruso::Zero, Esito::StatoIgnorato},
                      Caso{"StatoTubo", "cartelle.stato", Intruso::Tubo, Esito::StatoIgnorato},
                      Caso{"StatoCartella", "cartelle.stato", Intruso::Cartella, Esito::StatoIgnorato},
                      Caso{"AzioniZero", "azioni.log", Intruso::Zero, Esito::AzioniRifiutate},
                      Caso{"AzioniTubo", "azioni.log", Intruso::Tubo, Esito::AzioniRifiutate},
                      Caso{"AzioniCartella", "azioni.log", Intruso::Cartella, Esito::AzioniRifiutate},
                      Caso{"TabellaZero", "tabella.log", Intruso::Zero, Esito::NonSiApre},
                      Caso{"TabellaTubo", "tabella.log", Intruso::Tubo, Esito::NonSiApre},
                      Caso{"TabellaCartella", "tabella.log", Intruso::Cartella, Esito::NonSiApre},
                      Caso{"IndiceZero", "indice/diretto.log", Intruso::Zero, Esito::NonSiApre},
                      Caso{"DizionarioTubo", "indice/termini.log", Intruso::Tubo, Esito::SalvaRifiutato}),
    [](const ::testing::TestParamInfo<Caso>& i) { return std::string(i.param.nome); });

}  // namespace
