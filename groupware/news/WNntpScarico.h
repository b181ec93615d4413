#pragma once
// The download rules of one subscribed group, shared by the engine's news refresh: which article
// numbers to ask for, the loop that asks for them, and the groups a reply goes to.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/news/WNntpClient.h"

// The article numbers to ask for, Inizio to Fine inclusive; nothing when Inizio > Fine.
struct WNntpFinestra {
  int64_t Inizio = 1;
  int64_t Fine = 0;
  bool operator==(const WNntpFinestra&) const = default;
  bool Vuota() const noexcept { return Inizio > Fine; }
};

struct WNntpScarico {
  // At most this many articles on a first download, and on any later one.
  static constexpr int64_t kPrimaVolta = 200;
  static constexpr int64_t kMassimo = 1000;

  // `primo` and `ultimo`: the server's numbers; `visto`: the last number already asked for (0 or
  // less before the first download). The newest 200 on a first download, else from visto + 1 (not
  // below the server's first); never more than the newest 1000; never below 1.
  static WNntpFinestra Finestra(int64_t primo, int64_t ultimo, int64_t visto) noexcept;

  // Selects the group and asks for every article of the window in increasing order. When the
  // server's last number (of a group that is not empty) lies below `visto`, the group was numbered
  // anew: the window is that of a first download and `visto` does not move. Otherwise `visto` moves
  // to each number as soon as its answer is in (a missing article too), and at the end to the
  // server's last number when that is higher. `salva` gets each article that came, with its
  // number; when it throws, the loop stops there (visto already counts that number only if the
  // article was saved). Returns the number of articles saved. GROUP's refusal (411: the group is
  // gone) and every other failure pass to the caller.
  // `troppoGrande` gets each article above the client's limit, with its number, and the loop goes
  // on past it (it counts as seen); without it that failure passes to the caller. When it throws,
  // the loop stops there as with `salva`.
  using Salva = std::function<void(int64_t numero, std::vector<uint8_t>&& articolo)>;
  using TroppoGrande = std::function<void(int64_t numero, const WNntpArticoloTroppoGrande& articolo)>;
  static int ScaricaGruppo(WNntpClient& client, const std::string& gruppo, int64_t& visto, const Salva& salva,
                           std::stop_token st, const TroppoGrande& troppoGrande = {});

  // The groups a reply to an article goes to: "Followup-To" (trimmed, not "poster" in any case),
  // else "Newsgroups", with every space removed; nothing when both give nothing.
  static std::optional<std::string> GruppiRisposta(std::optional<std::string_view> followupTo,
                                                   std::optional<std::string_view> newsgroups);
};
