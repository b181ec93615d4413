// Contacts: the merge into "contatti.json", the ranked address pool with its weights, and the
// suggestions for typed text.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace velpostarubrica_test {

namespace fs = std::filesystem;
// Runs the engine's contacts against a throwaway profile: messages are saved straight into its
// mail store, contacts are merged through the engine, and both feed the pool that the suggestions
// search. Each test builds its own bench with one account and a clock that moves only when the
// test advances it. Order matters once a pool has been built: mail saved later stays unseen until
// that pool expires, while a change of the contacts shows at the next query.
const std::string kIo = "io@esempio.test";

int64_t Ticks(int giorno, int ora) { return WTempo::Ticks({2026, 12, giorno, ora}); }
// The weekday is always "Thu", so the expected dates rest on the day number alone. The hour is
// padded to two digits: day 5, hour 8 gives "5 Dec 2026 08:00:00".
std::string Data(int giorno, int ora) {
  return "Thu, " + std::to_string(giorno) + " Dec 2026 " + (ora < 10 ? "0" : "") + std::to_string(ora) +
         ":00:00 +0000";
}

struct Banco {
  // Declared before the engine, so it is destroyed after it. A test can also reset the engine and
  // open a second one on the same profile.
  velpostaprova::Profilo profilo;
  // Later than every message the tests save; the newest are dated 17 December at 11:00.
  std::shared_ptr<WOrologioFinto> orologio = std::make_shared<WOrologioFinto>(Ticks(17, 12));
  std::unique_ptr<VelPosta> posta;
  std::string radice;

  Banco() {
    VelPosta::Opzioni o;
    o.Orologio = orologio;
    posta = profilo.Apri(o);
    EXPECT_EQ(posta->ImportaAccount({velpostaprova::NuovoAccount(kIo)}), 1);
    radice = posta->Archivio().Cartella(WFolderName::ToFs(kIo));
  }
  void Ricevuta(const std::string& da, int giorno, int ora) {
    // The Date header is the only place the day and hour go in, so the pool's last date for an
    // address has to come from it.
    std::string m = "From: " + da + "\r\nTo: " + kIo + "\r\nSubject: s\r\nDate: " + Data(giorno, ora) + "\r\n\r\nx\r\n";
    (void)posta->Archivio().Salva(WFolderName::ToFs(kIo), {"INBOX"}, m, 0, WMailFlags::Nessuno, false);
  }
  // The extra headers are spliced in as they are, so each must be a whole line ending in CRLF.
  // This lets a test choose freely among To, Cc and Bcc.
  void Inviata(const std::string& intestazioni, int giorno, int ora) {
    std::string m = "From: " + kIo + "\r\n" + intestazioni + "Subject: s\r\nDate: " + Data(giorno, ora) + "\r\n\r\nx\r\n";
    (void)posta->Archivio().Salva(WFolderName::ToFs(kIo), {"Posta inviata"}, m, 0, WMailFlags::Letto, false);
  }
  // Keeps the order of the suggestions, so comparing the result checks the ranking as well as the
  // matches.
  std::vector<std::string> Email(std::string_view testo, int quanti = 20) {
    std::vector<std::string> r;
    for (const auto& c : posta->Suggerimenti(testo, quanti)) r.push_back(c.Email);
    return r;
  }
};

// Leaves the linked book unset: such a contact is the user's own unless it is passed in as part of
// a book.
VelContattoRubrica Contatto(std::string nome, std::vector<std::string> email, bool raccolto = false) {
  VelContattoRubrica c;
  c.Nome = std::move(nome);
  c.Email = std::move(email);
  c.Raccolto = raccolto;
  return c;
}

