#pragma once
// Engine family: feeds.
// Owns the followed RSS, RDF and Atom feeds ("<archive>/.wmail/notizie.json", read on first use),
// adding a feed from a feed address, a page that declares one or a Mastodon profile, the
// conditional refresh, and the items stored as messages in "RSS/<name>".
// Lock: feedM_ guards the list alone; it is never held across a download, an archive write or an
// event. Downloads work on copies of the records; what a check learnt is merged back into the live
// record under the lock, never into a feed removed meanwhile. The refresh gate lets one refresh of
// all feeds run at a time.
// Core parts used: the archive (folders, the record table, batches), the engine's clock, the
// PostaCambiata event (raised outside the lock) and the feeds' HTTP client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelCancello.h"
#include "engine/posta/VelEsitoFeed.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordListe.h"

class WMailStore;
class WHttp;
class WOrologio;
struct WFeed;

class VelPostaFeed {
 public:
  // `http`: the client of every add and refresh (null: a new one per add or refresh, 30 s a
  // request, "Velastro/<version>"); the 10 MiB answer cap holds either way.
  VelPostaFeed(WMailStore& archivio, const WOrologio& orologio, WEvento<>& postaCambiata,
               std::shared_ptr<WHttp> http);
  VelPostaFeed(const VelPostaFeed&) = delete;
  VelPostaFeed& operator=(const VelPostaFeed&) = delete;

  // "<archive>/.wmail/notizie.json".
  std::filesystem::path FileFeed() const;
  // A copy of the followed feeds, read from the file on first use.
  std::vector<VelFeed> FeedSeguiti();
  // The folder of a feed ("RSS/<name>"), created when missing.
  std::string CartellaFeed(const std::string& nome);
  [[nodiscard]] std::optional<VelFeed> FeedDi(const std::string& cartella);
  std::shared_ptr<WHttp> HttpFeed() const;
  // Follows a feed, a page that declares one or a Mastodon profile, storing its current items.
  VelEsitoFeed AggiungiFeedAsync(const std::string& indirizzo, std::stop_token st);
  // A folder name no followed feed has (ignoring case).
  std::string NomeLibero(const std::string& nome);
  static bool SembraXml(std::string_view dati);
  // Stores the items of `letto` not yet stored for the feed (by identity, and by Message-ID in its
  // folder) and records them in the feed: how many.
  int32_t SalvaArticoli(VelFeed& feed, const WFeed& letto);
  // New items of every feed (unforced: feeds checked in the last 30 minutes are skipped); 0 when a
  // refresh is running.
  int32_t AggiornaNotizieAsync(bool forza, std::stop_token st);
  int32_t ControllaFeedAsync(WHttp& client, VelFeed& feed, std::stop_token st);
  // Stops following the feed and deletes its folder: the messages deleted.
  int32_t TogliFeed(const std::string& nome);
  // Empties the list (the "RSS" archive was removed).
  void DimenticaFeed();

  static constexpr std::chrono::minutes IntervalloFeed{30};

 private:
  std::vector<VelFeed>& Feed();  // caller holds feedM_
  void SalvaFeed();              // caller holds feedM_
  void UnisciFeed(const VelFeed& copia);

  WMailStore& archivio_;
  const WOrologio& orologio_;
  WEvento<>& postaCambiata_;
  std::shared_ptr<WHttp> http_;

  std::mutex feedM_;
  std::optional<std::vector<VelFeed>> feed_;
  VelCancello cancelloFeed_;
};
