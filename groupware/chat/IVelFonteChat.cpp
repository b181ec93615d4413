/*
 * Splits chat keys into account and conversation, and lengthens the wait between connection
 * attempts.
 */
#include "groupware/chat/IVelFonteChat.h"

#include <algorithm>

bool VelChiaveChat::Dividi(std::string_view prefisso, std::string_view chiave, std::string& account,
                           std::string& conversazione) {
  if (chiave.substr(0, prefisso.size()) != prefisso || chiave.size() < prefisso.size()) return false;
  std::string_view resto = chiave.substr(prefisso.size());
  // The first bar ends the account: with prefix "p:", "p:a|b|c" gives "a" and "b|c".
  size_t barra = resto.find('|');
  if (barra == std::string_view::npos) return false;
  account = std::string(resto.substr(0, barra));
  conversazione = std::string(resto.substr(barra + 1));
  return true;
}

std::chrono::seconds VelChiaveChat::Prossima(std::chrono::seconds attesa) {
  // From 5 s: 10, 20, 40, 80, then 120, as 160 is capped.
  return std::min(attesa * 2, std::chrono::seconds(120));
}
