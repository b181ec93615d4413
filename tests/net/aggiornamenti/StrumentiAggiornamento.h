#pragma once
// Runs tests/net/aggiornamenti/strumenti_aggiornamento.py (keys, signatures and packages made at
// test time) and gives its standard output without the final line feeds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace strumentiaggiornamento {

inline bool Disponibili() { return velpeer::Esegui({"/usr/bin/python3", "-c", "import cryptography"}) == 0; }

inline std::string Strumento(const std::vector<std::string>& argomenti) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                veltest::Fixture("net/aggiornamenti/strumenti_aggiornamento.py").string()};
  argv.insert(argv.end(), argomenti.begin(), argomenti.end());
  std::string uscita;
  EXPECT_EQ(velpeer::Esegui(argv, &uscita), 0) << uscita;
  while (!uscita.empty() && uscita.back() == '\n') uscita.pop_back();
  return uscita;
}

}  // namespace strumentiaggiornamento
