/*
 * Reads a Thunderbird installation straight from its files: profiles, account settings, mail
 * folders, message flags and address book files. Profile paths come from profiles.ini, and the
 * other readers take such a path as their starting point. Settings are parsed from prefs.js into a
 * key-value map, from which accounts and address book names are then looked up. Folder listings
 * share one helper that leaves out links and sorts by path, so results come in a repeatable order.
 * The code keeps no state between calls, and missing files or folders mostly give empty results,
 * while other read errors are raised.
 */
#include "import/thunderbird/WThunderbird.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <numeric>
#include <set>

#include "foundation/app/VelPaths.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WUtf16.h"

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// untouched.
char TbMinuscola(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool TbUgualiSenzaCaso(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (TbMinuscola(a[i]) != TbMinuscola(b[i])) return false;
  return true;
}

bool TbIniziaSenzaCaso(std::string_view s, std::string_view inizio) noexcept {
  return s.size() >= inizio.size() && TbUgualiSenzaCaso(s.substr(0, inizio.size()), inizio);
}

bool TbFinisceSenzaCaso(std::string_view s, std::string_view fine) noexcept {
  return s.size() >= fine.size() && TbUgualiSenzaCaso(s.substr(s.size() - fine.size()), fine);
}

int TbConfrontaSenzaCaso(std::string_view a, std::string_view b) noexcept {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Ordinal ignoring case compares the upper-case forms.
    auto x = static_cast<unsigned char>(a[i] >= 'a' && a[i] <= 'z' ? a[i] - 32 : a[i]);
    // The unsigned cast puts non-ASCII bytes after ASCII ones. Folding to upper case matters for
    // characters between the two alphabets: "_" (95) sorts after "B" (66), though it would come
    // before "b" (98).
    auto y = static_cast<unsigned char>(b[i] >= 'a' && b[i] <= 'z' ? b[i] - 32 : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is the beginning of the other, the shorter comes first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view TbTaglia(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// The full form of a path; empty for one no file can have (empty, or holding a NUL byte).
std::string TbCompleto(const fs::path& p) {
  if (p.empty() || p.native().find('\0') != std::string::npos) return {};
  std::error_code ec;
  // A relative path is taken from the current directory. Normalising is purely textual:
  // "/a/b/../c" becomes "/a/c" without looking at the disk, and links are not resolved.
  fs::path a = fs::absolute(p, ec);
  if (ec) return {};
  return a.lexically_normal().string();
}

// The whole file, or none when it does not exist; larger than the limit is invalid data.
std::optional<std::string> TbLeggiTesto(const fs::path& p) {
  WFd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    LanciaErrno(errno, p.string());
  }
  std::string out;
  char b[65536];
  for (;;) {
    ssize_t n = read(fd.get(), b, sizeof b);
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, p.string());
    }
    if (n == 0) break;
    out.append(b, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops at most one buffer past the limit instead of
    // loading a huge file whole.
    if (static_cast<int64_t>(out.size()) > WThunderbird::MassimoFileTesto)
      throw WDatiNonValidi("file troppo grande: " + p.string());
  }
  // A UTF-8 byte order mark would otherwise stick to the first line and keep a leading "[" from
  // being recognised as a section.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

// Sorts by a key with the given comparison; equal keys keep their input order.
template <typename T, typename K, typename C>
void TbOrdinaStabile(std::vector<T>& voci, K chiave, C confronta) {
  // Sorts positions rather than the entries themselves. Each key is computed once up front, and
  // comparing positions on equal keys gives std::sort the stability it lacks.
  std::vector<size_t> indici(voci.size());
  std::iota(indici.begin(), indici.end(), size_t{0});
  std::vector<std::string> chiavi;
  chiavi.reserve(voci.size());
  for (const auto& v : voci) chiavi.push_back(chiave(v));
  std::sort(indici.begin(), indici.end(), [&](size_t a, size_t b) {
    int c = confronta(chiavi[a], chiavi[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<T> out;
  out.reserve(voci.size());
  // Each position occurs once, so no entry is moved from twice.
  for (size_t i : indici) out.push_back(std::move(voci[i]));
  voci = std::move(out);
}

// One directory entry; the size stays 0 for folders.
struct TbVoce {
  std::string nome;
  fs::path percorso;
  bool cartella = false;
  int64_t byte = 0;
};

// Lets unique_ptr close the directory on each way out of TbElenca, exceptions included.
struct TbChiudiDir {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

// Files and folders directly in `cartella` (links left out), in stable order of their paths
// ignoring case; none when the folder is missing.
std::vector<TbVoce> TbElenca(const fs::path& cartella) {
  std::vector<TbVoce> out;
  std::unique_ptr<DIR, TbChiudiDir> d(opendir(cartella.c_str()));
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    LanciaErrno(errno, cartella.string());
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be zero before each call, hence the second reset at the end of the loop body.
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string_view nome = e->d_name;
    if (nome == "." || nome == "..") continue;
    struct stat s {};
    fs::path p = cartella / e->d_name;
    // lstat describes a link itself, not its target. Links are thus neither folders nor regular
    // files here, and a walk cannot run in circles through one.
    if (lstat(p.c_str(), &s) != 0) LanciaErrno(errno, p.string());
    if (S_ISDIR(s.st_mode)) out.push_back({std::string(nome), p, true, 0});
    else if (S_ISREG(s.st_mode)) out.push_back({std::string(nome), p, false, static_cast<int64_t>(s.st_size)});
    errno = 0;
  }
  if (errno != 0) LanciaErrno(errno, cartella.string());
  TbOrdinaStabile(out, [](const TbVoce& v) { return v.percorso.string(); }, TbConfrontaSenzaCaso);
  return out;
}

// Extensions of files that lie beside the mailboxes without being mailboxes, compared ignoring
// case.
constexpr std::string_view TbEstensioniSaltate[] = {
    ".msf", ".dat", ".json", ".sqlite", ".sqlite-wal", ".sqlite-shm", ".html", ".htm", ".js", ".mab", ".db",
    ".log", ".bak", ".txt", ".ini", ".xml", ".rdf", ".lz4", ".mozlz4", ".tmp", ".lock", ".sbd"};

bool TbSaltato(std::string_view nome) {
  if (nome.starts_with(".")) return true;
  if (TbUgualiSenzaCaso(nome, "msgFilterRules")) return true;
  // Only the part from the last dot counts: "Inbox.msf" is skipped, while "Inbox" and
  // "Archivio.vecchio" are kept.
  auto punto = nome.rfind('.');
  if (punto == std::string_view::npos) return false;
  auto est = nome.substr(punto);
  for (auto s : TbEstensioniSaltate)
    if (TbUgualiSenzaCaso(est, s)) return true;
  return false;
}

// Subfolders are not entered, and a missing folder counts as 0 bytes.
int64_t TbByteDiretti(const fs::path& cartella) {
  int64_t n = 0;
  for (const auto& v : TbElenca(cartella))
    if (!v.cartella) n += v.byte;
  return n;
}

// A link to a folder does not count, in line with TbElenca.
bool TbCartellaEsiste(const fs::path& p) {
  struct stat s {};
  return lstat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// One account folder, walked with an explicit stack (no recursion on the call stack).
void TbEsplora(const fs::path& radice, const std::string& account, WThunderbirdTipo tipo,
               std::vector<WThunderbirdCartella>& out) {
  // A folder still to be walked, with the mail folder names leading to it from the account root.
  struct Compito {
    fs::path cartella;
    std::vector<std::string> percorso;
    bool maildir;  // a maildir candidate: its folder row comes before its walk
  };
  // The root starts with an empty path and is not itself a maildir candidate, so it produces no
  // row of its own.
  std::vector<Compito> pila{{radice, {}, false}};
  while (!pila.empty()) {
    Compito c = std::move(pila.back());
    pila.pop_back();
    if (c.maildir) {
      // Only messages in "cur" and "new" count. An empty maildir gets no row, but the walk goes
      // on, since it may have subfolders.
      int64_t somma = TbByteDiretti(c.cartella / "cur") + TbByteDiretti(c.cartella / "new");
      if (somma > 0) out.push_back({account, tipo, c.percorso, c.cartella.string(), true, somma});
    }
    auto voci = TbElenca(c.cartella);
    for (const auto& v : voci) {
      // Each remaining non-empty file is taken as one mailbox holding many messages, told apart
      // from a maildir by the false flag in its row.
      if (v.cartella || TbSaltato(v.nome) || v.byte == 0) continue;
      auto p = c.percorso;
      p.push_back(v.nome);
      out.push_back({account, tipo, std::move(p), v.percorso.string(), false, v.byte});
    }
    std::vector<Compito> sotto;
    for (const auto& v : voci) {
      if (!v.cartella) continue;
      auto p = c.percorso;
      // Subfolders of the mailbox "Lavoro" live in "Lavoro.sbd". Dropping the four-character
      // suffix gives a child "Clienti" the path Lavoro, Clienti.
      if (TbFinisceSenzaCaso(v.nome, ".sbd")) {
        p.push_back(v.nome.substr(0, v.nome.size() - 4));
        sotto.push_back({v.percorso, std::move(p), false});
      } else if (TbCartellaEsiste(v.percorso / "cur") || TbCartellaEsiste(v.percorso / "new")) {
        p.push_back(v.nome);
        sotto.push_back({v.percorso, std::move(p), true});
      }
    }
    // Pushed in reverse because the stack hands back the last one first. With A and B, A is popped
    // next and its whole subtree is listed before B.
    for (auto it = sotto.rbegin(); it != sotto.rend(); ++it) pila.push_back(std::move(*it));
  }
}

// ---- prefs.js ----

std::optional<uint32_t> TbEsadecimale(std::string_view s) {
  // For "1F" the value goes from 1 to 1 * 16 + 15 = 31. Empty text gives 0 and more than eight
  // digits lose the high ones, so callers check the length first.
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// Backslash escapes as a regular expression's unescaping resolves them.
std::string TbSfuggiNo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'a': out.push_back('\a'); break;
      case 'e': out.push_back('\x1b'); break;
      case 'x':
        // Both digits must be present and valid; otherwise only the backslash is dropped and the
        // "x" stays, with what follows read as ordinary text.
        if (auto v = i + 2 < s.size() ? TbEsadecimale(s.substr(i + 1, 2)) : std::nullopt; v) {
          WUtf16::Aggiungi(out, *v);
          i += 2;
        } else {
          out.push_back('x');
        }
        break;
      case 'u': {
        auto v = i + 4 < s.size() ? TbEsadecimale(s.substr(i + 1, 4)) : std::nullopt;
        if (!v) {
          out.push_back('u');
          break;
        }
        i += 4;
        uint32_t cp = *v;
        // Characters beyond U+FFFF are written as two escapes, a high surrogate followed by a low
        // one. The second is consumed only when it really is a low surrogate.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          auto basso = TbEsadecimale(s.substr(i + 3, 4));
          if (basso && *basso >= 0xDC00 && *basso <= 0xDFFF) {
            // D83D and DE00 give 10000 + F400 + 200 = 1F600, all in hexadecimal.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*basso - 0xDC00);
            i += 6;
          }
        }
        WUtf16::Aggiungi(out, cp);
        break;
      }
      // Any other escaped character stands for itself, which covers the quote and the backslash.
      default: out.push_back(c); break;
    }
  }
  return out;
}

bool TbSpazio(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int32_t TbIntero(const WThunderbirdPreferenze& p, const std::string& chiave, int32_t predefinito) {
  auto it = p.find(chiave);
  if (it == p.end()) return predefinito;
  std::string_view s = TbTaglia(it->second);
  // from_chars accepts no leading plus sign, so it is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "993x", an empty value and an overflowing one all
  // give the default.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return predefinito;
  return v;
}

// Absent and empty settings look the same to callers.
std::string TbValore(const WThunderbirdPreferenze& p, const std::string& chiave) {
  auto it = p.find(chiave);
  return it == p.end() ? std::string() : it->second;
}

std::vector<std::string> TbDividi(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Empty parts are dropped, so "a1,, a2," gives a1 and a2. At the end of the text j equals its
  // size, and i = j + 1 then ends the loop.
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    auto parte = TbTaglia(s.substr(i, j - i));
    if (!parte.empty()) out.emplace_back(parte);
    i = j + 1;
  }
  return out;
}

// ---- lock link ----

bool TbIndirizzoLocale(const std::string& host) {
  if (host.starts_with("127.") || host == "::1" || host == "localhost") return true;
  char nome[256] = {};
  // One byte is held back so that the name stays terminated even when it fills the buffer.
  if (gethostname(nome, sizeof nome - 1) == 0 && host == nome) return true;
  ifaddrs* elenco = nullptr;
  if (getifaddrs(&elenco) != 0) return false;
  bool trovato = false;
  for (ifaddrs* a = elenco; a && !trovato; a = a->ifa_next) {
    // Interfaces may come without an address, and the size passed to getnameinfo has to match the
    // family, hence IPv4 and IPv6 only.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    char testo[NI_MAXHOST] = {};
    socklen_t lun = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(a->ifa_addr, lun, testo, sizeof testo, nullptr, 0, NI_NUMERICHOST) == 0 && host == testo)
      trovato = true;
  }
  freeifaddrs(elenco);
  return trovato;
}

// "lock" names "<host>:+<pid>": stale when the host is this one and the process is gone.
bool TbCollegamentoVivo(const std::string& bersaglio) {
  auto duepunti = bersaglio.rfind(':');
  if (duepunti == std::string::npos) return true;
  std::string host = bersaglio.substr(0, duepunti);
  std::string_view resto = std::string_view(bersaglio).substr(duepunti + 1);
  if (!resto.empty() && resto.front() == '+') resto.remove_prefix(1);
  long pid = 0;
  auto r = std::from_chars(resto.data(), resto.data() + resto.size(), pid);
  // When the target cannot be understood, or names another machine as tested next, the lock counts
  // as live, since nothing shows that its owner has gone.
  if (resto.empty() || r.ec != std::errc() || r.ptr != resto.data() + resto.size() || pid <= 0) return true;
  if (!TbIndirizzoLocale(host)) return true;
  // Signal 0 sends nothing and only tests for the process. A refusal for lack of permission still
  // means that it exists, so only ESRCH marks the lock as stale.
  return !(kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

}  // namespace

std::string WThunderbirdCartella::Nome() const {
  std::string out;
  for (size_t i = 0; i < Percorso.size(); ++i) {
    if (i) out.push_back('/');
    out += Percorso[i];
  }
  return out;
}

// Parses all sections first and judges profiles afterwards, because an Install section can decide
// the default wherever it stands in the file.
std::vector<WThunderbirdProfilo> WThunderbird::AnalizzaProfiliIni(std::string_view testo,
                                                                  const std::string& cartellaIni) {
  struct Sezione {
    std::string nome;
    std::map<std::string, std::string> chiavi;  // by the key in lower case
    const std::string* Valore(std::string_view k) const {
      std::string m(k);
      for (auto& c : m) c = TbMinuscola(c);
      auto it = chiavi.find(m);
      return it == chiavi.end() ? nullptr : &it->second;
    }
  };
  std::vector<Sezione> sezioni;
  size_t i = 0;
  while (i < testo.size()) {
    size_t j = testo.find('\n', i);
    if (j == std::string_view::npos) j = testo.size();
    std::string_view riga = TbTaglia(testo.substr(i, j - i));
    i = j + 1;
    if (riga.empty() || riga.front() == '#' || riga.front() == ';') continue;
    if (riga.front() == '[' && riga.back() == ']' && riga.size() >= 2) {
      sezioni.push_back({std::string(riga.substr(1, riga.size() - 2)), {}});
      continue;
    }
    auto uguale = riga.find('=');
    // Settings before the first section have no owner and are ignored. The split is at the first
    // equals sign, so a value may contain others.
    if (uguale == std::string_view::npos || uguale == 0 || sezioni.empty()) continue;
    std::string k(TbTaglia(riga.substr(0, uguale)));
    std::string v(TbTaglia(riga.substr(uguale + 1)));
    for (auto& c : k) c = TbMinuscola(c);
    // A repeated key within a section takes its last value.
    sezioni.back().chiavi[std::move(k)] = std::move(v);
  }
  // Default folders named by Install sections. When there is at least one, the Default=1 marks in
  // the Profile sections are disregarded.
  std::vector<std::string> predefiniti;
  for (const auto& s : sezioni)
    if (TbIniziaSenzaCaso(s.nome, "Install"))
      if (const auto* d = s.Valore("Default"))
        if (auto completo = TbCompleto(fs::path(cartellaIni) / *d); !completo.empty()) predefiniti.push_back(completo);
  std::vector<WThunderbirdProfilo> primi, altri;
  for (const auto& s : sezioni) {
    if (!TbIniziaSenzaCaso(s.nome, "Profile")) continue;
    const std::string* nome = s.Valore("Name");
    const std::string* path = s.Valore("Path");
    const std::string* relativo = s.Valore("IsRelative");
    std::string p = path ? *path : std::string();
    // Only IsRelative=0 makes the path stand alone; a missing entry counts as relative to the
    // folder of profiles.ini.
    std::string completo = relativo && *relativo == "0" ? TbCompleto(p) : TbCompleto(fs::path(cartellaIni) / p);
    if (completo.empty()) continue;  // a damaged entry names no folder: it is no profile
    bool predefinito;
    if (predefiniti.empty()) {
      const std::string* d = s.Valore("Default");
      predefinito = d && *d == "1";
    } else {
      predefinito = std::any_of(predefiniti.begin(), predefiniti.end(),
                                [&](const std::string& x) { return TbUgualiSenzaCaso(x, completo); });
    }
    WThunderbirdProfilo pr{nome ? *nome : s.nome, completo, predefinito};
    (predefinito ? primi : altri).push_back(std::move(pr));
  }
  // Defaults come first, and each group keeps the order of the file.
  primi.insert(primi.end(), std::make_move_iterator(altri.begin()), std::make_move_iterator(altri.end()));
  return primi;
}

std::vector<WThunderbirdProfilo> WThunderbird::Profili(const std::optional<std::string>& cartella) {
  std::vector<fs::path> basi;
  // A given folder replaces the usual places. Otherwise the home folder and the snap and Flatpak
  // locations are searched in turn, and those without a profiles.ini add nothing.
  if (cartella) {
    basi.emplace_back(*cartella);
  } else {
    fs::path casa = VelPaths::Home();
    basi = {casa / ".thunderbird", casa / "snap/thunderbird/common/.thunderbird",
            casa / ".var/app/org.mozilla.Thunderbird/.thunderbird"};
  }
  std::vector<WThunderbirdProfilo> out;
  for (const auto& b : basi) {
    auto testo = TbLeggiTesto(b / "profiles.ini");
    if (!testo) continue;
    // Listed profiles whose folder no longer exists are dropped. Unlike the folder walk, stat
    // follows links, so a linked profile folder is accepted.
    for (auto& p : AnalizzaProfiliIni(*testo, TbCompleto(b)))
      if (struct stat st {}; stat(p.Percorso.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

bool WThunderbird::InUso(const std::string& profilo) {
  fs::path cartella = profilo;
  struct stat s {};
  fs::path parent = cartella / "parent.lock";
  if (lstat(parent.c_str(), &s) == 0) {
    WFd fd(open(parent.c_str(), O_RDWR | O_CLOEXEC));
    // Only failures that suggest the file is held count as in use; after any other one the
    // remaining checks decide.
    if (!fd && (errno == EACCES || errno == EPERM || errno == EIO || errno == ETXTBSY)) return true;
  }
  // On Linux Thunderbird holds a POSIX lock on ".parentlock" while it runs.
  fs::path punto = cartella / ".parentlock";
  if (lstat(punto.c_str(), &s) == 0 && S_ISREG(s.st_mode)) {
    WFd fd(open(punto.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
      struct flock l {};
      // F_GETLK takes no lock and just reports one that would conflict. Asking about a write lock
      // conflicts with read and write locks alike, and the zeroed range covers the whole file.
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (fcntl(fd.get(), F_GETLK, &l) == 0 && l.l_type != F_UNLCK) return true;
    }
  }
  fs::path lock = cartella / "lock";
  // The target is a text about the owner, not a real file, so the link is read rather than opened.
  if (lstat(lock.c_str(), &s) == 0 && S_ISLNK(s.st_mode)) {
    std::string bersaglio(4096, '\0');
    ssize_t n = readlink(lock.c_str(), bersaglio.data(), bersaglio.size());
    if (n < 0) return true;
    // readlink adds no terminator, so its return value is the sole measure of the length.
    bersaglio.resize(static_cast<size_t>(n));
    return TbCollegamentoVivo(bersaglio);
  }
  return false;
}

// Each folder directly under "Mail" or "ImapMail" is one account. The parent gives the type,
// except that "Local Folders" under "Mail" is local rather than POP.
std::vector<WThunderbirdCartella> WThunderbird::Cartelle(const std::string& profilo) {
  std::vector<WThunderbirdCartella> out;
  for (const char* radice : {"Mail", "ImapMail"}) {
    bool imap = std::string_view(radice) == "ImapMail";
    for (const auto& v : TbElenca(fs::path(profilo) / radice)) {
      if (!v.cartella) continue;
      WThunderbirdTipo tipo = imap ? WThunderbirdTipo::Imap
                                   : (TbUgualiSenzaCaso(v.nome, "Local Folders") ? WThunderbirdTipo::Locale
                                                                                 : WThunderbirdTipo::Pop);
      TbEsplora(v.percorso, v.nome, tipo, out);
    }
  }
  return out;
}

std::vector<std::string> WThunderbird::FileMaildir(const std::string& cartella) {
  std::vector<TbVoce> tutti;
  for (const char* sotto : {"cur", "new"})
    for (auto& v : TbElenca(fs::path(cartella) / sotto))
      if (!v.cartella) tutti.push_back(std::move(v));
  // Orders by file name across both folders, byte by byte. The stable sort leaves "cur" before
  // "new" when a name occurs in both.
  TbOrdinaStabile(tutti, [](const TbVoce& v) { return v.nome; },
                  [](const std::string& a, const std::string& b) { return a.compare(b); });
  std::vector<std::string> out;
  for (auto& v : tutti) out.push_back(v.percorso.string());
  return out;
}

// Gives the position of the blank line that ends the headers, so that line belongs to the rest. In
// "A: 1\n\nBody" the result is 5; without a blank line it is the full length.
size_t WThunderbird::FineIntestazioni(std::string_view m) noexcept {
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] != '\n') continue;
    if (i + 1 < m.size() && m[i + 1] == '\n') return i + 1;
    if (i + 2 < m.size() && m[i + 1] == '\r' && m[i + 2] == '\n') return i + 1;
  }
  return m.size();
}

std::optional<std::string> WThunderbird::Intestazione(std::string_view messaggio, std::string_view nome) {
  std::string_view blocco = messaggio.substr(0, FineIntestazioni(messaggio));
  size_t i = 0;
  while (i < blocco.size()) {
    size_t j = blocco.find('\n', i);
    if (j == std::string_view::npos) j = blocco.size();
    std::string_view riga = blocco.substr(i, j - i);
    i = j + 1;
    // The colon must directly follow the name, so a search for "X-Mozilla-Status" does not stop at
    // "X-Mozilla-Status2:".
    if (riga.size() <= nome.size() || !TbIniziaSenzaCaso(riga, nome) || riga[nome.size()] != ':') continue;
    std::string_view v = riga.substr(nome.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    std::string out;
    // Each byte becomes the code point of the same value, which keeps the result valid UTF-8
    // whatever the header holds: byte E9 becomes U+00E9.
    for (char c : v) WUtf16::Aggiungi(out, static_cast<unsigned char>(c));
    // The first match wins and only its first line is returned; folded continuation lines are not
    // joined.
    return out;
  }
  return std::nullopt;
}

std::string WThunderbird::SenzaIntestazioniMozilla(std::string_view messaggio) {
  size_t fine = FineIntestazioni(messaggio);
  std::string out;
  out.reserve(messaggio.size());
  bool saltando = false;
  size_t i = 0;
  while (i < fine) {
    size_t j = messaggio.find('\n', i);
    // The line keeps its line break, and the last one stops at the end of the headers, so the body
    // is never tested for header names.
    j = j == std::string_view::npos || j >= fine ? fine : j + 1;
    std::string_view riga = messaggio.substr(i, j - i);
    i = j;
    bool continuazione = !riga.empty() && (riga.front() == ' ' || riga.front() == '\t');
    // A folded line belongs to the header above it and goes with it; left behind, it would attach
    // itself to the preceding header.
    if (continuazione && saltando) continue;
    std::string_view testa = riga.substr(0, std::min<size_t>(20, riga.size()));
    saltando = TbIniziaSenzaCaso(testa, "X-Mozilla-") || TbIniziaSenzaCaso(testa, "X-Account-Key:");
    if (!saltando) out.append(riga);
  }
  // The blank line and the body are copied unchanged, byte for byte.
  out.append(messaggio.substr(fine));
  return out;
}

WThunderbirdStato WThunderbird::Stato(std::string_view messaggio, std::optional<std::string_view> nomeFile) {
  WThunderbirdStato st;
  if (auto v = Intestazione(messaggio, "X-Mozilla-Status")) {
    std::string_view t = TbTaglia(*v);
    // Eight hexadecimal digits are the most that fit in 32 bits, so longer text is refused before
    // conversion.
    auto n = !t.empty() && t.size() <= 8 ? TbEsadecimale(t) : std::nullopt;
    if (n && *n <= 0xFFFF) {
      // A value of 1003 sets read, replied and forwarded, because it is 1000 + 2 + 1 in
      // hexadecimal.
      if (*n & 0x0001) st.Flag |= WMailFlags::Letto;
      if (*n & 0x0002) st.Flag |= WMailFlags::Risposto;
      if (*n & 0x0004) st.Flag |= WMailFlags::Contrassegnato;
      if (*n & 0x1000) st.Flag |= WMailFlags::Inoltrato;
      if (*n & 0x0008) st.Eliminato = true;
    }
  }
  if (nomeFile) {
    auto p = nomeFile->find(":2,");
    // Maildir flags follow ":2,", or "!2," where a colon cannot be used in file names. A name
    // ending in ":2,RS" adds replied and read to what the header gave; nothing is cleared.
    if (p == std::string_view::npos) p = nomeFile->find("!2,");
    if (p != std::string_view::npos) {
      for (char c : nomeFile->substr(p + 3)) {
        switch (c) {
          case 'S': st.Flag |= WMailFlags::Letto; break;
          case 'R': st.Flag |= WMailFlags::Risposto; break;
          case 'F': st.Flag |= WMailFlags::Contrassegnato; break;
          case 'P': st.Flag |= WMailFlags::Inoltrato; break;
          case 'T': st.Eliminato = true; break;
          default: break;
        }
      }
    }
  }
  return st;
}

// Accepts entries such as user_pref("a.b", 993); and skips whatever does not fit that form. A key
// given twice keeps its last value.
WThunderbirdPreferenze WThunderbird::AnalizzaPreferenze(std::string_view t) {
  WThunderbirdPreferenze out;
  constexpr std::string_view kUserPref = "user_pref(\"";
  // A value scan that starts inside the span of an earlier one ends where that one ended (same
  // quotes and escapes from there on, or the same run without white space or ")"): remembering the
  // last span keeps the whole reading linear on hostile text.
  size_t inizioVirgolette = std::string_view::npos, fineVirgolette = 0;
  size_t inizioNudo = std::string_view::npos, fineNudo = 0;
  size_t i = 0;
  while ((i = t.find(kUserPref, i)) != std::string_view::npos) {
    size_t p = i + kUserPref.size();
    // Moves on by one character for now, so that a broken entry does not hide a good one starting
    // within the text it seemed to cover.
    i += 1;
    size_t fineChiave = t.find('"', p);
    if (fineChiave == std::string_view::npos || fineChiave == p) continue;
    std::string chiave(t.substr(p, fineChiave - p));
    p = fineChiave + 1;
    if (p >= t.size() || t[p] != ',') continue;
    ++p;
    while (p < t.size() && TbSpazio(t[p])) ++p;
    if (p >= t.size()) continue;
    std::string_view valore;
    const bool quotato = t[p] == '"';
    if (quotato) {
      size_t q;
      if (inizioVirgolette != std::string_view::npos && p > inizioVirgolette && p < fineVirgolette) {
        q = fineVirgolette;
      } else {
        q = p + 1;
        while (q < t.size() && t[q] != '"') q += t[q] == '\\' ? 2 : 1;
        inizioVirgolette = p;
        fineVirgolette = q;
      }
      if (q >= t.size()) continue;
      valore = t.substr(p + 1, q - p - 1);  // unescaped below, once the entry is whole
      p = q + 1;
    } else {
      size_t q;
      if (inizioNudo != std::string_view::npos && p > inizioNudo && p < fineNudo) {
        q = fineNudo;
      } else {
        q = p;
        while (q < t.size() && !TbSpazio(t[q]) && t[q] != ')') ++q;
        inizioNudo = p;
        fineNudo = q;
      }
      if (q == p) continue;
      valore = t.substr(p, q - p);
      p = q;
    }
    while (p < t.size() && TbSpazio(t[p])) ++p;
    // Nothing is stored until the closing ");" is seen, so a truncated entry leaves no half value.
    if (p + 1 >= t.size() || t[p] != ')' || t[p + 1] != ';') continue;
    out[std::move(chiave)] = quotato && valore.find('\\') != std::string_view::npos ? TbSfuggiNo(valore)
                                                                                   : std::string(valore);
    // After a whole entry the search resumes behind it, so text inside its value that looks like
    // another entry is not read as one.
    i = p + 2;
  }
  return out;
}

WThunderbirdPreferenze WThunderbird::Preferenze(const std::string& profilo) {
  auto testo = TbLeggiTesto(fs::path(profilo) / "prefs.js");
  return testo ? AnalizzaPreferenze(*testo) : WThunderbirdPreferenze{};
}

std::vector<WThunderbirdAccount> WThunderbird::AccountDa(const WThunderbirdPreferenze& p, const std::string& profilo) {
  std::vector<WThunderbirdAccount> out;
  if (p.empty()) return out;
  // Follows the references in the settings: the account names its server and identities, and the
  // identity names its outgoing server.
  for (const auto& a : TbDividi(TbValore(p, "mail.accountmanager.accounts"))) {
    std::string s = TbValore(p, "mail.account." + a + ".server");
    if (s.empty()) continue;
    std::string tipo = TbValore(p, "mail.server." + s + ".type");
    // Other server types, such as the one of the local folders, are not accounts to import.
    if (tipo != "imap" && tipo != "pop3") continue;
    auto identita = TbDividi(TbValore(p, "mail.account." + a + ".identities"));
    // Only the first identity is used.
    std::string id = identita.empty() ? std::string() : identita.front();
    std::string o = TbValore(p, "mail.identity." + id + ".smtpServer");
    // An identity without an outgoing server of its own uses the general default.
    if (o.empty()) o = TbValore(p, "mail.smtp.defaultserver");
    WThunderbirdAccount acc;
    acc.Chiave = a;
    std::string rel = TbValore(p, "mail.server." + s + ".directory-rel");
    // The marker "[ProfD]" stands for the profile folder: its seven characters are cut and the
    // rest is joined to the profile path. The absolute setting is used when the marker is absent.
    std::string cartella = rel.starts_with("[ProfD]") ? (fs::path(profilo) / rel.substr(7)).string()
                                                      : TbValore(p, "mail.server." + s + ".directory");
    if (!cartella.empty()) acc.Cartella = cartella;
    acc.Sicurezza = TbIntero(p, "mail.server." + s + ".socketType", 3);
    bool imap = tipo == "imap";
    // The default port depends on the security just read. IMAP with neither setting gets security
    // 3 and port 993; with security 2 and no port it gets 143.
    acc.Porta = TbIntero(p, "mail.server." + s + ".port",
                         acc.Sicurezza == 3 ? (imap ? 993 : 995) : (imap ? 143 : 110));
    acc.Indirizzo = TbValore(p, "mail.identity." + id + ".useremail");
    acc.Nome = TbValore(p, "mail.identity." + id + ".fullName");
    acc.Tipo = tipo;
    acc.Server = TbValore(p, "mail.server." + s + ".hostname");
    acc.Utente = TbValore(p, "mail.server." + s + ".userName");
    if (!o.empty()) acc.ServerSmtp = TbValore(p, "mail.smtpserver." + o + ".hostname");
    acc.PortaSmtp = TbIntero(p, "mail.smtpserver." + o + ".port", 465);
    acc.SicurezzaSmtp = TbIntero(p, "mail.smtpserver." + o + ".try_ssl", 3);
    out.push_back(std::move(acc));
  }
  return out;
}

std::vector<WThunderbirdAccount> WThunderbird::Account(const std::string& profilo) {
  return AccountDa(Preferenze(profilo), profilo);
}

std::vector<WThunderbirdRubrica> WThunderbird::Rubriche(const std::string& profilo) {
  std::vector<WThunderbirdRubrica> out;
  if (!TbCartellaEsiste(profilo)) return out;
  auto pref = Preferenze(profilo);
  std::vector<std::pair<std::string, std::string>> nomi;  // file name, description
  constexpr std::string_view kPrefisso = "ldap_2.servers.", kSuffisso = ".filename";
  for (const auto& [k, v] : pref) {
    // Prefix and suffix can share a dot: "ldap_2.servers.filename" has 23 characters and matches
    // both, which together have 24. Without the length test the subtraction below would wrap
    // around.
    if (!k.starts_with(kPrefisso) || !k.ends_with(kSuffisso) || k.size() <= kPrefisso.size() + kSuffisso.size())
      continue;
    // "ldap_2.servers.pab.filename" gives "pab", and the display name is then sought under
    // "ldap_2.servers.pab.description".
    std::string x = k.substr(kPrefisso.size(), k.size() - kPrefisso.size() - kSuffisso.size());
    std::string descr = TbValore(pref, std::string(kPrefisso) + x + ".description");
    if (!descr.empty()) nomi.emplace_back(v, descr);
  }
  struct Candidato {
    WThunderbirdRubrica r;
    int gruppo;
  };
  std::vector<Candidato> libri;
  for (const auto& v : TbElenca(profilo)) {
    if (v.cartella || !TbFinisceSenzaCaso(v.nome, ".sqlite")) continue;
    bool raccolti = TbUgualiSenzaCaso(v.nome, "history.sqlite");
    if (!raccolti && !(v.nome.size() > 4 && TbIniziaSenzaCaso(v.nome, "abook"))) continue;
    std::optional<std::string> nome;
    for (const auto& [file, descr] : nomi)
      if (TbUgualiSenzaCaso(file, v.nome)) nome = descr;
    if (!nome || (nome->size() > 8 && nome->starts_with("chrome://"))) {
      if (raccolti) nome = "Indirizzi raccolti";
      else if (TbUgualiSenzaCaso(v.nome, "abook.sqlite")) nome = "Rubrica personale";
      else nome = v.nome.substr(0, v.nome.size() - 7);
    }
    // The personal book comes first, the collected addresses last and the other books between
    // them.
    int gruppo = TbUgualiSenzaCaso(v.nome, "abook.sqlite") ? 0 : (raccolti ? 2 : 1);
    libri.push_back({{*nome, v.percorso.string(), raccolti}, gruppo});
  }
  UErrorCode ec = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(WTranslate::Cultura(), ec));
  if (U_SUCCESS(ec)) coll->setStrength(icu::Collator::SECONDARY);
  TbOrdinaStabile(
      libri, [](const Candidato& c) { return std::to_string(c.gruppo) + "\x01" + c.r.Nome; },
      [&](const std::string& a, const std::string& b) {
        // The key starts with the group digit and a separator byte. The group has to stay a single
        // digit, because one character is compared here and two are cut off before the names are
        // collated.
        if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
        // Without a collator the names are compared by their bytes, ignoring ASCII case.
        if (!U_SUCCESS(ec)) return TbConfrontaSenzaCaso(a, b);
        UErrorCode e2 = U_ZERO_ERROR;
        auto r = coll->compare(icu::UnicodeString::fromUTF8(a.substr(2)), icu::UnicodeString::fromUTF8(b.substr(2)), e2);
        return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
      });
  for (auto& c : libri) out.push_back(std::move(c.r));
  return out;
}
