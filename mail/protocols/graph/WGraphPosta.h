#pragma once
// The Microsoft Graph mail client of one Microsoft 365 account: folders with their well-known
// roles, read and flag state through delta queries, MIME download, marking, categories, moves,
// deletion, drafts and sending as MIME, folder changes and the signed-in address. Every request
// goes through WGraphHttp (throttling, authorisation, WGraphException). Keeps no state of its own.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/graph/WGraphHttp.h"

struct WGraphCartella {
  std::string Id;
  std::string Nome;
  std::optional<std::string> PadreId;
  std::optional<std::string> Ruolo;  // a well-known name when the folder is that folder
  bool operator==(const WGraphCartella&) const = default;
};

struct WGraphMessaggio {
  std::string Id;
  bool Letto = false;
  bool Contrassegnato = false;
  bool operator==(const WGraphMessaggio&) const = default;
};

struct WGraphDeltaPosta {
  std::vector<WGraphMessaggio> Cambiati;
  std::vector<std::string> Rimossi;
  std::optional<std::string> DeltaLink;
};

class WGraphPosta {
 public:
  explicit WGraphPosta(WHttp& cliente) : Cliente(cliente) {}

  WHttp& Cliente;
  std::string Radice = "https://graph.microsoft.com/v1.0";
  WGraphHttp::Autorizzatore Intestazione;
  // The throttling wait of every request (tests put their own); empty keeps WGraphHttp's.
  WGraphHttp::Dormiente Dormi;
  // Most pages one listing (a folder list, a delta) follows: a server whose pages never end, or that
  // hands back a next link it already gave, fails the listing instead of keeping it going forever.
  size_t MaxPagine = 100'000;

  // A fresh WGraphHttp over the settings above.
  WGraphHttp Http() const;

  static constexpr const char* kNomiNoti[] = {"inbox", "sentitems", "drafts", "deleteditems", "junkemail", "archive"};
  static constexpr size_t kMaxMimeInvio = 3145728;  // base64 of at most 4,194,304 characters

  std::string IndirizzoAsync(std::stop_token st = {});
  std::vector<WGraphCartella> CartelleAsync(std::stop_token st = {});
  WGraphCartella CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                   std::stop_token st = {});
  void RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st = {});
  void EliminaCartellaAsync(const std::string& id, std::stop_token st = {});
  WGraphDeltaPosta DeltaAsync(const std::string& cartellaId, const std::optional<std::string>& deltaLink,
                              std::stop_token st = {});
  std::string MimeAsync(const std::string& id, std::stop_token st = {});
  void SegnaAsync(const std::string& id, std::optional<bool> letto, std::optional<bool> contrassegnato,
                  std::stop_token st = {});
  void CategorieAsync(const std::string& id, const std::vector<std::string>& categorie, std::stop_token st = {});
  std::string SpostaAsync(const std::string& id, const std::string& destinazioneId, std::stop_token st = {});
  void EliminaAsync(const std::string& id, std::stop_token st = {});
  std::string CreaBozzaAsync(std::string_view mime, std::stop_token st = {});
  void InviaAsync(std::string_view mime, std::stop_token st = {});

  static bool Letto(const VelJsonValore& elemento);
  static bool Contrassegnato(const VelJsonValore& elemento);

 private:
  // The next page's address, once checked against the pages already followed (`visti`).
  std::string Prossima(std::string link, std::unordered_set<std::string>& visti) const;
  void PaginaCartelleAsync(WGraphHttp& http, std::string indirizzo, const std::vector<WGraphCartella>& ruoli,
                           std::vector<WGraphCartella>& risultato, std::vector<std::string>& coda, std::stop_token st);
};
