#pragma once
// How a mailing-list message says it can be left: the List-Unsubscribe header (RFC 2369) with its
// https and mailto links, and List-Unsubscribe-Post for one-click unsubscription (RFC 8058).

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class WMimeHeaders;
class WHttp;

struct WMailDisiscrizione {
  std::optional<std::string> Collegamento;  // the first https link
  std::optional<std::string> Indirizzo;     // the first mailto link's address, decoded (with "@")
  std::string Oggetto;                      // its subject parameter
  std::string Corpo;                        // its body parameter
  bool PostUnClic = false;                  // an https link and List-Unsubscribe-Post asks for one-click

  // Nothing when the message gives no https or mailto link.
  static std::optional<WMailDisiscrizione> Da(const WMimeHeaders& intestazioni);

  // The one-click POST to Collegamento; true when the server answered 2xx. False without a request
  // when one-click is not offered. The link comes from the message, so by default it may reach only
  // public addresses (the guard also covers redirects); network failures and cancellation throw.
  bool UnClicAsync(WHttp& http, std::stop_token st = {},
                   const std::function<bool(const sockaddr*, socklen_t)>& consenti = {}) const;

  // The entries between "<" and ">", with CR, LF, space and tab removed; empty ones skipped.
  static std::vector<std::string> Voci(std::string_view valore);
  // Fills Indirizzo, Oggetto and Corpo from a "mailto:" link.
  void Mailto(std::string_view collegamento);
};
