// The mapped snapshot: "inverso.dat" read without decoding its posting lists, which stay in the file
// until a search or a change asks for one.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WMailIndex.h"

namespace {

// Checks and decodes `conteggio` ascending ids from the bytes; false unless they use every byte and
// end at `ultimo`. A search decodes whole lists of most messages: the varints are read here byte by
// byte, the ids written in place.
bool DecodificaControllata(std::string_view byte, int32_t conteggio, int32_t ultimo, WIds* ids) {
  const auto* p = reinterpret_cast<const unsigned char*>(byte.data());
  const unsigned char* const fine = p + byte.size();
  // Every id takes at least one byte.
  if (conteggio < 0 || static_cast<size_t>(conteggio) > byte.size()) return false;
  int32_t* out = nullptr;
  if (ids) {
    ids->resize(static_cast<size_t>(conteggio));
    out = ids->data();
  }
  uint64_t somma = 0;
  for (int32_t j = 0; j < conteggio; ++j) {
    if (p == fine) return false;
    uint32_t delta = *p++;
    if (delta & 0x80) {
      // At most five bytes, the fifth without its continuation bit; bits past 32 are dropped.
      delta &= 0x7F;
      bool intero = false;
      for (int i = 1; i < 5 && p != fine; ++i) {
        const unsigned char b = *p++;
        delta |= uint32_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
          intero = true;
          break;
        }
      }
      if (!intero) return false;
    }
    if (delta == 0) return false;
    somma += delta;
    if (somma > INT32_MAX) return false;
    if (out) out[j] = static_cast<int32_t>(somma);
  }
  return p == fine && static_cast<int64_t>(somma) == ultimo;
}

// Drops the process's pages of the mapped file's bytes [da, a) that lie wholly inside them (they
// are read again from the page cache when touched).
void RilasciaTrattoFoto(const char* dati, uint64_t da, uint64_t a) noexcept {
  const auto pagina = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t inizio = (da + pagina - 1) / pagina * pagina;
  const uint64_t fine = a / pagina * pagina;
  if (fine > inizio) ::madvise(const_cast<char*>(dati) + inizio, fine - inizio, MADV_DONTNEED);
}

// A list at least this long has its pages released once it is checked.
constexpr size_t kRilascioElenco = 16384;
// The uses of the mapping (WFotoInverso::Usato) between two releases of its pages. Each use looks a
// list up in the directory and the snapshot, and each touch maps the page cache's whole block there:
// at 4,096 uses the adds of a pull kept some 0.7 MiB of a 20,000-message index's two files resident.
constexpr uint64_t kUsiTraRilasci = 256;

}  // namespace

namespace fotoinverso_detail {

constexpr char kMagiaChiavi[4] = {'W', 'L', 'I', 'C'};
constexpr size_t kTestaChiavi = 76;  // the directory's header, up to its entries
constexpr size_t kVoceChiavi = 12;

// What ties a directory to its snapshot whatever the file's inode and times (a copied or restored
// archive keeps it): the snapshot's size and a hash of its first and last 4,096 bytes. The snapshot
// begins with its covered length and tables and ends with its last lists, so another snapshot of the
// same index differs there; every entry is checked against the snapshot when it is used anyway.
constexpr size_t kImpronta = 4096;

uint64_t Impronta(std::string_view inizio, std::string_view fine, uint64_t dimensione) noexcept {
  return WBinario::Hash64(inizio) ^ (WBinario::Hash64(fine) * 0x9E3779B97F4A7C15ull) ^ dimensione;
}

uint32_t ChiaveA(const char* voci, size_t i) noexcept { return WBinario::LeggiU32(voci + i * kVoceChiavi); }
uint64_t InizioA(const char* voci, size_t i) noexcept { return WBinario::LeggiU64(voci + i * kVoceChiavi + 4); }

}  // namespace fotoinverso_detail

