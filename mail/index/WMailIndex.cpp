#include "mail/index/WMailIndex.h"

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

size_t WMailIndex::Rileggi(std::string_view log, size_t inizio, WStatoIndice& stato) {
  size_t p = inizio < 9 ? kInizioFrame : inizio;
  if (p > log.size()) return log.size();
  std::vector<uint32_t> chiavi, vecchie;
  while (p + 4 <= log.size()) {
    const int32_t n = WBinario::LeggiI32(log.data() + p);
    if (n < 5 || static_cast<uint64_t>(n) + 8 > log.size() - p) break;
    const std::string_view payload = log.substr(p + 4, static_cast<size_t>(n));
    if (WBinario::LeggiU32(log.data() + p + 4 + n) != WBinario::Fnv1a(payload)) break;
    const auto tipo = static_cast<uint8_t>(payload[0]);
    const int32_t id = WBinario::LeggiI32(payload.data() + 1);
    if (tipo == TipoAggiunta) {
      // A frame with a good hash that cannot be applied was not written by this program: it ends
      // the good part of the log like a damaged one.
      if (id < 1 || !ChiaviDelPayload(payload, chiavi)) break;
      auto vivo = stato.Vivi.find(id);
      auto eliminato = stato.Eliminati.find(id);
      const bool presente = vivo != stato.Vivi.end() || eliminato != stato.Eliminati.end();
      if (presente) {
        const int64_t vecchio = vivo != stato.Vivi.end() ? vivo->second : eliminato->second;
        if (vecchio >= 0 && static_cast<uint64_t>(vecchio) + 4 <= log.size()) {
          const int32_t vn = WBinario::LeggiI32(log.data() + vecchio);
          if (vn >= 5 && static_cast<uint64_t>(vn) + 4 <= log.size() - static_cast<uint64_t>(vecchio) &&
              ChiaviDelPayload(log.substr(static_cast<size_t>(vecchio) + 4, static_cast<size_t>(vn)), vecchie))
            for (uint32_t k : vecchie)
              if (auto it = stato.Inverso.find(k); it != stato.Inverso.end()) it->second.Rimuovi(id);
        }
        if (eliminato != stato.Eliminati.end()) stato.Eliminati.erase(eliminato);
      }
      for (uint32_t k : chiavi) stato.Inverso[k].Aggiungi(id);
      stato.Vivi[id] = static_cast<int64_t>(p);
    } else if (tipo == TipoEliminazione) {
      if (auto it = stato.Vivi.find(id); it != stato.Vivi.end()) {
        stato.Eliminati[id] = it->second;
        stato.Vivi.erase(it);
      }
    }
    p += static_cast<size_t>(n) + 8;
  }
  return p;
}

std::string WMailIndex::ScritturaFotografia(int64_t coperto, const WStatoIndice& stato) {
  size_t dimensione = 28 + (stato.Vivi.size() + stato.Eliminati.size()) * 12;
  for (const auto& [k, e] : stato.Inverso) dimensione += 16 + static_cast<size_t>(e.Usati);
  std::string f;
  f.reserve(dimensione);
  f.append(kMagiaFoto, 4);
  WBinario::I32(f, 1);
  WBinario::I64(f, coperto);
  for (const auto* mappa : {&stato.Vivi, &stato.Eliminati}) {
    WBinario::I32(f, static_cast<int32_t>(mappa->size()));
    for (const auto& [id, offset] : *mappa) {
      WBinario::I32(f, id);
      WBinario::I64(f, offset);
    }
  }
  WBinario::I32(f, static_cast<int32_t>(stato.Inverso.size()));
  for (const auto& [chiave, e] : stato.Inverso) {
    WBinario::U32(f, chiave);
    WBinario::I32(f, e.Conteggio);
    WBinario::I32(f, e.Ultimo);
    WBinario::I32(f, e.Usati);
    f.append(reinterpret_cast<const char*>(e.Byte.data()), static_cast<size_t>(e.Usati));
  }
  return f;
}

std::optional<int64_t> WMailIndex::CaricaFotografia(std::string_view dati, int64_t lunghezzaLog,
                                                    WStatoIndice& stato) {
  stato.Svuota();
  WLettoreBinario l(dati);
  const auto magia = l.Byte(4);
  const int32_t versione = l.I32();
  const int64_t coperto = l.I64();
  if (!l.Ok() || magia != std::string_view(kMagiaFoto, 4) || versione != 1 || coperto > lunghezzaLog ||
      coperto < 0)
    return std::nullopt;
  auto fallisci = [&]() -> std::optional<int64_t> {
    stato.Svuota();
    return std::nullopt;
  };
  for (auto* mappa : {&stato.Vivi, &stato.Eliminati}) {
    const int32_t n = l.I32();
    if (!l.Ok() || n < 0 || static_cast<size_t>(n) > l.Restanti() / 12) return fallisci();
    mappa->reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const int32_t id = l.I32();
      const int64_t offset = l.I64();
      // Every offset names a frame inside the covered part of the log.
      if (id < 1 || offset < kInizioFrame || offset > coperto - kFrameMinimo) return fallisci();
      (*mappa)[id] = offset;
    }
  }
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

