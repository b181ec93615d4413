#pragma once
// The SASL XOAUTH2 initial response that the IMAP, POP3 and SMTP clients send after
// "AUTHENTICATE XOAUTH2" or "AUTH XOAUTH2": "user=" + user + ^A + "auth=Bearer " + token + ^A^A,
// as UTF-8, in standard base64 with padding. It carries the access token: never log it.

#include <string>
#include <string_view>

std::string XOAuth2(std::string_view utente, std::string_view tokenAccesso);
