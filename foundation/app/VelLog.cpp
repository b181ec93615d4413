/*
 * Starts the log file and builds its lines, including one-line descriptions of chained errors.
 * Avvia prepares the folder, configures and starts the writer, then queues the banner, which joins
 * the version texts with the system and compiler descriptions. The Errore overloads meet in the
 * one taking a pointer, which appends the text of Descrivi. Descrivi follows inner errors through
 * two helpers, one of which opens nested aggregates.
 */
#include "foundation/app/VelLog.h"

#include <sys/utsname.h>

#include <filesystem>

#include <fmt/format.h>

#include "foundation/app/VelInfo.h"
#include "foundation/base/WLibInfo.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"

namespace {

std::string DescrizioneSistema() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return fmt::format("{} {} {}", u.sysname, u.release, u.version);
}

std::string DescrizioneRuntime() {
#if defined(__clang__)
  std::string compilatore = fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compilatore = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compilatore = "C++";
#endif
  // Keeps the two-digit year of the standard: 201703 / 100 is 2017, and 2017 % 100 is 17, giving
  // "C++17".
  return fmt::format("{} C++{}", compilatore, __cplusplus / 100 % 100);
}

// The error that follows `e` in its chain: an aggregate's first error when it has no inner one.
const WErrore* Successivo(const WErrore& e) {
  // An explicit inner error wins over the aggregate's list. The pointer returned is borrowed from
  // `e`, so it is valid only while `e` keeps its chain.
  if (e.Interno()) return e.Interno().get();
  if (e.Tipo() == WTipoErrore::Aggregato && !e.Aggregati().empty()) return e.Aggregati().front().get();
  return nullptr;
}

// The first error of an aggregate's flattened list: nested aggregates are opened in order.
const WErrore* PrimoAppiattito(const WErrore& aggregato) {
  for (const auto& e : aggregato.Aggregati()) {
    if (!e) continue;
    if (e->Tipo() != WTipoErrore::Aggregato) return e.get();
    // A nested aggregate that holds no usable error yields null, and the search goes on with the
    // next entry instead of ending here.
    if (const WErrore* dentro = PrimoAppiattito(*e)) return dentro;
  }
  return nullptr;
}

}  // namespace

void VelLog::Avvia(const std::string& percorso, bool console) {
  const std::filesystem::path cartella = std::filesystem::path(percorso).parent_path();
  if (!cartella.empty()) {
    try {
      // The log holds subjects, addresses and server replies: its folders are the owner's alone.
      WCreaCartelle(cartella, 0700);
    } catch (const std::exception&) {
      // The writer reports the file it cannot open; the program runs on without a log.
    }
  }
  // Starts from the current settings, so the fields not assigned below keep their values.
  WLogImpostazioni imp = WLog::Impostazioni();
  imp.Prefisso = "Velastro";
  imp.Abilitato = true;
  imp.SuFile = true;
  imp.Rotazione = true;
  imp.Console = console;
  imp.Colori = console;
  imp.Percorso = percorso;
  imp.CopieTenute = 5;
  imp.LimiteMiB = 10;
  WLog::Imposta(imp);
  WLog::Start();
  WLog::Log(Banner());
}

std::string VelLog::Banner() {
  return "Velastro " + VelInfo::Versione() + " avviato \u00B7 WLIB " + WLibInfo::Versione() + " \u00B7 " +
         DescrizioneSistema() + " \u00B7 " + DescrizioneRuntime();
}

void VelLog::Info(std::string_view testo) { WLog::Log(testo); }

void VelLog::Errore(std::string_view testo, const WErrore* errore) {
  std::string riga = "ERRORE: ";
  riga.append(testo);
  if (errore) riga += " \u00B7 " + Descrivi(*errore);
  WLog::Log(riga, 255, 80, 80);
}

void VelLog::Errore(std::string_view testo, const std::exception_ptr& errore) {
  // The local keeps the converted error alive while the other overload reads it through a raw
  // pointer.
  const auto e = WErrore::Da(errore);
  Errore(testo, e.get());
}

std::string VelLog::Descrivi(const WErrore& errore) {
  std::string r = std::string(errore.NomeTipo()) + ": " + errore.Messaggio();
  // Only the outermost aggregate is flattened, and its list is then preferred to its inner error.
  // An aggregate met further down the chain appears as a link of its own, and Successivo moves on
  // from it.
  const WErrore* interno = errore.Tipo() == WTipoErrore::Aggregato && !errore.Aggregati().empty()
                               ? PrimoAppiattito(errore)
                               : Successivo(errore);
  // Stops after three links, which bounds the line and also ends a chain that loops back on
  // itself. With A caused by B, C, D and E, the text shows A, B, C and D.
  for (int i = 0; i < 3 && interno; ++i, interno = Successivo(*interno)) {
    r += " \u2190 ";
    r += interno->NomeTipo();
    r += ": ";
    r += interno->Messaggio();
    if (!interno->Stack().empty()) {
      std::string_view prima = interno->Stack();
      // A stack text without a line break is taken whole, since find then returns npos.
      prima = WRifila(prima.substr(0, prima.find('\n')));
      r += " [";
      r.append(WUtf16::Taglia(prima, 160));
      r += "]";
    }
  }
  return r;
}
