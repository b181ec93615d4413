#pragma once
// The one implementation behind the two atomic writers (WFileAtomico and WAtomicFile): the new
// content goes to a temporary sibling, is flushed (and, when asked, synced to the device together
// with the folder entry), takes the permission bits of the file it replaces (0600 for a new file:
// these writers also write secrets), and a rename puts it in the target's place. Until the rename
// succeeds the target keeps its previous content; the temporary file never outlives a failure.
//
// The system calls go through WOperazioniFile so that a test can make any step fail.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

class WUscitaFile;

// The system calls of an atomic write. Each one behaves like its POSIX namesake: -1 and errno on
// failure.
struct WOperazioniFile {
  std::function<ssize_t(int fd, const void* dati, size_t n)> Scrivi;  // write(2)
  std::function<int(int fd)> Sincronizza;                              // fsync(2), file and folder
  std::function<int(const char* da, const char* a)> Rinomina;          // rename(2)
  std::function<void(std::chrono::milliseconds)> Dormi;                // the pause between retries

  // The real system calls.
  static WOperazioniFile Sistema();
  // The operations in force: the real calls, or those a test put in place. For writers outside
  // this file whose order of writes and syncs matters (an append-only log synced before a state
  // that points past it).
  static std::shared_ptr<const WOperazioniFile> InUso();
};

// Replaces, for its lifetime, the operations that every atomic write of the process uses (tests
// only; not for concurrent use with writers on other threads). Missing members keep the real call.
class WOperazioniFileDiProva {
 public:
  explicit WOperazioniFileDiProva(WOperazioniFile operazioni);
  ~WOperazioniFileDiProva();
  WOperazioniFileDiProva(const WOperazioniFileDiProva&) = delete;
  WOperazioniFileDiProva& operator=(const WOperazioniFileDiProva&) = delete;

 private:
  std::shared_ptr<const WOperazioniFile> prima_;
};

// Creates the missing folders of `cartella` (parents first) with `modo`; existing folders are left
// as they are. Throws a WErrore of the failure's kind.
void WCreaCartelle(const std::filesystem::path& cartella, mode_t modo);

namespace detail {

// What tells the two writers apart.
struct RegoleAtomiche {
  enum class Nome {
    ProcessoFilo,  // "<target>.<pid>.<thread>.tmp", truncated when left over
    Casuale,       // "<target>.tmp-<8 hex>", created new (fails when the name exists)
  };
  Nome nome = Nome::Casuale;
  size_t buffer = 65536;
  bool sincronizza = true;  // sync the file and its folder entry to the device
  bool assoluto = false;    // make the target path absolute first
  // The rename's retry rule: given the failed attempt's number (from 1), its errno and whether the
  // temporary file still exists, the pause before the next attempt, or nullopt to give up.
  std::function<std::optional<std::chrono::milliseconds>(int tentativo, int err, bool esiste)> riprova;
};

// Replaces `destinazione` with what `scrittore` writes into the stream. Failures are thrown as
// WErrore of the failure's kind; the writer's own exception propagates unchanged.
void ScriviAtomico(const std::filesystem::path& destinazione,
                   const std::function<void(std::ostream&)>& scrittore, const RegoleAtomiche& regole);

// The same with a writer of bytes only (WAtomicFile.h), without a stream.
void ScriviAtomicoUscita(const std::filesystem::path& destinazione, const std::function<void(WUscitaFile&)>& scrittore,
                         const RegoleAtomiche& regole);

// The same with the bytes already at hand, written without a stream.
void ScriviAtomicoByte(const std::filesystem::path& destinazione, std::string_view byte, const RegoleAtomiche& regole);

// Renames `da` over `a` under the retry rule.
void RinominaConRegole(const std::filesystem::path& da, const std::filesystem::path& a,
                       const RegoleAtomiche& regole);

// A small integer that tells the threads of this process apart (1 for the first thread that asks).
unsigned long IdFilo() noexcept;

}  // namespace detail
