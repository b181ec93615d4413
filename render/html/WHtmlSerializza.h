#pragma once
// Writes a parsed document back as HTML keeping only what is known to be inert: an allow-list of
// text and layout elements (any other element is dropped with its tags, its content kept), an
// allow-list of attributes, addresses limited to web, mail, telephone, content-id, fragment and
// relative ones (plus raster data: images for sources), and style attributes only when the parser's
// CSS check finds nothing active in them. Text and attribute values are escaped again, so tags can
// never be rebuilt out of pieces of the input. Used for HTML that goes out in the user's own mail.
//
// With `soloLocali` nothing that a reader's program would load from elsewhere is written either: an
// img whose source is remote (web, network-relative, any other fetching scheme) is dropped whole,
// and so is every CSS declaration of a style attribute that names a remote URL. Links stay: they
// load nothing until the reader clicks them.

#include <string>

#include "render/html/WHtmlParser.h"

struct WHtmlSerializza {
  static std::string Sicuro(const WHtmlDocumento& documento, bool soloLocali = false);
  // The declarations of a style attribute without those that name a remote URL, joined with "; ";
  // empty when none is left.
  static std::string StileSenzaRemoti(std::string_view stile);
  // "&", "<", ">", double and single quotes as references.
  static std::string Codifica(std::string_view testo);
};
