#include "ui/logica/VelTemaDati.h"

#include "foundation/app/WTranslate.h"

namespace {

constexpr std::array<VelChiaveTema, 8> VelTemaDatiChiavi{{
    {"VelSfondo", "#EEF1F4", "#1E1F22"},
    {"VelPannello", "#FFFFFF", "#26282C"},
    {"VelBordo", "#DDE3EA", "#3A3D42"},
    {"VelTesto", "#1E2A36", "#E8EAED"},
    {"VelTestoTenue", "#6B7785", "#9AA0A6"},
    {"VelSelezione", "#D6F4F8", "#33363B"},
    {"VelBarraStato", "#F7F9FA", "#1A1B1E"},
    {"VelAccount", "#1A6FA0", "#4FC3E8"},
}};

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

std::string VelTemaDati::Nome(int tema) {
  if (tema == 1) return WTranslate::T("TemaChiaro", "Chiaro");
  if (tema == 2) return WTranslate::T("TemaScuro", "Scuro");
  return WTranslate::T("TemaAutomatico", "Automatico");
}

int VelTemaDati::Successivo(int tema) {
  if (tema == 0) return 1;
  if (tema == 1) return 2;
  return 0;
}

std::vector<VelEtichettaMostrata> VelTemaDati::Etichette(const std::vector<std::string>& parole,
                                                         const std::vector<VelEtichetta>& definizioni) {
  std::vector<VelEtichettaMostrata> r;
  if (parole.empty()) return r;
  for (const auto& d : definizioni) {
    for (const auto& p : parole) {
      if (VelTemaDatiUguali(p, d.Chiave)) {
        r.push_back({d.Nome.value_or(d.Chiave), d.Colore});
        break;
      }
    }
  }
  for (const auto& p : parole) {
    bool definita = false;
    for (const auto& d : definizioni)
      if (VelTemaDatiUguali(p, d.Chiave)) definita = true;
    if (!definita) r.push_back({p, Grigio});
  }
  return r;
}
