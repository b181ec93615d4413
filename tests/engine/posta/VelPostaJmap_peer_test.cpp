// Checks of JMAP accounts against Cyrus IMAP's JMAP server on loopback (plain HTTP, allowed for
// loopback only), with EmailSubmission relayed to aiosmtpd.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/peers/Cyrus.h"

namespace velpostajmap_test {

class VelPostaConCyrus : public velpeer::ProvaConCyrus {
 protected:
  VelAccount Account() const {
    VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", cyrus_->UrlSessione());
    a.Protocollo = VelProtocollo::Jmap;
    a.Utente = velpeer::CyrusProva::kUtente;
    return a;
  }
};

TEST_F(VelPostaConCyrus, AggiuntaVerificata) {
  velpostaprova::Profilo p;
  velprova::RegistroCatturato log;
  auto posta = p.Apri();
  VelAccount a = Account();
  EXPECT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::CyrusProva::kPassword, {}), std::nullopt);
  ASSERT_EQ(posta->Account().size(), 1u);
  EXPECT_EQ(posta->Account()[0]->Protocollo, VelProtocollo::Jmap);
  EXPECT_EQ(p.segreti.Leggi(a.ChiaveSegreto()), velpeer::CyrusProva::kPassword);
  // "... riuscita (<n> caselle)": the server lets this account send, so no ", senza invio".
  const std::string inizio = "verifica JMAP di utente@esempio.test riuscita (";
  const std::string fine = " caselle)";
  bool riga = false;
  for (const auto& r : log.Righe()) {
    const auto i = r.find(inizio);
    if (i == std::string::npos) continue;
    const std::string resto = r.substr(i + inizio.size());
    riga = resto.size() > fine.size() && resto.ends_with(fine) &&
           resto.find_first_not_of("0123456789") == resto.size() - fine.size();
    EXPECT_TRUE(riga) << r;
  }
  EXPECT_TRUE(riga);
}

TEST_F(VelPostaConCyrus, PasswordSbagliataNonSalvaNulla) {
  velpostaprova::Profilo p;
  velprova::RegistroCatturato log;
  auto posta = p.Apri();
  EXPECT_EQ(posta->AggiungiConPasswordAsync(Account(), "sbagliata", {}), "Utente o password non corretti.");
  EXPECT_TRUE(posta->Account().empty());
  EXPECT_TRUE(p.segreti.Tutti().empty());
  EXPECT_FALSE(std::filesystem::exists(p.FileAccount()));
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "verifica JMAP di utente@esempio.test (" + cyrus_->UrlSessione() +
                                                  ") non riuscita: Utente o password non corretti."));
}

TEST_F(VelPostaConCyrus, ModificaConServerCambiatoVerifica) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = Account();
  ASSERT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::CyrusProva::kPassword, {}), std::nullopt);
  // A wrong user on the same server: the edit is checked and refused, the stored account stays.
  auto copia = *posta->CopiaAccount(a.Id);
  copia.Utente = "nessuno";
  EXPECT_EQ(posta->ModificaAsync(copia, std::nullopt, {}), "Utente o password non corretti.");
  EXPECT_EQ(posta->AccountDaId(a.Id)->Utente, velpeer::CyrusProva::kUtente);
}

// Sending from a JMAP account: the server submits the message (relayed to aiosmtpd) and files the
// Sent copy itself, so none is stored locally at sending time.
TEST_F(VelPostaConCyrus, InvioDaAccountJmap) {
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  auto posta = p.Apri(std::move(o));
  VelAccount a = Account();
  posta->Salva(a, velpeer::CyrusProva::kPassword);
  const std::string inviata = posta->Archivio().Cartella(a.Indirizzo, {"Sent"});
  const int prima = smtp_->Ricevuti();
  VelBozza b;
  b.AccountId = a.Id;
  b.A = "anna@esempio.test";
  b.Oggetto = "Da JMAP";
  b.Testo = "Ciao da JMAP";
  const auto r = posta->InviaAsync(b, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return smtp_->Ricevuti() > prima; }, std::chrono::seconds(60)));
  EXPECT_NE(smtp_->Messaggio(prima + 1).find("Ciao da JMAP"), std::string::npos);
  EXPECT_TRUE(posta->Archivio().Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == inviata; }).empty());
}

}  // namespace velpostajmap_test
