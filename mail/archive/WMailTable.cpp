#include "mail/archive/WMailTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <type_traits>
#include <iterator>
#include <cstring>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"

namespace {

constexpr char kMagia[4] = {'W', 'M', 'T', 'B'};
constexpr int64_t kSenzaData = std::numeric_limits<int64_t>::min();
constexpr int64_t kMsEpoca = TicksEpocaUnix / TicksPerMillisecondo;
// Instants a date-time with offset can hold: years 1 to 9999 in UTC.
constexpr int64_t kMsMin = -kMsEpoca;
constexpr int64_t kMsMax = TicksMassimi / TicksPerMillisecondo - kMsEpoca;

std::string Testo(std::string_view b) { return WUtf16::Ripulisci(b); }

}  // namespace

std::string WMailTable::Intestazione() {
  std::string h(kMagia, 4);
  WBinario::I32(h, 1);
  return h;
}

std::string WMailTable::CodificaRecord(const WMailRecord& r) {
  std::string p;
  p.reserve(64 + r.Cartella.size() + r.Da.size() + r.Oggetto.size() + r.MessageId.size());
  WBinario::I32(p, r.Id);
  WBinario::U32(p, r.Uid);
  if (r.Data) {
    const int64_t utc = r.Data->UtcTicks();
    // Ticks are never negative, so division truncates the sub-millisecond part downwards.
    WBinario::I64(p, utc / TicksPerMillisecondo - kMsEpoca);
    WBinario::I16(p, static_cast<int16_t>(r.Data->OffsetMinuti));
  } else {
    WBinario::I64(p, kSenzaData);
    WBinario::I16(p, 0);
  }
  WBinario::I64(p, r.Dimensione);
  WBinario::I64(p, r.ModificaTick);
  WBinario::U32(p, static_cast<uint32_t>(r.Flag));
  WBinario::Stringa(p, r.Cartella);
  WBinario::Stringa(p, r.Da);
  WBinario::Stringa(p, r.Oggetto);
  WBinario::Stringa(p, r.MessageId);
  if (r.A || !r.Etichette.empty()) {
    if (r.A)
      WBinario::Stringa(p, *r.A);
    else
      WBinario::Stringa(p, std::string_view("\0", 1));
  }
  if (!r.Etichette.empty()) {
    WBinario::Varint(p, static_cast<uint32_t>(r.Etichette.size()));
    for (const auto& e : r.Etichette) WBinario::Stringa(p, e);
  }
  return p;
}

std::optional<WMailRecord> WMailTable::DecodificaRecord(std::string_view payload) {
  WLettoreBinario l(payload);
  WMailRecord r;
  r.Id = l.I32();
  r.Uid = l.U32();
  const int64_t ms = l.I64();
  const int16_t offset = l.I16();
  r.Dimensione = l.I64();
  r.ModificaTick = l.I64();
  r.Flag = static_cast<WMailFlags>(l.U32());
  r.Cartella = Testo(l.Stringa());
  r.Da = Testo(l.Stringa());
  r.Oggetto = Testo(l.Stringa());
  r.MessageId = Testo(l.Stringa());
  if (!l.Ok()) return std::nullopt;
  if (ms != kSenzaData) {
    if (ms < kMsMin || ms > kMsMax || offset < -840 || offset > 840) return std::nullopt;
    const int64_t utc = (ms + kMsEpoca) * TicksPerMillisecondo;
    const int64_t locale = utc + int64_t(offset) * TicksPerMinuto;
    if (locale < 0 || locale > TicksMassimi) return std::nullopt;
    r.Data = WDataOraOffset::DaUtc(utc, offset);
  }
  if (l.Restanti() > 0) {
    const auto a = l.Stringa();
    if (a != std::string_view("\0", 1)) r.A = Testo(a);
  }
  if (l.Restanti() > 0) {
    const uint32_t n = l.Varint();
    // Every label takes at least its length byte.
    if (!l.Ok() || n > l.Restanti()) return std::nullopt;
    r.Etichette.reserve(n);
    for (uint32_t i = 0; i < n; ++i) r.Etichette.push_back(Testo(l.Stringa()));
  }
  if (!l.Ok()) return std::nullopt;
  return r;
}

std::string WMailTable::Frame(uint8_t tipo, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 9);
  WBinario::I32(f, static_cast<int32_t>(payload.size()));
  WBinario::U8(f, tipo);
  f.append(payload);
  WBinario::U32(f, WBinario::Fnv1a(std::string_view(f).substr(4)));
  return f;
}

namespace {

// Applies one whole frame (length, kind, payload, checksum); false when it ends the good part.
bool ApplicaFrame(std::string_view frame, WCaricamentoTabella& c) {
  const std::string_view tipoPayload = frame.substr(4, frame.size() - 8);
  if (WBinario::LeggiU32(frame.data() + frame.size() - 4) != WBinario::Fnv1a(tipoPayload)) return false;
  const auto tipo = static_cast<uint8_t>(tipoPayload[0]);
  const std::string_view payload = tipoPayload.substr(1);
  if (tipo == WMailTable::TipoScritto) {
    auto r = WMailTable::DecodificaRecord(payload);
    // A frame with a good checksum that cannot be read is never written by this program:
    // treat it like a damaged frame, so the archive still opens with what came before it.
    if (!r) return false;
    const int32_t id = r->Id;
    c.IdMassimo = std::max(c.IdMassimo, id);
    c.Eliminati.erase(id);
    c.Record.insert_or_assign(id, std::move(*r));
  } else if (tipo == WMailTable::TipoEliminato) {
    if (payload.size() < 4) return false;
    const int32_t id = WBinario::LeggiI32(payload.data());
    c.IdMassimo = std::max(c.IdMassimo, id);
    c.Record.erase(id);
    c.Eliminati.insert(id);
  } else {
    return false;
  }
  ++c.Frame;
  return true;
}

// Length of the frame that starts at p, or 0 when it is negative or runs past the end.
size_t LunghezzaFrame(const char* p, uint64_t restanti) {
  const int32_t n = WBinario::LeggiI32(p);
  if (n < 0 || static_cast<uint64_t>(n) + 9 > restanti) return 0;
  return static_cast<size_t>(n) + 9;
}

// The bytes of the log, in memory or read from the file in blocks as the replay moves on.
struct SorgenteTabella {
  std::function<bool(uint64_t)> Fino;  // makes bytes [.., fine) available; false when the file ends
  std::function<const char*(uint64_t)> Dati;
  std::function<void(uint64_t)> Scarta;  // bytes before this offset are no longer needed
  uint64_t Dimensione = 0;
};

// The frame at p when it is whole and good, applied to `c`; its length, or 0 (nothing applied).
size_t ProvaFrame(SorgenteTabella& s, uint64_t p, WCaricamentoTabella& c) {
  if (s.Dimensione - p < 9 || !s.Fino(p + 9)) return 0;
  const size_t n = LunghezzaFrame(s.Dati(p), s.Dimensione - p);
  if (n == 0) return 0;
  const auto tipo = static_cast<uint8_t>(s.Dati(p)[4]);
  if (tipo != WMailTable::TipoScritto && tipo != WMailTable::TipoEliminato) return 0;
  if (!s.Fino(p + n)) return 0;
  return ApplicaFrame(std::string_view(s.Dati(p), n), c) ? n : 0;
}

// Replays the frames. Bad bytes followed by a good frame are damage: the replay resumes at that
// frame, so no later frame is lost. Bad bytes that run to the end are a torn last append when they
// begin with a frame too short for its length (or with fewer bytes than a frame needs), and damage
// otherwise. Damage, and a wrong header, mark the load so the owner keeps a copy and rewrites the file.
WCaricamentoTabella Rigioca(SorgenteTabella& s, bool intestazioneErrata, uint64_t inizio = 8) {
  WCaricamentoTabella c;
  if (s.Dimensione < 8) return c;
  uint64_t p = inizio;
  // Start of the bad bytes being passed over (a plain sentinel: GCC misjudges an optional here).
  constexpr uint64_t kNessunGuasto = UINT64_MAX;
  uint64_t guasto = kNessunGuasto;
  bool strappato = false;          // whether they begin like a torn append
  while (p < s.Dimensione) {
    if (const size_t n = ProvaFrame(s, p, c)) {
      if (guasto != kNessunGuasto) {
        c.Danneggiato = true;
        c.ByteSaltati += p - guasto;
        if (c.Motivo.empty()) c.Motivo = "frame illeggibili alla posizione " + std::to_string(guasto);
        guasto = kNessunGuasto;
      }
      p += n;
      s.Scarta(p);
      continue;
    }
    if (guasto == kNessunGuasto) {
      guasto = p;
      const uint64_t restanti = s.Dimensione - p;
      strappato = restanti < 9 || (s.Fino(p + 4) && WBinario::LeggiI32(s.Dati(p)) >= 0 &&
                                   LunghezzaFrame(s.Dati(p), restanti) == 0);
    }
    ++p;
    if ((p & 0xFFFF) == 0) s.Scarta(p);
  }
  c.LunghezzaValida = static_cast<size_t>((guasto != kNessunGuasto ? guasto : p));
  if (guasto != kNessunGuasto) {
    if (strappato) {
      c.CodaStrappata = true;
    } else {
      c.Danneggiato = true;
      c.ByteSaltati += s.Dimensione - guasto;
      if (c.Motivo.empty()) c.Motivo = "frame illeggibili alla posizione " + std::to_string(guasto);
    }
  }
  if (intestazioneErrata) {
    c.Danneggiato = true;
    c.Motivo = "intestazione errata" + (c.Motivo.empty() ? std::string() : ", " + c.Motivo);
    c.LunghezzaValida = 0;
  }
  return c;
}

// The same replay as WMailTable::Carica, reading the file in blocks instead of whole, from `inizio`
// (the end of the frames a snapshot covers, or 8).
WCaricamentoTabella CaricaFile(const std::filesystem::path& percorso, uint64_t inizio = 8) {
  // Non-blocking: a pipe put in the log's place must not hold the opening up (it reads as empty, and
  // the log's own opening then refuses it).
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, percorso.string()));
  }
  struct Chiudi {
    int fd;
    ~Chiudi() { ::close(fd); }
  } chiudi{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, percorso.string()));
  constexpr size_t kBlocco = 1 << 20;
  std::string buf;
  uint64_t base = 0;  // file offset of buf[0]
  SorgenteTabella s;
  s.Dimensione = static_cast<uint64_t>(st.st_size);
  if (s.Dimensione < 8) return {};
  char testa[8];
  if (::pread(fd, testa, 8, 0) != 8)
    LanciaErrno(errno ? errno : EIO, ContestoFile(WPassoFile::Lettura, percorso.string()));
  const bool intestazioneErrata = std::string_view(testa, 4) != std::string_view(kMagia, 4);
  base = std::min(inizio, s.Dimensione);
  s.Fino = [&](uint64_t fine) {
    while (base + buf.size() < fine) {
      const size_t vecchia = buf.size();
      // A block at a time, but never past the file's end: the tail after a snapshot is mostly small.
      const size_t quanto = std::max<size_t>(std::min<uint64_t>(kBlocco, s.Dimensione - base - vecchia),
                                             static_cast<size_t>(fine - base - vecchia));
      buf.resize(vecchia + quanto);
      ssize_t r;
      do r = ::pread(fd, buf.data() + vecchia, quanto, static_cast<off_t>(base + vecchia));
      while (r < 0 && errno == EINTR);
      if (r < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, percorso.string()));
      buf.resize(vecchia + static_cast<size_t>(r));
      if (r == 0) return false;
    }
    return true;
  };
  s.Dati = [&](uint64_t off) { return buf.data() + (off - base); };
  s.Scarta = [&](uint64_t off) {
    if (off > base && off - base > kBlocco && off - base <= buf.size()) {
      buf.erase(0, static_cast<size_t>(off - base));
      base = off;
    }
  };
  return Rigioca(s, intestazioneErrata, std::max<uint64_t>(inizio, 8));
}

}  // namespace

