/*
 * Carries an update from its announcement to the program folder. LeggiElencoAsync returns a list
 * only after its signature has been checked; ScaricaAsync gives a package its final name only when
 * size and SHA-256 match the announced ones; Estrai unpacks it, refusing entries that would leave
 * the target; Installa swaps the unpacked tree with the program folder. Installa and RimettiPrima
 * agree on two names beside that folder: ".nuova" for the incoming copy and ".prima" for the
 * previous tree, which makes the way back possible.
 */
#include "net/aggiornamenti/WAggiornamento.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WSpazi.h"
#include "net/http/WHttp.h"

namespace fs = std::filesystem;

namespace waggiornamento {

// Two lowercase digits per byte, high half first: 0xAF gives "af". ScaricaAsync compares the
// result with the announced hash as text, so letter case matters.
std::string Esadecimale(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// A running SHA-256: Aggiungi as often as needed, then Fine once, since it closes the digest. The
// 32 bytes come out as 64 hexadecimal digits.
struct Sha {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw WErrore("SHA-256 non disponibile");
  }
  void Aggiungi(std::string_view d) { EVP_DigestUpdate(ctx.get(), d.data(), d.size()); }
  std::string Fine() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    return Esadecimale(md, n);
  }
};

// write may take only part of the data, so the loop goes on from where it stopped.
void ScriviTutto(int fd, const char* p, size_t n, const fs::path& percorso) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, percorso.string());
    }
    p += w;
    n -= size_t(w);
  }
}

// The path without a trailing '/', made absolute.
fs::path Assoluto(const fs::path& p) {
  fs::path a = fs::absolute(p).lexically_normal();
  std::string s = a.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Appends to the name itself: "/opt/vel" and ".prima" give "/opt/vel.prima". With a trailing '/'
// the result would land inside the folder, which is why Installa and RimettiPrima pass their path
// through Assoluto first.
fs::path Sibling(const fs::path& cartella, std::string_view suffisso) {
  return fs::path(cartella.string() + std::string(suffisso));
}

void RimuoviTutto(const fs::path& p) {
  std::error_code ec;
  // A link is removed, not what it points to, and a path that does not exist is no error, so
  // callers need not test first.
  fs::remove_all(p, ec);
  if (ec && ec.value() != ENOENT) LanciaErrno(ec.value(), p.string());
}

void Passo(std::string_view nome) {
  if (WAggiornamento::PassoDiProva) WAggiornamento::PassoDiProva(nome);
}

// A name inside the archive that stays inside the target: relative, without "..".
bool NomeSicuro(std::string_view nome) {
  if (nome.empty() || nome[0] == '/') return false;
  fs::path p(nome);
  // Works by components: "a..b" is accepted, while "a/../b" is refused even though it would stay
  // inside.
  for (const auto& parte : p)
    if (parte == "..") return false;
  return true;
}

// A link target that, read from the link's own folder, stays inside the target folder.
bool BersaglioSicuro(std::string_view nome, std::string_view bersaglio) {
  if (bersaglio.empty() || bersaglio[0] == '/') return false;
  // Depth below the target folder, which must not go under zero at any step. For the link
  // "bin/lib/x" it starts at 2: "../../y" goes 1, 0, 1 and is accepted, "../../../y" reaches -1
  // and is refused.
  int profondita = 0;
  fs::path cartella = fs::path(nome).parent_path();
  for (const auto& parte : cartella) {
    if (parte == "." || parte.empty()) continue;
    ++profondita;
  }
  for (const auto& parte : fs::path(bersaglio)) {
    if (parte == "." || parte.empty()) continue;
    if (parte == "..") {
      if (--profondita < 0) return false;
    } else {
      ++profondita;
    }
  }
  return true;
}

struct Archivio {
  archive* a;
  explicit Archivio(archive* x) : a(x) {}
  ~Archivio() { archive_free(a); }
};

// The error text belongs to the handle, so it is copied into the message before the exception
// unwinds and frees the handle.
[[noreturn]] void ErroreArchivio(archive* a, const fs::path& pacchetto) {
  const char* t = archive_error_string(a);
  int e = archive_errno(a);
  std::string msg = "pacchetto illeggibile: " + pacchetto.filename().string() + (t ? std::string(": ") + t : "");
  // Errors of the disk are input/output errors; everything else comes from the archive's bytes.
  if (e == EACCES || e == EPERM) throw WAccessoNegato(msg);
  if (e == EIO || e == ENOSPC || e == EDQUOT || e == EROFS || e == ENOENT || e == ENOTDIR || e == EEXIST)
    throw WErroreIO(msg);
  throw WDatiNonValidi(msg);
}

}  // namespace waggiornamento

