/*
 * Stores chat messages as lines in one file per conversation and reads them back from the end of
 * the file. Names and texts are escaped on the way in, so that tabs and line ends keep their
 * meaning as separators; LeggiRiga undoes this for the text. Aggiungi writes a line and notes
 * which files and folders still have to reach the disk, and Sincronizza later works through those
 * two sets. The sets and the unread counters are guarded by m_. The public methods take that lock
 * themselves, so none that locks may be called while it is held.
 */
#include "groupware/chat/VelCronologiaChat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/base/WErrore.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WUtf16.h"
#include "groupware/chat/VelChatTempo.h"
#include "groupware/chat/VelChatTesto.h"

namespace velcronologia {
namespace {

constexpr int32_t kRigheContiene = 200;
// Longest escaped conversation name in a file name: with ".log.chiusa" it stays far below NAME_MAX.
constexpr size_t kNomeMassimo = 200;

bool Controllo(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control characters (TAB, CR, LF among them) become spaces: a name can never split or forge a line.
std::string SenzaControlli(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (Controllo(static_cast<unsigned char>(c))) c = ' ';
  return r;
}

// Doubling the backslash is what lets TestoLetto tell the cases apart: a typed backslash followed
// by "n" is stored as two backslashes and "n", and comes back as typed, not as a line end. The
// dropped CR and the TAB made a space can't be recovered.
std::string TestoScritto(std::string_view testo) {
  std::string r;
  r.reserve(testo.size() + 8);
  for (char c : testo) {
    switch (c) {
      case '\r': break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r.push_back(' '); break;
      default: r.push_back(c);
    }
  }
  return r;
}

// The reverse of TestoScritto; a backslash before anything else is kept as it is.
std::string TestoLetto(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both characters of a pair are consumed at once, so the second backslash of a doubled one
    // can't start another escape.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      r.push_back(s[i + 1] == 'n' ? '\n' : '\\');
      ++i;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

// 64-bit FNV-1a. NomeFile puts its result into file names, so other constants would make
// long-named conversations lose their existing files.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The account becomes a folder name as it is, without the escaping conversations get, so a
// separator or a dot name would lead out of the history folder.
void ControllaAccount(const std::string& account) {
  if (account.empty() || account == "." || account == ".." || account.find('/') != std::string::npos ||
      account.find('\0') != std::string::npos)
    throw WArgomentoNonValido("identificatore di account non valido per la cronologia");
}

// Splits text into lines: LF, CR or CR LF end a line; a final line end adds no empty line.
void DividiRighe(std::string_view testo, std::vector<std::string>& righe) {
  size_t inizio = 0;
  for (size_t i = 0; i < testo.size(); ++i) {
    char c = testo[i];
    if (c != '\n' && c != '\r') continue;
    righe.emplace_back(testo.substr(inizio, i - inizio));
    if (c == '\r' && i + 1 < testo.size() && testo[i + 1] == '\n') ++i;
    inizio = i + 1;
  }
  if (inizio < testo.size()) righe.emplace_back(testo.substr(inizio));
}

// Closes the descriptor on every way out of the scope, the exceptions of LanciaErrno included.
struct FdChiuso {
  int fd;
  ~FdChiuso() {
    if (fd >= 0) ::close(fd);
  }
};

// The last `massimo` lines of the file, reading blocks from its end; none when the file is missing.
std::vector<std::string> Coda(const std::filesystem::path& file, int32_t massimo) {
  std::vector<std::string> righe;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return righe;
    LanciaErrno(errno, file.string());
  }
  FdChiuso chiuso{fd};
  if (massimo <= 0) return righe;
  struct stat st {};
  if (::fstat(fd, &st) != 0) LanciaErrno(errno, file.string());
  int64_t fine = st.st_size;
  int64_t pos = fine;
  std::string coda;
  // Starts with 64 KiB and doubles up to 8 MiB while the lines found are too few, so a short tail
  // of a large file costs one small read.
  size_t blocco = 64 * 1024;
  for (;;) {
    size_t quanti = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(blocco), pos));
    pos -= static_cast<int64_t>(quanti);
    std::string pezzo(quanti, '\0');
    size_t letti = 0;
    // pread may return fewer bytes than asked for, so it is repeated; zero means the file has
    // become shorter meanwhile, and the block is cut to what was read.
    while (letti < quanti) {
      ssize_t n = ::pread(fd, pezzo.data() + letti, quanti - letti, pos + static_cast<int64_t>(letti));
      if (n < 0) {
        if (errno == EINTR) continue;
        LanciaErrno(errno, file.string());
      }
      if (n == 0) break;
      letti += static_cast<size_t>(n);
    }
    pezzo.resize(letti);
    coda.insert(0, pezzo);
    // Line ends after the first one: every line after it is whole.
    size_t fini = 0;
    // Recounted over the whole tail each time, since a CR LF pair may have been split between two
    // blocks. The pair counts once, at its LF.
    for (size_t i = 0; i < coda.size(); ++i) {
      if (coda[i] == '\n' || (coda[i] == '\r' && (i + 1 >= coda.size() || coda[i + 1] != '\n'))) ++fini;
    }
    bool finaleChiuso = !coda.empty() && (coda.back() == '\n' || coda.back() == '\r');
    // The first segment isn't counted because it may be cut. "ab\ncd\nef" has two line ends and an
    // open last line: 2 - 1 + 1 = 2 whole lines, "cd" and "ef". With a final LF it is 3 - 1 + 0,
    // again 2.
    size_t interi = fini == 0 ? 0 : fini - 1 + (finaleChiuso ? 0 : 1);
    if (pos == 0 || interi >= static_cast<size_t>(massimo)) break;
    if (blocco < 8u * 1024 * 1024) blocco *= 2;
  }
  std::string_view vista(coda);
  // When the loop stops before the start of the file, at least one whole line was counted, so a
  // line end is certain to be found here.
  if (pos > 0) {
    // The first segment may be cut: drop it with its line end.
    size_t i = vista.find_first_of("\r\n");
    vista.remove_prefix(i + 1);
    if (!vista.empty() && vista.front() == '\n' && coda[i] == '\r') vista.remove_prefix(1);
  }
  DividiRighe(vista, righe);
  // The last block usually brings more lines than asked for; the oldest go.
  if (righe.size() > static_cast<size_t>(massimo))
    righe.erase(righe.begin(), righe.end() - static_cast<std::ptrdiff_t>(massimo));
  return righe;
}

}  // namespace
}  // namespace velcronologia

