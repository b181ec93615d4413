#pragma once
// The pieces of following a feed that the engine's feed store builds on: the conditional download
// with its size cap, the test that a body is a feed rather than a page, free folder names for new
// feeds, and the list of item identities already stored.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/feed/WFeed.h"
#include "net/http/WHttp.h"

struct WFeedRisposta {
  bool NonCambiato = false;  // 304: nothing else is set
  std::string Corpo;
  std::optional<std::string> ETag;           // as the server wrote it (quotes and weak mark kept)
  std::optional<std::string> UltimaModifica; // Last-Modified in RFC 1123 form
  std::string UrlFinale;
};

struct WFeedScarico {
  static constexpr size_t kCorpoMassimo = 10u << 20;  // 10 MiB
  static constexpr std::chrono::seconds kTempoLimite{30};

  // GET with If-None-Match / If-Modified-Since when given. A status other than 2xx and 304 fails
  // with WHttpException; so does a body above 10 MiB. Time-outs and cancellation as WHttp.
  static WFeedRisposta Scarica(WHttp& http, const std::string& url, const std::optional<std::string>& etag,
                               const std::optional<std::string>& ultimaModifica, std::stop_token st = {});

  // True when the first 512 bytes, after a byte-order mark and white space, begin with "<?xml",
  // "<rss", "<feed" or "<rdf" (letters in any case).
  static bool SembraXml(std::string_view dati);

  // A folder name for a new feed that no name of `esistenti` equals ignoring case: trimmed, "/"
  // and "\" made "-", never empty, ".", ".." nor longer than 60 characters; " 2", " 3", ... added
  // while taken.
  static std::string NomeLibero(std::string_view nome, const std::vector<std::string>& esistenti);

  // Adds the identities of new items to `visti` (oldest first), skipping empty and known ones and
  // repeats within the same list, then keeps the newest 2,000 entries. Returns the items to store.
  // An item whose identity is not its link also leaves its Impronta in `visti`, and an item whose
  // Impronta is listed is known too: a server that hands out new identities at every fetch does
  // not get its whole feed stored again each time.
  static constexpr size_t kVistiMassimi = 2000;
  static std::vector<const WFeedVoce*> Nuove(const WFeed& feed, std::vector<std::string>& visti);
  // The second identity of an item: a unit separator, its link, a line feed and its title; empty
  // when the item has no link or its identity is its link.
  static std::string Impronta(const WFeedVoce& voce);
};
