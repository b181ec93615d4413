// The Matrix and Teams account windows against the loopback fakes of the two services (Debian has
// neither server), reached through a relay that can drop the connection: "Salva e prova" or the
// sign-in with a refused password or token, then accepted; joining and leaving a room; writing to
// a person; a connection that drops and comes back changing the status line by itself; and a
// window closed in the middle of an edit or of the server's test.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "net/http/WHttp.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/GraphTeamsFinto.h"
#include "tests/peers/MatrixFinto.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/kit/VelUi.h"
#include "foundation/base/WIsola.h"

namespace matrixteamswindow_ui_test {

constexpr int kAttesa = 120000;

bool Inizia(const QString& testo, const std::string& inizio) { return testo.toStdString().rfind(inizio, 0) == 0; }

WHttp::Opzioni OpzioniProva() {
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  return o;
}

// Stops a chat service when the test ends, however it ends (its threads call back into the test).
struct FermaAllaFine {
  std::function<void()> ferma;
  ~FermaAllaFine() { ferma(); }
};

std::string UrlVia(const velpeer::ProxyGuasti& p) { return "https://127.0.0.1:" + std::to_string(p.Porta()); }

class FinestreServiziFinti : public ::testing::Test {
 protected:
  void SetUp() override { VelUiApp(); }
  veltest::CartellaTemporanea dir_;
  velchatprova::SegretiProva segreti_;
  WHttp http_{OpzioniProva()};
  VelWorker worker_{2};
};

const char* kSyncMatrix = R"({"next_batch":"s1","rooms":{"join":{"!r:casa":{
  "state":{"events":[{"type":"m.room.name","content":{"name":"Sala"}}]},
  "timeline":{"events":[{"type":"m.room.message","event_id":"$1","sender":"@eva:casa",
    "origin_server_ts":1740924309000,"content":{"body":"ciao"}}]}}}}})";