WCaricamentoTabella WMailTable::Carica(std::string_view file) {
  SorgenteTabella s;
  s.Dimensione = file.size();
  s.Fino = [&](uint64_t fine) { return fine <= file.size(); };
  s.Dati = [&](uint64_t off) { return file.data() + off; };
  s.Scarta = [](uint64_t) {};
  return Rigioca(s, file.size() >= 8 && file.substr(0, 4) != std::string_view(kMagia, 4));
}

WMailTable::WMailTable(std::filesystem::path percorso) : percorso_(std::move(percorso)) {
  struct stat st {};
  const bool esiste = ::stat(percorso_.c_str(), &st) == 0;
  const uint64_t lunghezzaLog = esiste ? static_cast<uint64_t>(st.st_size) : 0;
  bool diverso = false;
  const uint64_t coperto = CaricaFoto(lunghezzaLog, diverso);
  if (diverso && RecuperaDallaFoto(lunghezzaLog, esiste)) return;
  WCaricamentoTabella c = CaricaFile(percorso_, coperto);
  // The records logged after the snapshot take the place of its entries (the pieces of its directory
  // that their lookups read are checked on the way).
  bool fotoBuona = true;
  for (const auto& [id, r] : c.Record) fotoBuona = fotoBuona && TogliDallaFoto(id);
  for (int32_t id : c.Eliminati) fotoBuona = fotoBuona && TogliDallaFoto(id);
  if (coperto > 0 && (c.Danneggiato || !fotoBuona)) {
    // Damage after the snapshot, or in its directory: the whole log is read, and repaired, as
    // without one.
    if (!fotoBuona) WLog::Log("tabella.dat danneggiato: la tabella si rilegge da tabella.log");
    LasciaFoto();
    std::error_code ec;
    std::filesystem::remove(percorso_.parent_path() / "tabella.dat", ec);
    c = CaricaFile(percorso_);
  }
  idUsato_ = std::max(idUsato_, c.IdMassimo);
  frameDopoFoto_ = c.Frame;
  // A snapshot of the first form is written again in the new one at closing, so that the next
  // openings read its columns instead of building them.
  // So is one of the second form, whose ids' stamp spares the next openings the comparison of every id
  // with the index's.
  if ((fotoPrimaForma_ || !fotoImpronta_) && !fotoVoci_.empty()) frameDopoFoto_ = std::max(frameDopoFoto_, FrameFoto);
  record_ = std::move(c.Record);
  // The pages read (the head, the pieces of the directory looked up) need not stay resident.
  foto_.Rilascia();
  file_.Apri(percorso_);
  if (c.Danneggiato) {
    // Keep the damaged bytes, then write the file again from what its good frames say, so the
    // damage neither hides later frames nor waits for the next opening. A snapshot of the old log
    // must not be taken for one of the new.
    std::error_code ec;
    std::filesystem::remove(percorso_.parent_path() / "tabella.dat", ec);
    danneggiato_ = true;
    riparazione_ = c.Motivo + ", " + std::to_string(c.Frame) + " frame letti, " + std::to_string(c.ByteSaltati) +
                   " byte saltati";
    RiparaOppureRinvia();
    return;
  }
  // A torn last append is cut by the first write (an opening needs no free space: it may be what the
  // user opens the archive to make).
  const int64_t dimensione = file_.Dimensione();
  if (dimensione > static_cast<int64_t>(c.LunghezzaValida)) {
    tagliaA_ = static_cast<int64_t>(c.LunghezzaValida);
    if (c.LunghezzaValida > 0)
      WLog::Log("tabella.log: tolti " + std::to_string(dimensione - tagliaA_) +
                " byte di un'ultima scrittura incompleta");
  }
  if (c.LunghezzaValida == 0) inSospeso_ = Intestazione();
}

void WMailTable::RiparaOppureRinvia() {
  try {
    Ripara();
  } catch (const WErroreIO& e) {
    WLog::Log("tabella.log non riscritto ora (" + std::string(e.what()) + "): lo sarà alla prossima scrittura");
  }
}

void WMailTable::Ripara() {
  if (!riparazione_.empty()) {
    // The damaged file is copied aside first (not when there is nothing of it), then replaced by the
    // records in memory; the snapshot of the old log goes last.
    struct stat st {};
    if (::stat(percorso_.c_str(), &st) == 0 && st.st_size > 0) (void)ConservaCopiaDanneggiata(percorso_, riparazione_);
    NelLogInMemoria();
    Materializza();
    std::string nuovo = Intestazione();
    int32_t massimo = 0;
    for (const auto& [id, r] : record_) {
      nuovo += Frame(TipoScritto, CodificaRecord(r));
      massimo = std::max(massimo, id);
    }
    // The deletions the old log held go: the largest id of them stays named.
    if (idUsato_ > massimo) {
      std::string payload;
      WBinario::I32(payload, idUsato_);
      nuovo += Frame(TipoEliminato, payload);
    }
    SostituisciFile(percorso_, nuovo, true);
    std::error_code ec;
    std::filesystem::remove(percorso_.parent_path() / "tabella.dat", ec);
    file_.Apri(percorso_);
    if (lettura_ >= 0) ::close(lettura_);
    lettura_ = -1;  // (nothing is in the old file: NelLogInMemoria)
    riparazione_.clear();
    inSospeso_.clear();
    tagliaA_ = -1;
  }
  if (tagliaA_ >= 0) {
    file_.Tronca(tagliaA_);
    tagliaA_ = -1;
  }
}

namespace {

constexpr char kMagiaFotoTabella[4] = {'W', 'M', 'T', 'S'};
constexpr uint64_t kFinestraFoto = 4096;

// The hash that ties a snapshot to the log: the log's last bytes (up to 4,096) before `coperto`.
uint64_t HashFinestra(int fd, uint64_t coperto) {
  const uint64_t da = coperto > kFinestraFoto ? coperto - kFinestraFoto : 0;
  std::string b(coperto - da, '\0');
  size_t letti = 0;
  while (letti < b.size()) {
    const ssize_t r = ::pread(fd, b.data() + letti, b.size() - letti, static_cast<off_t>(da + letti));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    letti += static_cast<size_t>(r);
  }
  return WBinario::Hash64(b) ^ coperto;
}

// The second form's head: magic, version, covered length, window hash, counts, the smallest size
// and the columns' offset; the folders follow. The third form adds the stamp of the ids after them.
constexpr uint64_t kTestaFoto2 = 48;
constexpr uint64_t kTestaFoto3 = 56;
// Records a piece of the directory and of the columns holds (each piece has its own hash).
constexpr size_t kVociPezzo = 1024;

// Whether every piece of `byte` (`pezzo` bytes each, the last one shorter) has the hash listed at
// `hash` (uint64 each), hashing four pieces side by side.
bool PezziIntegri(const char* byte, size_t totale, size_t pezzo, const char* hash) {
  constexpr size_t kGruppo = 64;
  std::string_view viste[kGruppo];
  uint64_t calcolati[kGruppo];
  size_t k = 0;  // pieces checked
  for (size_t da = 0; da < totale;) {
    size_t m = 0;
    for (; m < kGruppo && da < totale; ++m, da += pezzo) viste[m] = std::string_view(byte + da, std::min(pezzo, totale - da));
    WBinario::Hash64Molti(viste, m, calcolati);
    for (size_t j = 0; j < m; ++j, ++k)
      if (calcolati[j] != WBinario::LeggiU64(hash + k * 8)) return false;
  }
  return true;
}

// The columns' bytes of one record (see the file's description), as the columns lie in memory.
constexpr size_t kByteColonna = 40;
void ScriviColonna(char* e, const WColonnaRecord& c) {
  std::memset(e, 0, kByteColonna);
  auto le = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) e[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  le(0, static_cast<uint32_t>(c.Id), 4);
  le(4, c.Cartella, 4);
  le(8, static_cast<uint32_t>(c.Flag), 4);
  e[12] = c.ConData ? 1 : 0;
  e[13] = c.ConA ? 1 : 0;
  le(16, static_cast<uint64_t>(c.DataUtc), 8);
  le(24, static_cast<uint64_t>(c.Dimensione), 8);
  le(32, static_cast<uint64_t>(c.ModificaTick), 8);
}

// Used where the columns cannot be read in place (a big-endian machine).
[[maybe_unused]] WColonnaRecord LeggiColonna(const char* e) {
  WColonnaRecord c;
  c.Id = WBinario::LeggiI32(e);
  c.Cartella = WBinario::LeggiU32(e + 4);
  c.Flag = static_cast<WMailFlags>(WBinario::LeggiU32(e + 8));
  c.ConData = e[12] != 0;
  c.ConA = e[13] != 0;
  c.DataUtc = static_cast<int64_t>(WBinario::LeggiU64(e + 16));
  c.Dimensione = static_cast<int64_t>(WBinario::LeggiU64(e + 24));
  c.ModificaTick = static_cast<int64_t>(WBinario::LeggiU64(e + 32));
  return c;
}

// Whether the file's columns are the memory's: then they are read where they lie.
constexpr bool kColonneInPosto = std::endian::native == std::endian::little && sizeof(WColonnaRecord) == kByteColonna &&
                                 alignof(WColonnaRecord) <= 8 && sizeof(WMailFlags) == 4 && sizeof(bool) == 1 &&
                                 std::is_trivially_copyable_v<WColonnaRecord> &&
                                 std::is_standard_layout_v<WColonnaRecord> && offsetof(WColonnaRecord, Id) == 0 &&
                                 offsetof(WColonnaRecord, Cartella) == 4 && offsetof(WColonnaRecord, Flag) == 8 &&
                                 offsetof(WColonnaRecord, ConData) == 12 && offsetof(WColonnaRecord, ConA) == 13 &&
                                 offsetof(WColonnaRecord, DataUtc) == 16 && offsetof(WColonnaRecord, Dimensione) == 24 &&
                                 offsetof(WColonnaRecord, ModificaTick) == 32;

}  // namespace

