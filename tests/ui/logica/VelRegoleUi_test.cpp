/*
 * Checks the logic behind the rules window, from the texts it shows to the rule it stores. Names,
 * Riassunto, Cartelle and BersagliDi turn rules, folders and labels into display text and choices.
 * Componi goes the other way: it takes the filled form and gives either a cleaned rule or one
 * error message. The list steps then edit the vector of rules in place and report by their result
 * whether anything changed. Folder paths start with the account's key, which the display texts
 * leave out.
 */
#include "ui/logica/VelRegoleUi.h"

#include <gtest/gtest.h>

namespace velregoleui_test {

using R = VelRegoleUi;

// Short builders that keep the case tables readable; an action without a target gets an empty
// value.
VelCondizioneRegola Cond(VelCampoRegola c, VelConfrontoRegola k, std::string v) { return {c, k, std::move(v)}; }
VelAzioneDiRegola Az(VelAzioneRegola t, std::string v = "") { return {t, std::move(v)}; }

TEST(VelRegoleUi, DisplayNamesByValueAndOutOfRangeAsTheLast) {
  EXPECT_EQ(R::NomeCampo(0), "Mittente");
  EXPECT_EQ(R::NomeCampo(1), "Destinatari (A, Cc)");
  EXPECT_EQ(R::NomeCampo(4), "Account");
  // A value below the range and one above it both fall back to the last name, so a number that has
  // no name still yields a text instead of reading outside the table.
  EXPECT_EQ(R::NomeCampo(-1), "Account");
  EXPECT_EQ(R::NomeCampo(9), "Account");
  EXPECT_EQ(R::NomeConfronto(2), "è");
  EXPECT_EQ(R::NomeConfronto(77), "finisce con");
  EXPECT_EQ(R::NomeAzione(1), "Metti l'etichetta");
  EXPECT_EQ(R::NomeAzione(-5), "Sposta nel Cestino");
}

TEST(VelRegoleUi, SummaryJoinsByAllOrAnyAndShowsTargets) {
  const auto predefinite = VelEtichette::Predefinite();
  std::vector<VelEtichetta> proprie = {{"lavoro", "Ufficio", "#E5484D"}};
  struct Caso {
    VelRegola regola;
    std::vector<VelEtichetta> etichette;
    std::string atteso;
  };
  // The rule's third field chooses the joiner: true puts " · " between conditions, false puts " |
  // ". Actions are always joined by a comma. A move drops the first path segment, so
  // "conto/INBOX/Acquisti" reads "INBOX/Acquisti". A rule with no conditions and no actions still
  // gives the bare arrow with its spaces.
  const std::vector<Caso> casi = {
      {{"r", true, true,
        {Cond(VelCampoRegola::Da, VelConfrontoRegola::Contiene, "shop"),
         Cond(VelCampoRegola::Oggetto, VelConfrontoRegola::IniziaCon, "Ordine")},
        {Az(VelAzioneRegola::Sposta, "conto/INBOX/Acquisti"), Az(VelAzioneRegola::SegnaLetta)}, false},
       predefinite,
       "Mittente contiene «shop» · Oggetto comincia con «Ordine»  →  Sposta in «INBOX/Acquisti», Segna come letta"},
      {{"r", true, false,
        {Cond(VelCampoRegola::A, VelConfrontoRegola::Uguale, "a@b.it"),
         Cond(VelCampoRegola::Testo, VelConfrontoRegola::NonContiene, "x")},
        {Az(VelAzioneRegola::Etichetta, "$label1")}, false},
       predefinite,
       "Destinatari (A, Cc) è «a@b.it» | Testo non contiene «x»  →  Metti l'etichetta «Importante»"},
      // The keyword compares ignoring case; an unknown keyword shows itself; a path without "/" whole.
      {{"r", true, true,
        {Cond(VelCampoRegola::Account, VelConfrontoRegola::FinisceCon, "casa")},
        {Az(VelAzioneRegola::Etichetta, "LAVORO"), Az(VelAzioneRegola::Etichetta, "ignota"),
         Az(VelAzioneRegola::Sposta, "Archivio"), Az(VelAzioneRegola::Cestino)},
        false},
       proprie,
       "Account finisce con «casa»  →  Metti l'etichetta «Ufficio», Metti l'etichetta «ignota», Sposta in «Archivio», "
       "Sposta nel Cestino"},
      {{"r", true, true, {}, {}, false}, {}, "  →  "},
  };
  for (const auto& c : casi) EXPECT_EQ(R::Riassunto(c.regola, c.etichette), c.atteso);
}

TEST(VelRegoleUi, FolderChoicesDepthFirstUnderEachTopNode) {
  auto nodo = [](std::string nome, std::string percorso, std::string completo, std::vector<VelCartellaVista> figli = {}) {
    VelCartellaVista v;
    v.Nome = std::move(nome);
    v.Percorso = std::move(percorso);
    v.NomeCompleto = std::move(completo);
    v.Figli = std::move(figli);
    return v;
  };
  // The tree mixes nodes that can be chosen with nodes that cannot. Root nodes give just the
  // prefix of the shown text, "Casa (disattivato)" here, and are not choices themselves.
  auto radice = nodo("Casa (disattivato)", "casa", "",
                     {nodo("Posta in arrivo", "casa/INBOX", "INBOX",
                           {nodo("Acquisti", "casa/INBOX/Acquisti", "INBOX/Acquisti",
                                 {nodo("Vecchi", "casa/INBOX/Acquisti/Vecchi", "INBOX/Acquisti/Vecchi")})}),
                      nodo("Inviata", "casa/Sent", "Sent")});
  radice.Radice = true;
  // A node that carries a search text is a saved search, not a place to move mail to, so it is
  // missing from the expected list although it has a path.
  auto ricerca = nodo("Fatture", "casa/cerca", "cerca");
  ricerca.Testo = "fattura";
  radice.Figli.push_back(ricerca);
  // A node without a path is skipped, but the walk still goes into its children: "casa/x/y"
  // appears under the prefix of the root.
  radice.Figli.push_back(nodo("Senza percorso", "", "", {nodo("Figlio", "casa/x/y", "x/y")}));
  auto archivio = nodo("Archivio 2020", "arch", "", {nodo("Tutto", "arch/Tutto", "Tutto")});
  archivio.Radice = true;
  // Order matters in this comparison: a parent comes before its children and a whole branch before
  // the next sibling, so INBOX, Acquisti and Vecchi precede Sent.
  const std::vector<R::Cartella> attese = {{"casa/INBOX", "Casa (disattivato) · INBOX"},
                                           {"casa/INBOX/Acquisti", "Casa (disattivato) · INBOX/Acquisti"},
                                           {"casa/INBOX/Acquisti/Vecchi", "Casa (disattivato) · INBOX/Acquisti/Vecchi"},
                                           {"casa/Sent", "Casa (disattivato) · Sent"},
                                           {"casa/x/y", "Casa (disattivato) · x/y"},
                                           {"arch/Tutto", "Archivio 2020 · Tutto"}};
  EXPECT_EQ(R::Cartelle({radice, archivio}), attese);
}

TEST(VelRegoleUi, TargetsKeepAStaleFolderFirstAndSelected) {
  const std::vector<R::Cartella> cartelle = {{"c/INBOX", "C · INBOX"}, {"c/Lavoro", "C · Lavoro"}};
  const auto etichette = VelEtichette::Predefinite();
  struct Caso {
    VelAzioneRegola tipo;
    std::string corrente;
    std::vector<std::string> valori;
    bool visibile;
    int scelta;
  };
  // Scelta is an index into Valori, with -1 for no selection. "c/Lavoro" is found at 1.
  // "c/Sparita" is not among the folders, so it is put in front and selected at 0, which shifts
  // the real folders by one; without it the rule's stored target would vanish from the choice.
  // Actions that need no target give an empty, hidden list.
  const std::vector<Caso> casi = {
      {VelAzioneRegola::Sposta, "", {"c/INBOX", "c/Lavoro"}, true, -1},
      {VelAzioneRegola::Sposta, "c/Lavoro", {"c/INBOX", "c/Lavoro"}, true, 1},
      {VelAzioneRegola::Sposta, "c/Sparita", {"c/Sparita", "c/INBOX", "c/Lavoro"}, true, 0},
      {VelAzioneRegola::SegnaLetta, "", {}, false, -1},
      {VelAzioneRegola::Stella, "", {}, false, -1},
      {VelAzioneRegola::Cestino, "", {}, false, -1},
  };
  for (const auto& c : casi) {
    const auto b = R::BersagliDi(c.tipo, c.corrente, cartelle, etichette);
    EXPECT_EQ(b.Valori, c.valori) << static_cast<int>(c.tipo) << c.corrente;
    EXPECT_EQ(b.Visibile, c.visibile);
    EXPECT_EQ(b.Scelta, c.scelta);
  }
  // Without folders a move still shows its choice; a label without a definition keeps no selection.
  EXPECT_TRUE(R::BersagliDi(VelAzioneRegola::Sposta, "", {}, {}).Visibile);
  // Labels are treated differently from folders: the unknown "tolta" is not added, so the list
  // keeps the size of the definitions and nothing is selected.
  const auto e = R::BersagliDi(VelAzioneRegola::Etichetta, "tolta", cartelle, etichette);
  EXPECT_EQ(e.Valori.size(), etichette.size());
  EXPECT_EQ(e.Voci.front(), "Importante");
  EXPECT_EQ(e.Scelta, -1);
  EXPECT_EQ(R::BersagliDi(VelAzioneRegola::Etichetta, "$label1", cartelle, etichette).Scelta, 0);
}

TEST(VelRegoleUi, SavingChecksNameThenConditionsThenActions) {
  const std::string senzaNome = "Dai un nome alla regola.";
  const std::string senzaCondizioni = "Scrivi almeno una condizione (il testo da cercare).";
  const std::string senzaAzioni = "Scegli almeno un'azione (per «Sposta» la cartella, per «Etichetta» quale).";
  const auto buona = Cond(VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "fattura");
  // Holds just a space and a tab around nothing, which counts as an empty condition once trimmed.
  const auto vuota = Cond(VelCampoRegola::Da, VelConfrontoRegola::Contiene, " \t ");
  struct Caso {
    R::Modulo modulo;
    std::string errore;
  };
  // The first failing check decides the message. In the first row name, conditions and actions are
  // all missing, yet the name is reported. A move or a label without its target does not count as
  // an action. The last row passes although "Segna come letta" carries a leftover value.
  const std::vector<Caso> casi = {
      {{"  ", true, false, {}, {}}, senzaNome},
      {{"", true, false, {buona}, {Az(VelAzioneRegola::Stella)}}, senzaNome},
      {{"Fatture", true, false, {vuota}, {Az(VelAzioneRegola::Stella)}}, senzaCondizioni},
      {{"Fatture", true, false, {buona}, {Az(VelAzioneRegola::Sposta, "")}}, senzaAzioni},
      {{"Fatture", true, false, {buona}, {Az(VelAzioneRegola::Etichetta, "")}}, senzaAzioni},
      {{"Fatture", true, false, {buona}, {}}, senzaAzioni},
      {{"Fatture", true, false, {buona}, {Az(VelAzioneRegola::SegnaLetta, "resto")}}, ""},
  };
  for (const auto& c : casi) {
    const auto e = R::Componi(c.modulo, true);
    EXPECT_EQ(e.Errore, c.errore) << c.modulo.Nome;
    // Exactly one of the two results is filled: a rule when the error is empty, otherwise the
    // error alone.
    EXPECT_EQ(e.Regola.has_value(), c.errore.empty());
  }
}

TEST(VelRegoleUi, SavedRuleIsTrimmedFilteredAndKeepsItsState) {
  // Mixes usable and unusable entries: the blank condition and the move without a folder are
  // dropped, while the rest keep their order. Valid entries next to them are enough for the rule
  // to be accepted.
  R::Modulo m{"  Fatture  ",
              false,
              true,
              {Cond(VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "  fattura "),
               Cond(VelCampoRegola::Da, VelConfrontoRegola::Contiene, "   ")},
              {Az(VelAzioneRegola::Sposta, ""), Az(VelAzioneRegola::Etichetta, "$label1"),
               Az(VelAzioneRegola::SegnaLetta, "avanzo")}};
  // Name and condition text lose their outer spaces, and the value "avanzo" is cleared because
  // marking as read takes no target. The form's two flags, false and true, land in the rule's
  // third and last fields; the on/off state is not part of the form and comes from Componi's
  // second argument.
  const VelRegola attesa{"Fatture",
                         false,
                         false,
                         {Cond(VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "fattura")},
                         {Az(VelAzioneRegola::Etichetta, "$label1"), Az(VelAzioneRegola::SegnaLetta)},
                         true};
  // An edited rule that was off stays off; a new one starts on.
  EXPECT_EQ(R::Componi(m, false).Regola, attesa);
  auto accesa = attesa;
  accesa.Attiva = true;
  EXPECT_EQ(R::Componi(m, true).Regola, accesa);
}

TEST(VelRegoleUi, ListStepsIgnorePositionsOutsideTheList) {
  auto r = [](std::string n, bool a = true) {
    VelRegola x;
    x.Nome = std::move(n);
    x.Attiva = a;
    return x;
  };
  // Writes the list as one string, with "+" for a rule that is on and "-" for one that is off, so
  // order and state are compared together.
  auto nomi = [](const std::vector<VelRegola>& l) {
    std::string s;
    for (const auto& x : l) s += x.Nome + (x.Attiva ? "+" : "-");
    return s;
  };
  std::vector<VelRegola> l = {r("a"), r("b"), r("c")};
  // Setting a rule to the state it already has returns false, just like a position outside the
  // list, so the result means "something changed".
  EXPECT_FALSE(R::Cambia(l, 0, true));
  EXPECT_TRUE(R::Cambia(l, 1, false));
  EXPECT_FALSE(R::Cambia(l, 3, false));
  EXPECT_FALSE(R::Cambia(l, -1, false));
  EXPECT_EQ(nomi(l), "a+b-c+");
  // The second number is the place in the list and the third the step: -1 swaps the rule with the
  // one above. Moving the first up or the last down is refused and leaves the list as it was.
  EXPECT_TRUE(R::Sposta(l, 1, -1));
  EXPECT_EQ(nomi(l), "b-a+c+");
  EXPECT_FALSE(R::Sposta(l, 0, -1));
  EXPECT_FALSE(R::Sposta(l, 2, 1));
  EXPECT_FALSE(R::Sposta(l, 5, -1));
  // Removing position 1 takes out "a" and leaves two rules, so position 2, valid until now, is
  // refused by the calls that follow.
  EXPECT_TRUE(R::Togli(l, 1));
  EXPECT_EQ(nomi(l), "b-c+");
  EXPECT_FALSE(R::Togli(l, 2));
  EXPECT_FALSE(R::Sostituisci(l, 2, r("z")));
  EXPECT_TRUE(R::Sostituisci(l, 1, r("z", false)));
  EXPECT_EQ(nomi(l), "b-z-");
}

}  // namespace velregoleui_test
