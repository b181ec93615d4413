// Sending without a reachable server: held-back and scheduled sends (injected clock), the outbox
// files, the pass's skipping rules, withdrawal, a process killed between the two writes of a pair
// or during a delivery, drafts stored locally, and snooze.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WIsola.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Peer.h"

namespace fs = std::filesystem;

namespace velpostainvio_test {

// 2026-12-17 12:00:00 UTC (13:00 in Rome).
const int64_t kAdesso = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;
const char* const kMioInvio = "io@esempio.test";

class Invio : public ::testing::Test {
 protected:
  void SetUp() override {
    orologio_ = std::make_shared<WOrologioFinto>(kAdesso);
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    posta_ = profilo_.Apri(std::move(o));
    account_ = velpostaprova::NuovoAccount(kMioInvio, "127.0.0.1");
    // Nothing listens on port 1: every delivery fails at once with a refused connection.
    account_.ServerSmtp = "127.0.0.1";
    account_.PortaSmtp = 1;
    account_.SicurezzaSmtp = WImapSicurezza::Nessuna;
    account_.PortaImap = 1;
    posta_->Salva(account_, "pw");
    posta_->Stato.Iscrivi([this](const std::string& s) { stati_.push_back(s); });
  }
  VelBozza Bozza(const std::string& oggetto = "Oggetto") {
    VelBozza b;
    b.AccountId = account_.Id;
    b.A = "Anna <anna@esempio.test>";
    b.Cc = "bruno@esempio.test";
    b.Ccn = "nascosto@esempio.test";
    b.Oggetto = oggetto;
    b.Testo = "Ciao";
    return b;
  }
  // The engine over the profile, as each test starts with it.
  std::unique_ptr<VelPosta> Apri() {
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    auto posta = profilo_.Apri(std::move(o));
    posta->Stato.Iscrivi([this](const std::string& s) { stati_.push_back(s); });
    return posta;
  }
  fs::path Json(const std::string& coda) const { return posta_->CartellaUscita() / (coda + ".json"); }
  VelInUscita Voce(const std::string& coda) const { return *VelPosta::LeggiVoce(Json(coda)); }
  std::string Parcheggia(const std::string& oggetto, std::optional<int64_t> nonPrima, const std::string& id = "") {
    return ParcheggiaIn(*posta_, oggetto, nonPrima, id.empty() ? account_.Id : id);
  }

 public:
  // A message of one recipient parked in the outbox of `posta` for the account `id`.
  static std::string ParcheggiaIn(VelPosta& posta, const std::string& oggetto, std::optional<int64_t> nonPrima,
                                  const std::string& id) {
    VelInUscita v;
    v.AccountId = id;
    v.Mittente = kMioInvio;
    v.Destinatari = {"anna@esempio.test"};
    v.Oggetto = oggetto;
    if (nonPrima) {
      v.NonPrima = WDataOra::Utc(*nonPrima);
      v.Programmato = true;
    }
    return posta.MettiInUscita(
        v, "From: io@esempio.test\r\nTo: anna@esempio.test\r\nSubject: " + oggetto + "\r\n\r\ntesto\r\n");
  }

 protected:
  velpostaprova::Profilo profilo_;
  std::shared_ptr<WOrologioFinto> orologio_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  std::vector<std::string> stati_;
};

}  // namespace velpostainvio_test

using velpostainvio_test::Invio;
using velpostainvio_test::kAdesso;
using velpostainvio_test::kMioInvio;

