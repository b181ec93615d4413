// The Matrix service against a fake homeserver on loopback (Debian has no Matrix homeserver).
#include "groupware/chat/VelMatrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/base/WTempo.h"
#include "groupware/chat/VelChatTesto.h"
#include "tests/groupware/chat/DiscoProva.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/MatrixFinto.h"
#include "tests/support/VelTest.h"

namespace velmatrix_test {

using velpeer::RichiestaHttp;

using Homeserver = velpeer::HomeserverMatrixFinto;

const char* kPrima = R"({"next_batch":"s1","rooms":{"join":{"!r:casa":{
  "state":{"events":[{"type":"m.room.name","content":{"name":"Sala"}},
    {"type":"m.room.member","state_key":"@eva:casa","content":{"membership":"join","displayname":"Eva"}}]},
  "timeline":{"events":[
    {"type":"m.room.message","event_id":"$1","sender":"@eva:casa","origin_server_ts":1740924309000,"content":{"body":"ciao"}},
    {"type":"m.room.message","event_id":"$2","sender":"@io:casa","origin_server_ts":1740924310000,"content":{"body":"mio"}}]}},
  "!d:casa":{"state":{"events":[{"type":"m.room.member","state_key":"@bob:casa","content":{"membership":"join"}}]}}},
  "invite":{"!i:casa":{"invite_state":{"events":[{"type":"m.room.member","state_key":"@io:casa","sender":"@bob:casa"}]}}}}})";
const char* kNuovo = R"({"next_batch":"s2","rooms":{"join":{"!r:casa":{"timeline":{"events":[
    {"type":"m.room.message","event_id":"$3","sender":"@eva:casa","origin_server_ts":1740924311000,"content":{"body":"nuovo"}},
    "rotto", {"type":"m.room.message","event_id":"$4","sender":"@eva:casa","origin_server_ts":1740924312000,
     "content":{"msgtype":"m.emote","body":"ride"}}]}},
  "!x:casa":"non un oggetto"}}})";
const char* kRipetuto = R"({"next_batch":"s3","rooms":{"join":{"!r:casa":{"timeline":{"events":[
    {"type":"m.room.message","event_id":"$3","sender":"@eva:casa","origin_server_ts":1740924311000,"content":{"body":"nuovo"}}]}}},
  "leave":{"!r:casa":{}}}})";