// Aggiungi creates just the account's folder with a single mkdir, so this parent has to exist
// first.
VelCronologiaChat::VelCronologiaChat(std::filesystem::path cartella) : cartella_(std::move(cartella)) {
  std::filesystem::create_directories(cartella_);
}

// Cleans and lower-cases the name as NomeFile does, so that spellings sharing a file share a
// counter too.
std::string VelCronologiaChat::Chiave(const std::string& account, const std::string& conversazione) {
  return account + "|" + VelChatTesto::Minuscolo(velcronologia::SenzaControlli(conversazione));
}

std::string VelCronologiaChat::NomeFile(const std::string& conversazione) {
  std::string minuscolo = VelChatTesto::Minuscolo(velcronologia::SenzaControlli(conversazione));
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  r.reserve(minuscolo.size() * 3);
  // Works on bytes, not characters: "#caffè" becomes "%23caff%C3%A8". A "%" in the name is escaped
  // as well, which keeps the decoding unambiguous.
  for (unsigned char c : minuscolo) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back('%');
      r.push_back(kHex[c >> 4]);
      r.push_back(kHex[c & 15]);
    }
  }
  // "." and ".." alone would name the folder itself or its parent.
  if (r == ".") r = "%2E";
  if (r == "..") r = "%2E%2E";
  // The hash covers the whole escaped name, so long names with the same beginning still get
  // different files. The cut leaves at most 183 characters, and "~" with 16 hex digits brings the
  // result to 200 at most. Decoding such a name gives the shortened form, not the full one.
  if (r.size() > velcronologia::kNomeMassimo) {
    uint64_t h = velcronologia::Fnv1a(r);
    size_t taglio = velcronologia::kNomeMassimo - 17;
    // Never cut inside a "%XX".
    if (r[taglio - 1] == '%') taglio -= 1;
    else if (taglio >= 2 && r[taglio - 2] == '%') taglio -= 2;
    char buf[20];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
    r = r.substr(0, taglio) + buf;
  }
  return r;
}