TEST_F(Invio, RitardoDaProgrammatoEDataRinnovata) {
  posta_->RitardoInvio = 20;
  // The stored copy of the draft goes once the message is parked.
  auto copia = posta_->Archivio().Salva(kMioInvio, {"Bozze"}, "Subject: b\r\n\r\nb\r\n", 0, WMailFlags::Bozza, true);
  auto b = Bozza();
  b.BozzaId = copia.Id;
  auto r = posta_->InviaAsync(b, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Programmato);
  EXPECT_EQ(r.Messaggio, "Il messaggio parte tra 20 secondi: puoi ancora annullarlo.");
  ASSERT_TRUE(r.Coda);
  EXPECT_TRUE(std::regex_match(*r.Coda, std::regex("20261217120000000-[0-9a-f]{8}")));
  ASSERT_TRUE(r.Quando);
  EXPECT_EQ(r.Quando->AUtc().Ticks, kAdesso + 20 * TicksPerSecondo);
  EXPECT_FALSE(b.BozzaId);
  EXPECT_FALSE(posta_->Archivio().Tabella().Trova(copia.Id));
  const auto v = Voce(*r.Coda);
  EXPECT_EQ(v.NonPrima->Ticks, kAdesso + 20 * TicksPerSecondo);
  EXPECT_TRUE(v.Programmato);
  ASSERT_TRUE(v.Bozza);
  EXPECT_EQ(v.Bozza->Ccn, "nascosto@esempio.test");
  EXPECT_FALSE(v.Bozza->BozzaId);
  EXPECT_EQ(v.Destinatari,
            (std::vector<std::string>{"anna@esempio.test", "bruno@esempio.test", "nascosto@esempio.test"}));
  const std::string eml = veltest::LeggiFile(posta_->CartellaUscita() / (*r.Coda + ".eml"));
  EXPECT_EQ(eml.find("Bcc"), std::string::npos);
  EXPECT_EQ(posta_->InUscita(), 1);
  EXPECT_EQ((fs::status(posta_->CartellaUscita()).permissions() & fs::perms::all), fs::perms::owner_all);

  // Not due yet: a timed pass leaves it; once due, the failed delivery clears its time.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 0);
  EXPECT_EQ(Voce(*r.Coda).NonPrima, v.NonPrima);
  orologio_->Avanza(std::chrono::seconds(20));
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 0);
  EXPECT_FALSE(Voce(*r.Coda).NonPrima);
  EXPECT_FALSE(fs::exists(posta_->CartellaUscita() / (*r.Coda + ".invio")));
}

TEST_F(Invio, OraSceltaEChatSubito) {
  const WDataOra quando = WDataOra::Locale(WTempo::Ticks({2026, 12, 17, 15, 0, 0, 0}));
  auto b = Bozza();
  auto r = posta_->InviaAsync(b, true, quando, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Programmato);
  EXPECT_EQ(r.Messaggio, "Il messaggio partirà gio 17 dic, 15:00.");
  EXPECT_EQ(Voce(*r.Coda).NonPrima->Ticks, quando.AUtc().Ticks);
  // Chat mail goes at once whatever the delay: here the server is unreachable, so it is parked untimed.
  posta_->RitardoInvio = 30;
  auto chat = Bozza("chat");
  chat.Chat = true;
  velprova::RegistroCatturato log;
  auto c = posta_->InviaAsync(chat, {});
  EXPECT_EQ(c.Esito, VelEsitoInvio::InCoda);
  EXPECT_EQ(c.Messaggio,
            "Server di invio non raggiungibile: il messaggio è nella Posta in uscita e partirà appena possibile.");
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "invio rimandato, messaggio nella Posta in uscita: "));
  const auto voci = posta_->VociInUscita();
  ASSERT_EQ(voci.size(), 2u);
  EXPECT_EQ(voci[0].Oggetto, "chat");  // untimed first
  EXPECT_FALSE(voci[0].Quando);
  EXPECT_EQ(voci[0].Destinatari,
            (std::vector<std::string>{"anna@esempio.test", "bruno@esempio.test", "nascosto@esempio.test"}));
  EXPECT_EQ(voci[1].Destinatari, (std::vector<std::string>{"Anna", "bruno@esempio.test"}));
  // A failed check sends and parks nothing.
  auto vuota = Bozza();
  vuota.A = vuota.Cc = vuota.Ccn = "";
  EXPECT_EQ(posta_->InviaAsync(vuota, {}).Esito, VelEsitoInvio::Errore);
  EXPECT_EQ(posta_->InUscita(), 2);
}

