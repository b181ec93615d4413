/*
 * Copies mail from a Thunderbird profile into the program's archive and prepares the lists from
 * which the user chooses what to bring over. Importa suspends synchronisation and hands over to
 * ImportaSospesa, which walks the chosen folders and passes their messages one by one through the
 * same filter-and-save step. Two stores on disk back this: the registry of marks decides where
 * reading starts, the fingerprints decide whether a message is stored, so a lost mark costs a
 * second reading rather than a second copy. The listing methods consult the same registry, which
 * ties a folder's note and default choice to earlier imports.
 */
#include "import/thunderbird/VelImportaThunderbird.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_set>

#include "engine/posta/VelPosta.h"
#include "import/thunderbird/VelImpronteImport.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "mail/index/WMailIndex.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMbox.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;

namespace {

// Changing this value changes the hash of marks beyond the smaller window, so those mbox folders
// would be read again from 0.
constexpr int64_t TbiFinestraHash = 1 << 20;
// A balance: a mark rewrites the whole registry and hashes up to 1 MiB again, while a larger
// number means more messages to go through again after an interruption.
constexpr int TbiMessaggiPerSegno = 200;

// For an mbox folder the offset is a position in the file; for a maildir folder it is the total
// size the folder had when it was listed.
struct TbiSegno {
  int64_t offset = 0;
  std::string hash;  // empty: a mark without a hash (maildir, or written before hashes)
};
using TbiRegistro = std::map<std::string, TbiSegno>;

// Refusing signs and blanks as well as the empty string means that a parsed offset cannot be
// negative.
bool TbiSoloCifre(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Accepts lower case alone, as TbiEsa writes it. A hash in upper case would be taken for the
// offset field, fail the digit test and drop its line.
bool TbiEsadecimale64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lines are taken apart from the right, because the origin is a path and may itself contain tabs.
// A malformed line is skipped without affecting the others.
TbiRegistro TbiLeggiRegistro(const fs::path& file) {
  TbiRegistro r;
  std::optional<std::string> testo;
  try {
    testo = WFileAtomico::LeggiTesto(file);
  } catch (const WErrore&) {
    // An unreadable registry counts as an empty one: folders start at 0 and the fingerprints hold
    // back what is already stored.
    return r;
  }
  if (!testo) return r;
  size_t i = 0;
  while (i < testo->size()) {
    size_t j = testo->find('\n', i);
    if (j == std::string::npos) j = testo->size();
    std::string_view riga = std::string_view(*testo).substr(i, j - i);
    i = j + 1;
    std::string hash;
    auto tab = riga.rfind('\t');
    // The last field is a hash or an offset, and its form tells which. In "/p/Inbox\t5000\t<64
    // hex>" the hash is cut off first and the search for a tab is repeated, leaving "5000" as the
    // last field; in "/p/Inbox\t5000" nothing is cut.
    if (tab != std::string_view::npos && tab > 0 && TbiEsadecimale64(riga.substr(tab + 1))) {
      hash = std::string(riga.substr(tab + 1));
      riga = riga.substr(0, tab);
      tab = riga.rfind('\t');
    }
    if (tab == std::string_view::npos || tab == 0) continue;
    auto cifre = riga.substr(tab + 1);
    // Eighteen digits at most give 999999999999999999, which fits in 64 bits, so stoll below
    // cannot throw for overflow.
    if (!TbiSoloCifre(cifre) || cifre.size() > 18) continue;
    // When an origin occurs twice, the later line wins.
    r[std::string(riga.substr(0, tab))] = TbiSegno{std::stoll(std::string(cifre)), std::move(hash)};
  }
  return r;
}

// Writes the whole map each time, so an origin erased in memory disappears from the file at the
// next mark.
void TbiScriviRegistro(const fs::path& file, const TbiRegistro& r) {
  std::string t;
  for (const auto& [k, v] : r) {
    t += k + "\t" + std::to_string(v.offset);
    if (!v.hash.empty()) t += "\t" + v.hash;
    t += "\n";
  }
  // On a first import the hidden folder may not exist yet.
  fs::create_directories(file.parent_path());
  WAtomicFile::ScriviTesto(file, t, true);
}

// The high half of the byte comes first: 0xAF gives "af". Stored hashes are compared as text, so
// the case and order of the digits must stay as they are.
std::string TbiEsa(const unsigned char* md, unsigned int lun) {
  static const char* cifre = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < lun; ++k) {
    out.push_back(cifre[md[k] >> 4]);
    out.push_back(cifre[md[k] & 15]);
  }
  return out;
}

// SHA-256 (hex) of a message's bytes.
std::string TbiDigest(std::string_view byte) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int lun = 0;
  // Failure throws here, unlike in TbiHash: an empty digest would give different messages in a
  // folder the same fingerprint, and all but the first would be dropped as duplicates.
  if (EVP_Digest(byte.data(), byte.size(), md, &lun, EVP_sha256(), nullptr) != 1) throw WErroreIO("SHA-256 non riuscito");
  return TbiEsa(md, lun);
}

