#include "mail/index/WMailIndex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WTokenizer.h"

namespace {

constexpr char kMagiaLog[4] = {'W', 'L', 'I', 'D'};
constexpr char kMagiaFoto[4] = {'W', 'L', 'I', 'I'};
constexpr int64_t kInizioFrame = 8;
// A frame holds at least its length, kind, id, a key count and the hash.
constexpr int64_t kFrameMinimo = 14;

void ControllaChiavi(std::span<const uint32_t> chiavi) {
  for (size_t i = 1; i < chiavi.size(); ++i)
    if (chiavi[i] <= chiavi[i - 1]) throw WArgomentoNonValido("chiavi non crescenti");
}

// A line of an encoded block: base64 (at least 40 characters of its alphabet, no space) or
// uuencode ("M" and 60 characters of its range).
bool RigaCodificata(std::string_view riga) {
  if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
  if (riga.size() == 61 && riga[0] == 'M')
    return std::all_of(riga.begin(), riga.end(), [](char c) { return c >= 0x20 && c <= 0x60; });
  if (riga.size() < 40 || riga.size() > 1000) return false;
  return std::all_of(riga.begin(), riga.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The text without its encoded blocks (three or more encoded lines in a row): a body left raw
// holds its attachments' base64 or uuencode, whose pieces are no words anyone searches for.
std::string TestoSenzaBlocchiCodificati(std::string testo) {
  constexpr int kRigheBlocco = 3;
  std::string out;
  size_t i = 0, inizioBlocco = 0;
  int righe = 0;
  bool tolto = false;
  while (i < testo.size()) {
    const size_t lf = testo.find('\n', i);
    const size_t fine = lf == std::string::npos ? testo.size() : lf + 1;
    if (RigaCodificata(std::string_view(testo).substr(i, fine - i - (lf == std::string::npos ? 0 : 1)))) {
      if (righe++ == 0) inizioBlocco = i;
    } else {
      if (righe > 0 && righe < kRigheBlocco) out.append(testo, inizioBlocco, i - inizioBlocco);
      if (righe >= kRigheBlocco) tolto = true;
      righe = 0;
      out.append(testo, i, fine - i);
    }
    i = fine;
  }
  if (righe > 0 && righe < kRigheBlocco) out.append(testo, inizioBlocco, testo.size() - inizioBlocco);
  if (righe >= kRigheBlocco) tolto = true;
  return tolto ? out : testo;
}

}  // namespace

// ---- byte forms ----

std::string WMailIndex::Intestazione() {
  std::string h(kMagiaLog, 4);
  WBinario::I32(h, 1);
  return h;
}

std::string WMailIndex::Fotogramma(uint8_t tipo, int32_t id, std::span<const uint32_t> chiavi) {
  std::string f;
  f.reserve(chiavi.size() * 5 + 18);
  WBinario::I32(f, 0);  // length, filled in below
  WBinario::U8(f, tipo);
  WBinario::I32(f, id);
  WBinario::Varint(f, static_cast<uint32_t>(chiavi.size()));
  // Keys are delta-coded from 0; unlike document ids the first key may be 0.
  uint32_t prima = 0;
  for (uint32_t k : chiavi) {
    WBinario::Varint(f, k - prima);
    prima = k;
  }
  const auto n = static_cast<uint32_t>(f.size() - 4);
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  WBinario::U32(f, WBinario::Fnv1a(std::string_view(f).substr(4)));
  return f;
}

bool WMailIndex::ChiaviDelPayload(std::string_view payload, std::vector<uint32_t>& chiavi) {
  chiavi.clear();
  if (payload.size() < 6) return false;
  WLettoreBinario l(payload.substr(5));
  const uint32_t k = l.Varint();
  if (!l.Ok() || k > l.Restanti()) return false;
  chiavi.reserve(k);
  uint64_t somma = 0;
  for (uint32_t i = 0; i < k; ++i) {
    const uint32_t d = l.Varint();
    if (!l.Ok() || (i > 0 && d == 0)) return false;
    somma += d;
    if (somma > 0xFFFFFFFFu) return false;
    chiavi.push_back(static_cast<uint32_t>(somma));
  }
  return true;
}

namespace {

// Reads the keys of an add frame at an absolute offset outside the bytes in memory; false when it
// cannot.
using LettoreVecchie = std::function<bool(int64_t, int32_t, std::vector<uint32_t>&)>;

// Replays the frames of `log`, which holds the log's bytes from offset `base` on, starting at the
// absolute offset `inizio`; gives the absolute offset where it stopped.
size_t RileggiDa(std::string_view log, size_t base, size_t inizio, WStatoIndice& stato, const LettoreVecchie& fuori) {
  size_t p = inizio < 9 ? kInizioFrame : inizio;
  const size_t fineLog = base + log.size();
  if (p > fineLog || p < base) return std::min(p, fineLog);
  std::vector<uint32_t> chiavi, vecchie;
  auto at = [&](size_t assoluto) { return log.data() + (assoluto - base); };
  while (p + 4 <= fineLog) {
    const int32_t n = WBinario::LeggiI32(at(p));
    if (n < 5 || static_cast<uint64_t>(n) + 8 > fineLog - p) break;
    const std::string_view payload(at(p + 4), static_cast<size_t>(n));
    if (WBinario::LeggiU32(at(p + 4 + static_cast<size_t>(n))) != WBinario::Fnv1a(payload)) break;
    const auto tipo = static_cast<uint8_t>(payload[0]);
    const int32_t id = WBinario::LeggiI32(payload.data() + 1);
    if (tipo == WMailIndex::TipoAggiunta) {
      // A frame with a good hash that cannot be applied was not written by this program: it ends
      // the good part of the log like a damaged one.
      if (id < 1 || !WMailIndex::ChiaviDelPayload(payload, chiavi)) break;
      const std::optional<int64_t> vivo = stato.OffsetVivo(id);
      auto eliminato = stato.Eliminati.find(id);
      if (vivo || eliminato != stato.Eliminati.end()) {
        const int64_t vecchio = vivo ? *vivo : eliminato->second;
        bool lette = false;
        if (vecchio >= static_cast<int64_t>(base) && static_cast<uint64_t>(vecchio) + 4 <= fineLog) {
          const int32_t vn = WBinario::LeggiI32(at(static_cast<size_t>(vecchio)));
          lette = vn >= 5 && static_cast<uint64_t>(vn) + 4 <= fineLog - static_cast<uint64_t>(vecchio) &&
                  WMailIndex::ChiaviDelPayload(std::string_view(at(static_cast<size_t>(vecchio) + 4), static_cast<size_t>(vn)),
                                               vecchie);
        } else if (fuori) {
          lette = fuori(vecchio, id, vecchie);
        }
        if (lette)
          for (uint32_t k : vecchie)
            if (WElencoPosting* e = stato.Elenco(k, false)) e->Rimuovi(id);
        if (eliminato != stato.Eliminati.end()) stato.Eliminati.erase(eliminato);
      }
      for (uint32_t k : chiavi) stato.Elenco(k, true)->Aggiungi(id);
      stato.ImpostaVivo(id, static_cast<int64_t>(p));
    } else if (tipo == WMailIndex::TipoEliminazione) {
      if (const auto vecchio = stato.TogliVivo(id)) stato.Eliminati[id] = *vecchio;
    }
    p += static_cast<size_t>(n) + 8;
  }
  return p;
}

}  // namespace

size_t WMailIndex::Rileggi(std::string_view log, size_t inizio, WStatoIndice& stato) {
  return RileggiDa(log, 0, inizio, stato, {});
}

std::string WMailIndex::ScritturaFotografia(int64_t coperto, const WStatoIndice& stato, std::string* chiavi) {
  size_t dimensione = 28 + (stato.NumeroVivi() + stato.Eliminati.size()) * 12;
  stato.PerOgniElenco([&](uint32_t, int32_t, int32_t, std::string_view a, std::string_view b) {
    dimensione += 16 + a.size() + b.size();
  });
  std::string f;
  f.reserve(dimensione);
  std::function<void(size_t, uint32_t, uint64_t)> voce;
  if (chiavi)
    voce = [&](size_t elenchi, uint32_t chiave, uint64_t offset) {
      if (chiavi->empty()) chiavi->reserve(elenchi * 12);  // [u32 key][u64 offset] each
      WBinario::U32(*chiavi, chiave);
      WBinario::U64(*chiavi, offset);
    };
  ScriviFotografia(coperto, stato, voce, [&](std::string_view pezzo) { f.append(pezzo); });
  return f;
}

void WMailIndex::ScriviFotografia(int64_t coperto, const WStatoIndice& stato,
                                  const std::function<void(size_t, uint32_t, uint64_t)>& voceChiavi,
                                  const std::function<void(std::string_view)>& scrivi) {
  // The bytes go out a small piece at a time (a long list's bytes as they lie), with their count
  // kept for the directory's offsets.
  std::string pezzo;
  uint64_t scritti = 0;
  auto svuota = [&] {
    scrivi(pezzo);
    scritti += pezzo.size();
    pezzo.clear();
  };
  constexpr size_t kPezzo = 64 * 1024;
  auto accoda = [&](std::string_view b) {
    if (b.size() < kPezzo) {
      pezzo.append(b);
      return;
    }
    svuota();
    scrivi(b);
    scritti += b.size();
  };
  pezzo.append(kMagiaFoto, 4);
  WBinario::I32(pezzo, 1);
  WBinario::I64(pezzo, coperto);
  // Both tables in ascending id order, so that an opening can read the live one in place.
  auto voce = [&](int32_t id, int64_t offset) {
    WBinario::I32(pezzo, id);
    WBinario::I64(pezzo, offset);
    if (pezzo.size() >= kPezzo) svuota();
  };
  std::vector<std::pair<int32_t, int64_t>> voci;
  for (const auto* mappa : {&stato.Vivi, &stato.Eliminati}) {
    voci.clear();
    if (mappa == &stato.Vivi) {
      WBinario::I32(pezzo, static_cast<int32_t>(stato.NumeroVivi()));
      // Beside the snapshot's table the live documents come in ascending ids already.
      if (stato.ViviInFoto) {
        stato.PerOgniVivo(voce);
        continue;
      }
      voci.reserve(stato.NumeroVivi());
      stato.PerOgniVivo([&](int32_t id, int64_t offset) { voci.emplace_back(id, offset); });
    } else {
      WBinario::I32(pezzo, static_cast<int32_t>(mappa->size()));
      voci.reserve(mappa->size());
      for (const auto& [id, offset] : *mappa) voci.emplace_back(id, offset);
    }
    std::sort(voci.begin(), voci.end());
    for (const auto& [id, offset] : voci) voce(id, offset);
  }
  std::vector<std::pair<int32_t, int64_t>>().swap(voci);
  size_t elenchi = 0;
  stato.PerOgniElenco([&](uint32_t, int32_t, int32_t, std::string_view, std::string_view) { ++elenchi; });
  // Keys in ascending order, so that an opening can find a list by halving the key table.
  WBinario::I32(pezzo, static_cast<int32_t>(elenchi));
  stato.PerOgniElenco([&](uint32_t chiave, int32_t conteggio, int32_t ultimo, std::string_view a, std::string_view b) {
    WBinario::U32(pezzo, chiave);
    WBinario::I32(pezzo, conteggio);
    WBinario::I32(pezzo, ultimo);
    WBinario::I32(pezzo, static_cast<int32_t>(a.size() + b.size()));
    if (voceChiavi) voceChiavi(elenchi, chiave, scritti + pezzo.size());
    accoda(a);
    accoda(b);
    if (pezzo.size() >= kPezzo) svuota();
  });
  if (!pezzo.empty()) svuota();
}

std::optional<int64_t> WMailIndex::LeggiTestaFotografia(WLettoreBinario& l, int64_t lunghezzaLog,
                                                        WStatoIndice& stato, WFotoInverso* inPosto) {
  stato.Svuota();
  const auto magia = l.Byte(4);
  const int32_t versione = l.I32();
  const int64_t coperto = l.I64();
  if (!l.Ok() || magia != std::string_view(kMagiaFoto, 4) || versione != 1 || coperto > lunghezzaLog ||
      coperto < 0)
    return std::nullopt;
  for (auto* mappa : {&stato.Vivi, &stato.Eliminati}) {
    const int32_t n = l.I32();
    if (!l.Ok() || n < 0 || static_cast<size_t>(n) > l.Restanti() / 12) {
      stato.Svuota();
      return std::nullopt;
    }
    const std::string_view tabella = l.Byte(static_cast<size_t>(n) * 12);
    // Every offset names a frame inside the covered part of the log.
    auto buona = [&](int32_t id, int64_t offset) {
      return id >= 1 && offset >= kInizioFrame && offset <= coperto - kFrameMinimo;
    };
    if (inPosto && mappa == &stato.Vivi) {
      // The live table stays in the file when its ids ascend (as this program writes them): each
      // entry is checked here, without copying any.
      bool inOrdine = true;
      int32_t prima = 0;
      uint64_t impronta = 0;
      // Read beside the mapping (see WLetturaInAvanti): a long run of adds maps the snapshot again at
      // every flush, while its lists are still in memory, and this walk would keep its pages.
      WLetturaInAvanti lettura(inPosto->Mappa);
      const auto tavolo = static_cast<uint64_t>(tabella.data() - inPosto->Mappa.Dati());
      constexpr size_t kVociLette = WLetturaInAvanti::kCapacita / 12;
      std::string_view letti;
      for (size_t i = 0; i < static_cast<size_t>(n) && inOrdine; ++i) {
        if (i % kVociLette == 0) {
          const size_t quanti = std::min(kVociLette, static_cast<size_t>(n) - i) * 12;
          letti = lettura.Leggi(tavolo + i * 12, quanti);
          if (letti.size() != quanti) {
            stato.Svuota();
            return std::nullopt;
          }
        }
        const char* voce = letti.data() + i % kVociLette * 12;
        const int32_t id = WBinario::LeggiI32(voce);
        inOrdine = id > prima && buona(id, static_cast<int64_t>(WBinario::LeggiU64(voce + 4)));
        impronta += WBinario::QuotaId(id);
        prima = id;
      }
      if (inOrdine) {
        inPosto->ImprontaVivi = impronta;
        inPosto->Vivi = tabella.data();
        inPosto->NumeroVivi = static_cast<size_t>(n);
        inPosto->UltimoVivo = prima;
        stato.ViviInFoto = true;
        continue;
      }
      // Another order (an older program): read into memory like the deleted table.
    }
    mappa->reserve(static_cast<size_t>(n));
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const int32_t id = WBinario::LeggiI32(tabella.data() + i * 12);
      const int64_t offset = static_cast<int64_t>(WBinario::LeggiU64(tabella.data() + i * 12 + 4));
      if (!buona(id, offset)) {
        stato.Svuota();
        return std::nullopt;
      }
      (*mappa)[id] = offset;
    }
  }
  return coperto;
}

std::optional<int64_t> WMailIndex::CaricaFotografia(std::string_view dati, int64_t lunghezzaLog,
                                                    WStatoIndice& stato) {
  WLettoreBinario l(dati);
  const auto testa = LeggiTestaFotografia(l, lunghezzaLog, stato);
  if (!testa) return std::nullopt;
  const int64_t coperto = *testa;
  auto fallisci = [&]() -> std::optional<int64_t> {
    stato.Svuota();
    return std::nullopt;
  };
  const int32_t chiavi = l.I32();
  if (!l.Ok() || chiavi < 0 || static_cast<size_t>(chiavi) > l.Restanti() / 16) return fallisci();
  stato.Inverso.reserve(static_cast<size_t>(chiavi));
  for (int32_t i = 0; i < chiavi; ++i) {
    const uint32_t chiave = l.U32();
    const int32_t conteggio = l.I32();
    const int32_t ultimo = l.I32();
    const int32_t usati = l.I32();
    if (!l.Ok() || conteggio < 0 || ultimo < 0 || usati < 0 || static_cast<size_t>(usati) > l.Restanti() ||
        conteggio > usati)
      return fallisci();
    const auto byte = l.Byte(static_cast<size_t>(usati));
    // The list must decode to exactly its count of ascending ids ending at its last one.
    WLettoreBinario d(byte);
    uint64_t somma = 0;
    for (int32_t j = 0; j < conteggio; ++j) {
      const uint32_t delta = d.Varint();
      if (!d.Ok() || delta == 0) return fallisci();
      somma += delta;
    }
    if (d.Restanti() != 0 || static_cast<int64_t>(somma) != ultimo) return fallisci();
    // Filled in place: a short list fits the new list's own buffer, with no further allocation.
    WElencoPosting& e = stato.Inverso[chiave];
    if (usati > 0) e.Byte.assign(byte.begin(), byte.end());
    e.Usati = usati;
    e.Conteggio = conteggio;
    e.Ultimo = ultimo;
  }
  if (!l.Ok()) return fallisci();
  return coperto;
}

// ---- the index ----

WMailIndex::WMailIndex(std::filesystem::path cartella) : cartella_(std::move(cartella)) {
  CreaCartellaPrivata(cartella_);
  frasi_ = std::make_unique<WTestiFrase>(cartella_);
  log_.Apri(cartella_ / "diretto.log");
  int64_t dimensione = log_.Dimensione();
  if (dimensione < kInizioFrame) {
    // Empty, or too short to hold even the header: start a fresh log.
    if (dimensione > 0) log_.Tronca(0);
    log_.Accoda(Intestazione());
    dimensione = kInizioFrame;
  }
  lunghezzaLog_ = dimensione;
  // The snapshot is mapped and its posting lists stay in the file; only the frames after it are read.
  // A frame it names is checked when it is read back (LeggiVettore), a list when it is used: either
  // found damaged sends the index back to replaying its whole log.
  int64_t coperto = -1;
  try {
    coperto = MappaFotografia(cartella_ / "inverso.dat", dimensione, stato_).value_or(-1);
  } catch (const WErrore&) {
    stato_.Svuota();
    coperto = -1;
  }
  size_t fine = 0;
  if (coperto >= 0) {
    try {
      const std::string coda = log_.Leggi(coperto, static_cast<size_t>(dimensione - coperto));
      fine = RileggiDa(coda, static_cast<size_t>(coperto), static_cast<size_t>(coperto), stato_,
                       [&](int64_t offset, int32_t id, std::vector<uint32_t>& chiavi) {
                         try {
                           chiavi = LeggiVettore(offset, id);
                           return true;
                         } catch (const WErrore&) {
                           return false;
                         }
                       });
    } catch (const WFotoInversoGuasta&) {
      WLog::Log("inverso.dat danneggiato: l'indice si rilegge dal log");
      stato_.Svuota();
      coperto = -1;
    }
  }
  if (coperto < 0) fine = RileggiDa(log_.LeggiTutto(), 0, kInizioFrame, stato_, {});
  if (static_cast<int64_t>(fine) < dimensione) {
    // The frames after a bad one are lost to the index (the store indexes their messages again when
    // it finds the index behind its table); say so unless it is only a torn last append.
    const uint64_t resto = static_cast<uint64_t>(dimensione) - fine;
    bool strappato = resto < 4;
    if (!strappato) {
      const int32_t n = WBinario::LeggiI32(log_.Leggi(static_cast<int64_t>(fine), 4).data());
      strappato = n < 0 || static_cast<uint64_t>(n) + 8 > resto;
    }
    if (!strappato)
      WLog::Log("diretto.log danneggiato alla posizione " + std::to_string(fine) + ": tagliati " + std::to_string(resto) +
                " byte");
    log_.Tronca(static_cast<int64_t>(fine));
  }
  lunghezzaLog_ = std::min<int64_t>(static_cast<int64_t>(fine), dimensione);
  // A snapshot that covers the whole log needs no rewrite until something changes.
  if (coperto >= 0 && coperto == lunghezzaLog_) fotoAl_ = modifiche_.load();
}

void WMailIndex::RileggiTuttoSenzaLock(std::string_view motivo) {
  WLog::Log(std::string(motivo) + ": l'indice si rilegge da diretto.log");
  std::string log;
  {
    std::lock_guard file(fileM_);
    log = log_.LeggiTutto();
  }
  WStatoIndice stato;
  const size_t fine = Rileggi(log, kInizioFrame, stato);
  if (fine < log.size()) {
    std::lock_guard file(fileM_);
    log_.Tronca(static_cast<int64_t>(fine));
  }
  lunghezzaLog_ = static_cast<int64_t>(std::min(fine, log.size()));
  std::swap(stato_, stato);
  fotoAl_ = kFotoNessuna;
  ++modifiche_;
}

template <class F>
auto WMailIndex::ConLettura(F&& f) const {
  for (int prova = 0;; ++prova) {
    try {
      std::shared_lock lock(lock_);
      return f();
    } catch (const WFotoInversoGuasta& e) {
      if (prova > 0) throw;
      std::unique_lock lock(lock_);
      // Another reader may have rebuilt it already.
      if (stato_.Foto) const_cast<WMailIndex*>(this)->RileggiTuttoSenzaLock(std::string("inverso.dat danneggiato (") + e.what() + ")");
    }
  }
}

WTermDict& WMailIndex::Termini() const {
  std::lock_guard l(terminiM_);
  if (!termini_) {
    if (chiuso_) throw WGiaChiuso("indice chiuso");
    termini_ = std::make_unique<WTermDict>(cartella_ / "termini.log");
  }
  return *termini_;
}

size_t WMailIndex::ConteggioTermini() const {
  // Reading the dictionary costs an opening little: its table says where its entries lie.
  return Termini().Conteggio();
}

std::optional<uint32_t> WMailIndex::TermineMassimo() const {
  return ConLettura([&] {
    std::optional<uint32_t> massimo;
    for (const auto& [chiave, e] : stato_.Inverso)
      if (e.Conteggio > 0 && (!massimo || WIndexKey::TermId(chiave) > *massimo)) massimo = WIndexKey::TermId(chiave);
    // The snapshot's keys ascend with their term ids: the last non-empty list not changed since
    // names the largest, and the lists below a larger changed one need not be read.
    if (const auto& foto = stato_.Foto)
      for (size_t i = foto->Numero(); i-- > 0;) {
        const WFotoInverso::Voce v = foto->VoceA(i);
        if (massimo && WIndexKey::TermId(v.Chiave) <= *massimo) break;
        if (v.Conteggio > 0 && !stato_.Inverso.contains(v.Chiave)) {
          massimo = WIndexKey::TermId(v.Chiave);
          break;
        }
      }
    return massimo;
  });
}

WMailIndex::~WMailIndex() { Dispose(); }

void WMailIndex::Dispose() {
  if (chiuso_) return;
  try {
    // The lists go to the snapshot and are read from there before the dictionary's table is
    // written, so that the closing never holds both in memory.
    {
      std::unique_lock lock(lock_);
      if (!stato_.Inverso.empty() || !stato_.ViviInFoto) ScaricaElenchiSenzaLock();
    }
    Salva();
  } catch (...) {
    // The next opening replays the log instead.
  }
  std::unique_lock lock(lock_);
  log_.Chiudi();
  try {
    std::lock_guard l(terminiM_);
    if (termini_) termini_->Dispose();
  } catch (...) {
  }
  try {
    frasi_->Dispose();
  } catch (...) {
  }
  chiuso_ = true;
}

WDocumentoIndice WMailIndex::Documento(const WMailMessage& m) { return Documento(m, m.TestoPerIndice()); }

WDocumentoIndice WMailIndex::Documento(const WMailMessage& m, std::string testoPerIndice) {
  WDocumentoIndice d;
  auto converti = [](const std::vector<WMailAddress>& v) {
    std::vector<WIndirizzoIndice> out;
    out.reserve(v.size());
    for (const auto& a : v) out.push_back({a.Nome, a.Indirizzo});
    return out;
  };
  if (m.Da) d.Mittente = WIndirizzoIndice{m.Da->Nome, m.Da->Indirizzo};
  d.A = converti(m.A);
  d.Cc = converti(m.Cc);
  d.Ccn = converti(m.Ccn);
  d.Oggetto = m.Oggetto;
  d.Testo = TestoSenzaBlocchiCodificati(std::move(testoPerIndice));
  d.Allegati.reserve(m.Allegati.size());
  for (const auto& a : m.Allegati) d.Allegati.push_back(a.Nome);
  return d;
}

std::vector<uint32_t> WMailIndex::Vettore(const WDocumentoIndice& d) { return VettoreCon(d, nullptr); }

std::vector<uint32_t> WMailIndex::VettoreCon(const WDocumentoIndice& d, const std::function<void(std::vector<uint32_t>&)>& corpo) {
  WTermDict& dizionario = Termini();
  std::vector<uint32_t> chiavi;
  std::vector<std::u16string> parole;
  auto campo = [&](WMailField f) {
    for (const auto& w : parole) chiavi.push_back(WIndexKey::Make(dizionario.Ottieni(w), f));
    parole.clear();
  };
  auto perParola = [&](std::string_view testo, WMailField f) {
    WTokenizer::PerParola(WUtf16::DaUtf8(testo), true, 2, [&](std::u16string_view w) {
      chiavi.push_back(WIndexKey::Make(dizionario.Ottieni(w), f));
    });
  };
  if (d.Mittente) {
    WTokenizer::Indirizzo(d.Mittente->Indirizzo, d.Mittente->Nome, parole);
    campo(WMailField::Mittente);
  }
  for (const auto* lista : {&d.A, &d.Cc, &d.Ccn})
    for (const auto& a : *lista) WTokenizer::Indirizzo(a.Indirizzo, a.Nome, parole);
  campo(WMailField::Destinatari);
  perParola(d.Oggetto, WMailField::Oggetto);
  // New terms take their ids in this order, which the body keeps when another splitter gives it.
  if (corpo)
    corpo(chiavi);
  else
    perParola(WUtf16::Taglia(d.Testo, TestoMassimo), WMailField::Corpo);
  for (const auto& nome : d.Allegati) perParola(nome, WMailField::Corpo);
  if (!d.Allegati.empty()) chiavi.push_back(WIndexKey::Make(dizionario.Ottieni(MarcaAllegato), WMailField::Corpo));
  std::sort(chiavi.begin(), chiavi.end());
  chiavi.erase(std::unique(chiavi.begin(), chiavi.end()), chiavi.end());
  return chiavi;
}

std::pair<std::vector<uint32_t>, std::string> WMailIndex::VettoreEParole(const WDocumentoIndice& d,
                                                                         std::string_view oggetto,
                                                                         std::string_view testoPerIndice) {
  const std::u16string corpo = WUtf16::DaUtf8(testoPerIndice);
  // The index drops coded blocks and reads at most TestoMassimo units: then the two texts differ.
  if (d.Testo != testoPerIndice || corpo.size() > TestoMassimo)
    return {Vettore(d), ParoleFrase(oggetto, testoPerIndice)};
  WTermDict& dizionario = Termini();
  std::string parole;
  // A note is the word's term id + 1, or kVuota for a stop word.
  constexpr uint32_t kVuota = UINT32_MAX;
  std::vector<uint32_t> chiavi = VettoreCon(d, [&](std::vector<uint32_t>& dest) {
    std::lock_guard l(noteM_);
    const uint64_t epoca = epocaTermini_.load();
    std::shared_ptr<const WInsiemeParole> vuote = WTokenizer::VuoteCorrenti();
    if (vuote != noteVuote_ || epoca != noteEpoca_) {
      frasi_->DimenticaNote();
      noteVuote_ = vuote;
      noteEpoca_ = epoca;
    }
    // A term met again in the same body adds no key: a long text repeats its words many times.
    if (++giro_ == 0) {
      std::fill(visti_.begin(), visti_.end(), 0);
      giro_ = 1;
    }
    // What a long body grew is let go after it; a table of this size serves most bodies.
    constexpr size_t kVistiBase = 1024;
    if (visti_.size() != kVistiBase && vistiN_ * 8 < kVistiBase) std::vector<uint64_t>(kVistiBase).swap(visti_);
    vistiN_ = 0;
    // Whether the note is new in this body (then kept); the table at most half full.
    auto nuova = [&](uint32_t nota) {
      const uint64_t voce = uint64_t{giro_} << 32 | nota;
      auto posto = [&](std::vector<uint64_t>& t, uint32_t n) -> uint64_t& {
        const size_t maschera = t.size() - 1;
        for (size_t i = static_cast<size_t>((uint64_t{n} * 0x9E3779B97F4A7C15ull) >> 40) & maschera;; i = (i + 1) & maschera)
          if (t[i] >> 32 != giro_ || static_cast<uint32_t>(t[i]) == n) return t[i];
      };
      uint64_t& v = posto(visti_, nota);
      if (v == voce) return false;
      if ((vistiN_ + 1) * 2 <= visti_.size()) {
        v = voce;
      } else {
        std::vector<uint64_t> piu(visti_.size() * 2);
        for (const uint64_t x : visti_)
          if (x >> 32 == giro_) posto(piu, static_cast<uint32_t>(x)) = x;
        posto(piu, nota) = voce;
        visti_.swap(piu);
      }
      ++vistiN_;
      return true;
    };
    parole = frasi_->CodificaConNote(oggetto, corpo, [&](std::u16string_view w, uint32_t nota) {
      if (nota == 0) nota = vuote->contains(w) ? kVuota : dizionario.Ottieni(w) + 1;
      if (nota == kVuota) return nota;
      if (nuova(nota)) dest.push_back(WIndexKey::Make(nota - 1, WMailField::Corpo));
      return nota;
    });
  });
  return {std::move(chiavi), std::move(parole)};
}

int64_t WMailIndex::ScriviFotogramma(uint8_t tipo, int32_t id, std::span<const uint32_t> chiavi) {
  const std::string f = Fotogramma(tipo, id, chiavi);
  const int64_t offset = lunghezzaLog_;
  {
    std::lock_guard file(fileM_);
    log_.Accoda(f);
  }
  lunghezzaLog_ += static_cast<int64_t>(f.size());
  return offset;
}

std::vector<uint32_t> WMailIndex::ChiaviDi(int64_t offset, int32_t id) const {
  try {
    return LeggiVettore(offset, id);
  } catch (const WDatiNonValidi&) {
    WLog::Log("diretto.log danneggiato alla posizione " + std::to_string(offset) + ": le chiavi di " +
              std::to_string(id) + " si leggono dagli elenchi");
  }
  std::vector<uint32_t> chiavi;
  stato_.PerOgniElenco([&](uint32_t k, int32_t conteggio, int32_t ultimo, std::string_view, std::string_view) {
    if (conteggio == 0 || ultimo < id) return;
    const WIds ids = stato_.Ids(k);
    if (std::binary_search(ids.begin(), ids.end(), id)) chiavi.push_back(k);
  });
  return chiavi;
}

std::vector<uint32_t> WMailIndex::LeggiVettore(int64_t offset, int32_t id) const {
  std::string payload;
  {
    std::lock_guard file(fileM_);
    const std::string n = log_.Leggi(offset, 4);
    const int32_t lunghezza = WBinario::LeggiI32(n.data());
    if (lunghezza < 5 || lunghezza > lunghezzaLog_ - offset - 4) throw WDatiNonValidi("frame dell'indice illeggibile");
    payload = log_.Leggi(offset + 4, static_cast<size_t>(lunghezza));
  }
  std::vector<uint32_t> chiavi;
  if (static_cast<uint8_t>(payload[0]) != TipoAggiunta || WBinario::LeggiI32(payload.data() + 1) != id ||
      !ChiaviDelPayload(payload, chiavi))
    throw WDatiNonValidi("frame dell'indice illeggibile");
  return chiavi;
}

std::string WMailIndex::ParoleFrase(std::string_view oggetto, std::string_view testoPerIndice) {
  std::string testo;
  testo.reserve(oggetto.size() + 1 + testoPerIndice.size());
  testo.append(oggetto).append("\n").append(testoPerIndice);
  return frasi_->Codifica(testo);
}

void WMailIndex::Aggiungi(int32_t id, std::span<const uint32_t> chiavi) {
  AggiungiConFrase(id, chiavi, nullptr);
}

void WMailIndex::Aggiungi(int32_t id, std::span<const uint32_t> chiavi, std::string_view paroleFrase) {
  AggiungiConFrase(id, chiavi, &paroleFrase);
}

void WMailIndex::AggiungiConFrase(int32_t id, std::span<const uint32_t> chiavi, const std::string_view* paroleFrase) {
  if (id < 1) throw WArgomentoNonValido("id non valido");
  ControllaChiavi(chiavi);
  std::unique_lock lock(lock_);
  if (chiuso_) throw WGiaChiuso("indice chiuso");
  std::vector<uint32_t> vecchie;
  // The lists of the keys as found before the frame (null: none yet). A list stays where it is in
  // the map (its nodes do not move), so each key is looked up once.
  std::vector<WElencoPosting*> elenchi(chiavi.size());
  for (int prova = 0;; ++prova) {
    try {
      std::optional<int64_t> vecchio = stato_.OffsetVivo(id);
      if (auto it = stato_.Eliminati.find(id); it != stato_.Eliminati.end()) vecchio = it->second;
      vecchie.clear();
      if (vecchio) vecchie = ChiaviDi(*vecchio, id);
      // Every list to change is read from the snapshot now: nothing can fail once the frame is out.
      for (uint32_t k : vecchie) (void)stato_.Elenco(k, false);
      for (size_t i = 0; i < chiavi.size(); ++i) elenchi[i] = stato_.Elenco(chiavi[i], false);
      break;
    } catch (const WFotoInversoGuasta& e) {
      // A list of the snapshot is damaged: the way back is the log.
      if (prova > 0) throw;
      RileggiTuttoSenzaLock(std::string("indice danneggiato (") + e.what() + ")");
    }
  }
  {
    std::lock_guard l(terminiM_);
    if (termini_) termini_->Scarica();
  }
  // The phrase cache before the frame: a document is never left with the words of an older text
  // beside new keys (a stop between the two leaves newer words, those of the message file).
  if (paroleFrase)
    frasi_->Scrivi(id, *paroleFrase);
  else
    frasi_->Dimentica(id);
  // The frame first: a failed append leaves the maps as they were.
  const int64_t offset = ScriviFotogramma(TipoAggiunta, id, chiavi);
  for (uint32_t k : vecchie)
    if (WElencoPosting* e = stato_.Elenco(k, false)) e->Rimuovi(id);
  stato_.Eliminati.erase(id);
  for (size_t i = 0; i < chiavi.size(); ++i) (elenchi[i] ? elenchi[i] : &stato_.Inverso[chiavi[i]])->Aggiungi(id);
  // Most adds append one varint to each list; a list's coding grows by doubling.
  stato_.ByteElenchi += chiavi.size() * 2;
  stato_.ImpostaVivo(id, offset);
  ++modifiche_;
  if (stato_.ByteInMemoria() > MemoriaElenchi) ScaricaElenchiSenzaLock();
}

void WMailIndex::ScaricaElenchiSenzaLock() {
  try {
    // The dictionary's table waits for the closing: it is not needed to read the lists.
    SalvaSenzaLock(false);
    // The frames are all covered now; the snapshot just written is read as an opening reads it.
    WStatoIndice mappato;
    const auto coperto = MappaFotografia(cartella_ / "inverso.dat", lunghezzaLog_, mappato);
    if (!coperto || *coperto != lunghezzaLog_ || mappato.NumeroVivi() != stato_.NumeroVivi() ||
        mappato.Eliminati.size() != stato_.Eliminati.size()) {
      WLog::Log("inverso.dat non riletto: gli elenchi restano in memoria");
      return;
    }
    std::swap(stato_, mappato);
    // Reading it back touched its tables: during a long run of adds only the lists they change
    // need be resident.
    if (stato_.Foto) {
      stato_.Foto->Mappa.Rilascia();
      stato_.Foto->Chiavi.Rilascia();
    }
  } catch (const WErrore& e) {
    // The lists stay in memory; the log holds every change.
    WLog::Log(std::string("inverso.dat non scritto: ") + e.what());
  }
}

void WMailIndex::Elimina(int32_t id) {
  std::unique_lock lock(lock_);
  const std::optional<int64_t> vecchio = stato_.OffsetVivo(id);
  if (!vecchio) return;
  // The frame first: a failed append leaves the maps as they were.
  ScriviFotogramma(TipoEliminazione, id, {});
  (void)stato_.TogliVivo(id);
  stato_.Eliminati[id] = *vecchio;
  ++modifiche_;
}

void WMailIndex::Salva() {
  {
    std::shared_lock lock(lock_);
    if (chiuso_) return;
    SalvaSenzaLock(false);
  }
  {
    // The lists just written are read from the snapshot from here on, as after an opening: what a
    // pass or an import added is not held until the closing, nor beside the dictionary's table
    // (written last) and what the closing writes.
    std::unique_lock lock(lock_);
    if (chiuso_) return;
    if (fotoAl_.load() == modifiche_.load() && (!stato_.Inverso.empty() || !stato_.ViviInFoto))
      ScaricaElenchiSenzaLock();
  }
  std::shared_lock lock(lock_);
  if (chiuso_) return;
  SalvaSenzaLock(true);
}

size_t WMailIndex::ElenchiInMemoria() const {
  std::shared_lock lock(lock_);
  return stato_.Inverso.size();
}

void WMailIndex::SalvaSenzaLock(bool posti) {
  // The dictionary's table, so that the next opening hashes no term it holds (nothing when no term
  // was added).
  if (posti) try {
    std::lock_guard l(terminiM_);
    if (termini_) termini_->SalvaPosti();
  } catch (const WErrore& e) {
    WLog::Log(std::string("termini.posti non scritto: ") + e.what());
  }
  std::lock_guard salva(salvaM_);
  // Changes take the write lock, so the count cannot move while this one is held.
  const uint64_t modifiche = modifiche_.load();
  if (fotoAl_.load() == modifiche) return;
  // Both written as they are made: neither the snapshot of a large index nor its directory is ever
  // whole in memory. The directory names the snapshot's size and stamp, so it takes its place after
  // the snapshot: a process ended in between leaves a directory that matches no snapshot, and the
  // next opening walks the key table.
  WScritturaChiavi chiavi(cartella_ / "inverso.chiavi");
  SostituisciFile(
      cartella_ / "inverso.dat",
      [&](WUscitaFile& o) {
        ScriviFotografia(
            lunghezzaLog_, stato_,
            [&](size_t elenchi, uint32_t chiave, uint64_t offset) { chiavi.Voce(elenchi, chiave, offset); },
            [&](std::string_view b) { o.write(b.data(), static_cast<std::streamsize>(b.size())); });
      },
      false);
  fotoAl_ = modifiche;
  try {
    chiavi.Concludi(cartella_ / "inverso.dat", lunghezzaLog_);
  } catch (const WErrore& e) {
    WLog::Log(std::string("inverso.chiavi non scritto: ") + e.what());
  }
}

void WMailIndex::Svuota() {
  std::unique_lock lock(lock_);
  stato_.Svuota();
  {
    std::lock_guard file(fileM_);
    log_.Tronca(0);
    log_.Accoda(Intestazione());
  }
  lunghezzaLog_ = kInizioFrame;
  // The phrase cache's notes name terms: before and after, so that no note made meanwhile outlives it.
  ++epocaTermini_;
  Termini().Svuota();
  ++epocaTermini_;
  frasi_->Svuota();
  std::error_code ec;
  std::filesystem::remove(cartella_ / "inverso.dat", ec);
  std::filesystem::remove(cartella_ / "inverso.chiavi", ec);
  ++modifiche_;
}

std::vector<int32_t> WMailIndex::Id() const {
  std::shared_lock lock(lock_);
  std::vector<int32_t> ids;
  ids.reserve(stato_.NumeroVivi());
  stato_.PerOgniVivo([&](int32_t id, int64_t) { ids.push_back(id); });
  return ids;
}

size_t WMailIndex::ViviInMemoria() const {
  std::shared_lock lock(lock_);
  return stato_.Vivi.size();
}

bool WMailIndex::FotoDaChiavi() const {
  std::shared_lock lock(lock_);
  return stato_.Foto && stato_.Foto->DaChiavi;
}

bool WMailIndex::StessiId(std::span<const int32_t> ids) const {
  std::shared_lock lock(lock_);
  if (ids.size() != stato_.NumeroVivi()) return false;
  if (stato_.ViviInFoto && stato_.Vivi.empty() && std::is_sorted(ids.begin(), ids.end())) {
    // Both ascend: compared side by side, without a lookup per id.
    for (size_t i = 0; i < ids.size(); ++i)
      if (stato_.Foto->IdVivoA(i) != ids[i]) return false;
    return true;
  }
  for (const int32_t id : ids)
    if (!stato_.OffsetVivo(id)) return false;
  return true;
}

uint64_t WMailIndex::ImprontaId() const {
  std::shared_lock lock(lock_);
  return stato_.ImprontaVivi();
}

int WMailIndex::Conteggio() const {
  std::shared_lock lock(lock_);
  return static_cast<int>(stato_.NumeroVivi());
}

WIds WMailIndex::Documenti(uint32_t chiave) const {
  return ConLettura([&] { return stato_.Ids(chiave); });
}

bool WMailIndex::Eliminato(int32_t id) const {
  std::shared_lock lock(lock_);
  return stato_.Eliminati.contains(id);
}
