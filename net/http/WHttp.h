#pragma once
// The program's one HTTP client, over libcurl. Requests may run concurrently from any thread on one
// client; connections, TLS sessions and DNS answers are shared between them. Every request has a
// cap on the decoded body size, a redirect limit, an optional time limit, and honours a stop token.
// Callers that fetch addresses taken from outside data can refuse destinations they must not reach
// (loopback, private ranges) with a guard that also applies to every redirect.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"

using WHttpIntestazioni = std::vector<std::pair<std::string, std::string>>;

struct WHttpRichiesta {
  std::string Metodo = "GET";
  std::string Url;
  WHttpIntestazioni Intestazioni;  // sent as given; CR or LF in a name or value is refused
  std::optional<std::string> Corpo;
  // Whole request, body included; zero means no limit beyond the client's connection limit.
  std::chrono::milliseconds TempoLimite{0};
  // Largest decoded (decompressed) body accepted; a larger one fails the request.
  size_t MaxCorpo = 64u << 20;
  // Redirects followed (0: none; the 3xx reply itself is returned).
  int MaxRedirect = 10;
  // Refuses destinations by address, for the first request and every redirect. Null: no guard.
  std::function<bool(const sockaddr*, socklen_t)> Consenti;
  // Schemes allowed for this request and its redirects ("https"); nullopt: the client's list.
  std::optional<std::string> Protocolli;
  // When set, the body is handed over in pieces instead of kept in WHttpRisposta::Corpo; returning
  // false stops the transfer (the request then fails as cancelled).
  std::function<bool(std::string_view)> Ricevi;
  // When set, called with the status and headers of the final response (not of the redirects that
  // are followed) before any byte of its body is taken; returning false ends the request there,
  // which then returns that response without a body and with SenzaCorpo set.
  std::function<bool(int stato, const WHttpIntestazioni& intestazioni)> PrimaDelCorpo;
};

struct WHttpRisposta {
  int Stato = 0;
  WHttpIntestazioni Intestazioni;  // of the last response (after redirects), names as sent
  std::string Corpo;
  std::string UrlFinale;
  bool SenzaCorpo = false;  // PrimaDelCorpo refused the body
  // First header of that name, ignoring ASCII case.
  std::optional<std::string> Intestazione(std::string_view nome) const;
  bool Successo() const { return Stato >= 200 && Stato <= 299; }
};

// Failure of the request itself (connection, TLS, protocol, size cap, refused address).
// Time-outs throw WTempoScaduto and cancellations WAnnullato instead.
class WHttpException : public WErroreHttp {
 public:
  explicit WHttpException(std::string messaggio, std::string codice = {})
      : WErroreHttp(std::move(messaggio)), codice_(std::move(codice)) {}
  const char* NomeTipo() const noexcept override { return "WHttpException"; }
  std::shared_ptr<const WErrore> Copia() const override { return std::make_shared<WHttpException>(*this); }
  // libcurl's short code name ("CURLE_..."), for logs and tests.
  const std::string& Codice() const { return codice_; }
  // A request that reached no server or got no answer from it (no such host, refused, cut off).
  bool SenzaRisposta() const;
  // A server whose certificate no trusted authority issued, or that is not valid for it.
  bool CertificatoRifiutato() const;

 private:
  std::string codice_;
};

class WHttp {
 public:
  struct Opzioni {
    std::string UserAgent = "Velastro";
    // Extra CA bundle trusted besides the system's (tests: the test CA). Verification is never off.
    std::optional<std::string> FileCa;
    // Fixed name resolutions, "host:port:address" (tests map names to loopback).
    std::vector<std::string> Risolvi;
    // Connection redirections, "host:port:connect-host:connect-port" (tests send a name's port 443
    // to a loopback server; the TLS name check still uses the requested host).
    std::vector<std::string> ConnettiA;
    std::chrono::milliseconds TempoConnessione{30000};
    // Whole-request limit of a request that sets none (zero: none).
    std::chrono::milliseconds TempoRichiesta{0};
    // Schemes allowed for requests and redirects.
    std::string Protocolli = "http,https";
  };

  WHttp();
  explicit WHttp(Opzioni opzioni);
  virtual ~WHttp();
  WHttp(const WHttp&) = delete;
  WHttp& operator=(const WHttp&) = delete;

  // Performs one request. Any status is a result; throws WHttpException, WTempoScaduto or WAnnullato.
  virtual WHttpRisposta Esegui(const WHttpRichiesta& richiesta, std::stop_token st = {});
  WHttpRisposta Get(std::string url, std::stop_token st = {}, std::chrono::milliseconds tempoLimite = {});

  // Guard for addresses taken from outside data: refuses loopback, private, link-local,
  // unique-local, CGNAT, multicast and unspecified addresses (IPv4-mapped IPv6 included).
  static bool IndirizzoPubblico(const sockaddr* a, socklen_t len);

 private:
  struct Stato;
  // The handle the requests share (DNS, TLS sessions, connections), made by the first request:
  // libcurl is loaded only when a request is made.
  void* Condiviso();
  Opzioni opzioni_;
  std::unique_ptr<Stato> stato_;
};