namespace {

// The n bytes at `offset` through the reader; a file that ends first was cut since it was mapped.
const char* ByteLetti(WLetturaInAvanti& l, uint64_t offset, size_t n) {
  const std::string_view b = l.Leggi(offset, n);
  if (b.size() != n) throw WFotoInversoGuasta("file dell'indice accorciato durante la lettura");
  return b.data();
}

// The directory entry `d` (its 12 bytes) with the snapshot's own entry for its list.
WFotoInverso::Voce VoceDaByte(const WFotoInverso& foto, const char* d, WFotoInverso::Letture& l) {
  using namespace fotoinverso_detail;
  WFotoInverso::Voce v;
  v.Chiave = ChiaveA(d, 0);
  v.Inizio = InizioA(d, 0);
  auto guasta = [&] { return WFotoInversoGuasta("voce " + std::to_string(v.Chiave) + " di inverso.chiavi non valida"); };
  if (v.Inizio < 16 || v.Inizio > foto.Dimensione) throw guasta();
  // The snapshot's own entry for the list, just before its bytes.
  const char* e = l.Foto ? ByteLetti(*l.Foto, v.Inizio - 16, 16) : foto.Mappa.Dati() + v.Inizio - 16;
  v.Conteggio = WBinario::LeggiI32(e + 4);
  v.Ultimo = WBinario::LeggiI32(e + 8);
  v.Usati = WBinario::LeggiI32(e + 12);
  if (WBinario::LeggiU32(e) != v.Chiave || v.Conteggio < 0 || v.Ultimo < 0 || v.Usati < 0 ||
      static_cast<uint64_t>(v.Usati) > foto.Dimensione - v.Inizio || v.Conteggio > v.Usati)
    throw guasta();
  return v;
}

WFotoInverso::Voce VoceDirectoryDa(const WFotoInverso& foto, size_t i, WFotoInverso::Letture& l) {
  using namespace fotoinverso_detail;
  const uint64_t dove = kTestaChiavi + i * kVoceChiavi;
  return VoceDaByte(foto, l.Chiavi ? ByteLetti(*l.Chiavi, dove, kVoceChiavi) : foto.Chiavi.Dati() + dove, l);
}

}  // namespace

const std::vector<uint32_t>& WFotoInverso::Campione() const {
  std::call_once(campioneFatto_, [this] {
    using namespace fotoinverso_detail;
    std::vector<uint32_t> c;
    c.reserve((NumeroChiavi + kPassoCampione - 1) / kPassoCampione);
    for (size_t i = 0; i < NumeroChiavi; i += kPassoCampione) {
      char b[4];
      if (Chiavi.Leggi(kTestaChiavi + i * kVoceChiavi, b, sizeof b) != sizeof b)
        throw WFotoInversoGuasta("file dell'indice accorciato durante la lettura");
      c.push_back(WBinario::LeggiU32(b));
    }
    campione_ = std::move(c);
  });
  return campione_;
}

WFotoInverso::Voce WFotoInverso::VoceDirectory(size_t i) const {
  Letture mappate;
  return VoceDirectoryDa(*this, i, mappate);
}

WFotoInverso::Voce WFotoInverso::VoceSeguente(size_t i, const Voce* prima, Letture& l) const {
  if (!DaChiavi) return Voci[i];
  // The directory's entries are not checked as a whole at opening: an entry is believed once the
  // snapshot's own entry names its key and the list before it (or the key count, for the first)
  // ends right where its entry begins, under a smaller key.
  const Voce v = VoceDirectoryDa(*this, i, l);
  if (i == 0) {
    if (v.Inizio != Primo) throw WFotoInversoGuasta("inverso.chiavi non corrisponde");
    return v;
  }
  if (!prima || prima->Chiave >= v.Chiave || prima->Inizio + static_cast<uint64_t>(prima->Usati) + 16 != v.Inizio)
    throw WFotoInversoGuasta("voce " + std::to_string(v.Chiave) + " di inverso.chiavi non valida");
  return v;
}

WFotoInverso::Voce WFotoInverso::VoceA(size_t i) const {
  if (!DaChiavi) return Voci[i];
  Letture mappate;
  if (i == 0) return VoceSeguente(0, nullptr, mappate);
  const Voce prima = VoceDirectoryDa(*this, i - 1, mappate);
  return VoceSeguente(i, &prima, mappate);
}

