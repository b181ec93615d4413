#pragma once
// The process-wide log engine. Callers on any thread hand a text to a bounded queue and return at
// once; one background thread ("WLog Consumer") stamps each line with the local time and appends it
// to the log file, testing the file's size every 200 texts and rotating it into numbered copies.
// A full queue drops the text (with a note on standard output) instead of making the caller wait.
//
// Line form: <prefix>[yy-MM-dd HH:mm:ss.ffff]:<line>\n. A text of several lines becomes several
// lines with one stamp. A new (empty) log file begins with the UTF-8 byte-order mark.
//
// Every failure of the log itself goes to standard output (or the console sink a test installs);
// nothing here throws to the caller.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"

// The log's settings. Read by the writer thread at each text, so a change (of the path, say) takes
// effect from the next text on.
struct WLogImpostazioni {
  bool Abilitato = false;         // while false every Log call returns at once
  std::string Prefisso;           // at the head of every line
  std::string Percorso = "log.txt";  // the live log file
  bool SuFile = false;            // lines go to the file only while true
  bool Console = false;           // lines are also printed on standard output
  bool Colori = true;             // colour requests wrap the text in VT100 sequences
  bool Rotazione = false;         // the size test and rotation run only while true
  int CopieTenute = 5;            // numbered copies kept beside the live file
  int LimiteMiB = 10;             // rotate when the live file has this many whole MiB
  bool LivelloFine = false;       // FineLog texts are queued only while true
};

struct WLog {
  static constexpr size_t CapacitaCoda = 100000;
  static constexpr int TestiPerControllo = 200;

  static void Imposta(const WLogImpostazioni& impostazioni);
  static WLogImpostazioni Impostazioni();

  // Starts the writer thread and queues "===== START LOG THREAD =====". A second Start while
  // running prints "[WLog] Start ignorato: gia' avviato." and changes nothing. A Start after Quit
  // begins with a new, empty queue and appends to the file.
  static void Start();
  // Refuses new texts, lets the writer drain the queue for at most 3 s, closes the file. Safe to
  // call twice, and before any Start.
  static void Quit();

  // Queues a text under the tag "[LOG]". Ignored while the log is not enabled or not running.
  static void Log(std::string_view testo);
  // Queues the error block of `errore` (see BloccoErrore), in bright red when colours are on.
  static void Log(std::string_view testo, const WErrore& errore);
  // As above for any caught exception (null gives the block with the text alone).
  static void Log(std::string_view testo, const std::exception_ptr& errore);
  // Queues the text in a 24-bit foreground colour (components 0..255) when colours are on.
  static void Log(std::string_view testo, int rosso, int verde, int blu);
  // "[FINE] " and the text in colour attribute 33, under the tag "[FINELOG]"; queued only while
  // the fine level is on.
  static void FineLog(std::string_view testo);

  // The origin of an error from its stack text: the first frame without its leading "at " and
  // without the file reference after " in "; nullopt for a blank text or an empty result.
  static std::optional<std::string> Origine(std::string_view stack);
  // The multi-line error block (lines joined by CR LF), before any colour wrapping.
  static std::string BloccoErrore(std::string_view testo, const WErrore* errore);

  // Colour wrapping; while colours are off the text comes back unchanged.
  static std::string WrapAttr(std::string_view testo, int attributo);
  static std::string WrapColorBright(std::string_view testo, int colore);
  static std::string WrapRgb(std::string_view testo, int rosso, int verde, int blu);

  // --- Seams for tests and benchmarks (the application never calls these). ---
  // The clock whose local time stamps the lines; null means the system clock. The clock must
  // outlive its use by the writer thread.
  static void ImpostaOrologio(const WOrologio* orologio);
  // Where console lines and the log's own notes go (one line, without its line feed); empty
  // means standard output.
  static void ImpostaConsole(std::function<void(std::string_view riga)> uscita);
  // Called by the writer thread before it writes each text (a test stalls the writer here).
  static void ImpostaGancioScrittore(std::function<void()> gancio);
  // How long Quit waits for the writer (3000 ms unless changed).
  static void ImpostaAttesaQuit(std::chrono::milliseconds attesa);
  // Texts waiting in the queue.
  static size_t InCoda();
};
