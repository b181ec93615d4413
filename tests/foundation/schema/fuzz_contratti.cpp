// Fuzz target of the stored-file readers: the first byte chooses the root type, the rest is the
// document. Any input either reads or fails with a WErrore; a value that reads is written, and that
// text reads back to a value written the same way (computed and fresh values settle after one pass).

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordAttivita.h"
#include "foundation/schema/VelRecordChat.h"
#include "foundation/schema/VelRecordChiavi.h"
#include "foundation/schema/VelRecordListe.h"
#include "foundation/schema/VelRecordStato.h"
#include "foundation/schema/VelRecordUscita.h"

namespace {

// Local times of zones whose historic offsets are not whole minutes (Rome before 1893: +00:49:56)
// move by the lost seconds at every pass through the "+hh:mm" form; that belongs to the date form
// itself, not to the records, so this target runs in UTC.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

template <class T>
void Prova(std::string_view testo) {
  std::optional<T> v;
  try {
    v = VelJson::Leggi<T>(testo);
  } catch (const WErrore&) {
    return;
  }
  if (!v) return;
  const std::string uno = VelJson::Scrivi(*v);
  const auto di_nuovo = VelJson::Leggi<T>(uno);
  if (!di_nuovo || VelJson::Scrivi(*di_nuovo) != uno) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view testo(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 16) {
    case 0: Prova<std::vector<VelAccount>>(testo); break;
    case 1: Prova<VelInUscita>(testo); break;
    case 2: Prova<VelMappa<VelPosticipata>>(testo); break;
    case 3: Prova<std::vector<VelContattoRubrica>>(testo); break;
    case 4: Prova<std::vector<VelRubricaCollegata>>(testo); break;
    case 5: Prova<std::vector<VelFeed>>(testo); break;
    case 6: Prova<std::vector<VelServerNews>>(testo); break;
    case 7: Prova<VelDatiAttivita>(testo); break;
    case 8: Prova<std::vector<VelServerIrc>>(testo); break;
    case 9: Prova<std::vector<VelAccountXmpp>>(testo); break;
    case 10: Prova<std::vector<VelAccountMatrix>>(testo); break;
    case 11: Prova<std::vector<VelAccountTeams>>(testo); break;
    case 12: Prova<std::vector<VelVoceCertificato>>(testo); break;
    case 13: Prova<VelOrigineChiavePgp>(testo); break;
    case 14: Prova<VelSpostamento>(testo); Prova<VelInfoBackup>(testo); break;
    default:
      try {
        VelValoreSegreto::Leggi(testo);
      } catch (const WErrore&) {
      }
      break;
  }
  return 0;
}
