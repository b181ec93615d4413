#include "mail/index/WTestiFrase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"

namespace {

constexpr char kMagiaFrasi[4] = {'W', 'L', 'F', 'R'};
constexpr uint8_t kTipoParole = 1;
constexpr uint8_t kTipoNessuna = 2;
constexpr uint8_t kTipoVocabolario = 3;
// A frame holds its length, id, kind and hash.
constexpr uint64_t kFrameMinimoFrasi = 4 + 5 + 8;
// Superseded frames are dropped at loading once they pass this size and the live ones.
constexpr uint64_t kMortiDaRiscrivere = uint64_t{4} << 20;

// Whether the coded words hold the coded phrase starting on a word boundary (the byte before the
// match ends a varint: bit 7 clear). The match always ends on a boundary, as the phrase's last byte
// ends a varint.
bool HaAgo(std::string_view parole, std::string_view ago) {
  if (ago.empty()) return true;
  if (parole.size() < ago.size()) return false;
  // Phrases are a few bytes long: the first byte is found with memchr and the rest compared in
  // place, cheaper than a general substring search over a few hundred bytes.
  const char* p = parole.data();
  const char* ultimo = parole.data() + (parole.size() - ago.size());  // the last possible start
  while (p <= ultimo) {
    const void* t = std::memchr(p, ago[0], static_cast<size_t>(ultimo - p) + 1);
    if (!t) return false;
    const char* c = static_cast<const char*>(t);
    if (std::memcmp(c + 1, ago.data() + 1, ago.size() - 1) == 0 &&
        (c == parole.data() || (static_cast<unsigned char>(c[-1]) & 0x80) == 0))
      return true;
    p = c + 1;
  }
  return false;
}

}  // namespace

WTestiFrase::WTestiFrase(std::filesystem::path cartella) : cartella_(std::move(cartella)) {}

WTestiFrase::~WTestiFrase() {
  try {
    Dispose();
  } catch (...) {
  }
}

std::string WTestiFrase::Intestazione() {
  std::string h(kMagiaFrasi, 4);
  WBinario::I32(h, 1);
  return h;
}

std::string WTestiFrase::Frame(int32_t id, uint8_t tipo, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + kFrameMinimoFrasi);
  WBinario::U32(f, static_cast<uint32_t>(payload.size() + 5));
  WBinario::I32(f, id);
  WBinario::U8(f, tipo);
  f.append(payload);
  WBinario::U64(f, WBinario::Hash64(std::string_view(f).substr(4)));
  return f;
}

uint32_t WTestiFrase::IdParola(std::u16string_view parola) {
  if (auto it = parole_.find(parola); it != parole_.end()) return it->second;
  const auto id = static_cast<uint32_t>(perId_.size());
  auto [it, nuova] = parole_.emplace(std::u16string(parola), id);
  perId_.push_back(&it->first);
  return id;
}

