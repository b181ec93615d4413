// The record of which mailbox fills an address's folder tree, on a local archive of its own: a
// reader that comes back takes up its own tree set aside (also after a run stopped between the two
// renames), never a tree that is not its own or not as it left it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelLettoreRadice.h"
#include "foundation/base/WFileAtomico.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace vellettoreradicesolo_test {

namespace fs = std::filesystem;
using Elenco = std::vector<std::shared_ptr<const VelAccount>>;

const char* const kIo = "io@esempio.test";

std::shared_ptr<const VelAccount> Account(const std::string& id, const std::string& nome, const std::string& server,
                                          bool attivo, const std::string& indirizzo = kIo) {
  VelAccount a = velpostaprova::NuovoAccount(indirizzo, server);
  a.Id = id;
  a.Nome = nome;
  a.Attivo = attivo;
  return std::make_shared<const VelAccount>(a);
}

struct Banco {
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};

  void Salva(const std::string& indirizzo, const std::string& oggetto) {
    archivio.Salva(indirizzo, {"INBOX"},
                   "From: a@esempio.test\r\nSubject: " + oggetto + "\r\nMessage-ID: <" + oggetto +
                       "@esempio.test>\r\n\r\nx\r\n",
                   1, WMailFlags::Nessuno, false);
  }
  // Top folder -> subjects of its INBOX.
  std::map<std::string, std::vector<std::string>> Alberi() {
    std::map<std::string, std::vector<std::string>> r;
    for (const auto& x : archivio.Tabella().Dove([](const WMailRecord& x) { return x.Cartella.ends_with("/INBOX"); }))
      r[WFolderName::FromFs(x.Cartella.substr(0, x.Cartella.find('/')))].push_back(x.Oggetto);
    return r;
  }
  fs::path Dati() const { return archivio.Radice() / WMailStore::CartellaDati; }
};

using Alberi = std::map<std::string, std::vector<std::string>>;

TEST(VelLettoreRadice, IlLettoreCheTornaRiprendeLaSuaCartellaAncheDopoUnaCorsaInterrotta) {
  Banco b;
  const auto lavoro = Account("lavoro", "Lavoro", "imap.vecchio.test", true);
  const auto lavoroSpento = Account("lavoro", "Lavoro", "imap.vecchio.test", false);
  const auto casa = Account("casa", "Casa", "imap.nuovo.test", true);
  EXPECT_FALSE(VelLettoreRadice::Allinea(b.archivio, {lavoro, casa}));
  b.Salva(kIo, "del vecchio");
  EXPECT_TRUE(VelLettoreRadice::Allinea(b.archivio, {lavoroSpento, casa}));
  b.Salva(kIo, "del nuovo");
  EXPECT_EQ(b.Alberi(), (Alberi{{kIo, {"del nuovo"}}, {std::string(kIo) + " (Lavoro)", {"del vecchio"}}}));

  // Back: the other tree aside, its own in its place; nothing changes on a second look.
  EXPECT_TRUE(VelLettoreRadice::Allinea(b.archivio, {lavoro, casa}));
  EXPECT_EQ(b.Alberi(), (Alberi{{kIo, {"del vecchio"}}, {std::string(kIo) + " (Casa)", {"del nuovo"}}}));
  EXPECT_FALSE(VelLettoreRadice::Allinea(b.archivio, {lavoro, casa}));

  // A run stopped once the reader was recorded and the other tree set aside, before its own came
  // back: the next look brings it back.
  const fs::path radice = b.archivio.PercorsoAssoluto(b.archivio.Cartella(kIo));
  EXPECT_TRUE(VelLettoreRadice::Allinea(b.archivio, {lavoroSpento, casa}));
  EXPECT_EQ(b.Alberi(), (Alberi{{kIo, {"del nuovo"}}, {std::string(kIo) + " (Lavoro)", {"del vecchio"}}}));
  b.archivio.RinominaCartella(b.archivio.Cartella(kIo), std::string(kIo) + " (Casa)");
  WFileAtomico::ScriviTesto(b.Dati() / ("lettore-" + WFolderName::ToFs(kIo)),
                            VelElencoAccount::Casella(*lavoro) + VelElencoAccount::NomeMostrato(*lavoro) + "\n");
  ASSERT_FALSE(fs::exists(radice));
  EXPECT_TRUE(VelLettoreRadice::Allinea(b.archivio, {lavoro, casa}));
  EXPECT_EQ(b.Alberi(), (Alberi{{kIo, {"del vecchio"}}, {std::string(kIo) + " (Casa)", {"del nuovo"}}}));
}

TEST(VelLettoreRadice, MaiLaCartellaDiUnAltroIndirizzoNeUnaCambiata) {
  Banco b;
  const auto lavoro = Account("lavoro", "Lavoro", "imap.vecchio.test", true);
  const auto lavoroSpento = Account("lavoro", "Lavoro", "imap.vecchio.test", false);
  const auto casa = Account("casa", "Casa", "imap.nuovo.test", true);
  // Another address whose tree the same mailbox once filled (an alias on that server), switched
  // off: its tree is its own, never the one that comes back here.
  const auto altro = Account("altro", "Altro", "imap.nuovo.test", false, "altro@esempio.test");
  WFileAtomico::ScriviTesto(b.Dati() / ("lettore-" + WFolderName::ToFs("altro@esempio.test")),
                            VelElencoAccount::Casella(*casa) + "Casa\n");
  b.Salva("altro@esempio.test", "dell'altro");

  VelLettoreRadice::Allinea(b.archivio, {lavoro, casa, altro});
  b.Salva(kIo, "del vecchio");
  b.Salva(kIo, "e ancora");
  VelLettoreRadice::Allinea(b.archivio, {lavoroSpento, casa, altro});
  EXPECT_EQ(b.Alberi(), (Alberi{{"altro@esempio.test", {"dell'altro"}},
                                {std::string(kIo) + " (Lavoro)", {"del vecchio", "e ancora"}}}));
  b.Salva(kIo, "del nuovo");
  // The tree set aside, changed meanwhile (one message gone): it stays apart, and the reader that
  // comes back starts a tree of its own.
  const auto via = b.archivio.Tabella().Dove([](const WMailRecord& r) { return r.Oggetto == "e ancora"; });
  ASSERT_EQ(via.size(), 1u);
  b.archivio.RimuoviMail(via[0].Id);
  VelLettoreRadice::Allinea(b.archivio, {lavoro, casa, altro});
  EXPECT_EQ(b.Alberi(), (Alberi{{"altro@esempio.test", {"dell'altro"}},
                                {std::string(kIo) + " (Lavoro)", {"del vecchio"}},
                                {std::string(kIo) + " (Casa)", {"del nuovo"}}}));
}

}  // namespace vellettoreradicesolo_test