TEST_F(Invio, SenzaPasswordRestaInCodaEDiceCosaManca) {
  profilo_.segreti.Elimina(account_.ChiaveSegreto());
  auto b = Bozza();
  auto r = posta_->InviaAsync(b, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::InCoda);
  EXPECT_NE(r.Messaggio.find("password"), std::string::npos);
  EXPECT_EQ(posta_->InUscita(), 1);
}

TEST_F(Invio, IlGiroSaltaCioCheNonPuoInviare) {
  const std::string senzaAccount = Parcheggia("orfano", kAdesso, "sconosciuto");
  const std::string senzaEml = Parcheggia("senza eml", kAdesso);
  fs::remove(posta_->CartellaUscita() / (senzaEml + ".eml"));
  veltest::ScriviFile(posta_->CartellaUscita() / "20261217115959999-00000000.json", "{rotto");
  const std::string senzaOra = Parcheggia("senza ora", std::nullopt);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 0);
  // Kept untouched: unknown account, missing message, unreadable record; the untimed pair is not
  // due in a timed pass.
  EXPECT_EQ(posta_->InUscita(), 4);
  EXPECT_TRUE(fs::exists(Json(senzaAccount)));
  EXPECT_TRUE(fs::exists(Json(senzaEml)));
  EXPECT_EQ(posta_->VociInUscita().size(), 3u);
  // Outbox folder missing: 0 without touching the gate; a busy gate gives 0 too.
  fs::remove_all(posta_->CartellaUscita());
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(posta_->InviaOraAsync(senzaOra, {}), 0);
  Parcheggia("x", std::nullopt);
  ASSERT_TRUE(posta_->CancelloUscita.Prova());
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  posta_->CancelloUscita.Rilascia();
}

TEST_F(Invio, RitiroDiUnaVoce) {
  posta_->RitardoInvio = 10;
  auto b = Bozza();
  b.Riferimenti = {"r1@x"};
  auto r = posta_->InviaAsync(b, {});
  auto tornata = posta_->Ritira(*r.Coda);
  ASSERT_TRUE(tornata);
  EXPECT_EQ(*tornata, VelPosta::CopiaPerUscita(b));
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_FALSE(fs::exists(posta_->CartellaUscita() / (*r.Coda + ".eml")));
  EXPECT_FALSE(posta_->Ritira(*r.Coda));
  EXPECT_FALSE(posta_->Ritira("../../accounts"));

  // Parked after a failure (no draft copy): rebuilt from the message, without the blind copies.
  posta_->RitardoInvio = 0;
  auto c = Bozza("rimandato");
  c.InRispostaA = "orig@x";
  c.Risposta = 7;
  ASSERT_EQ(posta_->InviaAsync(c, {}).Esito, VelEsitoInvio::InCoda);
  const auto voci = posta_->VociInUscita();
  ASSERT_EQ(voci.size(), 1u);
  auto d = posta_->Ritira(voci[0].Coda);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->A, "Anna <anna@esempio.test>");
  EXPECT_EQ(d->Cc, "bruno@esempio.test");
  EXPECT_EQ(d->Ccn, "");
  EXPECT_EQ(d->Testo, "Ciao");
  EXPECT_EQ(d->InRispostaA, "orig@x");
  EXPECT_EQ(d->Risposta, 7);
  // Without its message file: the envelope recipients.
  VelInUscita v;
  v.AccountId = "a";
  v.Destinatari = {"x@y.test", "z@y.test"};
  EXPECT_EQ(VelPosta::BozzaDa(v, "/non/esiste.eml").A, "x@y.test, z@y.test");
}

TEST_F(Invio, OrdineDelleVoci) {
  VelVoceUscita a{"20260101000000000-aaaaaaaa", "", {}, std::nullopt, 0};
  VelVoceUscita b{"20250101000000000-bbbbbbbb", "", {}, std::nullopt, 0};
  VelVoceUscita c{"1", "", {}, WDataOra::Locale(5), 0};
  VelVoceUscita d{"0", "", {}, WDataOra::Locale(9), 0};
  EXPECT_GT(VelPosta::PrimaAPartire(a, b), 0);
  EXPECT_LT(VelPosta::PrimaAPartire(a, c), 0);
  EXPECT_LT(VelPosta::PrimaAPartire(c, d), 0);
  EXPECT_EQ(VelPosta::PrimaAPartire(c, VelVoceUscita{"z", "", {}, WDataOra::Locale(5), 1}), 0);
}

