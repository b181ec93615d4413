#pragma once
// Stored forms of the window state's parts ("ui.json": a window's placement and the message-list
// sort column), the booked archive move ("sposta-archivio.json"), the backup descriptor (the ZIP
// entry "velastro-backup.json"), and the message-list row the sort reads.

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"

enum class VelColonna : int32_t { Data = 0, Da = 1, Oggetto = 2, A = 3 };

// The last normal placement of a window: top-left corner in device pixels, size in device-
// independent units, and whether it was maximised. Built whole.
struct VelFinestra {
  int32_t X = 0;
  int32_t Y = 0;
  double L = 0;
  double A = 0;
  bool Massimizzata = false;
  // All five equal; two not-a-number sizes count as equal.
  bool operator==(const VelFinestra& o) const noexcept {
    auto uguali = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    return X == o.X && Y == o.Y && uguali(L, o.L) && uguali(A, o.A) && Massimizzata == o.Massimizzata;
  }
};

// A move of the mail archive booked for the next start: from and to, full paths without a
// trailing "/". A missing key reads as none.
struct VelSpostamento {
  std::optional<std::string> Da;
  std::optional<std::string> A;
  bool operator==(const VelSpostamento&) const = default;
};

// The description written as the first entry of a backup: program, its version, when (local time),
// the machine's name, messages in the record table, mail accounts, and total bytes backed up.
struct VelInfoBackup {
  std::optional<std::string> Programma;
  std::optional<std::string> Versione;
  WDataOra Creato;
  std::optional<std::string> Computer;
  int32_t Mail = 0;
  int32_t Account = 0;
  int64_t Byte = 0;
  bool operator==(const VelInfoBackup&) const = default;

  // Writes the whole document into the entry's stream (nothing when it cannot be built).
  static void Scrivi(std::ostream& flusso, const VelInfoBackup& info) { VelJson::Scrivi(flusso, info); }
  // Reads the entry's stream (a byte-order mark skipped); none for the literal null. Throws
  // VelJsonErrore on a malformed descriptor.
  [[nodiscard]] static std::optional<VelInfoBackup> Leggi(std::istream& flusso) { return VelJson::Leggi<VelInfoBackup>(flusso); }
};

// "sposta-archivio.json": present only while a move is booked.
struct VelSpostamentoFile {
  // None when the file is missing (no move booked) or holds null; read and JSON errors reach the
  // caller.
  [[nodiscard]] static std::optional<VelSpostamento> Leggi(const std::filesystem::path& percorso);
  static void Scrivi(const std::filesystem::path& percorso, const VelSpostamento& spostamento);
  // Removes the booking; true when there was one.
  [[nodiscard]] static bool Elimina(const std::filesystem::path& percorso);
};

// One row of the message list, as far as its sort reads it (the main window's record carries more).
struct RigaMessaggio {
  int32_t Id = 0;  // the message's local identifier
  WDataOra Data;
  std::string Da;
  std::string Oggetto;
  std::string A;
  // The rest of the row (the mail engine fills them).
  bool Letto = false;
  std::vector<std::string> Etichette;
  bool Allegati = false;        // the message has attachments
  bool Contrassegnata = false;  // the star flag
  int32_t NelFilo = 0;          // messages of its conversation in a grouped list, else 0
  // Made from the record table's columns alone (id, date, flags): Da, Oggetto, A and Etichette are
  // not read yet (VelPosta::CompletaRighe reads them).
  bool SoloColonne = false;
  bool operator==(const RigaMessaggio&) const = default;
};

// A row of the message list as the list sorts and draws it without its texts: id, date, flags and
// thread count in 16 bytes. The texts (sender, subject, recipients, labels) are read by id when the
// row is shown.
struct RigaColonne {
  int64_t Ticks = 0;  // the date's ticks (local time); 0 for none
  int32_t Id = 0;
  uint32_t NelFilo : 29 = 0;
  uint32_t Letto : 1 = 0;
  uint32_t Allegati : 1 = 0;
  uint32_t Contrassegnata : 1 = 0;

  static constexpr int32_t FiloMassimo = (1 << 29) - 1;
  static RigaColonne Di(const RigaMessaggio& r) {
    RigaColonne c;
    c.Ticks = r.Data.Ticks;
    c.Id = r.Id;
    c.NelFilo = static_cast<uint32_t>(r.NelFilo <= 0 ? 0 : r.NelFilo < FiloMassimo ? r.NelFilo : FiloMassimo);
    c.Letto = r.Letto ? 1U : 0U;
    c.Allegati = r.Allegati ? 1U : 0U;
    c.Contrassegnata = r.Contrassegnata ? 1U : 0U;
    return c;
  }
  // The whole row's columns taken from here; its texts are left as they are.
  void In(RigaMessaggio& r) const {
    r.Id = Id;
    r.Data = Ticks == 0 ? WDataOra{} : WDataOra::Locale(Ticks);
    r.NelFilo = static_cast<int32_t>(NelFilo);
    r.Letto = Letto != 0;
    r.Allegati = Allegati != 0;
    r.Contrassegnata = Contrassegnata != 0;
  }
  // A whole row with no texts read yet (SoloColonne).
  RigaMessaggio Riga() const {
    RigaMessaggio r;
    In(r);
    r.SoloColonne = true;
    return r;
  }
  bool operator==(const RigaColonne& o) const {
    return Ticks == o.Ticks && Id == o.Id && NelFilo == o.NelFilo && Letto == o.Letto && Allegati == o.Allegati &&
           Contrassegnata == o.Contrassegnata;
  }
};
static_assert(sizeof(RigaColonne) == 16);

template <>
struct VelEnum<VelColonna> {
  static constexpr std::array<VelVoceEnum, 4> Voci{{{"Data", 0}, {"Da", 1}, {"Oggetto", 2}, {"A", 3}}};
};

template <>
struct VelDescrizione<VelFinestra> {
  using R = VelFinestra;
  static constexpr auto Campi =
      std::make_tuple(VelParametro("X", &R::X), VelParametro("Y", &R::Y), VelParametro("L", &R::L),
                      VelParametro("A", &R::A), VelParametro("Massimizzata", &R::Massimizzata));
};
template <>
struct VelDescrizione<VelSpostamento> {
  using R = VelSpostamento;
  static constexpr auto Campi = std::make_tuple(VelParametro("Da", &R::Da), VelParametro("A", &R::A));
};
template <>
struct VelDescrizione<VelInfoBackup> {
  using R = VelInfoBackup;
  static constexpr auto Campi = std::make_tuple(
      VelParametro("Programma", &R::Programma), VelParametro("Versione", &R::Versione),
      VelParametro("Creato", &R::Creato), VelParametro("Computer", &R::Computer), VelParametro("Mail", &R::Mail),
      VelParametro("Account", &R::Account), VelParametro("Byte", &R::Byte));
};