std::string VelCronologiaChat::DecodificaNome(std::string_view nome) {
  auto valore = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string r;
  r.reserve(nome.size());
  for (size_t i = 0; i < nome.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so any file name found in the
    // folder decodes to something.
    if (nome[i] == '%' && i + 2 < nome.size() && valore(nome[i + 1]) >= 0 &&
        valore(nome[i + 2]) >= 0) {
      r.push_back(static_cast<char>(valore(nome[i + 1]) * 16 + valore(nome[i + 2])));
      i += 2;
    } else {
      r.push_back(nome[i]);
    }
  }
  return r;
}

std::filesystem::path VelCronologiaChat::Cartella(const std::string& account) const {
  velcronologia::ControllaAccount(account);
  return cartella_ / account;
}

std::filesystem::path VelCronologiaChat::File(const std::string& account, const std::string& conversazione) const {
  return Cartella(account) / (NomeFile(conversazione) + ".log");
}

std::string VelCronologiaChat::Riga(int64_t utcTicks, const std::string& mittente, bool mio,
                                    const std::string& testo) {
  std::string r = VelChatTempo::ScriviIso(utcTicks);
  r.push_back('\t');
  r += velcronologia::SenzaControlli(mittente);
  r += mio ? "\t1\t" : "\t0\t";
  r += velcronologia::TestoScritto(testo);
  return r;
}

// Splits at the first three TABs and takes all the rest as text. Riga leaves no TAB in the sender,
// so the fields can't shift.
std::optional<VelMessaggioChat> VelCronologiaChat::LeggiRiga(std::string_view riga) {
  size_t t1 = riga.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  size_t t2 = riga.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  size_t t3 = riga.find('\t', t2 + 1);
  if (t3 == std::string_view::npos) return std::nullopt;
  auto ora = VelChatTempo::LeggiIso(riga.substr(0, t1));
  if (!ora) return std::nullopt;
  VelMessaggioChat m;
  m.Id = 0;
  m.Da = std::string(riga.substr(t1 + 1, t2 - t1 - 1));
  // The line holds a single name for the sender, which serves for both fields.
  m.DaIndirizzo = m.Da;
  m.Mio = riga.substr(t2 + 1, t3 - t2 - 1) == "1";
  m.Data = WDataOra::Utc(*ora).ALocale();
  m.Testo = velcronologia::TestoLetto(riga.substr(t3 + 1));
  m.Letto = true;
  return m;
}

// Appends under the lock in a fixed order: make the folder, close a broken last line, note what
// needs syncing, write, count as unread. An error at any step throws before the counter moves.
void VelCronologiaChat::Aggiungi(const std::string& account, const std::string& conversazione, int64_t utcTicks,
                                 const std::string& mittente, bool mio, const std::string& testo,
                                 bool daLeggere) {
  std::string riga = Riga(utcTicks, mittente, mio, testo) + "\n";
  std::filesystem::path cartella = Cartella(account);
  std::filesystem::path file = File(account, conversazione);
  std::string chiave = Chiave(account, conversazione);
  std::lock_guard lk(m_);
  // Success means the folder is new, so its parent has gained a name that must be synced; an
  // existing folder is the normal case.
  if (::mkdir(cartella.c_str(), 0700) == 0)
    cartelleDaSincronizzare_.insert(cartella_);
  else if (errno != EEXIST)
    LanciaErrno(errno, cartella.string());
  const auto op = WOperazioniFile::InUso();
  // Opened for reading too, because the last byte is read back below; O_APPEND puts each write at
  // the end of the file.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) LanciaErrno(errno, file.string());
  velcronologia::FdChiuso chiuso{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) LanciaErrno(errno, file.string());
  // Also the length to go back to if the write fails halfway.
  const off_t prima = st.st_size;
  if (prima > 0) {
    // A last line left without its end (a write cut short by a full disk or a killed process, a
    // file cut by a damaged disk) would swallow this one: it is closed first.
    char ultimo = '\n';
    ssize_t n;
    do n = ::pread(fd, &ultimo, 1, prima - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) LanciaErrno(errno, file.string());
    // The LF goes in front of the new line and in the same buffer, so the rollback below removes
    // it together with the message.
    if (n == 1 && ultimo != '\n' && ultimo != '\r') riga.insert(0, 1, '\n');
  }
  // A file new or empty until now: its name in the folder must reach the disk too.
  if (prima == 0) cartelleDaSincronizzare_.insert(cartella);
  // Listed before the first byte is written, so that a write failing midway still leaves the file
  // due for a sync.
  daSincronizzare_.insert(file);
  size_t scritti = 0;
  while (scritti < riga.size()) {
    ssize_t n = op->Scrivi(fd, riga.data() + scritti, riga.size() - scritti);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since ftruncate may overwrite errno.
      const int e = errno;
      // Half a line is not left behind: the file goes back to what it held.
      if (scritti > 0) (void)::ftruncate(fd, prima);
      LanciaErrno(e, file.string());
    }
    scritti += static_cast<size_t>(n);
  }
  if (daLeggere) ++daLeggere_[chiave];
}

