// The ".wmailimap" state file of a local IMAP folder, and the batch builder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <thread>

#include "foundation/base/WAscii.h"
#include "foundation/base/WAttesa.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/sync/imap/WImapSync.h"

namespace {

// Digits only, no sign, within 32 bits; 0 otherwise.
uint32_t Numero(std::string_view v) {
  std::string t(WAscii::Rifila(v));
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // A number past 32 bits is refused, not cut: "4294967296" gives 0. Callers therefore read 0 as
  // "not known", whether the file said 0 or something unreadable.
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return n;
}

// The state file holds one key per line, and LeggiRighe splits at CR as well as LF. A folder name
// carrying a line break followed by "ultimo=9" would read back as a second key and move the
// highest UID. A missing value passes.
void ControllaRiga(const std::optional<std::string>& v, const char* cosa) {
  if (v && v->find_first_of("\r\n") != std::string::npos)
    throw WArgomentoNonValido(std::string(cosa) + " IMAP con un a capo: non registrabile nello stato della cartella");
}

}  // namespace

std::vector<std::string> WImapSync::LeggiRighe(const std::filesystem::path& file) {
  std::optional<std::string> testo;
  for (int tentativo = 0;; ++tentativo) {
    try {
      testo = LeggiFileSeEsiste(file);
      break;
    } catch (const WErrore& e) {
      std::error_code ec;
      // Only an I/O error on a file that still exists is tried again, after waits of 20, 40, 80,
      // 160 and 320 ms. The sixth failure, or any other kind of error, goes to the caller.
      if (e.Tipo() != WTipoErrore::IO || tentativo >= 5 || !std::filesystem::exists(file, ec)) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 << tentativo));
    }
  }
  std::vector<std::string> righe;
  if (!testo) return righe;
  std::string_view s = *testo;
  // A UTF-8 byte order mark left in place would become part of the first key, which would then
  // match none of the names in LeggiStato.
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  size_t i = 0;
  while (i < s.size()) {
    size_t f = s.find_first_of("\r\n", i);
    if (f == std::string_view::npos) {
      righe.emplace_back(s.substr(i));
      break;
    }
    righe.emplace_back(s.substr(i, f - i));
    i = f + 1;
    // CR LF counts as one break, so it leaves no empty line behind. "a\n\nb" still gives three
    // lines, the middle one empty, while a break at the very end adds none.
    if (s[f] == '\r' && i < s.size() && s[i] == '\n') ++i;
  }
  return righe;
}

// With no file the result stays a default Stato. Unknown keys and lines without a key are skipped,
// and of a repeated key the last one counts.
WImapSync::Stato WImapSync::LeggiStato(const std::filesystem::path& file) {
  Stato st;
  for (const auto& riga : LeggiRighe(file)) {
    size_t uguale = riga.find('=');
    if (uguale == std::string::npos || uguale == 0) continue;
    std::string chiave(WAscii::Rifila(std::string_view(riga).substr(0, uguale)));
    // The split is at the first '=', so "nome=a=b" gives the name "a=b". Name and delimiter keep
    // their spaces, which may belong to them.
    std::string valore = riga.substr(uguale + 1);
    if (chiave == "uidvalidity")
      st.Validita = Numero(valore);
    else if (chiave == "ultimo")
      st.Ultimo = Numero(valore);
    else if (chiave == "nome")
      st.Nome = valore.empty() ? std::nullopt : std::optional(valore);
    else if (chiave == "uso") {
      std::string t(WAscii::Rifila(valore));
      st.Uso = t.empty() ? std::nullopt : std::optional(t);
    } else if (chiave == "delim")
      st.Delimitatore = valore.empty() ? std::nullopt : std::optional(valore);
  }
  return st;
}

void WImapSync::ScriviStato(const std::filesystem::path& file, const std::optional<std::string>& nome,
                            const std::optional<std::string>& uso, const std::optional<std::string>& delimitatore,
                            uint32_t validita, uint32_t ultimo) {
  // All three checks come before the replacement, so a refused value leaves the existing file as
  // it was.
  ControllaRiga(nome, "nome di cartella");
  ControllaRiga(uso, "uso speciale");
  ControllaRiga(delimitatore, "delimitatore");
  SostituisciFile(file, TestoStato(nome, uso, delimitatore, validita, ultimo), true);
}

