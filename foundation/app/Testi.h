#pragma once
// The user texts that several parts of the program share: error messages, the choice lists of the
// reminder, snooze and repeat pickers, and the titles of the settings sections. Each text is looked
// up in the interface language when it is read; list-valued texts build a new list on each read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Testi {
  // `formato` with "{0}" replaced by the argument.
  static std::string F(std::string_view formato, std::string_view argomento);
  static std::string F(std::string_view formato, int64_t argomento);
  // "{0}" and "{1}" replaced in one pass (a value that holds "{1}" stays as it is).
  static std::string F(std::string_view formato, std::string_view primo, std::string_view secondo);
  // The whole number with the interface culture's group separators ("1.234" in Italian).
  static std::string N0(int64_t numero);

  static std::string FilePstNonLeggibile();
  static std::string BackupNonRiuscito();
  static std::string Ricevi();
  static std::string SincronizzazioneInterrotta();
  static std::string NonConfigurazione();
  static std::string MessaggioNonSulDisco();
  static std::string CalendarioNonScaricato();
  static std::string UtentePasswordErrati();
  static std::string CollegamentoNonRiuscito();
  static std::string ServerHaRisposto();
  static std::string MessaggioNonAccettato();
  static std::string InvioInCoda();
  static std::string UscitaRifiutato();
  static std::string InviatoMa();
  static std::string CredenzialiMancanti();
  static std::string CertificatoPasswordErrata();
  static std::string CertificatoNonValido();
  static std::string ChiaveNonValida();
  static std::string NotaNonLeggibile();
  static std::string OAuthNonAttivo();
  static std::string ArchivioVerificaFallita();
  static std::string ArchivioSpostamentoInterrotto();
  static std::string IndicizzazioneInterrotta();
  static std::string FeedNonValido();
  static std::string FeedIndirizzoNonValido();
  static std::string FeedIrraggiungibile();
  static std::string NewsServerNonRaggiungibile();
  static std::string NewsGruppoInesistente();
  static std::string NewsArticoloRifiutato();
  static std::string PermessoRubricaScaduto();
  static std::string IrcNonRaggiungibile();
  static std::string XmppNonRaggiungibile();
  static std::string TroppoGrandePerGraph();
  static std::string NessunaCartellaInviataJmap();
  static std::string MatrixNonRaggiungibile();
  static std::string MatrixTokenScaduto();

  // Snooze choices: (text, minutes), five of them.
  static std::vector<std::pair<std::string, int32_t>> Rimandi();
  // Repeat choices of an event; the calendar editor relies on the positions 0..5.
  static std::vector<std::string> Ripetizioni();
  // Reminder choices: (text, minutes or none), ten of them.
  static std::vector<std::pair<std::string, std::optional<int32_t>>> Promemorie();
  // The fourteen Italian titles of the settings sections (they identify the sections).
  static const std::array<std::string_view, 14>& Sezioni();
  // The same titles in the interface language (keys "Sezione" + the title's letters).
  static std::vector<std::string> SezioniImpostazioni();
  // The key of a section title: "Sezione" followed by its letters alone.
  static std::string ChiaveSezione(std::string_view titolo);

  // The reminder lead: "All'inizio" for 0, else days, minutes or hours before.
  static std::string Anticipo(int32_t minuti);
  // The translated name of a reminder sound (key "Suono" + name).
  static std::string NomeSuono(std::string_view nome);
};
