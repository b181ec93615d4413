#pragma once
// The SASL XOAUTH2 initial response that the IMAP, POP3 and SMTP clients send after
// "AUTHENTICATE XOAUTH2" or "AUTH XOAUTH2": "user=" + user + ^A + "auth=Bearer " + token + ^A^A,
// as UTF-8, in standard base64 with padding. It carries the access token: never log it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

std::string XOAuth2(std::string_view utente, std::string_view tokenAccesso);

// Standard base64 (RFC 4648) with padding.
std::string CodificaBase64(std::span<const uint8_t> dati);
// Decodes standard base64 with padding; nullopt when the text is not valid base64.
std::optional<std::vector<uint8_t>> DecodificaBase64(std::string_view testo);