// SHA-256 of the offset's decimal digits and of the up to 1 MiB of `file` before it; empty when
// the file is shorter than the offset or cannot be read.
std::string TbiHash(const std::string& file, int64_t offset) {
  WFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat s {};
  // A file shorter than the mark has been rewritten since, so there is no window to compare.
  if (fstat(fd.get(), &s) != 0 || s.st_size < offset) return {};
  // For offset 3000000 the window starts at 1951424; for an offset below 1 MiB it starts at 0 and
  // covers everything before the mark.
  int64_t inizio = std::max<int64_t>(0, offset - TbiFinestraHash);
  std::string dati(static_cast<size_t>(offset - inizio), '\0');
  size_t letti = 0;
  // pread may return fewer bytes than asked for, so the loop goes on until the window is full. A
  // signal leads to a retry; end of file means the file shrank after fstat, and the result is
  // empty.
  while (letti < dati.size()) {
    ssize_t n = pread(fd.get(), dati.data() + letti, dati.size() - letti, static_cast<off_t>(inizio + letti));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    letti += static_cast<size_t>(n);
  }
  // The offset goes into the hash too, so identical bytes before two different positions do not
  // produce the same mark. The newline separates the digits from the data.
  std::string o = std::to_string(offset) + "\n";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int lun = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), o.data(), o.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), dati.data(), dati.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &lun) != 1)
    return {};
  return TbiEsa(md, lun);
}

// The offset an mbox folder resumes at: the mark, unless the bytes before it changed.
int64_t TbiRipresa(const TbiRegistro& r, const std::string& origine) {
  auto it = r.find(origine);
  if (it == r.end()) return 0;
  // A mark without a hash is taken as it stands. Otherwise the window is read again, and since
  // TbiHash returns an empty string on failure, an unreadable file also fails the comparison and
  // resumes at 0.
  if (!it->second.hash.empty() && TbiHash(origine, it->second.offset) != it->second.hash) return 0;
  return it->second.offset;
}

bool TbiLetta(const TbiRegistro& r, const WThunderbirdCartella& c) {
  auto it = r.find(c.Origine);
  // The size comparison comes first because it costs nothing: with a mark at 5000 and a folder of
  // 5200 bytes the answer is known without opening the file.
  if (it == r.end() || it->second.offset < c.Dimensione) return false;
  // A maildir mark has no hash to check, so the size decides. For an mbox folder TbiRipresa
  // returns 0 if the bytes changed, which makes the folder unread again unless it is empty.
  return c.Maildir || TbiRipresa(r, c.Origine) >= c.Dimensione;
}

