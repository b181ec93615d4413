#pragma once
// The computed style of one element: the CSS subset already resolved to pixels, flags and colours.
// The style engine (WCss) makes and fills one per element; layout, the measurer and the painter
// only read it. Lengths are device-independent pixels, colours 32-bit ARGB.

#include <cstdint>
#include <optional>
#include <string>

enum class WDisplay { Inline = 0, Blocco = 1, VoceElenco = 2, Tabella = 3, RigaTabella = 4, CellaTabella = 5, Nascosto = 6 };
enum class WAllineamento { Sinistra = 0, Centro = 1, Destra = 2 };
enum class WDirezione { DaSinistra = 0, DaDestra = 1 };
// CSS unicode-bidi: normal, embed, isolate, bidi-override, isolate-override, plaintext.
enum class WUnicodeBidi { Normale = 0, Incorpora = 1, Isola = 2, Forza = 3, IsolaForza = 4, TestoSemplice = 5 };

struct WStile {
  // Inherited by Eredita.
  double DimensioneFont = 14;
  double Interlinea = 1.35;                 // line height as a factor of the font size
  std::optional<std::string> Famiglia;      // nullopt (sans-serif), "serif" or "mono"
  uint32_t Colore = 0xFF202020;
  bool Grassetto = false;
  bool Corsivo = false;
  bool Sottolineato = false;
  bool Barrato = false;
  bool Monospazio = false;
  bool Pre = false;
  WAllineamento Allineamento = WAllineamento::Sinistra;
  // No alignment was given (text-align, align, center, th): lines start on the side Direzione starts
  // from, so Allineamento is not read. Any given alignment clears it; "start" sets it again.
  bool AllineamentoIniziale = true;
  WDirezione Direzione = WDirezione::DaSinistra;  // dir="rtl"/"ltr"/"auto", CSS direction
  // Not inherited.
  WDisplay Display = WDisplay::Inline;
  // How an inline element's text takes part in the line's bidirectional ordering: an embedding, an
  // isolate or an override in its Direzione (dir, bdi and bdo give one by default); on a block,
  // TestoSemplice lets each paragraph take the direction of its first strong character.
  WUnicodeBidi UnicodeBidi = WUnicodeBidi::Normale;
  std::optional<std::string> AllineamentoVerticale;  // lower case, as written
  double MargineSopra = 0, MargineDestro = 0, MargineSotto = 0, MargineSinistro = 0;
  bool MargineAuto = false;
  double PaddingSopra = 0, PaddingDestro = 0, PaddingSotto = 0, PaddingSinistro = 0;
  double SpessoreBordo = 0;
  int LatiBordo = 15;                       // top 1, right 2, bottom 4, left 8
  uint32_t ColoreBordo = 0xFFC0C0C0;
  std::optional<uint32_t> Sfondo;
  std::optional<double> Larghezza;          // at most one of Larghezza and LarghezzaPercento
  std::optional<double> LarghezzaPercento;
  std::optional<double> Altezza;            // a minimum for the layout
  std::optional<double> LarghezzaMassima;

  // A new style with the defaults and the parent's font, colour, text flags, family, alignment and
  // line-height factor.
  static WStile Eredita(const WStile& padre);
  // The alignment the lines of this block take, with the start side resolved by the direction.
  WAllineamento AllineamentoEffettivo() const {
    if (!AllineamentoIniziale) return Allineamento;
    return Direzione == WDirezione::DaDestra ? WAllineamento::Destra : WAllineamento::Sinistra;
  }
  bool DaDestra() const { return Direzione == WDirezione::DaDestra; }
  // Key under which a measurer caches widths and ascents: size (0.#), '|', bold, italic and
  // monospace as True/False, '|', family ("14|FalseTrueFalse|serif").
  std::string ChiaveTesto() const;

  void ImpostaLarghezza(double v) {
    Larghezza = v;
    LarghezzaPercento.reset();
  }
  void ImpostaLarghezzaPercento(double v) {
    LarghezzaPercento = v;
    Larghezza.reset();
  }
};
