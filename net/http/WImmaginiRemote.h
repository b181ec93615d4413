#pragma once
// Downloads the remote images an HTML message refers to, so that the message view never reaches the
// network itself. Bounded in every direction: at most 60 distinct addresses a call, 4 downloads at
// once, 15 s and 5 MiB an image, image content types only. The addresses come from the message, so
// by default every destination (and every redirect hop) must be a public address: nothing in the
// user's own network or on this computer can be reached through a mail. A failed image is simply
// missing from the result; only the caller's cancellation or an unexpected failure fails the call.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class WHttp;

class WImmaginiRemote {
 public:
  static constexpr size_t MassimoByte = 5'242'880;
  static constexpr size_t MassimoIndirizzi = 60;
  static constexpr int Contemporanei = 4;
  static constexpr size_t Pezzo = 81'920;

  struct Opzioni {
    // The client to use (null: one of its own with an 8 s connection limit, "Mozilla/5.0").
    std::shared_ptr<WHttp> Http;
    // Which destinations may be reached, checked on every hop (default: public addresses only).
    std::function<bool(const sockaddr*, socklen_t)> Consenti;
    std::chrono::milliseconds TempoPerImmagine{std::chrono::seconds(15)};
  };

  WImmaginiRemote();
  explicit WImmaginiRemote(Opzioni opzioni);
  ~WImmaginiRemote();
  WImmaginiRemote(const WImmaginiRemote&) = delete;
  WImmaginiRemote& operator=(const WImmaginiRemote&) = delete;

  // The images fetched, by address exactly as given. Repeats are dropped and only the first 60
  // distinct addresses are tried. Throws WAnnullato when `st` stops, and unexpected failures.
  std::map<std::string, std::string> ScaricaAsync(const std::vector<std::string>& indirizzi, std::stop_token st);
  // One image: its bytes, or nothing (not a web address, refused destination, failed request, not
  // an image, too large, too slow).
  std::optional<std::string> UnaAsync(std::string_view indirizzo, std::stop_token st);
  // The absolute http(s) address to fetch for an address of the message: trimmed, "//" completed
  // with "https:"; nothing for a relative address or another scheme.
  static std::optional<std::string> Indirizzo(std::string_view indirizzo);
  // Requests still running are cancelled and later ones fail. Idempotent.
  void Dispose();

 private:
  Opzioni opzioni_;
  std::stop_source chiusura_;
};