std::optional<WFotoInverso::Voce> WFotoInverso::Trova(uint32_t chiave) const {
  // A key above the last (a term new since the snapshot) is absent without a search: the last
  // entry was checked against the file's end when the snapshot was mapped.
  if (UltimaChiave && chiave > *UltimaChiave) return std::nullopt;
  if (!DaChiavi) {
    const auto it =
        std::lower_bound(Voci.begin(), Voci.end(), chiave, [](const Voce& v, uint32_t k) { return v.Chiave < k; });
    if (it != Voci.end() && it->Chiave == chiave) return *it;
    return std::nullopt;
  }
  using namespace fotoinverso_detail;
  if (NumeroChiavi == 0) return std::nullopt;
  // The stretch of entries whose first key is the last sampled one not above the key (with the
  // entry before it, and the one after it), read through the descriptor; the place is halved there.
  const std::vector<uint32_t>& campione = Campione();
  const size_t tratto = static_cast<size_t>(std::upper_bound(campione.begin(), campione.end(), chiave) - campione.begin());
  const size_t da = (tratto == 0 ? 0 : tratto - 1) * kPassoCampione;
  const size_t a = std::min(NumeroChiavi, da + kPassoCampione);
  const size_t primo = da == 0 ? 0 : da - 1;
  const size_t ultimo = std::min(NumeroChiavi, a + 1);
  char letti[(kPassoCampione + 2) * kVoceChiavi];
  const size_t n = (ultimo - primo) * kVoceChiavi;
  if (Chiavi.Leggi(kTestaChiavi + primo * kVoceChiavi, letti, n) != n)
    throw WFotoInversoGuasta("file dell'indice accorciato durante la lettura");
  auto voce = [&](size_t i) {
    if (i < primo || i >= ultimo) throw WFotoInversoGuasta("inverso.chiavi fuori ordine");
    return letti + (i - primo) * kVoceChiavi;
  };
  size_t basso = da, alto = a;
  while (basso < alto) {
    const size_t mezzo = basso + (alto - basso) / 2;
    if (ChiaveA(voce(mezzo), 0) < chiave) basso = mezzo + 1;
    else alto = mezzo;
  }
  // Entry i as VoceA checks it: its own, and the one before it ends where it begins.
  Letture mappate;
  auto voceA = [&](size_t i) {
    const Voce v = VoceDaByte(*this, voce(i), mappate);
    if (i == 0) {
      if (v.Inizio != Primo) throw WFotoInversoGuasta("inverso.chiavi non corrisponde");
      return v;
    }
    const Voce prima = VoceDaByte(*this, voce(i - 1), mappate);
    if (prima.Chiave >= v.Chiave || prima.Inizio + static_cast<uint64_t>(prima.Usati) + 16 != v.Inizio)
      throw WFotoInversoGuasta("voce " + std::to_string(v.Chiave) + " di inverso.chiavi non valida");
    return v;
  };
  if (basso < NumeroChiavi && ChiaveA(voce(basso), 0) == chiave) return voceA(basso);
  // Absent only when the entries around the place are believed and no list lies between them (the
  // snapshot holds its lists in ascending keys, back to back).
  if (basso < NumeroChiavi && voceA(basso).Chiave < chiave)
    throw WFotoInversoGuasta("inverso.chiavi fuori ordine");
  if (basso > 0) {
    const Voce prima = voceA(basso - 1);
    if (prima.Chiave > chiave ||
        (basso == NumeroChiavi && prima.Inizio + static_cast<uint64_t>(prima.Usati) != Dimensione))
      throw WFotoInversoGuasta("inverso.chiavi fuori ordine");
  }
  return std::nullopt;
}

bool WFotoInverso::Decodifica(const Voce& v, WIds& ids) const {
  ids.clear();
  return DecodificaControllata(std::string_view(Mappa.Dati() + v.Inizio, static_cast<size_t>(v.Usati)), v.Conteggio,
                               v.Ultimo, &ids);
}

bool WFotoInverso::Prendi(const Voce& v, WElencoPosting& e) const {
  const std::string_view byte(Mappa.Dati() + v.Inizio, static_cast<size_t>(v.Usati));
  if (!DecodificaControllata(byte, v.Conteggio, v.Ultimo, nullptr)) return false;
  e.ImpostaPrefisso(reinterpret_cast<const uint8_t*>(byte.data()), v.Usati, v.Conteggio, v.Ultimo);
  // A long list was read through once to check it: its pages need not stay resident until it is
  // read again (a save, a search).
  if (byte.size() >= kRilascioElenco) RilasciaTrattoFoto(Mappa.Dati(), v.Inizio, v.Inizio + byte.size());
  Usato();
  return true;
}

