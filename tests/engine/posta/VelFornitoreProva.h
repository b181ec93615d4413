#pragma once
// A fake Google or Microsoft sign-in for the engine's tests: the authorisation page (a redirect to
// the loopback listener with a code), the token endpoint (code exchange and refresh grant) and a
// Graph "/me" answer, on HTTPS by the test CA; and a "browser" that follows the redirect on a
// thread of its own.

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WBase64.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velfornitoreprova {

inline std::string Base64Url(std::string_view s) {
  std::string b = CodificaBase64(s);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// A token answer: access token, refresh token (nothing: none sent), lifetime, signed-in identity.
inline velpeer::RispostaHttp Token(const std::string& accesso, const std::optional<std::string>& rinnovo,
                                   int secondi = 3600, const std::optional<std::string>& identita = std::nullopt) {
  std::string j = R"({"token_type":"Bearer","access_token":")" + accesso + R"(","expires_in":)" +
                  std::to_string(secondi);
  if (rinnovo) j += R"(,"refresh_token":")" + *rinnovo + "\"";
  if (identita)
    j += R"(,"id_token":")" + Base64Url("{\"alg\":\"none\"}") + "." +
         Base64Url("{\"email\":\"" + *identita + "\"}") + ".firma\"";
  return {200, {{"Content-Type", "application/json"}}, j + "}"};
}

class Fornitore {
 public:
  Fornitore() : server_([this](const velpeer::RichiestaHttp& r) { return Rispondi(r); }) {}

  WOAuth2Fornitore Descrizione() const {
    WOAuth2Fornitore f;
    f.UrlAutorizzazione = server_.Url("/authorize");
    f.UrlToken = server_.Url("/token");
    f.Ambito = "posta offline_access";
    f.IdClient = "cliente-prova";
    return f;
  }
  // The engine's options: this provider for both sign-ins, an HTTP client trusting the test CA and
  // this object's browser.
  VelPosta::Opzioni Opzioni(std::shared_ptr<const WOrologio> orologio = nullptr) {
    VelPosta::Opzioni o;
    WHttp::Opzioni h;
    h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    o.Http = std::make_shared<WHttp>(h);
    o.Google = Descrizione();
    o.Microsoft = Descrizione();
    o.Orologio = orologio;
    o.ApriBrowser = [this](const std::string& pagina) { return Apri(pagina); };
    return o;
  }
  std::string Url(const std::string& percorso) const { return server_.Url(percorso); }

  // Answers of the code exchange and of the refresh grant (the last one repeats).
  void ImpostaCodice(velpeer::RispostaHttp r) {
    std::lock_guard lk(m_);
    codice_ = std::move(r);
  }
  void ImpostaRinnovi(std::vector<velpeer::RispostaHttp> r) {
    std::lock_guard lk(m_);
    rinnovi_.assign(r.begin(), r.end());
  }
  void ImpostaMe(velpeer::RispostaHttp r) {
    std::lock_guard lk(m_);
    me_ = std::move(r);
  }
  // Refresh grants received so far, with the refresh token each carried.
  std::vector<std::string> Rinnovi() const {
    std::lock_guard lk(m_);
    return rinnoviRicevuti_;
  }
  std::map<std::string, std::string> ParametriAutorizzazione() const {
    std::lock_guard lk(m_);
    return autorizzazione_;
  }
  // Waits for the browser's thread of the last sign-in.
  void AttendiBrowser() {
    if (browser_.valid()) browser_.get();
  }
  ~Fornitore() { AttendiBrowser(); }

 private:
  bool Apri(const std::string& pagina) {
    browser_ = std::async(std::launch::async, [pagina] {
      WHttp::Opzioni o;
      o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
      WHttp http(o);
      WHttpRichiesta r;
      r.Url = pagina;
      r.MaxRedirect = 0;
      auto a = http.Esegui(r);
      auto dove = a.Intestazione("Location");
      if (a.Stato != 302 || !dove) return;
      WHttpRichiesta indietro;
      indietro.Url = *dove;
      (void)http.Esegui(indietro);
    });
    return true;
  }

  velpeer::RispostaHttp Rispondi(const velpeer::RichiestaHttp& r) {
    std::lock_guard lk(m_);
    if (r.Metodo == "GET" && r.Percorso() == "/authorize") {
      autorizzazione_.clear();
      for (auto& [n, v] : velpeer::ServerHttps::Modulo(r.Query())) autorizzazione_[n] = v;
      return {302, {{"Location", autorizzazione_["redirect_uri"] + "?code=codice-1&state=" + autorizzazione_["state"]}},
              ""};
    }
    if (r.Metodo == "POST" && r.Percorso() == "/token") {
      std::map<std::string, std::string> campi;
      for (auto& [n, v] : velpeer::ServerHttps::Modulo(r.Corpo)) campi[n] = v;
      if (campi["grant_type"] == "authorization_code") return codice_;
      rinnoviRicevuti_.push_back(campi["refresh_token"]);
      if (rinnovi_.empty()) return {400, {}, R"({"error":"invalid_grant"})"};
      velpeer::RispostaHttp risposta = rinnovi_.front();
      if (rinnovi_.size() > 1) rinnovi_.pop_front();
      return risposta;
    }
    if (r.Metodo == "GET" && r.Percorso() == "/v1.0/me") return me_;
    return {404, {}, ""};
  }

  mutable std::mutex m_;
  velpeer::RispostaHttp codice_{400, {}, R"({"error":"invalid_grant"})"};
  std::deque<velpeer::RispostaHttp> rinnovi_;
  velpeer::RispostaHttp me_{200, {}, R"({"mail":"casella@esempio.test"})"};
  std::vector<std::string> rinnoviRicevuti_;
  std::map<std::string, std::string> autorizzazione_;
  std::future<void> browser_;
  velpeer::ServerHttps server_;
};

}  // namespace velfornitoreprova
