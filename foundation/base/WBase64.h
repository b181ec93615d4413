#pragma once
// Standard base64 (RFC 4648, section 4): the "+/" alphabet, "=" padding, no line breaks. The decoder
// is strict: a length that is not a multiple of four, a character outside the alphabet, padding
// anywhere but at the end, or bits hidden by the padding that are not zero all make it refuse.
// MIME bodies follow other rules (line breaks, tolerance of junk): those live with the MIME code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

std::string CodificaBase64(std::string_view byte);
std::string CodificaBase64(std::span<const uint8_t> dati);
// Appends the encoded form of byte to out.
void CodificaBase64In(std::string& out, std::string_view byte);
// The bytes, or nullopt when testo is not strict standard base64.
std::optional<std::string> DecodificaBase64(std::string_view testo);
