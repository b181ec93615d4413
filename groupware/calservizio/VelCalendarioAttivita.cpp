// Task lists and tasks of the calendar service: the file "attivita.json", the display order, saving
// and removing tasks, a task made from a mail, and the conversions to and from the iCalendar task.

#include <algorithm>

#include "foundation/app/WTranslate.h"
#include "groupware/calservizio/VelCalendario.h"

// Titles in the interface language's order, case ignored (VelCalendario.cpp).
namespace velcalendario {
int ConfrontaTitoli(const std::string& a, const std::string& b);
}

std::filesystem::path VelCalendario::FileAttivita() const { return store_.Cartella() / "attivita.json"; }

// Loads the file on first use and then returns the same shared object. The callers here hold
// BloccoAttivita for as long as they use the reference.
VelDatiAttivita& VelCalendario::Dati() {
  if (attivita_.Dati) return *attivita_.Dati;
  // An unreadable file is copied aside (".bak") and logged; the data start empty and the next
  // write replaces the file. A file that cannot even be copied is never replaced.
  attivita_.Dati = VelAttivitaFile::Carica(FileAttivita(), WTranslate::T("AttivitaLocali", "Attività"));
  return *attivita_.Dati;
}

// Writes the whole data set, so it is called under the same lock as the change it saves.
void VelCalendario::ScriviAttivita() { VelAttivitaFile::Salva(FileAttivita(), Dati()); }

std::vector<VelElencoAttivita> VelCalendario::ElenchiAttivita() {
  auto lk = BloccoAttivita();
  // The copy is made under the lock, so the caller can read it without one.
  return Dati().Elenchi;
}

std::vector<VelAttivita> VelCalendario::Attivita(const std::optional<std::string>& elenco) {
  std::vector<VelAttivita> r;
  {
    auto lk = BloccoAttivita();
    for (const auto& a : Dati().Attivita)
      if (!elenco || a.Elenco == *elenco) r.push_back(a);
  }
  // Sorts the copies, after the lock is released.
  std::sort(r.begin(), r.end(), [](const VelAttivita& a, const VelAttivita& b) { return OrdineAttivita(a, b) < 0; });
  return r;
}

// Negative puts a first. Open tasks precede done ones; open tasks go by due date, then title, with
// undated ones last. Open tasks due on the 3rd, on the 5th and undated therefore appear in that
// order.
int VelCalendario::OrdineAttivita(const VelAttivita& a, const VelAttivita& b) {
  if (a.Fatta != b.Fatta) return a.Fatta ? 1 : -1;
  if (a.Fatta) {
    // Reversed on purpose: the most recently completed task comes first.
    if (a.FattaIl && b.FattaIl) return *a.FattaIl > *b.FattaIl ? -1 : *a.FattaIl < *b.FattaIl ? 1 : 0;
    if (a.FattaIl.has_value() != b.FattaIl.has_value()) return a.FattaIl ? -1 : 1;
    return 0;
  }
  // Equal means both undated or both on the same tick; past this test and the next, both dates
  // exist and differ.
  const bool stessa = a.Scadenza.has_value() == b.Scadenza.has_value() &&
                      (!a.Scadenza || a.Scadenza->Ticks == b.Scadenza->Ticks);
  if (stessa) return velcalendario::ConfrontaTitoli(a.Titolo, b.Titolo);
  if (a.Scadenza.has_value() != b.Scadenza.has_value()) return a.Scadenza ? -1 : 1;
  return a.Scadenza->Ticks < b.Scadenza->Ticks ? -1 : 1;
}

std::optional<VelElencoAttivita> VelCalendario::ElencoDi(std::string_view id) {
  auto lk = BloccoAttivita();
  for (const auto& e : Dati().Elenchi)
    if (e.Id == id) return e;
  return std::nullopt;
}

// Inserts or replaces by Uid. The stamps are written into the caller's object too, since it is
// taken by reference.
void VelCalendario::SalvaAttivita(VelAttivita& attivita) {
  std::optional<std::string> remoto;  // the remote list that has a change to send
  {
    auto lk = BloccoAttivita();
    VelDatiAttivita& d = Dati();
    const WDataOraOffset adesso{orologio_.UtcTicks(), 0};
    attivita.Modificata = adesso;
    // Saving a done task again keeps its first completion time; reopening it clears that time.
    if (attivita.Fatta && !attivita.FattaIl) attivita.FattaIl = adesso;
    if (!attivita.Fatta) attivita.FattaIl.reset();
    auto elenco = std::find_if(d.Elenchi.begin(), d.Elenchi.end(),
                               [&](const VelElencoAttivita& e) { return e.Id == attivita.Elenco; });
    // A task whose list is not found is marked too, but remoto stays empty, so no send is
    // announced for it.
    attivita.DaMandare = !(elenco != d.Elenchi.end() && ELocale(*elenco));
    if (attivita.DaMandare && elenco != d.Elenchi.end()) remoto = elenco->Id;
    auto it = std::find_if(d.Attivita.begin(), d.Attivita.end(),
                           [&](const VelAttivita& a) { return a.Uid == attivita.Uid; });
    if (it == d.Attivita.end())
      d.Attivita.push_back(attivita);
    else
      *it = attivita;
    ScriviAttivita();
  }
  // Raised after the lock's block has ended, so a handler that reads the tasks does not run under
  // this lock.
  Cambiato.Solleva();
  if (remoto) ModificaLocaleAttivita.Solleva(*remoto);
}

