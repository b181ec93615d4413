/*
 * Checks the decisions behind commands on the message list, labels, drag and drop, saved searches
 * and the folder tree. The rules work on plain values: rows, ids, names and slash-separated paths
 * go in, and a new value, a flag set or an empty optional comes out. Menu rules return a whole
 * struct of flags, compared in one go, so a change to one flag shows up in the row that covers it.
 * Letter case matters in some rules and not in others, and the cases below fix which is which.
 */
#include "ui/logica/VelComandiRegole.h"

#include <gtest/gtest.h>

#include <map>

namespace velcomandiregole_test {

using R = VelComandiRegole;
using Ids = std::vector<int32_t>;

// The defaults describe a read, unlabelled row with a thread count of 0, which the thread rules
// treat like a count of 1: the row stands for itself alone.
RigaMessaggio Riga(int32_t id, bool letto = true, std::vector<std::string> etichette = {}, int32_t filo = 0) {
  RigaMessaggio r;
  r.Id = id;
  r.Letto = letto;
  r.Etichette = std::move(etichette);
  r.NelFilo = filo;
  return r;
}

std::vector<RigaMessaggio> Cinque() { return {Riga(1), Riga(2), Riga(3), Riga(4), Riga(5)}; }

TEST(VelComandiRegole, SuccessivaDopoCheLeMailLascianoLElenco) {
  struct Caso {
    Ids via;
    std::optional<int32_t> attesa;
  };
  // The search starts from the lowest removed row on screen, not from the last id given. With {2,
  // 4} gone the answer is 5, not 3, because the row below wins over one in between; only when
  // nothing is left below, as with {4, 5}, does it go up to 3.
  const Caso casi[] = {
      {{2, 3}, 4},           // rows 2-3 of five: row 4
      {{4, 5}, 3},           // rows 4-5: row 3
      {{5}, 4},              // the last row: the one above
      {{1}, 2},              // the first row: the next one
      {{3, 1}, 4},           // after the last removed row, whatever the order given
      {{1, 2, 3, 4, 5}, {}}, // every row
      {{9}, {}},             // none of the rows
      {{}, {}},
      {{2, 4}, 5},
  };
  for (const auto& c : casi) EXPECT_EQ(R::Successiva(Cinque(), c.via), c.attesa) << ::testing::PrintToString(c.via);
  EXPECT_EQ(R::Successiva({Riga(7)}, {7}), std::nullopt) << "the only row";
  EXPECT_EQ(R::Successiva({}, {7}), std::nullopt);
}

TEST(VelComandiRegole, ConFiloEspandeSoloLeRigheDiConversazione) {
  // Message 11 belongs to both threads on purpose, to show that a shared id is not repeated.
  std::map<int32_t, Ids> fili = {{10, {10, 11, 12}}, {20, {20, 11, 21}}};
  std::vector<int32_t> chiesti;
  // Records each request, so the test can prove that the lookup runs only for rows with more than
  // one message, and once for each of them, in list order.
  auto filo = [&](int32_t id) {
    chiesti.push_back(id);
    return fili[id];
  };
  EXPECT_FALSE(R::ServeFilo({Riga(1, true, {}, 1), Riga(2)}));
  EXPECT_TRUE(R::ServeFilo({Riga(1), Riga(10, true, {}, 3)}));
  // A row of one message is its own id; a shared id appears once, where first met.
  EXPECT_EQ(R::ConFilo({Riga(5, true, {}, 1), Riga(10, true, {}, 3), Riga(20, true, {}, 3), Riga(5)}, filo),
            (Ids{5, 10, 11, 12, 20, 21}));
  EXPECT_EQ(chiesti, (Ids{10, 20}));
  // Without a lookup, a conversation row falls back to its own id instead of failing.
  EXPECT_EQ(R::ConFilo({Riga(3), Riga(10, true, {}, 3)}, nullptr), (Ids{3, 10}));
}

TEST(VelComandiRegole, MenuDellElencoSecondoLaSelezione) {
  using M = R::MenuElenco;
  struct Caso {
    const char* nome;
    std::vector<RigaMessaggio> sel;
    bool annullabile, calendario;
    size_t destinazioni;
    M attesa;
  };
  // Annulla, SegnaLetto, SegnaNonLetto, Elimina, SalvaEml, Rispondi, Agenda, Etichetta, SpostaIn
  const Caso casi[] = {
      {"nessuna", {}, false, true, 4, M{}},
      {"nessuna con annulla", {}, true, true, 4, M{true, false, false, false, false, false, false, false, false}},
      {"una letta", {Riga(1)}, false, true, 3, M{false, false, true, true, true, true, true, true, true}},
      {"una senza calendario", {Riga(1, false)}, false, false, 3,
       M{false, true, false, true, true, true, false, true, true}},
      {"due miste", {Riga(1), Riga(2, false)}, false, true, 3,
       M{false, true, true, true, true, false, false, true, true}},
      {"nessuna destinazione", {Riga(1)}, false, true, 0, M{false, false, true, true, true, true, true, true, false}},
  };
  // With nothing selected only Annulla can be on, and it follows its own flag. Two rows turn off
  // Rispondi and Agenda, which need exactly one message. A mix of read and unread enables both
  // SegnaLetto and SegnaNonLetto, and zero destinations turn off SpostaIn alone.
  for (const auto& c : casi)
    EXPECT_EQ(R::StatoMenuElenco(c.sel, c.annullabile, c.calendario, c.destinazioni), c.attesa) << c.nome;
  // M: read unless all of the selection is read.
  EXPECT_TRUE(R::LettoDaImpostare({Riga(1), Riga(2, false), Riga(3)}));
  EXPECT_FALSE(R::LettoDaImpostare({Riga(1), Riga(2), Riga(3)}));
  // An empty selection counts as entirely read, so the answer is false.
  EXPECT_FALSE(R::LettoDaImpostare({}));
}

TEST(VelComandiRegole, EtichetteSpuntateCifreETastiNumerici) {
  // Both rows carry $label1, in different case, while Lavoro is on the first row only.
  const std::vector<RigaMessaggio> sel = {Riga(1, true, {"$label1", "Lavoro"}), Riga(2, true, {"$LABEL1"})};
  EXPECT_TRUE(R::Spuntata(sel, "$Label1")) << "ticked whatever the case of the keyword";
  // Fails because the second row lacks the label, not because of the letter case: a tick needs the
  // label on the whole selection.
  EXPECT_FALSE(R::Spuntata(sel, "lavoro"));
  // Without this case an "on every row" test would be true for no rows at all, and a tick would
  // appear with nothing selected.
  EXPECT_FALSE(R::Spuntata({}, "$label1"));
  EXPECT_TRUE(R::QualcheEtichetta(sel));
  EXPECT_FALSE(R::QualcheEtichetta({Riga(3)}));
  // Eleven labels: gestures 1 to 9, none for the last two.
  for (size_t i = 0; i < 11; ++i)
    EXPECT_EQ(R::CifraDi(i), i < 9 ? std::optional<int>(static_cast<int>(i) + 1) : std::nullopt) << i;
  using A = R::AzioneCifra;
  struct Caso {
    int cifra;
    size_t etichette;
    A attesa;
  };
  // Digit n acts on label n, counted from 1, so 3 of 3 works and 4 of 3 does nothing. 0 clears the
  // labels even when none are defined, and 10 does nothing although eleven labels exist, because
  // gestures end at 9.
  const Caso casi[] = {{0, 3, A::TogliTutte}, {0, 0, A::TogliTutte}, {3, 3, A::Inverti}, {4, 3, A::Nulla},
                       {9, 11, A::Inverti},   {1, 0, A::Nulla},      {10, 11, A::Nulla}};
  for (const auto& c : casi) EXPECT_EQ(R::Cifra(c.cifra, c.etichette), c.attesa) << c.cifra << "/" << c.etichette;
}

TEST(VelComandiRegole, SogliaEDatiDelTrascinamento) {
  struct Caso {
    double dx, dy;
    bool inizia;
  };
  // The threshold is 8 on either axis, sign ignored, and not a straight-line distance: (7, 7) is
  // about 9.9 away and still does not start a drag.
  const Caso casi[] = {{7, 7, false}, {7.99, -7.99, false}, {8, 0, true}, {0, -8, true}, {-8, 3, true}, {0, 0, false}};
  for (const auto& c : casi) EXPECT_EQ(R::IniziaTrascinamento(c.dx, c.dy), c.inizia) << c.dx << "," << c.dy;
  EXPECT_EQ(R::DatiTrascinamento({12, 7, 40}), "12,7,40");
  EXPECT_EQ(R::DatiTrascinamento({}), "");
  // What any program may offer under the format: only our own exact form is taken.
  struct Dati {
    std::string testo;
    std::optional<Ids> ids;
  };
  // Parsing is all or nothing: "12,,7" gives no ids at all, not 12 and 7. Ids must be positive,
  // made of ASCII digits and within int32_t. The length given for "12\0" keeps the zero byte in
  // the string, where a bare literal would end before it.
  const Dati dati[] = {
      {"12,7,40", Ids{12, 7, 40}},
      {"2147483647", Ids{2147483647}},
      {"2147483648", {}},
      {"", {}},
      {"12,,7", {}},
      {"12,", {}},
      {",12", {}},
      {" 12", {}},
      {"+12", {}},
      {"-3", {}},
      {"0", {}},
      {"12;7", {}},
      {"1e3", {}},
      {std::string("12\0", 3), {}},
      {"\xEF\xBC\x91", {}},  // a full-width digit
      {std::string(17u << 20, '1'), {}},
  };
  // The message shows 20 characters at most, since one of the inputs is over 17 million characters
  // long.
  for (const auto& d : dati) EXPECT_EQ(R::IdsRilasciati(d.testo), d.ids) << d.testo.substr(0, 20);
}

TEST(VelComandiRegole, RicercheSalvateNomiEModifiche) {
  const std::vector<VelRicercaSalvata> ricerche = {{"Fatture", "fattura"}, {"Àncora", "da:anna"}};
  const std::string usato = "C'è già una ricerca salvata con questo nome.";
  const std::string vuoto = "Scrivi un nome.";
  struct Caso {
    std::string nome;
    // The name the edited search has now, left out of the duplicate check so that changing only
    // its letter case is allowed. Empty when a new search is being named.
    std::optional<std::string> proprio;
    std::optional<std::string> attesa;
  };
  const Caso casi[] = {
      {"  ", {}, vuoto},
      {"", "Fatture", vuoto},
      {"fatture", {}, usato},         // other letter case
      {"  FATTURE ", {}, usato},      // trimmed
      {"àncora", {}, usato},          // beyond ASCII
      {"fatture", "Fatture", {}},     // its own name in other case
      {"àncora", "Fatture", usato},
      {"Nuova", {}, {}},
  };
  for (const auto& c : casi) {
    std::optional<std::string_view> proprio;
    // The view points into casi, which outlives the call.
    if (c.proprio) proprio = *c.proprio;
    EXPECT_EQ(R::ProblemaNome(ricerche, c.nome, proprio), c.attesa) << c.nome;
  }
  EXPECT_EQ(R::TestoNonVuoto(" \t"), vuoto);
  EXPECT_EQ(R::TestoNonVuoto("x"), std::nullopt);
  // The save button: an exact query held by a search hides it; the calendar hides it.
  EXPECT_FALSE(R::MostraSalva(ricerche, "fattura", false));
  // Queries are compared exactly, unlike names in ProblemaNome: "Fattura" is not the stored
  // "fattura", so it may still be saved.
  EXPECT_TRUE(R::MostraSalva(ricerche, "Fattura", false));
  EXPECT_FALSE(R::MostraSalva(ricerche, "Fattura", true));
  EXPECT_FALSE(R::MostraSalva(ricerche, "", false));
  // The entry keeps its place and its query. The changed list is returned, and the one passed in
  // stays as it was for the checks that follow.
  EXPECT_EQ(R::Rinomina(ricerche, "Fatture", "fatture"),
            (std::vector<VelRicercaSalvata>{{"fatture", "fattura"}, {"Àncora", "da:anna"}}));
  EXPECT_EQ(R::CambiaTesto(ricerche, "Àncora", "da:bruno"),
            (std::vector<VelRicercaSalvata>{{"Fatture", "fattura"}, {"Àncora", "da:bruno"}}));
  EXPECT_EQ(R::Togli(ricerche, "fatture"), ricerche) << "names compare exactly";
  EXPECT_EQ(R::Togli(ricerche, "Fatture"), (std::vector<VelRicercaSalvata>{{"Àncora", "da:anna"}}));
  // The escape ends at 01 only because r is not a hexadecimal digit. A word starting with a digit
  // or a letter from a to f would be swallowed by it, and the literal would have to be split.
  EXPECT_EQ(R::PercorsoRicerca("Fatture"), std::string("\x01ricerche/Fatture"));
  EXPECT_TRUE(R::Virtuale(R::PercorsoRicerca("x")));
  EXPECT_FALSE(R::Virtuale("acc/INBOX"));
}

TEST(VelComandiRegole, MenuDelleCartelleEDegliAccount) {
  using M = R::MenuCartella;
  struct Caso {
    const char* nome;
    int32_t totale, nonLette;
    int svuotabile;
    bool regole, protetta, archivio, diAccount;
    M attesa;
  };
  // SegnaTutte, Svuota, SvuotaAttivo, Regole, NuovaCartella, Rinomina, UsaCome, Rimuovi
  const Caso casi[] = {
      {"cestino vuoto", 0, 0, 1, true, true, false, true, M{false, 1, false, false, true, false, true, false}},
      {"indesiderata solo nelle sottocartelle", 0, 0, 2, true, true, false, true,
       M{false, 2, false, false, true, false, true, false}},
      {"cestino pieno", 3, 1, 1, false, true, false, true, M{true, 1, true, false, true, false, true, false}},
      {"cartella qualunque", 4, 0, 0, true, false, false, true, M{false, 0, false, true, true, true, true, false}},
      {"senza regole attive", 4, 2, 0, false, false, false, true, M{true, 0, false, false, true, true, true, false}},
      {"archivio importato", 0, 0, 0, true, false, true, false, M{false, 0, false, false, false, false, false, true}},
      // A feed's or a newsgroup's folder belongs to no account.
      {"cartella di un feed", 5, 2, 0, true, false, false, false, M{true, 0, false, true, false, false, true, false}},
  };
  // Svuota repeats the kind it is given, and SvuotaAttivo also needs messages in the folder
  // itself: kind 2 with a total of 0 stays inactive. SegnaTutte follows the unread count. Regole
  // needs its flag and a folder that is neither protected nor an archive, and Rinomina needs an
  // unprotected folder of an account.
  for (const auto& c : casi)
    EXPECT_EQ(R::StatoMenuCartella(c.totale, c.nonLette, c.svuotabile, c.regole, c.protetta, c.archivio, c.diAccount),
              c.attesa)
        << c.nome;
  // The pair says whether the account can move towards the start and towards the end. Position -1,
  // no account, allows neither.
  EXPECT_EQ(R::FrecceAccount(0, 3), std::make_pair(false, true));
  EXPECT_EQ(R::FrecceAccount(1, 3), std::make_pair(true, true));
  EXPECT_EQ(R::FrecceAccount(2, 3), std::make_pair(true, false));
  EXPECT_EQ(R::FrecceAccount(0, 1), std::make_pair(false, false));
  EXPECT_EQ(R::FrecceAccount(-1, 3), std::make_pair(false, false));
  EXPECT_TRUE(R::Dentro("acc/A", "acc/A"));
  EXPECT_TRUE(R::Dentro("acc/A/B", "acc/A"));
  // A shared beginning is not enough: the match must end at a slash or at the end of the path.
  EXPECT_FALSE(R::Dentro("acc/AB", "acc/A"));
  EXPECT_FALSE(R::Dentro("acc", "acc/A"));
  // The open folder after a rename: itself, below it, a sibling, a name that only starts alike.
  const struct {
    const char* aperta;
    const char* rinominata;
    // Replaces only the last part of the renamed path. For acc/Lavoro/2024/Q1, acc/Lavoro becomes
    // acc/Progetti and the remaining /2024/Q1 is put back after it. An empty name changes nothing.
    const char* livello;
    const char* attesa;
  } rinomine[] = {
      {"acc/Lavoro", "acc/Lavoro", "Progetti", "acc/Progetti"},
      {"acc/Lavoro/2024/Q1", "acc/Lavoro", "Progetti", "acc/Progetti/2024/Q1"},
      {"acc/Lavoro/2024", "acc/Lavoro/2024", "Vecchio", "acc/Lavoro/Vecchio"},
      {"acc/Casa", "acc/Lavoro", "Progetti", "acc/Casa"},
      {"acc/LavoroExtra", "acc/Lavoro", "Progetti", "acc/LavoroExtra"},
      {"acc/Lavoro", "acc/Lavoro/2024", "Vecchio", "acc/Lavoro"},
      {"acc/Lavoro", "acc/Lavoro", "", "acc/Lavoro"},
  };
  for (const auto& c : rinomine)
    EXPECT_EQ(R::DopoRinomina(c.aperta, c.rinominata, c.livello), c.attesa) << c.aperta << " / " << c.rinominata;
  EXPECT_EQ(R::Radice("acc/INBOX/x"), "acc");
  EXPECT_EQ(R::Radice("acc"), "acc");
  EXPECT_EQ(R::SenzaPuntini("…Nuova cartella…"), "Nuova cartella");
}

}  // namespace velcomandiregole_test
