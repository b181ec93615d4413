// The account-change family on its own: the account list on a file of a temporary folder, a local
// archive and a stand-in for its neighbours (the checks of every kind of account, the suspension of
// the pass), without the engine object.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/posta/IVelViciniAccount.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPostaAccount.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WEvento.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace velpostaaccountsolo_test {

// The neighbours as a test sets them: every check answers `esito` (or throws WAnnullato when
// `annulla`), and each call is written down as "<kind> <address> <secret>".
struct Vicini final : IVelViciniAccount {
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount&) override { return std::make_unique<WImapClient>(); }
  void AutenticaAsync(WImapClient&, const VelAccount&, const std::string&, std::stop_token) override {}
  bool ErroreDiRete(const WErrore&) override { return true; }
  std::string Spiega(const WErrore& errore, const VelAccount&) override { return errore.Messaggio(); }
  std::optional<std::string> VerificaPopAsync(const VelAccount& a, const std::string& s, std::stop_token) override {
    return Verifica("pop", a, s);
  }
  std::optional<std::string> VerificaGraphAsync(const VelAccount& a, const std::string& s, std::stop_token) override {
    return Verifica("graph", a, s);
  }
  std::optional<std::string> VerificaJmapAsync(const VelAccount& a, const std::string& s, std::stop_token) override {
    return Verifica("jmap", a, s);
  }
  std::unique_ptr<VelSospensione> SospendiSincronizzazione() override {
    EXPECT_TRUE(cancello.Prova());
    return std::make_unique<VelSospensione>(cancello);
  }
  std::optional<std::string> Verifica(const std::string& tipo, const VelAccount& a, const std::string& segreto) {
    verifiche.push_back(tipo + " " + a.Indirizzo + " " + segreto);
    if (annulla) throw WAnnullato("annullato");
    return esito;
  }

  std::optional<std::string> esito;
  bool annulla = false;
  std::vector<std::string> verifiche;
  VelCancello cancello;
};

// The family over a list whose file is "<dir>/config/accounts.json".
struct Banco {
  veltest::CartellaTemporanea dir;
  fs::path file = dir.Percorso() / "config" / "accounts.json";
  velpostaprova::SegretiProva segreti;
  WMailStore archivio{dir.Percorso() / "posta"};
  VelElencoAccount elenco{file};
  WEvento<> accountCambiati;
  WEvento<> postaCambiata;
  VelCancello semaforo;
  VelEsportatoreBackup esporta;
  Vicini vicini;
  VelPostaAccount famiglia{
      VelPostaAccount::Nucleo{elenco, segreti, archivio, accountCambiati, postaCambiata, semaforo, esporta}, vicini};
  // The addresses of the list as each AccountCambiati handler saw it.
  std::vector<std::vector<std::string>> visti;

  Banco() {
    fs::create_directories(file.parent_path());
    accountCambiati.Iscrivi([this] { visti.push_back(Indirizzi()); });
  }
  ~Banco() { archivio.Dispose(); }
  std::vector<std::string> Indirizzi() const {
    std::vector<std::string> r;
    for (const auto& a : elenco.Account()) r.push_back(a->Indirizzo);
    return r;
  }
  std::string File() const { return fs::exists(file) ? veltest::LeggiFile(file) : std::string("(nessuno)"); }
};

VelAccount Account(const std::string& indirizzo, VelProtocollo protocollo) {
  VelAccount a = velpostaprova::NuovoAccount(indirizzo);
  a.Protocollo = protocollo;
  return a;
}

}  // namespace velpostaaccountsolo_test

// An add with a password reaches the check of the account's kind through the neighbours, and
// stores secret and account only when it passes: a failed or cancelled check and an address
// already configured (ignoring case, refused before any check) leave secrets, list and file as
// they were and raise nothing.
TEST(VelPostaAccountSolo, AggiuntaSoloDopoLaVerifica) {
  using velpostaaccountsolo_test::Account;
  struct Caso {
    const char* indirizzo;
    VelProtocollo protocollo;
    std::optional<std::string> esito;  // the check's answer
    std::vector<std::string> verifiche;
  };
  const std::string doppione =
      "Un account con l'indirizzo anna@b.test è già configurato: modificalo invece di aggiungerne un altro.";
  const std::vector<Caso> casi = {
      {"nuovo@b.test", VelProtocollo::Pop3, std::nullopt, {"pop nuovo@b.test pw"}},
      {"nuovo@b.test", VelProtocollo::Graph, std::nullopt, {"graph nuovo@b.test pw"}},
      {"nuovo@b.test", VelProtocollo::Jmap, "password errata", {"jmap nuovo@b.test pw"}},
      {"nuovo@b.test", VelProtocollo::Pop3, "server irraggiungibile", {"pop nuovo@b.test pw"}},
      {"ANNA@b.test", VelProtocollo::Pop3, std::nullopt, {}},  // refused before any check
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.verifiche.empty() ? "doppione" : caso.verifiche[0] + " " + caso.esito.value_or("riuscita"));
    velpostaaccountsolo_test::Banco b;
    b.famiglia.Salva(Account("anna@b.test", VelProtocollo::Pop3), "p1");
    const std::string file = b.File();
    const auto segreti = b.segreti.Tutti();
    b.visti.clear();
    b.vicini.esito = caso.esito;
    VelAccount account = Account(caso.indirizzo, caso.protocollo);
    account.Autenticazione = VelAutenticazione::Google;
    const bool salvato = !caso.verifiche.empty() && !caso.esito;
    EXPECT_EQ(b.famiglia.AggiungiConPasswordAsync(account, "pw", {}),
              caso.verifiche.empty() ? std::optional<std::string>(doppione) : caso.esito);
    EXPECT_EQ(b.vicini.verifiche, caso.verifiche);
    if (salvato) {
      auto registro = b.elenco.AccountDaId(account.Id);
      ASSERT_TRUE(registro);
      EXPECT_EQ(registro->Autenticazione, VelAutenticazione::Password);
      EXPECT_EQ(b.segreti.Leggi(account.ChiaveSegreto()), "pw");
      EXPECT_EQ(VelAccounts::Carica(b.file).size(), 2u);
      // One raise, after the new list is in place.
      EXPECT_EQ(b.visti, (std::vector<std::vector<std::string>>{{"anna@b.test", "nuovo@b.test"}}));
    } else {
      EXPECT_EQ(b.Indirizzi(), std::vector<std::string>{"anna@b.test"});
      EXPECT_EQ(b.segreti.Tutti(), segreti);
      EXPECT_EQ(b.File(), file);
      EXPECT_TRUE(b.visti.empty());
    }
  }
  // A cancelled check propagates and stores nothing.
  velpostaaccountsolo_test::Banco b;
  b.vicini.annulla = true;
  EXPECT_THROW((void)b.famiglia.AggiungiConPasswordAsync(Account("x@b.test", VelProtocollo::Pop3), "pw", {}),
               WAnnullato);
  EXPECT_TRUE(b.elenco.Account().empty());
  EXPECT_TRUE(b.segreti.Tutti().empty());
  EXPECT_EQ(b.File(), "(nessuno)");
}

