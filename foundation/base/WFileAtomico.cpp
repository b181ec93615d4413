/*
 * Replaces whole files atomically and reads them back. Writes and renames go to the shared
 * atomic-write helpers with one set of rules, built anew for each call, so nothing is kept between
 * calls. Text is checked as UTF-8 and repaired if need be before it is written. Reading fetches
 * all the bytes first, then lets a byte-order mark at their start pick the decoder, and hands the
 * text back as UTF-8.
 */
#include "foundation/base/WFileAtomico.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WUtf16.h"

namespace {

detail::RegoleAtomiche Regole() {
  detail::RegoleAtomiche r;
  r.nome = detail::RegoleAtomiche::Nome::ProcessoFilo;
  r.buffer = 4096;
  r.sincronizza = true;
  r.assoluto = true;
  // Gives the wait before the next attempt, or nullopt for an error of another kind or once
  // tentativo passes 100. The waits add up to about two seconds.
  r.riprova = [](int tentativo, int err, bool) -> std::optional<std::chrono::milliseconds> {
    const WTipoErrore tipo = TipoDaErrno(err);
    if (tentativo <= 100 && (tipo == WTipoErrore::IO || tipo == WTipoErrore::AccessoNegato))
      return std::chrono::milliseconds(20);
    return std::nullopt;
  };
  return r;
}

// UTF-16 code units (little or big endian) to UTF-8; an odd last byte becomes U+FFFD.
std::string DaUtf16(std::string_view b, bool grandeFine) {
  std::u16string unita;
  unita.reserve(b.size() / 2);
  // Stops before an odd last byte: of 5 bytes, the pairs at 0 and 2 are read and byte 4 is left to
  // the check below.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(b[i]);
    const auto b1 = static_cast<unsigned char>(b[i + 1]);
    unita.push_back(static_cast<char16_t>(grandeFine ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  std::string r = WUtf16::AUtf8(unita);
  if (b.size() % 2) WUtf16::Aggiungi(r, 0xFFFD);
  return r;
}

std::string DaUtf32(std::string_view b, bool grandeFine) {
  std::string r;
  r.reserve(b.size());
  // Bytes are taken most significant first: for little-endian 41 00 00 00, k reads offsets 3, 2,
  // 1, 0 and v ends as 0x41.
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(b[i + static_cast<size_t>(grandeFine ? k : 3 - k)]);
      v = (v << 8) | byte;
    }
    WUtf16::Aggiungi(r, v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v));
  }
  if (b.size() % 4) WUtf16::Aggiungi(r, 0xFFFD);
  return r;
}

std::string Decodifica(std::string_view b) {
  // The UTF-32 marks must be tested first: FF FE 00 00 also starts with the UTF-16 mark FF FE and
  // would otherwise be decoded as UTF-16. The explicit length 4 keeps the zero bytes, at which a
  // plain literal would end.
  if (b.size() >= 4 && b.substr(0, 4) == std::string_view("\xFF\xFE\x00\x00", 4)) return DaUtf32(b.substr(4), false);
  if (b.size() >= 4 && b.substr(0, 4) == std::string_view("\x00\x00\xFE\xFF", 4)) return DaUtf32(b.substr(4), true);
  // This mark is only cut off; the rest still goes through the UTF-8 check at the end.
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  else if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return DaUtf16(b.substr(2), false);
  else if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return DaUtf16(b.substr(2), true);
  return WUtf16::Valido(b) ? std::string(b) : WUtf16::Ripulisci(b);
}

}  // namespace

void WFileAtomico::ScriviByte(const std::filesystem::path& percorso, std::string_view byte) {
  detail::ScriviAtomicoByte(percorso, byte, Regole());
}

void WFileAtomico::ScriviByte(const std::filesystem::path& percorso, std::span<const uint8_t> byte) {
  ScriviByte(percorso, std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size()));
}

void WFileAtomico::ScriviTesto(const std::filesystem::path& percorso, std::string_view testo) {
  if (WUtf16::Valido(testo))
    ScriviByte(percorso, testo);
  else
    ScriviByte(percorso, WUtf16::Ripulisci(testo));
}

void WFileAtomico::Rinomina(const std::filesystem::path& da, const std::filesystem::path& a) {
  detail::RinominaConRegole(da, a, Regole());
}

std::optional<std::string> WFileAtomico::LeggiTesto(const std::filesystem::path& percorso) {
  auto byte = LeggiByte(percorso);
  if (!byte) return std::nullopt;
  return Decodifica(*byte);
}

std::optional<std::string> WFileAtomico::LeggiByte(const std::filesystem::path& percorso) {
  // Non-blocking, and only a plain file: a pipe in the file's place would hold the caller up for
  // ever, a link to a device such as /dev/zero would be read without end.
  const WFd fd(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Only ENOENT counts as "no file"; a path that runs through a plain file (ENOTDIR) is an error.
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    LanciaErrno(errno, ContestoFile(WPassoFile::NonLeggibile, percorso.string()));
  }
  // The open descriptor is examined, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::NonLeggibile, percorso.string()));
  if (!S_ISREG(st.st_mode)) throw WErroreIO(ContestoFile(WPassoFile::NonRegolare, percorso.string()));
  std::string byte;
  char blocco[65536];
  // Reads until end of file rather than up to st_size, so a file that changes length meanwhile
  // needs no special case.
  while (true) {
    const ssize_t n = ::read(fd.get(), blocco, sizeof blocco);
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::NonLeggibile, percorso.string()));
    }
    if (n == 0) break;
    byte.append(blocco, static_cast<size_t>(n));
  }
  return byte;
}