void VelCalendario::TogliAttivita(std::string_view uid) {
  std::optional<std::string> remoto;  // the remote list that has a removal to send
  {
    auto lk = BloccoAttivita();
    VelDatiAttivita& d = Dati();
    auto it = std::find_if(d.Attivita.begin(), d.Attivita.end(), [&](const VelAttivita& a) { return a.Uid == uid; });
    if (it == d.Attivita.end()) return;
    // Moved out before the erase, which invalidates the iterator; the list and the server
    // reference are still needed below.
    VelAttivita tolta = std::move(*it);
    d.Attivita.erase(it);
    auto elenco = std::find_if(d.Elenchi.begin(), d.Elenchi.end(),
                               [&](const VelElencoAttivita& e) { return e.Id == tolta.Elenco; });
    if (elenco != d.Elenchi.end()) {
      if (elenco->Tipo == VelTipoElencoAttivita::CalDav && tolta.Href)
        d.DaTogliere.push_back(elenco->Id + "\n" + *tolta.Href);
      else if (elenco->Tipo == VelTipoElencoAttivita::ToDo && tolta.Uid.starts_with("todo:"))
        d.DaTogliere.push_back(elenco->Id + "\n" + tolta.Uid);
      else
        elenco = d.Elenchi.end();
    }
    if (elenco != d.Elenchi.end()) remoto = elenco->Id;
    ScriviAttivita();
  }
  Cambiato.Solleva();
  if (remoto) ModificaLocaleAttivita.Solleva(*remoto);
}

// Only builds the task; it is stored when passed to SalvaAttivita.
VelAttivita VelCalendario::AttivitaDaMail(std::string_view titolo, std::string_view messageId,
                                          const std::optional<std::string>& elenco) {
  VelAttivita a;
  a.Modificata = WDataOraOffset{orologio_.UtcTicks(), 0};
  a.Titolo = std::string(titolo);
  a.MailOggetto = std::string(titolo);
  // A mail without a Message-ID leaves the task without a link: an empty one would show the mail
  // mark with nothing to open.
  if (messageId.find_first_not_of(" \t\r\n") != std::string_view::npos) a.Mail = std::string(messageId);
  a.Elenco = elenco.value_or(std::string(VelAttivitaFile::IdLocale));
  const int64_t oggi = WTempo::LocaleDaUtc(orologio_.UtcTicks());
  // Due tomorrow: the remainder cuts local time back to midnight and one day is added, so Tuesday
  // 15:40 gives Wednesday 00:00.
  a.Scadenza = WDataOra::Locale(oggi - oggi % TicksPerGiorno + TicksPerGiorno);
  return a;
}

// Href, Etag and DaMandare are not set here; the readers add the server's reference or version
// afterwards.
VelAttivita VelCalendario::DaWLib(const WCalAttivita& t, std::string_view elenco) {
  VelAttivita a;
  a.Uid = t.Uid;
  a.Titolo = t.Titolo;
  a.Note = t.Note;
  if (t.Scadenza) a.Scadenza = WDataOra::Locale(*t.Scadenza);
  a.Fatta = t.Fatta;
  a.FattaIl = t.FattaIl;
  a.Priorita = t.Priorita;
  a.Mail = t.Mail;
  a.Modificata = t.Modificata;
  a.Elenco = std::string(elenco);
  auto lk = BloccoAttivita();
  // The mail's subject is not taken from the WCalAttivita, so it is recovered from the stored task
  // with the same Uid; without this each read would lose it.
  for (const auto& s : Dati().Attivita)
    if (s.Uid == t.Uid) {
      a.MailOggetto = s.MailOggetto;
      break;
    }
  return a;
}

WCalAttivita VelCalendario::InWLib(const VelAttivita& a) {
  WCalAttivita t;
  t.Uid = a.Uid;
  t.Titolo = a.Titolo;
  t.Note = a.Note;
  // WCalAttivita holds bare ticks that DaWLib reads back as local time, so a UTC due date is
  // converted first. At UTC+2, 22:30 UTC becomes 00:30 of the next day; unconverted, the task
  // would fall a day early.
  if (a.Scadenza) t.Scadenza = a.Scadenza->Tipo == WTipoData::Utc ? a.Scadenza->ALocale().Ticks : a.Scadenza->Ticks;
  t.Fatta = a.Fatta;
  t.FattaIl = a.FattaIl;
  t.Priorita = a.Priorita;
  t.Mail = a.Mail;
  t.Modificata = a.Modificata;
  t.SoloData = true;
  return t;
}
