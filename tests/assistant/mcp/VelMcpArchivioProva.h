#pragma once
// A small real archive for the assistant server: one POP3 account "io@esempio.test" (local INBOX,
// "Posta inviata", "Bozze" and "Cestino"; SMTP on a given loopback port as "mario"), a disabled
// account "spento@esempio.test", and an INBOX of 50 messages of which 3 are unread, one with an
// attachment. The account's password sits in the secret store, so that tests can look for it.

#include <memory>
#include <string>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"

namespace velmcpprova {

class ArchivioProva {
 public:
  static constexpr const char* kIndirizzo = "io@esempio.test";
  static constexpr const char* kSegreto = "Segreta-Pop-7Q4z";

  explicit ArchivioProva(int portaSmtp) {
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    posta = profilo.Apri(std::move(o));
    account = velpostaprova::NuovoAccount(kIndirizzo, "127.0.0.1");
    account.Protocollo = VelProtocollo::Pop3;
    account.PortaImap = 1;
    account.Sicurezza = WImapSicurezza::Nessuna;
    account.ServerSmtp = "127.0.0.1";
    account.PortaSmtp = portaSmtp;
    account.SicurezzaSmtp = WImapSicurezza::Nessuna;
    account.UtenteSmtp = "mario";  // the test SMTP server's user
    posta->Salva(account, kSegreto);
    posta->ImpostaPasswordSmtp(account.Id, "segreta");
    posta->PreparaCartellePop(account);
    VelAccount spento = velpostaprova::NuovoAccount("spento@esempio.test", "127.0.0.1");
    spento.Protocollo = VelProtocollo::Pop3;
    spento.Attivo = false;
    posta->Salva(spento, "altra");
    inbox = posta->Archivio().Cartella(kIndirizzo, {"INBOX"});
    bozze = posta->Archivio().Cartella(kIndirizzo, {"Bozze"});
    inviata = posta->Archivio().Cartella(kIndirizzo, {"Posta inviata"});
    for (int i = 1; i <= 50; ++i) {
      const bool nonLetta = i == 10 || i == 20 || i == 30;
      std::string corpo = "Messaggio numero " + std::to_string(i) + "\r\n";
      std::string testa = "From: Anna Bianchi <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Preventivo " +
                          std::to_string(i) + "\r\nDate: Tue, 03 Mar 2026 08:" + (i < 10 ? "0" : "") +
                          std::to_string(i) + ":00 +0000\r\nMessage-ID: <m" + std::to_string(i) +
                          "@esempio.test>\r\n";
      std::string byte;
      if (i == 50) {
        byte = testa +
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + corpo +
               "--b\r\nContent-Type: application/pdf; name=\"fattura.pdf\"\r\nContent-Disposition: attachment; "
               "filename=\"fattura.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
      } else {
        byte = testa + "\r\n" + corpo;
      }
      const auto r = posta->Archivio().Salva(kIndirizzo, {"INBOX"}, byte, 0,
                                             nonLetta ? WMailFlags::Nessuno : WMailFlags::Letto, false);
      ids.push_back(r.Id);
    }
  }

  // The records of a folder.
  std::vector<WMailRecord> In(const std::string& cartella) {
    return posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; });
  }

  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta;
  VelAccount account;
  std::string inbox, bozze, inviata;
  std::vector<int32_t> ids;  // ids[i] is "Preventivo i+1"; the last one has the attachment
};

}  // namespace velmcpprova
