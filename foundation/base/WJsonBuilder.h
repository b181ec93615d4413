#pragma once
// Compact JSON text built by appending pieces to one growing buffer. Every member or array item is
// written with a comma after it; each closing call first removes the comma the last member left
// behind. There is no tree, no indentation and no validation: the caller is responsible for the
// order of the calls. Not thread-safe (one builder per document).
//
// A document:            addStartJson, members, addEndJson
// A member object:       addStartObjectName, its members, addEndObject
// An array of objects:   addStartArray, then per element addStartObject ... addEndObject, addEndArray
// An array of strings:   addStartArray, addStringItem for each, addEndArray

#include <cstdint>
#include <string>
#include <string_view>

class WJsonBuilder {
 public:
  WJsonBuilder() = default;

  // The buffer itself: callers may append to it directly (a reply's opening text, for one).
  std::string& Buffer() noexcept { return sb_; }
  const std::string& Buffer() const noexcept { return sb_; }
  // The whole text built so far.
  const std::string& ToString() const noexcept { return sb_; }

  void addStartJson() { sb_.push_back('{'); }                 // {
  void addStartObject() { sb_.push_back('{'); }               // {   (an unnamed object, as an item)
  void addStartObjectName(std::string_view name);             // "name":{
  void addStringObject(std::string_view name, std::string_view text);  // "name":"text",
  void addRawObject(std::string_view name, std::string_view raw);      // "name":raw,   (raw unchanged)
  void addIntObject(std::string_view name, int32_t value);    // "name":-12,
  void addBoolObject(std::string_view name, bool flag);       // "name":true,
  void addStringItem(std::string_view text);                  // "text",
  void addStartArray(std::string_view name);                  // "name":[
  void addEndArray();                                         // drops a trailing comma, then ],
  void addEndObject();                                        // drops a trailing comma, then },
  void addEndJson();                                          // drops a trailing comma, then }

  // The text escaped for a JSON string, without quotes: \b \t \n \f \r \" \\, every other control
  // character as \u00XX (upper-case hex); everything else, the slash, DEL and non-ASCII included,
  // is copied. Malformed UTF-8 bytes become U+FFFD so that the output is always valid UTF-8.
  static std::string EscapeJsonString(std::string_view text);
  // Appends the escaped text to `out` (the same rules as EscapeJsonString).
  static void AppendEscaped(std::string& out, std::string_view text);
  // Appends a double quote, the escaped text and a double quote.
  static void AppendQuoted(std::string& out, std::string_view text);
  // Decimal digits with a leading "-" for negatives; never locale-dependent.
  static std::string IntToInvariant(int32_t value);
  static const char* BoolToJson(bool flag) noexcept { return flag ? "true" : "false"; }
  // Removes a comma at the end of the buffer; a single line end after it ("\r\n", "\n" or "\r")
  // is stepped over and kept.
  static void removeComma(std::string& buffer);

 private:
  void Nome(std::string_view name) {
    AppendQuoted(sb_, name);
    sb_.push_back(':');
  }
  std::string sb_;
};
