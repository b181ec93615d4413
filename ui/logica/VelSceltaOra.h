#pragma once
// What the date-and-time picker accepts: the time of day as the user writes it, and a moment that
// lies far enough in the future. Kept apart from the dialog so that the rules run without a screen.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VelDataSemplice {
  int Anno = 1;
  int Mese = 1;
  int Giorno = 1;
  bool operator==(const VelDataSemplice&) const = default;
};

struct VelEsitoSceltaOra {
  std::optional<int64_t> Locale;  // local ticks of the accepted moment
  std::string Errore;             // the message to show when nothing was accepted
};

class VelSceltaOra {
 public:
  // Minutes since midnight of a time written as "8:30", "08:30", "8.30" or "0830" (blanks around it
  // ignored); none for anything else, for hours above 23 and for minutes above 59.
  static std::optional<int> Leggi(std::string_view testo);
  // Checks a confirmation: no date or an unreadable time gives "OraNonValida"; a moment not more
  // than 60 s after `adessoUtc` (UTC ticks) gives "OraNelPassato"; else the local moment.
  static VelEsitoSceltaOra Verifica(std::optional<VelDataSemplice> data, std::string_view ora, int64_t adessoUtc);
  // "08:30"
  static std::string Scrivi(int ora, int minuto);
};
