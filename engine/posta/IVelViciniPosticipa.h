#pragma once
// What the snooze family asks of the rest of the mail engine: the mailbox change that makes a
// woken message unread again (archive first, then the server's offline action). The engine object
// fills it through its mailbox changes; a test may hand in its own.

#include <cstdint>

class IVelViciniPosticipa {
 public:
  virtual ~IVelViciniPosticipa() = default;
  virtual void SegnaNonLetta(int32_t id) = 0;
};
