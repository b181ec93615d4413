#include "engine/posta/VelAllegati.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <unicode/unistr.h>
#include <unicode/unum.h>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WIcuI18n.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"

namespace velallegati_detail {

constexpr std::array<std::string_view, 70> kEstensioniPericolose = {
    ".exe",  ".com",  ".scr",     ".pif",  ".bat",  ".cmd",  ".msi",     ".msp",          ".mst",
    ".msc",  ".cpl",  ".dll",     ".sys",  ".vbs",  ".vbe",  ".js",      ".jse",          ".wsf",
    ".wsh",  ".ws",   ".wsc",     ".hta",  ".ps1",  ".psm1", ".psd1",    ".ps1xml",       ".psc1",
    ".lnk",  ".url",  ".scf",     ".reg",  ".inf",  ".application",      ".appref-ms",    ".gadget",
    ".jar",  ".chm",  ".xll",     ".msix", ".appx", ".appinstaller",     ".settingcontent-ms",
    ".library-ms",    ".iso",     ".img",  ".vhd",  ".vhdx", ".docm",    ".dotm",         ".xlsm",
    ".xltm", ".xlam", ".pptm",    ".potm", ".ppam", ".ppsm", ".sldm",    ".app",          ".command",
    ".pkg",  ".dmg",  ".sh",      ".bash", ".run",  ".bin",  ".desktop", ".py",           ".pl",
    ".rb",   ".appimage"};

constexpr std::array<std::string_view, 22> kNomiRiservati = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr bool SenzaVuoti(auto const& tabella) {
  for (auto v : tabella)
    if (v.empty()) return false;
  return true;
}
static_assert(SenzaVuoti(kEstensioniPericolose) && SenzaVuoti(kNomiRiservati), "a table entry is missing");

// Where the extension starts (its dot), or npos: the last dot, unless it is the last character.
size_t InizioEstensione(std::string_view nome) {
  const size_t punto = nome.rfind('.');
  if (punto == std::string_view::npos || punto + 1 == nome.size()) return std::string_view::npos;
  return punto;
}

// The longest safe name in bytes: 255 (the file systems' limit) less room for " (99999)" and for
// the atomic writer's temporary suffix.
constexpr size_t kByteMassimi = 200;

// The longest prefix of `s` of at most `massimo` bytes that ends between whole code points.
std::string TagliaByte(std::string_view s, size_t massimo) {
  if (s.size() <= massimo) return std::string(s);
  size_t fine = massimo;
  while (fine > 0 && (static_cast<unsigned char>(s[fine]) & 0xC0) == 0x80) --fine;
  return std::string(s.substr(0, fine));
}

}  // namespace velallegati_detail

std::string VelAllegati::Testo(const VelAllegato& a) { return a.Nome + " (" + Dimensione(a.Dimensione) + ")"; }