// The child of `ProcessoUccisoTraIDueFileNonLasciaMezzaCoppia`: parks a message on the profile in
// VELINVIO_PROFILO for its account VELINVIO_ACCOUNT and dies between its two files.
TEST(DISABLED_InvioCodaFiglio, MuoreTraIDueFile) {
  const char* cartella = std::getenv("VELINVIO_PROFILO");
  const char* account = std::getenv("VELINVIO_ACCOUNT");
  if (!cartella || !account) GTEST_SKIP() << "run only by ProcessoUccisoTraIDueFileNonLasciaMezzaCoppia";
  velpostaprova::SegretiProva segreti;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  o.Orologio = std::make_shared<WOrologioFinto>(kAdesso);
  VelPosta posta(fs::path(cartella) / "config" / "accounts.json", fs::path(cartella) / "posta", segreti, std::move(o));
  posta.DopoEmlUscita = [](const fs::path&) { _exit(9); };
  Invio::ParcheggiaIn(posta, "a meta", std::nullopt, account);
  _exit(0);
}

TEST_F(Invio, ProcessoUccisoTraIDueFileNonLasciaMezzaCoppia) {
  // The engine of a process of its own (a fork of this one could wait for ever on a lock one of
  // this process's threads held at that moment), closed here meanwhile.
  posta_.reset();
  auto figlio = velpeer::QuestoProgramma("DISABLED_InvioCodaFiglio.MuoreTraIDueFile",
                                         {{"VELINVIO_PROFILO", profilo_.dir.Percorso().string()},
                                          {"VELINVIO_ACCOUNT", account_.Id}},
                                         profilo_.dir / "figlio.log");
  const auto stato = figlio->Attendi(std::chrono::minutes(5));
  ASSERT_TRUE(stato);
  ASSERT_TRUE(WIFEXITED(*stato));
  ASSERT_EQ(WEXITSTATUS(*stato), 9) << veltest::LeggiFile(profilo_.dir / "figlio.log");
  posta_ = Apri();
  int eml = 0;
  for (const auto& e : fs::directory_iterator(posta_->CartellaUscita())) eml += e.path().extension() == ".eml";
  EXPECT_EQ(eml, 1);
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_TRUE(posta_->VociInUscita().empty());
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
}

TEST_F(Invio, UnInvioInterrottoNonRiparteDaSolo) {
  // A pass that died while delivering left its marker: the server may have the message already.
  const std::string coda = Parcheggia("forse partito", std::nullopt);
  WFileAtomico::ScriviByte(posta_->CartellaUscita() / (coda + ".invio"), std::string_view());
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_TRUE(fs::exists(posta_->CartellaUscita() / (coda + ".interrotto")));
  ASSERT_EQ(stati_.size(), 1u);
  EXPECT_NE(stati_[0].find("forse partito"), std::string::npos);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(stati_.size(), 1u);  // one notice, not one per pass
  EXPECT_EQ(posta_->InUscita(), 1);
  // Withdrawing it gives the draft back and clears the marker.
  ASSERT_TRUE(posta_->Ritira(coda));
  EXPECT_TRUE(fs::is_empty(posta_->CartellaUscita()));
}