// Turns " <a@b> " into "a@b". The same function is handed to Riprendi, so identifiers from the
// archive and from incoming messages are compared in one form.
std::string TbiNormalizzaId(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t' || id.front() == '\r' || id.front() == '\n'))
    id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r' || id.back() == '\n'))
    id.remove_suffix(1);
  // Brackets are looked for after the trimming, since a leading blank would hide them; one is
  // removed at either end.
  if (!id.empty() && id.front() == '<') id.remove_prefix(1);
  if (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return std::string(id);
}

std::string TbiTipo(WThunderbirdTipo t) {
  switch (t) {
    case WThunderbirdTipo::Locale: return "Locale";
    case WThunderbirdTipo::Pop: return "Pop";
    case WThunderbirdTipo::Imap: return "Imap";
  }
  return {};
}

// Changes ASCII letters alone, so the bytes of accented UTF-8 characters stay intact and the
// result does not depend on the locale.
std::string TbiMinuscolo(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool TbiSottoUnaDi(const std::string& percorso, const std::vector<std::string>& radici) {
  // Both sides have to be absolute and normalised for a prefix test to mean anything;
  // TbiRadiciPosta prepares the roots in the same way.
  std::string p = TbiMinuscolo(fs::absolute(percorso).lexically_normal().string());
  for (auto r : radici) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The closing slash makes the match stop at a folder boundary: root "/m/pop.a" covers
    // "/m/pop.a/Inbox" but not "/m/pop.a2/Inbox".
    r = TbiMinuscolo(r) + "/";
    if (p.starts_with(r)) return true;
  }
  return false;
}

std::vector<std::string> TbiRadiciPosta(const std::string& profilo, const std::vector<VelAccountTb>& account) {
  std::vector<std::string> out;
  for (const auto& a : account) {
    if (a.Tipo == "imap") continue;
    // An account's own folder takes precedence; without one, the root is built as "Mail/<server>"
    // below the profile.
    fs::path r = a.Cartella && !a.Cartella->empty() ? fs::path(*a.Cartella) : fs::path(profilo) / "Mail" / a.Server;
    out.push_back(fs::absolute(r).lexically_normal().string());
  }
  return out;
}

std::string TbiNumero(int64_t n) {
  // Grouped by thousands in the interface culture's manner ("." in Italian).
  std::string cifre = std::to_string(n < 0 ? -n : n), out;
  std::string sep = WTranslate::Lingua() == "en" || WTranslate::Lingua() == "ja" || WTranslate::Lingua() == "zh-Hans"
                        ? ","
                        : (WTranslate::Lingua() == "fr" || WTranslate::Lingua() == "ru" ? "\u00a0" : ".");
  for (size_t i = 0; i < cifre.size(); ++i) {
    // A separator goes in where the digits still to come are a multiple of three: for 1234567 that
    // is before the 2 (six left) and before the 5 (three left), giving 1.234.567.
    if (i > 0 && (cifre.size() - i) % 3 == 0) out += sep;
    out.push_back(cifre[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string TbiSostituisci(std::string t, std::string_view segnaposto, const std::string& valore) {
  // Replaces the first occurrence alone. A translation that leaves the placeholder out is returned
  // unchanged.
  auto p = t.find(segnaposto);
  if (p != std::string::npos) t.replace(p, segnaposto.size(), valore);
  return t;
}

}  // namespace

std::string VelEsitoTb::ToString() const {
  char secondi[32];
  // One decimal is kept, so 12340 ms becomes "12.3". The comma is put in while the number stands
  // alone, because a replacement on the finished sentence would also change its other full stops.
  std::snprintf(secondi, sizeof secondi, "%.1f", static_cast<double>(Durata.count()) / 1000.0);
  std::string s = secondi;
  if (WTranslate::Lingua() == "it" || WTranslate::Lingua() == "de" || WTranslate::Lingua() == "fr" ||
      WTranslate::Lingua() == "es" || WTranslate::Lingua() == "ru")
    std::replace(s.begin(), s.end(), '.', ',');
  std::string t = WTranslate::T("EsitoImportazioneTb", "Messaggi importati: {0:N0} da {1} cartelle in {2:0.0} s");
  t = TbiSostituisci(t, "{0:N0}", TbiNumero(Importati));
  t = TbiSostituisci(t, "{1}", std::to_string(Cartelle));
  t = TbiSostituisci(t, "{2:0.0}", s);
  // From here on a part is added when its count is above zero, so an ordinary import gives a short
  // sentence.
  if (GiaPresenti > 0)
    t += TbiSostituisci(WTranslate::T("EsitoGiaPresenti", ", già presenti: {0:N0}"), "{0:N0}", TbiNumero(GiaPresenti));
  if (EliminatiSaltati > 0)
    t += TbiSostituisci(WTranslate::T("EsitoEliminatiSaltati", ", eliminati in Thunderbird e saltati: {0:N0}"),
                        "{0:N0}", TbiNumero(EliminatiSaltati));
  if (Errori > 0) t += TbiSostituisci(WTranslate::T("EsitoIllegibili", ", illeggibili: {0:N0}"), "{0:N0}", TbiNumero(Errori));
  if (ContattiNuovi + ContattiUniti > 0)
    t += TbiSostituisci(TbiSostituisci(WTranslate::T("EsitoContatti", ", contatti: {0:N0} nuovi, {1:N0} uniti a quelli già presenti"),
                                       "{0:N0}", TbiNumero(ContattiNuovi)),
                        "{1:N0}", TbiNumero(ContattiUniti));
  if (Interrotto) t += WTranslate::T("EsitoInterrotta", " (interrotta: la prossima volta riparte da qui)");
  return t;
}

// Keeps a reference, so the engine must outlive this object.
VelImportaThunderbird::VelImportaThunderbird(VelPosta& posta) : posta_(posta) {}

fs::path VelImportaThunderbird::FileRegistro() const { return posta_.Archivio().Radice() / ".wmail" / "thunderbird.log"; }
fs::path VelImportaThunderbird::FileImpronte() const { return posta_.Archivio().Radice() / ".wmail" / "thunderbird.id"; }

std::string VelImportaThunderbird::DataImpronta(std::optional<int64_t> utcTicks) {
  if (!utcTicks) return {};
  const WDataCivile d = WTempo::Civile(*utcTicks);
  char b[32];
  // Fixed width with leading zeros: 5 March 2024, 07:08:09 gives "20240305070809". These texts are
  // part of fingerprints already on disk, and another format would no longer match them.
  std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", static_cast<int>(d.Anno), static_cast<int>(d.Mese),
                static_cast<int>(d.Giorno), static_cast<int>(d.Ora), static_cast<int>(d.Minuto),
                static_cast<int>(d.Secondo));
  return b;
}

// Values below 2 give 2, exactly 2 gives 1, and 3 or more gives 0.
int32_t VelImportaThunderbird::SicurezzaTb(int32_t v) noexcept { return v < 2 ? 2 : (v == 2 ? 1 : 0); }

std::string VelImportaThunderbird::NomeAccount(const WThunderbirdCartella& c) {
  return c.Tipo == WThunderbirdTipo::Locale ? WTranslate::T("CartelleLocali", "Cartelle locali") : c.Account;
}

std::vector<VelProfiloTb> VelImportaThunderbird::Profili(const std::optional<std::string>& cartella) {
  std::optional<std::string> dove = cartella;
  // The environment variable is consulted when the caller names no folder, and a value made of
  // blanks counts as not set.
  if (!dove) {
    const char* env = std::getenv("VELASTRO_THUNDERBIRD");
    if (env && std::string_view(env).find_first_not_of(" \t\r\n") != std::string_view::npos) dove = env;
  }
  std::vector<VelProfiloTb> out;
  for (auto& p : WThunderbird::Profili(dove))
    out.push_back({p.Nome, p.Percorso, p.Predefinito, WThunderbird::InUso(p.Percorso)});
  return out;
}

std::vector<VelAccountTb> VelImportaThunderbird::Account(const std::string& profilo) const {
  std::unordered_set<std::string> noti, visti;
  for (const auto& a : posta_.Account()) noti.insert(TbiMinuscolo(a->Indirizzo));
  std::vector<VelAccountTb> out;
  for (const auto& a : WThunderbird::Account(profilo)) {
    // Addresses that differ only in ASCII case are one account, and the first one listed is kept.
    // The empty test comes first so that blank addresses do not enter the set.
    if (a.Indirizzo.empty() || !visti.insert(TbiMinuscolo(a.Indirizzo)).second) continue;
    VelAccountTb r;
    r.Indirizzo = a.Indirizzo;
    r.Nome = a.Nome;
    r.Tipo = a.Tipo;
    r.Server = a.Server;
    r.Porta = a.Porta;
    r.IndiceSicurezza = SicurezzaTb(a.Sicurezza);
    r.ServerSmtp = a.ServerSmtp;
    r.PortaSmtp = a.PortaSmtp;
    r.IndiceSicurezzaSmtp = SicurezzaTb(a.SicurezzaSmtp);
    r.GiaPresente = noti.count(TbiMinuscolo(a.Indirizzo)) > 0;
    r.Nota = r.GiaPresente ? WTranslate::T("NotaGiaPresente", "già presente in Velastro")
                           : (a.Tipo == "pop3" ? WTranslate::T("NotaPop3", "POP3, come in Thunderbird") : std::string());
    r.Cartella = a.Cartella;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<VelCartellaTb> VelImportaThunderbird::Cartelle(const std::string& profilo) const {
  auto reg = TbiLeggiRegistro(FileRegistro());
  std::vector<VelCartellaTb> out;
  for (const auto& c : WThunderbird::Cartelle(profilo)) {
    bool letta = TbiLetta(reg, c);
    VelCartellaTb r{c.Origine, NomeAccount(c), c.Nome(), TbiTipo(c.Tipo), c.Dimensione, false, {}};
    // The order of the tests matters: an IMAP copy already read gets the first note, and the note
    // about a partial import goes to folders that are neither complete nor IMAP.
    if (letta) r.Nota = WTranslate::T("NotaGiaImportata", "già importata");
    else if (c.Tipo == WThunderbirdTipo::Imap) r.Nota = WTranslate::T("NotaCopiaImap", "copia IMAP: la posta è sul server");
    else if (reg.count(c.Origine))
      r.Nota = WTranslate::T("NotaInParte", "importata in parte: riprende da dove era rimasta");
    // Proposes what is worth copying: IMAP mail is still on the server, and a folder read to its
    // end has nothing new.
    r.Scelta = c.Tipo != WThunderbirdTipo::Imap && !letta;
    out.push_back(std::move(r));
  }
  return out;
}

std::pair<int64_t, int32_t> VelImportaThunderbird::CartelleLocali(const std::string& profilo) {
  int64_t byte = 0;
  int32_t n = 0;
  for (const auto& c : WThunderbird::Cartelle(profilo)) {
    if (c.Tipo != WThunderbirdTipo::Locale) continue;
    byte += c.Dimensione;
    // Empty folders are left out of the count; they would add nothing to the bytes either.
    if (c.Dimensione > 0) ++n;
  }
  return {byte, n};
}

std::vector<std::string> VelImportaThunderbird::CartelleDaRileggere(const std::string& profilo,
                                                                    const VelSceltaTb& scelta) const {
  std::vector<std::string> out;
  // Without accounts whose mail is wanted again there is nothing to look for, and the profile is
  // not scanned.
  if (!scelta.PostaDi || scelta.PostaDi->empty()) return out;
  auto radici = TbiRadiciPosta(profilo, *scelta.PostaDi);
  for (const auto& c : WThunderbird::Cartelle(profilo))
    if (c.Tipo != WThunderbirdTipo::Locale && TbiSottoUnaDi(c.Origine, radici)) out.push_back(c.Origine);
  return out;
}

std::vector<std::string> VelImportaThunderbird::CartelleDaCopiare(const std::string& profilo,
                                                                  const VelSceltaTb& scelta) const {
  // Folders to read again come first and skip the registry check below, since a complete mark
  // would otherwise exclude them. They stay in the list even when ConPosta is off.
  auto out = CartelleDaRileggere(profilo, scelta);
  if (!scelta.ConPosta) return out;
  auto radici = TbiRadiciPosta(profilo, scelta.Account);
  auto reg = TbiLeggiRegistro(FileRegistro());
  for (const auto& c : WThunderbird::Cartelle(profilo)) {
    if (c.Tipo == WThunderbirdTipo::Imap || TbiLetta(reg, c)) continue;
    if (c.Tipo == WThunderbirdTipo::Pop && !TbiSottoUnaDi(c.Origine, radici)) continue;
    if (c.Tipo == WThunderbirdTipo::Locale && !scelta.CartelleLocali) continue;
    // A folder may already be there from the re-read list, and its origin must not appear twice.
    if (std::find(out.begin(), out.end(), c.Origine) != out.end()) continue;
    out.push_back(c.Origine);
  }
  return out;
}

void VelImportaThunderbird::DimenticaImportazioni() {
  // With the error_code overloads a missing file or a failed removal does not throw. Both files go
  // together: without the registry alone, folders would be read again but their messages still
  // turned away by the fingerprints.
  std::error_code ec;
  fs::remove(FileRegistro(), ec);
  fs::remove(FileImpronte(), ec);
}

VelEsitoTb VelImportaThunderbird::Importa(const std::string& profilo, const std::vector<std::string>& chiavi,
                                          const std::function<void(const VelAvanzamentoTb&)>& progresso,
                                          std::stop_token annulla,
                                          const std::optional<std::vector<std::string>>& daRileggere) {
  // The object holds the suspension until this method returns, by an exception too. It needs a
  // name, as an unnamed temporary would end before the import starts.
  auto sospensione = posta_.SospendiSincronizzazione(annulla);
  return ImportaSospesa(profilo, chiavi, progresso, annulla, daRileggere.value_or(std::vector<std::string>{}));
}

VelEsitoTb VelImportaThunderbird::ImportaSospesa(const std::string& profilo, const std::vector<std::string>& chiavi,
                                                 const std::function<void(const VelAvanzamentoTb&)>& progresso,
                                                 std::stop_token annulla, const std::vector<std::string>& daRileggere) {
  const auto inizio = Orologio();
  VelEsitoTb esito;
  std::vector<WThunderbirdCartella> cartelle;
  // Folders are handled in the profile's order, not in that of the keys, and a key that matches no
  // folder is ignored.
  for (auto& c : WThunderbird::Cartelle(profilo))
    if (std::find(chiavi.begin(), chiavi.end(), c.Origine) != chiavi.end()) cartelle.push_back(std::move(c));
  std::unordered_set<std::string> rileggi(daRileggere.begin(), daRileggere.end());

  TbiRegistro reg = TbiLeggiRegistro(FileRegistro());
  // Without a mark TbiRipresa gives 0. The erasure is in memory at first and reaches the disk when
  // segna next writes the registry.
  for (const auto& r : daRileggere) reg.erase(r);
  VelImpronteImport impronte(FileImpronte());
  // Message-IDs by target folder ("<folder>\n<id>"): one copy per folder.
  auto noto = impronte.Riprendi(posta_, TbiNormalizzaId);
  int32_t prossimoId = noto.ProssimoId;
  // A reference into noto, so identifiers added during the import extend the set that Riprendi
  // returned.
  std::unordered_set<std::string>& messageId = noto.MessageId;

  // The total counts what is left to read: an mbox file of 10000 bytes marked at 4000 adds 6000. A
  // maildir counts in full because it is read from the start again, and a mark beyond the size
  // adds 0.
  int64_t daLeggere = 0, letti = 0;
  for (const auto& c : cartelle)
    daLeggere += std::max<int64_t>(0, c.Dimensione - (c.Maildir ? 0 : TbiRipresa(reg, c.Origine)));
  auto ultimoAvviso = Orologio();
  bool primoAvviso = true;
  impronte.Apri();
  // The archive folder of an origin is looked up at its first message that is not deleted and then
  // reused.
  std::map<std::string, std::string> destinazioni;  // origin -> archive folder

  auto avvisa = [&](const std::string& nome, bool forzato) {
    auto adesso = Orologio();
    // Forced notices pass at once, and they also restart the 200 ms wait for the others.
    if (!forzato && !primoAvviso &&
        std::chrono::duration_cast<std::chrono::milliseconds>(adesso - ultimoAvviso).count() < 200)
      return;
    primoAvviso = false;
    ultimoAvviso = adesso;
    std::optional<std::chrono::milliseconds> restante;
    auto trascorso = std::chrono::duration<double>(adesso - inizio).count();
    // The estimate waits for two seconds and some bytes, which also avoids a division by zero.
    // With 30 MB of 120 read in 10 s, the remaining 90 MB give 30 s.
    if (letti > 0 && trascorso > 2.0)
      restante = std::chrono::milliseconds(
          static_cast<int64_t>(static_cast<double>(daLeggere - letti) * trascorso / static_cast<double>(letti) * 1000.0));
    if (progresso) progresso(VelAvanzamentoTb{nome, letti, daLeggere, esito.Importati, restante});
  };
  // Call impronte.Scarica before this. Once the mark is on disk, the next run starts from it and
  // no longer looks at the messages before it.
  auto segna = [&](const std::string& origine, int64_t offset, bool conHash) {
    reg[origine] = TbiSegno{offset, conHash ? TbiHash(origine, offset) : std::string()};
    TbiScriviRegistro(FileRegistro(), reg);
  };
  auto importa1 = [&](const WThunderbirdCartella& c, std::string_view byte, std::optional<std::string_view> nomeFile) {
    auto stato = WThunderbird::Stato(byte, nomeFile);
    if (stato.Eliminato) {
      ++esito.EliminatiSaltati;
      return;
    }
    std::vector<std::string> etichette;
    if (auto k = WThunderbird::Intestazione(byte, "X-Mozilla-Keys")) {
      size_t i = 0;
      while (i < k->size()) {
        size_t j = k->find_first_of(" \t", i);
        if (j == std::string::npos) j = k->size();
        // Two separators in a row leave an empty piece, which is skipped: "a  b" gives two labels.
        if (j > i) etichette.push_back(k->substr(i, j - i));
        i = j + 1;
      }
    }
    // Labels and state are read from the original bytes above, because this step removes the
    // headers that carry them. Fingerprinting the stripped copy means that a new tag in
    // Thunderbird does not make an old message look new.
    std::string copia = WThunderbird::SenzaIntestazioniMozilla(byte);
    WMailMessage m = WMailMessage::AnalizzaIntestazioni(copia);
    // The account name is the first level, so folders with the same path in two differently named
    // accounts stay apart.
    std::vector<std::string> livelli{NomeAccount(c)};
    livelli.insert(livelli.end(), c.Percorso.begin(), c.Percorso.end());
    auto dove = destinazioni.find(c.Origine);
    if (dove == destinazioni.end())
      dove = destinazioni.emplace(c.Origine, posta_.Archivio().Cartella("Thunderbird", livelli)).first;
    const std::string& cartella = dove->second;
    // The content and the target folder: distinct messages never share a key, whatever their
    // headers, and one message is kept once in each folder.
    const std::string impronta = VelImpronteImport::UnaRiga("sha256:" + TbiDigest(copia) + "|" + cartella);
    bool nuova = !impronte.Contiene(impronta);
    std::string id = TbiNormalizzaId(m.MessageId.value_or(""));
    // A message without a Message-ID is judged by its content alone, since date and length could
    // be shared by different messages.
    if (nuova && !id.empty()) {
      // Keys of earlier versions: Message-ID, date and length, for the whole archive.
      const std::string data = DataImpronta(m.Data ? std::optional<int64_t>(m.Data->UtcTicks()) : std::nullopt);
      nuova = !impronte.Contiene(VelImpronteImport::UnaRiga(m.MessageId.value_or("") + "|" + data + "|" +
                                                             std::to_string(copia.size())));
    }
    bool rilettura = rileggi.count(c.Origine) > 0;
    // A known fingerprint normally ends the matter. In a folder being read again the message goes
    // on to the Message-ID test, so one that is gone from the archive can return; without a
    // Message-ID nothing could tell that case apart, and it is skipped.
    if (!nuova && (!rilettura || id.empty())) {
      ++esito.GiaPresenti;
      return;
    }
    // The insertion tests and reserves the identifier in one step, so a second copy later in this
    // run is caught as well.
    if (!id.empty() && !messageId.insert(cartella + "\n" + id).second) {
      ++esito.GiaPresenti;
      // Same Message-ID but other content: recording the fingerprint lets the next run recognise
      // this version earlier.
      if (nuova) impronte.Aggiungi(impronta);
      return;
    }
    // Must come before Salva. The catch below takes the fingerprint back if the save fails.
    impronte.PrimaDelSalvataggio(prossimoId, cartella, {impronta});
    try {
      const WMailRecord r = posta_.Archivio().Salva("Thunderbird", livelli, copia, 0, stato.Flag, false, etichette);
      // The maximum keeps the expected identifier from moving backwards if a record gets a lower
      // one.
      prossimoId = std::max(prossimoId, r.Id + 1);
      ++esito.Importati;
    } catch (const WErrore& e) {
      // An input/output or access error costs this one message; other kinds end the import.
      if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::AccessoNegato) throw;
      impronte.Ritira({impronta});
      // Gives the reservation back, otherwise another copy of the message in this run would be
      // counted as present although none was stored.
      if (!id.empty()) messageId.erase(cartella + "\n" + id);
      ++esito.Errori;
    }
  };

  // Runs once however the import ends: completed, cancelled or failed. The duration is set before
  // the log line because ToString prints it.
  auto fine = [&] {
    impronte.Scarica();
    posta_.Archivio().Indice().Salva();
    posta_.PostaCambiata.Solleva();
    esito.Durata = std::chrono::duration_cast<std::chrono::milliseconds>(Orologio() - inizio);
    WLog::Log("importazione da Thunderbird: " + esito.ToString());
    impronte.Chiudi();
  };
  try {
    for (const auto& c : cartelle) {
      // Cancelling by exception leaves the nested loops at once and ends in the handler that marks
      // the result as interrupted.
      if (annulla.stop_requested()) throw WAnnullato("importazione annullata");
      ++esito.Cartelle;
      avvisa(c.Nome(), true);
      if (c.Maildir) {
        for (const auto& f : WThunderbird::FileMaildir(c.Origine)) {
          if (annulla.stop_requested()) throw WAnnullato("importazione annullata");
          // A file larger than the largest message an mbox folder gives is no mail to keep: it is
          // counted as unreadable, as the mbox reader counts its own, and never read into memory.
          std::error_code ec;
          const auto dimensione = fs::file_size(f, ec);
          // If the size cannot be determined, the file goes on to the read below, which decides
          // whether it counts as an error.
          if (!ec && dimensione > WMboxReader::LimitePredefinito) {
            WLog::Log("importazione da Thunderbird: file troppo grande saltato (" + std::to_string(dimensione) +
                      " byte): " + f);
            ++esito.Errori;
            // Skipped bytes count as done, because the total includes them and progress would
            // otherwise stop short.
            letti += static_cast<int64_t>(dimensione);
            avvisa(c.Nome(), false);
            continue;
          }
          auto byte = WFileAtomico::LeggiByte(f);
          if (!byte) {
            ++esito.Errori;
            continue;
          }
          // The file name goes along because Stato also takes the message state from it; an mbox
          // message has no name to give.
          importa1(c, *byte, fs::path(f).filename().string());
          letti += static_cast<int64_t>(byte->size());
          avvisa(c.Nome(), false);
        }
        impronte.Scarica();
        // There is no single file to hash here. The size is the one found at listing, so mail that
        // arrives during the import makes the folder larger than its mark and it is read next
        // time.
        segna(c.Origine, c.Dimensione, false);
        continue;
      }
      int64_t offset = TbiRipresa(reg, c.Origine);
      // Nothing left to read; the folder has already been counted in the result.
      if (offset >= c.Dimensione) continue;
      WMboxReader lettore(WMboxFlusso::File(c.Origine), offset);
      int64_t posizione = offset;
      int contatore = 0;
      while (auto m = lettore.Prossimo(annulla)) {
        importa1(c, m->Dati, std::nullopt);
        // Consumati is a position in the file, so the progress is the difference: from 4000 to
        // 5500 adds 1500.
        letti += lettore.Consumati() - posizione;
        posizione = lettore.Consumati();
        if (++contatore == TbiMessaggiPerSegno) {
          contatore = 0;
          impronte.Scarica();
          // The mark takes the position that came with the message, whereas the progress follows
          // Consumati.
          segna(c.Origine, m->Posizione, true);
        }
        avvisa(c.Nome(), false);
      }
      esito.Errori += static_cast<int32_t>(lettore.Scartati());
      impronte.Scarica();
      // The maximum makes the mark reach the listed size even if the reader stops earlier: 9990
      // consumed of 10000 gives 10000. Otherwise TbiLetta would go on reporting the folder as
      // unread.
      segna(c.Origine, std::max(lettore.Consumati(), c.Dimensione), true);
    }
  } catch (const WAnnullato&) {
    // Cancelling is a normal result for the caller; marks already written stay, and the next run
    // resumes from them.
    esito.Interrotto = true;
  } catch (...) {
    // Indexes and fingerprints are put in order before the error goes on, since messages stored so
    // far remain in the archive.
    fine();
    throw;
  }
  fine();
  return esito;
}
