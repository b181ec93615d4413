#pragma once
// File-system steps shared by the backup, the restore and the archive move: renames that never
// replace, copies flushed to the device, folder walks that never follow links, free space and the
// file system of a folder. Every failure is thrown as the WErrore kind of its errno.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbackup_detail {

// One regular file found by Elenca: its path relative to the walked folder ("a/b.eml"), its size
// and last-write time (seconds and nanoseconds since the epoch).
struct VoceFile {
  std::string Relativo;
  int64_t Byte = 0;
  struct timespec Modificato {};
};

// Every regular file under `cartella` in the order of the recursive enumeration. Symbolic links
// (to files or folders) are neither listed nor followed. `salta(nome)` leaves a file out by its
// name. A missing folder gives nothing.
std::vector<VoceFile> Elenca(const std::filesystem::path& cartella,
                             const std::function<bool(std::string_view)>& salta);

// Every subfolder under `cartella` at any depth, in enumeration order; links are not followed.
std::vector<std::filesystem::path> Sottocartelle(const std::filesystem::path& cartella);

// Name ends in ".lock" (letters in any case); ".lock" alone counts.
bool FileDiBlocco(std::string_view nome) noexcept;
// Name ends in ".lock" or ".tmp" (letters in any case).
bool BloccoOTemporaneo(std::string_view nome) noexcept;

// Renames `da` onto `a`, never replacing what is there (EEXIST then). False, with nothing done,
// when the two lie on different file systems; every other failure throws.
[[nodiscard]] bool RinominaSenzaSostituire(const std::filesystem::path& da, const std::filesystem::path& a);

// Copies the regular file `da` to the new file `a` (created exclusively, 0600, without following
// a link), gives it the source's last-write time and flushes it to the device.
void CopiaFile(const std::filesystem::path& da, const std::filesystem::path& a);

// Flushes a folder's entries to the device (errors ignored: some file systems refuse it).
void SincronizzaCartella(const std::filesystem::path& cartella) noexcept;

// Moves a file or a whole folder `da` to `a` (which must not exist). On one file system by one
// rename; across file systems the tree is copied to "<a>.parziale", flushed, renamed to `a`, and
// only then `rimuoviSorgente` decides: when true the source is removed. A stale "<a>.parziale"
// of an interrupted earlier attempt is removed first. `dopoCopia` runs after `a` exists complete
// and before the source is removed (a journal records the step there).
void SpostaAlbero(const std::filesystem::path& da, const std::filesystem::path& a,
                  const std::function<void()>& dopoCopia = {});

// Creates `cartella` and its missing parents with mode 0700 (existing ones keep theirs).
void CreaCartelle(const std::filesystem::path& cartella);

// Removes a file or a tree; a missing one is no failure.
void Rimuovi(const std::filesystem::path& p);

// The device of the nearest existing folder at or above `cartella`.
dev_t Dispositivo(const std::filesystem::path& cartella);
// Free bytes for an unprivileged user on the file system of `cartella` (or its nearest existing
// parent); none when it cannot be found.
std::optional<uint64_t> SpazioLibero(const std::filesystem::path& cartella) noexcept;

// A hook the tests of interrupted runs set: called at every step that changes the disk, with the
// step's name. Empty in the program.
extern std::function<void(std::string_view)> PuntoProva;
inline void Punto(std::string_view nome) {
  if (PuntoProva) PuntoProva(nome);
}

// "1.234.567"
std::string Migliaia(int64_t n);

}  // namespace velbackup_detail
