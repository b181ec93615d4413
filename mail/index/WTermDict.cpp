#include "mail/index/WTermDict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WPostings.h"

namespace {

// Calls `termine` with the UTF-8 bytes of each whole entry; gives the length of the good part. The
// length varint is read here byte by byte (most lengths take one): a file of many terms is walked at
// every opening.
template <class F>
size_t PerTermineDelFile(std::string_view file, F&& termine) {
  const auto* d = reinterpret_cast<const unsigned char*>(file.data());
  const size_t fine = file.size();
  size_t p = 0;
  while (p < fine) {
    size_t q = p;
    uint32_t n = d[q++];
    if (n & 0x80) {
      // At most five bytes, the fifth without its continuation bit; bits past 32 are dropped.
      n &= 0x7F;
      bool intero = false;
      for (int i = 1; i < 5 && q < fine; ++i) {
        const unsigned char b = d[q++];
        n |= uint32_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
          intero = true;
          break;
        }
      }
      if (!intero) break;
    }
    if (n == 0 || n > fine - q) break;
    termine(file.substr(q, n));
    p = q + n;
  }
  return p;
}

// The length asked of the mapping of "termini.log", which reserves twice that: every length the file
// may reach (its entries' offsets are 32-bit), so that it is never mapped again as it grows.
constexpr uint64_t kRiservaMappa = uint64_t{1} << 31;

// The entry beginning at `inizio`, within `limite`: its bytes, and where it ends. False when the
// bytes there are not a whole entry.
bool VoceAperta(const char* d, uint64_t inizio, uint64_t limite, std::string_view& termine, uint64_t& dopo) noexcept {
  uint32_t n = 0;
  uint64_t q = inizio;
  for (int k = 0;; ++k) {
    if (q >= limite || k == 5) return false;
    const auto b = static_cast<unsigned char>(d[q++]);
    n |= uint32_t(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) break;
  }
  if (n == 0 || n > limite - q) return false;
  termine = std::string_view(d + q, n);
  dopo = q + n;
  return true;
}

