#include "foundation/base/WAvvioAccesso.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WUtf16.h"

namespace fs = std::filesystem;

namespace {

bool NomeValido(std::string_view nome) {
  size_t pos = 0;
  while (pos < nome.size()) {
    unsigned char c = static_cast<unsigned char>(nome[pos]);
    if (c < 0x80) {
      ++pos;
      if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
      continue;
    }
    size_t prima = pos;
    char32_t cp = WUtf16::Prossimo(nome, pos);
    // An invalid byte decodes as U+FFFD after one byte, which is no letter.
    if (cp == 0xFFFD && pos == prima + 1) return false;
    if (!(u_isalpha(static_cast<UChar32>(cp)) || u_isdigit(static_cast<UChar32>(cp)))) return false;
  }
  return true;
}

// Writes the entry whole through the base library's atomic writer.
void ScriviVoce(const fs::path& percorso, std::string_view testo) { WFileAtomico::ScriviTesto(percorso, testo); }

bool ErroreDiFile(const WErrore& e) {
  switch (e.Tipo()) {
    case WTipoErrore::IO:
    case WTipoErrore::AccessoNegato:
    case WTipoErrore::NonTrovato:
      return true;
    default:
      return false;
  }
}

}  // namespace

WAvvioAccesso::WAvvioAccesso(std::string nome) : WAvvioAccesso(nome, ConfigXdg() / "autostart") {}

WAvvioAccesso::WAvvioAccesso(std::string nome, fs::path cartellaAutostart)
    : nome_(std::move(nome)), cartella_(std::move(cartellaAutostart)) {
  if (nome_.empty()) throw WArgomentoNonValido("empty name for a login item");
  if (!NomeValido(nome_)) throw WArgomentoNonValido("bad name for a login item: '" + nome_ + "'");
}

fs::path WAvvioAccesso::Dove() const { return cartella_ / (nome_ + ".desktop"); }

std::string WAvvioAccesso::ParteDesktop(std::string_view parte) {
  std::string s;
  for (char c : parte) {
    s += c;
    if (c == '%') s += '%';
  }
  static constexpr std::string_view riservati = " \t\n\"'\\><~|&;$*?#()`";
  if (!s.empty() && s.find_first_of(riservati) == std::string::npos) return s;
  // Inside the quotes '"', '`', '$' and '\\' take a backslash (the Exec quoting), and then every
  // backslash is doubled, because a desktop file's values are unescaped once as strings before the
  // Exec rules apply: a single backslash before '$' makes GLib refuse the whole entry.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '\\') q += "\\\\\\";
    // A raw line end would cut the entry's line in two: the string escapes keep it in one line.
    if (c == '\n') {
      q += "\\n";
      continue;
    }
    if (c == '\t') {
      q += "\\t";
      continue;
    }
    if (c == '\r') {
      q += "\\r";
      continue;
    }
    q += c;
  }
  q += '"';
  return q;
}

std::string WAvvioAccesso::FileDesktop(std::string_view nome, std::string_view eseguibile,
                                       const std::vector<std::string>& argomenti) {
  std::string exec = ParteDesktop(eseguibile);
  for (const auto& a : argomenti) {
    exec += ' ';
    exec += ParteDesktop(a);
  }
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=" + std::string(nome) + "\n";
  t += "Exec=" + exec + "\n";
  t += "Terminal=false\n";
  t += "NoDisplay=true\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

bool WAvvioAccesso::Installa(const std::string& eseguibile, const std::vector<std::string>& argomenti,
                             std::string& ragione) const {
  ragione.clear();
  try {
    ScriviVoce(Dove(), FileDesktop(nome_, eseguibile, argomenti));
    return true;
  } catch (const WErrore& e) {
    if (!ErroreDiFile(e)) throw;
    ragione = e.Messaggio();
    return false;
  }
}

bool WAvvioAccesso::Togli(std::string& ragione) const {
  ragione.clear();
  if (unlink(Dove().c_str()) == 0 || errno == ENOENT) return true;
  auto e = ErroreDaErrno(errno, Dove().native());
  ragione = e->Messaggio();
  return false;
}

std::optional<std::string> WAvvioAccesso::Comando() const {
  std::optional<std::string> testo;
  try {
    testo = WFileAtomico::LeggiTesto(Dove());
  } catch (const WErrore& e) {
    if (!ErroreDiFile(e)) throw;
    return std::nullopt;
  }
  if (!testo) return std::nullopt;
  size_t i = 0;
  while (i <= testo->size()) {
    size_t fine = testo->find('\n', i);
    if (fine == std::string::npos) fine = testo->size();
    std::string_view riga(testo->data() + i, fine - i);
    if (riga.rfind("Exec=", 0) == 0) {
      std::string r(riga.substr(5));
      while (!r.empty() && r.back() == '\r') r.pop_back();
      return r;
    }
    i = fine + 1;
  }
  return std::string();
}

fs::path WAvvioAccesso::ConfigXdg() {
  // A relative XDG_CONFIG_HOME would put the entry under whatever folder the program runs in: the
  // XDG rule is to ignore it.
  const char* x = getenv("XDG_CONFIG_HOME");
  if (x && x[0] == '/') return fs::path(x);
  std::string home;
  if (const char* h = getenv("HOME"); h && *h) {
    home = h;
  } else {
    passwd pw{};
    passwd* r = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &r) == 0 && r && r->pw_dir) home = r->pw_dir;
  }
  return fs::path(home) / ".config";
}
