#pragma once
// OpenPGP peers for interoperability tests: gpg in a private, temporary GNUPGHOME (its agent allows
// loopback pass phrases and is stopped at the end), and the stateless sq and sqop tools, run through
// the shell with files for input and output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velpeer {

class GnuPg {
 public:
  GnuPg();
  ~GnuPg();
  GnuPg(const GnuPg&) = delete;
  GnuPg& operator=(const GnuPg&) = delete;

  // True when the gpg program is installed.
  static bool Disponibile();
  // The GNUPGHOME folder; also the place for the test's files.
  const std::filesystem::path& Casa() const { return casa_; }
  std::filesystem::path File(const std::string& nome) const { return casa_ / nome; }
  // Runs gpg --batch --yes --pinentry-mode loopback with the arguments (pass phrases through
  // "--passphrase"). Returns its exit code; stdout and stderr are appended to `uscita`.
  int Gpg(const std::vector<std::string>& argomenti, std::string* uscita = nullptr) const;
  // Writes / reads a file of the home folder.
  std::filesystem::path Scrivi(const std::string& nome, std::string_view dati) const;
  std::string Leggi(const std::string& nome) const;
  // The fingerprint (upper-case hex) of the first key gpg lists for `chi`, or "".
  std::string Impronta(const std::string& chi) const;
  // Generates a key without pass phrase (or with `passphrase`): primary `algoPrimaria` with `usi`
  // (gpg's usage words), plus a subkey `algoSotto` for encryption when given. Returns the fingerprint.
  std::string NuovaChiave(const std::string& uid, const std::string& algoPrimaria, const std::string& usi,
                          const std::optional<std::string>& algoSotto, const std::string& passphrase = "");

 private:
  std::filesystem::path casa_;
};

// Runs a command line through /bin/sh in `cartella`; returns the exit code, output appended to `uscita`.
int Shell(const std::string& riga, const std::filesystem::path& cartella, std::string* uscita = nullptr);

}  // namespace velpeer
