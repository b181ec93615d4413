#pragma once
// A fake Microsoft Graph server on loopback for the Teams chat service: only the access token
// "acc" is accepted; `stato` other than 200 fails every request with it (a service that went
// away or refuses). Chats "19:g" (a group "Progetto") and one-to-one chats with Anna; messages
// are added with Aggiungi.

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "tests/peers/ServerHttps.h"

namespace velpeer {

struct MessaggioTeamsFinto {
  std::string id, autoreId, autore, testo;
  int64_t ora;
};

// Graph as the service uses it: /me, the chat list with members, the messages of a chat (newest
// first, pages of $top with a skip token), sending and one-on-one chats.
struct GraphTeamsFinto {
  // The fake's clock: 2 March 2025, 14:<minuto>:<secondo> UTC; and its ISO 8601 form.
  static int64_t TickDi(int minuto, int secondo) { return WTempo::Ticks({2025, 3, 2, 14, minuto, secondo, 0}); }
  static std::string Iso(int64_t ticks) {
    WDataCivile c = WTempo::Civile(ticks);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto, c.Secondo);
    return b;
  }

  std::mutex m;
  int stato = 200;  // anything else: every request fails with it
  int secondi = 0;
  std::map<std::string, std::vector<MessaggioTeamsFinto>> messaggi;  // oldest first
  std::map<std::string, int64_t> aggiornata;
  std::vector<std::string> chiesti;
  ServerHttps server{[this](const RichiestaHttp& r) { return Rispondi(r); }};

  void Aggiungi(const std::string& chat, const std::string& autoreId, const std::string& autore,
                const std::string& testo) {
    std::lock_guard g(m);
    auto& v = messaggi[chat];
    int64_t t = TickDi(10, ++secondi);
    v.push_back({chat + "-" + std::to_string(v.size()), autoreId, autore, testo, t});
    aggiornata[chat] = t;
  }
  size_t Richieste(const std::string& parte) {
    std::lock_guard g(m);
    return std::count_if(chiesti.begin(), chiesti.end(), [&](const auto& x) { return x.find(parte) != std::string::npos; });
  }

  RispostaHttp Rispondi(const RichiestaHttp& r) {
    std::lock_guard g(m);
    chiesti.push_back(r.Metodo + " " + r.Bersaglio);
    if (stato != 200) return {stato, {}, R"({"error":{"code":"Forbidden","message":"no"}})"};
    if (r.Intestazione("Authorization") != "Bearer acc") return {401, {}, R"({"error":{"code":"x","message":"no"}})"};
    std::string p = r.Percorso();
    if (p == "/v1.0/me") return {200, {}, R"({"id":"u1","mail":"Io@Example.test"})"};
    if (p == "/v1.0/me/chats") {
      std::string v = "[";
      for (const auto& [chat, t] : aggiornata) {
        if (v.size() > 1) v += ",";
        v += chat == "19:g" ? R"({"id":"19:g","chatType":"group","topic":"Progetto","lastUpdatedDateTime":")" + Iso(t) + R"("})"
                            : R"({"id":")" + chat + R"(","chatType":"oneOnOne","lastUpdatedDateTime":")" + Iso(t) +
                                  R"(","members":[{"userId":"u1","displayName":"Io"},{"userId":"u2","displayName":"Anna"}]})";
      }
      return {200, {}, R"({"value":)" + v + "]}"};
    }
    const std::string pre = "/v1.0/me/chats/";
    if (p.rfind(pre, 0) == 0 && p.size() > pre.size() + 9 && p.substr(p.size() - 9) == "/messages") {
      std::string chat = p.substr(pre.size(), p.size() - pre.size() - 9);
      if (chat.rfind("19%3A", 0) == 0) chat = "19:" + chat.substr(5);
      std::string q = r.Query();
      size_t salta = 0;
      if (auto s = q.find("skip="); s != std::string::npos) salta = std::stoul(q.substr(s + 5));
      const auto& v = messaggi[chat];
      size_t top = 20;
      std::string corpo = R"({"value":[)";
      size_t i = 0;
      for (; i < top && salta + i < v.size(); ++i) {
        const auto& x = v[v.size() - 1 - salta - i];
        if (i) corpo += ",";
        corpo += R"({"id":")" + x.id + R"(","messageType":"message","createdDateTime":")" + Iso(x.ora) +
                 R"(","from":{"user":{"id":")" + x.autoreId + R"(","displayName":")" + x.autore +
                 R"("}},"body":{"contentType":"html","content":")" + x.testo + R"("}})";
      }
      corpo += "]";
      if (salta + i < v.size())
        corpo += R"(,"@odata.nextLink":")" + server.Url(p + "?$top=20&skip=" + std::to_string(salta + i)) + "\"";
      return {200, {}, corpo + "}"};
    }
    if (p == "/v1.0/chats/19%3Aa/messages" && r.Metodo == "POST") {
      auto& v = messaggi["19:a"];
      int64_t t = TickDi(10, ++secondi);
      std::string testo = r.Corpo.substr(r.Corpo.find("\"content\":\"") + 11);
      testo = testo.substr(0, testo.find('"'));
      v.push_back({"s" + std::to_string(v.size()), "u1", "Io", testo, t});
      aggiornata["19:a"] = t;
      return {201, {}, R"({"id":"42"})"};
    }
    if (p == "/v1.0/chats" && r.Metodo == "POST") return {201, {}, R"({"id":"19:nuova"})"};
    return {404, {}, R"({"error":{"code":"NotFound","message":"x"}})"};
  }
};

}  // namespace velpeer