// ---------------------------------------------------------------------------------------------
// List and signature

bool WAggiornamento::FirmaValida(std::string_view dati, std::string_view firma, std::string_view chiave) {
  auto der = DecodificaBase64(WRifila(chiave));
  auto sig = DecodificaBase64(WRifila(firma));
  if (!der || !sig || sig->empty()) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, long(der->size())), EVP_PKEY_free);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return false;
  // The signature is the two numbers r and s side by side, each padded to the key's length in
  // bytes. A 256-bit key gives n = 32 and 64 bytes in all; a 521-bit one rounds up to 66 and 132.
  size_t n = size_t((EVP_PKEY_bits(key.get()) + 7) / 8);
  if (n == 0 || sig->size() != 2 * n) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), int(n), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + n, int(n), nullptr);
  // ECDSA_SIG_set0 takes over r and s only on success; otherwise both are still owned here.
  // BN_free accepts null.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* dsig = nullptr;
  // EVP_DigestVerify expects an ECDSA signature in DER form, so the pair is encoded again.
  int dlen = i2d_ECDSA_SIG(es.get(), &dsig);
  if (dlen <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> libera(dsig, [](unsigned char* x) { OPENSSL_free(x); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), dsig, size_t(dlen), reinterpret_cast<const unsigned char*>(dati.data()),
                          dati.size()) == 1;
}

WElencoAggiornamenti WAggiornamento::LeggiElencoAsync(WHttp& http, const std::string& indirizzo,
                                                      const std::string& chiave, std::stop_token st,
                                                      std::chrono::milliseconds tempoLimite) {
  auto prendi = [&](const std::string& url, size_t massimo) {
    WHttpRichiesta r;
    r.Url = url;
    r.MaxCorpo = massimo;
    r.TempoLimite = tempoLimite;
    WHttpRisposta risposta = http.Esegui(r, st);
    if (!risposta.Successo())
      throw WHttpException("il server ha risposto " + std::to_string(risposta.Stato) + " per " + url);
    return std::move(risposta.Corpo);
  };
  std::string elenco = prendi(indirizzo, size_t(4) << 20);
  std::string firma = prendi(indirizzo + ".sig", 64 << 10);
  // The signature covers the bytes exactly as received, so it is checked before Analizza reads
  // them.
  if (!FirmaValida(elenco, firma, chiave))
    throw WAggiornamentoException("firma dell'elenco degli aggiornamenti non valida");
  auto e = WElencoAggiornamenti::Analizza(elenco, indirizzo);
  if (!e) throw WAggiornamentoException("elenco degli aggiornamenti illeggibile");
  return std::move(*e);
}

// ---------------------------------------------------------------------------------------------
// Download

