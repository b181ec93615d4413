/*
 * Gives the public write and rename calls one common set of rules and hands the work to the
 * functions in detail. Byte spans and texts both end in the string_view form of ScriviByte, texts
 * after a UTF-8 check; the two Scrivi overloads differ in the kind of output their writer
 * receives.
 */
#include "foundation/base/WAtomicFile.h"

#include "foundation/base/WErrore.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WUtf16.h"

namespace {

detail::RegoleAtomiche Regole(bool sincronizza) {
  detail::RegoleAtomiche r;
  r.nome = detail::RegoleAtomiche::Nome::Casuale;
  r.buffer = 65536;
  r.sincronizza = sincronizza;
  r.assoluto = false;
  // With attempts counted from 1 the waits are 20, 40, 80 and 160 ms, 300 ms in all; the fifth
  // failure gets no further wait. Other kinds of error, or a vanished source, end the retries at
  // once.
  r.riprova = [](int tentativo, int err, bool esiste) -> std::optional<std::chrono::milliseconds> {
    const WTipoErrore tipo = TipoDaErrno(err);
    if (tentativo < 5 && esiste && (tipo == WTipoErrore::IO || tipo == WTipoErrore::AccessoNegato))
      return std::chrono::milliseconds(10 << tentativo);
    return std::nullopt;
  };
  return r;
}

}  // namespace

void WAtomicFile::Scrivi(const std::filesystem::path& percorso, const std::function<void(std::ostream&)>& scrittore,
                         bool sincronizza) {
  detail::ScriviAtomico(percorso, scrittore, Regole(sincronizza));
}

void WAtomicFile::Scrivi(const std::filesystem::path& percorso, const std::function<void(WUscitaFile&)>& scrittore,
                         bool sincronizza) {
  detail::ScriviAtomicoUscita(percorso, scrittore, Regole(sincronizza));
}

void WAtomicFile::ScriviByte(const std::filesystem::path& percorso, std::string_view byte, bool sincronizza) {
  detail::ScriviAtomicoByte(percorso, byte, Regole(sincronizza));
}

void WAtomicFile::ScriviByte(const std::filesystem::path& percorso, std::span<const uint8_t> byte,
                             bool sincronizza) {
  ScriviByte(percorso, std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size()), sincronizza);
}

void WAtomicFile::ScriviTesto(const std::filesystem::path& percorso, std::string_view testo, bool sincronizza) {
  // Text that is already valid is passed on directly, without building a repaired copy.
  if (WUtf16::Valido(testo))
    ScriviByte(percorso, testo, sincronizza);
  else
    ScriviByte(percorso, WUtf16::Ripulisci(testo), sincronizza);
}

void WAtomicFile::Rinomina(const std::filesystem::path& da, const std::filesystem::path& a) {
  detail::RinominaConRegole(da, a, Regole(true));
}
