#pragma once
// A fake Matrix homeserver on loopback (Debian has no homeserver): login, whoami, join, a new
// direct room, sending,
// and a sync that hands out the answers queued per "since" position once each, then long-polls
// briefly with nothing new. The first login hands out the token "tok", each further one "tok2",
// "tok3"...; only handed-out tokens not yet logged out are accepted. `scaduto` makes the server
// forget them all, and a set `password` makes the login refuse any other password.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/ServerHttps.h"

namespace velpeer {

struct HomeserverMatrixFinto {
  std::mutex m;
  bool scaduto = false;
  int accessi = 0;
  std::set<std::string> validi{"tok"};
  std::optional<std::string> password;
  std::map<std::string, std::string> risposte;  // since → answer (answered once, then an empty sync)
  std::vector<RichiestaHttp> mandate;
  ServerHttps server{[this](const RichiestaHttp& r) { return Rispondi(r); }};

  RispostaHttp Rispondi(const RichiestaHttp& r) {
    std::string percorso = r.Percorso();
    std::string since;
    {
      std::lock_guard g(m);
      mandate.push_back(r);
      const bool login = percorso == "/_matrix/client/v3/login";
      const std::string auth = r.Intestazione("Authorization").value_or("");
      const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
      if (!login && (scaduto || !validi.count(token)))
        return {401, {}, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown token"})"};
      if (login && password && r.Corpo.find("\"password\":\"" + *password + "\"") == std::string::npos)
        return {403, {}, R"({"errcode":"M_FORBIDDEN","error":"Invalid username or password"})"};
      if (login) {
        std::string nuovo = ++accessi == 1 ? std::string("tok") : "tok" + std::to_string(accessi);
        validi.insert(nuovo);
        return {200, {}, R"({"access_token":")" + nuovo + R"(","user_id":"@io:casa"})"};
      }
      if (percorso == "/_matrix/client/v3/logout") {
        validi.erase(token);
        return {200, {}, "{}"};
      }
      if (percorso == "/_matrix/client/v3/account/whoami") return {200, {}, R"({"user_id":"@io:casa"})"};
      if (percorso.rfind("/_matrix/client/v3/join/", 0) == 0) return {200, {}, R"({"room_id":"!i:casa"})"};
      if (percorso == "/_matrix/client/v3/createRoom") return {200, {}, R"({"room_id":"!d2:casa"})"};
      if (percorso.find("/send/m.room.message/") != std::string::npos) return {200, {}, R"({"event_id":"$x"})"};
      if (percorso != "/_matrix/client/v3/sync") return {200, {}, "{}"};
      for (const auto& [k, v] : ServerHttps::Modulo(r.Query()))
        if (k == "since") since = v;
      auto it = risposte.find(since);
      if (it != risposte.end()) {
        std::string corpo = it->second;
        risposte.erase(it);
        return {200, {}, corpo};
      }
    }
    // A long poll with nothing new: a short wait, then the same position.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return {200, {}, "{\"next_batch\":\"" + (since.empty() ? std::string("s0") : since) + "\"}"};
  }
  void Aggiungi(const std::string& since, const std::string& corpo) {
    std::lock_guard g(m);
    risposte[since] = corpo;
  }
  std::vector<RichiestaHttp> Mandate() {
    std::lock_guard g(m);
    return mandate;
  }
  bool Valido(const std::string& token) {
    std::lock_guard g(m);
    return !scaduto && validi.count(token) > 0;
  }
  int Contate(const std::string& percorso, const std::string& token) {
    std::lock_guard g(m);
    int n = 0;
    for (const auto& r : mandate)
      if (r.Percorso() == percorso && r.Intestazione("Authorization") == std::optional<std::string>("Bearer " + token)) ++n;
    return n;
  }
  void Scadi() {
    std::lock_guard g(m);
    scaduto = true;
  }
};

}  // namespace velpeer
