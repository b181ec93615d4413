/*
 * Escapes text for JSON and assembles documents by appending to one buffer. Names, string values
 * and array strings all go through AppendQuoted to AppendEscaped, which holds the escaping rules.
 * Members and items leave a comma behind, and the closing calls take the last one back with
 * removeComma. Text appended between the last member and its closing call would hide that comma
 * from it.
 */
#include "foundation/base/WJsonBuilder.h"

#include <charconv>

#include "foundation/base/WUtf16.h"

namespace {

// Bytes that can be copied as they are: printable ASCII other than the quote and the backslash.
constexpr bool Semplice(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void WJsonBuilder::AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t j = i;
    while (j < n && Semplice(static_cast<unsigned char>(text[j]))) ++j;
    // Copies a whole plain run in one append; the run is empty when two bytes that need treatment
    // are adjacent.
    out.append(text.data() + i, j - i);
    if (j >= n) break;
    i = j;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Copy a well-formed sequence unchanged; a malformed byte becomes U+FFFD.
      const size_t inizio = i;
      WUtf16::Prossimo(text, i);
      if (i - inizio == 1)  // a well-formed non-ASCII sequence is never a single byte
        out.append("\xEF\xBF\xBD");
      else
        out.append(text.data() + inizio, i - inizio);
      continue;
    }
    // Here c is a quote, a backslash or a control byte below 0x20, since Semplice lets the other
    // ASCII bytes through.
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 8: out.append("\\b"); break;
      case 9: out.append("\\t"); break;
      case 10: out.append("\\n"); break;
      case 12: out.append("\\f"); break;
      case 13: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
}

std::string WJsonBuilder::EscapeJsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text);
  return out;
}

void WJsonBuilder::AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

std::string WJsonBuilder::IntToInvariant(int32_t value) {
  char buf[16];
  // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of room
  // and its error code needs no test.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

void WJsonBuilder::removeComma(std::string& buffer) {
  if (buffer.empty()) return;
  size_t fine = buffer.size();
  if (fine >= 2 && buffer[fine - 2] == '\r' && buffer[fine - 1] == '\n')
    fine -= 2;
  else if (buffer[fine - 1] == '\n' || buffer[fine - 1] == '\r')
    fine -= 1;
  // At most one comma goes: "1,\r\n" becomes "1\r\n". A buffer ending in "{" is unchanged, so an
  // empty object closes as "{}".
  if (fine > 0 && buffer[fine - 1] == ',') buffer.erase(fine - 1, 1);
}

void WJsonBuilder::addStartObjectName(std::string_view name) {
  Nome(name);
  sb_.push_back('{');
}

void WJsonBuilder::addStringObject(std::string_view name, std::string_view text) {
  Nome(name);
  AppendQuoted(sb_, text);
  sb_.push_back(',');
}

void WJsonBuilder::addRawObject(std::string_view name, std::string_view raw) {
  Nome(name);
  // The raw text must already be one complete JSON value, because it is neither quoted nor escaped
  // here.
  sb_.append(raw);
  sb_.push_back(',');
}

void WJsonBuilder::addIntObject(std::string_view name, int32_t value) {
  Nome(name);
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  sb_.append(buf, r.ptr);
  sb_.push_back(',');
}

void WJsonBuilder::addBoolObject(std::string_view name, bool flag) {
  Nome(name);
  sb_.append(BoolToJson(flag));
  sb_.push_back(',');
}

void WJsonBuilder::addStringItem(std::string_view text) {
  AppendQuoted(sb_, text);
  sb_.push_back(',');
}

void WJsonBuilder::addStartArray(std::string_view name) {
  Nome(name);
  sb_.push_back('[');
}

void WJsonBuilder::addEndArray() {
  removeComma(sb_);
  sb_.append("],");
}

void WJsonBuilder::addEndObject() {
  removeComma(sb_);
  sb_.append("},");
}

void WJsonBuilder::addEndJson() {
  removeComma(sb_);
  sb_.push_back('}');
}