// Holds the lock throughout, so appends wait until the disk has answered and nothing joins the
// sets while they are being emptied.
void VelCronologiaChat::Sincronizza() {
  std::lock_guard lk(m_);
  const auto op = WOperazioniFile::InUso();
  auto sincronizza = [&](const std::filesystem::path& p, int flag) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flag);
    // A file gone since (a closed conversation's replaced by a later closing) has nothing to keep.
    if (fd < 0 && errno == ENOENT) return;
    if (fd < 0) LanciaErrno(errno, p.string());
    velcronologia::FdChiuso chiuso{fd};
    int r;
    do r = op->Sincronizza(fd);
    while (r != 0 && errno == EINTR);
    if (r != 0) LanciaErrno(errno, p.string());
  };
  // Files first, then the folders that name new ones; each leaves the list once it is on the disk,
  // so that a failure leaves the rest for the next call.
  while (!daSincronizzare_.empty()) {
    sincronizza(*daSincronizzare_.begin(), 0);
    daSincronizzare_.erase(daSincronizzare_.begin());
  }
  // Deepest first: an account's folder before the one that names it.
  while (!cartelleDaSincronizzare_.empty()) {
    // Paths are ordered element by element and a parent sorts before what it contains, so the last
    // entry is never the parent of another one in the set.
    auto ultima = std::prev(cartelleDaSincronizzare_.end());
    sincronizza(*ultima, O_DIRECTORY);
    cartelleDaSincronizzare_.erase(ultima);
  }
}

std::vector<std::string> VelCronologiaChat::Righe(const std::string& account, const std::string& conversazione,
                                                  int32_t massimo) {
  std::filesystem::path file = File(account, conversazione);
  // Taken here, so callers such as Contiene and Messaggi must not hold it already: std::mutex
  // isn't recursive.
  std::lock_guard lk(m_);
  return velcronologia::Coda(file, massimo);
}

bool VelCronologiaChat::Contiene(const std::string& account, const std::string& conversazione, int64_t utcTicks,
                                 const std::string& mittente, const std::string& testo) {
  // Both parts are built in their stored form, because the comparison is made on raw lines. Only
  // the "1" or "0" between them is left open, and the time is compared to the second since
  // ScriviIso drops fractions.
  std::string inizio = VelChatTempo::ScriviIso(utcTicks) + "\t" + velcronologia::SenzaControlli(mittente) + "\t";
  std::string fine = "\t" + velcronologia::TestoScritto(testo);
  for (const std::string& r : Righe(account, conversazione, velcronologia::kRigheContiene)) {
    // The length test keeps the two parts from overlapping in a short line. Stored text contains
    // no TAB, so the TAB at the head of `fine` ties it to the whole text: "ciao" doesn't match a
    // line whose text is "oh ciao".
    if (r.size() >= inizio.size() + fine.size() && r.compare(0, inizio.size(), inizio) == 0 &&
        r.compare(r.size() - fine.size(), fine.size(), fine) == 0)
      return true;
  }
  return false;
}

