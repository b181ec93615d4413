#pragma once
// The remembered state of the interface between runs ("ui.json" in the configuration folder): where
// each window was, the width of the folder pane, the share of the message list, and the message
// list's sort. Beside it, three pure functions the interface calls: bringing a saved placement back
// onto the screens present now, sorting message-list rows, and stripping reply and forward prefixes
// from subjects. Used on the interface thread; the functions are pure and may run anywhere.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/schema/VelJson.h"
#include "foundation/schema/VelRecordStato.h"

// A screen's rectangle in device pixels.
struct VelRettangolo {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Larghezza = 0;
  int32_t Altezza = 0;
};

struct VelStatoUi {
  // Window name ("principale", "scrittura", "lettura") → last placement; names compare exactly.
  VelMappa<VelFinestra> Finestre;
  double LarghezzaCartelle = 280;  // brought into 160..700 on loading
  double ProporzioneElenco = 0.5;  // brought into 0.15..0.85 on loading
  // The largest window width or height kept from the file (device-independent units); larger values,
  // and negative ones, are brought into 0..this on loading.
  static constexpr double DimensioneMassima = 100000;
  VelColonna Ordina = VelColonna::Data;
  bool Discendente = true;

  bool operator==(const VelStatoUi&) const = default;

  // The state held by the file, with the two sizes brought into their ranges; the defaults when the
  // file is missing, holds null, is not valid or cannot be read. Nothing is logged, nothing copied.
  static VelStatoUi Carica(const std::filesystem::path& percorso);
  // Replaces the file atomically, flushed to disk, creating its folder. A failure of input/output or
  // access leaves the log line "ui.json non salvato: <message>" and returns normally; other
  // failures reach the caller. The previous file stays intact either way.
  void Salva(const std::filesystem::path& percorso) const;

  // `p` itself when it overlaps one of `schermi` by at least 120 × 80 pixels (or when there are no
  // screens); else a placement centred on the first screen, at most 90 % of it in each direction,
  // keeping the maximised flag. `scala` is device pixels per device-independent unit.
  static VelFinestra DentroGliSchermi(const VelFinestra& p, const std::vector<VelRettangolo>& schermi, double scala);

  // < 0, 0 or > 0: the order of two rows for a column and direction. The column compares dates
  // (earlier first) or texts in the current culture ignoring case (subjects without their prefixes);
  // descending reverses it; equal rows put the newer date, then the larger id, first whatever the
  // direction.
  static int ConfrontoRighe(const RigaMessaggio& a, const RigaMessaggio& b, VelColonna colonna, bool discendente);
  // A new list sorted by ConfrontoRighe; `righe` is not changed.
  static std::vector<RigaMessaggio> Ordinate(const std::vector<RigaMessaggio>& righe, VelColonna colonna,
                                             bool discendente);
  // The same order made in the rows' own vector: each row is moved to its place, no second list.
  static std::vector<RigaMessaggio> Ordinate(std::vector<RigaMessaggio>&& righe, VelColonna colonna, bool discendente);
  // Compact rows sorted in place by date, in ConfrontoRighe's order for VelColonna::Data.
  static void OrdinaPerData(std::vector<RigaColonne>& righe, bool discendente);
  // The subject without its leading reply and forward prefixes ("Re:", "Fwd:", "R:", "I:", "AW:",
  // ...), leading white space dropped.
  static std::string SenzaPrefissi(std::string_view oggetto);
};

template <>
struct VelDescrizione<VelStatoUi> {
  using R = VelStatoUi;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Finestre", &R::Finestre), VelCampo("LarghezzaCartelle", &R::LarghezzaCartelle),
      VelCampo("ProporzioneElenco", &R::ProporzioneElenco), VelCampo("Ordina", &R::Ordina),
      VelCampo("Discendente", &R::Discendente));
};
