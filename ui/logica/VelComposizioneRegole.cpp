#include "ui/logica/VelComposizioneRegole.h"

#include <algorithm>

#include "foundation/app/VelFormatoData.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WIsola.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"

namespace velcomposizioneregole_detail {

// The quote marks and blanks that open a line, and how many quote marks they hold.
size_t Citazione(std::string_view riga, int* livello) {
  size_t i = 0;
  *livello = 0;
  while (i < riga.size() && (riga[i] == '>' || riga[i] == ' ')) *livello += riga[i++] == '>';
  return i;
}

size_t Conta(std::string_view testo, std::string_view pezzo) {
  size_t n = 0;
  for (size_t i = testo.find(pezzo); i != std::string_view::npos; i = testo.find(pezzo, i + pezzo.size())) ++n;
  return n;
}

// The attribution line of a quote, with its two values isolated; none when `riga` is not one.
// The template's literal parts are matched at the line's start, middle and end; where the middle
// text also occurs inside the date (", " in English), the date's own count of it decides.
std::optional<std::string> Attribuzione(std::string_view riga) {
  namespace vi = velisola;
  const std::string conData = WTranslate::T("HaScrittoIl", "Il {0}, {1} ha scritto:");
  const size_t a = conData.find("{0}"), b = conData.find("{1}");
  if (a != std::string::npos && b != std::string::npos) {
    const bool dataPrima = a < b;
    const size_t x = std::min(a, b), y = std::max(a, b);
    const std::string_view t(conData);
    const std::string_view l0 = t.substr(0, x), l1 = t.substr(x + 3, y - x - 3), l2 = t.substr(y + 3);
    if (!l1.empty() && riga.size() > l0.size() + l1.size() + l2.size() && riga.starts_with(l0) && riga.ends_with(l2)) {
      const std::string_view mezzo = riga.substr(l0.size(), riga.size() - l0.size() - l2.size());
      // The date as a reply writes it: the long date, a blank, the short time.
      const WDataOra campione = WDataOra::Locale(WTempo::Ticks({2026, 1, 5, 9, 30, 0, 0}));
      const size_t nellaData = Conta(velformatodata::Formatta(campione, velformatodata::Stile::DataLunga) + " " +
                                         velformatodata::Formatta(campione, velformatodata::Stile::OraCorta),
                                     l1);
      size_t taglio = dataPrima ? mezzo.find(l1) : mezzo.rfind(l1);
      for (size_t k = 0; k < nellaData && taglio != std::string_view::npos; ++k)
        taglio = dataPrima     ? mezzo.find(l1, taglio + l1.size())
                 : taglio == 0 ? std::string_view::npos
                               : mezzo.rfind(l1, taglio - 1);
      if (taglio != std::string_view::npos && taglio > 0 && taglio + l1.size() < mezzo.size())
        return std::string(l0) + vi::Isola(mezzo.substr(0, taglio)) + std::string(l1) +
               vi::Isola(mezzo.substr(taglio + l1.size())) + std::string(l2);
    }
  }
  const std::string senza = WTranslate::T("HaScritto", "{0} ha scritto:");
  const size_t p = senza.find("{0}");
  if (p == std::string::npos) return std::nullopt;
  const std::string_view prima = std::string_view(senza).substr(0, p), dopo = std::string_view(senza).substr(p + 3);
  if (riga.size() <= prima.size() + dopo.size() || !riga.starts_with(prima) || !riga.ends_with(dopo))
    return std::nullopt;
  return std::string(prima) + vi::Isola(riga.substr(prima.size(), riga.size() - prima.size() - dopo.size())) +
         std::string(dopo);
}

// One address of a list, isolated in place: its blanks, its brackets and every byte between them
// kept, the name and the address each between the marks (the whole item when it has no brackets).
std::string IsolaVoce(std::string_view voce) {
  size_t i = 0, j = voce.size();
  while (i < j && (voce[i] == ' ' || voce[i] == '\t')) ++i;
  while (j > i && (voce[j - 1] == ' ' || voce[j - 1] == '\t')) --j;
  const std::string_view prima = voce.substr(0, i), dopo = voce.substr(j), nucleo = voce.substr(i, j - i);
  if (nucleo.empty()) return std::string(voce);
  const size_t apre = nucleo.rfind('<');
  if (nucleo.size() < 2 || nucleo.back() != '>' || apre == std::string_view::npos)
    return std::string(prima) + velisola::Isola(nucleo) + std::string(dopo);
  std::string_view nome = nucleo.substr(0, apre);
  size_t k = nome.size();
  while (k > 0 && (nome[k - 1] == ' ' || nome[k - 1] == '\t')) --k;
  const std::string_view spazio = nome.substr(k);
  nome = nome.substr(0, k);
  return std::string(prima) + velisola::Isola(nome) + std::string(spazio) + "<" +
         velisola::Isola(nucleo.substr(apre + 1, nucleo.size() - apre - 2)) + ">" + std::string(dopo);
}

// A list of addresses as a header writes it, each item isolated in place (split at the commas
// outside quotes and angle brackets; the commas and blanks stay as they are).
std::string IsolaElenco(std::string_view elenco) {
  std::string r;
  bool prima = true;
  velisola::PerOgniIndirizzo(elenco, [&](std::string_view voce) {
    if (!prima) r += ',';
    prima = false;
    r += IsolaVoce(voce);
  });
  return r;
}

// One header line of a forwarded message ("Label: value") with its value isolated (each address of
// the sender and recipients), or none when `riga` is not one of them.
std::optional<std::string> Intestazione(std::string_view riga) {
  const struct {
    const char* Chiave;
    const char* Italiano;
    bool Indirizzi;
  } campi[] = {
      {"CampoDa", "Da", true}, {"ColData", "Data", false}, {"CampoOggetto", "Oggetto", false}, {"CampoA", "A", true}};
  for (const auto& c : campi) {
    const std::string etichetta = WTranslate::T(c.Chiave, c.Italiano) + ": ";
    if (!riga.starts_with(etichetta)) continue;
    const std::string_view valore = riga.substr(etichetta.size());
    return etichetta + (c.Indirizzi ? IsolaElenco(valore) : velisola::Isola(valore));
  }
  return std::nullopt;
}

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

std::string VelComposizioneRegole::CorpoMostrato(std::string_view testo) {
  namespace d = velcomposizioneregole_detail;
  std::vector<std::string_view> righe;
  for (size_t inizio = 0;;) {
    const size_t fine = testo.find('\n', inizio);
    righe.push_back(testo.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio));
    if (fine == std::string_view::npos) break;
    inizio = fine + 1;
  }
  const std::string inoltrato =
      "---------- " + WTranslate::T("MessaggioInoltrato", "Messaggio inoltrato") + " ----------";
  std::string r;
  r.reserve(testo.size() + 64);
  // The quote level of the forwarded header being read, or -1 outside one.
  int intestazione = -1;
  for (size_t i = 0; i < righe.size(); ++i) {
    if (i > 0) r += '\n';
    const std::string_view riga = righe[i];
    int livello = 0;
    const size_t apertura = d::Citazione(riga, &livello);
    const std::string_view resto = riga.substr(apertura);
    std::optional<std::string> mostrata;
    // A line carrying direction controls of its own is shown as it is: the marks around its values
    // would have to leave them out, and the text saved would then lose them.
    if (velisola::SenzaDirezioni(riga) != riga) {
      intestazione = -1;
      r.append(riga);
      continue;
    }
    if (resto == inoltrato) {
      intestazione = livello;
    } else if (intestazione >= 0) {
      if (livello == intestazione) mostrata = d::Intestazione(resto);
      if (!mostrata) intestazione = -1;
    }
    if (!mostrata && intestazione < 0 && i + 1 < righe.size()) {
      // An attribution is the line just above a deeper quote.
      int sotto = 0;
      (void)d::Citazione(righe[i + 1], &sotto);
      if (!righe[i + 1].empty() && righe[i + 1].front() == '>' && sotto > livello) mostrata = d::Attribuzione(resto);
    }
    if (mostrata) {
      r.append(riga.substr(0, apertura)).append(*mostrata);
    } else {
      r.append(riga);
    }
  }
  return r;
}

std::string VelComposizioneRegole::CorpoVero(std::string_view testo) {
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i) {
    if (i + 2 < testo.size() && testo[i] == '\xE2' && testo[i + 1] == '\x81' &&
        (testo[i + 2] == '\xA8' || testo[i + 2] == '\xA9')) {
      i += 2;
      continue;
    }
    r += testo[i];
  }
  return r;
}