void WFotoInverso::Usato() const noexcept {
  if (++usi_ % kUsiTraRilasci != 0) return;
  Mappa.Rilascia();
  Chiavi.Rilascia();
}

int32_t WFotoInverso::IdVivoA(size_t i) const noexcept { return WBinario::LeggiI32(Vivi + i * 12); }

int64_t WFotoInverso::OffsetVivoA(size_t i) const noexcept {
  return static_cast<int64_t>(WBinario::LeggiU64(Vivi + i * 12 + 4));
}

size_t WStatoIndice::NelTavolo(int32_t id) const noexcept {
  if (id > Foto->UltimoVivo) return Foto->NumeroVivi;
  size_t basso = 0, alto = Foto->NumeroVivi;
  while (basso < alto) {
    const size_t mezzo = basso + (alto - basso) / 2;
    if (Foto->IdVivoA(mezzo) < id) basso = mezzo + 1;
    else alto = mezzo;
  }
  return basso < Foto->NumeroVivi && Foto->IdVivoA(basso) == id ? basso : Foto->NumeroVivi;
}

size_t WStatoIndice::NumeroVivi() const noexcept {
  return ViviInFoto ? Foto->NumeroVivi + viviNuovi_ - viviTolti_ : Vivi.size();
}

uint64_t WStatoIndice::ImprontaVivi() const noexcept {
  if (ViviInFoto) return Foto->ImprontaVivi + improntaCambi_;
  uint64_t impronta = 0;
  for (const auto& [id, offset] : Vivi) impronta += WBinario::QuotaId(id);
  return impronta;
}

std::optional<int64_t> WStatoIndice::OffsetVivo(int32_t id) const {
  if (const auto it = Vivi.find(id); it != Vivi.end()) {
    if (ViviInFoto && it->second == kTolto) return std::nullopt;
    return it->second;
  }
  if (!ViviInFoto) return std::nullopt;
  const size_t i = NelTavolo(id);
  if (i == Foto->NumeroVivi) return std::nullopt;
  return Foto->OffsetVivoA(i);
}

void WStatoIndice::ImpostaVivo(int32_t id, int64_t offset) {
  if (!ViviInFoto) {
    Vivi[id] = offset;
    return;
  }
  // Each change looks its id up in the table: a long run of adds would keep every page it met.
  Foto->Usato();
  if (auto it = Vivi.find(id); it != Vivi.end()) {
    if (it->second == kTolto) {
      // An id of the table live again.
      --viviTolti_;
      improntaCambi_ += WBinario::QuotaId(id);
    }
    it->second = offset;
    return;
  }
  if (NelTavolo(id) == Foto->NumeroVivi) {
    ++viviNuovi_;
    improntaCambi_ += WBinario::QuotaId(id);
  }
  Vivi[id] = offset;
}

std::optional<int64_t> WStatoIndice::TogliVivo(int32_t id) {
  auto it = Vivi.find(id);
  if (!ViviInFoto) {
    if (it == Vivi.end()) return std::nullopt;
    const int64_t offset = it->second;
    Vivi.erase(it);
    return offset;
  }
  std::optional<int64_t> offset;
  if (it != Vivi.end()) {
    if (it->second == kTolto) return std::nullopt;
    offset = it->second;
    if (NelTavolo(id) < Foto->NumeroVivi) {
      it->second = kTolto;
      ++viviTolti_;
    } else {
      Vivi.erase(it);
      --viviNuovi_;
    }
  } else {
    offset = OffsetVivo(id);
    if (!offset) return std::nullopt;
    Vivi[id] = kTolto;
    ++viviTolti_;
  }
  improntaCambi_ -= WBinario::QuotaId(id);
  return offset;
}

