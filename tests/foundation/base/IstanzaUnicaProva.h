#pragma once
// The fixture of the single-instance tests: a runtime folder of the test's own (XDG_RUNTIME_DIR),
// the archive path the instance is keyed on, and short waits.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "foundation/base/WIstanzaUnica.h"
#include "tests/support/VelTest.h"

class VelIstanzaUnicaProva : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea tmp;
  veltest::VariabileAmbiente run{"XDG_RUNTIME_DIR", (tmp / "run").native()};
  std::filesystem::path archivio = tmp / "posta";
  WIstanzaUnica::Tempi rapidi = Rapidi();
  static WIstanzaUnica::Tempi Rapidi() {
    WIstanzaUnica::Tempi t;
    t.attesaConnessione = std::chrono::milliseconds(200);
    t.pausa = std::chrono::milliseconds(50);
    return t;
  }
  void SetUp() override { std::filesystem::create_directories(tmp / "run"); }
};