std::string VelAllegati::NomeSicuro(std::string_view nome) {
  using namespace velallegati_detail;
  std::string s = WUtf16::Ripulisci(nome);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (const size_t barra = s.rfind('/'); barra != std::string::npos) s.erase(0, barra + 1);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*') c = '_';
  }
  // The bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) turn
  // the rest of the name around wherever it is shown: "fattura<U+202E>fdp.exe" reads as a PDF in
  // every file manager. Each becomes one "_".
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    if (static_cast<unsigned char>(s[i]) == 0xE2 &&
        ((b == 0x80 && d >= 0xAA && d <= 0xAE) || (b == 0x81 && d >= 0xA6 && d <= 0xA9)))
      s.replace(i, 3, "_");
  }
  std::string_view v = WRifila(s);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  std::string r(v);
  if (r.empty() || r.find_first_not_of('.') == std::string::npos) r = "allegato";
  const size_t e = InizioEstensione(r);
  const std::string_view base = std::string_view(r).substr(0, e == std::string::npos ? r.size() : e);
  for (auto riservato : kNomiRiservati) {
    if (WAscii::Uguali(base, riservato)) {
      r.insert(0, "_");
      break;
    }
  }
  if (WUtf16::Lunghezza(r) > 150) {
    const size_t inizio = InizioEstensione(r);
    std::string ext = inizio == std::string::npos ? std::string() : r.substr(inizio);
    if (WUtf16::Lunghezza(ext) > 20) ext.clear();
    r = std::string(WUtf16::Taglia(r, 150 - WUtf16::Lunghezza(ext))) + ext;
  }
  // Linux counts a name in bytes (255 at most) and 150 characters of Chinese take 450: such a name
  // could be neither saved nor opened. The name is cut further, between whole
  // characters and keeping its extension, to leave room for the " (2)" of a taken name and for
  // the atomic writer's temporary suffix.
  if (r.size() > kByteMassimi) {
    const size_t inizio = InizioEstensione(r);
    std::string ext = inizio == std::string::npos ? std::string() : r.substr(inizio);
    if (ext.size() > 80) ext.clear();
    std::string radice = TagliaByte(r.substr(0, r.size() - ext.size()), kByteMassimi - ext.size());
    if (ext.empty())
      while (radice.size() > 1 && (radice.back() == '.' || radice.back() == ' ')) radice.pop_back();
    r = radice + ext;
  }
  return r;
}

std::string VelAllegati::Estensione(std::string_view nome) {
  const std::string sicuro = NomeSicuro(nome);
  const size_t inizio = velallegati_detail::InizioEstensione(sicuro);
  return inizio == std::string::npos ? std::string() : WAscii::Minuscolo(std::string_view(sicuro).substr(inizio));
}

bool VelAllegati::Pericoloso(std::string_view nome) {
  const std::string e = Estensione(nome);
  if (e.empty()) return false;
  for (auto p : velallegati_detail::kEstensioniPericolose)
    if (e == p) return true;
  return false;
}

std::string VelAllegati::Dimensione(int64_t byte) {
  if (byte < 1024) return std::to_string(byte) + " B";
  if (byte < 1048576) return std::to_string(byte / 1024) + " KB";
  const double mb = static_cast<double>(byte) / 1048576.0;
  // The culture's decimal format through ICU's internationalisation library loaded at its first use:
  // linked in, it would be mapped and relocated by every process of the engine (a pull included)
  // for a size only a few of them ever show.
  if (const WIcuI18n* i18n = WIcuI18n::Funzioni()) {
    UErrorCode err = U_ZERO_ERROR;
    static constexpr char16_t kSchema[] = u"0.0";
    const std::string cultura = WTranslate::NomeCultura();
    std::unique_ptr<UNumberFormat, WIcuChiudiNumero> f(
        i18n->NumApri(UNUM_PATTERN_DECIMAL, kSchema, 3, cultura.c_str(), nullptr, &err));
    if (U_SUCCESS(err) && f) {
      i18n->NumAttributo(f.get(), UNUM_ROUNDING_MODE, UNUM_ROUND_HALFUP);
      char16_t testo[64];
      const int32_t n = i18n->NumFormattaDecimale(f.get(), mb, testo, 64, nullptr, &err);
      if (U_SUCCESS(err) && n <= 64) {
        std::string out;
        return icu::UnicodeString(false, testo, n).toUTF8String(out) + " MB";
      }
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", mb);
  return std::string(buf) + " MB";
}

std::optional<std::string> VelAllegati::PerAnteprima(const std::filesystem::path& percorso, int64_t massimo) {
  WFd fd(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > massimo) return std::nullopt;
  std::string byte;
  byte.resize(static_cast<size_t>(st.st_size));
  size_t letti = 0;
  while (letti < byte.size()) {
    const ssize_t n = ::read(fd.get(), byte.data() + letti, byte.size() - letti);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    letti += static_cast<size_t>(n);
  }
  byte.resize(letti);  // a file that shrank meanwhile gives what it holds
  return byte;
}
