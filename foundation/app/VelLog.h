#pragma once
// The application's way into the log: VelLog::Info for a plain line, VelLog::Errore for an error
// line. Every call before Avvia (or after the log is closed with WLog::Quit) is silently ignored.
// Thread-safe; a call never waits for the disk.

#include <exception>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"

struct VelLog {
  // Starts the application log on the file `percorso` (its missing folders are created, readable
  // by the owner only), with the prefix "Velastro", rotation at 10 MiB into five copies, and
  // `console` switching the console copy and the colours together. Queues the start banner.
  static void Avvia(const std::string& percorso, bool console);
  static void Info(std::string_view testo);
  // "ERRORE: <testo>" and, with an error, " · " and Descrivi(errore); in red on a console.
  static void Errore(std::string_view testo, const WErrore* errore = nullptr);
  static void Errore(std::string_view testo, const WErrore& errore) { Errore(testo, &errore); }
  static void Errore(std::string_view testo, const std::exception_ptr& errore);
  // One line: "<kind>: <message>" and up to three inner errors, each as " ← <kind>: <message>"
  // followed by " [<first stack line, at most 160 characters>]" when it has a stack text.
  static std::string Descrivi(const WErrore& errore);
  // The start banner: "Velastro <version> avviato · WLIB <version> · <system> · <runtime>".
  static std::string Banner();
};
