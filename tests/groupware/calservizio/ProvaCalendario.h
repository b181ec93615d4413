#pragma once
// A calendar service over a temporary folder with a fixed clock, and small builders of series files.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/base/WTempo.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/support/VelTest.h"

namespace velcalprova {

// A local reading (the tests run with TZ=Europe/Rome).
inline int64_t L(int anno, int mese, int giorno, int ora = 0, int minuto = 0) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, 0, 0});
}

inline std::string Vcal(const std::string& corpo, const std::string& intestazione = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\n" + intestazione + corpo + "END:VCALENDAR\r\n";
}

// One VEVENT from its content lines (each given without its CR LF).
inline std::string Ev(std::initializer_list<std::string> righe) {
  std::string s = "BEGIN:VEVENT\r\n";
  for (const auto& r : righe) s += r + "\r\n";
  return s + "END:VEVENT\r\n";
}

class ProvaServizio : public ::testing::Test {
 protected:
  // Monday 2 March 2026, 11:00 in Rome.
  WOrologioFinto orologio_{WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0})};
  veltest::CartellaTemporanea dir_;
  std::unique_ptr<VelCalendario> cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", nullptr, orologio_);
  int cambiamenti_ = 0;

  std::string personale_;

  void SetUp() override {
    personale_ = cal_->Calendari().at(0).Id;
    cal_->Cambiato.Iscrivi([this] { ++cambiamenti_; });
  }
  // The calendar the service created at its first start.
  const std::string& Personale() const { return personale_; }

  VelCalendario& C() { return *cal_; }
  WCalendarStore& S() { return cal_->Store(); }

  std::string Calendario(const std::string& nome, WCalTipo tipo, std::optional<bool> soloLettura = std::nullopt) {
    auto c = S().CreaCalendario(nome, "#445566", tipo, tipo == WCalTipo::Locale ? std::nullopt
                                                                                : std::optional<std::string>("https://x.test/"));
    if (soloLettura && *soloLettura != c->SoloLettura)
      S().Modifica(c->Id, [&](WCalCalendario& d) {
        d.SoloLettura = *soloLettura;
        return true;
      });
    return c->Id;
  }
  // Writes a series file as it would come from a server.
  void Scrivi(const std::string& idCal, const std::string& uid, const std::string& testo) {
    veltest::ScriviFile(S().FileEvento(idCal, uid), testo);
  }
  std::string Testo(const std::string& idCal, const std::string& uid) {
    return veltest::LeggiFile(S().FileEvento(idCal, uid));
  }
  std::map<std::string, std::string> Segni(const std::string& idCal) { return S().Calendario(idCal)->Pendenti; }
  std::vector<VelOccorrenza> Righe(int64_t da, int64_t a) { return C().Occorrenze(da, a, true); }
};

}  // namespace velcalprova
