#include "foundation/app/VelStatoUi.h"
#include "foundation/base/WScritturaAtomica.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "foundation/app/VelLog.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/schema/VelFileJson.h"

namespace fs = std::filesystem;

namespace {
// A window size brought into 0..DimensioneMassima (not-a-number gives 0).
double Limita(double v) { return v >= 0 ? std::min(v, VelStatoUi::DimensioneMassima) : 0.0; }
}  // namespace

VelStatoUi VelStatoUi::Carica(const fs::path& percorso) {
  VelStatoUi s = VelFileJson::Carica<VelStatoUi>(percorso, VelSeIlleggibile::Silenzio);
  s.LarghezzaCartelle = std::clamp(s.LarghezzaCartelle, 160.0, 700.0);
  s.ProporzioneElenco = std::clamp(s.ProporzioneElenco, 0.15, 0.85);
  // Sizes from the file are numbers of any magnitude (1e300, say): brought into what a window can be
  // before anything converts them to integers.
  VelMappa<VelFinestra> finestre;
  for (const auto& [nome, f] : s.Finestre) {
    VelFinestra g = f;
    g.L = Limita(f.L);
    g.A = Limita(f.A);
    finestre.Imposta(nome, g);
  }
  s.Finestre = std::move(finestre);
  return s;
}

void VelStatoUi::Salva(const fs::path& percorso) const {
  const std::string testo = VelJson::Scrivi(*this);
  try {
    if (percorso.has_parent_path()) {
      WCreaCartelle(percorso.parent_path(), 0700);
    }
    WAtomicFile::ScriviTesto(percorso, testo, true);
  } catch (const WErrore& e) {
    // A missing folder on the way (a file in its place) is an input/output failure too.
    if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::AccessoNegato && e.Tipo() != WTipoErrore::NonTrovato)
      throw;
    VelLog::Info("ui.json non salvato: " + e.Messaggio());
  }
}

VelFinestra VelStatoUi::DentroGliSchermi(const VelFinestra& p, const std::vector<VelRettangolo>& schermi,
                                         double scala) {
  if (schermi.empty()) return p;
  // Converting a double beyond the integer range is undefined: every size is bounded first.
  if (!(scala > 0) || scala > 64) scala = 1;
  const double l = Limita(p.L);
  const double a = Limita(p.A);
  const int64_t w = static_cast<int64_t>(l * scala);
  const int64_t h = static_cast<int64_t>(a * scala);
  for (const auto& s : schermi) {
    const int64_t larghezza = std::min<int64_t>(int64_t(s.X) + s.Larghezza, int64_t(p.X) + w) - std::max<int64_t>(p.X, s.X);
    const int64_t altezza = std::min<int64_t>(int64_t(s.Y) + s.Altezza, int64_t(p.Y) + h) - std::max<int64_t>(p.Y, s.Y);
    if (larghezza >= 120 && altezza >= 80) return p;
  }
  const VelRettangolo& primo = schermi.front();
  VelFinestra n;
  n.L = std::min(l, primo.Larghezza / scala * 0.9);
  n.A = std::min(a, primo.Altezza / scala * 0.9);
  n.X = primo.X + static_cast<int32_t>((primo.Larghezza - n.L * scala) * 0.5);
  n.Y = primo.Y + static_cast<int32_t>((primo.Altezza - n.A * scala) * 0.5);
  n.Massimizzata = p.Massimizzata;
  return n;
}

