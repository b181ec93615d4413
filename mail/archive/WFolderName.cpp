#include "mail/archive/WFolderName.h"

#include <array>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/model/WMimeCharset.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void Esadecimale(std::u16string& out, char16_t c) {
  out.push_back(u'%');
  out.push_back(static_cast<char16_t>(kHex[(c >> 4) & 0xF]));
  out.push_back(static_cast<char16_t>(kHex[c & 0xF]));
}

bool DaEscapare(char16_t c) {
  if (c < 32 || c == 127) return true;
  switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/':
    case u'\\': case u'|': case u'?': case u'*': case u'%':
      return true;
    default:
      return false;
  }
}

char16_t Maiuscola(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Windows reserves these names with any extension; other systems that share archives may too.
bool Riservato(std::u16string_view base) {
  static const std::array<std::u16string_view, 4> tre = {u"CON", u"PRN", u"AUX", u"NUL"};
  std::u16string su;
  for (char16_t c : base) su.push_back(Maiuscola(c));
  for (auto r : tre)
    if (su == r) return true;
  if (su.size() == 4 && (su.starts_with(u"COM") || su.starts_with(u"LPT")) && su[3] >= u'1' &&
      su[3] <= u'9')
    return true;
  return false;
}

// A directory name must fit the 255 bytes of common file systems together with the suffixes the store
// may add ("%!<n>" for a clash, ".rinomina-<6 hex>" while a folder is renamed).
constexpr size_t kLunghezzaMassima = 200;
constexpr size_t kPrefissoAccorciato = 180;

// A long escaped name cut, between whole escapes and whole characters, to its first 180 bytes at
// most, followed by "%#" and the 64-bit FNV-1a of the full name in 16 hexadecimal digits. '%' is
// always escaped in a name, so "%#" never comes from the name itself; the exact name stays in
// ".wmailfolder" and a colliding hash is told apart there like any clash.
std::string Accorciato(const std::string& fuggito, std::string_view nome) {
  size_t fine = 0;
  for (size_t i = 0; i < fuggito.size();) {
    size_t passo = 1;
    const auto c = static_cast<unsigned char>(fuggito[i]);
    if (c == '%')
      passo = 3;
    else if (c >= 0xF0)
      passo = 4;
    else if (c >= 0xE0)
      passo = 3;
    else if (c >= 0xC0)
      passo = 2;
    if (i + passo > kPrefissoAccorciato) break;
    i += passo;
    fine = i;
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : nome) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  std::string out = fuggito.substr(0, fine) + "%#";
  for (int i = 15; i >= 0; --i) out.push_back(kHex[(h >> (i * 4)) & 0xF]);
  return out;
}

int ValoreHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string WFolderName::ToFs(std::string_view nome) {
  if (nome.empty()) throw WArgomentoNonValido("nome di cartella vuoto");
  const std::u16string in = WUtf16::DaUtf8(nome);
  std::u16string out;
  out.reserve(in.size() + 8);
  for (char16_t c : in) {
    if (DaEscapare(c))
      Esadecimale(out, c);
    else
      out.push_back(c);
  }
  size_t fine = out.size();
  while (fine > 0 && (out[fine - 1] == u' ' || out[fine - 1] == u'.')) --fine;
  if (fine < out.size()) {
    std::u16string coda;
    for (size_t i = fine; i < out.size(); ++i) Esadecimale(coda, out[i]);
    out.resize(fine);
    out += coda;
  }
  // The store's own data folder (".wmail" in the archive root) is never a folder's directory: a level
  // with that name (in any case, for file systems that ignore it) has its dot escaped, as "." and ".."
  // have.
  if (out.size() == 6 && out[0] == u'.') {
    std::u16string su;
    for (char16_t c : std::u16string_view(out).substr(1)) su.push_back(Maiuscola(c));
    if (su == u"WMAIL") out.replace(0, 1, u"%2E");
  }
  const size_t punto = out.find(u'.');
  const std::u16string_view base =
      std::u16string_view(out).substr(0, punto == std::u16string::npos ? out.size() : punto);
  if (Riservato(base)) {
    std::u16string primo;
    Esadecimale(primo, out[0]);
    out.replace(0, 1, primo);
  }
  std::string r = WUtf16::AUtf8(out);
  if (r.size() > kLunghezzaMassima) r = Accorciato(r, nome);
  return r;
}

std::string WFolderName::FromFs(std::string_view nomeFs) {
  std::string_view s = nomeFs;
  const size_t clash = s.rfind("%!");
  if (clash != std::string_view::npos && clash + 2 < s.size()) {
    bool cifre = true;
    for (size_t i = clash + 2; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') cifre = false;
    if (cifre) s = s.substr(0, clash);
  }
  // The hash suffix of a shortened long name.
  if (s.size() >= 18 && s.substr(s.size() - 18, 2) == "%#") {
    bool esadecimale = true;
    for (size_t i = s.size() - 16; i < s.size(); ++i) esadecimale = esadecimale && ValoreHex(s[i]) >= 0;
    if (esadecimale) s = s.substr(0, s.size() - 18);
  }
  std::string byte;
  byte.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = ValoreHex(s[i + 1]);
      const int l = ValoreHex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        byte.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    byte.push_back(s[i]);
  }
  return WUtf16::Ripulisci(byte);
}

std::optional<std::string> WFolderName::LeggiOriginale(const std::filesystem::path& cartella) {
  try {
    auto testo = LeggiFileSeEsiste(cartella / NomeFileOriginale);
    if (!testo) return std::nullopt;
    if (testo->starts_with("\xEF\xBB\xBF")) testo->erase(0, 3);
    while (!testo->empty() && (testo->back() == '\r' || testo->back() == '\n')) testo->pop_back();
    return WUtf16::Ripulisci(*testo);
  } catch (const WErrore&) {
    return std::nullopt;
  }
}

void WFolderName::ScriviOriginale(const std::filesystem::path& cartella, std::string_view nome) {
  SostituisciFile(cartella / NomeFileOriginale, nome, true);
}

namespace {

// The length of the UTF-8 sequence that begins at `p` (of `n` bytes), 0 when none does.
size_t SequenzaUtf8(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  const size_t l = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  return l != 0 && l <= n && WMimeCharset::Utf8Valido(p, l) ? l : 0;
}

}  // namespace

std::string WFolderName::InUtf8(std::string_view nome) {
  static constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  const auto* b = reinterpret_cast<const unsigned char*>(nome.data());
  for (size_t i = 0; i < nome.size();) {
    if (const size_t l = SequenzaUtf8(b + i, nome.size() - i)) {
      out.append(nome.substr(i, l));
      i += l;
      continue;
    }
    const unsigned char c = b[i++];
    const char32_t u = c >= 0xA0 ? c : k80[c - 0x80];
    if (u == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}
