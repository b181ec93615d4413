/*
 * Checks the keyboard shortcuts and, in a second group, the reading of ids dropped as text. One
 * table of gestures feeds the shortcut list, and Testo writes a gesture with the Italian key
 * names. Premuto compares a gesture with a key press, while NumeroEtichetta handles the digits for
 * labels apart, because one digit can arrive in several ways. VelRilasci::Ids parses a
 * comma-separated list and gives either all the numbers or nothing.
 */
#include "ui/logica/VelTasti.h"

#include <gtest/gtest.h>

#include "ui/logica/VelRilasci.h"

namespace VelTastiTest {

// Builds a plain press: not from the keypad and with no separate digit, which the label tests fill
// in by hand.
VelPressione Premi(VelChiave k, uint32_t m = VelModNessuno) { return VelPressione{k, m, false, std::nullopt}; }

TEST(VelTasti, TableHasTwentyTwoRowsInOrderWithAreas) {
  // Rows are addressed by position, so inserting or moving a row in the table means updating the
  // indexes here.
  const auto& t = VelTasti::Tasti();
  ASSERT_EQ(t.size(), 22u);
  EXPECT_EQ(t[0].Gesto, VelTasti::Nuovo);
  EXPECT_EQ(t[0].Azione, "Nuovo messaggio");
  EXPECT_EQ(t[11].Azione, "Metti / togli l'etichetta 1–9");
  // One row stands for nine keys, so its gesture is just the first of them while its description
  // names the range 1–9.
  EXPECT_EQ(VelTasti::Testo(t[11].Gesto), "1");  // the label row shows the gesture 1
  EXPECT_EQ(t[13].Dove, "Posta");
  EXPECT_EQ(t[14].Dove, "Scrittura");
  EXPECT_EQ(t[16].Dove, "Scrittura");
  EXPECT_EQ(t[17].Dove, "Lettura");
  EXPECT_EQ(t[18].Dove, "Lettura");
  EXPECT_EQ(t[19].Dove, "Calendario");
  EXPECT_EQ(t[21].Gesto, VelTasti::Oggi);
  EXPECT_EQ(t[21].Dove, "Calendario");
  EXPECT_EQ(t[5].ToString(),
            "VelTasto { Gesto = Ctrl+Z, Azione = Annulla l'ultima operazione sulle mail, Dove = Posta }");
}

TEST(VelTasti, GestureTexts) {
  // The modifiers have a fixed order in the text, Ctrl, Win, Alt, Maiusc, whatever order the flags
  // are combined in, as the last row shows.
  struct Caso {
    VelGesto g;
    const char* atteso;
  } casi[] = {
      {VelTasti::Ricevi, "F5"},
      {VelTasti::Elimina, "Canc"},
      {VelTasti::Invia, "Ctrl+Invio"},
      {VelTasti::RispondiTutti, "Ctrl+Maiusc+R"},
      {VelTasti::Impostazioni, "Ctrl+,"},
      {VelTasti::Chiudi, "Esc"},
      {VelTasti::Precedente, "←"},
      {VelTasti::Successivo, "→"},
      {VelTasti::Nuovo, "Ctrl+N"},
      {VelTasti::NessunaEtichetta, "0"},
      {VelGesto{VelChiave::K, VelModCtrl | VelModMeta | VelModAlt | VelModMaiuscolo}, "Ctrl+Win+Alt+Maiusc+K"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelTasti::Testo(c.g), c.atteso);
}

TEST(VelTasti, PressMatchesWithCtrlAndMetaFolded) {
  // Ctrl and Meta count as one modifier, so either of them, or both together, satisfies Ctrl+R or
  // Ctrl+N. Shift and Alt must match exactly: Ctrl+Maiusc+R answers all and must not also trigger
  // the plain reply. A gesture without modifiers, like M, is refused when Ctrl is held. Enter on
  // the keypad counts as the main Enter.
  struct Caso {
    VelGesto g;
    VelPressione p;
    bool atteso;
  } casi[] = {
      {VelTasti::Rispondi, Premi(VelChiave::R, VelModMeta), true},
      {VelTasti::Rispondi, Premi(VelChiave::R, VelModCtrl), true},
      {VelTasti::Nuovo, Premi(VelChiave::N, VelModCtrl | VelModMeta), true},
      {VelTasti::Rispondi, Premi(VelChiave::R, VelModCtrl | VelModMaiuscolo), false},
      {VelTasti::RispondiTutti, Premi(VelChiave::R, VelModCtrl), false},
      {VelTasti::RispondiTutti, Premi(VelChiave::R, VelModMeta | VelModMaiuscolo), true},
      {VelTasti::Rispondi, Premi(VelChiave::R, VelModCtrl | VelModAlt), false},
      {VelTasti::Rispondi, Premi(VelChiave::R), false},
      {VelTasti::Letto, Premi(VelChiave::M), true},
      {VelTasti::Letto, Premi(VelChiave::M, VelModCtrl), false},
      {VelTasti::Invia, Premi(VelChiave::InvioTastierino, VelModCtrl), true},
      {VelTasti::Apri, Premi(VelChiave::Invio), true},
      {VelTasti::Chiudi, Premi(VelChiave::Esc), true},
  };
  for (const auto& c : casi) EXPECT_EQ(VelTasti::Premuto(c.g, c.p), c.atteso) << VelTasti::Testo(c.g);
}

TEST(VelTasti, LabelNumberFromMainRowAndKeypad) {
  // On layouts where digits need Shift, the key itself says nothing useful, so the digit comes
  // from the press's last field and Shift does not spoil it.
  VelPressione shift3{VelChiave::Nessuna, VelModMaiuscolo, false, 3};  // the character is not a digit
  EXPECT_EQ(VelTasti::NumeroEtichetta(shift3), 3);
  VelPressione tastierino3{VelChiave::N3, VelModNessuno, true, std::nullopt};
  EXPECT_EQ(VelTasti::NumeroEtichetta(tastierino3), 3);
  EXPECT_EQ(VelTasti::NumeroEtichetta(Premi(VelChiave::N3)), 3);
  // Zero is a real answer, the gesture for no label, and must be told apart from an empty result.
  EXPECT_EQ(VelTasti::NumeroEtichetta(Premi(VelChiave::N0)), 0);
  // Ctrl, Alt or Meta turn the digit into a different shortcut, so no label number is given.
  EXPECT_EQ(VelTasti::NumeroEtichetta(Premi(VelChiave::N3, VelModCtrl)), std::nullopt);
  EXPECT_EQ(VelTasti::NumeroEtichetta(Premi(VelChiave::N3, VelModAlt)), std::nullopt);
  EXPECT_EQ(VelTasti::NumeroEtichetta(Premi(VelChiave::N3, VelModMeta)), std::nullopt);
  EXPECT_EQ(VelTasti::NumeroEtichetta(Premi(VelChiave::A)), std::nullopt);
  // Coming from the keypad is not enough: the key must also be a digit.
  VelPressione tastierinoInvio{VelChiave::InvioTastierino, VelModNessuno, true, std::nullopt};
  EXPECT_EQ(VelTasti::NumeroEtichetta(tastierinoInvio), std::nullopt);
}

}  // namespace VelTastiTest

namespace VelRilasciTest {

TEST(VelRilasci, IdsOfADrop) {
  using V = std::vector<int32_t>;
  // Empty pieces between commas are skipped, so ",," gives an empty list, which is a valid result
  // and differs from nullopt.
  EXPECT_EQ(VelRilasci::Ids("12,7,,40"), V({12, 7, 40}));
  EXPECT_EQ(VelRilasci::Ids(",,"), V{});
  EXPECT_EQ(VelRilasci::Ids(" 3 , -4"), V({3, -4}));
  EXPECT_EQ(VelRilasci::Ids("2147483647"), V({2147483647}));
  EXPECT_EQ(VelRilasci::Ids("2147483648"), std::nullopt);  // not a 32-bit integer
  // One bad piece refuses the whole drop: the valid 5 is not returned by itself, so a caller
  // cannot act on part of the ids.
  EXPECT_EQ(VelRilasci::Ids("5,x"), std::nullopt);
  EXPECT_EQ(VelRilasci::Ids("5;6"), std::nullopt);
}

}  // namespace VelRilasciTest
