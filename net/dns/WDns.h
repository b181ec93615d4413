#pragma once
// The program's own DNS stub resolver: one recursive question over UDP to each configured name
// server in turn (3 s each), reading MX, SRV, TXT and CNAME answers. No cache, no CNAME chasing,
// no TCP fall-back. Lookups block the calling thread and may run concurrently from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct WDnsMx {
  int32_t Priorita = 0;
  std::string Server;  // no final dot
  bool operator==(const WDnsMx&) const = default;
};

struct WDnsSrv {
  int32_t Priorita = 0;
  int32_t Peso = 0;
  int32_t Porta = 0;
  std::string Destinazione;  // no final dot
  bool operator==(const WDnsSrv&) const = default;
};

// A name server: an IPv4 or IPv6 address in text form, and its port (53 outside tests).
struct WDnsServer {
  std::string Indirizzo;
  uint16_t Porta = 53;
  bool operator==(const WDnsServer&) const = default;
};

struct WDns {
  using ElencoServer = std::optional<std::vector<WDnsServer>>;

  // Each lookup asks `server` in order (nullopt: ServerDiSistema(); an empty list: nobody).
  // Results when no server gave a usable reply, or the name does not exist: empty list / nullopt.
  // Throws WArgomentoNonValido("nome DNS non valido: <nome>") for a name that cannot be sent, and
  // WAnnullato when `st` is stopped.
  static std::vector<WDnsMx> MxAsync(std::string_view nome, const ElencoServer& server = std::nullopt,
                                     std::stop_token st = {});
  static std::vector<WDnsSrv> SrvAsync(std::string_view nome, const ElencoServer& server = std::nullopt,
                                       std::stop_token st = {});
  static std::vector<std::string> TxtAsync(std::string_view nome, const ElencoServer& server = std::nullopt,
                                           std::stop_token st = {});
  static std::optional<std::string> CnameAsync(std::string_view nome, const ElencoServer& server = std::nullopt,
                                               std::stop_token st = {});

  // The machine's name servers: the "nameserver" lines of resolv.conf when a non-loopback
  // interface is up; IPv4 first, then IPv6; "fec0" site-local addresses and repeats skipped.
  static std::vector<WDnsServer> ServerDiSistema();
  // The same rules over given inputs (for tests): the resolv.conf text and whether a usable
  // interface is up.
  static std::vector<WDnsServer> ServerDa(std::string_view resolvConf, bool interfacciaAttiva);

  // Time allowed to each server (3 s); tests shorten it.
  static std::chrono::milliseconds TempoPerServer();
  static void ImpostaTempoPerServer(std::chrono::milliseconds t);

  // --- Wire format, exposed for tests and the fuzz target ---
  static constexpr uint16_t TipoMx = 15, TipoSrv = 33, TipoTxt = 16, TipoCname = 5;

  // The query message for one question. Throws WArgomentoNonValido for a bad name.
  static std::vector<uint8_t> Domanda(std::string_view nome, uint16_t tipo, uint16_t id);

  struct Voce {
    uint16_t Tipo = 0;
    size_t Posizione = 0;  // of RDATA in the message
    size_t Lunghezza = 0;  // RDLENGTH
  };
  // Checks a reply against the query it answers (identifier and echoed question) and lists the
  // answer records; nullopt for an unusable reply. NXDOMAIN gives an empty list.
  static std::optional<std::vector<Voce>> Risposte(std::span<const uint8_t> risposta,
                                                   std::span<const uint8_t> domanda);
  // Decodes a (possibly compressed) name at `pos`; moves `pos` past the name's own bytes.
  // Never fails: stops at the message end, a label past the end, or the 21st pointer.
  static std::string Nome(std::span<const uint8_t> msg, size_t& pos);

  static std::vector<WDnsMx> EstraiMx(std::span<const uint8_t> msg, const std::vector<Voce>& voci);
  static std::vector<WDnsSrv> EstraiSrv(std::span<const uint8_t> msg, const std::vector<Voce>& voci);
  static std::vector<std::string> EstraiTxt(std::span<const uint8_t> msg, const std::vector<Voce>& voci);
  static std::optional<std::string> EstraiCname(std::span<const uint8_t> msg, const std::vector<Voce>& voci);
};