namespace {

// The collator of the process's current culture, at secondary strength (case ignored, accents
// not); one per thread, since a collator must not be shared between threads. The POSIX locale
// (LANG=C) has no culture of its own and compares as the root locale.
const icu::Collator* CollatoreCorrente() {
  thread_local std::string nome;
  thread_local std::unique_ptr<icu::Collator> collatore;
  const icu::Locale& loc = icu::Locale::getDefault();
  const std::string attuale = loc.getName();
  if (!collatore || nome != attuale) {
    icu::Locale usato = loc;
    if (attuale.empty() || attuale == "c" || std::string_view(loc.getVariant()) == "POSIX" || attuale == "en_US_POSIX")
      usato = icu::Locale::getRoot();
    UErrorCode st = U_ZERO_ERROR;
    collatore.reset(icu::Collator::createInstance(usato, st));
    if (U_FAILURE(st) || !collatore) {
      st = U_ZERO_ERROR;
      collatore.reset(icu::Collator::createInstance(icu::Locale::getRoot(), st));
    }
    if (collatore) collatore->setStrength(icu::Collator::SECONDARY);
    nome = attuale;
  }
  return collatore.get();
}

int ConfrontaTesti(const std::string& a, const std::string& b) {
  const icu::Collator* c = CollatoreCorrente();
  if (!c) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  UErrorCode st = U_ZERO_ERROR;
  const UCollationResult r =
      c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                     icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), st);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