TEST_F(FinestreServiziFinti, MatrixSalvaEntraEsceScriveESeguelaConnessione) {
  velpeer::HomeserverMatrixFinto hs;
  hs.password = "giusta";
  hs.Aggiungi("", kSyncMatrix);
  velpeer::ProxyGuasti rete("127.0.0.1", hs.server.Porta());
  auto matrix = std::make_shared<VelMatrix>(dir_ / "matrix", segreti_, &http_);
  matrix->Attesa = [](std::stop_token st, std::chrono::seconds) { return WDormi(st, std::chrono::milliseconds(20)); };
  FermaAllaFine fine{[matrix] { matrix->Dispose(); }};
  auto* w = MatrixWindow::Apri(nullptr, {matrix, &worker_});
  EXPECT_EQ(w->Scelta()->currentIndex(), -1);

  // A refused password: nothing saved, the refusal shown.
  w->Utente()->setText("@io:casa");
  w->Server()->setText(QString::fromStdString(UrlVia(rete)));
  w->Password()->setText("sbagliata");
  w->Salva();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Stato()->text() != "Provo a collegarmi…"; }, kAttesa));
  EXPECT_EQ(w->Stato()->text(), "Utente o password non corretti.");
  EXPECT_TRUE(matrix->Account().empty());
  EXPECT_EQ(w->Scelta()->count(), 0);

  // The right one: saved, connected, the session token kept instead of the password.
  w->Password()->setText("giusta");
  w->Salva();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Inizia(w->Stato()->text(), "Collegato come @io:casa"); }, kAttesa))
      << w->Stato()->text().toStdString();
  ASSERT_EQ(matrix->Account().size(), 1u);
  const std::string id = matrix->Account()[0]->Id;
  EXPECT_EQ(segreti_.Leggi(matrix->Account()[0]->ChiaveSegreto()), std::optional<std::string>("tok"));
  EXPECT_EQ(w->Scelta()->currentIndex(), 0);
  EXPECT_TRUE(w->Password()->text().isEmpty());
  EXPECT_EQ(w->Password()->placeholderText(), "(già salvata: scrivi solo per cambiarla)");
  // The room of the first sync appears by itself.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Lista()->count() == 1; }, kAttesa));
  EXPECT_EQ(w->Lista()->item(0)->text(), VelQ(velisola::Isola("Sala") + "  ·  " + velisola::Isola("!r:casa")));

  // Joining a room lists it; leaving it takes it away and tells the server.
  w->Bersaglio()->setText("  #nuova:casa ");
  w->EntraClic();
  auto conStanza = [&](const std::string& s) {
    const auto& v = w->IdStanze();
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return conStanza("!i:casa") && w->Bersaglio()->text().isEmpty(); }, kAttesa))
      << w->Stato()->text().toStdString();
  EXPECT_TRUE(Inizia(w->Stato()->text(), "Collegato come @io:casa")) << w->Stato()->text().toStdString();
  const auto riga = std::find(w->IdStanze().begin(), w->IdStanze().end(), "!i:casa") - w->IdStanze().begin();
  w->Lista()->setCurrentRow(static_cast<int>(riga));
  w->EsciClic();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !conStanza("!i:casa"); }, kAttesa));
  auto chiesto = [&](const std::string& metodo, const std::string& percorso) {
    for (const auto& r : hs.Mandate())
      if (r.Metodo == metodo && r.Percorso() == percorso) return true;
    return false;
  };
  EXPECT_TRUE(chiesto("POST", "/_matrix/client/v3/rooms/%21i%3Acasa/leave"));

  // Writing to a person opens a direct room with them.
  w->Bersaglio()->setText("@bruno:casa");
  w->ScriviClic();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Bersaglio()->text().isEmpty(); }, kAttesa))
      << w->Stato()->text().toStdString();
  EXPECT_TRUE(chiesto("POST", "/_matrix/client/v3/createRoom"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& c : matrix->ComeChat())
          if (c.Chiave.ends_with("|!d2:casa")) return true;
        return false;
      },
      kAttesa));

  // The connection drops and no new one gets through: the status line follows by itself, and
  // comes back once the server can be reached again.
  rete.RifiutaNuove(true);
  rete.TagliaTutte();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Inizia(w->Stato()->text(), "Non collegato: "); }, kAttesa))
      << w->Stato()->text().toStdString();
  rete.RifiutaNuove(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Inizia(w->Stato()->text(), "Collegato come @io:casa"); }, kAttesa))
      << w->Stato()->text().toStdString();

  // The server forgets the session token: the status line says what to do.
  hs.Scadi();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Inizia(w->Stato()->text(), "Non collegato: "); }, kAttesa));
  EXPECT_NE(w->Stato()->text().toStdString().find(
                "La sessione di Velastro su Matrix non vale più: scrivi di nuovo la password e «Salva e prova»."),
            std::string::npos)
      << w->Stato()->text().toStdString();
  w->close();
}