TEST(VelMatrix, SaveSyncSendReconnectAndLeave) {
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  Homeserver hs;
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  VelMatrix mx(dir / "matrix", segreti, &http);
  velchatprova::RigheLog log;
  mx.Registro = log.Funzione();
  mx.Attesa = [](std::stop_token st, std::chrono::seconds) { return WDormi(st, std::chrono::milliseconds(20)); };
  hs.Aggiungi("", kPrima);
  VelAccountMatrix a;
  a.Utente = " io:casa ";
  a.Server = hs.server.Url("");
  EXPECT_EQ(mx.SalvaAccountAsync(a, std::string("qualsiasi"), {}), std::nullopt);
  EXPECT_EQ(segreti.Leggi(a.ChiaveSegreto()), std::optional<std::string>("tok"));
  EXPECT_EQ(mx.Account().at(0)->Utente, "@io:casa");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return mx.Cronologia().Messaggi(a.Id, "!r:casa", 10).size() == 2; }));
  EXPECT_EQ(mx.Stato(a.Id).Nick, "@io:casa");
  auto storia = mx.Cronologia().Messaggi(a.Id, "!r:casa", 10);
  EXPECT_EQ(storia[0].Da, "Eva");
  EXPECT_TRUE(storia[1].Mio);
  EXPECT_EQ(mx.Cronologia().DaLeggere(a.Id, "!r:casa"), 0);  // the first sync fills the history as read
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(mx.FileSince(a.Id)); }));

  auto righe = mx.ComeChat();
  ASSERT_EQ(righe.size(), 3u);
  std::map<std::string, VelChat> perChiave;
  for (const auto& c : righe) perChiave[c.Chiave.substr(c.Chiave.rfind('|') + 1)] = c;
  EXPECT_EQ(perChiave["!r:casa"].Nome, "Sala");
  EXPECT_EQ(perChiave["!r:casa"].Anteprima, "mio");
  EXPECT_EQ(perChiave["!r:casa"].Gruppo, std::optional<std::string>("!r:casa"));
  EXPECT_EQ(perChiave["!d:casa"].Nome, "bob");
  EXPECT_EQ(perChiave["!i:casa"].Nome, "Invito di bob");
  EXPECT_EQ(perChiave["!i:casa"].DaLeggere, 1);
  EXPECT_EQ(righe.back().Chiave, "matrix|" + a.Id + "|!i:casa");

  hs.Aggiungi("s1", kNuovo);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return mx.Cronologia().Messaggi(a.Id, "!r:casa", 10).size() == 4; }));
  EXPECT_EQ(mx.Cronologia().Messaggi(a.Id, "!r:casa", 10).back().Testo, "* Eva ride");
  EXPECT_EQ(mx.Cronologia().DaLeggere(a.Id, "!r:casa"), 2);

  EXPECT_EQ(mx.ScriviAsync("matrix|" + a.Id + "|!r:casa", "/me saluta", {}), std::nullopt);
  EXPECT_EQ(mx.ScriviAsync("irc|" + a.Id + "|!r:casa", "x", {}),
            "L'account Matrix non è collegato in questo momento: riprova tra poco.");
  // Writing to an invitation joins it first.
  EXPECT_EQ(mx.ScriviAsync(a.Id, "!i:casa", "/ME ciao", {}), std::nullopt);
  auto mandate = hs.Mandate();
  std::vector<std::string> invii;
  for (const auto& r : mandate)
    if (r.Metodo == "PUT") invii.push_back(r.Percorso().substr(0, r.Percorso().rfind('/') + 1) + " " + r.Corpo);
  ASSERT_EQ(invii.size(), 2u);
  EXPECT_EQ(invii[0], "/_matrix/client/v3/rooms/%21r%3Acasa/send/m.room.message/ {\"msgtype\":\"m.emote\",\"body\":\"saluta\"}");
  EXPECT_EQ(invii[1], "/_matrix/client/v3/rooms/%21i%3Acasa/send/m.room.message/ {\"msgtype\":\"m.text\",\"body\":\"/ME ciao\"}");
  EXPECT_TRUE(std::any_of(mandate.begin(), mandate.end(),
                          [](const RichiestaHttp& r) { return r.Percorso() == "/_matrix/client/v3/join/%21i%3Acasa"; }));

  // A reconnection resumes from the saved position; the repeated event is not stored twice, and the
  // room reported as left is closed.
  mx.Ferma(a.Id);
  EXPECT_EQ(VelChatTesto::Rifila(veltest::LeggiFile(mx.FileSince(a.Id))), "s2");
  hs.Aggiungi("s2", kRipetuto);
  mx.Avvia(mx.DaId(a.Id));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return !mx.DaId(a.Id)->Stanze.Trova("!r:casa"); }));
  EXPECT_TRUE(std::filesystem::exists(dir / ("matrix/" + a.Id + "/%21r%3Acasa.log.chiusa")));
  std::string chiuso = veltest::LeggiFile(mx.Cronologia().File(a.Id, "!r:casa") += ".chiusa");
  size_t prima = chiuso.find("\tnuovo\n");
  ASSERT_NE(prima, std::string::npos);
  EXPECT_EQ(chiuso.find("\tnuovo\n", prima + 1), std::string::npos);

  // A token the server no longer knows.
  {
    std::lock_guard g(hs.m);
    hs.scaduto = true;
  }
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return mx.Stato(a.Id).Problema.has_value(); }));
  EXPECT_EQ(*mx.Stato(a.Id).Problema,
            "La sessione di Velastro su Matrix non vale più: scrivi di nuovo la password e «Salva e prova».");
  auto log_ = log.Copia();
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Matrix @io:casa: collegato"), log_.end());
  mx.TogliAccountAsync(a.Id, {});
  EXPECT_FALSE(segreti.Leggi(a.ChiaveSegreto()));
  EXPECT_FALSE(std::filesystem::exists(mx.FileSince(a.Id)));
}

