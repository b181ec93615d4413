// The program as velastro composes it, against Dovecot, aiosmtpd and Radicale on loopback: every
// factory and hook of the main window, of the settings window's context and of the reader's
// environment is filled by the program's own start-up, and the engine gets what the layers above it
// provide.

#include <QApplication>

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/lettore/VelLettore.h"

namespace composizione_peer_test {

using velprogramma::Attendi;
using velprogramma::ContaMembri;

struct Seam {
  const char* nome;
  bool pieno;
  // False for a hook whose empty value means "the desktop's own" (an edge: opener, picker, clock).
  bool richiesto = true;
};

void Controlla(const std::vector<Seam>& tabella, size_t membri, const char* dove) {
  EXPECT_EQ(tabella.size(), membri) << dove << ": a member without a row in the table";
  for (const auto& s : tabella) {
    if (s.richiesto) {
      EXPECT_TRUE(s.pieno) << dove << "." << s.nome << " is left empty by the program";
    }
  }
}

SettingsWindow* Impostazioni() { return velprogramma::Visibile<SettingsWindow>(); }

class Composizione : public velprogramma::ProvaProgramma {};

TEST_F(Composizione, EverySeamIsFilledByTheProgramsOwnStartUp) {
  velprogramma::Programma p(*this);
  ASSERT_TRUE(p.Avvia()) << p.Finestra().TestoStato().toStdString();

  const auto& f = MainWindow::Finestre;
  Controlla({{"Calendario", bool(f.Calendario)},
             {"Attivita", bool(f.Attivita)},
             {"Chat", bool(f.Chat)},
             {"Lettore", bool(f.Lettore)},
             {"CercaInVista", bool(f.CercaInVista)},
             {"AggiungiAccount", bool(f.AggiungiAccount)},
             {"ImportaThunderbird", bool(f.ImportaThunderbird)},
             {"ImportaOutlook", bool(f.ImportaOutlook)},
             {"Impostazioni", bool(f.Impostazioni)},
             {"Scrivi", bool(f.Scrivi)},
             {"ApriMessaggio", bool(f.ApriMessaggio)},
             // Superseded by PromemoriaUno, which the program fills: a window by key only.
             {"Promemoria", bool(f.Promemoria), false},
             {"AvviaPonte", bool(f.AvviaPonte)},
             // Empty on purpose: the main window's own Thunderbird then Outlook proposal runs.
             {"ProponiImportazione", bool(f.ProponiImportazione), false},
             {"Anteprima", bool(f.Anteprima)},
             {"ConfermaInvio", bool(f.ConfermaInvio)},
             {"News", bool(f.News)},
             {"AccountChat", bool(f.AccountChat)},
             {"Riprendi", bool(f.Riprendi)},
             {"InUscita", bool(f.InUscita)},
             {"PromemoriaUno", bool(f.PromemoriaUno)},
             {"QuandoPromemoria", bool(f.QuandoPromemoria)},
             {"ApriEvento", bool(f.ApriEvento)},
             {"FermanoInstallazione", bool(f.FermanoInstallazione)},
             {"ScriviNelGruppo", bool(f.ScriviNelGruppo)},
             {"Strumenti", !f.Strumenti.empty()},
             {"SalvaEml", bool(f.SalvaEml)},
             {"MettiInAgenda", bool(f.MettiInAgenda)},
             {"FareSpazio", bool(f.FareSpazio)}},
            ContaMembri<MainWindow::Fabbriche>(), "MainWindow::Finestre");
  // Every entry of the tools menu has its window.
  for (const char* chiave : {"allegati", "spazio", "news", "irc", "xmpp", "matrix", "teams"}) {
    auto it = f.Strumenti.find(chiave);
    EXPECT_TRUE(it != f.Strumenti.end() && it->second) << "Strumenti[" << chiave << "]";
  }

  const auto& a = VelLettore::Ambiente;
  Controlla({{"Posta", a.Posta && a.Posta() != nullptr},
             {"Worker", a.Worker != nullptr},
             {"Impostazioni", a.Impostazioni != nullptr},
             {"Stato", a.Stato != nullptr},
             {"Orologio", a.Orologio != nullptr, false},
             {"Scrivi", bool(a.Scrivi)},
             {"Calendario", a.Calendario && a.Calendario() != nullptr},
             {"InAttivita", bool(a.InAttivita)},
             {"ApriUrl", bool(a.ApriUrl), false},
             {"ApriFile", bool(a.ApriFile), false},
             {"ApriCartella", bool(a.ApriCartella), false},
             {"ScegliCartella", bool(a.ScegliCartella), false},
             {"ScegliFile", bool(a.ScegliFile), false},
             {"AnteprimaPdf", bool(a.AnteprimaPdf), false},
             {"Registro", bool(a.Registro), false}},
            ContaMembri<VelAmbienteLettore>(), "VelLettore::Ambiente");

  // The settings window as the header's button opens it.
  f.Impostazioni(&p.Finestra(), "Generale");
  SettingsWindow* s = nullptr;
  ASSERT_TRUE(Attendi([&] { return (s = Impostazioni()) != nullptr; }));
  const auto& c = s->ContestoFinestra();
  Controlla({{"Settings", c.Settings == &App::Settings()},
             {"Posta", c.Posta && c.Posta() == App::Posta.get()},
             {"Worker", c.Worker == &App::Worker()},
             {"ApriAccount", bool(c.ApriAccount)},
             {"ApriImportThunderbird", bool(c.ApriImportThunderbird)},
             {"ApriImportOutlook", bool(c.ApriImportOutlook)},
             {"ApriCollegaRubrica", bool(c.ApriCollegaRubrica)},
             {"ControllaAggiornamenti", bool(c.ControllaAggiornamenti)},
             {"Riavvia", bool(c.Riavvia)},
             {"ModoHtml", bool(c.ModoHtml)},
             {"ApplicaTema", bool(c.ApplicaTema)},
             {"Scegli", bool(c.Scegli)},
             {"AvvioAccesso", bool(c.AvvioAccesso)},
             {"ApriCartella", bool(c.ApriCartella)},
             {"Suona", bool(c.Suona)},
             {"Notifica", bool(c.Notifica)},
             {"CartellaDati", c.CartellaDati == VelPaths::CartellaDatiPredefinita()},
             {"CartellaConfig", c.CartellaConfig == VelPaths::CartellaConfig()},
             {"LinguaInUso", !c.LinguaInUso.empty()},
             {"LinguaSistema", !c.LinguaSistema.empty()},
             {"PagineEsterne", c.PagineEsterne.count("Scrittura") == 1}},
            ContaMembri<SettingsWindow::Contesto>(), "SettingsWindow::Contesto");

  // What the engine needs from the layers above it.
  ASSERT_TRUE(App::Posta);
  EXPECT_TRUE(App::Posta->EsportaBackup);
  EXPECT_TRUE(App::Posta->DimenticaOrigine);
  EXPECT_TRUE(App::Posta->InvitoPer);
  EXPECT_TRUE(App::Posta->GruppiPer);
  EXPECT_TRUE(App::Posta->UsoPer);
  EXPECT_TRUE(App::Posta->DimenticaAnnullabile);
}

}  // namespace composizione_peer_test

namespace composizione_peer_test_fine {

class ChiudiWorker final : public ::testing::Environment {
 public:
  void TearDown() override { App::ChiudiWorker(); }
};
const auto* const kChiudiWorker = ::testing::AddGlobalTestEnvironment(new ChiudiWorker);

}  // namespace composizione_peer_test_fine
