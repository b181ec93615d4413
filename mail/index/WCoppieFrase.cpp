#include "mail/index/WCoppieFrase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "mail/archive/WBinario.h"

namespace {

constexpr char kMagiaCoppie[4] = {'W', 'L', 'F', 'C'};
// A segment's fixed fields: its bytes, stretch, tail and four counts.
constexpr uint64_t kTestaSegmento = 4 + 8 + 8 + 8 + 4 * 4;
constexpr uint64_t kVoceCoppia = 8 + 8 + 4 + 4 + 8;
constexpr uint8_t kFormaDelta = 0;
constexpr uint8_t kFormaBitmap = 1;

size_t LunghezzaVarint(uint32_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A list being built: its ids as ascending varint deltas from 0, as the delta form stores them,
// until they take more room than a bitmap over the ids of the whole segment; from then on that
// bitmap (a pair of most messages then holds a bit per message rather than a byte). Once switched,
// the delta form can no longer be the shorter one at the end (see CodificaElenco), so the bytes
// written are those the deltas would have given.
struct ListaCoppia {
  static constexpr size_t kMargine = 16;  // above the most a bitmap form's header adds
  std::string Byte;  // the deltas, or the bitmap of id - base over the segment's ids
  int32_t Primo = 0;
  int32_t Ultimo = 0;
  uint32_t Conteggio = 0;
  bool Bitmap = false;
  // `base` and `campata`: the segment's smallest id and its distance to the largest.
  void Aggiungi(int32_t id, int32_t base, uint32_t campata) {
    if (Conteggio++ == 0) Primo = id;
    if (Bitmap) {
      Metti(static_cast<uint32_t>(id - base));
      Ultimo = id;
      return;
    }
    WBinario::Varint(Byte, static_cast<uint32_t>(id - Ultimo));
    Ultimo = id;
    if (Byte.size() > campata / 8 + kMargine) {
      std::string delta;
      delta.swap(Byte);
      Byte.assign(campata / 8 + 1, '\0');
      WLettoreBinario l(delta);
      int32_t x = 0;
      while (l.Restanti() > 0) {
        x += static_cast<int32_t>(l.Varint());
        Metti(static_cast<uint32_t>(x - base));
      }
      Bitmap = true;
    }
  }
  bool Ha(uint32_t bit) const noexcept { return (static_cast<unsigned char>(Byte[bit / 8]) >> (bit % 8)) & 1u; }

 private:
  void Metti(uint32_t bit) noexcept {
    Byte[bit / 8] = static_cast<char>(static_cast<unsigned char>(Byte[bit / 8]) | (1u << (bit % 8)));
  }
};

// The bytes of a list, in the shorter of the two forms (`base` as the list was built with).
std::string CodificaElenco(const ListaCoppia& lista, int32_t base) {
  const auto campata = static_cast<uint32_t>(lista.Ultimo - lista.Primo);
  const size_t bitmap = 1 + LunghezzaVarint(static_cast<uint32_t>(lista.Primo)) + LunghezzaVarint(campata) + campata / 8 + 1;
  std::string out;
  if (!lista.Bitmap && 1 + lista.Byte.size() <= bitmap) {
    out.reserve(1 + lista.Byte.size());
    WBinario::U8(out, kFormaDelta);
    out += lista.Byte;
    return out;
  }
  out.reserve(bitmap);
  WBinario::U8(out, kFormaBitmap);
  WBinario::Varint(out, static_cast<uint32_t>(lista.Primo));
  WBinario::Varint(out, campata);
  const size_t inizio = out.size();
  out.resize(inizio + campata / 8 + 1, '\0');
  auto metti = [&](uint32_t bit) {
    out[inizio + bit / 8] = static_cast<char>(static_cast<unsigned char>(out[inizio + bit / 8]) | (1u << (bit % 8)));
  };
  if (lista.Bitmap) {
    const auto da = static_cast<uint32_t>(lista.Primo - base);
    for (uint32_t bit = 0; bit <= campata; ++bit)
      if (lista.Ha(da + bit)) metti(bit);
    return out;
  }
  WLettoreBinario l(lista.Byte);
  int32_t id = 0;
  while (l.Restanti() > 0) {
    id += static_cast<int32_t>(l.Varint());
    metti(static_cast<uint32_t>(id - lista.Primo));
  }
  return out;
}

}  // namespace

std::string WCoppieFrase::Intestazione() {
  std::string h(kMagiaCoppie, 4);
  WBinario::I32(h, 2);
  return h;
}

std::string WCoppieFrase::Segmento(uint64_t da, uint64_t a, uint64_t coda, uint32_t parole,
                                   const std::vector<uint32_t>& vuote, const std::vector<Messaggio>& messaggi,
                                   const std::vector<int32_t>& esclusi, const LettoreLog& leggi) {
  return Segmento(
      da, a, coda, parole, vuote,
      [&](const std::function<void(const Messaggio&)>& ogni) {
        for (const Messaggio& m : messaggi) ogni(m);
      },
      esclusi, leggi);
}

std::string WCoppieFrase::Segmento(uint64_t da, uint64_t a, uint64_t coda, uint32_t parole,
                                   const std::vector<uint32_t>& vuote, const Messaggi& messaggi,
                                   const std::vector<int32_t>& esclusiDati, const LettoreLog& leggi) {
  std::vector<int32_t> esclusi = esclusiDati;
  // Each word's number of messages; a message whose words do not decode is left out (excluded).
  // One array the size of the vocabulary, which grows with the archive, so two bytes a word: a word
  // met in the message being read has its top bit set until the message ends, and a word met in
  // kPieno messages or more keeps its exact count beside the array (few words are that common).
  constexpr uint16_t kVisto = uint16_t{1} << 15;
  constexpr uint16_t kPieno = kVisto - 1;
  std::vector<uint16_t> messaggiPer(parole);
  std::unordered_map<uint32_t, uint32_t> oltre;  // word -> its count, once it reached kPieno
  auto conteggio = [&](uint32_t w) -> uint32_t {
    const uint16_t c = messaggiPer[w] & kPieno;
    return c == kPieno ? oltre.at(w) : c;
  };
  std::vector<uint32_t> nelMessaggio;
  std::vector<bool> buono;
  // The messages' count, first and last ids, and whether the ids ascend (as the caller gives them).
  size_t numero = 0;
  int32_t base = 0, ultimo = 0;
  bool ascendono = true;
  messaggi([&](const Messaggio& m) {
    if (numero == 0) base = m.Id;
    else ascendono = ascendono && ultimo < m.Id;
    ultimo = m.Id;
    ++numero;
    buono.push_back(true);
    WLettoreBinario l(leggi(m.Inizio, m.Lunghezza));
    while (l.Restanti() > 0) {
      const uint32_t w = l.Varint();
      if (w < parole && !(messaggiPer[w] & kVisto)) {
        const uint16_t c = messaggiPer[w];
        if (c == kPieno) {
          ++oltre[w];
        } else if (c + 1 == kPieno) {
          oltre[w] = kPieno;
        }
        messaggiPer[w] = static_cast<uint16_t>((c == kPieno ? c : c + 1) | kVisto);
        nelMessaggio.push_back(w);
      }
    }
    for (const uint32_t w : nelMessaggio) messaggiPer[w] &= kPieno;
    nelMessaggio.clear();
    if (!l.Ok()) {
      buono.back() = false;
      esclusi.push_back(m.Id);
    }
  });
  std::vector<uint32_t>().swap(nelMessaggio);
  std::sort(esclusi.begin(), esclusi.end());
  esclusi.erase(std::unique(esclusi.begin(), esclusi.end()), esclusi.end());
  std::vector<uint32_t> scelte;
  for (uint32_t w = 0; w < parole; ++w)
    if (const uint32_t c = conteggio(w); c >= 2 && uint64_t{c} * QuotaFrequente >= numero) scelte.push_back(w);
  if (scelte.size() > FrequentiMassime) {
    std::nth_element(scelte.begin(), scelte.begin() + FrequentiMassime, scelte.end(), [&](uint32_t x, uint32_t y) {
      const uint32_t cx = conteggio(x), cy = conteggio(y);
      return cx != cy ? cx > cy : x < y;
    });
    scelte.resize(FrequentiMassime);
  }
  for (uint32_t w : vuote)
    if (w < parole && messaggiPer[w] > 0) scelte.push_back(w);
  std::sort(scelte.begin(), scelte.end());
  scelte.erase(std::unique(scelte.begin(), scelte.end()), scelte.end());

  // The pairs, each message counted once per pair; ids come ascending, so the lists are sorted.
  // Each word's rank among the frequent ones (kNonFrequente for the others) takes the counts'
  // place (the ranks stay below it: at most FrequentiMassime words and the stop words).
  const size_t nF = scelte.size();
  constexpr uint16_t kNonFrequente = UINT16_MAX;
  if (nF >= kNonFrequente) return {};
  std::unordered_map<uint32_t, uint32_t>().swap(oltre);
  std::vector<uint16_t> rango = std::move(messaggiPer);
  std::fill(rango.begin(), rango.end(), kNonFrequente);
  for (size_t r = 0; r < nF; ++r) rango[scelte[r]] = static_cast<uint16_t>(r);
  // Only the pairs met have a list (most of the nF * nF never occur): by pair, 1 + its index.
  std::vector<uint32_t> indice(nF * nF);
  std::vector<ListaCoppia> liste;
  // The bitmap a list may switch to spans the segment's ids; only for ascending ids, else the lists
  // stay deltas.
  const uint32_t campata = numero == 0 || !ascendono ? UINT32_MAX / 2 : static_cast<uint32_t>(ultimo - base);
  size_t passato = 0;
  messaggi([&](const Messaggio& m) {
    if (passato >= buono.size() || !buono[passato++]) return;
    WLettoreBinario l(leggi(m.Inizio, m.Lunghezza));
    const int32_t id = m.Id;
    int32_t prima = -1;
    while (l.Restanti() > 0) {
      const uint32_t w = l.Varint();
      const int32_t r = w < parole && rango[w] != kNonFrequente ? static_cast<int32_t>(rango[w]) : -1;
      if (prima >= 0 && r >= 0) {
        uint32_t& i = indice[static_cast<size_t>(prima) * nF + static_cast<size_t>(r)];
        if (i == 0) {
          liste.emplace_back();
          i = static_cast<uint32_t>(liste.size());
        }
        // The ids ascend, one message each: the list's last one is this message's when it has it.
        if (ListaCoppia& lista = liste[i - 1]; lista.Conteggio == 0 || lista.Ultimo != id)
          lista.Aggiungi(id, base, campata);
      }
      prima = r;
    }
  });

  const auto nCoppie = static_cast<uint32_t>(liste.size());
  std::string out;
  WBinario::U32(out, 0);  // the segment's bytes, set below
  WBinario::U64(out, da);
  WBinario::U64(out, a);
  WBinario::U64(out, coda);
  WBinario::U32(out, parole);
  WBinario::U32(out, static_cast<uint32_t>(nF));
  WBinario::U32(out, static_cast<uint32_t>(esclusi.size()));
  WBinario::U32(out, nCoppie);
  for (uint32_t w : scelte) WBinario::U32(out, w);
  for (int32_t id : esclusi) WBinario::I32(out, id);
  const uint64_t fineTabella = out.size() + uint64_t{nCoppie} * kVoceCoppia;
  std::string corpi;
  // Rank order is id order, so the keys come out ascending.
  for (size_t x = 0; x < nF; ++x)
    for (size_t y = 0; y < nF; ++y) {
      const uint32_t i = indice[x * nF + y];
      if (i == 0) continue;
      ListaCoppia& lista = liste[i - 1];
      const std::string byte = CodificaElenco(lista, base);
      WBinario::U64(out, uint64_t{scelte[x]} << 32 | scelte[y]);
      WBinario::U64(out, fineTabella + 8 + corpi.size());
      WBinario::U32(out, static_cast<uint32_t>(byte.size()));
      WBinario::U32(out, lista.Conteggio);
      WBinario::U64(out, WBinario::Hash64(byte));
      corpi += byte;
      std::string().swap(lista.Byte);
    }
  const uint64_t totale = out.size() + 8 + corpi.size();
  if (totale > UINT32_MAX) return {};
  const auto n = static_cast<uint32_t>(totale);
  for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<char>((n >> (8 * k)) & 0xFF);
  WBinario::U64(out, WBinario::Hash64(out));
  out += corpi;
  return out;
}

bool WCoppieFrase::Leggi(uint64_t inizio, uint64_t dimensione, const char* log, uint64_t lunghezzaLog, uint32_t parole,
                         Parte& p, const char*& motivo) const {
  const char* d = mappa_.Dati() + inizio;
  const uint64_t resto = dimensione - inizio;
  if (resto < kTestaSegmento + 8) {
    motivo = "segmento interrotto";
    return false;
  }
  const uint32_t byte = WBinario::LeggiU32(d);
  if (byte > resto) {
    motivo = "segmento interrotto";
    return false;
  }
  const uint64_t da = WBinario::LeggiU64(d + 4);
  const uint64_t a = WBinario::LeggiU64(d + 12);
  const uint64_t coda = WBinario::LeggiU64(d + 20);
  const uint32_t suoParole = WBinario::LeggiU32(d + 28);
  const uint32_t nF = WBinario::LeggiU32(d + 32);
  const uint32_t nE = WBinario::LeggiU32(d + 36);
  const uint32_t nP = WBinario::LeggiU32(d + 40);
  const uint64_t fineTabella = kTestaSegmento + 4 * uint64_t{nF} + 4 * uint64_t{nE} + kVoceCoppia * uint64_t{nP};
  motivo = "dimensioni";
  if (fineTabella + 8 > byte) return false;
  motivo = "hash";
  if (WBinario::LeggiU64(d + fineTabella) != WBinario::Hash64(std::string_view(d, fineTabella))) return false;
  // Written for this log: the stretch follows the one before, the log holds it and ends it with
  // the same bytes.
  motivo = "log diverso";
  if (da != Coperto() || a <= da || a < LunghezzaIntestazione + 17 || a > lunghezzaLog ||
      WBinario::LeggiU64(log + a - 8) != coda)
    return false;
  // The vocabulary only grows: a segment that names more words than it holds is not for this log.
  motivo = "vocabolario";
  if (suoParole > parole) return false;
  const char* q = d + kTestaSegmento;
  std::vector<uint32_t> frequenti(nF);
  motivo = "parole";
  for (uint32_t k = 0; k < nF; ++k, q += 4) {
    frequenti[k] = WBinario::LeggiU32(q);
    if (frequenti[k] >= suoParole || (k > 0 && frequenti[k] <= frequenti[k - 1])) return false;
  }
  std::vector<int32_t> esclusi(nE);
  motivo = "esclusi";
  for (uint32_t k = 0; k < nE; ++k, q += 4) {
    esclusi[k] = WBinario::LeggiI32(q);
    if (esclusi[k] < 1 || (k > 0 && esclusi[k] <= esclusi[k - 1])) return false;
  }
  const uint64_t tabella = static_cast<uint64_t>(q - mappa_.Dati());
  uint64_t primaChiave = 0;
  motivo = "coppie";
  for (uint32_t k = 0; k < nP; ++k, q += kVoceCoppia) {
    const uint64_t chiave = WBinario::LeggiU64(q);
    const uint64_t dove = WBinario::LeggiU64(q + 8);
    const uint32_t lunghezza = WBinario::LeggiU32(q + 16);
    const uint32_t ids = WBinario::LeggiU32(q + 20);
    // A key is looked up only for two frequent words (a forged one of other words is never
    // reached), so only the order and the list's place are checked here.
    if ((k > 0 && chiave <= primaChiave) || ids == 0 || lunghezza < 2 || dove < fineTabella + 8 || dove > byte ||
        byte - dove < lunghezza)
      return false;
    primaChiave = chiave;
  }
  p.Inizio = inizio;
  p.Da = da;
  p.A = a;
  p.Frequenti = std::move(frequenti);
  p.Esclusi = std::move(esclusi);
  p.Tabella = tabella;
  p.Coppie = nP;
  p.Byte = byte;
  motivo = "";
  return true;
}

bool WCoppieFrase::Carica(const std::filesystem::path& file, const char* log, uint64_t lunghezzaLog, uint32_t parole,
                          uint64_t& valido, std::string& motivo) {
  motivo.clear();
  segmenti_.clear();
  valido = 0;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const auto dimensione = static_cast<uint64_t>(st.st_size);
  if (dimensione < LunghezzaIntestazione) {
    motivo = "intestazione";
    return false;
  }
  file_ = file;
  mappa_.Apri(file, dimensione);
  const char* d = mappa_.Dati();
  if (std::memcmp(d, kMagiaCoppie, 4) != 0 || WBinario::LeggiI32(d + 4) != 2) {
    motivo = "intestazione";
    mappa_.Chiudi();
    return false;
  }
  uint64_t p = LunghezzaIntestazione;
  while (p < dimensione) {
    Parte parte;
    const char* perche = nullptr;
    if (!Leggi(p, dimensione, log, lunghezzaLog, parole, parte, perche)) {
      motivo = perche;
      break;
    }
    p += parte.Byte;
    segmenti_.push_back(std::move(parte));
  }
  valido = p;
  return true;
}

void WCoppieFrase::Vuoto(const std::filesystem::path& file) {
  mappa_.Chiudi();
  segmenti_.clear();
  file_ = file;
}

bool WCoppieFrase::Aggiunto(uint64_t dimensione, const char* log, uint64_t lunghezzaLog, uint32_t parole) {
  const uint64_t inizio = segmenti_.empty() ? LunghezzaIntestazione : segmenti_.back().Inizio + segmenti_.back().Byte;
  if (!mappa_.Aperto()) mappa_.Apri(file_, dimensione);
  mappa_.Copri(dimensione);
  Parte parte;
  const char* perche = nullptr;
  if (!Leggi(inizio, dimensione, log, lunghezzaLog, parole, parte, perche) || inizio + parte.Byte != dimensione)
    return false;
  segmenti_.push_back(std::move(parte));
  return true;
}

int WCoppieFrase::SegmentoDi(uint64_t offset) const {
  // The stretches follow one another: the last one starting at or before the offset.
  auto it = std::upper_bound(segmenti_.begin(), segmenti_.end(), offset,
                             [](uint64_t o, const Parte& p) { return o < p.Da; });
  if (it == segmenti_.begin()) return -1;
  --it;
  if (offset >= it->A) return -1;
  return static_cast<int>(it - segmenti_.begin());
}

bool WCoppieFrase::Escluso(int segmento, int32_t id) const {
  const auto& e = segmenti_[static_cast<size_t>(segmento)].Esclusi;
  return std::binary_search(e.begin(), e.end(), id);
}

bool WCoppieFrase::Frequente(int segmento, uint32_t parola) const {
  const auto& f = segmenti_[static_cast<size_t>(segmento)].Frequenti;
  return std::binary_search(f.begin(), f.end(), parola);
}

std::optional<WIds> WCoppieFrase::Elenco(int segmento, uint32_t a, uint32_t b) const {
  const Parte& parte = segmenti_[static_cast<size_t>(segmento)];
  const char* tabella = mappa_.Dati() + parte.Tabella;
  const uint64_t chiave = uint64_t{a} << 32 | b;
  uint32_t basso = 0, alto = parte.Coppie;
  while (basso < alto) {
    const uint32_t mezzo = basso + (alto - basso) / 2;
    if (WBinario::LeggiU64(tabella + uint64_t{mezzo} * kVoceCoppia) < chiave)
      basso = mezzo + 1;
    else
      alto = mezzo;
  }
  WIds ids;
  if (basso == parte.Coppie) return ids;
  const char* v = tabella + uint64_t{basso} * kVoceCoppia;
  if (WBinario::LeggiU64(v) != chiave) return ids;
  const std::string_view byte(mappa_.Dati() + parte.Inizio + WBinario::LeggiU64(v + 8), WBinario::LeggiU32(v + 16));
  const uint32_t conteggio = WBinario::LeggiU32(v + 20);
  if (WBinario::LeggiU64(v + 24) != WBinario::Hash64(byte)) return std::nullopt;
  WLettoreBinario l(byte.substr(1));
  if (static_cast<uint8_t>(byte[0]) == kFormaDelta) {
    if (conteggio > byte.size()) return std::nullopt;
    ids.reserve(conteggio);
    int64_t id = 0;
    while (l.Restanti() > 0) {
      const uint32_t delta = l.Varint();
      id += delta;
      if (!l.Ok() || delta == 0 || id > INT32_MAX) return std::nullopt;
      ids.push_back(static_cast<int32_t>(id));
    }
  } else if (static_cast<uint8_t>(byte[0]) == kFormaBitmap) {
    const uint32_t primo = l.Varint();
    const uint32_t campata = l.Varint();
    const std::string_view bit = l.Byte(l.Restanti());
    if (!l.Ok() || primo < 1 || uint64_t{primo} + campata > INT32_MAX || bit.size() != campata / 8 + 1 ||
        conteggio > uint64_t{campata} + 1)
      return std::nullopt;
    ids.reserve(conteggio);
    for (uint32_t k = 0; k <= campata; ++k)
      if (static_cast<unsigned char>(bit[k / 8]) & (1u << (k % 8))) ids.push_back(static_cast<int32_t>(primo + k));
    // The span ends on an id; the bits past it are clear.
    for (uint32_t k = campata + 1; k < bit.size() * 8; ++k)
      if (static_cast<unsigned char>(bit[k / 8]) & (1u << (k % 8))) return std::nullopt;
    if (ids.empty() || ids.front() != static_cast<int32_t>(primo) || ids.back() != static_cast<int32_t>(primo + campata))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (ids.size() != conteggio) return std::nullopt;
  return ids;
}
