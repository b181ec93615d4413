// Feeds in the engine without a server: free folder names, the items stored and remembered (no
// duplicates once the 2,000 remembered identities roll over), removal, and a damaged list.
#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/base/WFileAtomico.h"
#include "groupware/feed/WFeed.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

namespace velpostafeed_test {

using velpostaprova::Profilo;

// The list is written before the engine opens, so the engine finds it as at a program start. The
// text goes in as given, which lets a test pass a damaged list as well.
std::unique_ptr<VelPosta> ApriConFeed(Profilo& p, const std::string& feed) {
  std::filesystem::create_directories(p.Archivio() / ".wmail");
  WFileAtomico::ScriviTesto(p.Archivio() / ".wmail" / "notizie.json", feed);
  return p.Apri();
}

constexpr const char* kDue = R"([{"Nome": "Notizie", "Url": "https://a.esempio.test/feed", "Visti": []},
  {"Nome": "Ärger", "Url": "https://b.esempio.test/feed", "Visti": []}])";

// Items da to a, both included. The identity comes from the number alone, so overlapping ranges
// from two calls contain the same items.
WFeed Voci(int da, int a) {
  WFeed f;
  f.Titolo = "Prova";
  for (int i = da; i <= a; ++i) {
    WFeedVoce v;
    v.Id = "id" + std::to_string(i);
    v.Titolo = "Voce " + std::to_string(i);
    v.Html = "<p>corpo</p>";
    f.Voci.push_back(std::move(v));
  }
  return f;
}

// The folder is compared as the full path that CartellaFeed returns, such as "RSS/Notizie", not as
// the feed's bare name.
int InCartella(VelPosta& posta, const std::string& cartella) {
  return static_cast<int>(
      posta.Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; }).size());
}

TEST(VelPostaFeedNomi, FreeNames) {
  Profilo p;
  auto posta = ApriConFeed(p, kDue);
  // Names are trimmed, then compared with the two followed feeds, and a taken one gets " 2".
  // Slashes become hyphens, 70 characters are cut to 60, and dots or nothing become "Feed". That
  // three cases in a row give "Feed" shows that asking for a name does not reserve it.
  const std::vector<std::pair<std::string, std::string>> casi{
      {"  Notizie ", "Notizie 2"},
      {"NOTIZIE", "NOTIZIE 2"},
      {"äRGER", "äRGER 2"},  // equal ignoring case beyond ASCII
      {"..", "Feed"},
      {".", "Feed"},
      {"", "Feed"},
      {"a/b\\c", "a-b-c"},
      {std::string(70, 'x'), std::string(60, 'x')},
  };
  for (const auto& [nome, atteso] : casi) EXPECT_EQ(posta->NomeLibero(nome), atteso) << nome;
}