void WTestiFrase::CaricaSenzaLock() {
  if (caricato_) return;
  if (chiuso_) throw WGiaChiuso("cache delle frasi chiusa");
  const std::filesystem::path file = cartella_ / "frasi.log";
  voci_.clear();
  {
    std::lock_guard lp(paroleM_);
    parole_.clear();
    perId_.clear();
    scritte_ = 0;
  }
  lunghezza_ = 0;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    caricato_ = true;
    return;
  }
  log_.Apri(file);
  const auto dimensione = static_cast<uint64_t>(log_.Dimensione());
  // Read whole at once: every frame is checked below.
  mappa_.Apri(file, dimensione, true);
  const char* d = mappa_.Dati();
  if (dimensione < 8 || std::memcmp(d, kMagiaFrasi, 4) != 0 || WBinario::LeggiI32(d + 4) != 1) {
    if (dimensione > 0) WLog::Log("frasi.log illeggibile: la cache delle frasi riparte vuota");
    Riparti();
    caricato_ = true;
    return;
  }
  uint64_t p = 8, vivi = 0;
  std::unique_lock lp(paroleM_);
  // A message's live frame takes its words' length and 17 bytes.
  constexpr uint64_t kResto = 4 + 5 + 8;
  std::string utf8Errato;
  while (dimensione - p >= kFrameMinimoFrasi) {
    const uint32_t n = WBinario::LeggiU32(d + p);
    if (n < 5 || n > dimensione - p - 12) break;
    const std::string_view corpo(d + p + 4, n);
    if (WBinario::LeggiU64(d + p + 4 + n) != WBinario::Hash64(corpo)) break;
    const int32_t id = WBinario::LeggiI32(corpo.data());
    const auto tipo = static_cast<uint8_t>(corpo[4]);
    if (tipo == kTipoVocabolario) {
      if (id != 0) break;
      WLettoreBinario l(corpo.substr(5));
      bool buono = true;
      std::vector<std::u16string> nuove;
      while (l.Restanti() > 0) {
        const std::string_view w = l.Stringa();
        std::u16string u = WUtf16::DaUtf8(w);
        if (!l.Ok() || w.empty() || parole_.contains(u)) {
          buono = false;
          break;
        }
        nuove.push_back(std::move(u));
      }
      if (!buono) break;
      for (const auto& u : nuove) (void)IdParola(u);
    } else {
      if (id < 1 || (tipo != kTipoParole && tipo != kTipoNessuna)) break;
      // The word ids are not decoded here: a frame whose hash holds was written after the words it
      // uses, and the cut at the first bad frame keeps that true. An id out of range in a forged
      // file only makes a phrase not match.
      if (auto it = voci_.find(id); it != voci_.end()) {
        vivi -= it->second.Lunghezza + kResto;
        voci_.erase(it);
      }
      if (tipo == kTipoParole) {
        voci_[id] = {p + 4 + 5, n - 5};
        vivi += n + 12;
      }
    }
    p += n + 12;
  }
  scritte_ = perId_.size();
  if (p < dimensione) {
    WLog::Log("frasi.log danneggiato alla posizione " + std::to_string(p) + ": tagliati " +
              std::to_string(dimensione - p) + " byte");
    log_.Tronca(static_cast<int64_t>(p));
  }
  lunghezza_ = p;
  caricato_ = true;
  if (const uint64_t morti = p - 8 - vivi; morti > kMortiDaRiscrivere && morti > vivi) {
    // Mostly superseded frames: the file is written again with the live ones.
    std::string nuovo = Intestazione();
    std::string vocabolario;
    for (const auto* w : perId_) WBinario::Stringa(vocabolario, WUtf16::AUtf8(*w));
    lp.unlock();
    nuovo += Frame(0, kTipoVocabolario, vocabolario);
    for (const auto& [id, v] : voci_) nuovo += Frame(id, kTipoParole, std::string_view(d + v.Inizio, v.Lunghezza));
    mappa_.Chiudi();
    log_.Chiudi();
    caricato_ = false;
    SostituisciFile(file, nuovo, false);
    CaricaSenzaLock();
  }
}

void WTestiFrase::Riparti() {
  voci_.clear();
  mappa_.Chiudi();
  log_.Chiudi();
  lunghezza_ = 0;
  {
    std::lock_guard lp(paroleM_);
    parole_.clear();
    perId_.clear();
    scritte_ = 0;
  }
  PassoArchivio("eliminazione di frasi.log");
  if (::unlink((cartella_ / "frasi.log").c_str()) != 0 && errno != ENOENT)
    LanciaErrno(errno, "eliminazione di frasi.log");
}

std::string WTestiFrase::Codifica(std::string_view testo) {
  uint64_t generazione = 0;
  {
    std::unique_lock l(m_);
    CaricaSenzaLock();
    generazione = generazione_;
  }
  std::string out;
  WBinario::U64(out, generazione);
  const std::u16string u = WUtf16::DaUtf8(testo);
  std::lock_guard lp(paroleM_);
  WTokenizer::PerParola(u, false, 2, [&](std::u16string_view w) { WBinario::Varint(out, IdParola(w)); });
  return out;
}

