#include "foundation/app/VelConfigurazione.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/app/Testi.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/schema/VelFileJson.h"

namespace fs = std::filesystem;

void VelConfigurazione::Esporta(const fs::path& percorso, const VelSettings& impostazioni,
                                const std::vector<VelAccount>& account) {
  // An independent copy made through the file form, so that it holds exactly what a settings file
  // would.
  VelSettings copia;
  if (!VelJson::LeggiIn(VelJson::Scrivi(impostazioni), copia)) {
    throw WDatiNonValidi("impostazioni non leggibili per l'esportazione");
  }
  copia.ImpostaCartellaArchivio(std::nullopt);
  Contenuto c;
  c.Impostazioni.emplace(copia);
  c.Account = account;
  WAtomicFile::ScriviTesto(percorso, VelJson::Scrivi(c), true);
}

VelConfigurazione::Letta VelConfigurazione::Leggi(const fs::path& percorso) {
  // A file picked by mistake (a disk image, a film, a device) is not read into memory to find out.
  struct stat st {};
  if (::stat(percorso.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      (!S_ISREG(st.st_mode) || st.st_size > MassimoByte))
    throw WDatiNonValidi(Testi::NonConfigurazione());
  auto testo = VelFileJson::LeggiTesto(percorso);
  if (!testo) LanciaErrno(ENOENT, ContestoFile(WPassoFile::NonLeggibile, percorso.string()));
  // A file without "Programma" is no export: the key must be there, so the value made by the
  // constructor does not count.
  Contenuto c;
  c.Programma.reset();
  if (!VelJson::LeggiIn(*testo, c) || c.Programma != "Velastro")
    throw WDatiNonValidi(Testi::NonConfigurazione());
  Letta l;
  if (c.Impostazioni) {
    c.Impostazioni->ImpostaCartellaArchivio(std::nullopt);
    l.Impostazioni.emplace(*c.Impostazioni);
  }
  l.Account = std::move(c.Account);
  return l;
}

void VelConfigurazione::Applica(const VelSettings& i, VelSettings& d) {
  // Each setter stores and raises Cambiata only when the value differs.
  d.ImpostaTema(i.Tema());
  d.ImpostaDisposizione(i.Disposizione());
  d.ImpostaSegnaLettoAllApertura(i.SegnaLettoAllApertura());
  d.ImpostaMostraHtml(i.MostraHtml());
  d.ImpostaFirma(i.Firma());
  d.ImpostaFirmaHtml(i.FirmaHtml());
  d.ImpostaFirmaSempre(i.FirmaSempre());
  d.ImpostaAutocrypt(i.Autocrypt());
  d.ImpostaLingua(i.Lingua());
  d.ImpostaCitaNelleRisposte(i.CitaNelleRisposte());
  d.ImpostaControllaAllegati(i.ControllaAllegati());
  d.ImpostaRitardoInvioSecondi(i.RitardoInvioSecondi());
  // Rules, templates and saved searches are replaced without an event.
  d.SostituisciRicerche(i.RicercheSalvate());
  d.SostituisciRegole(i.Regole());
  d.SostituisciModelli(i.Modelli());
  d.ImpostaAvvisaMittentiSospetti(i.AvvisaMittentiSospetti());
  d.ImpostaParoleEscluse(i.ParoleEscluse());
  d.ImpostaParoleIncluse(i.ParoleIncluse());
  d.ImpostaIntervalloControlloMinuti(i.IntervalloControlloMinuti());
  d.ImpostaUsaIdle(i.UsaIdle());
  d.ImpostaVistaCalendario(i.VistaCalendario());
  d.ImpostaPromemoriaPredefinitoMinuti(i.PromemoriaPredefinitoMinuti());
  d.ImpostaSuonoPromemoria(i.SuonoPromemoria());
  d.ImpostaNotificheSistema(i.NotificheSistema());
  d.ImpostaEtichette(i.Etichette());
  for (const auto& indirizzo : i.MittentiFidati()) d.ImpostaFidato(indirizzo, true);
}