TEST(VelPostaFeedArticoli, StoredOnceAcrossTheRememberedLimit) {
  Profilo p;
  auto posta = ApriConFeed(p, R"([{"Nome": "Prova", "Url": "https://a.esempio.test/feed", "Visti": []}])");
  VelFeed feed = posta->FeedSeguiti().at(0);
  // A feed that lists more items than the engine remembers identities of.
  WFeed letto = Voci(1, 2100);
  // This repeats "id6". With the item without identity below, the document has 2102 entries, of
  // which 2100 are stored.
  letto.Voci.push_back(letto.Voci[5]);  // the same item twice in one document
  WFeedVoce senzaId;
  senzaId.Titolo = "senza identità";
  letto.Voci.push_back(senzaId);
  EXPECT_EQ(posta->SalvaArticoli(feed, letto), 2100);
  const std::string cartella = posta->CartellaFeed("Prova");
  EXPECT_EQ(InCartella(*posta, cartella), 2100);
  VelFeed salvato = posta->FeedSeguiti().at(0);
  // The oldest identities go first: 2100 less 2000 drops "id1" to "id100", so the list starts at
  // "id101". The repeated "id6" is not added again at the end, where "id2100" stays last.
  ASSERT_EQ(salvato.Visti.size(), 2000u);
  EXPECT_EQ(salvato.Visti.front(), "id101");
  EXPECT_EQ(salvato.Visti.back(), "id2100");
  // The list on disk must match the one in memory, or the next start would work from other
  // identities.
  EXPECT_EQ(VelListeMotore::CaricaFeed(posta->FileFeed()).at(0), salvato);
  // The next refresh finds the same document: the 100 forgotten identities are still in the folder.
  EXPECT_EQ(posta->SalvaArticoli(salvato, letto), 0);
  EXPECT_EQ(InCartella(*posta, cartella), 2100);
  // New items are stored, each once.
  VelFeed terzo = posta->FeedSeguiti().at(0);
  // Of these 61 items, 2050 to 2100 are already stored, so only 2101 to 2110 count as new.
  EXPECT_EQ(posta->SalvaArticoli(terzo, Voci(2050, 2110)), 10);
  EXPECT_EQ(InCartella(*posta, cartella), 2110);
  EXPECT_EQ(posta->FeedSeguiti().at(0).Visti.back(), "id2110");
  // A message's identifier comes from the item's identity.
  auto r = posta->Archivio().Tabella().Dove([&](const WMailRecord& x) { return x.Oggetto == "Voce 7"; });
  // Subjects are compared whole, so "Voce 70" does not match. Item 7 is among the forgotten
  // identities, and one record shows that the second pass did not store it again.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].MessageId, WFeed::MessageIdDi("id7"));
  EXPECT_EQ(r[0].Flag, WMailFlags::Nessuno);
}

TEST(VelPostaFeedArticoli, NothingForARemovedFeedOrItemsWithoutIdentity) {
  Profilo p;
  auto posta = ApriConFeed(p, kDue);
  // A copy taken before the removal, used further down as a refresh still under way would hold it.
  VelFeed notizie = posta->FeedSeguiti().at(0);
  WFeed senza = Voci(1, 3);
  for (auto& v : senza.Voci) v.Id.clear();
  EXPECT_EQ(posta->SalvaArticoli(notizie, senza), 0);
  EXPECT_TRUE(posta->FeedSeguiti().at(0).Visti.empty());
  // Stored directly through the archive, because SalvaArticoli has just refused these items and
  // the folder would otherwise have no message when the feed is removed.
  posta->Archivio().Salva("RSS", {"Notizie"}, WFeed::Eml(senza, senza.Voci[0], "Notizie"), 0, WMailFlags::Nessuno,
                          true);
  EXPECT_EQ(posta->FeedDi(posta->CartellaFeed("Notizie")).value_or(VelFeed{}).Url, "https://a.esempio.test/feed");
  // The name is matched ignoring case, and the other feed stays.
  EXPECT_EQ(posta->TogliFeed("NOTIZIE"), 1);
  ASSERT_EQ(posta->FeedSeguiti().size(), 1u);
  EXPECT_EQ(posta->FeedSeguiti()[0].Nome, "Ärger");
  // A check that ends after its feed was removed stores nothing and brings nothing back.
  EXPECT_EQ(posta->SalvaArticoli(notizie, Voci(1, 3)), 0);
  EXPECT_EQ(posta->FeedSeguiti().size(), 1u);
  EXPECT_EQ(posta->FeedDi("RSS/Notizie"), std::nullopt);
}

TEST(VelPostaFeedFile, DamagedListAndRemovedArchive) {
  {
    Profilo p;
    // Capture starts before the engine opens, so a line logged while the list is loading is not
    // missed.
    velprova::RegistroCatturato log;
    // A number where the name should be text makes the whole list unreadable: the engine starts
    // with no feeds, and a refresh has nothing to do.
    auto posta = ApriConFeed(p, "[{\"Nome\": 3}]");
    EXPECT_TRUE(posta->FeedSeguiti().empty());
    EXPECT_TRUE(log.Attendi("notizie.json illeggibile: si riparte vuoti ("));
    EXPECT_EQ(posta->AggiornaNotizieAsync(true, {}), 0);
  }
  Profilo p;
  auto posta = ApriConFeed(p, kDue);
  (void)posta->CartellaFeed("Notizie");
  // Feed folders live under "RSS", so removing that archive also ends the following of both feeds.
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync("RSS", {}), 0);
  EXPECT_TRUE(posta->FeedSeguiti().empty());
  // The file stays in place with an empty array, so the removed feeds do not return at the next
  // start.
  EXPECT_EQ(*WFileAtomico::LeggiByte(posta->FileFeed()), "[]");
}

TEST(VelPostaFeedIndirizzi, AddressesThatAreNoWebAddress) {
  Profilo p;
  auto posta = p.Apri();
  // Other schemes, an address without a host and plain blanks all get the same message, and none
  // of them enters the list.
  for (const char* indirizzo : {"ftp://esempio.test/feed", "mailto:a@b", "https://", "  "}) {
    const VelEsitoFeed e = posta->AggiungiFeedAsync(indirizzo, {});
    EXPECT_EQ(e, (VelEsitoFeed{std::nullopt, Testi::FeedIndirizzoNonValido(), 0})) << indirizzo;
  }
  EXPECT_TRUE(posta->FeedSeguiti().empty());
}

}  // namespace velpostafeed_test