TEST_F(Invio, BozzeLocali) {
  auto b = Bozza();
  EXPECT_EQ(posta_->SalvaBozzaAsync(b, {}),
            "L'account non ha una cartella Bozze (o non è ancora stata sincronizzata).");
  EXPECT_FALSE(b.BozzaId);
  auto altro = Bozza();
  altro.AccountId = "nessuno";
  EXPECT_EQ(posta_->SalvaBozzaAsync(altro, {}), "Scegli l'account.");
  const std::string bozze = posta_->Archivio().Cartella(kMioInvio, {"Bozze"});
  posta_->DimenticaCartelleSpeciali();  // a folder made behind the engine's back, as a pass would announce it
  ASSERT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  ASSERT_TRUE(b.BozzaId);
  const int32_t prima = *b.BozzaId;
  auto r = posta_->Archivio().Tabella().Trova(prima);
  EXPECT_EQ(r->Cartella, bozze);
  EXPECT_EQ(r->Flag, WMailFlags::Letto | WMailFlags::Bozza);
  EXPECT_NE(posta_->Archivio().Leggi(prima).find("Bcc: nascosto@esempio.test"), std::string::npos);
  // As if the server had taken the first copy: the second save queues one delete for it.
  posta_->Archivio().ImpostaUid(prima, 42);
  b.Testo = "Ciao di nuovo";
  ASSERT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  EXPECT_NE(*b.BozzaId, prima);
  EXPECT_FALSE(posta_->Archivio().Tabella().Trova(prima));
  EXPECT_EQ(posta_->Archivio().Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == bozze; }).size(), 1u);
  const auto azioni = posta_->Archivio().Azioni().Tutte();
  ASSERT_EQ(azioni.size(), 1u);
  EXPECT_EQ(azioni[0].Tipo, WMailTipoAzione::Elimina);
  EXPECT_EQ(azioni[0].Uid, 42u);
  EXPECT_EQ(azioni[0].Cartella, bozze);
  // Opened again as a draft.
  EXPECT_TRUE(posta_->EBozza(*b.BozzaId));
  auto aperta = posta_->ApriBozza(*b.BozzaId);
  EXPECT_EQ(aperta.AccountId, account_.Id);
  EXPECT_EQ(aperta.A, "Anna <anna@esempio.test>");
  EXPECT_EQ(aperta.Ccn, "nascosto@esempio.test");
  EXPECT_EQ(aperta.Testo, "Ciao di nuovo");
  EXPECT_EQ(aperta.BozzaId, b.BozzaId);
  // Attachments taken from another message point, once the draft is stored, at the stored draft.
  const std::string fonte =
      "From: x@e.test\r\nSubject: f\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nt\r\n--b\r\nContent-Type: application/zip\r\n"
      "Content-Disposition: attachment; filename=\"a.zip\"\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\nUEsFBg==\r\n--b--\r\n";
  const int32_t idFonte = posta_->Archivio().Salva(kMioInvio, {"INBOX"}, fonte, 0, WMailFlags::Letto, true).Id;
  b.AllegatiDaMessaggio = {VelAllegatoDaMessaggio{idFonte, 0, "a.zip", 4}};
  ASSERT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  const auto conAllegato = posta_->ApriBozza(*b.BozzaId);
  ASSERT_EQ(conAllegato.AllegatiDaMessaggio.size(), 1u);
  EXPECT_EQ(conAllegato.AllegatiDaMessaggio[0], (VelAllegatoDaMessaggio{*b.BozzaId, 0, "a.zip", 4}));
  EXPECT_EQ(posta_->DatiAllegato(*b.BozzaId, 0), std::string("PK\x05\x06", 4));
  // A message with the draft flag outside any Drafts folder is a draft; a plain one in INBOX is not.
  auto fuori = posta_->Archivio().Salva(kMioInvio, {"INBOX"}, "Subject: x\r\n\r\n.\r\n", 0, WMailFlags::Bozza, true);
  auto normale = posta_->Archivio().Salva(kMioInvio, {"INBOX"}, "Subject: y\r\n\r\n.\r\n", 0, WMailFlags::Letto, true);
  EXPECT_TRUE(posta_->EBozza(fuori.Id));
  EXPECT_FALSE(posta_->EBozza(normale.Id));
  EXPECT_FALSE(posta_->EBozza(99999));
}

