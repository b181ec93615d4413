#include "ui/logica/VelComposizioneRegole.h"

#include <algorithm>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"

namespace velcomposizioneregole_detail {

size_t UltimoDelimitatore(std::string_view t) { return t.find_last_of(",;"); }

std::string_view RifilaFine(std::string_view s) {
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    size_t j = i;
    const char32_t cp = WUtf16::Prossimo(s, j);
    if (!WSpazioBianco(cp)) break;
    s = s.substr(0, i);
  }
  return s;
}

std::string_view RifilaInizio(std::string_view s) {
  while (!s.empty()) {
    size_t j = 0;
    const char32_t cp = WUtf16::Prossimo(s, j);
    if (!WSpazioBianco(cp)) break;
    s.remove_prefix(j);
  }
  return s;
}

// The local midnight of the day of `ticks`.
int64_t Mezzanotte(int64_t ticks) { return ticks - ticks % TicksPerGiorno; }

// One entry of the Send-later menu with its text.
VelComposizioneRegole::VocePiuTardi Voce(WTesto testo, std::optional<int64_t> quando, bool divisore) {
  return {testo.Chiave, testo.Italiano, quando, divisore};
}

}  // namespace velcomposizioneregole_detail

namespace vcr = velcomposizioneregole_detail;

std::string VelComposizioneRegole::UltimoPezzo(std::string_view testo) {
  const size_t d = vcr::UltimoDelimitatore(testo);
  std::string_view pezzo = d == std::string_view::npos ? testo : testo.substr(d + 1);
  return std::string(vcr::RifilaFine(vcr::RifilaInizio(pezzo)));
}

std::string VelComposizioneRegole::Prima(std::string_view testo) {
  const size_t d = vcr::UltimoDelimitatore(testo);
  if (d == std::string_view::npos) return {};
  return std::string(vcr::RifilaFine(testo.substr(0, d + 1))) + " ";
}

std::string VelComposizioneRegole::ConSuggerimento(std::string_view testo, std::string_view suggerimento) {
  return Prima(testo) + std::string(suggerimento) + ", ";
}

bool VelComposizioneRegole::ChiedeSuggerimenti(std::string_view testo) {
  const std::string pezzo = UltimoPezzo(testo);
  return !pezzo.empty() && pezzo.find('<') == std::string::npos;
}

std::string VelComposizioneRegole::Impronta(const Contenuto& c) {
  const char s = '\x01';
  return c.A + s + c.Cc + s + c.Ccn + s + c.Oggetto + s + c.Testo + s + std::to_string(c.File) + s +
         std::to_string(c.DaMessaggio);
}

std::string VelComposizioneRegole::Titolo(std::string_view oggetto, std::string_view nuovoMessaggio) {
  const bool vuoto = vcr::RifilaInizio(oggetto).empty();
  return std::string(vuoto ? nuovoMessaggio : oggetto) + " · Velastro";
}

std::string VelComposizioneRegole::Gruppi(std::string_view testo) {
  std::string r;
  for (char c : testo)
    if (c != ' ') r += c;
  return r;
}

int64_t VelComposizioneRegole::DomaniAlleOtto(int64_t adesso) {
  return vcr::Mezzanotte(adesso) + TicksPerGiorno + 8 * TicksPerOra;
}

std::vector<VelComposizioneRegole::VocePiuTardi> VelComposizioneRegole::VociPiuTardi(int64_t adesso) {
  std::vector<VocePiuTardi> r;
  r.push_back(vcr::Voce(WTesto{"TraUnOra", "Tra un'ora"}, adesso + TicksPerOra, false));
  r.push_back(vcr::Voce(WTesto{"DomaniAlle", "Domani alle {0:HH:mm}"}, DomaniAlleOtto(adesso), false));
  int giorni = (8 - WTempo::GiornoSettimana(adesso)) % 7;
  if (giorni == 0) giorni = 7;
  if (giorni != 1)
    r.push_back(vcr::Voce(WTesto{"LunediAlle", "Lunedì alle {0:HH:mm}"},
                          vcr::Mezzanotte(adesso) + giorni * TicksPerGiorno + 8 * TicksPerOra, false));
  r.push_back(vcr::Voce(WTesto{"ScegliDataOra", "Scegli giorno e ora…"}, std::nullopt, true));
  return r;
}

bool VelComposizioneRegole::OraValida(int64_t quando, int64_t adesso) { return quando - adesso > 60 * TicksPerSecondo; }

VelComposizioneRegole::Inserimento VelComposizioneRegole::Inserisci(std::u16string_view testo, int64_t inizio,
                                                                    int64_t fine, std::u16string_view inserito) {
  const auto n = static_cast<int64_t>(testo.size());
  const auto a = static_cast<size_t>(std::clamp(std::min(inizio, fine), int64_t{0}, n));
  const auto b = static_cast<size_t>(std::clamp(std::max(inizio, fine), int64_t{0}, n));
  Inserimento r;
  r.Testo.reserve(testo.size() - (b - a) + inserito.size());
  r.Testo.append(testo.substr(0, a));
  r.Testo.append(inserito);
  r.Testo.append(testo.substr(b));
  r.Cursore = a + inserito.size();
  return r;
}

std::optional<std::u16string> VelComposizioneRegole::TestoModello(std::u16string_view testo, int64_t inizio,
                                                                  int64_t fine) {
  const auto n = static_cast<int64_t>(testo.size());
  const auto a = static_cast<size_t>(std::clamp(std::min(inizio, fine), int64_t{0}, n));
  const auto b = static_cast<size_t>(std::clamp(std::max(inizio, fine), int64_t{0}, n));
  std::u16string_view t;
  if (a < b) {
    t = testo.substr(a, b - a);
  } else {
    t = testo;
    // Cut at the line feed that opens the signature delimiter.
    if (const size_t firma = t.find(u"\n-- \n"); firma != std::u16string_view::npos) t = t.substr(0, firma);
  }
  auto aCapo = [](char16_t c) { return c == u'\n' || c == u'\r'; };
  while (!t.empty() && aCapo(t.front())) t.remove_prefix(1);
  while (!t.empty() && aCapo(t.back())) t.remove_suffix(1);
  bool soloSpazi = true;
  for (char16_t c : t)
    if (!WSpazioBianco(c)) {
      soloSpazi = false;
      break;
    }
  if (soloSpazi) return std::nullopt;
  return std::u16string(t);
}

bool VelComposizioneRegole::Immagine(std::string_view nome) {
  const size_t p = nome.rfind('.');
  if (p == std::string_view::npos) return false;
  const std::string e = WAscii::Minuscolo(nome.substr(p));
  for (const char* x : {".bmp", ".gif", ".jpg", ".png", ".webp", ".jfif", ".jpeg"})
    if (e == x) return true;
  return false;
}

bool VelComposizioneRegole::Pdf(std::string_view nome) {
  const size_t p = nome.rfind('.');
  return p != std::string_view::npos && WAscii::Minuscolo(nome.substr(p)) == ".pdf";
}