void WTestiFrase::AccodaParoleNuove() {
  std::string vocabolario;
  size_t fino = 0;
  {
    std::lock_guard lp(paroleM_);
    fino = perId_.size();
    for (size_t i = scritte_; i < fino; ++i) WBinario::Stringa(vocabolario, WUtf16::AUtf8(*perId_[i]));
  }
  if (vocabolario.empty()) return;
  Accoda(0, kTipoVocabolario, vocabolario);
  std::lock_guard lp(paroleM_);
  scritte_ = fino;
}

void WTestiFrase::Accoda(int32_t id, uint8_t tipo, std::string_view payload) {
  const std::filesystem::path file = cartella_ / "frasi.log";
  if (lunghezza_ == 0) {
    log_.Apri(file);
    log_.Tronca(0);
    log_.Accoda(Intestazione());
    lunghezza_ = 8;
  }
  const std::string f = Frame(id, tipo, payload);
  try {
    log_.Accoda(f);
  } catch (...) {
    // A partly written frame must not stay in front of the next one.
    try {
      log_.Tronca(static_cast<int64_t>(lunghezza_));
    } catch (...) {
    }
    throw;
  }
  if (!mappa_.Aperto()) mappa_.Apri(file, lunghezza_ + f.size());
  mappa_.Copri(lunghezza_ + f.size());
  if (tipo == kTipoParole)
    voci_[id] = {lunghezza_ + 4 + 5, static_cast<uint32_t>(payload.size())};
  else if (tipo == kTipoNessuna)
    voci_.erase(id);
  lunghezza_ += f.size();
}

void WTestiFrase::Scrivi(int32_t id, std::string_view codifica) {
  std::unique_lock l(m_);
  CaricaSenzaLock();
  assente_ = false;
  if (codifica.size() < 8 || codifica.size() > CodificaMassima ||
      WBinario::LeggiU64(codifica.data()) != generazione_) {
    // Coded before the vocabulary was emptied, or too large to keep: the caller's text answers.
    if (voci_.contains(id)) Accoda(id, kTipoNessuna, {});
    return;
  }
  AccodaParoleNuove();
  Accoda(id, kTipoParole, codifica.substr(8));
}

void WTestiFrase::Dimentica(int32_t id) {
  std::unique_lock l(m_);
  if (!caricato_ && !chiuso_) {
    // Nothing to forget without a file: indexing without words need not load the cache.
    if (assente_) return;
    struct stat st {};
    if (::stat((cartella_ / "frasi.log").c_str(), &st) != 0 && errno == ENOENT) {
      assente_ = true;
      return;
    }
  }
  CaricaSenzaLock();
  if (voci_.contains(id)) Accoda(id, kTipoNessuna, {});
}

std::optional<std::string> WTestiFrase::Ago(const std::vector<std::string>& frase) {
  {
    std::unique_lock l(m_);
    CaricaSenzaLock();
  }
  std::string ago;
  std::lock_guard lp(paroleM_);
  for (const auto& w : frase) {
    const auto it = parole_.find(WUtf16::DaUtf8(w));
    if (it == parole_.end()) return std::nullopt;
    WBinario::Varint(ago, it->second);
  }
  return ago;
}

std::optional<bool> WTestiFrase::Contiene(int32_t id, const std::vector<std::optional<std::string>>& aghi) {
  std::shared_lock l(m_);
  if (!caricato_) return std::nullopt;
  const auto it = voci_.find(id);
  if (it == voci_.end()) return std::nullopt;
  const std::string_view parole(mappa_.Dati() + it->second.Inizio, it->second.Lunghezza);
  for (const auto& ago : aghi)
    if (!ago || !HaAgo(parole, *ago)) return false;
  return true;
}

void WTestiFrase::Svuota() {
  std::unique_lock l(m_);
  ++generazione_;
  Riparti();
  assente_ = !caricato_;
}

void WTestiFrase::Dispose() {
  std::unique_lock l(m_);
  if (chiuso_) return;
  chiuso_ = true;
  mappa_.Chiudi();
  log_.Chiudi();
}

size_t WTestiFrase::Conteggio() {
  std::unique_lock l(m_);
  CaricaSenzaLock();
  return voci_.size();
}
