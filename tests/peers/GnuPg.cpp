/*
 * Runs gpg on a private home folder that lives as long as the object. Each gpg call passes through
 * one method that adds the batch and loopback options; the fingerprint lookup parses gpg's
 * listing, and key generation uses both. A separate function runs shell lines for other tools.
 */
#include "tests/peers/GnuPg.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/peers/Peer.h"

namespace velpeer {

bool GnuPg::Disponibile() { return TrovaProgramma("gpg").has_value(); }

GnuPg::GnuPg() {
  // A short path under /tmp keeps the agent's socket names within the Unix limit.
  char modello[] = "/tmp/velgpg-XXXXXX";
  if (!mkdtemp(modello)) throw std::runtime_error("mkdtemp");
  casa_ = modello;
  chmod(modello, 0700);
  // Written before the first gpg call, because the agent reads this file when it starts.
  Scrivi("gpg-agent.conf", "allow-loopback-pinentry\n");
  Scrivi("gpg.conf", "no-auto-key-retrieve\nno-greeting\n");
}

GnuPg::~GnuPg() {
  // The agent outlives the gpg call that started it, so it is stopped before its folder goes.
  Esegui({"gpgconf", "--homedir", casa_.string(), "--kill", "all"});
  std::error_code ec;
  std::filesystem::remove_all(casa_, ec);
}

// The shell takes the folder as $0 and passes the rest on as "$@", so arguments need no quoting.
int GnuPg::Gpg(const std::vector<std::string>& argomenti, std::string* uscita) const {
  // Relative file names are taken in the home folder.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", casa_.string(), "gpg", "--homedir", casa_.string(), "--batch", "--yes", "--no-tty",
                                   "--pinentry-mode", "loopback"};
  argv.insert(argv.end(), argomenti.begin(), argomenti.end());
  return Esegui(argv, uscita, {{"GNUPGHOME", casa_.string()}});
}

std::filesystem::path GnuPg::Scrivi(const std::string& nome, std::string_view dati) const {
  const auto p = casa_ / nome;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(dati.data(), static_cast<std::streamsize>(dati.size()));
  return p;
}

std::string GnuPg::Leggi(const std::string& nome) const {
  std::ifstream f(casa_ / nome, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string GnuPg::Impronta(const std::string& chi) const {
  std::string out;
  Gpg({"--with-colons", "--list-keys", chi}, &out);
  std::istringstream righe(out);
  std::string r;
  while (std::getline(righe, r)) {
    // Subkeys have fpr lines too, but the primary key's comes first and ends the search.
    if (r.rfind("fpr:", 0) != 0) continue;
    // fpr:::::::::FINGERPRINT:
    size_t campo = 0, pos = 0;
    // Each round steps past one colon; after nine, pos is at the start of the tenth field. A line
    // with fewer colons gives "".
    while (campo < 9 && pos != std::string::npos) {
      pos = r.find(':', pos);
      if (pos != std::string::npos) ++pos;
      ++campo;
    }
    if (pos == std::string::npos) return "";
    return r.substr(pos, r.find(':', pos) - pos);
  }
  return "";
}

std::string GnuPg::NuovaChiave(const std::string& uid, const std::string& algoPrimaria, const std::string& usi,
                               const std::optional<std::string>& algoSotto, const std::string& passphrase) {
  std::string log;
  if (Gpg({"--passphrase", passphrase, "--quick-gen-key", uid, algoPrimaria, usi, "never"}, &log) != 0)
    throw std::runtime_error("gpg --quick-gen-key: " + log);
  // Impronta returns the first match, so a uid should be used once per home folder.
  const std::string fpr = Impronta(uid);
  if (algoSotto && Gpg({"--passphrase", passphrase, "--quick-add-key", fpr, *algoSotto, "encr", "never"}, &log) != 0)
    throw std::runtime_error("gpg --quick-add-key: " + log);
  return fpr;
}

int Shell(const std::string& riga, const std::filesystem::path& cartella, std::string* uscita) {
  // The folder stands between single quotes, so its path must not contain one.
  return Esegui({"/bin/sh", "-c", "cd '" + cartella.string() + "' && " + riga}, uscita);
}

}  // namespace velpeer
