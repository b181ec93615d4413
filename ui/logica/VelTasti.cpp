/*
 * Defines the shortcut gestures and compares, names and lists them. A key press and a gesture go
 * through the same folding of modifiers and Enter keys before they are compared, so both sides
 * must keep using the same helpers. The table reuses the gesture constants, which keeps the listed
 * shortcuts equal to those that are matched. Label digits take a separate path, because they
 * depend on the physical key as well as on the key code.
 */
#include "ui/logica/VelTasti.h"

#include "foundation/app/WTranslate.h"

namespace {

constexpr VelGesto VelTastiG(VelChiave k, uint32_t m = VelModNessuno) { return VelGesto{k, m}; }

// Gives Ctrl and Meta one common bit and drops bits outside the four known ones. Meta with Shift
// (2 + 8) becomes 9, the same as Ctrl with Shift (1 + 8).
uint32_t VelTastiNormalizza(uint32_t m) {
  uint32_t r = m & (VelModAlt | VelModMaiuscolo);
  if (m & (VelModCtrl | VelModMeta)) r |= VelModCtrl;
  return r;
}

VelChiave VelTastiUnifica(VelChiave k) { return k == VelChiave::InvioTastierino ? VelChiave::Invio : k; }

// Named keys are answered by the switch, then digits, letters and function keys by range. Only
// some names go through the translation; the others are fixed texts.
std::string VelTastiNomeTasto(VelChiave k) {
  const auto v = static_cast<int32_t>(k);
  switch (k) {
    case VelChiave::Invio:
    case VelChiave::InvioTastierino:
      return WTranslate::T("TastoInvio", "Invio");
    case VelChiave::Esc: return "Esc";
    case VelChiave::Sinistra: return "←";
    case VelChiave::Destra: return "→";
    case VelChiave::Canc: return WTranslate::T("TastoCanc", "Canc");
    case VelChiave::Virgola: return ",";
    case VelChiave::Tab: return "Tab";
    case VelChiave::Backspace: return "Back";
    case VelChiave::Ins: return "Insert";
    case VelChiave::Inizio: return "Home";
    case VelChiave::Fine: return "End";
    case VelChiave::Su: return "Up";
    case VelChiave::Giu: return "Down";
    case VelChiave::PaginaSu: return "PageUp";
    case VelChiave::PaginaGiu: return "PageDown";
    case VelChiave::Spazio: return "Space";
    default: break;
  }
  // Digit and letter codes equal their ASCII characters, so the code itself is the text: 0x4e
  // gives "N".
  if (v >= 0x30 && v <= 0x39) return std::string(1, static_cast<char>(v));
  if (v >= 0x41 && v <= 0x5a) return std::string(1, static_cast<char>(v));
  const auto f1 = static_cast<int32_t>(VelChiave::F1);
  // The function keys are consecutive, so the offset gives the number: F1 + 4 gives "F5". The
  // range ends at F35.
  if (v >= f1 && v < f1 + 35) return "F" + std::to_string(v - f1 + 1);
  // A key without a name is still shown, as eight hexadecimal digits from the highest to the
  // lowest, so Nessuna reads "0x00000000". The mask keeps four bits whatever the shift brings in.
  return "0x" + [v] {
    static const char* cifre = "0123456789ABCDEF";
    std::string s;
    for (int i = 28; i >= 0; i -= 4) s += cifre[(v >> i) & 0xF];
    return s;
  }();
}

}  // namespace

// These initialisers are constant expressions, so the gestures are ready before any dynamic
// initialisation and other static objects can read them.
const VelGesto VelTasti::Nuovo = VelTastiG(VelChiave::N, VelModCtrl);
const VelGesto VelTasti::Rispondi = VelTastiG(VelChiave::R, VelModCtrl);
const VelGesto VelTasti::RispondiTutti = VelTastiG(VelChiave::R, VelModCtrl | VelModMaiuscolo);
const VelGesto VelTasti::Inoltra = VelTastiG(VelChiave::L, VelModCtrl);
const VelGesto VelTasti::Cerca = VelTastiG(VelChiave::F, VelModCtrl);
const VelGesto VelTasti::Annulla = VelTastiG(VelChiave::Z, VelModCtrl);
// The enumeration names only F1, so F5 is reached by adding 4.
const VelGesto VelTasti::Ricevi = VelTastiG(static_cast<VelChiave>(static_cast<int32_t>(VelChiave::F1) + 4));
const VelGesto VelTasti::Apri = VelTastiG(VelChiave::Invio);
const VelGesto VelTasti::Elimina = VelTastiG(VelChiave::Canc);
// A gesture without modifiers matches only a press without them: Shift+M is not this gesture,
// since Premuto compares Shift too.
const VelGesto VelTasti::Letto = VelTastiG(VelChiave::M);
const VelGesto VelTasti::DaLeggere = VelTastiG(VelChiave::U, VelModCtrl | VelModMaiuscolo);
const VelGesto VelTasti::NessunaEtichetta = VelTastiG(VelChiave::N0);
const VelGesto VelTasti::Impostazioni = VelTastiG(VelChiave::Virgola, VelModCtrl);
const VelGesto VelTasti::Invia = VelTastiG(VelChiave::Invio, VelModCtrl);
const VelGesto VelTasti::SalvaBozza = VelTastiG(VelChiave::S, VelModCtrl);
const VelGesto VelTasti::Chiudi = VelTastiG(VelChiave::Esc);
const VelGesto VelTasti::Copia = VelTastiG(VelChiave::C, VelModCtrl);
const VelGesto VelTasti::SelezionaTutto = VelTastiG(VelChiave::A, VelModCtrl);
const VelGesto VelTasti::Precedente = VelTastiG(VelChiave::Sinistra);
const VelGesto VelTasti::Successivo = VelTastiG(VelChiave::Destra);
const VelGesto VelTasti::Oggi = VelTastiG(VelChiave::T);

