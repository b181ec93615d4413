/*
 * Holds the light and dark colour tables and the rules around them: contrast between colours,
 * detection of a dark desktop, the theme cycle and the labels shown for a message. The two readers
 * of GTK settings produce a theme name in the form that the automatic choice examines, where a
 * ":dark" ending marks the dark variant. Labels and theme endings share one comparison that
 * ignores ASCII case. The tables are constants, so references to them stay valid for the whole
 * run.
 */
#include "ui/logica/VelTemaDati.h"

#include <algorithm>
#include <cmath>

#include "foundation/app/WTranslate.h"

namespace {

constexpr std::array<VelChiaveTema, 8> VelTemaDatiChiavi{{
    {"VelSfondo", "#EEF1F4", "#1E1F22"},
    {"VelPannello", "#FFFFFF", "#26282C"},
    {"VelBordo", "#DDE3EA", "#3A3D42"},
    {"VelTesto", "#1E2A36", "#E8EAED"},
    {"VelTestoTenue", "#5F6B78", "#9AA0A6"},
    {"VelSelezione", "#D6F4F8", "#33363B"},
    {"VelBarraStato", "#F7F9FA", "#1A1B1E"},
    {"VelAccount", "#1A6FA0", "#4FC3E8"},
}};

// The entries are matched by position, here and in the dark table, so reordering them changes
// which colour each use gets without a compile error.
constexpr VelColoriKit VelTemaDatiKitChiaro{
    "#1A6FA0", "#FFFFFF", "#7A8794", "#5F6B78", "#ECEFF2", "#5F6B78",
    "#1A6FA0", "#C92A2A", "#9A5B00", "#1A7340", "#0A1E2E", "#6384A3",
};
constexpr VelColoriKit VelTemaDatiKitScuro{
    "#4FC3E8", "#0A1E2E", "#767B83", "#9AA0A6", "#2C2E33", "#9AA0A6",
    "#4FC3E8", "#FF6B6B", "#F0A040", "#2EBD6B", "#0A1E2E", "#6384A3",
};

// Undoes the sRGB encoding, giving linear light from 0 to 1. Dark values take the straight
// segment: 10 / 255 is about 0.039 and is divided by 12.92, while 11 already takes the power
// curve.
double VelTemaDatiCanale(int v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The -1 lets the caller tell an invalid character from the digit 0.
int VelTemaDatiEsadecimale(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ordinal comparison ignoring case, as for IMAP keywords (ASCII letters fold; other bytes compare
// as they are).
bool VelTemaDatiUguali(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const std::array<VelChiaveTema, 8>& VelTemaDati::Chiavi() { return VelTemaDatiChiavi; }

std::optional<std::string> VelTemaDati::Colore(std::string_view chiave, bool scuro) {
  for (const auto& k : VelTemaDatiChiavi)
    if (chiave == k.Nome) return std::string(scuro ? k.Scuro : k.Chiaro);
  return std::nullopt;
}

const VelColoriKit& VelTemaDati::Kit(bool scuro) { return scuro ? VelTemaDatiKitScuro : VelTemaDatiKitChiaro; }

// Accepts only "#RRGGBB"; other text gives 0, the same luminance as black.
double VelTemaDati::Luminanza(std::string_view colore) {
  if (colore.size() != 7 || colore[0] != '#') return 0;
  int canali[3];
  for (int i = 0; i < 3; ++i) {
    const int alto = VelTemaDatiEsadecimale(colore[1 + 2 * i]), basso = VelTemaDatiEsadecimale(colore[2 + 2 * i]);
    if (alto < 0 || basso < 0) return 0;
    // "#1A6FA0" gives 26, 111 and 160.
    canali[i] = alto * 16 + basso;
  }
  // The weights add up to 1, so white has luminance 1.
  return 0.2126 * VelTemaDatiCanale(canali[0]) + 0.7152 * VelTemaDatiCanale(canali[1]) +
         0.0722 * VelTemaDatiCanale(canali[2]);
}

double VelTemaDati::Contrasto(std::string_view a, std::string_view b) {
  const double x = Luminanza(a), y = Luminanza(b);
  // Putting the lighter colour on top makes the argument order irrelevant, and the 0.05 keeps
  // black from dividing by zero. White against black gives 1.05 / 0.05 = 21.
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

namespace {

std::string_view VelTemaDatiTaglia(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool VelTemaDatiFinisce(std::string_view s, std::string_view fine) {
  // The size test must come first, since the subtraction would wrap around for a shorter text.
  return s.size() >= fine.size() && VelTemaDatiUguali(s.substr(s.size() - fine.size()), fine);
}

}  // namespace

// The sources are asked in order of precedence. A schema that is absent or neither 1 nor 2 decides
// nothing. A non-empty theme name then settles it even when it is light, so the palette counts
// only without a name.
bool VelTemaDati::ScuroAutomatico(std::optional<uint32_t> schema, const std::optional<std::string>& temaGtk,
                                  bool paletteScura) {
  if (schema == 1u) return true;
  if (schema == 2u) return false;
  if (temaGtk && !temaGtk->empty()) return VelTemaDatiFinisce(*temaGtk, "-dark") || VelTemaDatiFinisce(*temaGtk, ":dark");
  return paletteScura;
}

std::optional<std::string> VelTemaDati::TemaGtkDaIni(std::string_view testo) {
  std::optional<std::string> nome;
  bool scuro = false, inSettings = false;
  while (!testo.empty()) {
    const size_t a = testo.find('\n');
    std::string_view riga = VelTemaDatiTaglia(testo.substr(0, a));
    testo = a == std::string_view::npos ? std::string_view() : testo.substr(a + 1);
    if (riga.empty() || riga.front() == '#' || riga.front() == ';') continue;
    if (riga.front() == '[') {
      // Section names match exactly, and keys outside this section are ignored.
      inSettings = riga == "[Settings]";
      continue;
    }
    const size_t uguale = riga.find('=');
    if (!inSettings || uguale == std::string_view::npos) continue;
    const std::string_view chiave = VelTemaDatiTaglia(riga.substr(0, uguale));
    const std::string_view valore = VelTemaDatiTaglia(riga.substr(uguale + 1));
    if (chiave == "gtk-theme-name" && !valore.empty()) nome = std::string(valore);
    // The last occurrence wins, so a later "0" turns an earlier "1" off again.
    if (chiave == "gtk-application-prefer-dark-theme")
      scuro = valore == "1" || VelTemaDatiUguali(valore, "true");
  }
  // The suffix is what ScuroAutomatico recognises, so the preference survives without a theme
  // name, as ":dark" alone.
  if (scuro) return nome.value_or("") + ":dark";
  return nome;
}

std::optional<std::string> VelTemaDati::TemaGtkDaGsettings(std::string_view uscita) {
  // The trimming helper leaves newlines in place, so the loop below removes them and trims again
  // after each one.
  uscita = VelTemaDatiTaglia(uscita);
  while (!uscita.empty() && uscita.back() == '\n') uscita = VelTemaDatiTaglia(uscita.substr(0, uscita.size() - 1));
  // Two quotes with nothing between them count as no name.
  if (uscita.size() < 3 || uscita.front() != '\'' || uscita.back() != '\'') return std::nullopt;
  return std::string(uscita.substr(1, uscita.size() - 2));
}

std::string VelTemaDati::Nome(int tema) {
  if (tema == 1) return WTranslate::T("TemaChiaro", "Chiaro");
  if (tema == 2) return WTranslate::T("TemaScuro", "Scuro");
  return WTranslate::T("TemaAutomatico", "Automatico");
}

// The cycle is 0, 1, 2 and back to 0; an unknown value also restarts at 0.
int VelTemaDati::Successivo(int tema) {
  if (tema == 0) return 1;
  if (tema == 1) return 2;
  return 0;
}

// Defined labels come first, in the order of the definitions and not of the message's words; words
// without a definition follow in their own order.
std::vector<VelEtichettaMostrata> VelTemaDati::Etichette(const std::vector<std::string>& parole,
                                                         const std::vector<VelEtichetta>& definizioni) {
  std::vector<VelEtichettaMostrata> r;
  if (parole.empty()) return r;
  for (const auto& d : definizioni) {
    for (const auto& p : parole) {
      if (VelTemaDatiUguali(p, d.Chiave)) {
        r.push_back({d.Nome.value_or(d.Chiave), d.Colore});
        // One match is enough, so a repeated word shows a defined label once.
        break;
      }
    }
  }
  for (const auto& p : parole) {
    bool definita = false;
    for (const auto& d : definizioni)
      if (VelTemaDatiUguali(p, d.Chiave)) definita = true;
    // An undefined word appears as written, in grey, once for each occurrence.
    if (!definita) r.push_back({p, Grigio});
  }
  return r;
}