TEST(VelPostaRubrica, UnioneDeiContatti) {
  Banco b;
  VelContattoRubrica raccolta = Contatto("", {"Anna@Esempio.test"}, true);
  raccolta.Origine = "posta";
  raccolta.Telefoni = {"+39 1"};
  VelContattoRubrica collegata = Contatto("Luca", {"luca@esempio.test"});
  b.posta->SostituisciContattiDi("r1", {collegata});
  // The pair counts contacts added, then contacts completed.
  EXPECT_EQ(b.posta->AggiungiContatti({raccolta}), std::make_pair(1, 0));

  // The first address differs from the harvested one only in case and spaces, the third has no at
  // sign, and the fourth repeats the second in capitals.
  VelContattoRubrica anna = Contatto("Anna Rossi", {" anna@esempio.TEST ", "anna.rossi@lavoro.example", "senza-chiocciola",
                                                    "ANNA.ROSSI@lavoro.example"});
  anna.Telefoni = {"+39 1", "+39 2"};
  anna.Organizzazione = "ACME";
  anna.Origine = "Thunderbird";
  const std::vector<VelContattoRubrica> nuovi{
      anna,
      Contatto("Luca Locale", {"LUCA@esempio.test"}),                   // a linked book's contact is never completed
      Contatto("Nessuno", {"nessuno", "  "}),                           // no address: skipped
      Contatto("Altro nome", {"nuovo@x.example", "anna.rossi@lavoro.example"}),  // second address known
  };
  // Anna completes the harvested entry. Luca Locale is added, because his address is known only in
  // the linked book. The last entry shares the address Anna has just gained, so it completes her a
  // second time: one added, two completed.
  EXPECT_EQ(b.posta->AggiungiContatti(nuovi), std::make_pair(1, 2));

  auto lista = b.posta->Contatti();
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0].Rubrica, "r1");
  EXPECT_EQ(lista[0].Nome, "Luca");
  const VelContattoRubrica& a = lista[1];
  EXPECT_EQ(a.Nome, "Anna Rossi");  // a person's entry replaces the harvested one
  EXPECT_FALSE(a.Raccolto);
  EXPECT_EQ(a.Origine, "Thunderbird");
  EXPECT_EQ(a.Organizzazione, "ACME");
  // The spelling stored first survives, and new addresses are appended in order of arrival.
  EXPECT_EQ(a.Email, (std::vector<std::string>{"Anna@Esempio.test", "anna.rossi@lavoro.example", "nuovo@x.example"}));
  EXPECT_EQ(a.Telefoni, (std::vector<std::string>{"+39 1", "+39 2"}));
  EXPECT_EQ(lista[2].Nome, "Luca Locale");
  EXPECT_EQ(lista[2].Rubrica, std::nullopt);

  // Read back from the file by a new engine: the same list.
  b.posta.reset();
  auto seconda = b.profilo.Apri();
  EXPECT_EQ(seconda->Contatti(), lista);

  // The same contacts again: nothing added, nothing completed, nothing written.
  fs::remove(seconda->FileContatti());
  EXPECT_EQ(seconda->AggiungiContatti(nuovi), std::make_pair(0, 0));
  // The file was removed after the list had been read, so a write by the merge would have brought
  // it back.
  EXPECT_FALSE(fs::exists(seconda->FileContatti()));
}

TEST(VelPostaRubrica, FileIlleggibileMessoDaParte) {
  Banco b;
  fs::create_directories(b.posta->FileContatti().parent_path());
  veltest::ScriviFile(b.posta->FileContatti(), "[{\"Nome\": ");
  // This read is what moves the damaged file aside, so it has to come before the check of the
  // copy.
  EXPECT_TRUE(b.posta->Contatti().empty());
  fs::path bak = b.posta->FileContatti();
  // Appended to the whole file name; the existing extension stays.
  bak += ".bak";
  EXPECT_EQ(veltest::LeggiFile(bak), "[{\"Nome\": ");
  EXPECT_EQ(b.posta->AggiungiContatti({Contatto("Eva", {"eva@x.example"})}), std::make_pair(1, 0));
  // Loaded from disk without the engine, to show that the new file is readable again.
  auto riletti = VelListeMotore::CaricaContatti(b.posta->FileContatti());
  ASSERT_EQ(riletti.size(), 1u);
  EXPECT_EQ(riletti[0].Nome, "Eva");
}

TEST(VelPostaRubrica, PesiEOrdine) {
  Banco b;
  b.Ricevuta("Mario Rossi <mario@x.example>", 10, 8);
  b.Inviata("To: \"Mario Rossi\" <mario@x.example>, io@esempio.test\r\n", 11, 9);
  // "x" is no address and leaves no entry. The capitals fold into Mario's entry, and Cc and Bcc
  // recipients earn 2 just as To does.
  b.Inviata("To: Nessuno <x>\r\nCc: \"Mario Rossi\" <MARIO@x.example>\r\nBcc: carla@x.example\r\n", 12, 9);
  b.Ricevuta("Bea <bea@x.example>", 5, 8);
  b.Ricevuta("Bea B. <bea@x.example>", 6, 8);
  b.Ricevuta("Hugo <hugo@x.example>", 1, 8);
  b.Ricevuta("Hugo <hugo@x.example>", 2, 8);
  // Newer than Hugo's mail but only one message, so he ranks below Hugo: weight is compared before
  // date.
  b.Ricevuta("Gino <gino@x.example>", 15, 8);
  // No-reply senders stay out of the pool in any case, also when the word is only part of the
  // local name, as in the next line.
  b.Ricevuta("Avvisi <NoReply@x.example>", 16, 8);
  b.Ricevuta("Banca <avvisi-no-reply@banca.example>", 16, 8);
  b.Ricevuta("Io <IO@esempio.test>", 16, 8);
  b.Ricevuta("a@", 16, 8);  // too short
  (void)b.posta->AggiungiContatti({Contatto("Mario Raccolto", {"mario@x.example"}, true),
                                   Contatto("Bea Bianchi", {"BEA@x.example"}),
                                   Contatto("Dario Verdi", {"dario@x.example"}),
                                   Contatto("Eva", {"eva@x.example"}, true),
                                   Contatto("Servizio", {"noreply@servizio.example"}),
                                   Contatto("Io", {"io@esempio.test"})});
  struct Atteso {
    const char* nome;
    const char* email;
    int32_t volte;
    // Date of the newest message sent to or received from the address; 0 when only a contact gives
    // it.
    int64_t ultima;
  } attesi[] = {
      {"Mario Rossi", "mario@x.example", 6, Ticks(12, 9)},  // 1 received + 2 × 2 sent + 1 harvested
      {"Bea Bianchi", "bea@x.example", 5, Ticks(6, 8)},     // 2 received + 3 imported, the contact's name
      {"Dario Verdi", "dario@x.example", 3, 0},
      {"", "carla@x.example", 2, Ticks(12, 9)},              // same weight: the later date first
      {"Hugo", "hugo@x.example", 2, Ticks(2, 8)},
      {"Gino", "gino@x.example", 1, Ticks(15, 8)},
      {"Eva", "eva@x.example", 1, 0},                        // harvested: its name only for a nameless entry
  };
  auto pool = b.posta->Rubrica();
  // Must stop the test on a mismatch, since the loop indexes the expected rows by the pool's size.
  ASSERT_EQ(pool->size(), std::size(attesi));
  for (size_t i = 0; i < pool->size(); ++i) {
    const auto& a = attesi[i];
    EXPECT_EQ((*pool)[i], (VelContatto{a.nome, a.email, a.volte, a.ultima})) << i;
  }
  EXPECT_EQ((*pool)[0].Testo(), "Mario Rossi <mario@x.example>");
  EXPECT_EQ((*pool)[3].Testo(), "carla@x.example");
}

