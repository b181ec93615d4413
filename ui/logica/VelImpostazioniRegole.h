#pragma once
// The settings window's rules without the toolkit: which section a name opens, when a reset is
// offered, how the window fits a screen, the language choice and its restart, the values the
// numeric and list controls store, the status texts of the pages and the snippets that tell AI
// assistants how to start this program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/VelSettings.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordListe.h"
#include "foundation/schema/VelRecordStato.h"
#include "net/aggiornamenti/VelAggiornamenti.h"

struct VelImpostazioniRegole {
  // ---- frame ----
  // The position of the section named exactly `nome` among the fourteen; 0 ("Generale") for an
  // unknown name or none.
  static int IndiceSezione(const std::optional<std::string>& nome);
  // The reset button is on show for a section with defaults, and enabled when a value differs.
  static bool RipristinoVisibile(std::string_view sezione) { return VelSettings::HaPredefiniti(sezione); }
  static bool RipristinoAbilitato(const VelSettings& s, std::string_view sezione);

  struct Misura {
    int Larghezza = 0;
    int Altezza = 0;
    bool operator==(const Misura&) const = default;
  };
  // The window's size lowered (never raised) to the working area (device pixels) divided by the
  // scaling factor, less 40 each way. A scaling factor of 0 or less counts as 1.
  static Misura DentroLoSchermo(Misura finestra, Misura area, double scala);

  // A progress bar's value from 0 to 1000; 0 when the total is not above 0.
  static int Avanzamento(int64_t fatti, int64_t totali);

  // ---- general section ----
  // The codes offered: "" (follow the system) and the nine interface languages in table order.
  static std::vector<std::string> CodiciLingua();
  // The entry selected for a setting: its position among the codes, 0 when it is not there.
  static int IndiceLingua(std::string_view impostazione);
  // The restart is offered when the language the setting asks for (the system's when empty)
  // differs from the language in use.
  static bool RiavvioNecessario(std::string_view impostazione, std::string_view sistema, std::string_view inUso);
  // The proposed name of a backup file made on `data` ("yyyy-MM-dd").
  static std::string NomeBackup(std::string_view data);
  // "Backup completato: …" with the count grouped by the interface culture.
  static std::string TestoBackupFatto(const VelInfoBackup& info, int64_t byte, std::string_view percorso);
  // The restore question for a backup's description.
  static std::string TestoDomandaRipristino(const VelInfoBackup& info);

  // ---- accounts and address books ----
  // "server:port · Accesso con …" and " · disattivato" for an account that is off.
  static std::string DettaglioAccount(const VelAccount& a);
  // "{0} contatti" and, once read, " · " and the local short date and time.
  static std::string RigaRubrica(const VelRubricaCollegata& r);

  // ---- behaviour sections ----
  // What the interval box stores for its text: the integer part of the number (fraction dropped),
  // the caller's setter keeping it within 1 to 120; none for an empty box or a text that is not a
  // number. Both "," and "." separate the fraction.
  static std::optional<int32_t> ValoreIntervallo(std::string_view testo);
  static int IndiceVista(std::string_view vista);
  static const std::vector<std::string>& Viste();
  // The first reminder choice whose minutes equal the setting (none matching none), else 0.
  static int IndicePromemoria(const std::optional<int32_t>& minuti);
  static int IndiceSuono(std::string_view suono);
  // "{0:N0} messaggi in archivio, {1:N0} nell'indice, {2} su disco."
  static std::string TestoStatistiche(int64_t archivio, int64_t indice, int64_t byte);
  // "Indice ricostruito: {0:N0} messaggi."
  static std::string TestoRicostruito(int64_t messaggi);

  // ---- assistants and advanced ----
  // The running executable's full path, or "Velastro" when the system does not give it.
  static std::string Programma();
  // The program path as one word of a POSIX shell: unchanged when it holds only characters that
  // need no quoting, else between single quotes with each single quote written '\''.
  static std::string ParolaShell(std::string_view testo);
  // The eight-line configuration for the desktop assistant; the path as a full JSON string.
  static std::string ConfigurazioneDesktop(std::string_view programma);
  static std::string ComandoCode(std::string_view programma);
  static std::string ComandoAltri(std::string_view programma);
  // The update status line for a check's result (none: a failed check without a reason).
  static std::string TestoControllo(const std::optional<VelControlloAggiornamenti>& esito, std::string_view versione);
  // "Velastro <readable version> · <run-time platform> · <operating system>".
  static std::string TestoVersione(std::string_view piattaforma);
};