void WAggiornamento::ScaricaAsync(WHttp& http, const WPacchettoAggiornamento& pacchetto, const fs::path& destinazione,
                                  const std::function<void(int64_t)>& avanzamento, std::stop_token st,
                                  std::chrono::milliseconds tempoLimite) {
  using namespace waggiornamento;
  // Written beside the destination under another name, so that the final rename stays in one
  // folder and a download in progress does not show under the final name.
  fs::path parziale = Sibling(destinazione, ".parziale");
  if (destinazione.has_parent_path()) fs::create_directories(destinazione.parent_path());
  WHttpRichiesta r;
  r.Url = pacchetto.Url;
  bool file = WAscii::IniziaCon(WAscii::Minuscolo(pacchetto.Url), "file:");
  r.Protocolli = file ? "file" : "http,https";
  // Leaves 4 MiB above the announced size, so that the exact count in Ricevi is what stops a
  // longer body.
  r.MaxCorpo = size_t(pacchetto.Byte) + (size_t(4) << 20);
  r.TempoLimite = tempoLimite;
  WFd fd(::open(parziale.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) LanciaErrno(errno, parziale.string());
  Sha sha;
  int64_t contati = 0;
  bool oltre = false;
  std::exception_ptr erroreDisco;
  std::string buffer;
  buffer.reserve(65536);
  auto svuota = [&] {
    ScriviTutto(fd.get(), buffer.data(), buffer.size(), parziale);
    buffer.clear();
  };
  r.Ricevi = [&](std::string_view dati) {
    if (st.stop_requested()) return false;
    contati += int64_t(dati.size());
    if (contati > pacchetto.Byte) {
      oltre = true;
      return false;
    }
    try {
      sha.Aggiungi(dati);
      // Small pieces gather up to 64 KiB before a write. With 60000 bytes held, a piece of 10000
      // would make 70000, so the 60000 go out first. A piece of 65536 or more is written directly,
      // and the buffer is empty by then, which keeps the bytes in order.
      if (buffer.size() + dati.size() > 65536) svuota();
      if (dati.size() >= 65536)
        ScriviTutto(fd.get(), dati.data(), dati.size(), parziale);
      else
        buffer.append(dati);
      if (avanzamento) avanzamento(contati);
    } catch (...) {
      // The exception is kept aside and the transfer stopped with false, instead of being thrown
      // through the HTTP code that calls this.
      erroreDisco = std::current_exception();
      return false;
    }
    return true;
  };
  try {
    WHttpRisposta risposta = http.Esegui(r, st);
    if (!file && !risposta.Successo())
      throw WHttpException("il server ha risposto " + std::to_string(risposta.Stato) + " per " + pacchetto.Url);
  } catch (...) {
    // The stored error is the real cause; what http.Esegui throws may only tell that the transfer
    // was stopped. When too many bytes came, its exception is dropped and the size test below
    // gives the message.
    if (erroreDisco) std::rethrow_exception(erroreDisco);
    if (!oltre) throw;
  }
  if (erroreDisco) std::rethrow_exception(erroreDisco);
  if (st.stop_requested()) throw WAnnullato("scaricamento annullato");
  if (!oltre) svuota();
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) LanciaErrno(errno, parziale.string());
  fd.Chiudi();
  std::string hash = sha.Fine();
  if (oltre || contati != pacchetto.Byte || hash != pacchetto.Sha256) {
    std::error_code ec;
    fs::remove(parziale, ec);
    throw WAggiornamentoException("pacchetto diverso da quello annunciato (" + std::to_string(contati) +
                                  " byte invece di " + std::to_string(pacchetto.Byte) + ", o SHA256 diverso)");
  }
  fs::rename(parziale, destinazione);
}

// ---------------------------------------------------------------------------------------------
// Unpacking

