#pragma once
// The application's way into the log: VelLog::Info for a plain line, VelLog::Errore for an error
// line. Every call before Avvia (or after the log is closed) is silently ignored. Thread-safe; a
// call never waits for the disk.

#include <exception>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"

struct VelLog {
  // Starts the application log on the file `percorso`; `console` also copies lines to stdout.
  static void Avvia(const std::string& percorso, bool console);
  static void Info(std::string_view testo);
  // "ERRORE: <testo>" and, with an error, " · " and Descrivi(errore).
  static void Errore(std::string_view testo, const WErrore* errore = nullptr);
  static void Errore(std::string_view testo, const std::exception_ptr& errore);
  // One line: "<kind>: <message>" and up to three inner errors.
  static std::string Descrivi(const WErrore& errore);
};