// An edit keeps the stored address, sign-in kind and label mark; it is checked, with the new
// password or else the stored secret, only when it is enabled and a password or a receiving
// setting changed; a refused check stores nothing.
TEST(VelPostaAccountSolo, ModificaVerificataSoloQuandoServe) {
  struct Caso {
    const char* nome;
    std::function<void(VelAccount&)> cambia;
    std::optional<std::string> nuovaPassword;
    std::optional<std::string> esito;
    std::vector<std::string> verifiche;
    bool salvato;
    VelAutenticazione prima = VelAutenticazione::Password;
  };
  const std::vector<Caso> casi = {
      {"solo il nome", [](VelAccount& a) { a.Nome = "Nuovo"; }, std::nullopt, "mai chiesta", {}, true},
      {"password vuota", [](VelAccount& a) { a.Nome = "Nuovo"; }, std::string(), "mai chiesta", {}, true},
      {"altro utente",
       [](VelAccount& a) { a.Utente = "altro"; },
       std::nullopt,
       std::nullopt,
       {"pop anna@b.test p1"},
       true},
      {"nuova password",
       [](VelAccount& a) { a.Nome = "Nuovo"; },
       std::string("p2"),
       std::nullopt,
       {"pop anna@b.test p2"},
       true},
      {"verifica rifiutata",
       [](VelAccount& a) { a.PortaImap = 1995; },
       std::nullopt,
       "rifiutato",
       {"pop anna@b.test p1"},
       false},
      {"disattivato",
       [](VelAccount& a) { a.PortaImap = 1995, a.Attivo = false; },
       std::nullopt,
       "mai chiesta",
       {},
       true},
      {"password a un account Google",
       [](VelAccount& a) { a.Nome = "Nuovo"; },
       std::string("p2"),
       std::nullopt,
       {"pop anna@b.test p2"},
       true,
       VelAutenticazione::Google},
      {"indirizzo cambiato",
       [](VelAccount& a) { a.Indirizzo = "altro@b.test", a.Nome = "Nuovo"; },
       std::nullopt,
       "mai chiesta",
       {},
       true},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    velpostaaccountsolo_test::Banco b;
    VelAccount a = velpostaaccountsolo_test::Account("anna@b.test", VelProtocollo::Pop3);
    a.EtichetteSuGmail = true;
    a.Autenticazione = caso.prima;
    b.famiglia.Salva(a, "p1");
    const std::string file = b.File();
    b.vicini.esito = caso.esito;
    VelAccount modificato = *b.elenco.CopiaAccount(a.Id);
    caso.cambia(modificato);
    const auto risultato = b.famiglia.ModificaAsync(modificato, caso.nuovaPassword, {});
    EXPECT_EQ(b.vicini.verifiche, caso.verifiche);
    auto salvato = b.elenco.AccountDaId(a.Id);
    ASSERT_TRUE(salvato);
    EXPECT_EQ(salvato->Indirizzo, "anna@b.test");
    EXPECT_TRUE(salvato->EtichetteSuGmail);
    if (caso.salvato) {
      EXPECT_EQ(risultato, std::nullopt);
      VelAccount atteso = modificato;
      atteso.Indirizzo = a.Indirizzo;
      atteso.EtichetteSuGmail = true;
      const bool nuova = caso.nuovaPassword && !caso.nuovaPassword->empty();
      atteso.Autenticazione = nuova ? VelAutenticazione::Password : caso.prima;
      EXPECT_EQ(*salvato, atteso);
      EXPECT_EQ(b.segreti.Leggi(a.ChiaveSegreto()), nuova ? *caso.nuovaPassword : std::string("p1"));
    } else {
      EXPECT_EQ(risultato, caso.esito);
      EXPECT_EQ(*salvato, a);
      EXPECT_EQ(b.segreti.Leggi(a.ChiaveSegreto()), "p1");
      EXPECT_EQ(b.File(), file);
    }
  }
}