TEST_F(Invio, Posticipate) {
  auto a = posta_->Archivio().Salva(kMioInvio, {"INBOX"}, "From: Anna <anna@e.test>\r\nSubject: uno\r\n\r\n.\r\n", 0,
                                    WMailFlags::Letto, true);
  auto b = posta_->Archivio().Salva(kMioInvio, {"INBOX"}, "From: bruno@e.test\r\nSubject: due\r\n\r\n.\r\n", 0,
                                    WMailFlags::Letto, true);
  posta_->Posticipa({a.Id, b.Id, 424242}, WDataOra::Utc(kAdesso + 3600 * TicksPerSecondo));
  posta_->Posticipa({b.Id}, WDataOra::Locale(WTempo::Ticks({2026, 12, 17, 13, 30, 0, 0})));  // 12:30 UTC
  EXPECT_EQ(posta_->QuantePosticipate(), 2);
  EXPECT_FALSE(posta_->Visibile(*posta_->Archivio().Tabella().Trova(a.Id)));
  const auto lista = posta_->MessaggiPosticipati();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].Id, b.Id);  // earliest first, as list rows
  EXPECT_EQ(lista[0].Oggetto, "due");
  auto [si, quando] = posta_->TornaIl(b.Id);
  EXPECT_TRUE(si);
  EXPECT_EQ(quando->Ticks, WTempo::Ticks({2026, 12, 17, 13, 30, 0, 0}));
  const std::string file = veltest::LeggiFile(posta_->FilePosticipate());
  EXPECT_NE(file.find("\"2026-12-17T12:30:00Z\""), std::string::npos);

  EXPECT_TRUE(posta_->Risveglia(std::nullopt).empty());
  orologio_->Avanza(std::chrono::minutes(30));
  auto svegli = posta_->Risveglia(std::nullopt);
  ASSERT_EQ(svegli.size(), 1u);
  EXPECT_EQ(svegli[0], (VelRisveglio{b.Id, "due", "bruno@e.test", b.Cartella}));
  EXPECT_FALSE(HaFlag(posta_->Archivio().Tabella().Trova(b.Id)->Flag, WMailFlags::Letto));
  // A deleted snoozed message counts until its time, then goes silently.
  posta_->Archivio().RimuoviMail(a.Id);
  EXPECT_EQ(posta_->QuantePosticipate(), 1);
  orologio_->Avanza(std::chrono::hours(2));
  EXPECT_TRUE(posta_->Risveglia(std::nullopt).empty());
  EXPECT_EQ(posta_->QuantePosticipate(), 0);

  // A file that cannot be read: an empty map and the log line.
  veltest::ScriviFile(posta_->FilePosticipate(), "{rotto");
  velprova::RegistroCatturato log;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  posta_.reset();
  auto nuova = profilo_.Apri(std::move(o));
  EXPECT_EQ(nuova->QuantePosticipate(), 0);
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "posticipate.json illeggibile: si riparte vuoti ("));
}

