/*
 * Keeps each secret in its own file, encrypted with AES-256-GCM under one key stored in the same
 * folder. The constructor must succeed first: it secures the folder and loads the key or creates
 * it. Salva encrypts and hands the bytes to ScriviPrivato, which replaces the file whole; Leggi
 * takes the same layout apart and returns text only when the authentication tag matches. Both
 * derive the file name through VelSegreti::NomeFile, and both feed the key name into the tag.
 */
#include "foundation/app/VelSegretiFile.h"
#include "foundation/base/WScritturaAtomica.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "foundation/app/VelLog.h"
#include "foundation/app/VelSegreti.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WUtf16.h"

namespace fs = std::filesystem;

namespace {

// A stored file is nonce, tag, then ciphertext, so a secret of 5 bytes takes 12 + 16 + 5 = 33.
// Changing a size makes the existing files unreadable.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kChiave = 32;

// Replaces `percorso` whole: a new sibling created 0600 (never through a link, never an existing
// file), written, flushed to disk and renamed over the target; the folder is flushed too. A failed
// write leaves the old file in place and removes the sibling.
void ScriviPrivato(const fs::path& percorso, std::string_view dati) {
  std::string tmp;
  for (int giro = 0;; ++giro) {
    tmp = percorso.native() + ".tmp-" + WCasuale::Esadecimale(4);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // O_EXCL refuses a name already in use, so another random suffix is tried, up to ten more
      // times; other errors throw at once.
      if (errno == EEXIST && giro < 10) continue;
      LanciaErrno(errno, tmp);
    }
    int errore = 0;
    // The mode given to open is cut by the umask; 0600 is what must hold whatever the umask.
    if (fchmod(fd, 0600) != 0) errore = errno;
    std::string_view resto = dati;
    while (!errore && !resto.empty()) {
      // write may accept only part of the data; the loop sends the remainder and repeats a call
      // interrupted by a signal.
      ssize_t n = write(fd, resto.data(), resto.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        errore = errno;
      } else {
        resto.remove_prefix(static_cast<size_t>(n));
      }
    }
    // The flush comes before the rename, so that a crash cannot leave the final name pointing at
    // contents that never reached the disk.
    if (!errore && fsync(fd) != 0) errore = errno;
    // The descriptor is closed even after a failure, but the first error is the one kept for the
    // exception.
    if (close(fd) != 0 && !errore) errore = errno;
    if (!errore && rename(tmp.c_str(), percorso.c_str()) != 0) errore = errno;
    if (errore) {
      unlink(tmp.c_str());
      LanciaErrno(errore, percorso.native());
    }
    break;
  }
  // The rename is an entry in the folder, which needs its own flush to survive a crash. A failure
  // here is not reported, as the new file is already in place.
  int dir = open(percorso.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

std::string Adesso() {
  time_t t = time(nullptr);
  tm loc{};
  localtime_r(&t, &loc);
  char b[32];
  strftime(b, sizeof b, "%Y%m%d%H%M%S", &loc);
  return b;
}

// Frees the cipher context on every way out, exceptions included. `c` is null when the allocation
// fails, so users test it first.
struct Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

VelSegretiFile::VelSegretiFile(fs::path cartella, std::function<void(std::string_view)> registroErrori)
    : cartella_(std::move(cartella)) {
  if (!registroErrori) registroErrori = [](std::string_view t) { VelLog::Errore(t); };
  if (cartella_.has_parent_path()) WCreaCartelle(cartella_.parent_path(), 0700);
  // An existing folder is accepted, and the chmod below then narrows its mode to the owner.
  if (mkdir(cartella_.c_str(), 0700) != 0 && errno != EEXIST) LanciaErrno(errno, cartella_.native());
  if (chmod(cartella_.c_str(), 0700) != 0) LanciaErrno(errno, cartella_.native());

  fs::path file = cartella_ / "chiave";
  auto letta = WFileAtomico::LeggiByte(file);
  // Only a key of exactly 32 bytes is used; otherwise a new one is created below.
  if (letta && letta->size() == kChiave) {
    chiave_ = std::move(*letta);
  } else {
    if (letta) {
      // A damaged key must not vanish: with it go every password, token and private key stored.
      fs::path guasta = cartella_ / ("chiave.guasta-" + Adesso());
      // symlink_status does not follow links, so even a dangling link counts as a taken name. A
      // second damaged key within the same second gets the suffix "-2".
      for (int i = 2; fs::exists(fs::symlink_status(guasta)); ++i)
        guasta = cartella_ / ("chiave.guasta-" + Adesso() + "-" + std::to_string(i));
      // The move must succeed before a new key is written; on failure the exception leaves the old
      // file where it was.
      if (rename(file.c_str(), guasta.c_str()) != 0) LanciaErrno(errno, file.native());
      registroErrori("chiave dei segreti di " + std::to_string(letta->size()) +
                     " byte invece di 32: spostata in " + guasta.filename().native() +
                     ", se ne crea una nuova e i segreti salvati prima non si leggono piu'");
    }
    chiave_ = WCasuale::Byte(kChiave);
    ScriviPrivato(file, chiave_);
  }
  // Also covers a key file that was already there with a wider mode.
  if (chmod(file.c_str(), 0600) != 0) LanciaErrno(errno, file.native());
}

void VelSegretiFile::Salva(const std::string& chiave, const std::string& segreto) {
  std::string nome = VelSegreti::NomeFile(chiave);
  // Drawn afresh for each save, even of the same secret: GCM loses its protection when a nonce is
  // repeated under one key.
  std::string nonce = WCasuale::Byte(kNonce);
  std::string cifrato(segreto.size(), '\0');
  std::string tag(kTag, '\0');
  Ctx ctx;
  int n = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(cifrato.data());
  // The first update has no output buffer, so GCM only authenticates the key name and does not
  // encrypt it. The ciphertext is as long as the secret, and the tag can be fetched only after the
  // final call.
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, U(chiave_), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &n, U(chiave), static_cast<int>(chiave.size())) != 1 ||
      EVP_EncryptUpdate(ctx.c, out, &n, U(segreto), static_cast<int>(segreto.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, out + n, &n2) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) != 1)
    throw WOperazioneNonValida("cifratura del segreto non riuscita");
  fs::path file = cartella_ / nome;
  ScriviPrivato(file, nonce + tag + cifrato);
}