TEST_F(FinestreServiziFinti, TeamsAccessoRifiutatoScriveESeguelaConnessione) {
  velpeer::GraphTeamsFinto graph;
  graph.Aggiungi("19:a", "u2", "Anna", "<p>ciao</p>");
  velpeer::ProxyGuasti rete("127.0.0.1", graph.server.Porta());
  auto teams = std::make_shared<VelTeams>(dir_ / "teams", segreti_, std::nullopt, &http_, UrlVia(rete));
  teams->Intervallo = std::chrono::milliseconds(50);
  teams->Attesa = [](std::stop_token st, std::chrono::seconds) { return WDormi(st, std::chrono::milliseconds(20)); };
  FermaAllaFine fine{[teams] { teams->Dispose(); }};
  auto buono = std::make_shared<std::atomic<bool>>(false);
  teams->Autorizza = [buono](const std::string&, std::stop_token) {
    WOAuth2Token t;
    t.Accesso = *buono ? "acc" : "scaduto";
    t.Rinnovo = "rin";
    t.Scadenza = WDataOraOffset::DaUtc(WTempo::Ticks({2100, 1, 1, 0, 0, 0, 0}), 0);
    return t;
  };
  teams->Rinnova = teams->Autorizza;
  auto* w = TeamsWindow::Apri(nullptr, {teams, &worker_});
  EXPECT_EQ(w->Lista()->count(), 0);

  // A token Graph refuses: nothing kept, the refusal shown.
  w->Indirizzo()->setText(" io@example.test ");
  w->Accedi();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return w->Stato()->text() != "Completa l'accesso nella finestra del browser che si è aperta…"; }, kAttesa));
  EXPECT_FALSE(w->Stato()->text().isEmpty());
  EXPECT_TRUE(teams->Account().empty());
  EXPECT_EQ(w->Lista()->count(), 0);

  // A good one: the account is listed and its row says it is connected.
  *buono = true;
  w->Accedi();
  ASSERT_TRUE(QTest::qWaitFor([&] { return teams->Account().size() == 1u; }, kAttesa))
      << w->Stato()->text().toStdString();
  // The row: the address Graph gives for the account, then its state.
  auto riga = [&] { return w->Lista()->count() == 1 ? w->Lista()->item(0)->text().toStdString() : std::string(); };
  auto stato = [&](const std::string& inizio) { return riga().rfind("Io@Example.test  ·  " + inizio, 0) == 0; };
  ASSERT_TRUE(QTest::qWaitFor([&] { return stato("Collegato come "); }, kAttesa))
      << riga();
  EXPECT_EQ(w->Stato()->text(), "");
  EXPECT_FALSE(segreti_.Leggi("teams-" + teams->Account()[0]->Id).value_or("").empty());

  // Writing to a person: a one-to-one chat is asked of Graph and listed for the chat tab.
  w->Persona()->setText("anna@example.test");
  w->ScriviClic();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Persona()->text().isEmpty(); }, kAttesa))
      << w->Stato()->text().toStdString();
  EXPECT_EQ(w->Stato()->text(), "");
  EXPECT_GE(graph.Richieste("POST /v1.0/chats"), 1u);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& c : teams->ComeChat())
          if (c.Chiave.ends_with("|19:nuova")) return true;
        return false;
      },
      kAttesa));

  // The connection drops: the account's row follows by itself, and recovers.
  rete.RifiutaNuove(true);
  rete.TagliaTutte();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stato("Non collegato: "); }, kAttesa))
      << riga();
  rete.RifiutaNuove(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stato("Collegato come "); }, kAttesa))
      << riga();
  w->close();
}

TEST_F(FinestreServiziFinti, ChiudereAMetaNonLasciaMezziAccount) {
  velpeer::HomeserverMatrixFinto hs;
  velpeer::ProxyGuasti rete("127.0.0.1", hs.server.Porta());
  auto matrix = std::make_shared<VelMatrix>(dir_ / "matrix", segreti_, &http_);
  matrix->Attesa = [](std::stop_token st, std::chrono::seconds) { return WDormi(st, std::chrono::milliseconds(20)); };
  FermaAllaFine fine{[matrix] { matrix->Dispose(); }};
  // Closed in the middle of an edit: nothing saved.
  {
    auto* w = MatrixWindow::Apri(nullptr, {matrix, &worker_});
    QPointer<MatrixWindow> g(w);
    w->Utente()->setText("@io:casa");
    w->Password()->setText("parola");
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.isNull(); }, kAttesa));
    EXPECT_TRUE(matrix->Account().empty());
  }
  // Closed while the server is being tried: once it answers the account is saved whole (record
  // and session token), and nothing is written into the closed window.
  rete.Blocca();
  auto* w = MatrixWindow::Apri(nullptr, {matrix, &worker_});
  QPointer<MatrixWindow> g(w);
  w->Utente()->setText("@io:casa");
  w->Server()->setText(QString::fromStdString(UrlVia(rete)));
  w->Password()->setText("parola");
  w->Salva();
  EXPECT_EQ(w->Stato()->text(), "Provo a collegarmi…");
  ASSERT_TRUE(rete.AttendiAperte(1));
  w->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return g.isNull(); }, kAttesa));
  EXPECT_TRUE(matrix->Account().empty());
  rete.Riprendi();
  ASSERT_TRUE(QTest::qWaitFor([&] { return matrix->Account().size() == 1u; }, kAttesa));
  EXPECT_EQ(segreti_.Leggi(matrix->Account()[0]->ChiaveSegreto()), std::optional<std::string>("tok"));
  // A new window shows it with its connection state, never the old progress text.
  auto* nuova = MatrixWindow::Apri(nullptr, {matrix, &worker_});
  EXPECT_EQ(nuova->Scelta()->count(), 1);
  EXPECT_EQ(nuova->Utente()->text(), "@io:casa");
  EXPECT_NE(nuova->Stato()->text(), "Provo a collegarmi…");
  EXPECT_FALSE(nuova->Stato()->text().isEmpty());
  nuova->close();
}

}  // namespace matrixteamswindow_ui_test
