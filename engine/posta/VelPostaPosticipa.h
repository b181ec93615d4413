#pragma once
// Engine family: snooze.
// A snoozed message stays in its folder but is left out of the folder's list and of search results
// until its time comes or the user wakes it; then it is unread again. Owns the snoozed messages:
// one JSON map, "<archive>/.wmail/posticipate.json" (message id in decimal → wake-up time in UTC and
// folder), read on first use.
// Lock: posticipateM_ guards the map; it is never held across an event or a mailbox change. With
// nothing snoozed, the check of one message takes no lock (it is asked for every row of a list).
// Core parts used: the archive's record table, the engine's clock, the PostaCambiata event (raised
// outside the lock); its neighbour (the mailbox change of a woken message) through
// IVelViciniPosticipa.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/posta/VelInvio.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordUscita.h"
#include "mail/archive/WMailRecord.h"

class IVelViciniPosticipa;
class WMailStore;
class WOrologio;

class VelPostaPosticipa {
 public:
  VelPostaPosticipa(WMailStore& archivio, const WOrologio& orologio, WEvento<>& postaCambiata,
                    IVelViciniPosticipa& vicini);
  VelPostaPosticipa(const VelPostaPosticipa&) = delete;
  VelPostaPosticipa& operator=(const VelPostaPosticipa&) = delete;

  // "<archive>/.wmail/posticipate.json".
  std::filesystem::path FilePosticipate() const;
  void Posticipa(const std::vector<int32_t>& ids, WDataOra fino);
  bool Posticipata(int32_t id);
  bool Visibile(const WMailRecord& record);
  int32_t QuantePosticipate();
  // Wakes the due messages (nothing) or the given ones; they become unread again.
  std::vector<VelRisveglio> Risveglia(const std::optional<std::vector<int32_t>>& ids);
  // The records of the snoozed messages, earliest wake-up first.
  std::vector<WMailRecord> RecordPosticipati();
  static bool PrimaChiTorna(const std::pair<WMailRecord, WDataOra>& a, const std::pair<WMailRecord, WDataOra>& b);
  // Whether the message is snoozed and until when (local time).
  std::pair<bool, std::optional<WDataOra>> TornaIl(int32_t id);

 private:
  void CaricaPosticipate();  // caller holds posticipateM_
  void SalvaPosticipate();   // caller holds posticipateM_

  WMailStore& archivio_;
  const WOrologio& orologio_;
  WEvento<>& postaCambiata_;
  IVelViciniPosticipa& vicini_;

  std::mutex posticipateM_;
  bool posticipateCaricate_ = false;
  // Set (under posticipateM_) once the map is loaded and whenever it is saved: nothing is snoozed.
  std::atomic<bool> nessunaPosticipata_{false};
  std::map<std::string, VelPosticipata> posticipate_;  // key: the message id in decimal
};