// The position on the server (the "since" token) points past the messages it has handed over: after
// a power cut it must never be on the disk while their lines are not, or the next start resumes
// after messages the history lost. Every file step of the program is recorded; at each moment the
// saved position takes its new value (the rename of its file), every line appended to a history
// must already be synced, and a history file begun since must be named in a synced folder.
TEST(VelMatrix, ThePositionReachesTheDiskOnlyAfterTheHistoryItPointsPast) {
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  Homeserver hs;
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  VelAccountMatrix a;
  a.Utente = "@io:casa";
  VelMatrix mx(dir / "matrix", segreti, &http);
  mx.Attesa = [](std::stop_token st, std::chrono::seconds) { return WDormi(st, std::chrono::milliseconds(20)); };
  hs.Aggiungi("", kPrima);
  hs.Aggiungi("s1", kNuovo);
  a.Server = hs.server.Url("");
  std::vector<std::string> falle;
  {
    velchatprova::DiscoProva disco(".since");
    ASSERT_EQ(mx.SalvaAccountAsync(a, std::string("pw"), {}), std::nullopt);
    ASSERT_TRUE(veltest::AttendiCondizione([&] {
      const auto posizioni = disco.Posizioni();
      return !posizioni.empty() && VelChatTesto::Rifila(posizioni.back()) == "s2";
    }));
    mx.Ferma(mx.Account().at(0)->Id);
    EXPECT_TRUE(disco.Scritto()) << "no history written through the file steps";
    falle = disco.Falle();
  }
  ASSERT_EQ(mx.Cronologia().Messaggi(mx.Account().at(0)->Id, "!r:casa", 10).size(), 4u);
  for (const auto& f : falle) ADD_FAILURE() << f;
}

// A token the server has forgotten ends the loop with the sign-in text instead of retrying it;
// a new sign-in logs the replaced session out.
TEST(VelMatrix, ForgottenTokenStopsTheLoopAndNewSignInEndsTheOldSession) {
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  Homeserver hs;
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  VelMatrix mx(dir / "matrix", segreti, &http);
  velchatprova::RigheLog log;
  mx.Registro = log.Funzione();
  std::atomic<int> attese{0};
  mx.Attesa = [&](std::stop_token st, std::chrono::seconds) {
    ++attese;
    return WDormi(st, std::chrono::milliseconds(20));
  };
  VelAccountMatrix a;
  a.Utente = "@io:casa";
  a.Server = hs.server.Url("");
  ASSERT_EQ(mx.SalvaAccountAsync(a, std::string("pw"), {}), std::nullopt);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return hs.Contate("/_matrix/client/v3/sync", "tok") > 0; }));

  // A second sign-in: the new token drives the loop, the old one is logged out.
  auto record = *mx.Account().at(0);
  ASSERT_EQ(mx.SalvaAccountAsync(record, std::string("pw"), {}), std::nullopt);
  EXPECT_EQ(segreti.Leggi(a.ChiaveSegreto()), std::optional<std::string>("tok2"));
  EXPECT_FALSE(hs.Valido("tok"));
  EXPECT_TRUE(hs.Valido("tok2"));
  EXPECT_EQ(hs.Contate("/_matrix/client/v3/logout", "tok"), 1);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return hs.Contate("/_matrix/client/v3/sync", "tok2") > 0; }));
  EXPECT_EQ(hs.Contate("/_matrix/client/v3/logout", "tok2"), 0);

  // The server forgets the session: the loop stops with the sign-in text and never tries again.
  {
    std::lock_guard g(hs.m);
    hs.validi.erase("tok2");
  }
  const std::string fine = "Matrix @io:casa: scollegato (WMatrixException), serve un nuovo accesso";
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    auto righe = log.Copia();
    return std::find(righe.begin(), righe.end(), fine) != righe.end();
  }));
  VelStatoIrc stato = mx.Stato(a.Id);
  EXPECT_FALSE(stato.Collegato);
  EXPECT_EQ(stato.Problema, std::optional<std::string>("La sessione di Velastro su Matrix non vale più: scrivi di "
                                                       "nuovo la password e «Salva e prova»."));
  mx.Ferma(a.Id);
  EXPECT_EQ(attese.load(), 0);
  // One whoami for the loop's start, none for a retry.
  EXPECT_EQ(hs.Contate("/_matrix/client/v3/account/whoami", "tok2"), 1);
}

