#pragma once
// A scripted IMAP server's script for ServerFinto: the greeting with the given capabilities, LOGIN
// and LOGOUT answered, and every other command line handed to the test's responder.

#include <functional>
#include <optional>
#include <string>

#include "tests/peers/ServerFinto.h"

namespace velpeer {

// Answers one command line (tag and the rest); returns what to send, or nullopt to hang up.
using RisponditoreImap = std::function<std::optional<std::string>(const std::string& tag, const std::string& resto)>;

inline std::function<void(Canale&)> CopioneImap(const std::string& capacita, RisponditoreImap r) {
  return [capacita, r](Canale& c) {
    c.Invia("* OK [CAPABILITY " + capacita + "] pronto\r\n");
    for (;;) {
      auto riga = c.LeggiRiga();
      if (!riga) return;
      std::string tag = riga->substr(0, riga->find(' '));
      std::string resto = riga->size() > tag.size() ? riga->substr(tag.size() + 1) : std::string();
      if (resto.rfind("LOGIN", 0) == 0) {
        c.Invia(tag + " OK [CAPABILITY " + capacita + "] dentro\r\n");
      } else if (resto.rfind("LOGOUT", 0) == 0) {
        c.Invia("* BYE ciao\r\n" + tag + " OK fatto\r\n");
        return;
      } else {
        auto risposta = r(tag, resto);
        if (!risposta) {
          c.Chiudi();
          return;
        }
        c.Invia(*risposta);
      }
    }
  };
}

}  // namespace velpeer
