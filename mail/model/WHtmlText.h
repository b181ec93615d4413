#pragma once
// HTML to readable plain text, in one forward scan: no tree, no validation, no regular expressions.
// Any input, however broken, gives text.

#include <string>
#include <string_view>

struct WHtmlText {
  // The plain text of an HTML body: scripts, styles and similar elements dropped with their content,
  // block elements and <br> as line breaks, list items marked "- ", character references decoded,
  // spaces collapsed and at most one empty line in a row. Empty input gives an empty text.
  static std::string ToPlain(std::string_view html);
};