WElencoPosting* WStatoIndice::Elenco(uint32_t chiave, bool crea) {
  if (auto it = Inverso.find(chiave); it != Inverso.end()) return &it->second;
  if (Foto)
    if (const auto v = Foto->Trova(chiave)) {
      // The list's ids stay in the snapshot; only those added since are held here.
      WElencoPosting e;
      if (!Foto->Prendi(*v, e)) throw WFotoInversoGuasta("elenco della chiave " + std::to_string(chiave) + " illeggibile");
      ByteElenchi += e.Byte.size();
      return &Inverso.emplace(chiave, std::move(e)).first->second;
    }
  return crea ? &Inverso[chiave] : nullptr;
}

WIds WStatoIndice::Ids(uint32_t chiave) const {
  if (auto it = Inverso.find(chiave); it != Inverso.end()) return it->second.Decodifica();
  WIds ids;
  if (Foto)
    if (const auto v = Foto->Trova(chiave))
      if (!Foto->Decodifica(*v, ids)) throw WFotoInversoGuasta("elenco della chiave " + std::to_string(chiave) + " illeggibile");
  return ids;
}

void WStatoIndice::PerOgniElenco(
    const std::function<void(uint32_t, int32_t, int32_t, std::string_view, std::string_view)>& f) const {
  // The keys of the lists in memory, sorted (each list is looked up again as its turn comes: a
  // key alone is a quarter of a key beside a pointer, for the tens of thousands of lists a save
  // finds in memory at the budget).
  std::vector<uint32_t> chiavi;
  chiavi.reserve(Inverso.size());
  for (const auto& [k, e] : Inverso) chiavi.push_back(k);
  std::sort(chiavi.begin(), chiavi.end());
  // The snapshot is read through once (a save writing the next one): through readers of its own,
  // so that none of its pages (nor the directory's) enter this process.
  std::optional<WLetturaInAvanti> leggiFoto, leggiChiavi;
  WFotoInverso::Letture letture;
  if (Foto) {
    letture.Foto = &leggiFoto.emplace(Foto->Mappa);
    if (Foto->DaChiavi) letture.Chiavi = &leggiChiavi.emplace(Foto->Chiavi);
  }
  auto memoria = chiavi.begin();
  auto emettiMemoria = [&](uint32_t chiave) {
    const WElencoPosting& e = Inverso.find(chiave)->second;
    const auto prefisso = e.ByteDelPrefisso();
    const auto propri = e.ByteInPropri();
    std::string_view inizio(reinterpret_cast<const char*>(prefisso.data()), prefisso.size());
    // A list taken from the snapshot begins with its bytes there: read where the walk reads.
    if (Foto && !inizio.empty()) {
      const auto base = reinterpret_cast<uintptr_t>(Foto->Mappa.Dati());
      const auto dove = reinterpret_cast<uintptr_t>(inizio.data());
      if (dove >= base && dove - base <= Foto->Dimensione && inizio.size() <= Foto->Dimensione - (dove - base))
        inizio = std::string_view(ByteLetti(leggiFoto.value(), dove - base, inizio.size()), inizio.size());
    }
    f(chiave, e.Conteggio, e.Ultimo, inizio,
      std::string_view(reinterpret_cast<const char*>(propri.data()), propri.size()));
  };
  if (Foto) {
    WFotoInverso::Voce prima;
    for (size_t i = 0, n = Foto->Numero(); i < n; ++i) {
      const WFotoInverso::Voce v = Foto->VoceSeguente(i, i > 0 ? &prima : nullptr, letture);
      prima = v;
      while (memoria != chiavi.end() && *memoria < v.Chiave) emettiMemoria(*memoria++);
      if (memoria != chiavi.end() && *memoria == v.Chiave) {
        emettiMemoria(*memoria++);
        continue;
      }
      const auto usati = static_cast<size_t>(v.Usati);
      f(v.Chiave, v.Conteggio, v.Ultimo, std::string_view(ByteLetti(*letture.Foto, v.Inizio, usati), usati), {});
    }
  }
  while (memoria != chiavi.end()) emettiMemoria(*memoria++);
}