const std::vector<VelTasto>& VelTasti::Tasti() {
  // Built once, on the first call, and thread-safe as a function-local static. The returned
  // reference stays valid, but a later change of language does not alter the texts.
  static const std::vector<VelTasto> tabella = [] {
    const std::string posta = WTranslate::T("DovePosta", "Posta");
    const std::string scrittura = WTranslate::T("DoveScrittura", "Scrittura");
    const std::string lettura = WTranslate::T("DoveLettura", "Lettura");
    const std::string calendario = WTranslate::T("DoveCalendario", "Calendario");
    // The row order is the listing order. The label row carries only the key 1 although its text
    // covers 1–9; NumeroEtichetta is what tells the digits apart.
    return std::vector<VelTasto>{
        {Nuovo, WTranslate::T("TastoNuovo", "Nuovo messaggio"), posta},
        {Rispondi, WTranslate::T("Rispondi", "Rispondi"), posta},
        {RispondiTutti, WTranslate::T("RispondiTutti", "Rispondi a tutti"), posta},
        {Inoltra, WTranslate::T("Inoltra", "Inoltra"), posta},
        {Cerca, WTranslate::T("TastoCerca", "Cerca"), posta},
        {Annulla, WTranslate::T("TastoAnnulla", "Annulla l'ultima operazione sulle mail"), posta},
        {Ricevi, WTranslate::T("TastoRicevi", "Ricevi la posta"), posta},
        {Apri, WTranslate::T("TastoApri", "Apri la mail in una finestra"), posta},
        {Elimina, WTranslate::T("TastoElimina", "Elimina (nel Cestino)"), posta},
        {Letto, WTranslate::T("TastoLetto", "Segna come letta / non letta"), posta},
        {DaLeggere, WTranslate::T("DaLeggereSuggerimento", "Mostra solo le mail da leggere"), posta},
        {VelGesto{VelChiave::N1, VelModNessuno}, WTranslate::T("TastoEtichetta", "Metti / togli l'etichetta 1–9"),
         posta},
        {NessunaEtichetta, WTranslate::T("TastoNessunaEtichetta", "Togli tutte le etichette"), posta},
        {Impostazioni, WTranslate::T("Impostazioni", "Impostazioni"), posta},
        {Invia, WTranslate::T("TastoInvia", "Invia (scrittura) · Salva (evento)"), scrittura},
        {SalvaBozza, WTranslate::T("SalvaBozza", "Salva bozza"), scrittura},
        {Chiudi, WTranslate::T("Chiudi", "Chiudi"), scrittura},
        {Copia, WTranslate::T("Copia", "Copia"), lettura},
        {SelezionaTutto, WTranslate::T("SelezionaTutto", "Seleziona tutto"), lettura},
        {Precedente, WTranslate::T("TastoPrecedente", "Periodo precedente"), calendario},
        {Successivo, WTranslate::T("TastoSuccessivo", "Periodo successivo"), calendario},
        {Oggi, WTranslate::T("Oggi", "Oggi"), calendario},
    };
  }();
  return tabella;
}

// Compare through this method and not with the equality of VelGesto, which folds nothing: Meta+N
// matches Nuovo here but is a different VelGesto.
bool VelTasti::Premuto(const VelGesto& gesto, const VelPressione& p) {
  return VelTastiUnifica(gesto.Tasto) == VelTastiUnifica(p.Tasto) &&
         VelTastiNormalizza(gesto.Modificatori) == VelTastiNormalizza(p.Modificatori);
}

// The modifiers come in a fixed order whatever the combination, with the key last. Meta is not
// folded here, so a gesture that holds it shows "Win" and not "Ctrl".
std::string VelTasti::Testo(const VelGesto& gesto) {
  std::string s;
  auto aggiungi = [&s](const std::string& parte) {
    // The plus goes in front of each later part, so a gesture without modifiers has none.
    if (!s.empty()) s += '+';
    s += parte;
  };
  if (gesto.Modificatori & VelModCtrl) aggiungi("Ctrl");
  if (gesto.Modificatori & VelModMeta) aggiungi("Win");
  if (gesto.Modificatori & VelModAlt) aggiungi("Alt");
  if (gesto.Modificatori & VelModMaiuscolo) aggiungi(WTranslate::T("TastoMaiuscolo", "Maiusc"));
  aggiungi(VelTastiNomeTasto(gesto.Tasto));
  return s;
}

std::optional<int> VelTasti::NumeroEtichetta(const VelPressione& p) {
  // Shift does not refuse the press, because some keyboard layouts need it to type a digit.
  if (p.Modificatori & (VelModCtrl | VelModAlt | VelModMeta)) return std::nullopt;
  const auto v = static_cast<int32_t>(p.Tasto);
  // On the keypad only the key code counts and Cifra is ignored. A keypad key reported as Fine,
  // for example, gives no number.
  if (p.Tastierino) {
    if (v >= 0x30 && v <= 0x39) return v - 0x30;
    return std::nullopt;
  }
  // The physical digit goes before the key code: a press whose code is a symbol but whose Cifra is
  // 1 gives 1. A Cifra out of range falls through to the code. Zero is a valid result, so callers
  // must test for presence and not for a nonzero value.
  if (p.Cifra && *p.Cifra >= 0 && *p.Cifra <= 9) return p.Cifra;
  if (v >= 0x30 && v <= 0x39) return v - 0x30;
  return std::nullopt;
}

std::string VelTasto::ToString() const {
  return "VelTasto { Gesto = " + VelTasti::Testo(Gesto) + ", Azione = " + Azione + ", Dove = " + Dove + " }";
}