TEST(VelMatrix, SaveFailuresAndNames) {
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  VelMatrix mx(dir / "matrix", segreti, &http);
  const std::string nonValido = "Scrivi l'utente completo, per esempio @nome:example.org.";
  for (const char* u : {"alice", "@alice:", ""}) {
    VelAccountMatrix a;
    a.Utente = u;
    EXPECT_EQ(mx.SalvaAccountAsync(a, std::string("pw"), {}), nonValido) << u;
  }
  VelAccountMatrix a;
  a.Utente = "@alice:casa";
  a.Server = "https://127.0.0.1:1";
  EXPECT_EQ(mx.SalvaAccountAsync(a, std::nullopt, {}), "Scrivi la password.");
  a.Server = "http://matrix.example.org";
  auto r = mx.SalvaAccountAsync(a, std::string("pw"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("Il server Matrix di @alice:casa non risponde o rifiuta l'accesso: ", 0), 0u) << *r;
  EXPECT_TRUE(mx.Account().empty());
  EXPECT_EQ(mx.NomeDi("@bob:casa"), "bob");
  EXPECT_EQ(mx.NomeDi("@:casa"), "@:casa");
  EXPECT_EQ(mx.NomeDi("bob"), "bob");
}

}  // namespace velmatrix_test

namespace velmatrix_test {

// An invitation not yet answered outlives the program: a second service over the folder, opened
// while the first still runs (as after a kill), lists it, so that writing to it still joins first;
// once left it is gone for good, and a removed account takes its invitations with it.
TEST(VelMatrix, AnUnansweredInvitationOutlivesAKilledProgram) {
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelAccountMatrix a;
  a.Utente = "@io:casa";
  a.Server = "https://casa.invalid";
  a.Attivo = false;
  VelFileChat::Scrivi(dir / "matrix/matrix.json", std::vector<VelAccountMatrix>{a});
  auto inviti = [&](VelMatrix& mx) {
    std::vector<std::string> v;
    for (const auto& c : mx.ComeChat())
      if (c.Nome.starts_with("Invito di ")) v.push_back(c.Chiave + " " + c.Nome);
    return v;
  };
  using Righe = std::vector<std::string>;
  auto primo = std::make_unique<VelMatrix>(dir / "matrix", segreti);
  WMatrixSync s;
  s.Inviti = {{"!i:casa", "@bob:casa"}, {"!j:casa", "@eva:casa"}};
  s.Since = "s1";
  primo->Arrivato(a.Id, a.Utente, s, false, true);
  ASSERT_EQ(inviti(*primo).size(), 2u);
  {
    VelMatrix dopo(dir / "matrix", segreti);
    EXPECT_EQ(inviti(dopo),
              (Righe{"matrix|" + a.Id + "|!i:casa Invito di bob", "matrix|" + a.Id + "|!j:casa Invito di eva"}));
  }
  // Declined (left) in the first, joined by the server's word in a later sync.
  primo->EsciAsync(a.Id, "!i:casa", {});
  WMatrixSync poi;
  poi.Stanze = {{"!j:casa", std::string("Sala")}};
  poi.Since = "s2";
  primo->Arrivato(a.Id, a.Utente, poi, false, false);
  {
    VelMatrix dopo(dir / "matrix", segreti);
    EXPECT_EQ(inviti(dopo), Righe{});
  }
  primo->Arrivato(a.Id, a.Utente, s, false, false);
  primo->TogliAccountAsync(a.Id, {});
  EXPECT_FALSE(std::filesystem::exists(primo->FileInviti(a.Id)));
}

}  // namespace velmatrix_test