// The directory beside the snapshot, when it was written for this very file: its header (hashed)
// names the file's size and its stamp (version 2; version 1 named the inode and time instead, which
// a copy does not keep), the covered length, the key count and the first list; its first entry names
// the first list and its last one ends with the file. False leaves `foto` as it was. (The header also
// holds a hash of the entries, which the opening does not read.)
bool WMailIndex::ProvaChiavi(const std::filesystem::path& file, const struct stat& st, int64_t coperto,
                             int32_t chiavi, uint64_t tabella, WFotoInverso& foto) {
  using namespace fotoinverso_detail;
  const std::filesystem::path percorso = std::filesystem::path(file).replace_extension(".chiavi");
  struct stat sc {};
  if (::stat(percorso.c_str(), &sc) != 0 || !S_ISREG(sc.st_mode)) return false;
  const auto lunghezza = static_cast<uint64_t>(sc.st_size);
  if (lunghezza != kTestaChiavi + static_cast<uint64_t>(chiavi) * kVoceChiavi) return false;
  try {
    foto.Chiavi.Apri(percorso, lunghezza);
  } catch (const WErrore&) {
    return false;
  }
  const char* d = foto.Chiavi.Dati();
  auto rifiuta = [&] {
    foto.Chiavi.Chiudi();
    return false;
  };
  const uint64_t primo = tabella + 16;
  const int32_t versione = WBinario::LeggiI32(d + 4);
  if (std::memcmp(d, kMagiaChiavi, 4) != 0 || (versione != 1 && versione != 2) ||
      WBinario::LeggiU64(d + 68) != WBinario::Hash64(std::string_view(d, 68)) ||
      WBinario::LeggiU64(d + 16) != static_cast<uint64_t>(st.st_size) ||
      static_cast<int64_t>(WBinario::LeggiU64(d + 40)) != coperto || WBinario::LeggiI32(d + 48) != chiavi ||
      (chiavi > 0 && WBinario::LeggiU64(d + 52) != primo))
    return rifiuta();
  if (versione == 1) {
    // The modification time alone (a copy that keeps times, as restores do, keeps the directory); the
    // inode it also names is that of the file it was written beside, which no copy keeps.
    if (static_cast<int64_t>(WBinario::LeggiU64(d + 24)) != static_cast<int64_t>(st.st_mtim.tv_sec) ||
        static_cast<int64_t>(WBinario::LeggiU64(d + 32)) != static_cast<int64_t>(st.st_mtim.tv_nsec))
      return rifiuta();
  } else {
    // Read beside the mapping: a touch of it would map the page cache's whole block there.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kImpronta, foto.Dimensione));
    std::string inizio(n, '\0'), fine(n, '\0');
    try {
      if (foto.Mappa.Leggi(0, inizio.data(), n) != n || foto.Mappa.Leggi(foto.Dimensione - n, fine.data(), n) != n)
        return rifiuta();
    } catch (const WErrore&) {
      return rifiuta();
    }
    if (WBinario::LeggiU64(d + 8) != Impronta(inizio, fine, foto.Dimensione)) return rifiuta();
  }
  // The entries are checked when used (WFotoInverso::VoceA): the opening reads none but the first and
  // the last, so that it does not touch the whole directory.
  const auto n = static_cast<size_t>(chiavi);
  foto.Primo = primo;
  foto.NumeroChiavi = n;
  foto.DaChiavi = true;
  try {
    // The first list right after the key count, the last one ending with the file.
    if (n > 0) {
      WLetturaInAvanti leggiFoto(foto.Mappa), leggiChiavi(foto.Chiavi);
      WFotoInverso::Letture letture{&leggiFoto, &leggiChiavi};
      const WFotoInverso::Voce primaVoce = foto.VoceSeguente(0, nullptr, letture);
      const WFotoInverso::Voce penultima = n > 1 ? VoceDirectoryDa(foto, n - 2, letture) : primaVoce;
      const WFotoInverso::Voce ultima = n > 1 ? foto.VoceSeguente(n - 1, &penultima, letture) : primaVoce;
      if (primaVoce.Inizio != primo || ultima.Inizio + static_cast<uint64_t>(ultima.Usati) != foto.Dimensione)
        throw WFotoInversoGuasta("inverso.chiavi non corrisponde");
      foto.UltimaChiave = ultima.Chiave;
    } else if (tabella != foto.Dimensione) {
      throw WFotoInversoGuasta("inverso.chiavi non corrisponde");
    }
  } catch (const WFotoInversoGuasta&) {
    foto.NumeroChiavi = 0;
    foto.DaChiavi = false;
    foto.UltimaChiave.reset();
    return rifiuta();
  }
  return true;
}

