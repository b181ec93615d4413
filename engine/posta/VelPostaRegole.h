#pragma once
// The fields of one message as the conditions of the mail rules see them (VelPosta::DatiRegola).
// Built once per message and rule run; the stored message is read and parsed only when a condition
// on the recipients or on the text needs it, and at most once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/schema/VelRecordImpostazioni.h"
#include "mail/archive/WMailRecord.h"

class VelPosta;
class WMailMessage;

class VelDatiRegola {
 public:
  VelDatiRegola(VelPosta& posta, std::optional<WMailRecord> record);
  ~VelDatiRegola();
  VelDatiRegola(const VelDatiRegola&) = delete;
  VelDatiRegola& operator=(const VelDatiRegola&) = delete;

  // The text of that field; empty without a record or for a field this program does not know.
  std::string Campo(VelCampoRegola campo);
  // The To addresses in header form joined by ", ", then ", ", then the Cc ones; when the message
  // cannot be read, the recipients stored in the record.
  std::string Destinatari();
  // The parsed message, or null when it cannot be read.
  const WMailMessage* Messaggio();
  const std::optional<WMailRecord>& Record() const { return record_; }
  // Whether the stored message was read (or reading was tried).
  bool Tentato() const { return tentato_; }

 private:
  VelPosta& posta_;
  std::optional<WMailRecord> record_;
  std::unique_ptr<WMailMessage> messaggio_;
  bool tentato_ = false;
};