std::string WImapSync::TestoStato(const std::optional<std::string>& nome, const std::optional<std::string>& uso,
                                  const std::optional<std::string>& delimitatore, uint32_t validita, uint32_t ultimo) {
  // A missing value and an empty one give the same line, and both read back as missing.
  // PreparaCartellaAsync compares this text with the file's bytes to decide whether to write, so a
  // change of order or format here rewrites the state of every folder at its next pass.
  std::string t;
  t += "nome=" + nome.value_or("") + "\n";
  t += "uso=" + uso.value_or("") + "\n";
  t += "delim=" + delimitatore.value_or("") + "\n";
  t += "uidvalidity=" + std::to_string(validita) + "\n";
  t += "ultimo=" + std::to_string(ultimo) + "\n";
  return t;
}

namespace {

uint64_t Fnv(std::string_view t) {
  uint64_t h = 14695981039346656037ull;
  // This is 64-bit FNV-1a. The unsigned char matters: a signed byte above 127 would be
  // sign-extended and change the upper bits of the hash.
  for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string TestoModifiche(const WImapSync::Modifiche& m) {
  // Key order and number format are part of the check: LeggiModifiche rebuilds this text and
  // compares it with the file. After a change here the files already written are refused, which
  // costs each folder one full comparison.
  return "uidvalidity=" + std::to_string(m.Validita) + "\nuidnext=" + std::to_string(m.UidNext) +
         "\nesistenti=" + std::to_string(m.Esistenti) + "\nmodseq=" + std::to_string(m.ModSeq) +
         "\nultimo=" + std::to_string(m.Ultimo) + "\netichette=" + (m.Etichette ? "1" : "0") + "\n";
}

std::optional<uint64_t> Cifre64(std::string_view t) {
  // Unlike Numero, this keeps a valid 0 apart from an unreadable value, since 0 is a legitimate
  // count or label flag in the changes file.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<WImapSync::Modifiche> WImapSync::LeggiModifiche(const std::filesystem::path& file) {
  std::optional<std::string> testo;
  try {
    testo = LeggiFileSeEsiste(file);
  } catch (const WErrore&) {
    // A file that cannot be read counts as an absent one: the pass loses its shortcut and compares
    // the folder in full instead of failing.
    return std::nullopt;
  }
  if (!testo) return std::nullopt;
  // The text is trusted only whole: its last line holds the hash of everything before it, and it
  // must read back to exactly the same text.
  const size_t fine = testo->rfind("controllo=");
  // The marker must open a line of its own. This also ensures that the body is either empty or
  // ends with a line break, which the loop below relies on to find one for each line.
  if (fine == std::string::npos || (fine > 0 && (*testo)[fine - 1] != '\n')) return std::nullopt;
  const std::string_view corpo = std::string_view(*testo).substr(0, fine);
  std::string_view coda = std::string_view(*testo).substr(fine + 10);
  // Without its final line break the hash may have lost digits, so the file is refused. Anything
  // added after the hash is refused too, as Cifre64 accepts digits alone.
  if (!coda.ends_with('\n')) return std::nullopt;
  coda.remove_suffix(1);
  auto controllo = Cifre64(coda);
  if (!controllo || *controllo != Fnv(corpo)) return std::nullopt;
  Modifiche m;
  std::map<std::string, uint64_t, std::less<>> valori;
  size_t i = 0;
  while (i < corpo.size()) {
    const size_t a = corpo.find('\n', i);
    const std::string_view riga = corpo.substr(i, a - i);
    i = a + 1;
    const size_t uguale = riga.find('=');
    if (uguale == std::string_view::npos) return std::nullopt;
    auto v = Cifre64(riga.substr(uguale + 1));
    if (!v) return std::nullopt;
    valori[std::string(riga.substr(0, uguale))] = *v;
  }
  auto u32 = [&](const char* k) -> std::optional<uint32_t> {
    auto it = valori.find(k);
    if (it == valori.end() || it->second > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(it->second);
  };
  auto validita = u32("uidvalidity"), uidNext = u32("uidnext"), esistenti = u32("esistenti"), ultimo = u32("ultimo"),
       etichette = u32("etichette");
  auto modseq = valori.find("modseq");
  if (!validita || !uidNext || !esistenti || *esistenti > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      !ultimo || !etichette || *etichette > 1 || modseq == valori.end())
    return std::nullopt;
  m.Validita = *validita;
  m.UidNext = *uidNext;
  m.Esistenti = static_cast<int32_t>(*esistenti);
  m.ModSeq = modseq->second;
  m.Ultimo = *ultimo;
  m.Etichette = *etichette == 1;
  // Rebuilding the text catches what the parsing lets through: an unknown or repeated key, another
  // order, or leading zeros. "uidnext=007" parses as 7 but is written back as "7", so it is
  // refused.
  if (TestoModifiche(m) != corpo) return std::nullopt;
  return m;
}

void WImapSync::ScriviModifiche(const std::filesystem::path& file, const Modifiche& m) {
  std::string t = TestoModifiche(m);
  // The right-hand side is complete before anything is appended, so the hash covers exactly the
  // text ahead of "controllo=", the same part LeggiModifiche cuts out.
  t += "controllo=" + std::to_string(Fnv(t)) + "\n";
  SostituisciFile(file, t, true);
}

std::map<uint32_t, int> WImapSync::LeggiMancanti(const std::filesystem::path& file, uint32_t validita) {
  std::map<uint32_t, int> m;
  std::optional<std::string> testo;
  try {
    testo = LeggiFileSeEsiste(file);
  } catch (const WErrore&) {
    return m;
  }
  if (!testo) return m;
  std::string_view t(*testo);
  bool prima = true;
  while (!t.empty()) {
    const size_t a = t.find('\n');
    if (a == std::string_view::npos) break;  // a last line cut short is not trusted
    const std::string_view riga = t.substr(0, a);
    t.remove_prefix(a + 1);
    if (prima) {
      // Counts kept under another UIDVALIDITY refer to other messages and are dropped whole.
      // Validity 0 is turned away separately because Numero also answers 0 for an unreadable
      // header, and the two would match.
      if (!riga.starts_with("uidvalidity=") || validita == 0 || Numero(riga.substr(12)) != validita) return {};
      prima = false;
      continue;
    }
    const size_t spazio = riga.find(' ');
    if (spazio == std::string_view::npos) continue;
    const uint32_t uid = Numero(riga.substr(0, spazio));
    const uint32_t giri = Numero(riga.substr(spazio + 1));
    // The cap keeps the count positive as an int and leaves room for the increment in
    // ConcludiCartellaAsync: 4294967295 becomes 1000000, where a bare cast would give -1.
    if (uid != 0 && giri != 0) m[uid] = static_cast<int>(std::min<uint32_t>(giri, 1'000'000));
  }
  return m;
}

void WImapSync::ScriviMancanti(const std::filesystem::path& file, uint32_t validita,
                               const std::map<uint32_t, int>& mancanti) {
  // No file stands for no missing messages. A failed removal is not reported;
  // ConcludiCartellaAsync tries again on a later pass that finds the file and still has nothing to
  // record.
  if (mancanti.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return;
  }
  std::string t = "uidvalidity=" + std::to_string(validita) + "\n";
  for (const auto& [uid, giri] : mancanti) t += std::to_string(uid) + " " + std::to_string(giri) + "\n";
  SostituisciFile(file, t, true);
}

void WImapSync::DimenticaModifiche(const std::filesystem::path& cartella) {
  const auto file = cartella / NomeFileModifiche;
  if (::unlink(file.c_str()) != 0) {
    // Nothing was there to forget, so there is no removal to make durable either.
    if (errno == ENOENT || errno == ENOTDIR) return;
    LanciaErrno(errno, ContestoFile(WPassoFile::Eliminazione, file.filename().string()));
  }
  // The removal must be durable before what it guards is: a cache that came back after a power cut
  // would vouch for a comparison never made.
  const int d = ::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, cartella.filename().string()));
  const int esito = ::fsync(d);
  // The close that follows may overwrite errno, so the value left by fsync is kept for the error.
  const int e = errno;
  ::close(d);
  if (esito != 0) LanciaErrno(e, ContestoFile(WPassoFile::Sincronizzazione, cartella.filename().string()));
}

WImapInfoCartella WImapSync::InfoCartella(const std::filesystem::path& cartella) {
  Stato s = LeggiStato(cartella / NomeFileStato);
  return WImapInfoCartella{s.Nome, s.Uso, s.Delimitatore};
}

void WImapSync::SegnaCartellaLocale(const std::filesystem::path& cartella, const std::optional<std::string>& uso) {
  CreaCartellaPrivata(cartella);
  std::error_code ec;
  if (std::filesystem::exists(cartella / NomeFileStato, ec)) return;
  // Validity 0 means that no numbering is known yet: PreparaCartellaAsync does not mistake the
  // first real UIDVALIDITY for a renumbering and drop the copies.
  ScriviStato(cartella / NomeFileStato, std::string(), uso, std::string(), 0, 0);
}

bool WImapSync::SegnaCartellaServer(const std::filesystem::path& cartella, const WImapCartella& server) {
  std::error_code ec;
  // An existing state is never replaced, since it may hold the highest UID already reached. True
  // tells the caller that this call wrote the state.
  if (std::filesystem::exists(cartella / NomeFileStato, ec)) return false;
  CreaCartellaPrivata(cartella);
  ScriviStato(cartella / NomeFileStato, server.Nome, server.UsoSpeciale(), server.Delimitatore, 0, 0);
  return true;
}

std::vector<std::vector<uint32_t>> WImapSync::Lotti(const std::vector<uint32_t>& nuovi,
                                                    const std::map<uint32_t, int64_t>& dimensioni,
                                                    size_t massimoMessaggi, int64_t massimoByte) {
  std::vector<int64_t> d(nuovi.size(), 0);
  for (size_t i = 0; i < nuovi.size(); ++i) {
    auto it = dimensioni.find(nuovi[i]);
    // A UID without a known size counts as 0 bytes: it cannot close a batch by weight, only by
    // number.
    if (it != dimensioni.end()) d[i] = it->second;
  }
  return Lotti(nuovi, d, massimoMessaggi, massimoByte);
}

std::vector<std::vector<uint32_t>> WImapSync::Lotti(const std::vector<uint32_t>& nuovi,
                                                    const std::vector<int64_t>& dimensioni,
                                                    size_t massimoMessaggi, int64_t massimoByte) {
  // The UIDs are expected in ascending order. The walk starts from the last, so the newest batch
  // comes first, while chiudi turns each batch back to ascending. UIDs 1 to 4 of 30, 50, 40 and 20
  // bytes with a limit of 100 give {3,4}, then {1,2}, because adding UID 2 to the first would make
  // 110.
  std::vector<std::vector<uint32_t>> lotti;
  std::vector<uint32_t> corrente;
  int64_t byte = 0;
  auto chiudi = [&] {
    std::reverse(corrente.begin(), corrente.end());
    lotti.push_back(std::move(corrente));
    corrente.clear();
    byte = 0;
  };
  for (size_t i = nuovi.size(); i-- > 0;) {
    const int64_t dim = i < dimensioni.size() ? dimensioni[i] : 0;
    // The limits apply only to a batch that already has a message. One message larger than
    // massimoByte thus travels alone, and no empty batch is ever produced.
    if (!corrente.empty() && (corrente.size() >= massimoMessaggi || byte + dim > massimoByte)) chiudi();
    corrente.push_back(nuovi[i]);
    byte += dim;
  }
  if (!corrente.empty()) chiudi();
  return lotti;
}

WImapLotti::WImapLotti(const std::vector<uint32_t>& nuovi, const std::vector<int64_t>& dimensioni,
                       size_t massimoMessaggi, int64_t massimoByte)
    : totale_(nuovi.size()) {
  // Counts the runs of consecutive UIDs to pick the smaller storage. 5,6,7,20,21 has two runs,
  // four words against five, and is kept as {5,0} and {20,3}: first UID and its position. With
  // three runs in five UIDs the plain list is kept.
  size_t serie = 0;
  for (size_t i = 0; i < nuovi.size(); ++i)
    if (i == 0 || nuovi[i] != nuovi[i - 1] + 1) ++serie;
  // A run takes two words, a plain UID one.
  if (serie * 2 <= nuovi.size()) {
    serie_.reserve(serie);
    for (size_t i = 0; i < nuovi.size(); ++i)
      if (i == 0 || nuovi[i] != nuovi[i - 1] + 1) serie_.push_back({nuovi[i], static_cast<uint32_t>(i)});
  } else {
    uid_ = nuovi;
  }
  // Walked from the highest UID down, as WImapSync::Lotti cuts them.
  size_t quanti = 0;
  Byte b;
  auto chiudi = [&](size_t inizio) {
    // Only the start position is stored: a batch ends where the one before it in the list starts,
    // and the first ends at the total.
    inizi_.push_back(static_cast<uint32_t>(inizio));
    byte_.push_back(b);
    quanti = 0;
    b = {};
  };
  for (size_t i = nuovi.size(); i-- > 0;) {
    const int64_t dim = i < dimensioni.size() ? dimensioni[i] : 0;
    if (quanti > 0 && (quanti >= massimoMessaggi || b.Tutti + dim > massimoByte)) chiudi(i + 1);
    ++quanti;
    b.Tutti += dim;
    // ByteAttesi uses the largest size to bound a request for part of a batch. For sizes 10, 10,
    // 10 and 40, one message alone is expected to take at most min(70, 40) = 40 bytes.
    b.Massimo = std::max(b.Massimo, dim);
  }
  if (quanti > 0) chiudi(0);
  inizi_.shrink_to_fit();
  byte_.shrink_to_fit();
}

uint32_t WImapLotti::Uid(size_t posizione) const {
  if (serie_.empty()) return uid_[posizione];
  // The run holding a position is the one just before the first that starts beyond it. The first
  // run starts at 0, so stepping back is valid for any position below the total. With runs {5,0}
  // and {20,3}, position 4 gives 20 + 1 = 21.
  const auto it = std::upper_bound(serie_.begin(), serie_.end(), posizione,
                                   [](size_t p, const Serie& s) { return p < s.Posizione; }) - 1;
  return it->Primo + static_cast<uint32_t>(posizione - it->Posizione);
}

std::vector<uint32_t> WImapLotti::operator[](size_t i) const {
  // The batch is rebuilt at every call, in ascending order. Uguale compares without building it.
  std::vector<uint32_t> lotto;
  lotto.reserve(Messaggi(i));
  for (size_t p = inizi_[i]; p < Fine(i); ++p) lotto.push_back(Uid(p));
  return lotto;
}

bool WImapLotti::Uguale(size_t i, const std::vector<uint32_t>& lotto) const {
  // Equal lengths are needed before the loop, or the positions would run on into a neighbouring
  // batch.
  if (lotto.size() != Messaggi(i)) return false;
  for (size_t k = 0; k < lotto.size(); ++k)
    if (lotto[k] != Uid(inizi_[i] + k)) return false;
  return true;
}

bool WImapLotti::operator==(const std::vector<std::vector<uint32_t>>& altri) const {
  if (altri.size() != size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if (!Uguale(i, altri[i])) return false;
  return true;
}

std::string WImapEsitoSync::ToString() const {
  std::string t = Cartella + ": " + std::to_string(Nuovi) + " nuovi, " + std::to_string(Flag) + " flag, " +
                  std::to_string(Tolti) + " tolti";
  if (Mancanti > 0) t += ", " + std::to_string(Mancanti) + " non consegnati dal server";
  // These are already included in the undelivered count before them: "2 non consegnati dal server,
  // 1 non piu' attesi" means two messages, not three.
  if (NonPiuAttesi > 0) t += ", " + std::to_string(NonPiuAttesi) + " non piu' attesi";
  if (Riscaricata) t += " (UIDVALIDITY cambiato: cartella riscaricata)";
  return t;
}