namespace {

// The column fields of a snapshot's payload, read without decoding its texts; nothing when the
// payload does not read as DecodificaRecord would read it.
std::optional<WColonnaRecord> ColonnaDaPayload(std::string_view payload) {
  WLettoreBinario l(payload);
  WColonnaRecord c;
  c.Id = l.I32();
  (void)l.U32();
  const int64_t ms = l.I64();
  const int16_t offset = l.I16();
  c.Dimensione = l.I64();
  c.ModificaTick = l.I64();
  c.Flag = static_cast<WMailFlags>(l.U32());
  for (int i = 0; i < 4; ++i) (void)l.Stringa();
  if (!l.Ok()) return std::nullopt;
  if (ms != kSenzaData) {
    if (ms < kMsMin || ms > kMsMax || offset < -840 || offset > 840) return std::nullopt;
    c.ConData = true;
    c.DataUtc = (ms + kMsEpoca) * TicksPerMillisecondo;
  }
  if (l.Restanti() > 0) c.ConA = l.Stringa() != std::string_view("\0", 1);
  if (!l.Ok()) return std::nullopt;
  return c;
}

// Reads the frames of the log through a descriptor of its own, at any offsets: a block at a time
// while they follow one another (ascending ones read each block once), the frame alone where the
// reading jumps (records asked in an order other than the log's: a block read for each of them
// would copy the block once per record).
class LettoreFrame {
 public:
  // `letti`, when given, counts the bytes read.
  LettoreFrame(int fd, size_t blocco, uint64_t* letti = nullptr) : fd_(fd), blocco_(blocco), letti_(letti) {}
  // The payload of the kind-1 frame at `frame` with `n` payload bytes, when its length, kind and
  // checksum check; nothing otherwise (or when the file ends first or cannot be read).
  std::optional<std::string_view> Payload(uint64_t frame, size_t n) {
    const size_t totale = n + 9;
    if (frame < base_ || frame + totale > base_ + pieni_) {
      const bool segue = pieni_ == 0 || (frame >= base_ && frame <= base_ + pieni_);
      const size_t voluti = segue ? std::max(blocco_, totale) : totale;
      if (buf_.size() < voluti) buf_.resize(voluti);
      base_ = frame;
      pieni_ = 0;
      while (pieni_ < voluti) {
        const ssize_t r = ::pread(fd_, buf_.data() + pieni_, voluti - pieni_, static_cast<off_t>(frame + pieni_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        pieni_ += static_cast<size_t>(r);
        if (letti_) *letti_ += static_cast<uint64_t>(r);
        if (pieni_ >= totale && pieni_ >= std::min(blocco_, voluti)) break;
      }
      if (pieni_ < totale) return std::nullopt;
    }
    const char* p = buf_.data() + (frame - base_);
    if (WBinario::LeggiI32(p) != static_cast<int32_t>(n) || static_cast<uint8_t>(p[4]) != WMailTable::TipoScritto ||
        WBinario::LeggiU32(p + 5 + n) != WBinario::Fnv1a(std::string_view(p + 4, n + 1)))
      return std::nullopt;
    return std::string_view(p + 5, n);
  }

 private:
  int fd_;
  size_t blocco_;
  uint64_t* letti_;
  std::vector<char> buf_;
  uint64_t base_ = 0;
  size_t pieni_ = 0;  // bytes of buf_ read
};

WColonnaRecord ColonnaDi(const WMailRecord& r, uint32_t cartella) {
  WColonnaRecord c;
  c.Id = r.Id;
  c.Cartella = cartella;
  c.Flag = r.Flag;
  c.ConData = r.Data.has_value();
  c.ConA = r.A.has_value();
  c.DataUtc = r.Data ? r.Data->UtcTicks() : 0;
  c.Dimensione = r.Dimensione;
  c.ModificaTick = r.ModificaTick;
  return c;
}

}  // namespace

uint64_t WMailTable::CaricaFoto(uint64_t lunghezzaLog, bool& diverso) {
  diverso = false;
  const std::filesystem::path file = percorso_.parent_path() / "tabella.dat";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size < 44) return 0;
  const auto dimensione = static_cast<uint64_t>(st.st_size);
  try {
    foto_.Apri(file, dimensione);
  } catch (const WErrore&) {
    return 0;
  }
  const std::string_view d(foto_.Dati(), dimensione);
  auto rinuncia = [&]() -> uint64_t {
    LasciaFoto();
    return 0;
  };
  const int32_t versione = WBinario::LeggiI32(d.data() + 4);
  const uint64_t coperto = WBinario::LeggiU64(d.data() + 8);
  const int32_t conteggio = WBinario::LeggiI32(d.data() + 24);
  const int32_t cartelle = WBinario::LeggiI32(d.data() + 28);
  const uint64_t inizioCartelle = versione == 3 ? kTestaFoto3 : versione == 2 ? kTestaFoto2 : 32;
  if (std::memcmp(d.data(), kMagiaFotoTabella, 4) != 0 || versione < 1 || versione > 3 || coperto < 8 ||
      conteggio < 0 || cartelle < 0 || static_cast<uint64_t>(conteggio) > dimensione / 32 ||
      static_cast<uint64_t>(cartelle) > dimensione || dimensione < inizioCartelle)
    return rinuncia();
  WLettoreBinario l(d.substr(inizioCartelle));
  fotoCartelle_.reserve(static_cast<size_t>(cartelle));
  for (int32_t i = 0; i < cartelle && l.Ok(); ++i) fotoCartelle_.push_back(WUtf16::Ripulisci(l.Stringa()));
  if (!l.Ok()) return rinuncia();
  const auto n = static_cast<size_t>(conteggio);
  const size_t pezzi = (n + kVociPezzo - 1) / kVociPezzo;
  uint64_t directory = inizioCartelle + l.Posizione();
  uint64_t fineTesta = 0;
  uint64_t inizioPayload = 0;  // where payloads may start
  const char* hashVoci = nullptr;  // the pieces' hashes (the first form has one hash of it all)
  if (versione == 1) {
    // One hash of the header, the folders and the whole directory.
    fineTesta = directory + static_cast<uint64_t>(n) * 32;
    if (fineTesta + 8 > dimensione || WBinario::LeggiU64(d.data() + fineTesta) != WBinario::Hash64(d.substr(0, fineTesta)))
      return rinuncia();
    inizioPayload = fineTesta + 8;
    fotoPrimaForma_ = true;
  } else {
    // The head holds the hashes of the pieces: it alone is hashed whole, the pieces side by side.
    const uint64_t hashDirectory = directory;
    const uint64_t testa = hashDirectory + pezzi * 16;
    if (testa + 8 > dimensione || WBinario::LeggiU64(d.data() + testa) != WBinario::Hash64(d.substr(0, testa)))
      return rinuncia();
    directory = testa + 8;
    fineTesta = directory + static_cast<uint64_t>(n) * 32;
    const uint64_t colonne = WBinario::LeggiU64(d.data() + 40);
    if (fineTesta > dimensione || colonne % 8 != 0 || colonne < fineTesta || colonne > dimensione ||
        static_cast<uint64_t>(n) * kByteColonna > dimensione - colonne ||
        d.substr(fineTesta, colonne - fineTesta).find_first_not_of('\0') != std::string_view::npos)
      return rinuncia();
    hashVoci = d.data() + hashDirectory;
    fotoColonne_ = colonne;
    fotoHashColonne_ = d.data() + hashDirectory + pezzi * 8;
    fotoDimensioneMinima_ = static_cast<int64_t>(WBinario::LeggiU64(d.data() + 32));
    if (versione == 3) fotoImpronta_ = WBinario::LeggiU64(d.data() + 48);
    inizioPayload = colonne + static_cast<uint64_t>(n) * kByteColonna;
  }
  // The directory is read where it lies, each piece checked the first time it is read (those of the
  // first form all here: their one hash was checked above).
  WVociFotoTabella voci;
  voci.Apri(d.data() + directory, n, {hashVoci, dimensione, inizioPayload, fotoCartelle_.size()});
  if (!hashVoci && !voci.TuttiBuoni()) return rinuncia();
  fotoVoci_ = std::move(voci);
  fotoVive_ = fotoVoci_.size();
  // A sound snapshot of another state of the log (a log cut below it, emptied, removed or damaged in
  // the bytes before its end) stays mapped for the recovery to read.
  bool stessoLog = coperto <= lunghezzaLog;
  if (stessoLog) {
    const int fd = ::open(percorso_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    stessoLog = fd >= 0 && HashFinestra(fd, coperto) == WBinario::LeggiU64(d.data() + 16);
    if (fd >= 0) ::close(fd);
  }
  if (!stessoLog) {
    diverso = true;
    return 0;
  }
  return coperto;
}

bool WMailTable::RecuperaDallaFoto(uint64_t lunghezzaLog, bool esiste) {
  const uint64_t coperto = WBinario::LeggiU64(foto_.Dati() + 8);
  auto lascia = [&] { LasciaFoto(); };
  // A log that reaches past the snapshot and replays without damage is another log (written again
  // from its records, or put back from elsewhere): it is the authority, as always, and the snapshot
  // of the other one goes (it must never be taken for this log's, should this one be lost later).
  WCaricamentoTabella log = CaricaFile(percorso_);
  idUsato_ = std::max(idUsato_, log.IdMassimo);
  if (lunghezzaLog >= coperto && !log.Danneggiato) {
    lascia();
    std::error_code ec;
    std::filesystem::remove(percorso_.parent_path() / "tabella.dat", ec);
    return false;
  }
  // The log lost or damaged what the snapshot covers: the snapshot's records come first, then the
  // frames the log still has after the snapshot's end (those before it are older states).
  // A snapshot whose directory is damaged gives nothing back: the log alone answers.
  if (!fotoVoci_.TuttiBuoni()) {
    lascia();
    return false;
  }
  std::unordered_map<int32_t, WMailRecord> record;
  size_t illeggibili = 0;
  record.reserve(fotoVive_);
  for (const auto& f : fotoVoci_) {
    std::optional<WMailRecord> r;
    if (Integra(f)) r = DecodificaRecord(std::string_view(foto_.Dati() + f.Inizio, f.Lunghezza));
    if (r && r->Id == f.Id) {
      idUsato_ = std::max(idUsato_, f.Id);
      record.emplace(f.Id, std::move(*r));
    }
    else
      ++illeggibili;
  }
  const size_t dallaFoto = record.size();
  size_t dopo = 0;
  if (lunghezzaLog > coperto) {
    WCaricamentoTabella coda = CaricaFile(percorso_, coperto);
    idUsato_ = std::max(idUsato_, coda.IdMassimo);
    for (const int32_t id : coda.Eliminati) record.erase(id);
    for (auto& [id, r] : coda.Record) record.insert_or_assign(id, std::move(r));
    dopo = coda.Frame;
  }
  std::string stato;
  if (!esiste)
    stato = "mancante";
  else if (lunghezzaLog < 8)
    stato = "vuoto";
  else if (lunghezzaLog < coperto)
    stato = "tagliato a " + std::to_string(lunghezzaLog) + " byte dei " + std::to_string(coperto) +
            " che tabella.dat copre";
  else
    stato = log.Motivo.empty() ? std::string("danneggiato") : log.Motivo;
  lascia();
  WLog::Log("tabella.log " + stato + ": " + std::to_string(dallaFoto) + " record ripresi da tabella.dat" +
            (dopo > 0 ? ", " + std::to_string(dopo) + " frame di tabella.log successivi riapplicati" : std::string()) +
            "; non recuperati: " +
            (illeggibili > 0 ? std::to_string(illeggibili) + " record illeggibili di tabella.dat e " : std::string()) +
            (lunghezzaLog > coperto ? std::string("i frame danneggiati dopo tabella.dat")
                                    : std::string("le modifiche scritte dopo tabella.dat")) +
            " (i loro messaggi tornano dai file senza UID, flag ed etichette)");
  record_ = std::move(record);
  frameDopoFoto_ = std::max<uint64_t>(record_.size(), FrameFoto);
  danneggiato_ = true;
  // The damaged file is kept before anything replaces it; then the log is written again from the
  // recovered records, and only then is the snapshot of the old log removed (a stop in between
  // recovers the same records again at the next opening).
  file_.Apri(percorso_);
  riparazione_ = stato + ", ripreso da tabella.dat";
  RiparaOppureRinvia();
  return true;
}

bool WMailTable::Integra(const WVoceFotoTabella& v) const noexcept {
  return static_cast<uint32_t>(WBinario::Hash64(std::string_view(foto_.Dati() + v.Inizio, v.Lunghezza))) ==
         v.Controllo;
}

void WMailTable::NelLog(const WMailRecord& record, uint64_t frame, size_t lunghezzaPayload) {
  if (lettura_ < 0) lettura_ = ::fcntl(file_.Descrittore(), F_DUPFD_CLOEXEC, 0);
  if (lettura_ < 0 || lunghezzaPayload >= (size_t{1} << kBitLunghezza) ||
      frame >= (uint64_t{1} << (64 - kBitLunghezza)) - 1) {
    nelLog_.erase(record.Id);
    record_.insert_or_assign(record.Id, record);
    return;
  }
  record_.erase(record.Id);
  nelLog_.insert_or_assign(record.Id, frame << kBitLunghezza | lunghezzaPayload, NumeroCartella(record.Cartella));
}

std::optional<WMailRecord> WMailTable::DalLog(int32_t id, uint64_t posto) const {
  LettoreFrame l(lettura_, 0);
  const auto payload = l.Payload(posto >> kBitLunghezza, static_cast<size_t>(posto & kMascheraLunghezza));
  if (!payload) return std::nullopt;
  auto r = DecodificaRecord(*payload);
  if (!r || r->Id != id) return std::nullopt;
  return r;
}

bool WMailTable::OgniRecord(const std::function<void(const WMailRecord&)>& visita) const {
  for (const auto& [id, r] : record_) visita(r);
  if (nelLog_.empty()) return false;
  // In the log's order: that of the ids already after a pull, which appends them in ascending ids
  // (no copy of the places then).
  std::vector<std::pair<uint64_t, int32_t>> ordine;
  const bool inOrdine = nelLog_.PostiInOrdine();
  if (!inOrdine) {
    ordine.reserve(nelLog_.size());
    for (const auto& [id, posto] : nelLog_) ordine.emplace_back(posto, id);
    std::sort(ordine.begin(), ordine.end());
  }
  auto voce = nelLog_.begin();
  LettoreFrame l(lettura_, std::max<size_t>(BloccoFoto, 1));
  for (size_t k = 0, n = nelLog_.size(); k < n; ++k) {
    const auto [posto, id] = inOrdine ? std::pair<uint64_t, int32_t>((*voce).second, (*voce).first) : ordine[k];
    if (inOrdine) ++voce;
    std::optional<WMailRecord> r;
    if (const auto payload = l.Payload(posto >> kBitLunghezza, static_cast<size_t>(posto & kMascheraLunghezza)))
      r = DecodificaRecord(*payload);
    if (r && r->Id == id) {
      visita(*r);
      continue;
    }
    // A damaged frame: the whole log answers, and the records not yet visited are visited from it.
    WLog::Log("tabella.log: il record " + std::to_string(id) + " non si rilegge dove fu scritto");
    std::unordered_set<int32_t> visti;
    visti.reserve(record_.size() + k);
    for (const auto& [v, x] : record_) visti.insert(v);
    if (inOrdine) {
      auto j = nelLog_.begin();
      for (size_t c = 0; c < k; ++c, ++j) visti.insert((*j).first);
    } else {
      for (size_t j = 0; j < k; ++j) visti.insert(ordine[j].second);
    }
    RicaricaDalLog();
    for (const auto& [v, x] : record_)
      if (!visti.contains(v)) visita(x);
    return true;
  }
  return false;
}

void WMailTable::NelLogInMemoria() const {
  if (nelLog_.empty()) return;
  std::unordered_map<int32_t, WMailRecord> letti;
  letti.reserve(nelLog_.size());
  const bool ricaricata = OgniRecord([&](const WMailRecord& r) {
    if (!record_.contains(r.Id)) letti.emplace(r.Id, r);
  });
  if (ricaricata) return;  // every record is in record_ already
  nelLog_.clear();
  record_.merge(letti);
}

size_t WMailTable::Decodificati() const {
  std::lock_guard lock(m_);
  return record_.size();
}

void WMailTable::RicaricaDalLog() const {
  WLog::Log("tabella.dat danneggiato: la tabella si rilegge da tabella.log");
  WCaricamentoTabella c = CaricaFile(percorso_);
  idUsato_ = std::max(idUsato_, c.IdMassimo);
  record_ = std::move(c.Record);
  nelLog_.clear();
  // The folders keep their numbers: callers may hold what they decided for one.
  colonna_.clear();
  colonnaFoto_ = {};
  colonnaInFoto_ = false;
  colonnaPronta_ = false;
  LasciaFoto();
  frameDopoFoto_ = std::max<uint64_t>(c.Frame, FrameFoto);
  std::error_code ec;
  std::filesystem::remove(percorso_.parent_path() / "tabella.dat", ec);
}

WVoceFotoTabella WVociFotoTabella::operator[](size_t i) const noexcept { return Da(i, voci_ + i * 32); }

WVoceFotoTabella WVociFotoTabella::Da(size_t i, const char* e) const noexcept {
  WVoceFotoTabella v;
  v.Id = WBinario::LeggiI32(e);
  v.Cartella = WBinario::LeggiU32(e + 4);
  v.Dimensione = static_cast<int64_t>(WBinario::LeggiU64(e + 8));
  v.Inizio = WBinario::LeggiU64(e + 16);
  v.Lunghezza = WBinario::LeggiU32(e + 24);
  v.Controllo = WBinario::LeggiU32(e + 28);
  v.Tolta = tolte_[i];
  return v;
}

int32_t WVociFotoTabella::IdA(size_t i) const noexcept { return WBinario::LeggiI32(voci_ + i * 32); }

int64_t WVociFotoTabella::DimensioneA(size_t i) const noexcept {
  return static_cast<int64_t>(WBinario::LeggiU64(voci_ + i * 32 + 8));
}

std::optional<size_t> WVociFotoTabella::Posizione(int32_t id) const noexcept {
  if (numero_ == 0) return numero_;
  if (ultimo_ == 0) ultimo_ = PezzoBuono((numero_ - 1) / VociPezzo) ? IdA(numero_ - 1) : -1;
  if (ultimo_ > 0 && id > ultimo_) return numero_;
  size_t basso = 0, alto = numero_;
  while (basso < alto) {
    const size_t mezzo = basso + (alto - basso) / 2;
    if (!PezzoBuono(mezzo / VociPezzo)) return std::nullopt;
    if (IdA(mezzo) < id) basso = mezzo + 1;
    else alto = mezzo;
  }
  if (basso == numero_) return numero_;
  if (!PezzoBuono(basso / VociPezzo)) return std::nullopt;
  return IdA(basso) == id ? basso : numero_;
}

bool WVociFotoTabella::VociBuone(size_t p) const noexcept {
  // Only the fields checked are read: the id, the folder, the payload's start and length.
  const size_t da = p * VociPezzo, a = std::min(numero_, da + VociPezzo);
  int32_t prima = da > 0 ? IdA(da - 1) : 0;
  for (size_t i = da; i < a; ++i) {
    const char* e = voci_ + i * 32;
    const int32_t id = WBinario::LeggiI32(e);
    const uint64_t inizio = WBinario::LeggiU64(e + 16);
    if (id <= prima || WBinario::LeggiU32(e + 4) >= controllo_.Cartelle || inizio < controllo_.InizioPayload ||
        inizio > controllo_.Dimensione || WBinario::LeggiU32(e + 24) > controllo_.Dimensione - inizio)
      return false;
    prima = id;
  }
  return true;
}

bool WVociFotoTabella::ControllaPezzi(size_t da, size_t a) const noexcept {
  // The pieces not checked yet, hashed side by side a group at a time.
  constexpr size_t kGruppo = 64;
  std::string_view viste[kGruppo];
  size_t pezzi[kGruppo];
  uint64_t calcolati[kGruppo];
  for (size_t p = da; p < a;) {
    size_t m = 0;
    for (; m < kGruppo && p < a; ++p) {
      if (buoni_[p]) continue;
      const size_t inizio = p * VociPezzo;
      viste[m] = std::string_view(voci_ + inizio * 32, (std::min(numero_, inizio + VociPezzo) - inizio) * 32);
      pezzi[m++] = p;
    }
    if (controllo_.HashPezzi) WBinario::Hash64Molti(viste, m, calcolati);
    for (size_t j = 0; j < m; ++j) {
      if (controllo_.HashPezzi && calcolati[j] != WBinario::LeggiU64(controllo_.HashPezzi + pezzi[j] * 8)) return false;
      if (!VociBuone(pezzi[j])) return false;
      buoni_[pezzi[j]] = 1;
      ++controllati_;
    }
  }
  return true;
}

std::optional<WVoceFotoTabella> WMailTable::InFoto(int32_t id) const {
  if (fotoVoci_.empty()) return std::nullopt;
  const auto i = fotoVoci_.Posizione(id);
  if (!i) {
    RicaricaDalLog();
    return std::nullopt;
  }
  if (*i == fotoVoci_.size() || fotoVoci_[*i].Tolta) return std::nullopt;
  return fotoVoci_[*i];
}

bool WMailTable::DirectoryIntera() const {
  if (fotoVoci_.empty()) return true;
  const size_t prima = fotoVoci_.Controllati();
  if (fotoVoci_.TuttiBuoni()) {
    // The pieces just checked were read whole: their pages need not stay in the process.
    if ((fotoVoci_.Controllati() - prima) * WVociFotoTabella::VociPezzo * 32 >= ByteTraRilasci) foto_.Rilascia();
    return true;
  }
  RicaricaDalLog();
  return false;
}

WMailRecord WMailTable::DallaFoto(const WVoceFotoTabella& v) const {
  auto r = DecodificaRecord(std::string_view(foto_.Dati() + v.Inizio, v.Lunghezza));
  // Only checked payloads are decoded: one that does not decode was written wrong.
  if (!r) throw WDatiNonValidi("tabella.dat: record " + std::to_string(v.Id) + " illeggibile");
  return std::move(*r);
}

void WMailTable::Materializza() const {
  if (!DirectoryIntera() || fotoVoci_.empty()) return;
  for (const auto& f : fotoVoci_)
    if (!f.Tolta && !Integra(f)) {
      RicaricaDalLog();
      return;
    }
  record_.reserve(record_.size() + fotoVive_);
  for (const auto& f : fotoVoci_)
    if (!f.Tolta) record_.emplace(f.Id, DallaFoto(f));
  ColonneInMemoria();
  LasciaFoto(false);
}

bool WMailTable::TogliDallaFoto(int32_t id) noexcept {
  if (fotoVoci_.empty()) return true;
  const auto i = fotoVoci_.Posizione(id);
  if (!i) return false;
  if (*i < fotoVoci_.size() && !fotoVoci_.ToltaA(*i)) {
    // Columns read in place skip the entries marked here: they must name the same record.
    if (colonnaInFoto_ && (*i >= colonnaFoto_.size() || colonnaFoto_[*i].Id != id)) return false;
    fotoVoci_.Togli(*i);
    --fotoVive_;
    fotoImprontaTolte_ += WBinario::QuotaId(id);
  }
  return true;
}

void WMailTable::TogliDallaFotoOppureRicarica(int32_t id) {
  if (!TogliDallaFoto(id)) RicaricaDalLog();
}

bool WMailTable::ScriviFoto() {
  // The header reaches the log first: the snapshot covers the log as it is on disk.
  const auto coperto = static_cast<uint64_t>(file_.Dimensione());
  if (coperto < 8) return false;
  // A damaged piece of the directory: the records come from the log, and make the new snapshot.
  (void)DirectoryIntera();
  foto_.Rilascia();
  // Every record in ascending id order: the snapshot's carried over where their payloads lie, those
  // decoded coded again, those in the log read again. The records are gone through three times (for
  // their fields and hashes, then for the columns and for the payloads as they are written), so that
  // no coded copy of the table nor of its columns is held while the file is made.
  std::vector<int32_t> altri;  // the ids of record_ and nelLog_, ascending
  altri.reserve(record_.size() + nelLog_.size());
  for (const auto& [id, r] : record_) altri.push_back(id);
  for (const auto& [id, posto] : nelLog_) altri.push_back(id);
  std::sort(altri.begin(), altri.end());
  LettoreFrame lettore(lettura_, std::max<size_t>(BloccoFoto, 1), &byteLogFoto_);
  std::string codificato;
  // The old snapshot's directory and payloads are read beside its mapping (see WLetturaInAvanti): a
  // touch of the mapping would map up to a megabyte around it, and a snapshot written during a long
  // pull would keep that much of the old one in the process however often the walk let go behind
  // itself.
  const uint64_t inizioVoci = fotoVoci_.empty() ? 0 : static_cast<uint64_t>(fotoVoci_.Inizio() - foto_.Dati());
  // Entry i of the old directory through `l`; nothing where the file no longer holds it.
  auto voceLetta = [this, inizioVoci](WLetturaInAvanti& l, size_t i) -> std::optional<WVoceFotoTabella> {
    const auto e = l.Leggi(inizioVoci + i * 32, 32);
    if (e.size() != 32) return std::nullopt;
    return fotoVoci_.Da(i, e.data());
  };
  // Calls visita(id, folder, Dimensione, payload, entry) for each record (entry: the snapshot's
  // entry of a record carried over, else null); false when a payload does not check (or a frame of
  // the log no longer reads back).
  using Visita = std::function<void(int32_t, std::string_view, int64_t, std::string_view, const WVoceFotoTabella*)>;
  auto ogni = [&](const Visita& visita) -> bool {
    auto dalResto = [&](int32_t id) {
      if (const auto it = record_.find(id); it != record_.end()) {
        codificato = CodificaRecord(it->second);
        visita(id, it->second.Cartella, it->second.Dimensione, codificato, nullptr);
        return true;
      }
      const uint64_t posto = nelLog_.at(id);
      const auto payload = lettore.Payload(posto >> kBitLunghezza, static_cast<size_t>(posto & kMascheraLunghezza));
      const auto r = payload ? DecodificaRecord(*payload) : std::nullopt;
      if (!r || r->Id != id) return false;
      visita(id, r->Cartella, r->Dimensione, *payload, nullptr);
      return true;
    };
    auto m = altri.begin();
    WLetturaInAvanti lettura(foto_), letturaVoci(foto_);
    for (size_t i = 0; i < fotoVoci_.size(); ++i) {
      const auto letta = voceLetta(letturaVoci, i);
      if (!letta) return false;
      const WVoceFotoTabella& v = *letta;
      while (m != altri.end() && *m < v.Id)
        if (!dalResto(*m++)) return false;
      if (v.Tolta) continue;
      // A payload carried over is checked like one decoded: a damaged one is not copied on.
      const std::string_view payload = lettura.Leggi(v.Inizio, v.Lunghezza);
      if (payload.size() != v.Lunghezza || static_cast<uint32_t>(WBinario::Hash64(payload)) != v.Controllo) return false;
      visita(v.Id, fotoCartelle_[v.Cartella], v.Dimensione, payload, &v);
    }
    while (m != altri.end())
      if (!dalResto(*m++)) return false;
    return true;
  };

  // First time through: the folders' numbers, the directory fields of the records not carried over
  // (those carried over have theirs in the snapshot's directory), the columns' pieces' hashes (the
  // columns from the payloads, as an opening would read them).
  struct Voce {
    int32_t Id;
    uint32_t Cartella;
    int64_t Dimensione;
    uint32_t Lunghezza;
    uint32_t Controllo;
  };
  std::vector<Voce> vociAltri;  // of the records not carried over, ascending ids
  vociAltri.reserve(altri.size());
  std::vector<uint32_t> numeriFoto(fotoCartelle_.size(), 0);  // by the snapshot's folder number
  size_t conteggio = 0;
  uint64_t impronta = 0;
  std::unordered_map<std::string, uint32_t, WHashTesto, std::equal_to<>> numeri;
  std::vector<std::string_view> cartelle;
  std::string pezzo;
  std::string hashColonne;  // u64 each
  int64_t minima = INT64_MAX;
  bool buone = true;
  auto colonna = [&](std::string_view payload, uint32_t cartella, char* e) {
    auto c = ColonnaDaPayload(payload);
    if (!c) buone = false;
    WColonnaRecord x = c.value_or(WColonnaRecord{});
    x.Cartella = cartella;
    ScriviColonna(e, x);
  };
  const bool lette = ogni([&](int32_t id, std::string_view cartella, int64_t dimensione, std::string_view payload,
                              const WVoceFotoTabella* f) {
    auto it = numeri.find(cartella);
    if (it == numeri.end()) {
      it = numeri.emplace(std::string(cartella), static_cast<uint32_t>(cartelle.size())).first;
      cartelle.push_back(it->first);
    }
    char e[kByteColonna];
    colonna(payload, it->second, e);
    pezzo.append(e, kByteColonna);
    if (pezzo.size() == kVociPezzo * kByteColonna) {
      WBinario::U64(hashColonne, WBinario::Hash64(pezzo));
      pezzo.clear();
    }
    if (f) numeriFoto[f->Cartella] = it->second;
    else
      vociAltri.push_back({id, it->second, dimensione, static_cast<uint32_t>(payload.size()),
                           static_cast<uint32_t>(WBinario::Hash64(payload))});
    ++conteggio;
    impronta += WBinario::QuotaId(id);
    minima = std::min(minima, dimensione);
  });
  if (!lette || !buone) return false;
  if (!pezzo.empty()) WBinario::U64(hashColonne, WBinario::Hash64(pezzo));
  // Every record's directory fields in ascending ids, in the order the pass above met them: those
  // carried over read from the snapshot's directory (checked whole above; read beside its mapping),
  // merged with those of the others.
  struct Cursore {
    Cursore(const WMailTable& tabella, const std::vector<Voce>& a, const std::vector<uint32_t>& n,
            const decltype(voceLetta)& l)
        : t(tabella), altri(a), numeri(n), leggi(l), lettura(tabella.foto_) {}
    const WMailTable& t;
    const std::vector<Voce>& altri;
    const std::vector<uint32_t>& numeri;
    const decltype(voceLetta)& leggi;
    WLetturaInAvanti lettura;
    size_t i = 0, j = 0;
    std::optional<WVoceFotoTabella> voce;  // entry i, once read
    std::optional<Voce> Prossima() {
      while (i < t.fotoVoci_.size() && t.fotoVoci_.ToltaA(i)) ++i;
      const bool foto = i < t.fotoVoci_.size();
      if (foto && !voce) voce = leggi(lettura, i);
      // An entry that no longer reads back (the file cut under the walk) ends the cursor short: the
      // walk beside it then meets an id it does not give, and the new snapshot is not written.
      if (foto && !voce) return std::nullopt;
      if (j < altri.size() && (!foto || altri[j].Id < voce->Id)) return altri[j++];
      if (!foto) return std::nullopt;
      const WVoceFotoTabella v = *voce;
      voce.reset();
      ++i;
      return Voce{v.Id, numeri[v.Cartella], v.Dimensione, v.Lunghezza, v.Controllo};
    }
  };

  std::string f(kMagiaFotoTabella, 4);
  WBinario::I32(f, 3);
  WBinario::U64(f, coperto);
  // The window hash is read through a descriptor of its own (the log's is write-positioned).
  const int fd = ::open(percorso_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const uint64_t finestra = HashFinestra(fd, coperto);
  ::close(fd);
  WBinario::U64(f, finestra);
  WBinario::I32(f, static_cast<int32_t>(conteggio));
  WBinario::I32(f, static_cast<int32_t>(cartelle.size()));
  WBinario::I64(f, minima);
  const size_t posColonne = f.size();
  WBinario::U64(f, 0);  // the columns' offset, once known
  WBinario::U64(f, impronta);
  for (const auto c : cartelle) WBinario::Stringa(f, c);
  const size_t pezzi = (conteggio + kVociPezzo - 1) / kVociPezzo;
  const uint64_t directory = f.size() + pezzi * 16 + 8;
  const uint64_t inizioColonne = (directory + conteggio * 32 + 7) / 8 * 8;
  const uint64_t inizioPayload = inizioColonne + conteggio * kByteColonna;
  for (int i = 0; i < 8; ++i) f[posColonne + i] = static_cast<char>((inizioColonne >> (8 * i)) & 0xFF);
  // The directory's pieces, made from the fields (twice: for their hashes, then as they are written).
  auto pezzoDirectory = [&](Cursore& c, uint64_t& offset) {
    pezzo.clear();
    for (size_t k = 0; k < kVociPezzo; ++k) {
      const auto v = c.Prossima();
      if (!v) break;
      WBinario::I32(pezzo, v->Id);
      WBinario::U32(pezzo, v->Cartella);
      WBinario::I64(pezzo, v->Dimensione);
      WBinario::U64(pezzo, offset);
      WBinario::U32(pezzo, v->Lunghezza);
      WBinario::U32(pezzo, v->Controllo);
      offset += v->Lunghezza;
    }
  };
  uint64_t offset = inizioPayload;
  {
    Cursore c{*this, vociAltri, numeriFoto, voceLetta};
    for (size_t p = 0; p < pezzi; ++p) {
      pezzoDirectory(c, offset);
      WBinario::U64(f, WBinario::Hash64(pezzo));
    }
  }
  f += hashColonne;
  WBinario::U64(f, WBinario::Hash64(f));
  // Not synced: the log is the authority, and a snapshot that did not reach the disk whole fails a
  // hash.
  SostituisciFile(percorso_.parent_path() / "tabella.dat",
                  [&](WUscitaFile& o) {
                    auto scrivi = [&](std::string_view b) { o.write(b.data(), static_cast<std::streamsize>(b.size())); };
                    scrivi(f);
                    uint64_t dove = inizioPayload;
                    {
                      Cursore c{*this, vociAltri, numeriFoto, voceLetta};
                      for (size_t p = 0; p < pezzi; ++p) {
                        pezzoDirectory(c, dove);
                        scrivi(pezzo);
                      }
                    }
                    scrivi(std::string(inizioColonne - directory - conteggio * 32, '\0'));
                    // Only what the first time through read is written: anything else fails the file.
                    size_t k = 0;
                    pezzo.clear();
                    Cursore c{*this, vociAltri, numeriFoto, voceLetta};
                    const bool uguali = ogni([&](int32_t id, std::string_view, int64_t, std::string_view payload,
                                                 const WVoceFotoTabella*) {
                      const auto v = c.Prossima();
                      if (!v || v->Id != id) {
                        buone = false;
                        return;
                      }
                      ++k;
                      char e[kByteColonna];
                      colonna(payload, v->Cartella, e);
                      pezzo.append(e, kByteColonna);
                      if (pezzo.size() >= 64 * 1024) {
                        scrivi(pezzo);
                        pezzo.clear();
                      }
                    });
                    scrivi(pezzo);
                    k = 0;
                    Cursore d{*this, vociAltri, numeriFoto, voceLetta};
                    const bool ancora = uguali && buone && ogni([&](int32_t id, std::string_view, int64_t, std::string_view payload,
                                                                    const WVoceFotoTabella*) {
                      const auto v = d.Prossima();
                      if (!v || v->Id != id || v->Lunghezza != payload.size() ||
                          v->Controllo != static_cast<uint32_t>(WBinario::Hash64(payload)))
                        buone = false;
                      ++k;
                      scrivi(payload);
                    });
                    if (!ancora || !buone || k != conteggio)
                      throw WDatiNonValidi("tabella.log cambiato mentre se ne scriveva tabella.dat");
                  },
                  false);
  foto_.Rilascia();
  return true;
}

size_t WMailTable::FotoDurante() const {
  std::lock_guard lock(m_);
  return fotoDurante_;
}

uint64_t WMailTable::ByteLogPerFoto() const {
  std::lock_guard lock(m_);
  return byteLogFoto_;
}

size_t WMailTable::ColonneTenute() const {
  std::lock_guard lock(m_);
  return colonna_.size();
}

void WMailTable::FotoSeOltre() {
  const size_t fuori = record_.size() + nelLog_.size();
  const size_t soglia = std::max(MemoriaColonne / ByteFuoriFoto, fotoVive_ / 8);
  if (fuori <= soglia || fuori < fotoRinviataA_ || frameDopoFoto_ < FrameFoto) return;
  LasciaColonne();
  bool scritta = false;
  try {
    scritta = ScriviFoto();
  } catch (const WErrore& e) {
    WLog::Log(std::string("tabella.dat non scritto ora (") + e.what() + ")");
  }
  if (!scritta) {
    // The records stay where they are held; the next try comes a budget later.
    fotoRinviataA_ = fuori + soglia;
    return;
  }
  fotoRinviataA_ = 0;
  ++fotoDurante_;
  RiapriFoto();
  SegnaIdUsato();
}

void WMailTable::SegnaIdUsato() {
  if (idUsato_ <= IdMassimoInterno()) return;
  std::string payload;
  WBinario::I32(payload, idUsato_);
  try {
    (void)Accoda(TipoEliminato, payload);
    ++frameDopoFoto_;
  } catch (const WErrore& e) {
    WLog::Log(std::string("tabella.log: ultimo id usato non annotato ora (") + e.what() + ")");
  }
}

void WMailTable::LasciaColonne() const {
  std::vector<VoceColonna>().swap(colonna_);
  colonnaFoto_ = {};
  colonnaInFoto_ = false;
  colonnaPronta_ = false;
  tolte_ = 0;
}

void WMailTable::RiapriFoto() {
  const auto lunghezza = static_cast<uint64_t>(file_.Dimensione());
  const bool colonne = colonnaPronta_;
  LasciaColonne();
  LasciaFoto();
  fotoPrimaForma_ = false;
  bool diverso = false;
  if (CaricaFoto(lunghezza, diverso) != lunghezza) {
    // Not the file just written (changed from outside meanwhile): the log answers, as it would at
    // an opening.
    LasciaFoto();
    RicaricaDalLog();
    return;
  }
  std::unordered_map<int32_t, WMailRecord>().swap(record_);
  nelLog_.clear();
  frameDopoFoto_ = 0;
  if (colonne) RicostruisciColonna();
  foto_.Rilascia();
}

WMailTable::~WMailTable() {
  try {
    Dispose();
  } catch (...) {
  }
  if (lettura_ >= 0) ::close(lettura_);
}

void WMailTable::Dispose() {
  std::lock_guard lock(m_);
  if (!file_.Aperto()) return;
  try {
    Ripara();
    if (!inSospeso_.empty()) {
      file_.Accoda(inSospeso_);
      inSospeso_.clear();
    }
  } catch (const WErroreIO&) {
    // Still no room: the next opening finds the file as this one did.
    file_.Chiudi();
    return;
  }
  if (frameDopoFoto_ >= FrameFoto) {
    try {
      // The records are read from the new snapshot from here on, as after an opening: what the
      // session held of them is let go before the rest of the archive closes (the columns before
      // the snapshot is made: it makes its own from the payloads).
      LasciaColonne();
      if (ScriviFoto()) {
        RiapriFoto();
        SegnaIdUsato();
      }
    } catch (const WErrore&) {
      // The next opening replays the log instead.
    }
  }
  file_.Chiudi();
  // The snapshot stays mapped: records are still read after closing.
}

std::optional<WMailRecord> WMailTable::Trova(int32_t id) const {
  std::lock_guard lock(m_);
  auto it = record_.find(id);
  if (it != record_.end()) return it->second;
  if (const auto posto = nelLog_.Posto(id)) {
    if (auto r = DalLog(id, *posto)) return r;
    WLog::Log("tabella.log: il record " + std::to_string(id) + " non si rilegge dove fu scritto");
    RicaricaDalLog();
    if (auto r = record_.find(id); r != record_.end()) return r->second;
    return std::nullopt;
  }
  if (fotoVoci_.empty()) return std::nullopt;
  if (const auto v = InFoto(id)) {
    if (Integra(*v)) return DallaFoto(*v);
    RicaricaDalLog();
  }
  // Back to the log (a damaged payload or piece of the directory): the map answers.
  if (fotoVoci_.empty())
    if (auto r = record_.find(id); r != record_.end()) return r->second;
  return std::nullopt;
}

std::vector<WMailRecord> WMailTable::Tutti() const {
  std::lock_guard lock(m_);
  Materializza();
  std::vector<WMailRecord> v;
  v.reserve(record_.size() + nelLog_.size());
  OgniRecord([&](const WMailRecord& r) { v.push_back(r); });
  return v;
}

std::vector<WMailRecord> WMailTable::Dove(const std::function<bool(const WMailRecord&)>& scelta) const {
  std::lock_guard lock(m_);
  Materializza();
  std::vector<WMailRecord> v;
  OgniRecord([&](const WMailRecord& r) {
    if (scelta(r)) v.push_back(r);
  });
  return v;
}

std::vector<WMailRecord> WMailTable::ConDimensione(int64_t dimensione) const {
  std::lock_guard lock(m_);
  std::vector<WMailRecord> v;
  OgniRecord([&](const WMailRecord& r) {
    if (r.Dimensione == dimensione) v.push_back(r);
  });
  // Every opening asks for the pending size, smaller than any real one: the snapshot's smallest size
  // answers for its records at once. Otherwise only the size field of each entry is read until one
  // matches.
  if (dimensione < fotoDimensioneMinima_) return v;
  if (!DirectoryIntera()) {
    v.clear();
    for (const auto& [id, r] : record_)
      if (r.Dimensione == dimensione) v.push_back(r);
    return v;
  }
  for (size_t i = 0; i < fotoVoci_.size(); ++i)
    if (fotoVoci_.DimensioneA(i) == dimensione && !fotoVoci_.ToltaA(i)) {
      const WVoceFotoTabella f = fotoVoci_[i];
      if (!Integra(f)) {
        RicaricaDalLog();
        v.clear();
        for (const auto& [id, r] : record_)
          if (r.Dimensione == dimensione) v.push_back(r);
        return v;
      }
      v.push_back(DallaFoto(f));
    }
  return v;
}

std::vector<int32_t> WMailTable::Id() const {
  std::lock_guard lock(m_);
  (void)DirectoryIntera();
  // The snapshot's ids ascend already: only the records read from the log after it are sorted, and
  // the two runs merged (the two sets never share an id).
  std::vector<int32_t> dalLog;
  dalLog.reserve(record_.size() + nelLog_.size());
  for (const auto& [id, r] : record_) dalLog.push_back(id);
  for (const auto& [id, posto] : nelLog_) dalLog.push_back(id);
  std::sort(dalLog.begin(), dalLog.end());
  std::vector<int32_t> v;
  v.reserve(dalLog.size() + fotoVive_);
  auto l = dalLog.begin();
  const bool tutte = fotoVive_ == fotoVoci_.size();  // (no entry replaced: none to skip)
  for (size_t i = 0; i < fotoVoci_.size(); ++i) {
    if (!tutte && fotoVoci_.ToltaA(i)) continue;
    const int32_t id = fotoVoci_.IdA(i);
    while (l != dalLog.end() && *l < id) v.push_back(*l++);
    v.push_back(id);
  }
  v.insert(v.end(), l, dalLog.end());
  return v;
}

std::vector<int32_t> WMailTable::IdDove(const std::function<bool(const WMailRecord&)>& scelta) const {
  std::lock_guard lock(m_);
  std::vector<int32_t> v;
  Materializza();
  v.reserve(record_.size() + nelLog_.size());
  OgniRecord([&](const WMailRecord& r) {
    if (scelta(r)) v.push_back(r.Id);
  });
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<int32_t> WMailTable::IdInCartelle(const std::function<bool(std::string_view)>& scelta) const {
  std::lock_guard lock(m_);
  // Each folder of a pull asks for its ids after snapshots written on the way let the columns go:
  // they are not built again (and then kept in step with every record written) for that.
  if (std::vector<int32_t> v; !colonnaPronta_ && IdInCartelleSenzaColonne(scelta, v)) return v;
  ColonnePronte();
  std::vector<char> accettata(cartelle_.size());
  for (size_t i = 0; i < cartelle_.size(); ++i) accettata[i] = scelta(cartelle_[i]) ? 1 : 0;
  std::vector<int32_t> v;
  // A path no folder answers to (the archive's watcher asks so for each save's temporary file gone)
  // has no record in it: no walk of every record's columns to say so.
  if (std::find(accettata.begin(), accettata.end(), 1) == accettata.end()) return v;
  // Each pass of a folder asks for its ids: the scan reads every record's columns beside the
  // mapping (see OgniColonna).
  OgniColonna([&](const WColonnaRecord& e) {
    if (accettata[e.Cartella]) v.push_back(e.Id);
  });
  return v;
}

bool WMailTable::IdInCartelleSenzaColonne(const std::function<bool(std::string_view)>& scelta,
                                          std::vector<int32_t>& v) const {
  if constexpr (!kColonneInPosto) {
    return false;
  } else {
    if (fotoVive_ == 0 || fotoColonne_ == 0) return false;
    // The directory's first and last pieces, for the ids ColonneAllineate compares.
    if (!fotoVoci_.PezzoBuono(0) || !fotoVoci_.PezzoBuono((fotoVoci_.size() - 1) / WVociFotoTabella::VociPezzo))
      return false;
    std::span<const WColonnaRecord> foto;
    if (!ColonneDellaFoto(foto) || !ColonneAllineate(foto)) return false;
    std::vector<char> fotoScelta(fotoCartelle_.size());
    for (size_t i = 0; i < fotoCartelle_.size(); ++i) fotoScelta[i] = scelta(fotoCartelle_[i]) ? 1 : 0;
    std::vector<int8_t> perNumero(cartelle_.size(), -1);  // by the table's number: -1 not asked yet
    auto accettata = [&](uint32_t n) {
      if (n >= perNumero.size()) perNumero.resize(n + 1, -1);
      if (perNumero[n] < 0) perNumero[n] = n < cartelle_.size() && scelta(cartelle_[n]) ? 1 : 0;
      return perNumero[n] == 1;
    };
    const bool tutte = fotoVive_ == fotoVoci_.size();  // (no entry replaced: none to skip)
    // Read beside the mapping (see OgniColonnaFoto); what the checks above mapped (the directory's
    // ends, the columns' first and last) goes once after it.
    // (No walk where none of the snapshot's folders is chosen: it would find nothing.)
    if (std::find(fotoScelta.begin(), fotoScelta.end(), 1) != fotoScelta.end())
      OgniColonnaFoto([&](size_t i, const WColonnaRecord& c) {
        if ((tutte || !fotoVoci_.ToltaA(i)) && c.Cartella < fotoScelta.size() && fotoScelta[c.Cartella]) v.push_back(c.Id);
      }, foto);
    foto_.Rilascia();
    const size_t dallaFoto = v.size();
    nelLog_.OgniCartella([&](int32_t id, uint32_t cartella) {
      if (accettata(cartella)) v.push_back(id);
    });
    for (const auto& [id, r] : record_)
      if (accettata(NumeroCartella(r.Cartella))) v.push_back(id);
    // The three runs ascend apart (the records after the snapshot replace its entries of theirs).
    if (v.size() > dallaFoto) {
      std::sort(v.begin() + static_cast<std::ptrdiff_t>(dallaFoto), v.end());
      std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(dallaFoto), v.end());
    }
    return true;
  }
}

void WMailTable::PerOgniColonna(
    const std::function<void(const WColonnaRecord&, std::string_view cartella)>& visita) const {
  std::lock_guard lock(m_);
  ColonnePronte();
  // A pass over every record (the folder tree's counts, a folder's rows, made again by the window
  // at each change a pull reports): the columns are read beside the mapping (see OgniColonna).
  OgniColonna([&](const WColonnaRecord& e) { visita(e, cartelle_[e.Cartella]); });
  // What lookups mapped since (a record's columns, the directory) goes too, once.
  if (colonnaInFoto_) foto_.Rilascia();
}

void WMailTable::PerOgniColonna(
    std::span<const int32_t> ids,
    const std::function<void(const WColonnaRecord&, std::string_view cartella)>& visita) const {
  std::lock_guard lock(m_);
  ColonnePronte();
  for (const int32_t id : ids)
    if (const auto e = VoceDi(id)) visita(*e, cartelle_[e->Cartella]);
}

void WMailTable::ConColonne(const std::function<void(std::span<const WColonnaRecord> colonne,
                                                     std::span<const std::string> cartelle)>& leggi) const {
  std::lock_guard lock(m_);
  ColonnePronte();
  if (ColonneInUnPezzo()) {
    leggi(colonnaInFoto_ ? colonnaFoto_ : std::span<const WColonnaRecord>(colonna_), cartelle_);
    return;
  }
  // The snapshot's columns in place with those of the records written since beside them: the reader
  // gets them a stretch at a time, in place where it can, else merged in a buffer of its own. No
  // merged copy of every record's columns is made or kept: a pull in the window, whose list reads
  // them at each change it reports, would hold one growing with the table until the next snapshot.
  if (ColonneAccantoInPosto(leggi)) return;
  constexpr size_t kTratto = 1024;
  std::vector<VoceColonna> tratto;
  tratto.reserve(kTratto);
  bool letto = false;
  OgniColonna([&](const WColonnaRecord& c) {
    tratto.push_back(c);
    if (tratto.size() == kTratto) {
      leggi(tratto, cartelle_);
      tratto.clear();
      letto = true;
    }
  });
  if (!tratto.empty() || !letto) leggi(tratto, cartelle_);
}

bool WMailTable::ColonneAccantoInPosto(const std::function<void(std::span<const WColonnaRecord> colonne,
                                                                std::span<const std::string> cartelle)>& leggi) const {
  if (!colonnaInFoto_) return false;
  const std::span<const VoceColonna> foto = colonnaFoto_;
  const auto prima = [](const VoceColonna& e, int32_t x) { return e.Id < x; };
  // Where a held entry falls in the snapshot, from `f` on (the held ascend too): its id's entry,
  // which it hides, or the first above it.
  const auto posto = [&](size_t f, int32_t id) {
    if (foto.empty() || id > foto.back().Id) return foto.size();
    return static_cast<size_t>(std::lower_bound(foto.begin() + static_cast<std::ptrdiff_t>(f), foto.end(), id, prima) -
                               foto.begin());
  };
  size_t nascoste = 0;
  for (size_t f = 0; const VoceColonna& e : colonna_) {
    f = posto(f, e.Id);
    if (f < foto.size() && foto[f].Id == e.Id) {
      ++nascoste;
      ++f;
    }
  }
  // An entry the snapshot marks gone with none held for it (the held entries of removed records are
  // dropped in bulk) would show in a run: merged by copy instead.
  if (nascoste != fotoVoci_.size() - fotoVive_) return false;
  bool letto = false;
  // The snapshot's runs name their folders by the snapshot's numbers, the held ones by the table's.
  const auto consegna = [&](std::span<const VoceColonna> tratto, std::span<const std::string> cartelle) {
    if (tratto.empty()) return;
    leggi(tratto, cartelle);
    letto = true;
  };
  const std::span<const VoceColonna> tenute = colonna_;
  size_t f = 0, da = 0;  // the next of the snapshot's entries and of the held ones to hand out
  for (size_t j = 0; j < tenute.size(); ++j) {
    const size_t p = posto(f, tenute[j].Id);
    if (p > f) {
      consegna(tenute.subspan(da, j - da), cartelle_);
      consegna(foto.subspan(f, p - f), fotoCartelle_);
      f = p;
      da = j;
    }
    if (f < foto.size() && foto[f].Id == tenute[j].Id) ++f;
  }
  consegna(tenute.subspan(da), cartelle_);
  consegna(foto.subspan(f), fotoCartelle_);
  if (!letto) leggi({}, cartelle_);
  return true;
}

std::optional<WColonnaRecord> WMailTable::Colonna(int32_t id) const {
  std::lock_guard lock(m_);
  ColonnePronte();
  return VoceDi(id);
}

std::optional<WColonnaRecord> WMailTable::VoceDi(int32_t id) const {
  auto prima = [](const VoceColonna& e, int32_t x) { return e.Id < x; };
  // Those held first: a record of the snapshot written again since is there (or marked gone).
  const auto it = std::lower_bound(colonna_.begin(), colonna_.end(), id, prima);
  if (it != colonna_.end() && it->Id == id) {
    if (it->Cartella == kColonnaTolta) return std::nullopt;
    return *it;
  }
  if (!colonnaInFoto_) return std::nullopt;
  const auto f = std::lower_bound(colonnaFoto_.begin(), colonnaFoto_.end(), id, prima);
  if (f == colonnaFoto_.end() || f->Id != id || fotoVoci_.ToltaA(static_cast<size_t>(f - colonnaFoto_.begin())))
    return std::nullopt;
  WColonnaRecord c = *f;
  c.Cartella = fotoNumeri_[c.Cartella];
  return c;
}

bool WMailTable::ColonneInUnPezzo() const noexcept {
  if (!colonnaInFoto_) return true;
  if (!colonna_.empty() || fotoVive_ != fotoVoci_.size()) return false;
  for (size_t i = 0; i < fotoNumeri_.size(); ++i)
    if (fotoNumeri_[i] != i) return false;
  return true;
}

template <class F>
void WMailTable::OgniColonnaFoto(F&& visita, std::span<const WColonnaRecord> foto) const {
  // The snapshot's columns are read through its descriptor, a stretch at a time, beside the mapping:
  // a walk through the mapping maps the page cache's whole block at each touch, and letting the pages
  // go behind it (a flush of every processor's view of the process, in a program of many threads)
  // cost more than the walk itself at each folder's pass of a pull, and at each file the archive's
  // watcher checks. Where the file no longer holds a stretch, the mapping answers for it.
  constexpr size_t kTratto = 1024;
  std::vector<WColonnaRecord> tratto(std::min(kTratto, foto.size()));
  const auto inizio = static_cast<uint64_t>(reinterpret_cast<const char*>(foto.data()) - foto_.Dati());
  for (size_t da = 0; da < foto.size(); da += kTratto) {
    const size_t n = std::min(kTratto, foto.size() - da);
    const size_t byte = n * sizeof(WColonnaRecord);
    const WColonnaRecord* letti = foto.data() + da;
    try {
      if (foto_.Leggi(inizio + da * sizeof(WColonnaRecord), reinterpret_cast<char*>(tratto.data()), byte) == byte)
        letti = tratto.data();
    } catch (const WErrore&) {
    }
    for (size_t k = 0; k < n; ++k) visita(da + k, letti[k]);
  }
}

template <class F>
void WMailTable::OgniColonna(F&& visita) const {
  if (!colonnaInFoto_) {
    for (const auto& e : colonna_)
      if (e.Cartella != kColonnaTolta) visita(e);
    return;
  }
  const bool tutte = fotoVive_ == fotoVoci_.size();  // (no entry replaced: none to skip)
  auto t = colonna_.begin();
  OgniColonnaFoto([&](size_t i, WColonnaRecord c) {
    if (!tutte && fotoVoci_.ToltaA(i)) return;
    if (c.Cartella >= fotoNumeri_.size()) return;  // (changed on disk since it was checked)
    for (; t != colonna_.end() && t->Id < c.Id; ++t)
      if (t->Cartella != kColonnaTolta) visita(*t);
    c.Cartella = fotoNumeri_[c.Cartella];
    visita(c);
  }, colonnaFoto_);
  for (; t != colonna_.end(); ++t)
    if (t->Cartella != kColonnaTolta) visita(*t);
}

uint32_t WMailTable::NumeroCartella(std::string_view cartella) const {
  if (const auto it = numeroCartella_.find(cartella); it != numeroCartella_.end()) return it->second;
  const auto n = static_cast<uint32_t>(cartelle_.size());
  cartelle_.emplace_back(cartella);
  numeroCartella_.emplace(std::string(cartella), n);
  return n;
}


bool WMailTable::ColonneDellaFoto(std::span<const VoceColonna>& colonne) const {
  colonne = {};
  if (fotoColonne_ == 0) return true;
  const size_t n = fotoVoci_.size();
  const char* const byte = foto_.Dati() + fotoColonne_;
  if constexpr (kColonneInPosto) {
    // Checked once for the mapping.
    if (fotoColonneBuone_) {
      colonne = {reinterpret_cast<const VoceColonna*>(byte), n};
      return true;
    }
  }
  // A slice of pieces at a time; during a long pull the pages checked are let go after each.
  constexpr size_t kFetta = 32 * kVociPezzo;
  int32_t prima = 0;
  for (size_t da = 0; da < n; da += kFetta) {
    const size_t a = std::min(n, da + kFetta);
    if (!PezziIntegri(byte + da * kByteColonna, (a - da) * kByteColonna, kVociPezzo * kByteColonna,
                      fotoHashColonne_ + da / kVociPezzo * 8))
      return false;
    if (!ColonneCredibili(byte, da, a, prima)) return false;
    // The pages checked need not stay: those a reader wants come back from the page cache.
    foto_.Rilascia();
  }
  if constexpr (kColonneInPosto) {
    colonne = {reinterpret_cast<const VoceColonna*>(byte), n};
    fotoColonneBuone_ = true;
  } else {
    colonna_.clear();
    colonna_.reserve(n);
    for (size_t i = 0; i < n; ++i) colonna_.push_back(LeggiColonna(byte + i * kByteColonna));
    colonne = colonna_;
  }
  return true;
}

bool WMailTable::ColonneCredibili(const char* byte, size_t da, size_t a, int32_t& prima) const {
  // Sound bytes the program could not have written are not believed either (nor read as flags).
  for (size_t i = da; i < a; ++i) {
    const char* e = byte + i * kByteColonna;
    const int32_t id = WBinario::LeggiI32(e);
    const auto dataUtc = static_cast<int64_t>(WBinario::LeggiU64(e + 16));
    if (id <= prima || WBinario::LeggiU32(e + 4) >= fotoCartelle_.size() || static_cast<unsigned char>(e[12]) > 1 ||
        static_cast<unsigned char>(e[13]) > 1 || e[14] != 0 || e[15] != 0 ||
        (e[12] ? (dataUtc < 0 || dataUtc > TicksMassimi) : dataUtc != 0))
      return false;
    prima = id;
  }
  return true;
}

void WMailTable::LasciaFoto(bool cartelle) const noexcept {
  // Columns still read in place would point into the unmapped file.
  if (colonnaInFoto_) {
    colonnaFoto_ = {};
    colonnaInFoto_ = false;
    colonnaPronta_ = false;
    std::vector<VoceColonna>().swap(colonna_);
    tolte_ = 0;
  }
  foto_.Chiudi();
  fotoVoci_.clear();
  if (cartelle) fotoCartelle_.clear();
  fotoVive_ = 0;
  fotoColonne_ = 0;
  fotoColonneBuone_ = false;
  fotoHashColonne_ = nullptr;
  fotoDimensioneMinima_ = INT64_MIN;
  fotoImpronta_.reset();
  fotoImprontaTolte_ = 0;
}

void WMailTable::ColonneInMemoria() const {
  if (!colonnaInFoto_) return;
  std::vector<VoceColonna> tutte;
  tutte.reserve(fotoVive_ + colonna_.size());
  OgniColonna([&](const WColonnaRecord& c) { tutte.push_back(c); });
  colonna_ = std::move(tutte);
  tolte_ = 0;
  colonnaFoto_ = {};
  colonnaInFoto_ = false;
}

void WMailTable::RicostruisciColonna() const {
  colonna_.clear();
  colonnaFoto_ = {};
  colonnaInFoto_ = false;
  tolte_ = 0;
  std::vector<WColonnaRecord> dallaFoto;
  // The snapshot's columns in place need only the directory's first and last pieces (for its first
  // and last ids) and those of the entries replaced since (checked when they were looked up); any
  // other use of them reads it all.
  if (fotoVive_ > 0 && fotoColonne_ != 0 &&
      (!fotoVoci_.PezzoBuono(0) || !fotoVoci_.PezzoBuono((fotoVoci_.size() - 1) / WVociFotoTabella::VociPezzo)))
    RicaricaDalLog();
  if (fotoVive_ > 0 && fotoColonne_ != 0) {
    // The snapshot's own columns: checked once, then read in place while nothing changed.
    std::span<const VoceColonna> foto;
    if (!ColonneDellaFoto(foto)) {
      RicaricaDalLog();
    } else {
      std::vector<uint32_t> numeri(fotoCartelle_.size());
      for (size_t i = 0; i < fotoCartelle_.size(); ++i) numeri[i] = NumeroCartella(fotoCartelle_[i]);
      // Read in place when the columns and the directory name the same records; the records
      // outside the snapshot have their columns held beside them.
      if (foto.data() != colonna_.data() && ColonneAllineate(foto)) {
        std::vector<VoceColonna> fuori;
        fuori.reserve(record_.size() + nelLog_.size());
        // A frame of the log found damaged on the way dropped the snapshot: every record is in memory now.
        if (OgniRecord([&](const WMailRecord& r) { fuori.push_back(ColonnaDi(r, NumeroCartella(r.Cartella))); })) {
          RicostruisciColonna();
          return;
        }
        std::sort(fuori.begin(), fuori.end(), [](const VoceColonna& a, const VoceColonna& b) { return a.Id < b.Id; });
        colonna_ = std::move(fuori);
        colonnaFoto_ = foto;
        colonnaInFoto_ = true;
        fotoNumeri_ = std::move(numeri);
        colonnaPronta_ = true;
        return;
      }
      // Columns not in place: the snapshot's without the records changed since, merged with the
      // log's below.
      if (!fotoVoci_.TuttiBuoni()) {
        RicaricaDalLog();
        foto = {};
      }
      dallaFoto.reserve(fotoVive_);
      for (size_t i = 0; i < foto.size(); ++i) {
        if (foto[i].Id != fotoVoci_.IdA(i)) {
          dallaFoto.clear();
          RicaricaDalLog();
          break;
        }
        if (fotoVoci_.ToltaA(i)) continue;
        dallaFoto.push_back(foto[i]);
        dallaFoto.back().Cartella = numeri[foto[i].Cartella];
      }
      colonna_.clear();
    }
  } else if (fotoVive_ > 0 && DirectoryIntera()) {
    // A snapshot without columns (of the first form): the payloads are checked before any of their
    // fields is believed, their hashes side by side, a block at a time. One that fails (or does not
    // read) sends the table back to its log.
    dallaFoto.reserve(fotoVive_);
    constexpr size_t kBlocco = 1024;
    std::vector<std::string_view> payload;
    std::vector<WVoceFotoTabella> voci;
    std::vector<uint64_t> hash(kBlocco);
    std::vector<uint32_t> numeri(fotoCartelle_.size());
    for (size_t i = 0; i < fotoCartelle_.size(); ++i) numeri[i] = NumeroCartella(fotoCartelle_[i]);
    bool buona = true;
    auto verifica = [&] {
      WBinario::Hash64Molti(payload.data(), payload.size(), hash.data());
      for (size_t k = 0; k < payload.size() && buona; ++k) {
        const auto c = ColonnaDaPayload(payload[k]);
        if (static_cast<uint32_t>(hash[k]) != voci[k].Controllo || !c || c->Id != voci[k].Id ||
            c->Dimensione != voci[k].Dimensione) {
          buona = false;
          break;
        }
        dallaFoto.push_back(*c);
        dallaFoto.back().Cartella = numeri[voci[k].Cartella];
      }
      payload.clear();
      voci.clear();
    };
    for (const auto& f : fotoVoci_) {
      if (f.Tolta) continue;
      payload.emplace_back(foto_.Dati() + f.Inizio, f.Lunghezza);
      voci.push_back(f);
      if (payload.size() == kBlocco) verifica();
      if (!buona) break;
    }
    if (buona && !payload.empty()) verifica();
    if (buona) {
      // The pages read need not stay resident: a record shown is read again where it lies.
      foto_.Rilascia();
    } else {
      dallaFoto.clear();
      RicaricaDalLog();
    }
  }
  // As in Id(): the log's records sorted, then merged with the snapshot's ascending ones.
  std::vector<VoceColonna> dalLog;
  dalLog.reserve(record_.size() + nelLog_.size());
  // A frame of the log found damaged on the way dropped the snapshot: every record is in memory now.
  if (OgniRecord([&](const WMailRecord& r) { dalLog.push_back(ColonnaDi(r, NumeroCartella(r.Cartella))); })) {
    RicostruisciColonna();
    return;
  }
  colonna_.reserve(dalLog.size() + dallaFoto.size());
  std::sort(dalLog.begin(), dalLog.end(), [](const VoceColonna& a, const VoceColonna& b) { return a.Id < b.Id; });
  std::merge(dalLog.begin(), dalLog.end(), dallaFoto.begin(), dallaFoto.end(), std::back_inserter(colonna_),
             [](const VoceColonna& a, const VoceColonna& b) { return a.Id < b.Id; });
  colonnaPronta_ = true;
}

bool WMailTable::ColonneAllineate(std::span<const WColonnaRecord> foto) const {
  if (foto.empty()) return true;
  if (foto.size() != fotoVoci_.size() || foto.front().Id != fotoVoci_.IdA(0) ||
      foto.back().Id != fotoVoci_.IdA(foto.size() - 1))
    return false;
  for (size_t i = 0; fotoVive_ != fotoVoci_.size() && i < foto.size(); ++i)
    if (fotoVoci_.ToltaA(i) && (!fotoVoci_.PezzoBuono(i / WVociFotoTabella::VociPezzo) || foto[i].Id != fotoVoci_.IdA(i)))
      return false;
  return true;
}

void WMailTable::AggiornaColonna(int32_t id, const WMailRecord* record) {
  if (!colonnaPronta_) return;
  // (While the snapshot's are read in place, colonna_ holds those outside it: the change goes there,
  // and the snapshot's entry was marked replaced or deleted.)
  VoceColonna nuova;
  nuova.Id = id;
  nuova.Cartella = kColonnaTolta;
  if (record) nuova = ColonnaDi(*record, NumeroCartella(record->Cartella));
  // Grown by a quarter at a time: during a long pull the column is never twice what it holds.
  if (record && colonna_.size() == colonna_.capacity()) colonna_.reserve(colonna_.size() + colonna_.size() / 4 + 256);
  // New ids mostly come last; an older id is found by halving.
  if (colonna_.empty() || colonna_.back().Id < id) {
    if (record) colonna_.push_back(nuova);
    return;
  }
  const auto it = std::lower_bound(colonna_.begin(), colonna_.end(), id, [](const VoceColonna& e, int32_t x) { return e.Id < x; });
  if (it != colonna_.end() && it->Id == id) {
    if (it->Cartella == kColonnaTolta && record) --tolte_;
    if (it->Cartella != kColonnaTolta && !record) ++tolte_;
    *it = nuova;
  } else if (record) {
    colonna_.insert(it, nuova);
  }
  // Entries of removed records are dropped once they are half the column.
  if (tolte_ > 1024 && tolte_ * 2 > colonna_.size()) {
    std::erase_if(colonna_, [](const VoceColonna& e) { return e.Cartella == kColonnaTolta; });
    tolte_ = 0;
  }
}

size_t WMailTable::InFotografia() const {
  std::lock_guard lock(m_);
  return fotoVive_;
}

int WMailTable::Conteggio() const {
  std::lock_guard lock(m_);
  return static_cast<int>(record_.size() + nelLog_.size() + fotoVive_);
}

uint64_t WMailTable::Accoda(uint8_t tipo, std::string_view payload) {
  if (!file_.Aperto()) throw WGiaChiuso("tabella dei messaggi chiusa");
  Ripara();
  const uint64_t frame = static_cast<uint64_t>(file_.Dimensione()) + inSospeso_.size();
  std::string dati = inSospeso_ + Frame(tipo, payload);
  file_.Accoda(dati);
  inSospeso_.clear();
  return frame;
}

void WMailTable::Scrivi(const WMailRecord& record) {
  const std::string payload = CodificaRecord(record);
  // A frame the loader would refuse would also hide every later frame at the next opening.
  if (!DecodificaRecord(payload)) throw WArgomentoNonValido("data del messaggio fuori intervallo");
  std::lock_guard lock(m_);
  NelLog(record, Accoda(TipoScritto, payload), payload.size());
  ScrittoConUid(record);
  idUsato_ = std::max(idUsato_, record.Id);
  TogliDallaFotoOppureRicarica(record.Id);
  ++frameDopoFoto_;
  AggiornaColonna(record.Id, &record);
  FotoSeOltre();
}

void WMailTable::ScriviTutti(std::span<const WMailRecord> record) {
  if (record.empty()) return;
  std::string frame;
  std::vector<size_t> lunghezze;
  lunghezze.reserve(record.size());
  for (const auto& r : record) {
    const std::string payload = CodificaRecord(r);
    if (!DecodificaRecord(payload)) throw WArgomentoNonValido("data del messaggio fuori intervallo");
    frame += Frame(TipoScritto, payload);
    lunghezze.push_back(payload.size());
  }
  std::lock_guard lock(m_);
  if (!file_.Aperto()) throw WGiaChiuso("tabella dei messaggi chiusa");
  Ripara();
  uint64_t posto = static_cast<uint64_t>(file_.Dimensione()) + inSospeso_.size();
  file_.Accoda(inSospeso_ + frame);
  inSospeso_.clear();
  for (size_t i = 0; i < record.size(); ++i) {
    const WMailRecord& r = record[i];
    idUsato_ = std::max(idUsato_, r.Id);
    NelLog(r, posto, lunghezze[i]);
    ScrittoConUid(r);
    posto += lunghezze[i] + 9;
    TogliDallaFotoOppureRicarica(r.Id);
    ++frameDopoFoto_;
    AggiornaColonna(r.Id, &r);
  }
  FotoSeOltre();
}

void WMailTable::ScrittoConUid(const WMailRecord& record) {
  if (record.Uid == 0) return;
  if (scrittiConUid_.size() < kScrittiConUid) {
    scrittiConUid_.emplace_back(record.Uid, record.Id);
  } else {
    scrittiConUid_[prossimoConUid_] = {record.Uid, record.Id};
    scrittiConUidTolti_ = true;
  }
  prossimoConUid_ = (prossimoConUid_ + 1) % kScrittiConUid;
}

std::vector<int32_t> WMailTable::IdScrittiConUid(uint32_t uid) const {
  std::lock_guard lock(m_);
  std::vector<int32_t> ids;
  for (const auto& [u, id] : scrittiConUid_)
    if (u == uid) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool WMailTable::ScrittiConUidTutti() const {
  std::lock_guard lock(m_);
  return !scrittiConUidTolti_;
}

void WMailTable::Elimina(int32_t id) {
  std::lock_guard lock(m_);
  // (InFoto may send the table back to its log: the maps are asked again then.)
  if (!record_.contains(id) && !nelLog_.contains(id) && !InFoto(id) && !record_.contains(id) && !nelLog_.contains(id))
    return;
  std::string payload;
  WBinario::I32(payload, id);
  // The frame first: a failed append leaves memory and file in agreement.
  (void)Accoda(TipoEliminato, payload);
  idUsato_ = std::max(idUsato_, id);
  record_.erase(id);
  nelLog_.erase(id);
  TogliDallaFotoOppureRicarica(id);
  ++frameDopoFoto_;
  AggiornaColonna(id, nullptr);
}

bool WMailTable::AlSuoPosto() const {
  std::lock_guard lock(m_);
  if (!file_.Aperto()) throw WGiaChiuso("tabella dei messaggi chiusa");
  return file_.AlSuoPosto();
}

std::optional<uint64_t> WMailTable::ImprontaId() const {
  std::lock_guard lock(m_);
  uint64_t impronta = 0;
  if (!fotoVoci_.empty()) {
    if (!fotoImpronta_) return std::nullopt;
    impronta = *fotoImpronta_ - fotoImprontaTolte_;
  }
  for (const auto& [id, r] : record_) impronta += WBinario::QuotaId(id);
  for (const auto& [id, posto] : nelLog_) impronta += WBinario::QuotaId(id);
  return impronta;
}

int32_t WMailTable::IdMassimo() const {
  std::lock_guard lock(m_);
  return IdMassimoInterno();
}

int32_t WMailTable::IdUsato() const {
  std::lock_guard lock(m_);
  return std::max(idUsato_, IdMassimoInterno());
}

int32_t WMailTable::IdMassimoInterno() const {
  int32_t m = 0;
  for (const auto& [id, r] : record_) m = std::max(m, id);
  for (const auto& [id, posto] : nelLog_) m = std::max(m, id);
  for (size_t i = fotoVoci_.size(); i-- > 0;) {
    if (!fotoVoci_.PezzoBuono(i / WVociFotoTabella::VociPezzo)) {
      RicaricaDalLog();
      m = 0;
      for (const auto& [id, r] : record_) m = std::max(m, id);
      for (const auto& [id, posto] : nelLog_) m = std::max(m, id);
      break;
    }
    if (!fotoVoci_.ToltaA(i)) {
      m = std::max(m, fotoVoci_.IdA(i));
      break;
    }
  }
  return m;
}