bool Ascii(std::string_view s) noexcept {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

WCaricamentoTermini WTermDict::Carica(std::string_view file) {
  WCaricamentoTermini c;
  c.LunghezzaValida = PerTermineDelFile(file, [&](std::string_view t) { c.Termini.push_back(WUtf16::DaUtf8(t)); });
  return c;
}

size_t WTermDict::ContaVoci(std::string_view file) {
  size_t n = 0;
  (void)PerTermineDelFile(file, [&](std::string_view) { ++n; });
  return n;
}

WTermDict::WTermDict(std::filesystem::path percorso) : percorso_(std::move(percorso)) {
  file_.Apri(percorso_);
  CaricaDalFile();
}

void WTermDict::CaricaDalFile() {
  const int64_t lunghezza = file_.Dimensione();
  if (static_cast<uint64_t>(std::max<int64_t>(lunghezza, 0)) > UINT32_MAX) throw WOperazioneNonValida("dizionario pieno");
  // The file is mapped over every length it may reach: the terms added later are read from it too.
  mappa_.Apri(percorso_, kRiservaMappa);
  if (lunghezza <= 0) return;
  // A table of version 2 that fits it gives the entries it covers, which are not walked; the entries
  // after them (or all of them without such a table) are walked once for their offsets and hashed
  // into the table here. A term written twice keeps both positions; the table keeps the later id.
  const std::string_view dati(mappa_.Dati(), static_cast<size_t>(lunghezza));
  int versione = 0;
  size_t coperti = ProvaPosti(dati, versione);
  const size_t da = coperti > 0 ? static_cast<size_t>(copertaLog_) : 0;
  size_t p = da;
  const size_t valida =
      da + PerTermineDelFile(dati.substr(da), [&](std::string_view t) {
        voci_.push_back(static_cast<uint32_t>(p));
        p = static_cast<size_t>(t.data() + t.size() - dati.data());
      });
  base_ = static_cast<uint32_t>(coperti + voci_.size());
  caricata_ = valida;
  lunghezza_ = valida;
  rilasciata_ = valida;
  if (coperti == 0 && versione == 1) coperti = ProvaPostiV1(dati.substr(0, valida));
  // A sorted table leaves the table in memory the terms after it alone.
  const size_t inTabella = InTabella();
  size_t posti = std::max<size_t>(numeroSlot_, 1024);
  while ((inTabella + 1) * 4 > posti * 3) posti *= 2;
  if (numeroSlot_ == 0 && inTabella > 0) NuovaTabella(posti);
  // The table read grows with its own hashes: no term it holds is read.
  if (coperti < base_) Compatta(posti);
  while (inTabella > 0 && (InTabella() + 1) * 4 > numeroSlot_ * 3) Ingrandisci();
  for (auto id = static_cast<uint32_t>(coperti); id < base_; ++id) InserisciDalFile(id);
  if (valida < dati.size()) file_.Tronca(static_cast<int64_t>(valida));
}

void WTermDict::InserisciDalFile(uint32_t id) {
  std::string_view t;
  if (!VoceFile(id, t)) return;
  // Found with the UTF-16 form queries use; a term that is not ASCII is compared decoded.
  const uint32_t h = HashUtf8(t);
  const std::u16string decodificato = Ascii(t) ? std::u16string() : WUtf16::DaUtf8(t);
  // Any check below may drop the table read from the file: the rebuilt one holds every term of the
  // file already, this one included.
  const uint64_t giro = ricostruzioni_;
  if (ordinati3_ && id >= terminiTabella_) {
    // A later copy of a term of the sorted table replaces it: the table is then made again whole
    // (from the file's terms, as without one).
    const std::optional<uint32_t> prima = CercaOrdinati(decodificato.empty() ? WUtf16::DaUtf8(t) : decodificato, h);
    if (ricostruzioni_ != giro) return;
    if (prima) {
      WLog::Log("termini.log ripete il termine " + std::to_string(*prima) + ": la tabella dei termini si rifà");
      Ricostruisci();
      return;
    }
  }
  const size_t maschera = numeroSlot_ - 1;
  size_t i = h & maschera;
  for (size_t passi = 0;; i = (i + 1) & maschera, ++passi) {
    uint64_t v = 0;
    if (passi > numeroSlot_) {
      Scarta("nessun posto vuoto");
      return;
    }
    if (!Leggi(i, v)) return;
    if (v == 0) break;
    if (static_cast<uint32_t>(v >> 32) != Alta(h)) continue;
    std::string_view altro;
    const uint32_t vid = static_cast<uint32_t>(v) - 1;
    if (vid == id) return;
    const bool uguale = decodificato.empty() ? (vid < base_ ? VoceFile(vid, altro) && altro == t : false)
                                             : Uguale(vid, decodificato);
    if (ricostruzioni_ != giro) return;
    if (uguale) break;
  }
  Metti(i, id, h);
}

namespace {

constexpr char kMagiaPosti[4] = {'W', 'L', 'T', 'P'};
constexpr size_t kTestaPosti = 48;
constexpr size_t kSlotPerBlocco = WTermDict::Blocco / 8;

size_t Blocchi(uint64_t byte) { return static_cast<size_t>((byte + WTermDict::Blocco - 1) / WTermDict::Blocco); }

// The length varint and the bytes of the entry at `inizio`; false when it does not end at `fine`.
bool LeggiVoce(const char* d, uint64_t inizio, uint64_t fine, std::string_view& termine) {
  uint64_t dopo = 0;
  return VoceAperta(d, inizio, fine, termine, dopo) && dopo == fine;
}

}  // namespace

std::filesystem::path WTermDict::PercorsoPosti(const std::filesystem::path& dizionario) {
  return std::filesystem::path(dizionario).replace_extension(".posti");
}

std::vector<uint64_t> WTermDict::HashBlocchi(std::string_view dati) {
  std::vector<std::string_view> pezzi;
  pezzi.reserve(Blocchi(dati.size()));
  for (size_t p = 0; p < dati.size(); p += Blocco) pezzi.push_back(dati.substr(p, Blocco));
  std::vector<uint64_t> out(pezzi.size());
  WBinario::Hash64Molti(pezzi.data(), pezzi.size(), out.data());
  return out;
}

std::string WTermDict::ScritturaPosti(uint64_t coperta, uint32_t termini, std::span<const uint64_t> posti,
                                      std::span<const uint32_t> voci, std::span<const uint64_t> blocchi) {
  std::string c;
  const size_t corpo = posti.size() * 8 + voci.size() * 4;
  c.reserve(kTestaPosti + corpo + (blocchi.size() + Blocchi(corpo)) * 8);
  ScriviPosti(coperta, termini, posti, voci, blocchi, [&](std::string_view b) { c.append(b); });
  return c;
}

namespace {

// The body of "termini.posti" (the slots, then the offsets) handed over in pieces of whole blocks.
template <class R64, class R32>
void PezziDelCorpo(size_t numeroPosti, const R64& posti, size_t numeroVoci, const R32& voci,
                   const std::function<void(std::string_view)>& f) {
  constexpr size_t kPezzo = 16 * WTermDict::Blocco;
  std::string pezzo;
  pezzo.reserve(kPezzo);
  auto forse = [&] {
    if (pezzo.size() < kPezzo) return;
    f(pezzo);
    pezzo.clear();
  };
  // Both sizes divide a block, so a piece ends on a block's end.
  std::vector<uint64_t> v64(kPezzo / 8);
  for (size_t a = 0; a < numeroPosti; a += v64.size()) {
    const size_t b = std::min(numeroPosti, a + v64.size());
    posti(a, b, v64.data());
    for (size_t i = 0; i < b - a; ++i) {
      WBinario::U64(pezzo, v64[i]);
      forse();
    }
  }
  std::vector<uint32_t> v32(kPezzo / 4);
  for (size_t a = 0; a < numeroVoci; a += v32.size()) {
    const size_t b = std::min(numeroVoci, a + v32.size());
    voci(a, b, v32.data());
    for (size_t i = 0; i < b - a; ++i) {
      WBinario::U32(pezzo, v32[i]);
      forse();
    }
  }
  if (!pezzo.empty()) f(pezzo);
}

}  // namespace

void WTermDict::ScriviPosti(uint64_t coperta, uint32_t termini, std::span<const uint64_t> posti,
                            std::span<const uint32_t> voci, std::span<const uint64_t> blocchi,
                            const std::function<void(std::string_view)>& scrivi) {
  ScriviPostiDa(
      coperta, termini, posti.size(), [&](size_t a, size_t b, uint64_t* out) { std::copy(posti.begin() + a, posti.begin() + b, out); },
      voci.size(), [&](size_t a, size_t b, uint32_t* out) { std::copy(voci.begin() + a, voci.begin() + b, out); }, blocchi,
      scrivi);
}

void WTermDict::ScriviPostiDa(uint64_t coperta, uint32_t termini, size_t numeroPosti, const Riempi64& posti,
                              size_t numeroVoci, const Riempi32& voci, std::span<const uint64_t> blocchi,
                              const std::function<void(std::string_view)>& scrivi, int versione) {
  const size_t corpo = numeroPosti * 8 + numeroVoci * 4;
  // The body is made twice, a piece at a time: once for the hashes of its blocks, once to write it.
  std::vector<uint64_t> corpoBlocchi;
  corpoBlocchi.reserve(Blocchi(corpo));
  PezziDelCorpo(numeroPosti, posti, numeroVoci, voci, [&](std::string_view b) {
    const std::vector<uint64_t> h = HashBlocchi(b);
    corpoBlocchi.insert(corpoBlocchi.end(), h.begin(), h.end());
  });
  std::string controlli;
  controlli.reserve((blocchi.size() + corpoBlocchi.size()) * 8);
  for (const uint64_t h : blocchi) WBinario::U64(controlli, h);
  for (const uint64_t h : corpoBlocchi) WBinario::U64(controlli, h);
  std::string testa;
  testa.append(kMagiaPosti, 4);
  WBinario::I32(testa, versione);
  WBinario::U64(testa, coperta);
  WBinario::U32(testa, termini);
  WBinario::U32(testa, static_cast<uint32_t>(numeroPosti));
  WBinario::U64(testa, WBinario::Hash64(controlli));
  WBinario::U64(testa, 0);
  WBinario::U64(testa, WBinario::Hash64(testa));
  scrivi(testa);
  PezziDelCorpo(numeroPosti, posti, numeroVoci, voci, scrivi);
  scrivi(controlli);
}

std::vector<uint32_t> WTermDict::OffsetVoci(std::string_view file, uint32_t termini) {
  // The offsets of the entries the bytes hold (at most `termini`; the rest, and the last, at the end).
  std::vector<uint32_t> voci;
  size_t p = 0;
  (void)PerTermineDelFile(file, [&](std::string_view t) {
    if (voci.size() < termini) voci.push_back(static_cast<uint32_t>(p));
    p = static_cast<size_t>(t.data() + t.size() - file.data());
  });
  voci.resize(size_t{termini} + 1, static_cast<uint32_t>(file.size()));
  voci.back() = static_cast<uint32_t>(file.size());
  return voci;
}

std::string WTermDict::ScritturaPosti(std::string_view file, uint32_t termini, std::span<const uint64_t> posti) {
  return ScritturaPosti(file.size(), termini, posti, OffsetVoci(file, termini), HashBlocchi(file));
}

std::string WTermDict::ScritturaOrdinata(std::string_view file, uint32_t termini, std::vector<uint64_t> voci) {
  std::erase(voci, uint64_t{0});
  std::sort(voci.begin(), voci.end());
  const std::vector<uint32_t> offset = OffsetVoci(file, termini);
  std::string c;
  ScriviPostiDa(
      file.size(), termini, voci.size(), [&](size_t a, size_t b, uint64_t* out) { std::copy(voci.begin() + a, voci.begin() + b, out); },
      offset.size(), [&](size_t a, size_t b, uint32_t* out) { std::copy(offset.begin() + a, offset.begin() + b, out); },
      HashBlocchi(file), [&](std::string_view b) { c.append(b); }, 3);
  return c;
}

size_t WTermDict::ProvaPosti(std::string_view dati, int& versione) {
  versione = 0;
  const std::filesystem::path percorso = PercorsoPosti(percorso_);
  struct stat st {};
  if (::stat(percorso.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kTestaPosti)
    return 0;
  const auto dimensione = static_cast<uint64_t>(st.st_size);
  try {
    mappaPosti_.Apri(percorso, dimensione);
  } catch (const WErrore&) {
    return 0;
  }
  const char* d = mappaPosti_.Dati();
  if (std::string_view(d, 4) != std::string_view(kMagiaPosti, 4)) {
    mappaPosti_.Chiudi();
    return 0;
  }
  versione = WBinario::LeggiI32(d + 4);
  auto rifiuta = [&]() -> size_t {
    mappaPosti_.Chiudi();
    corpo_ = nullptr;
    offsetPosti_ = nullptr;
    slot_ = nullptr;
    numeroSlot_ = 0;
    lunghezzaCorpo_ = 0;
    hashCorpo_.clear();
    statoCorpo_.clear();
    hashLog_.clear();
    statoLog_.clear();
    copertaLog_ = 0;
    vociDa_ = 0;
    terminiTabella_ = 0;
    slotTabella_ = 0;
    slotDaControllare_ = false;
    ordinati3_ = nullptr;
    primi_.clear();
    ChiudiPosti();
    copiaPosti_.clear();
    return 0;
  };
  // Version 1 is checked whole once the file is walked (ProvaPostiV1).
  if (versione != 2 && versione != 3) return versione == 1 ? 0 : rifiuta();
  const bool ordinata = versione == 3;
  if (WBinario::LeggiU64(d + 40) != WBinario::Hash64(std::string_view(d, 40))) return rifiuta();
  const uint64_t coperta = WBinario::LeggiU64(d + 8);
  const uint32_t termini = WBinario::LeggiU32(d + 16);
  const uint32_t numero = WBinario::LeggiU32(d + 20);
  if (termini == 0 || coperta > dati.size() || coperta < 2 ||
      (ordinata ? numero == 0 || numero > termini
                : numero < 1024 || (numero & (numero - 1)) != 0 || (uint64_t{termini} + 1) * 4 > uint64_t{numero} * 3))
    return rifiuta();
  const uint64_t corpo = uint64_t{numero} * 8 + (uint64_t{termini} + 1) * 4;
  const size_t bloccoLog = Blocchi(coperta), bloccoCorpo = Blocchi(corpo);
  if (dimensione != kTestaPosti + corpo + (uint64_t{bloccoLog} + bloccoCorpo) * 8) return rifiuta();
  const std::string_view controlli(d + kTestaPosti + corpo, (bloccoLog + bloccoCorpo) * 8);
  if (WBinario::LeggiU64(d + 24) != WBinario::Hash64(controlli)) return rifiuta();
  hashLog_.resize(bloccoLog);
  hashCorpo_.resize(bloccoCorpo);
  for (size_t i = 0; i < bloccoLog; ++i) hashLog_[i] = WBinario::LeggiU64(controlli.data() + i * 8);
  for (size_t i = 0; i < bloccoCorpo; ++i) hashCorpo_[i] = WBinario::LeggiU64(controlli.data() + (bloccoLog + i) * 8);
  statoLog_.assign(bloccoLog, 0);
  statoCorpo_.assign(bloccoCorpo, 0);
  corpo_ = d + kTestaPosti;
  lunghezzaCorpo_ = static_cast<size_t>(corpo);
  offsetPosti_ = corpo_ + size_t{numero} * 8;
  copertaLog_ = coperta;
  terminiTabella_ = termini;
  // Read where they lie (the mapping is 8-byte aligned past the 48-byte header), or copied where the
  // byte order differs; either way checked block by block against the file's bytes.
  if (ordinata) {
    // The sorted entries are read a block at a time through a descriptor of the same file (a block
    // that does not match the checks read from the mapping drops the table); the table in memory
    // holds only the terms after them.
    ChiudiPosti();
    fdPosti_ = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file put in its place meanwhile (by a writer of the same dictionary) is not the one mapped.
    struct stat aperto {};
    if (fdPosti_ < 0 || ::fstat(fdPosti_, &aperto) != 0 || aperto.st_ino != st.st_ino || aperto.st_dev != st.st_dev)
      return rifiuta();
    ordinati3_ = corpo_;
    slot_ = nullptr;
    numeroSlot_ = 0;
    slotDaControllare_ = false;
  } else {
    slot_ = reinterpret_cast<const uint64_t*>(corpo_);
    if constexpr (std::endian::native != std::endian::little) {
      copiaPosti_.resize(numero);
      for (size_t i = 0; i < numero; ++i) copiaPosti_[i] = WBinario::LeggiU64(corpo_ + i * 8);
      slot_ = copiaPosti_.data();
    }
    numeroSlot_ = numero;
    slotDaControllare_ = true;
  }
  slotTabella_ = numero;
  vociDa_ = termini;
  // The covered bytes end with a whole entry: the last covered one, read through checked blocks,
  // ends at the covered length, where the next one begins.
  const size_t ultima = (size_t{numero} * 8 + size_t{termini} * 4) / Blocco;
  const size_t penultima = (size_t{numero} * 8 + (size_t{termini} - 1) * 4) / Blocco;
  if (!ControllaCorpo(penultima) || !ControllaCorpo(ultima) ||
      WBinario::LeggiU32(offsetPosti_ + size_t{termini} * 4) != coperta)
    return rifiuta();
  const uint64_t inizio = WBinario::LeggiU32(offsetPosti_ + (size_t{termini} - 1) * 4);
  bool buoni = true;
  for (size_t b = static_cast<size_t>(std::min(inizio, coperta - 1) / Blocco); b < bloccoLog && buoni; ++b)
    buoni = ControllaLog(b);
  std::string_view t;
  // (A damaged last entry is the dictionary's damage, not the table's: ControllaLog marked it.)
  if (buoni && (inizio >= coperta || !LeggiVoce(dati.data(), inizio, coperta, t))) return rifiuta();
  coperti_ = termini;
  postiLetti_ = true;
  return termini;
}

size_t WTermDict::ProvaPostiV1(std::string_view dati) {
  const char* d = mappaPosti_.Dati();
  auto rifiuta = [&]() -> size_t {
    mappaPosti_.Chiudi();
    copiaPosti_.clear();
    return 0;
  };
  if (!d) return 0;
  struct stat st {};
  if (::stat(PercorsoPosti(percorso_).c_str(), &st) != 0) return rifiuta();
  const auto lunghezza = static_cast<uint64_t>(st.st_size);
  if (WBinario::LeggiU64(d + 40) != WBinario::Hash64(std::string_view(d, 40))) return rifiuta();
  const uint64_t coperta = WBinario::LeggiU64(d + 8);
  const uint32_t termini = WBinario::LeggiU32(d + 16);
  const uint32_t numero = WBinario::LeggiU32(d + 20);
  // The covered bytes are whole entries of this file, ending where entry `termini` begins.
  if (coperta > dati.size() || termini > voci_.size() ||
      (termini < voci_.size() ? uint64_t{voci_[termini]} : uint64_t{dati.size()}) != coperta)
    return rifiuta();
  if (numero < 1024 || (numero & (numero - 1)) != 0 || (uint64_t{termini} + 1) * 4 > uint64_t{numero} * 3 ||
      lunghezza != kTestaPosti + uint64_t{numero} * 8)
    return rifiuta();
  const std::string_view slot(d + kTestaPosti, size_t{numero} * 8);
  if (WBinario::LeggiU64(d + 32) != WBinario::Hash64(slot)) return rifiuta();
  // The table is as it was written but the bytes it covers are not: the dictionary changed under it.
  // The table still tells each term by its hash (see Uguale).
  if (WBinario::LeggiU64(d + 24) != WBinario::Hash64(dati.substr(0, coperta))) SegnaDanno(0, coperta);
  const uint64_t* posti = reinterpret_cast<const uint64_t*>(slot.data());
  if constexpr (std::endian::native != std::endian::little) {
    copiaPosti_.resize(numero);
    for (size_t i = 0; i < numero; ++i) copiaPosti_[i] = WBinario::LeggiU64(slot.data() + i * 8);
    posti = copiaPosti_.data();
  }
  // Every slot names a covered term and lies where a lookup from its hash's home slot reaches it
  // without passing an empty slot (the walk starts after an empty slot, so no run wraps). A slot
  // whose hash lies only makes a lookup of its term miss; its text is compared before any id is
  // believed.
  const size_t maschera = numero - 1;
  size_t vuoto = 0;
  while (vuoto < numero && posti[vuoto] != 0) ++vuoto;
  if (vuoto == numero) return rifiuta();
  size_t inizioCorsa = vuoto + 1;  // first slot of the current run of full slots, unwrapped
  for (size_t q = vuoto + 1; q <= vuoto + numero; ++q) {
    const uint64_t v = posti[q & maschera];
    if (v == 0) {
      inizioCorsa = q + 1;
      continue;
    }
    const uint32_t id1 = static_cast<uint32_t>(v);
    if (id1 == 0 || id1 > termini || ((q - (v >> 32)) & maschera) > q - inizioCorsa) return rifiuta();
  }
  if (posti == copiaPosti_.data()) mappaPosti_.Chiudi();
  slot_ = posti;
  numeroSlot_ = numero;
  coperti_ = termini;
  postiLetti_ = true;
  // Written again in the second form at the next save: its openings then walk and hash nothing.
  postiPrimaForma_ = true;
  return termini;
}

bool WTermDict::ControllaCorpo(size_t b) {
  if (b >= statoCorpo_.size()) return false;
  if (statoCorpo_[b] != 0) return statoCorpo_[b] == 1;
  return ControllaCorpo(b, corpo_ + b * Blocco);
}

bool WTermDict::ControllaCorpo(size_t b, const char* dati) {
  if (b >= statoCorpo_.size()) return false;
  if (statoCorpo_[b] != 0) return statoCorpo_[b] == 1;
  const std::string_view blocco(dati, std::min(Blocco, lunghezzaCorpo_ - b * Blocco));
  bool buono = WBinario::Hash64(blocco) == hashCorpo_[b];
  // The slots of the block are sound: an id part naming a covered term, and reachable by a lookup of
  // that term (no empty slot between its hash's home and it).
  const size_t primo = b * kSlotPerBlocco;
  if (buono && ordinati3_ && primo < slotTabella_) {
    // Sorted entries, each naming a covered term.
    uint64_t prima = 0;
    for (size_t q = primo; q < std::min(primo + kSlotPerBlocco, slotTabella_) && buono; ++q) {
      const uint64_t v = WBinario::LeggiU64(dati + (q - primo) * 8);
      const auto id1 = static_cast<uint32_t>(v);
      buono = v > prima && id1 != 0 && id1 <= terminiTabella_;
      prima = v;
    }
  } else if (buono && primo < slotTabella_) {
    const size_t maschera = slotTabella_ - 1;
    const auto* s = reinterpret_cast<const char*>(corpo_);
    auto slot = [&](size_t i) { return WBinario::LeggiU64(s + i * 8); };
    for (size_t q = primo; q < primo + kSlotPerBlocco && buono; ++q) {
      const uint64_t v = slot(q);
      if (v == 0) continue;
      const uint32_t id1 = static_cast<uint32_t>(v);
      if (id1 == 0 || id1 > terminiTabella_) {
        buono = false;
        break;
      }
      for (size_t i = static_cast<size_t>(v >> 32) & maschera, passi = 0; i != q; i = (i + 1) & maschera, ++passi)
        if (slot(i) == 0 || passi > slotTabella_) {
          buono = false;
          break;
        }
    }
  }
  statoCorpo_[b] = buono ? 1 : 2;
  return buono;
}

bool WTermDict::ControllaLog(size_t b) {
  if (b >= statoLog_.size()) return true;
  if (statoLog_[b] == 0) {
    const uint64_t inizio = uint64_t{b} * Blocco;
    const std::string_view blocco(mappa_.Dati() + inizio, static_cast<size_t>(std::min<uint64_t>(Blocco, copertaLog_ - inizio)));
    statoLog_[b] = WBinario::Hash64(blocco) == hashLog_[b] ? 1 : 2;
    if (statoLog_[b] == 2) SegnaDanno(inizio, inizio + blocco.size());
  }
  return statoLog_[b] == 1;
}

void WTermDict::SegnaDanno(uint64_t da, uint64_t a) {
  if (!danneggiato_)
    WLog::Log("termini.log danneggiato (byte da " + std::to_string(da) + " a " + std::to_string(a) +
              " diversi da quelli di termini.posti): l'indice va ricostruito");
  danneggiato_ = true;
}

void WTermDict::Scarta(const std::string& motivo) {
  WLog::Log("termini.posti non valido (" + motivo + "): i termini si rileggono da termini.log");
  std::error_code ec;
  std::filesystem::remove(PercorsoPosti(percorso_), ec);
  Ricostruisci();
}

void WTermDict::Ricostruisci() {
  ++ricostruzioni_;
  // The offsets of the loaded entries from the file itself.
  if (vociDa_ > 0) {
    std::vector<uint32_t> voci;
    voci.reserve(base_);
    size_t p = 0;
    const std::string_view dati(mappa_.Dati(), static_cast<size_t>(caricata_));
    const size_t valida = PerTermineDelFile(dati, [&](std::string_view t) {
      voci.push_back(static_cast<uint32_t>(p));
      p = static_cast<size_t>(t.data() + t.size() - dati.data());
    });
    if (voci.size() != base_ || valida != caricata_) {
      // Entries whose lengths changed: the walk no longer finds the entries the ids name.
      SegnaDanno(0, caricata_);
      voci.resize(base_, UINT32_MAX);
    }
    voci_ = std::move(voci);
    vociDa_ = 0;
  }
  offsetPosti_ = nullptr;
  LasciaTabellaLetta();
  mappaPosti_.Chiudi();
  postiLetti_ = false;
  coperti_ = 0;
  size_t posti = 1024;
  while ((Conta() + 1) * 4 > posti * 3) posti *= 2;
  copiaPosti_.clear();
  NuovaTabella(posti);
  ordinati_.clear();
  for (uint32_t id = 0; id < Conta(); ++id) {
    if (id < base_) {
      InserisciDalFile(id);
    } else {
      // Added terms: a later copy of an earlier term replaces it.
      const std::u16string t = WUtf16::DaUtf8(Vista(id));
      const uint32_t h = Hash(t);
      const size_t maschera = numeroSlot_ - 1;
      size_t i = h & maschera;
      for (uint64_t v; (v = Valore(i)) != 0; i = (i + 1) & maschera)
        if (static_cast<uint32_t>(v >> 32) == Alta(h) && Uguale(static_cast<uint32_t>(v) - 1, t)) break;
      Metti(i, id, h);
    }
  }
}

void WTermDict::NuovaTabella(size_t numero) {
  std::vector<uint32_t>().swap(posti_);
  posti_.assign(numero, 0);
  compatti_ = true;
  slot_ = nullptr;
  numeroSlot_ = numero;
  slotDaControllare_ = false;
}

bool WTermDict::Leggi(size_t i, uint64_t& v) {
  if (compatti_) {
    v = Valore(i);
  } else {
    if (slotDaControllare_ && !ControllaCorpo(i / kSlotPerBlocco)) {
      Scarta("blocco " + std::to_string(i / kSlotPerBlocco) + " dei posti");
      return false;
    }
    v = slot_[i];
  }
  if (v != 0 && (static_cast<uint32_t>(v) == 0 || static_cast<uint32_t>(v) > Conta())) {
    Scarta("posto " + std::to_string(i) + " fuori dai termini");
    return false;
  }
  return true;
}

uint64_t WTermDict::Valore(size_t i) const noexcept {
  if (!compatti_) return slot_[i];
  const uint32_t s = posti_[i];
  const auto maschera = static_cast<uint32_t>(numeroSlot_ - 1);
  return s == 0 ? 0 : uint64_t{s & ~maschera} << 32 | ((s & maschera) + PrimoInTabella());
}
bool WTermDict::Estremi(uint32_t id, uint64_t& inizio, uint64_t& fine) {
  if (id < vociDa_) {
    const size_t a = (slotTabella_ * 8 + size_t{id} * 4) / Blocco, b = (slotTabella_ * 8 + (size_t{id} + 1) * 4) / Blocco;
    if (!ControllaCorpo(a) || !ControllaCorpo(b)) {
      Scarta("blocco delle posizioni del termine " + std::to_string(id));
      return false;
    }
    inizio = WBinario::LeggiU32(offsetPosti_ + size_t{id} * 4);
    fine = WBinario::LeggiU32(offsetPosti_ + (size_t{id} + 1) * 4);
    if (inizio >= fine || fine > copertaLog_) {
      Scarta("posizioni del termine " + std::to_string(id));
      return false;
    }
    return true;
  }
  inizio = voci_[id - vociDa_];
  fine = id + 1 < base_ ? voci_[id + 1 - vociDa_] : caricata_;
  return inizio < fine && fine <= caricata_;
}

bool WTermDict::VoceFile(uint32_t id, std::string_view& termine) {
  for (;;) {
    uint64_t inizio = 0, fine = 0;
    const bool daTabella = id < vociDa_;
    if (!Estremi(id, inizio, fine)) {
      if (daTabella) continue;  // the table was dropped: the walk's offsets now
      return false;
    }
    if (inizio < copertaLog_) {
      bool buoni = true;
      for (size_t b = static_cast<size_t>(inizio / Blocco); b * Blocco < std::min(fine, copertaLog_); ++b)
        buoni = ControllaLog(b) && buoni;
      if (!buoni) return false;
    }
    if (LeggiVoce(mappa_.Dati(), inizio, fine, termine)) return true;
    // Checked bytes that are not the entry the table names: the table was written wrong.
    if (!daTabella) return false;
    Scarta("voce " + std::to_string(id) + " fuori posto");
  }
}

bool WTermDict::VerificaVoci() {
  if (vociVerificate_) return true;
  for (;;) {
    const uint64_t giro = ricostruzioni_;
    bool tutte = true;
    for (uint32_t id = 0; id < base_ && ricostruzioni_ == giro; ++id) {
      std::string_view t;
      if (!VoceFile(id, t)) tutte = false;
    }
    // A rebuilt table reads the entries through the walk's offsets: once more.
    if (ricostruzioni_ != giro) continue;
    vociVerificate_ = tutte;
    return tutte;
  }
}

bool WTermDict::HashDi(uint32_t id, uint32_t& hash) {
  std::string_view t;
  if (id >= base_)
    t = Vista(id);
  else if (!VoceFile(id, t))
    return false;
  hash = HashUtf8(t);
  return true;
}

void WTermDict::SalvaPostiSenzaLock() {
  if (!file_.Aperto() || (Conta() == coperti_ && !postiPrimaForma_)) return;
  ScaricaSenzaLock();
  if (!buffer_.empty() || (numeroSlot_ == 0 && !ordinati3_)) return;
  // A table written now would vouch for damaged bytes: the one on disk keeps telling them.
  if (danneggiato_) return;
  // Every slot, offset and entry read into the new table is checked first: nothing read while it is
  // written can then drop the table.
  (void)ControllaSlot();
  for (size_t b = 0; ordinati3_ && b < statoCorpo_.size(); ++b) {
    if (!ControllaCorpo(b)) {
      Scarta("blocco " + std::to_string(b) + " dei termini ordinati");
      break;
    }
    if (b % RilascioPosti == RilascioPosti - 1) mappaPosti_.Rilascia();
  }
  if (!VerificaVoci() || danneggiato_) return;
  if (file_.Dimensione() != static_cast<int64_t>(lunghezza_)) return;
  // The file ends with the last term added (or the last one loaded).
  if (nuovi_ > 0) {
    uint64_t inizio = 0, fine = 0;
    if (Vista(static_cast<uint32_t>(Conta() - 1), inizio, fine).empty() || fine != lunghezza_) return;
  } else if (caricata_ != lunghezza_) {
    return;
  }
  // The blocks below the former table's coverage keep their hashes; its last, partial block is
  // checked before the bytes after it are hashed with it. The rest are read a piece at a time.
  const size_t interi = static_cast<size_t>(copertaLog_ / Blocco);
  if (copertaLog_ % Blocco != 0 && !ControllaLog(interi)) return;
  std::vector<uint64_t> blocchi(hashLog_.begin(), hashLog_.begin() + static_cast<std::ptrdiff_t>(std::min(interi, hashLog_.size())));
  constexpr uint64_t kLettura = 16 * Blocco;
  for (uint64_t da = uint64_t{interi} * Blocco; da < lunghezza_; da += kLettura) {
    const std::string pezzo = file_.Leggi(static_cast<int64_t>(da), static_cast<size_t>(std::min(kLettura, lunghezza_ - da)));
    const std::vector<uint64_t> nuovi = HashBlocchi(pezzo);
    blocchi.insert(blocchi.end(), nuovi.begin(), nuovi.end());
  }
  // The entries written, ascending: those of the sorted table, read where they lie, merged with
  // those of the table in memory, sorted here. Slots in memory keep only some bits of their term's
  // hash: the file's entries have them whole.
  std::vector<uint64_t> inMemoria;
  inMemoria.reserve(InTabella());
  const auto maschera = static_cast<uint32_t>(numeroSlot_ - 1);
  for (size_t q = 0; q < numeroSlot_; ++q) {
    if (!compatti_) {
      if (slot_[q] != 0) inMemoria.push_back(slot_[q]);
      continue;
    }
    const uint32_t s = posti_[q];
    if (s == 0) continue;
    uint32_t h = 0;
    const uint32_t id = (s & maschera) - 1 + PrimoInTabella();
    (void)HashDi(id, h);
    inMemoria.push_back(Slot(id, h));
  }
  std::sort(inMemoria.begin(), inMemoria.end());
  const size_t ordinati = ordinati3_ ? slotTabella_ : 0;
  size_t daOrdinati = 0, daMemoria = 0;
  auto posti = [&](size_t a, size_t b, uint64_t* out) {
    // Called for the pieces in order, once for the checks and once to write them.
    if (a == 0) daOrdinati = daMemoria = 0;
    for (size_t i = a; i < b; ++i) {
      const uint64_t uno = daOrdinati < ordinati ? WBinario::LeggiU64(ordinati3_ + daOrdinati * 8) : UINT64_MAX;
      const uint64_t due = daMemoria < inMemoria.size() ? inMemoria[daMemoria] : UINT64_MAX;
      out[i - a] = std::min(uno, due);
      ++(uno < due ? daOrdinati : daMemoria);
    }
    if (ordinati > 0) mappaPosti_.Rilascia();
  };
  auto voci = [&](size_t a, size_t b, uint32_t* out) {
    size_t i = a;
    for (; i < b && i < base_; ++i) {
      uint64_t inizio = 0, fine = 0;
      (void)Estremi(static_cast<uint32_t>(i), inizio, fine);
      out[i - a] = static_cast<uint32_t>(inizio);
    }
    if (i < b && i < Conta()) {
      const size_t k = i - base_;
      uint64_t p = ancore_[k / PassoAncore];
      for (size_t j = k % PassoAncore; j > 0; --j) (void)VoceAggiunta(p);
      for (; i < b && i < Conta(); ++i) {
        out[i - a] = static_cast<uint32_t>(p);
        (void)VoceAggiunta(p);
      }
    }
    for (; i < b; ++i) out[i - a] = static_cast<uint32_t>(lunghezza_);
    if (a < vociDa_) mappaPosti_.Rilascia();
  };
  // Written as it is made: neither the table nor the file are copied.
  SostituisciFile(
      PercorsoPosti(percorso_),
      [&](WUscitaFile& o) {
        ScriviPostiDa(lunghezza_, static_cast<uint32_t>(Conta()), ordinati + inMemoria.size(), posti, Conta() + 1, voci,
                      blocchi, [&](std::string_view b) { o.write(b.data(), static_cast<std::streamsize>(b.size())); }, 3);
      },
      false);
  // What was just hashed counts as checked.
  std::vector<uint8_t> stato(blocchi.size(), 1);
  std::copy(statoLog_.begin(), statoLog_.begin() + static_cast<std::ptrdiff_t>(std::min(interi, statoLog_.size())), stato.begin());
  hashLog_ = std::move(blocchi);
  statoLog_ = std::move(stato);
  copertaLog_ = lunghezza_;
  coperti_ = Conta();
  postiPrimaForma_ = false;
  // The pages read for it are let go.
  mappa_.Rilascia();
  mappaPosti_.Rilascia();
}
void WTermDict::SalvaPosti() {
  std::lock_guard lock(m_);
  SalvaPostiSenzaLock();
}

void WTermDict::Riversa() {
  try {
    SalvaPostiSenzaLock();
  } catch (const WErrore& e) {
    // The table grows in memory instead.
    WLog::Log(std::string("termini.posti non scritto: ") + e.what());
    return;
  }
  if (coperti_ != Conta() || !buffer_.empty() || danneggiato_) return;
  // Read back as an opening reads it: every term is now the table's.
  Azzera();
  CaricaDalFile();
  // Its entries and offsets were written from terms checked before, its body just now.
  vociVerificate_ = true;
  std::fill(statoCorpo_.begin(), statoCorpo_.end(), uint8_t{1});
}

bool WTermDict::PostiLetti() const {
  std::lock_guard lock(m_);
  return postiLetti_;
}

bool WTermDict::Danneggiato() const {
  std::lock_guard lock(m_);
  return danneggiato_;
}

bool WTermDict::Verifica() {
  std::lock_guard lock(m_);
  for (size_t b = 0; b < statoLog_.size(); ++b) (void)ControllaLog(b);
  return danneggiato_;
}

namespace {

// Whether the UTF-8 bytes are the term's UTF-16 units.
bool UgualeUtf8(std::string_view t, std::u16string_view termine) {
  if (!Ascii(t)) return WUtf16::DaUtf8(t) == termine;
  if (t.size() != termine.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (static_cast<char16_t>(static_cast<unsigned char>(t[i])) != termine[i]) return false;
  return true;
}

}  // namespace

std::string_view WTermDict::VoceAggiunta(uint64_t& p) const noexcept {
  // Past what was handed to the system the entries are still in the buffer.
  const bool inMemoria = p >= lunghezza_;
  const char* d = inMemoria ? buffer_.data() : mappa_.Dati();
  const uint64_t base = inMemoria ? lunghezza_ : 0;
  const uint64_t limite = inMemoria ? buffer_.size() : lunghezza_;
  std::string_view t;
  uint64_t dopo = 0;
  if (!d || !VoceAperta(d, p - base, limite, t, dopo)) {
    p = UINT64_MAX;
    return {};
  }
  p = base + dopo;
  return t;
}

std::string_view WTermDict::Vista(uint32_t id, uint64_t& inizio, uint64_t& fine) const noexcept {
  // From the nearest kept offset before it, walking the entries between.
  const size_t k = id - base_;
  uint64_t p = ancore_[k / PassoAncore];
  for (size_t j = k % PassoAncore; j > 0 && p != UINT64_MAX; --j) (void)VoceAggiunta(p);
  inizio = p;
  if (p == UINT64_MAX) return {};
  const std::string_view t = VoceAggiunta(p);
  fine = p;
  return t;
}

std::string_view WTermDict::Vista(uint32_t id) const noexcept {
  uint64_t inizio = 0, fine = 0;
  return Vista(id, inizio, fine);
}
bool WTermDict::Uguale(uint32_t id, std::u16string_view termine) {
  if (id >= base_) return UgualeUtf8(Vista(id), termine);
  std::string_view t;
  // A term whose bytes were damaged is known by its table hash alone (the caller compared it).
  if (!VoceFile(id, t)) return danneggiato_;
  // A table of version 1 over changed bytes cannot tell which entries changed: its hash decides.
  return UgualeUtf8(t, termine) || (danneggiato_ && statoLog_.empty() && postiLetti_);
}

namespace {

uint32_t Mescola(uint64_t h) noexcept {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

// Stored in "termini.posti": changing it needs a new version of that file.
uint32_t WTermDict::Hash(std::u16string_view termine) noexcept {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char16_t c : termine) h = (h ^ c) * 0x100000001B3ull;
  return Mescola(h);
}

uint32_t WTermDict::HashUtf8(std::string_view termine) {
  if (!Ascii(termine)) return Hash(WUtf16::DaUtf8(termine));
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : termine) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return Mescola(h);
}

std::u16string WTermDict::TermineSenzaLock(uint32_t id) {
  if (id >= Conta()) return {};
  if (id >= base_) return WUtf16::DaUtf8(Vista(id));
  std::string_view t;
  // A damaged entry has no text to give.
  return VoceFile(id, t) ? WUtf16::DaUtf8(t) : std::u16string();
}

WTermDict::~WTermDict() {
  try {
    Dispose();
  } catch (...) {
  }
  ChiudiPosti();
}

void WTermDict::Dispose() {
  std::lock_guard lock(m_);
  if (!file_.Aperto()) return;
  ScaricaSenzaLock();
  try {
    SalvaPostiSenzaLock();
  } catch (const WErrore& e) {
    // Only the next opening's speed depends on it.
    WLog::Log(std::string("termini.posti non scritto: ") + e.what());
  }
  file_.Chiudi();
}

size_t WTermDict::Posto(std::u16string_view termine, uint32_t hash) {
  for (;;) {
    const uint64_t giro = ricostruzioni_;
    const size_t maschera = numeroSlot_ - 1;
    size_t i = hash & maschera;
    for (size_t passi = 0;; i = (i + 1) & maschera) {
      uint64_t v = 0;
      // A table without an empty slot would never end a lookup of an absent term.
      if (++passi > numeroSlot_) {
        Scarta("nessun posto vuoto");
        break;
      }
      if (!Leggi(i, v)) break;
      if (v == 0) return i;
      if (static_cast<uint32_t>(v >> 32) != Alta(hash)) continue;
      const bool uguale = Uguale(static_cast<uint32_t>(v) - 1, termine);
      // Comparing may have dropped the table (an entry out of place): look again in the new one.
      if (ricostruzioni_ != giro) break;
      if (uguale) return i;
    }
  }
}

void WTermDict::Scrivibili() {
  if (numeroSlot_ == 0)
    NuovaTabella(1024);
  else if (!compatti_)
    Compatta(numeroSlot_);
}

bool WTermDict::ControllaSlot() {
  if (!slotDaControllare_) return true;
  for (size_t b = 0; b * kSlotPerBlocco < numeroSlot_; ++b)
    if (!ControllaCorpo(b)) {
      // The rebuilt table is made large enough.
      Scarta("blocco " + std::to_string(b) + " dei posti");
      return false;
    }
  slotDaControllare_ = false;
  return true;
}

void WTermDict::Compatta(size_t numero) {
  if (compatti_) return;
  // Slots still as read are checked first.
  if (!ControllaSlot()) return;
  // Each slot keeps its term's hash whole: no term is read. At the same size every slot keeps its
  // place, so that the table written later is the one the former form would have been.
  std::vector<uint32_t> tabella(numero, 0);
  const auto maschera = static_cast<uint32_t>(numero - 1);
  for (size_t q = 0; q < numeroSlot_; ++q)
    if (const uint64_t v = slot_[q]; v != 0) {
      const auto h = static_cast<uint32_t>(v >> 32);
      size_t i = numero == numeroSlot_ ? q : h & maschera;
      while (tabella[i] != 0) i = (i + 1) & maschera;
      tabella[i] = (h & ~maschera) | static_cast<uint32_t>(v);
    }
  posti_ = std::move(tabella);
  compatti_ = true;
  numeroSlot_ = numero;
  slot_ = nullptr;
  std::vector<uint64_t>().swap(copiaPosti_);
  // The mapped slots are not read again.
  mappaPosti_.Rilascia();
}
bool WTermDict::Inserisci(uint32_t id, uint32_t hash) {
  const size_t maschera = numeroSlot_ - 1;
  size_t i = hash & maschera;
  for (;;) {
    uint64_t v = 0;
    if (!Leggi(i, v)) return false;
    if (v == 0) break;
    i = (i + 1) & maschera;
  }
  Metti(i, id, hash);
  return true;
}
void WTermDict::Ingrandisci() {
  if (numeroSlot_ == 0) {
    NuovaTabella(1024);
    return;
  }
  if (!compatti_) {
    Compatta(numeroSlot_ * 2);
    return;
  }
  // A slot in memory keeps only the high bits of its term's hash: the term is hashed again from its
  // bytes. One whose bytes are damaged keeps those bits with its place in the old table for the rest
  // (found there by a lookup as long as it lay at its own hash's place; the dictionary is to be
  // rebuilt anyway).
  const uint64_t giro = ricostruzioni_;
  const size_t vecchio = numeroSlot_;
  const auto mascheraVecchia = static_cast<uint32_t>(vecchio - 1);
  std::vector<uint32_t> tabella(vecchio * 2, 0);
  const auto maschera = static_cast<uint32_t>(tabella.size() - 1);
  for (size_t q = 0; q < vecchio; ++q) {
    const uint32_t s = posti_[q];
    if (s == 0) continue;
    const uint32_t id = (s & mascheraVecchia) - 1 + PrimoInTabella();
    uint32_t h = 0;
    if (!HashDi(id, h)) h = (s & ~mascheraVecchia) | (static_cast<uint32_t>(q) & mascheraVecchia);
    // Reading a term of the file may drop the table read: the rebuilt one holds every term.
    if (ricostruzioni_ != giro) return;
    size_t i = h & maschera;
    while (tabella[i] != 0) i = (i + 1) & maschera;
    tabella[i] = (h & ~maschera) | (id - PrimoInTabella() + 1);
  }
  posti_ = std::move(tabella);
  numeroSlot_ = posti_.size();
  // Every page of the file was read for it: they are let go at once, unless it is within the budget.
  if (lunghezza_ >= MemoriaTermini) {
    mappa_.Rilascia();
    rilasciata_ = lunghezza_;
  }
}
uint32_t WTermDict::Accoda(std::string_view utf8, uint32_t hash) {
  // The entries' offsets in the file are 32-bit.
  if (lunghezza_ + buffer_.size() + utf8.size() + 5 > UINT32_MAX) throw WOperazioneNonValida("dizionario pieno");
  // Past the budget the table is not grown (nor made writable whole) in memory: it goes to the file,
  // and the terms from this one on have a table of their own.
  if (numeroSlot_ * sizeof(uint32_t) >= MemoriaPosti && !danneggiato_ &&
      (compatti_ ? (InTabella() + 2) * 4 > numeroSlot_ * 3 : slot_ != nullptr))
    Riversa();
  Scrivibili();
  const auto id = static_cast<uint32_t>(Conta());
  if (nuovi_ % PassoAncore == 0) ancore_.push_back(static_cast<uint32_t>(lunghezza_ + buffer_.size()));
  WBinario::Stringa(buffer_, utf8);
  ++nuovi_;
  const uint64_t giro = ricostruzioni_;
  if ((InTabella() + 1) * 4 > numeroSlot_ * 3) Ingrandisci();
  // A dropped table was rebuilt with every term, this one included.
  if (ricostruzioni_ == giro) (void)Inserisci(id, hash);
  return id;
}
std::optional<uint32_t> WTermDict::Cerca(std::u16string_view termine, uint32_t hash, bool svelti) {
  for (;;) {
    const uint64_t giro = ricostruzioni_;
    if (ordinati3_) {
      Svelto* svelto = nullptr;
      if (termine.size() <= std::size(Svelto{}.Unita) && (svelti || svelti_)) {
        if (!svelti_) svelti_ = std::make_unique<Svelto[]>(kSvelti);
        svelto = &svelti_[hash % kSvelti];
        if (svelto->Lunghezza == termine.size() && svelto->Hash == hash &&
            std::u16string_view(svelto->Unita, svelto->Lunghezza) == termine)
          return svelto->Id;
      }
      const std::optional<uint32_t> id = CercaOrdinati(termine, hash);
      // The lookup dropped the sorted table: the table rebuilt holds every term.
      if (ricostruzioni_ != giro) continue;
      if (id) {
        if (svelto) {
          svelto->Hash = hash;
          svelto->Id = *id;
          svelto->Lunghezza = static_cast<uint8_t>(termine.size());
          std::copy(termine.begin(), termine.end(), svelto->Unita);
        }
        return id;
      }
    }
    if (numeroSlot_ == 0) return std::nullopt;
    // The lookup may drop the table and read another: the slot is read from the table it ends in.
    const size_t i = Posto(termine, hash);
    const uint64_t v = Valore(i);
    if (v == 0) return std::nullopt;
    return static_cast<uint32_t>(v) - 1;
  }
}

bool WTermDict::LeggiPosti(uint64_t offset, char* dove, size_t n) const noexcept {
  if (fdPosti_ < 0) return false;
  while (n > 0) {
    const ssize_t r = ::pread(fdPosti_, dove, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dove += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

void WTermDict::LasciaTabellaLetta() noexcept {
  corpo_ = nullptr;
  lunghezzaCorpo_ = 0;
  hashCorpo_.clear();
  statoCorpo_.clear();
  slotDaControllare_ = false;
  ordinati3_ = nullptr;
  primi_.clear();
  svelti_.reset();
  ChiudiPosti();
  terminiTabella_ = 0;
  slotTabella_ = 0;
}

void WTermDict::ChiudiPosti() noexcept {
  if (fdPosti_ >= 0) ::close(fdPosti_);
  fdPosti_ = -1;
  bloccoLetto_ = SIZE_MAX;
}

std::optional<uint32_t> WTermDict::CercaOrdinati(std::u16string_view termine, uint32_t hash) {
  const size_t voci = slotTabella_;
  const size_t blocchi = (voci + kSlotPerBlocco - 1) / kSlotPerBlocco;
  // The first entry of each block, read from the mapping when a search first needs it (0: not yet;
  // no entry is 0) and confirmed when its block is read.
  if (primi_.empty()) primi_.assign(blocchi, 0);
  bool nonLetto = false;
  auto primo = [&](size_t b) {
    if (primi_[b] == 0) {
      char v[8] = {};
      if (!LeggiPosti(kTestaPosti + b * Blocco, v, sizeof v)) {
        nonLetto = true;
        return UINT64_MAX;
      }
      primi_[b] = WBinario::LeggiU64(v);
    }
    return primi_[b];
  };
  const uint64_t giro = ricostruzioni_;
  const uint64_t cerca = uint64_t{hash} << 32;
  // The last block whose first entry is not above the term's first possible entry: the hashes are
  // even, so the search starts where the hash falls and widens from there until it holds it.
  const size_t stima = static_cast<size_t>((uint64_t{hash} * blocchi) >> 32);
  size_t da = 0, a = blocchi;  // below da: not above it; from a on: above it
  if (primo(stima) <= cerca) {
    da = stima + 1;
    for (size_t passo = 1; da < a; passo *= 2) {
      const size_t r = std::min(a - 1, stima + passo);
      if (primo(r) > cerca) {
        a = r;
        break;
      }
      da = r + 1;
    }
  } else {
    a = stima;
    for (size_t passo = 1; da < a; passo *= 2) {
      const size_t r = stima >= passo ? stima - passo : 0;
      if (primo(r) <= cerca) {
        da = r + 1;
        break;
      }
      a = r;
    }
  }
  while (da < a) {
    const size_t m = (da + a) / 2;
    if (primo(m) <= cerca)
      da = m + 1;
    else
      a = m;
  }
  if (nonLetto) {
    Scarta("termini ordinati non letti");
    return std::nullopt;
  }
  size_t b = da == 0 ? 0 : da - 1;
  for (; b < blocchi; ++b) {
    // Read into a buffer rather than through the mapping, whose pages would stay in the process.
    const size_t n = std::min(kSlotPerBlocco, voci - b * kSlotPerBlocco);
    if (bloccoLetto_ != b) {
      bloccoLetto_ = SIZE_MAX;
      if (!bloccoOrdinati_) bloccoOrdinati_ = std::make_unique<char[]>(Blocco);
      if (!LeggiPosti(kTestaPosti + b * Blocco, bloccoOrdinati_.get(), std::min(Blocco, lunghezzaCorpo_ - b * Blocco))) {
        Scarta("blocco " + std::to_string(b) + " dei termini ordinati non letto");
        return std::nullopt;
      }
      bloccoLetto_ = b;
    }
    const char* d = bloccoOrdinati_.get();
    if (primi_[b] == 0) primi_[b] = WBinario::LeggiU64(d);
    if (!ControllaCorpo(b, d) || WBinario::LeggiU64(d) != primi_[b]) {
      Scarta("blocco " + std::to_string(b) + " dei termini ordinati");
      return std::nullopt;
    }
    // The offsets of the terms compared are read through the mapping: its pages are let go now and then.
    if (++lettiOrdinati_ >= RilascioPosti) {
      mappaPosti_.Rilascia();
      lettiOrdinati_ = 0;
    }
    da = 0;
    a = n;
    while (da < a) {
      const size_t m = (da + a) / 2;
      if (WBinario::LeggiU64(d + m * 8) < cerca)
        da = m + 1;
      else
        a = m;
    }
    for (; da < n; ++da) {
      const uint64_t v = WBinario::LeggiU64(d + da * 8);
      if (static_cast<uint32_t>(v >> 32) != hash) return std::nullopt;
      const uint32_t id = static_cast<uint32_t>(v) - 1;
      const bool uguale = Uguale(id, termine);
      if (ricostruzioni_ != giro) return std::nullopt;
      if (uguale) return id;
    }
    // Entries of the same hash may go on in the next block.
  }
  return std::nullopt;
}

std::optional<uint32_t> WTermDict::Trova(std::u16string_view termine) const {
  std::lock_guard lock(m_);
  return Io().Cerca(termine, Hash(termine), false);
}

uint32_t WTermDict::Ottieni(std::u16string_view termine) {
  std::lock_guard lock(m_);
  const uint32_t hash = Hash(termine);
  if (const std::optional<uint32_t> id = Cerca(termine, hash, true)) return *id;
  if (Conta() > WIndexKey::TermIdMassimo) throw WOperazioneNonValida("dizionario pieno");
  if (termine.empty()) throw WArgomentoNonValido("termine vuoto");
  if (!file_.Aperto()) throw WGiaChiuso("dizionario dei termini chiuso");
  const uint32_t id = Accoda(WUtf16::AUtf8(termine), hash);
  sporco_ = true;
  ordinati_.clear();
  if (buffer_.size() >= DimensioneBuffer) ScaricaSenzaLock();
  return id;
}

void WTermDict::ScaricaSenzaLock() {
  if (!buffer_.empty()) {
    file_.Accoda(buffer_);
    lunghezza_ += buffer_.size();
    buffer_.clear();
    // The pages that lookups touched since are let go now and then: a long run of new terms would
    // otherwise keep the whole file resident.
    if (lunghezza_ - rilasciata_ >= MemoriaTermini) {
      mappa_.Rilascia();
      mappaPosti_.Rilascia();
      rilasciata_ = lunghezza_;
    }
  }
  sporco_ = false;
}
void WTermDict::Scarica() {
  std::lock_guard lock(m_);
  if (sporco_) ScaricaSenzaLock();
}

std::vector<uint32_t> WTermDict::ConPrefisso(std::u16string_view prefisso, int alMassimo) {
  std::lock_guard lock(m_);
  if (ordinati_.size() != Conta()) {
    // The terms' UTF-16 forms, decoded once for ordering.
    while (perPrefisso_.size() < Conta()) perPrefisso_.push_back(TermineSenzaLock(static_cast<uint32_t>(perPrefisso_.size())));
    ordinati_.resize(Conta());
    for (uint32_t i = 0; i < ordinati_.size(); ++i) ordinati_[i] = i;
    std::stable_sort(ordinati_.begin(), ordinati_.end(),
                     [&](uint32_t a, uint32_t b) { return perPrefisso_[a] < perPrefisso_[b]; });
  }
  std::vector<uint32_t> out;
  auto it = std::lower_bound(ordinati_.begin(), ordinati_.end(), prefisso,
                             [&](uint32_t id, std::u16string_view p) { return std::u16string_view(perPrefisso_[id]) < p; });
  for (; it != ordinati_.end() && static_cast<int>(out.size()) < alMassimo; ++it) {
    if (!std::u16string_view(perPrefisso_[*it]).starts_with(prefisso)) break;
    out.push_back(*it);
  }
  return out;
}

void WTermDict::Azzera() {
  coperti_ = 0;
  postiLetti_ = false;
  danneggiato_ = false;
  lunghezza_ = 0;
  caricata_ = 0;
  // The mapped terms go before the file is cut.
  voci_.clear();
  vociDa_ = 0;
  offsetPosti_ = nullptr;
  base_ = 0;
  mappa_.Chiudi();
  perPrefisso_.clear();
  nuovi_ = 0;
  std::vector<uint32_t>().swap(ancore_);
  std::vector<uint32_t>().swap(posti_);
  compatti_ = false;
  std::vector<uint64_t>().swap(copiaPosti_);
  vociVerificate_ = false;
  rilasciata_ = 0;
  mappaPosti_.Chiudi();
  slot_ = nullptr;
  numeroSlot_ = 0;
  LasciaTabellaLetta();
  hashLog_.clear();
  statoLog_.clear();
  copertaLog_ = 0;
  ordinati_.clear();
  buffer_.clear();
  sporco_ = false;
}

void WTermDict::Svuota() {
  std::lock_guard lock(m_);
  // The table's file goes first: one left behind would cover bytes the file no longer has.
  std::error_code ec;
  std::filesystem::remove(PercorsoPosti(percorso_), ec);
  Azzera();
  file_.Tronca(0);
  mappa_.Apri(percorso_, kRiservaMappa);
}

size_t WTermDict::Conteggio() const {
  std::lock_guard lock(m_);
  return Conta();
}

std::u16string WTermDict::Termine(uint32_t id) const {
  std::lock_guard lock(m_);
  return Io().TermineSenzaLock(id);
}