// What re-indexing and compaction read back (LeggiVettore) must be there: a frame of the right
// document whose keys decode. The hash of a covered frame is not checked again, as in LeggiVettore.
bool WMailIndex::FrameIntatti(std::string_view log, const WStatoIndice& stato) {
  std::vector<uint32_t> chiavi;
  for (const auto* mappa : {&stato.Vivi, &stato.Eliminati})
    for (const auto& [id, offset] : *mappa) {
      if (offset < kInizioFrame || static_cast<uint64_t>(offset) + 4 > log.size()) return false;
      const int32_t n = WBinario::LeggiI32(log.data() + offset);
      if (n < 5 || static_cast<uint64_t>(n) + 8 > log.size() - static_cast<uint64_t>(offset)) return false;
      const std::string_view payload = log.substr(static_cast<size_t>(offset) + 4, static_cast<size_t>(n));
      if (static_cast<uint8_t>(payload[0]) != TipoAggiunta || WBinario::LeggiI32(payload.data() + 1) != id ||
          !ChiaviDelPayload(payload, chiavi))
        return false;
    }
  return true;
}

WMailIndex::WMailIndex(std::filesystem::path cartella) : cartella_(std::move(cartella)) {
  CreaCartellaPrivata(cartella_);
  termini_ = std::make_unique<WTermDict>(cartella_ / "termini.log");
  frasi_ = std::make_unique<WTestiFrase>(cartella_);
  log_.Apri(cartella_ / "diretto.log");
  std::string log = log_.LeggiTutto();
  if (log.size() < static_cast<size_t>(kInizioFrame)) {
    // Empty, or too short to hold even the header: start a fresh log.
    if (!log.empty()) log_.Tronca(0);
    log = Intestazione();
    log_.Accoda(log);
  }
  int64_t coperto = -1;  // how much of the log the snapshot covers; -1 without one
  try {
    if (auto foto = LeggiFileSeEsiste(cartella_ / "inverso.dat"))
      coperto = CaricaFotografia(*foto, static_cast<int64_t>(log.size()), stato_).value_or(-1);
  } catch (const WErrore&) {
    stato_.Svuota();
    coperto = -1;
  }
  if (coperto >= 0 && !FrameIntatti(log, stato_)) {
    // The snapshot names frames that are not (or no longer) good add frames of its documents:
    // re-indexing them later would fail. The log alone is replayed instead.
    WLog::Log("inverso.dat non corrisponde a diretto.log: l'indice si rilegge dal log");
    stato_.Svuota();
    coperto = -1;
  }
  const size_t fine = Rileggi(log, coperto >= 0 ? static_cast<size_t>(coperto) : kInizioFrame, stato_);
  if (fine < log.size()) {
    // The frames after a bad one are lost to the index (the store indexes their messages again when
    // it finds the index behind its table); say so unless it is only a torn last append.
    const bool strappato = log.size() - fine < 4 || WBinario::LeggiI32(log.data() + fine) < 0 ||
                           static_cast<uint64_t>(WBinario::LeggiI32(log.data() + fine)) + 8 > log.size() - fine;
    if (!strappato)
      WLog::Log("diretto.log danneggiato alla posizione " + std::to_string(fine) + ": tagliati " +
                std::to_string(log.size() - fine) + " byte");
    log_.Tronca(static_cast<int64_t>(fine));
  }
  lunghezzaLog_ = static_cast<int64_t>(std::min(fine, log.size()));
  // A snapshot that covers the whole log needs no rewrite until something changes.
  if (coperto >= 0 && coperto == lunghezzaLog_) fotoAl_ = modifiche_.load();
}

std::optional<uint32_t> WMailIndex::TermineMassimo() const {
  std::shared_lock lock(lock_);
  std::optional<uint32_t> massimo;
  for (const auto& [chiave, elenco] : stato_.Inverso)
    if (elenco.Conteggio > 0 && (!massimo || WIndexKey::TermId(chiave) > *massimo)) massimo = WIndexKey::TermId(chiave);
  return massimo;
}

WMailIndex::~WMailIndex() { Dispose(); }