TEST(VelPostaRubrica, Suggerimenti) {
  Banco b;
  b.Ricevuta("Mario Rossi <mario@x.example>", 10, 8);
  // The second message gives Mario weight 2, which puts him before Rosa for "ros" although her
  // mail is newer.
  b.Ricevuta("Mario Rossi <mario@x.example>", 10, 9);
  b.Ricevuta("=?utf-8?q?=C3=89lise_B=C3=A9rard?= <elise@y.example>", 11, 8);
  b.Ricevuta("Rosa Neri <neri@y.example>", 12, 8);
  struct Caso {
    const char* testo;
    // Upper limit on the results: with 1 only the best ranked match is left, with 0 none.
    int quanti;
    std::vector<std::string> attesi;
  } casi[] = {
      {"mar", 20, {"mario@x.example"}},
      {"  ROS ", 20, {"mario@x.example", "neri@y.example"}},  // a second word, or a first name
      {"mario r", 20, {"mario@x.example"}},                    // two words: the name's start
      {"mario n", 20, {}},
      {"ber", 20, {"elise@y.example"}},                        // accents folded on both sides
      {"\xC3\x89LI", 20, {"elise@y.example"}},
      {"neri@", 20, {"neri@y.example"}},
      {"y.example", 20, {}},                                   // only the start of the address
      {"ros", 1, {"mario@x.example"}},
      {"ros", 0, {}},
      {"", 20, {}},
      {"   ", 20, {}},
  };
  for (const auto& c : casi) EXPECT_EQ(b.Email(c.testo, c.quanti), c.attesi) << "'" << c.testo << "'";
}

TEST(VelPostaRubrica, SuggerimentiSiAggiornanoConLaPostaELaRubrica) {
  Banco b;
  b.Ricevuta("Mario Rossi <mario@x.example>", 10, 8);
  // This query builds the pool, so the ten minutes start here.
  EXPECT_EQ(b.Email("zo"), std::vector<std::string>{});
  auto prima = b.posta->Rubrica();

  // Mail sent and received: counted when the pool is next built, at most ten minutes later.
  b.Inviata("To: Zoe <zoe@x.example>\r\n", 17, 11);
  b.Ricevuta("Zoran <zoran@x.example>", 17, 11);
  b.orologio->Avanza(std::chrono::seconds(599));
  EXPECT_EQ(b.posta->Rubrica(), prima);
  EXPECT_EQ(b.Email("zo"), std::vector<std::string>{});
  // 599 + 1 = 600 seconds: the pool is rebuilt at exactly ten minutes. Zoe, written to, weighs 2
  // and precedes Zoran, who wrote once.
  b.orologio->Avanza(std::chrono::seconds(1));
  EXPECT_EQ(b.Email("zo"), (std::vector<std::string>{"zoe@x.example", "zoran@x.example"}));

  // A change of the contacts drops the pool at once.
  (void)b.posta->AggiungiContatti({Contatto("Zeno", {"zeno@x.example"})});
  // The clock has not moved since the last build, so only the contact change can explain the new
  // result.
  EXPECT_EQ(b.Email("ze"), std::vector<std::string>{"zeno@x.example"});
  b.posta->SostituisciContattiDi("r1", {Contatto("Zelda", {"zelda@x.example"})});
  // Zeno, added first, stays ahead of Zelda, so alphabetical order does not decide here.
  EXPECT_EQ(b.Email("ze"), (std::vector<std::string>{"zeno@x.example", "zelda@x.example"}));
  // An empty list removes the contacts of that book only; Zeno belongs to no book and remains.
  b.posta->SostituisciContattiDi("r1", {});
  EXPECT_EQ(b.Email("ze"), std::vector<std::string>{"zeno@x.example"});
}

}  // namespace velpostarubrica_test
