#pragma once
// Start at log-in: a freedesktop autostart entry ("<name>.desktop" in the XDG autostart folder)
// that runs a program with its arguments. Writing and removing answer false with the reason instead
// of throwing; only an invalid name throws, at construction.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class WAvvioAccesso {
 public:
  // The entry goes to ConfigXdg()/autostart. Throws WArgomentoNonValido "empty name for a login
  // item" for an empty name, "bad name for a login item: '<name>'" for a name with anything but
  // letters and decimal digits (any script), '-', '.' and '_'.
  explicit WAvvioAccesso(std::string nome);
  // The same, with the entry in `cartellaAutostart` instead (a separate profile keeps its own).
  WAvvioAccesso(std::string nome, std::filesystem::path cartellaAutostart);

  const std::string& Nome() const { return nome_; }
  // "<autostart folder>/<name>.desktop".
  std::filesystem::path Dove() const;

  // Writes the entry for `eseguibile` and `argomenti` (replacing a previous one whole; the folder is
  // created when missing). False with the error's message in `ragione` on failure; "" on success.
  [[nodiscard]] bool Installa(const std::string& eseguibile, const std::vector<std::string>& argomenti,
                std::string& ragione) const;
  // Removes the entry; true also when there was none.
  bool Togli(std::string& ragione) const;
  // The Exec value of the existing entry (trailing carriage returns removed), "" when it has no
  // Exec line, nullopt when there is no entry or it cannot be read.
  std::optional<std::string> Comando() const;

  // The entry's text: seven lines, each ended by "\n".
  static std::string FileDesktop(std::string_view nome, std::string_view eseguibile,
                                 const std::vector<std::string>& argomenti);
  // One part of an Exec command line as written in the file, quoted by freedesktop.org's rules for
  // the Exec key of desktop entries: "%" doubled; a part that is empty or has a reserved character in double
  // quotes, with '"', '`', '$' and '\' escaped, and the escaping backslashes themselves doubled
  // by the string-value rule ("\\$" for '$', "\\\\" for '\').
  static std::string ParteDesktop(std::string_view parte);
  // XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config".
  static std::filesystem::path ConfigXdg();

 private:
  std::string nome_;
  std::filesystem::path cartella_;
};