void WMailIndex::Dispose() {
  if (chiuso_) return;
  try {
    Salva();
  } catch (...) {
    // The next opening replays the log instead.
  }
  std::unique_lock lock(lock_);
  log_.Chiudi();
  try {
    termini_->Dispose();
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

std::vector<uint32_t> WMailIndex::Vettore(const WDocumentoIndice& d) {
  std::vector<uint32_t> chiavi;
  std::vector<std::u16string> parole;
  auto campo = [&](WMailField f) {
    for (const auto& w : parole) chiavi.push_back(WIndexKey::Make(termini_->Ottieni(w), f));
    parole.clear();
  };
  auto perParola = [&](std::string_view testo, WMailField f) {
    WTokenizer::PerParola(WUtf16::DaUtf8(testo), true, 2, [&](std::u16string_view w) {
      chiavi.push_back(WIndexKey::Make(termini_->Ottieni(w), f));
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
  perParola(WUtf16::Taglia(d.Testo, TestoMassimo), WMailField::Corpo);
  for (const auto& nome : d.Allegati) perParola(nome, WMailField::Corpo);
  if (!d.Allegati.empty()) chiavi.push_back(WIndexKey::Make(termini_->Ottieni(MarcaAllegato), WMailField::Corpo));
  std::sort(chiavi.begin(), chiavi.end());
  chiavi.erase(std::unique(chiavi.begin(), chiavi.end()), chiavi.end());
  return chiavi;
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

std::vector<uint32_t> WMailIndex::LeggiVettore(int64_t offset) {
  std::string payload;
  {
    std::lock_guard file(fileM_);
    const std::string n = log_.Leggi(offset, 4);
    const int32_t lunghezza = WBinario::LeggiI32(n.data());
    if (lunghezza < 5 || lunghezza > lunghezzaLog_ - offset - 4) throw WDatiNonValidi("frame dell'indice illeggibile");
    payload = log_.Leggi(offset + 4, static_cast<size_t>(lunghezza));
  }
  std::vector<uint32_t> chiavi;
  if (!ChiaviDelPayload(payload, chiavi)) throw WDatiNonValidi("frame dell'indice illeggibile");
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
  std::optional<int64_t> vecchio;
  if (auto it = stato_.Vivi.find(id); it != stato_.Vivi.end()) vecchio = it->second;
  if (auto it = stato_.Eliminati.find(id); it != stato_.Eliminati.end()) vecchio = it->second;
  std::vector<uint32_t> vecchie;
  if (vecchio) vecchie = LeggiVettore(*vecchio);
  termini_->Scarica();
  // The phrase cache before the frame: a document is never left with the words of an older text
  // beside new keys (a stop between the two leaves newer words, those of the message file).
  if (paroleFrase)
    frasi_->Scrivi(id, *paroleFrase);
  else
    frasi_->Dimentica(id);
  // The frame first: a failed append leaves the maps as they were.
  const int64_t offset = ScriviFotogramma(TipoAggiunta, id, chiavi);
  for (uint32_t k : vecchie)
    if (auto it = stato_.Inverso.find(k); it != stato_.Inverso.end()) it->second.Rimuovi(id);
  stato_.Eliminati.erase(id);
  for (uint32_t k : chiavi) stato_.Inverso[k].Aggiungi(id);
  stato_.Vivi[id] = offset;
  ++modifiche_;
}

void WMailIndex::Elimina(int32_t id) {
  std::unique_lock lock(lock_);
  auto it = stato_.Vivi.find(id);
  if (it == stato_.Vivi.end()) return;
  ScriviFotogramma(TipoEliminazione, id, {});
  stato_.Eliminati[id] = it->second;
  stato_.Vivi.erase(it);
  ++modifiche_;
}

void WMailIndex::Salva() {
  std::shared_lock lock(lock_);
  if (chiuso_) return;
  // Changes take the write lock, so the count cannot move while this one is held.
  const uint64_t modifiche = modifiche_.load();
  if (fotoAl_.load() == modifiche) return;
  const std::string foto = ScritturaFotografia(lunghezzaLog_, stato_);
  SostituisciFile(cartella_ / "inverso.dat", foto, false);
  fotoAl_ = modifiche;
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
  termini_->Svuota();
  frasi_->Svuota();
  std::error_code ec;
  std::filesystem::remove(cartella_ / "inverso.dat", ec);
  ++modifiche_;
}

std::vector<int32_t> WMailIndex::Id() const {
  std::shared_lock lock(lock_);
  std::vector<int32_t> ids;
  ids.reserve(stato_.Vivi.size());
  for (const auto& [id, o] : stato_.Vivi) ids.push_back(id);
  return ids;
}

int WMailIndex::Conteggio() const {
  std::shared_lock lock(lock_);
  return static_cast<int>(stato_.Vivi.size());
}

WIds WMailIndex::Documenti(uint32_t chiave) const {
  std::shared_lock lock(lock_);
  auto it = stato_.Inverso.find(chiave);
  return it == stato_.Inverso.end() ? WIds{} : it->second.Decodifica();
}

bool WMailIndex::Eliminato(int32_t id) const {
  std::shared_lock lock(lock_);
  return stato_.Eliminati.contains(id);
}
