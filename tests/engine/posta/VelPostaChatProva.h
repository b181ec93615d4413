#pragma once
// Shared by the chat and invitation peer tests: one SMTP submission server (aiosmtpd) for the whole
// test program, and an engine profile whose account sends through it.

#include <memory>
#include <string>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"

namespace velpostachatprova {

// Started on first use, stopped at exit; null when python3-aiosmtpd is missing.
inline velpeer::Aiosmtpd* Smtp() {
  static std::unique_ptr<velpeer::Aiosmtpd> smtp =
      velpeer::Aiosmtpd::Presente()
          ? std::make_unique<velpeer::Aiosmtpd>(std::vector<std::string>{"--auth", "--mail-auth"})
          : nullptr;
  return smtp.get();
}

// Stores an account "Io Stesso <io@esempio.test>" that sends through Smtp(); returns its Id.
inline std::string AccountCheInvia(VelPosta& posta, velpeer::Aiosmtpd& smtp) {
  VelAccount a = velpostaprova::NuovoAccount("io@esempio.test", "127.0.0.1");
  a.Nome = "Io Stesso";
  a.ServerSmtp = "127.0.0.1";
  a.PortaSmtp = smtp.Porta();
  a.SicurezzaSmtp = WImapSicurezza::Nessuna;
  a.UtenteSmtp = "mario";
  posta.Salva(a, "pw");
  const std::string id = posta.Account().front()->Id;
  posta.ImpostaPasswordSmtp(id, "segreta");
  return id;
}

}  // namespace velpostachatprova