// A queued message whose account was removed (or is missing from a restored list) or switched off
// is never tried: it stays, the outbox row and the send problem say why and name the account, and
// the problem goes once the user has taken the last such message back.
TEST_F(Invio, UnaVoceSenzaAccountNonParteEDiceDiQualeAccount) {
  VelAccount altro = velpostaprova::NuovoAccount("altro@esempio.test", "127.0.0.1");
  altro.Id = "altro";
  posta_->Salva(altro, "pw");
  VelAccount spento = velpostaprova::NuovoAccount("spento@esempio.test", "127.0.0.1");
  spento.Id = "spento";
  posta_->Salva(spento, "pw");
  auto parcheggia = [&](const VelAccount& a, const std::string& oggetto) {
    VelInUscita v;
    v.AccountId = a.Id;
    v.Mittente = a.Indirizzo;
    v.Destinatari = {"anna@esempio.test"};
    v.Oggetto = oggetto;
    return posta_->MettiInUscita(v, "From: " + a.Indirizzo + "\r\nTo: anna@esempio.test\r\nSubject: " + oggetto +
                                        "\r\n\r\ntesto\r\n");
  };
  const std::string via = parcheggia(altro, "dell'account rimosso");
  orologio_->Avanza(std::chrono::milliseconds(1));  // queued one after the other
  const std::string fermo = parcheggia(spento, "dell'account spento");
  EXPECT_EQ(posta_->InUscitaDi("altro"), 1);
  EXPECT_EQ(posta_->InUscitaDi(account_.Id), 0);
  posta_->Elimina("altro", false);
  posta_->ImpostaAttivo("spento", false);
  EXPECT_EQ(posta_->InUscitaDi("altro"), 1);

  const std::string sparito =
      "Un messaggio in uscita non può partire: l'account " + velisola::Isola("altro@esempio.test") +
      " non c'è più. Aprilo dalla Posta in "
      "uscita con \"Modifica…\" per scegliere un altro account, oppure eliminalo.";
  for (bool soloProgrammati : {true, false}) {
    SCOPED_TRACE(soloProgrammati);
    EXPECT_EQ(posta_->InviaInUscitaAsync({}, soloProgrammati), 0);
    // Never tried: the account's server (port 1, refused) would have given the network's text.
    EXPECT_EQ(posta_->ProblemaInvio(), sparito);
    EXPECT_EQ(posta_->InUscita(), 2);
  }
  const auto voci = posta_->VociInUscita();
  ASSERT_EQ(voci.size(), 2u);
  EXPECT_EQ(voci[0].Coda, via);
  // The address stands isolated in the sentence: it keeps its order in a right-to-left language.
  EXPECT_EQ(voci[0].Ferma, "Non può partire: l'account " + velisola::Isola("altro@esempio.test") +
                               " non c'è più. Aprilo con \"Modifica…\" per scegliere un altro account, oppure "
                               "eliminalo.");
  EXPECT_EQ(voci[1].Ferma, "Non può partire: l'account " + velisola::Isola("spento@esempio.test") +
                               " è disattivato. Riattivalo nelle impostazioni, oppure aprilo con \"Modifica…\" per "
                               "scegliere un altro account.");
  // Send now on it sends nothing and says nothing of the network.
  EXPECT_EQ(posta_->InviaOraAsync(via, {}), 0);
  EXPECT_EQ(posta_->ProblemaInvio(), sparito);

  // Taken back as a draft (the compose window then offers the accounts there are): the problem
  // names the next one, then goes.
  auto bozza = posta_->Ritira(via);
  ASSERT_TRUE(bozza);
  EXPECT_EQ(bozza->Oggetto, "dell'account rimosso");
  EXPECT_EQ(posta_->ProblemaInvio(),
            "Un messaggio in uscita non può partire: l'account " + velisola::Isola("spento@esempio.test") +
                " è disattivato. Riattivalo nelle impostazioni, oppure apri il messaggio dalla Posta in uscita con "
                "\"Modifica…\" per scegliere un altro account.");
  ASSERT_TRUE(posta_->Ritira(fermo));
  EXPECT_EQ(posta_->ProblemaInvio(), std::nullopt);
  EXPECT_EQ(posta_->InUscita(), 0);
}

// An account switched on again sends what waited for it.
TEST_F(Invio, UnAccountRiattivatoRiprendeLeSueVoci) {
  posta_->ImpostaAttivo(account_.Id, false);
  const std::string coda = Parcheggia("in attesa", std::nullopt);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  ASSERT_TRUE(posta_->ProblemaInvio());
  EXPECT_NE(posta_->ProblemaInvio()->find("è disattivato"), std::string::npos) << *posta_->ProblemaInvio();
  posta_->ImpostaAttivo(account_.Id, true);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  // Tried now: its server refuses the connection, and the problem says so instead.
  ASSERT_TRUE(posta_->ProblemaInvio());
  EXPECT_EQ(posta_->ProblemaInvio()->find("disattivato"), std::string::npos) << *posta_->ProblemaInvio();
  EXPECT_NE(posta_->ProblemaInvio()->find("127.0.0.1"), std::string::npos) << *posta_->ProblemaInvio();
  EXPECT_TRUE(fs::exists(Json(coda)));
  EXPECT_EQ(posta_->VociInUscita().at(0).Ferma, std::nullopt);
}