std::vector<VelMessaggioChat> VelCronologiaChat::Messaggi(const std::string& account,
                                                          const std::string& conversazione, int32_t massimo) {
  std::vector<VelMessaggioChat> r;
  for (const std::string& riga : Righe(account, conversazione, massimo)) {
    auto m = LeggiRiga(riga);
    // Lines that don't read are left out after the tail was taken, so fewer than `massimo`
    // messages may come back.
    if (m) r.push_back(std::move(*m));
  }
  return r;
}

std::vector<VelConversazioneSalvata> VelCronologiaChat::Conversazioni(const std::string& account) {
  std::vector<VelConversazioneSalvata> r;
  std::filesystem::path cartella = Cartella(account);
  std::error_code ec;
  // An account without a folder has no history yet, which isn't an error.
  if (!std::filesystem::is_directory(cartella, ec)) return r;
  std::vector<std::string> nomi;
  for (const auto& voce : std::filesystem::directory_iterator(cartella)) {
    if (!voce.is_regular_file()) continue;
    std::string nome = voce.path().filename().string();
    // Names ending in ".log.chiusa" fail this test, which keeps closed conversations out of the
    // list.
    if (nome.size() <= 4 || nome.compare(nome.size() - 4, 4, ".log") != 0) continue;
    nomi.push_back(nome.substr(0, nome.size() - 4));
  }
  for (const std::string& nome : nomi) {
    VelConversazioneSalvata c;
    c.Destinatario = DecodificaNome(nome);
    std::vector<std::string> ultima;
    {
      std::lock_guard lk(m_);
      // Reads by the name found on disk, without going from the decoded name back to a file name.
      // The lock lasts for this one read, because DaLeggere below takes it again.
      ultima = velcronologia::Coda(cartella / (nome + ".log"), 1);
    }
    if (!ultima.empty()) c.Ultimo = LeggiRiga(ultima.back());
    c.DaLeggere = DaLeggere(account, c.Destinatario);
    r.push_back(std::move(c));
  }
  return r;
}

int32_t VelCronologiaChat::DaLeggere(const std::string& account, const std::string& conversazione) {
  std::string chiave = Chiave(account, conversazione);
  std::lock_guard lk(m_);
  auto it = daLeggere_.find(chiave);
  return it == daLeggere_.end() ? 0 : it->second;
}

bool VelCronologiaChat::SegnaLetta(const std::string& account, const std::string& conversazione) {
  std::string chiave = Chiave(account, conversazione);
  std::lock_guard lk(m_);
  return daLeggere_.erase(chiave) > 0;
}

// Drops the counter even when there is no file, which is the case for a conversation that never
// had a message.
void VelCronologiaChat::Chiudi(const std::string& account, const std::string& conversazione) {
  std::string chiave = Chiave(account, conversazione);
  std::filesystem::path file = File(account, conversazione);
  std::filesystem::path chiuso = file;
  chiuso += ".chiusa";
  std::lock_guard lk(m_);
  daLeggere_.erase(chiave);
  // rename replaces an earlier closed file in one step. The next message for this conversation
  // then starts a fresh ".log".
  if (::rename(file.c_str(), chiuso.c_str()) != 0) {
    if (errno != ENOENT) LanciaErrno(errno, file.string());
    return;
  }
  // Lines not yet synced are synced under the file's new name, with the folder that now names it.
  if (daSincronizzare_.erase(file) > 0) daSincronizzare_.insert(chiuso);
  cartelleDaSincronizzare_.insert(file.parent_path());
}

std::string VelCronologiaChat::Anteprima(const std::optional<VelMessaggioChat>& messaggio) {
  if (!messaggio) return "";
  std::string_view testo = messaggio->Testo;
  size_t lf = testo.find('\n');
  if (lf != std::string_view::npos) testo = testo.substr(0, lf);
  std::string r;
  // Exactly 80 units are shown whole; from 81 on the text is cut to 80 and the ellipsis added. The
  // sender's name comes on top of that limit.
  if (WUtf16::Lunghezza(testo) > 80) {
    r = std::string(WUtf16::Taglia(testo, 80)) + "\u2026";
  } else {
    r = std::string(testo);
  }
  if (!messaggio->Mio) r = messaggio->Da + ": " + r;
  return r;
}
