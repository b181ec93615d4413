// The engine object's members that belong to a family: each hands the call to its family in a line.

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaFeed.h"

// ---------------------------------------------------------------------------------------------
// Forwarding

// Feeds.
std::filesystem::path VelPosta::FileFeed() const { return feed_->FileFeed(); }
std::vector<VelFeed> VelPosta::FeedSeguiti() { return feed_->FeedSeguiti(); }
std::string VelPosta::CartellaFeed(const std::string& nome) { return feed_->CartellaFeed(nome); }
std::optional<VelFeed> VelPosta::FeedDi(const std::string& cartella) { return feed_->FeedDi(cartella); }
std::shared_ptr<WHttp> VelPosta::HttpFeed() const { return feed_->HttpFeed(); }
VelEsitoFeed VelPosta::AggiungiFeedAsync(const std::string& indirizzo, std::stop_token st) {
  return feed_->AggiungiFeedAsync(indirizzo, st);
}
std::string VelPosta::NomeLibero(const std::string& nome) { return feed_->NomeLibero(nome); }
int32_t VelPosta::SalvaArticoli(VelFeed& feed, const WFeed& letto) { return feed_->SalvaArticoli(feed, letto); }
int32_t VelPosta::AggiornaNotizieAsync(bool forza, std::stop_token st) { return feed_->AggiornaNotizieAsync(forza, st); }
int32_t VelPosta::TogliFeed(const std::string& nome) { return feed_->TogliFeed(nome); }
void VelPosta::DimenticaFeed() { feed_->DimenticaFeed(); }