int Segno(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The next code point of `s` at `i` (invalid bytes as U+FFFD), advancing `i`.
UChar32 Prossimo(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

std::string_view SenzaSpaziIniziali(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!u_isUWhiteSpace(Prossimo(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view SenzaSpaziFinali(std::string_view s) {
  while (!s.empty()) {
    int32_t fine = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_PREV_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), 0, fine, c);
    if (!u_isUWhiteSpace(c)) break;
    s = s.substr(0, static_cast<size_t>(fine));
  }
  return s;
}

}  // namespace

int VelStatoUi::ConfrontoRighe(const RigaMessaggio& a, const RigaMessaggio& b, VelColonna colonna, bool discendente) {
  int r;
  switch (colonna) {
    case VelColonna::Da:
      r = ConfrontaTesti(a.Da, b.Da);
      break;
    case VelColonna::Oggetto:
      r = ConfrontaTesti(SenzaPrefissi(a.Oggetto), SenzaPrefissi(b.Oggetto));
      break;
    case VelColonna::A:
      r = ConfrontaTesti(a.A, b.A);
      break;
    case VelColonna::Data:
    default:
      r = Segno(a.Data.Ticks, b.Data.Ticks);
      break;
  }
  if (discendente) r = -r;
  if (r != 0) return r;
  r = Segno(b.Data.Ticks, a.Data.Ticks);  // newer first
  if (r != 0) return r;
  return Segno(b.Id, a.Id);  // larger id first
}

namespace {

// The places of `righe` in ConfrontoRighe's order: the i-th row of the sorted list is righe[ordine[i]].
std::vector<uint32_t> OrdineRighe(const std::vector<RigaMessaggio>& righe, VelColonna colonna, bool discendente) {
  std::vector<uint32_t> ordine(righe.size());
  if (colonna == VelColonna::Oggetto) {
    // The prefixes are stripped once per row, not once per comparison.
    std::vector<std::pair<std::string, uint32_t>> chiavi;
    chiavi.reserve(righe.size());
    for (uint32_t i = 0; i < righe.size(); ++i) chiavi.emplace_back(VelStatoUi::SenzaPrefissi(righe[i].Oggetto), i);
    std::stable_sort(chiavi.begin(), chiavi.end(), [&](const auto& x, const auto& y) {
      int c = ConfrontaTesti(x.first, y.first);
      if (discendente) c = -c;
      if (c == 0) {
        const auto& a = righe[x.second];
        const auto& b = righe[y.second];
        c = Segno(b.Data.Ticks, a.Data.Ticks);
        if (c == 0) c = Segno(b.Id, a.Id);
      }
      return c < 0;
    });
    for (size_t i = 0; i < chiavi.size(); ++i) ordine[i] = chiavi[i].second;
    return ordine;
  }
  if (colonna != VelColonna::Da && colonna != VelColonna::A) {
    // By date (ConfrontoRighe's order): the dates and ids are sorted as compact keys, without a
    // look into the rows; equal keys keep their places.
    struct Chiave {
      int64_t Ticks;
      int32_t Id;
      uint32_t Posto;
    };
    std::vector<Chiave> chiavi(righe.size());
    for (uint32_t i = 0; i < chiavi.size(); ++i) chiavi[i] = {righe[i].Data.Ticks, righe[i].Id, i};
    std::sort(chiavi.begin(), chiavi.end(), [discendente](const Chiave& a, const Chiave& b) {
      if (a.Ticks != b.Ticks) return discendente ? a.Ticks > b.Ticks : a.Ticks < b.Ticks;
      if (a.Id != b.Id) return a.Id > b.Id;
      return a.Posto < b.Posto;
    });
    for (size_t i = 0; i < chiavi.size(); ++i) ordine[i] = chiavi[i].Posto;
    return ordine;
  }
  // The places are sorted, not the rows (a row is a few hundred bytes).
  for (uint32_t i = 0; i < ordine.size(); ++i) ordine[i] = i;
  std::stable_sort(ordine.begin(), ordine.end(), [&](uint32_t a, uint32_t b) {
    return VelStatoUi::ConfrontoRighe(righe[a], righe[b], colonna, discendente) < 0;
  });
  return ordine;
}

}  // namespace

std::vector<RigaMessaggio> VelStatoUi::Ordinate(const std::vector<RigaMessaggio>& righe, VelColonna colonna,
                                               bool discendente) {
  // Each row is copied once, to its place.
  std::vector<RigaMessaggio> out;
  out.reserve(righe.size());
  for (const uint32_t i : OrdineRighe(righe, colonna, discendente)) out.push_back(righe[i]);
  return out;
}

std::vector<RigaMessaggio> VelStatoUi::Ordinate(std::vector<RigaMessaggio>&& righe, VelColonna colonna,
                                               bool discendente) {
  std::vector<uint32_t> da = OrdineRighe(righe, colonna, discendente);
  // The permutation is followed cycle by cycle: place i takes the row of place da[i], and a place
  // done points at itself. A list already in order moves nothing.
  for (uint32_t i = 0; i < da.size(); ++i) {
    if (da[i] == i) continue;
    RigaMessaggio primo = std::move(righe[i]);
    uint32_t j = i;
    while (da[j] != i) {
      const uint32_t k = da[j];
      righe[j] = std::move(righe[k]);
      da[j] = j;
      j = k;
    }
    righe[j] = std::move(primo);
    da[j] = j;
  }
  return std::move(righe);
}

void VelStatoUi::OrdinaPerData(std::vector<RigaColonne>& righe, bool discendente) {
  // Equal dates: the larger id first (a list holds an id once). In place, no second vector.
  std::sort(righe.begin(), righe.end(), [discendente](const RigaColonne& a, const RigaColonne& b) {
    if (a.Ticks != b.Ticks) return discendente ? a.Ticks > b.Ticks : a.Ticks < b.Ticks;
    return a.Id > b.Id;
  });
}

std::string VelStatoUi::SenzaPrefissi(std::string_view oggetto) {
  static constexpr std::string_view kPrefissi[] = {"re", "r", "i", "aw", "fw", "sv", "tr", "wg", "fwd", "inoltra"};
  std::string_view s = oggetto;
  while (true) {
    s = SenzaSpaziIniziali(s);
    const size_t dp = s.find(':');
    if (dp == std::string_view::npos || dp == 0) return std::string(s);
    // More than 8 characters (UTF-16 code units) before the colon: not a prefix.
    size_t unita = 0;
    for (size_t i = 0; i < dp;) unita += Prossimo(s, i) > 0xFFFF ? 2 : 1;
    if (unita > 8) return std::string(s);
    std::string_view prima = SenzaSpaziFinali(SenzaSpaziIniziali(s.substr(0, dp)));
    std::string minuscolo;
    for (size_t i = 0; i < prima.size();) {
      const UChar32 c = u_tolower(Prossimo(prima, i));
      char buf[4];
      int32_t n = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
      minuscolo.append(buf, static_cast<size_t>(n));
    }
    if (std::find(std::begin(kPrefissi), std::end(kPrefissi), minuscolo) == std::end(kPrefissi))
      return std::string(s);
    s = s.substr(dp + 1);
  }
}