void WAggiornamento::Estrai(const fs::path& pacchetto, const fs::path& cartella) {
  using namespace waggiornamento;
  // Clears what an earlier unpacking left; after an exception the part already written stays until
  // the next call.
  RimuoviTutto(cartella);
  fs::create_directories(cartella);
  fs::path radice = Assoluto(cartella);
  Archivio in(archive_read_new());
  std::string nome = pacchetto.filename().string();
  bool zip = nome.size() >= 4 && WAscii::Uguali(std::string_view(nome).substr(nome.size() - 4), ".zip");
  if (zip) {
    archive_read_support_format_zip(in.a);
  } else {
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
  }
  if (archive_read_open_filename(in.a, pacchetto.c_str(), 65536) != ARCHIVE_OK) ErroreArchivio(in.a, pacchetto);
  Archivio out(archive_write_disk_new());
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  uint64_t totale = 0;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) ErroreArchivio(in.a, pacchetto);
    const char* p = archive_entry_pathname(e);
    // Archives made from "." name their entries "./bin/x"; without the prefix the checks and the
    // joined path see "bin/x", and the entry for the root itself is skipped.
    std::string voce = p ? p : "";
    while (WAscii::IniziaCon(voce, "./")) voce.erase(0, 2);
    if (voce.empty() || voce == ".") continue;
    if (!NomeSicuro(voce)) throw WErroreIO("voce del pacchetto fuori dalla cartella: " + voce);
    mode_t tipo = archive_entry_filetype(e);
    if (tipo != AE_IFREG && tipo != AE_IFDIR && tipo != AE_IFLNK)
      throw WErroreIO("voce del pacchetto di tipo non ammesso: " + voce);
    if (const char* hl = archive_entry_hardlink(e)) {
      std::string h = hl;
      while (WAscii::IniziaCon(h, "./")) h.erase(0, 2);
      if (!NomeSicuro(h)) throw WErroreIO("voce del pacchetto fuori dalla cartella: " + voce);
      archive_entry_set_hardlink(e, (radice / h).c_str());
    }
    if (tipo == AE_IFLNK) {
      const char* s = archive_entry_symlink(e);
      if (!s || !BersaglioSicuro(voce, s)) throw WErroreIO("collegamento del pacchetto fuori dalla cartella: " + voce);
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      totale += uint64_t(archive_entry_size(e));
      if (totale > MassimoEstratto) throw WErroreIO("pacchetto troppo grande da estrarre: " + pacchetto.string());
    }
    // Drops the set-uid, set-gid and sticky bits: 04755 becomes 0755.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    archive_entry_set_pathname(e, (radice / voce).c_str());
    if (archive_write_header(out.a, e) != ARCHIVE_OK) ErroreArchivio(out.a, pacchetto);
    if (tipo == AE_IFREG) {
      const void* buf;
      size_t n;
      la_int64_t off;
      uint64_t scritti = 0;
      for (;;) {
        int r = archive_read_data_block(in.a, &buf, &n, &off);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) ErroreArchivio(in.a, pacchetto);
        scritti += n;
        if (totale + scritti > MassimoEstratto)
          throw WErroreIO("pacchetto troppo grande da estrarre: " + pacchetto.string());
        if (archive_write_data_block(out.a, buf, n, off) != ARCHIVE_OK) ErroreArchivio(out.a, pacchetto);
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) ErroreArchivio(out.a, pacchetto);
  }
  // Closing applies folder permissions and times that had to wait for the contents, and it can
  // fail; leaving it to the destructor would hide that.
  if (archive_write_close(out.a) != ARCHIVE_OK) ErroreArchivio(out.a, pacchetto);
}

// ---------------------------------------------------------------------------------------------
// Program folder

