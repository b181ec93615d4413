#pragma once
// RSS 0.9x/2.0, RSS 1.0 (RDF) and Atom documents read into one feed record with its items; feed
// links declared by HTML pages; Mastodon profiles as feed addresses; items as RFC 5322 messages.
//
// The reader is tolerant: every missing element reads as empty. Only a document that is no XML, is
// empty, or whose root is no feed fails, with WFeedException and a fixed Italian text. A document
// type declaration is skipped unread (never processed): an entity defined only there makes the
// document unreadable. Documents in any charset the XML declaration or a byte-order mark names are
// read; at most 67,108,864 characters.
//
// Every function is thread-safe (no shared state).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WXml.h"

struct WFeedMedia {
  std::string Url;
  std::string Tipo;        // a MIME type or a medium word ("image"); may be empty
  int64_t Lunghezza = 0;   // bytes; 0 when not given
  bool operator==(const WFeedMedia&) const = default;
};

struct WFeedVoce {
  std::string Id;       // identity; empty for an Atom entry without id and link
  std::string Titolo;   // as written (may hold escaped HTML)
  std::string Link;
  std::string Autore;
  std::string Html;
  std::vector<WFeedMedia> Media;  // no two with the same address
  std::optional<WDataOraOffset> Data;
};

// A document that is not a feed. The message is shown or logged unchanged.
class WFeedException : public WErrore {
 public:
  explicit WFeedException(std::string messaggio) : WErrore(std::move(messaggio), WTipoErrore::Formato) {}
  VEL_ERRORE("WFeedException", WFeedException)
};

struct WFeed {
  std::string Titolo;
  std::string Link;
  std::vector<WFeedVoce> Voci;

  static constexpr size_t kCaratteriMassimi = 67'108'864;
  // Sender and only recipient of every feed message, and the right side of its Message-ID.
  static constexpr const char* kMittente = "notizie@feed.velastro.invalid";
  static constexpr const char* kDominioId = "feed.velastro.invalid";

  // Parses the document bytes; WFeedException for no XML ("non e' un feed XML valido: ..."), no
  // root ("feed vuoto") or a root that is no feed ("non e' un feed RSS o Atom (radice <x>)").
  static WFeed Analizza(std::string_view byte);
  static WFeed DaRss(const WXmlElemento& radice);
  static WFeed DaAtom(const WXmlElemento& radice);
  static std::vector<WFeedMedia> MediaRss(const WXmlElemento& voce);
  static std::vector<WFeedMedia> MediaAtom(const WXmlElemento& voce);
  static bool TrovaMedia(const std::vector<WFeedMedia>& media, std::string_view url);
  static std::string LinkAtom(const WXmlElemento& e);
  static const WXmlElemento* Figlio(const WXmlElemento* e, std::string_view nome);
  // The trimmed text content of the child, "" without one.
  static std::string Testo(const WXmlElemento* e, std::string_view nome);
  // ISO 8601 date-time (date alone, "T" or a space, seconds and fraction optional, "Z" or an
  // offset); without offset it counts as UTC. Nothing when empty or unreadable.
  [[nodiscard]] static std::optional<WDataOraOffset> Iso(std::string_view testo);

  // The RSS address of a Mastodon profile written as "@user@host" or as its https address.
  [[nodiscard]] static std::optional<std::string> IndirizzoMastodon(std::string_view testo);
  // Feed addresses declared by the page's <link rel="alternate"> tags, absolute http(s), in page
  // order, without repeats (the fragment does not count).
  static std::vector<std::string> NellaPagina(std::string_view html, std::string_view indirizzoPagina);
  // The item as a complete message (From and To the feed sender; Message-ID from the item's Id).
  static std::string Eml(const WFeed& feed, const WFeedVoce& voce, std::string_view nomeIscrizione);
  // The Message-ID (without angle brackets) of the message of an item with this identity: the first
  // 32 hexadecimal digits of its SHA-256, "@" and kDominioId.
  static std::string MessageIdDi(std::string_view id);
  // The HTML paragraph of one media.
  static std::string Media(const WFeedMedia& media);
  // A one-line subject from HTML: at most 80 characters, else cut and followed by "…".
  [[nodiscard]] static std::optional<std::string> Inizio(std::string_view html);

  static std::string CodificaHtml(std::string_view testo);
  static std::string DecodificaHtml(std::string_view testo);
  // The item identity of an RSS item without guid and link: title, "|" and the date in one fixed
  // form ("MM/dd/yyyy HH:mm:ss +hh:mm", whatever the interface language).
  static std::string IdTitoloData(std::string_view titolo, const std::optional<WDataOraOffset>& data);
};