std::optional<std::string> VelSegretiFile::Leggi(const std::string& chiave) {
  std::string nome = VelSegreti::NomeFile(chiave);
  auto dati = WFileAtomico::LeggiByte(cartella_ / nome);
  // A file of exactly 28 bytes passes: it is an empty secret with its nonce and tag.
  if (!dati || dati->size() < kNonce + kTag) return std::nullopt;
  std::string_view v = *dati;
  std::string_view nonce = v.substr(0, kNonce), tag = v.substr(kNonce, kTag), cifrato = v.substr(kNonce + kTag);
  std::string chiaro(cifrato.size(), '\0');
  // OpenSSL takes the tag through a non-const pointer, so it gets a writable copy.
  std::string tagCopia(tag);
  Ctx ctx;
  int n = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(chiaro.data());
  // The update already fills `chiaro` before anything is verified. Only the final call compares
  // the tag, so the text must not be used unless the whole chain succeeds.
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, U(chiave_), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.c, nullptr, &n, U(chiave), static_cast<int>(chiave.size())) != 1 ||
      EVP_DecryptUpdate(ctx.c, out, &n, U(cifrato), static_cast<int>(cifrato.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTag, tagCopia.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, out + n, &n2) != 1)
    return std::nullopt;  // a damaged or forged file, one moved from another name, or a new key
  return WUtf16::Ripulisci(chiaro);
}

void VelSegretiFile::Elimina(const std::string& chiave) {
  fs::path file = cartella_ / VelSegreti::NomeFile(chiave);
  // A secret that does not exist counts as deleted; other failures throw.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) LanciaErrno(errno, file.native());
}