std::optional<std::string> WMailIndex::ScritturaChiavi(const std::filesystem::path& file, int64_t coperto,
                                                       std::string_view voci, bool soloTesta) {
  using namespace fotoinverso_detail;
  auto testa = TestaChiavi(file, coperto, voci.size() / kVoceChiavi, voci.empty() ? 0 : InizioA(voci.data(), 0),
                           WBinario::Hash64(voci));
  if (testa && !soloTesta) testa->append(voci);
  return testa;
}

std::optional<std::string> WMailIndex::TestaChiavi(const std::filesystem::path& file, int64_t coperto, size_t numero,
                                                   uint64_t primo, uint64_t hashVoci) {
  using namespace fotoinverso_detail;
  // The snapshot's first and last bytes, as written.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string inizio, fine;
  bool letto = ::fstat(fd, &st) == 0;
  if (letto) {
    const auto dimensione = static_cast<uint64_t>(st.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kImpronta, dimensione));
    inizio.resize(n);
    fine.resize(n);
    letto = ::pread(fd, inizio.data(), n, 0) == static_cast<ssize_t>(n) &&
            ::pread(fd, fine.data(), n, static_cast<off_t>(dimensione - n)) == static_cast<ssize_t>(n);
  }
  ::close(fd);
  if (!letto) return std::nullopt;
  std::string c;
  c.append(kMagiaChiavi, 4);
  WBinario::I32(c, 2);
  WBinario::U64(c, Impronta(inizio, fine, static_cast<uint64_t>(st.st_size)));
  WBinario::U64(c, static_cast<uint64_t>(st.st_size));
  WBinario::I64(c, 0);
  WBinario::I64(c, 0);
  WBinario::I64(c, coperto);
  WBinario::I32(c, static_cast<int32_t>(numero));
  WBinario::U64(c, primo);
  WBinario::U64(c, hashVoci);
  WBinario::U64(c, WBinario::Hash64(c));
  return c;
}

WScritturaChiavi::WScritturaChiavi(std::filesystem::path destinazione)
    : destinazione_(std::move(destinazione)), temporaneo_(destinazione_.string() + ".tmp") {
  // Left over by a process that ended before its rename, it is written again from the start.
  fd_ = ::open(temporaneo_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    errore_ = errno;
    return;
  }
  // Room for the header.
  pezzo_.assign(fotoinverso_detail::kTestaChiavi, '\0');
}

WScritturaChiavi::~WScritturaChiavi() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporaneo_.c_str());
  }
}

void WScritturaChiavi::Svuota() {
  size_t fatti = 0;
  while (errore_ == 0 && fatti < pezzo_.size()) {
    const ssize_t n = ::write(fd_, pezzo_.data() + fatti, pezzo_.size() - fatti);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) errore_ = n < 0 ? errno : EIO;
    else fatti += static_cast<size_t>(n);
  }
  pezzo_.clear();
}

void WScritturaChiavi::Voce(size_t elenchi, uint32_t chiave, uint64_t offset) {
  if (errore_ != 0) return;
  if (!hash_) {
    attese_ = elenchi;
    primo_ = offset;
    hash_.emplace(elenchi * fotoinverso_detail::kVoceChiavi);
  }
  WBinario::U32(pezzo_, chiave);
  WBinario::U64(pezzo_, offset);
  hash_->Aggiungi(std::string_view(pezzo_).substr(pezzo_.size() - fotoinverso_detail::kVoceChiavi));
  ++voci_;
  if (pezzo_.size() >= 65536) Svuota();
}

