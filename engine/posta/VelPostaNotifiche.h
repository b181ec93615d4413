#pragma once
// Engine family: new-mail notices.
// Owns which stored messages are announced on the desktop (the unread top-level INBOX messages of
// the last 24 hours stored since the previous call, newest first) and the notice's title and text.
// Lock: the watermark (the highest record id already announced, -1 before the first call) is held
// by the engine object, where the program and the tests read it, and handed in with its lock; the
// lock is held only to read the watermark and to decide and advance it, never while the record
// table is read.
// Core parts used: the archive's record table and the engine's clock. No neighbours.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelNotificaPosta.h"
#include "mail/archive/WMailRecord.h"

class WMailStore;
class WOrologio;

class VelPostaNotifiche {
 public:
  VelPostaNotifiche(WMailStore& archivio, const WOrologio& orologio, std::mutex& blocco, int32_t& soglia);
  VelPostaNotifiche(const VelPostaNotifiche&) = delete;
  VelPostaNotifiche& operator=(const VelPostaNotifiche&) = delete;

  // The unread INBOX messages of the last 24 hours stored since the previous call, newest first;
  // moves the watermark past every stored id. The first call only sets the watermark, so mail that
  // was stored before the program started is never announced.
  std::vector<WMailRecord> NuoveDaNotificare();
  // The same at a given instant (UTC ticks): the 24 hours are counted back from it.
  std::vector<WMailRecord> NuoveDaNotificare(int64_t adessoUtcTicks);
  // The notice for what NuoveDaNotificare gives, or nothing when it gives nothing.
  std::optional<VelNotificaPosta> NotificaPostaNuova();
  std::optional<VelNotificaPosta> NotificaPostaNuova(int64_t adessoUtcTicks);
  // The short form of a sender for a notice: the display name without quotes, else the bare address.
  static std::string Mittente(std::string_view da);
  // Newest first: later date first, a missing date last, equal dates by higher id first.
  static bool PiuRecentePrima(const WMailRecord& a, const WMailRecord& b);

 private:
  WMailStore& archivio_;
  const WOrologio& orologio_;
  std::mutex& blocco_;
  int32_t& soglia_;
};