bool WAggiornamento::Sostituibile(const fs::path& cartella) {
  using namespace waggiornamento;
  fs::path a = Assoluto(cartella);
  if (a == a.root_path() || !a.has_parent_path()) return false;
  // The parent is tried because Installa creates and renames siblings there, the folder itself
  // because RimettiPrima deletes its contents. Creating a real file also catches a read-only
  // mount, and the random name with O_EXCL leaves existing files alone.
  for (const fs::path& dove : {a.parent_path(), a}) {
    fs::path prova = dove / (".wlib-prova-" + WCasuale::Esadecimale(16));
    int fd = ::open(prova.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(prova.c_str());
  }
  return true;
}

void WAggiornamento::Rinomina(const fs::path& da, const fs::path& a) {
  for (int tentativo = 0;; ++tentativo) {
    if (::rename(da.c_str(), a.c_str()) == 0) return;
    int e = errno;
    WTipoErrore t = TipoDaErrno(e);
    // Input/output and access errors may pass, so they are tried again; others fail at once.
    // Counting from 0 to 10 gives at most eleven attempts with ten pauses.
    if (tentativo >= 10 || (t != WTipoErrore::IO && t != WTipoErrore::AccessoNegato)) LanciaErrno(e, da.string());
    std::this_thread::sleep_for(PausaRinomina);
  }
}

void WAggiornamento::CopiaCartella(const fs::path& da, const fs::path& a) {
  using namespace waggiornamento;
  fs::create_directories(a);
  // Subfolders wait until the loop has closed this folder's iterator, so deep trees do not pile up
  // open folders.
  std::vector<fs::path> sotto;
  for (const auto& voce : fs::directory_iterator(da)) {
    // Links are not followed: a link to a folder is copied as a link and not entered.
    fs::file_status s = voce.symlink_status();
    fs::path dest = a / voce.path().filename();
    if (fs::is_directory(s)) {
      sotto.push_back(voce.path());
    } else if (fs::is_symlink(s)) {
      std::error_code ec;
      fs::remove(dest, ec);
      fs::copy_symlink(voce.path(), dest);
    } else if (fs::is_regular_file(s)) {
      fs::copy_file(voce.path(), dest, fs::copy_options::overwrite_existing);
      fs::permissions(dest, s.permissions() & fs::perms::mask & ~(fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit));
      Passo("copia");
    }
  }
  for (const auto& d : sotto) CopiaCartella(d, a / d.filename());
}

void WAggiornamento::Installa(const fs::path& nuova, const fs::path& cartella) {
  using namespace waggiornamento;
  fs::path a = Assoluto(cartella);
  fs::path prima = Sibling(a, ".prima");
  fs::path entrante = Sibling(a, ".nuova");
  // Left by an installation that was cut short; copying onto it would mix two trees.
  RimuoviTutto(entrante);
  // The new tree is copied beside the program folder first, so that a failure or a killed process
  // never leaves the program folder half-written.
  try {
    CopiaCartella(nuova, entrante);
  } catch (...) {
    // The original error travels as the inner one, which VelInstallatore writes to its log; a
    // failed clean-up must not take its place.
    auto causa = WErrore::Da(std::current_exception());
    try {
      RimuoviTutto(entrante);
    } catch (const WErrore&) {
    }
    throw WAggiornamentoException("installazione non riuscita: rimessa la versione di prima", causa);
  }
  // The older backup goes only once the new copy is complete, so a failed copy leaves it alone. It
  // must be gone before the swap, since a folder cannot be renamed onto one that is not empty.
  RimuoviTutto(prima);
  Passo("scambio");
  // One step swaps the two trees where the file system can; elsewhere two renames follow each other.
  bool scambiato = false;
  for (int tentativo = 0;; ++tentativo) {
    // After an exchange the names are crossed: the program folder holds the new tree and ".nuova"
    // the old one, which is why ".nuova" is then renamed to ".prima".
    if (::renameat2(AT_FDCWD, entrante.c_str(), AT_FDCWD, a.c_str(), RENAME_EXCHANGE) == 0) {
      scambiato = true;
      break;
    }
    int e = errno;
    // These errors tell that the exchange is not supported here, so the two renames below are
    // used; others follow the same retry rule as Rinomina.
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) break;
    WTipoErrore t = TipoDaErrno(e);
    if (tentativo >= 10 || (t != WTipoErrore::IO && t != WTipoErrore::AccessoNegato)) {
      RimuoviTutto(entrante);
      LanciaErrno(e, a.string());
    }
    std::this_thread::sleep_for(PausaRinomina);
  }
  if (scambiato) {
    Passo("scambiato");
    Rinomina(entrante, prima);
  } else {
    // If the old tree cannot be moved aside it is still in its place, so only the copy needs
    // removing.
    try {
      Rinomina(a, prima);
    } catch (...) {
      RimuoviTutto(entrante);
      throw;
    }
    Rinomina(entrante, a);
  }
  Passo("fine");
}

bool WAggiornamento::RimettiPrima(const fs::path& cartella) {
  using namespace waggiornamento;
  fs::path a = Assoluto(cartella);
  fs::path prima = Sibling(a, ".prima");
  std::error_code ec;
  // Checked before anything is deleted: without a previous tree the current one must stay. After a
  // success ".prima" is gone, so a second call gives false.
  if (!fs::is_directory(prima, ec)) return false;
  RimuoviTutto(a);
  Rinomina(prima, a);
  return true;
}

std::string WAggiornamento::Sha256(const fs::path& file) {
  using namespace waggiornamento;
  WFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) LanciaErrno(errno, file.string());
  Sha sha;
  std::string buf(65536, '\0');
  for (;;) {
    // Read in pieces of 64 KiB, so memory use does not grow with the file; 0 marks its end.
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, file.string());
    }
    if (n == 0) break;
    sha.Aggiungi(std::string_view(buf.data(), size_t(n)));
  }
  return sha.Fine();
}