void WScritturaChiavi::Concludi(const std::filesystem::path& foto, int64_t coperto) {
  if (errore_ == 0 && !pezzo_.empty()) Svuota();
  if (errore_ != 0) LanciaErrno(errore_, ContestoFile(WPassoFile::Scrittura, temporaneo_.string()));
  if (voci_ != attese_) throw WErroreIO("voci di inverso.chiavi incomplete");
  const auto testa = WMailIndex::TestaChiavi(foto, coperto, voci_, primo_,
                                             hash_ ? hash_->Fine() : WBinario::Hash64({}));
  if (!testa) throw WErroreIO("inverso.dat non riletto");
  if (::pwrite(fd_, testa->data(), testa->size(), 0) != static_cast<ssize_t>(testa->size()))
    LanciaErrno(errno ? errno : EIO, ContestoFile(WPassoFile::Scrittura, temporaneo_.string()));
  const int chiusura = ::close(fd_);
  fd_ = -1;
  if (chiusura != 0) {
    const int e = errno;
    ::unlink(temporaneo_.c_str());
    LanciaErrno(e, ContestoFile(WPassoFile::Scrittura, temporaneo_.string()));
  }
  PassoArchivio("sostituzione");
  if (::rename(temporaneo_.c_str(), destinazione_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporaneo_.c_str());
    LanciaErrno(e, ContestoFile(WPassoFile::Sostituzione, destinazione_.string()));
  }
}

std::optional<int64_t> WMailIndex::MappaFotografia(const std::filesystem::path& file, int64_t lunghezzaLog,
                                                   WStatoIndice& stato) {
  stato.Svuota();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto foto = std::make_shared<WFotoInverso>();
  const auto dimensione = static_cast<uint64_t>(st.st_size);
  foto->Mappa.Apri(file, dimensione);
  foto->Dimensione = dimensione;
  const std::string_view dati(foto->Mappa.Dati(), dimensione);
  WLettoreBinario l(dati);
  const auto coperto = LeggiTestaFotografia(l, lunghezzaLog, stato, foto.get());
  if (!coperto) return std::nullopt;
  auto fallisci = [&]() -> std::optional<int64_t> {
    stato.Svuota();
    return std::nullopt;
  };
  const int32_t chiavi = l.I32();
  if (!l.Ok() || chiavi < 0 || static_cast<size_t>(chiavi) > l.Restanti() / 16) return fallisci();
  if (ProvaChiavi(file, st, *coperto, chiavi, l.Posizione(), *foto)) {
    // A touch of a file's mapping maps the whole of the page cache's block around it (up to 1 MiB on
    // this kernel's large folios): what the checks met is released.
    foto->Mappa.Rilascia();
    foto->Chiavi.Rilascia();
    stato.Foto = std::move(foto);
    return *coperto;
  }
  foto->Voci.reserve(static_cast<size_t>(chiavi));
  bool ordinate = true;
  // The key table is most of the file: walked with one bounds check per entry.
  uint64_t p = l.Posizione();
  for (int32_t i = 0; i < chiavi; ++i) {
    if (dimensione - p < 16) return fallisci();
    const char* e = dati.data() + p;
    WFotoInverso::Voce v;
    v.Chiave = WBinario::LeggiU32(e);
    v.Conteggio = WBinario::LeggiI32(e + 4);
    v.Ultimo = WBinario::LeggiI32(e + 8);
    v.Usati = WBinario::LeggiI32(e + 12);
    p += 16;
    if (v.Conteggio < 0 || v.Ultimo < 0 || v.Usati < 0 || static_cast<uint64_t>(v.Usati) > dimensione - p ||
        v.Conteggio > v.Usati)
      return fallisci();
    v.Inizio = p;
    p += static_cast<uint64_t>(v.Usati);
    if (!foto->Voci.empty() && foto->Voci.back().Chiave >= v.Chiave) ordinate = false;
    foto->Voci.push_back(v);
  }
  if (!ordinate) {
    // Written by an older version, in no order.
    std::sort(foto->Voci.begin(), foto->Voci.end(), [](const auto& a, const auto& b) { return a.Chiave < b.Chiave; });
    for (size_t i = 1; i < foto->Voci.size(); ++i)
      if (foto->Voci[i].Chiave == foto->Voci[i - 1].Chiave) return fallisci();
  }
  if (!foto->Voci.empty()) foto->UltimaChiave = foto->Voci.back().Chiave;
  // The key table was walked through the mapping: its pages need not stay resident.
  foto->Mappa.Rilascia();
  stato.Foto = std::move(foto);
  return *coperto;
}
