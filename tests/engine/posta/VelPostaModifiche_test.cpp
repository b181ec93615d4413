// Mailbox changes without a server: the action queued for each kind of change, the rule (archive
// first, an action only with a UID, one event), undo, the rewrite of queued actions, special
// folders, the folder tree and rows, folder names and protected folders, local archive removal,
// labels and damaged input.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <span>
#include <set>

#include "engine/posta/VelCasella.h"
#include "engine/posta/VelCodaAzioni.h"
#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaGiro.h"
#include "foundation/app/WTranslate.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Peer.h"

namespace velpostamodifiche_test {

const std::string kIo = "io@esempio.test";
const std::string kAltro = "altro@esempio.test";
using Ids = std::vector<int32_t>;

struct Banco {
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta = profilo.Apri();
  std::string radice = WFolderName::ToFs(kIo);
  std::string inbox, cestino, lavoro;
  int eventi = 0;

  explicit Banco(bool conCestino = true) {
    EXPECT_EQ(posta->ImportaAccount({velpostaprova::NuovoAccount(kIo), velpostaprova::NuovoAccount(kAltro)}), 2);
    inbox = Cartella({"INBOX"}, "INBOX");
    lavoro = Cartella({"Lavoro"}, "Lavoro");
    if (conCestino) cestino = Cartella({"Trash"}, "Trash", "\\Trash");
    (void)posta->PostaCambiata.Iscrivi([this] { ++eventi; });
  }
  // A folder known on the server under `nomeServer` (nothing: never synchronised).
  std::string Cartella(const std::vector<std::string>& livelli, const std::optional<std::string>& nomeServer,
                       const std::optional<std::string>& uso = std::nullopt, const std::string& conto = kIo) {
    std::string p = posta->Archivio().Cartella(conto, livelli);
    if (nomeServer)
      WImapSync::ScriviStato(posta->Archivio().PercorsoAssoluto(p) / WImapSync::NomeFileStato, nomeServer, uso, "/", 7, 9);
    return p;
  }
  int32_t Salva(const std::string& cartella, uint32_t uid, WMailFlags flag = WMailFlags::Nessuno,
                std::vector<std::string> etichette = {}, const std::string& data = "Thu, 17 Dec 2026 11:00:00 +0000",
                const std::string& da = "Anna <anna@esempio.test>") {
    std::string m = "From: " + da + "\r\nTo: Bruno <bruno@esempio.test>, carla@esempio.test\r\nSubject: prova\r\n";
    if (!data.empty()) m += "Date: " + data + "\r\n";
    m += "\r\ncorpo\r\n";
    const auto slash = cartella.find('/');
    std::vector<std::string> livelli;
    for (size_t i = slash; i != std::string::npos;) {
      size_t j = cartella.find('/', i + 1);
      livelli.push_back(WFolderName::FromFs(cartella.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1)));
      i = j;
    }
    return posta->Archivio().Salva(WFolderName::FromFs(cartella.substr(0, slash)), livelli, m, uid, flag, false, etichette).Id;
  }
  WMailRecord Record(int32_t id) { return *posta->Archivio().Tabella().Trova(id); }
  std::vector<WMailAzione> Azioni() { return posta->Archivio().Azioni().Tutte(); }
};

WMailAzione Az(WMailTipoAzione t, std::string c, uint32_t uid, WMailFlags f, std::optional<std::string> d, int32_t id) {
  return WMailAzione{t, std::move(c), uid, f, std::move(d), id};
}

// ---------------------------------------------------------------------------------------------
// The action of each kind of change

TEST(VelPostaModifiche, OgniCambioAccodaLaSuaAzione) {
  struct Caso {
    const char* nome;
    std::function<void(Banco&, int32_t)> cambio;
    std::function<WMailAzione(Banco&, int32_t)> attesa;
  };
  const std::vector<Caso> casi = {
      {"letta", [](Banco& b, int32_t id) { b.posta->CambiaFlag({id}, WMailFlags::Letto | WMailFlags::Contrassegnato, true, "x"); },
       [](Banco& b, int32_t id) { return Az(WMailTipoAzione::AggiungiFlag, b.inbox, 5, WMailFlags::Letto | WMailFlags::Contrassegnato, std::nullopt, id); }},
      {"non letta", [](Banco& b, int32_t id) { b.posta->CambiaFlag({id}, WMailFlags::Risposto, false, std::nullopt); },
       [](Banco& b, int32_t id) { return Az(WMailTipoAzione::TogliFlag, b.inbox, 5, WMailFlags::Risposto, std::nullopt, id); }},
      {"sposta", [](Banco& b, int32_t id) { EXPECT_EQ(b.posta->Sposta({id}, b.lavoro), 1); },
       [](Banco& b, int32_t id) { return Az(WMailTipoAzione::Sposta, b.inbox, 5, WMailFlags::Risposto, b.lavoro, id); }},
      {"nel cestino", [](Banco& b, int32_t id) { EXPECT_EQ(b.posta->Elimina(Ids{id}), 0); },
       [](Banco& b, int32_t id) { return Az(WMailTipoAzione::Sposta, b.inbox, 5, WMailFlags::Risposto, b.cestino, id); }},
      {"etichetta messa", [](Banco& b, int32_t id) { b.posta->Etichetta({id}, "$label2", true, "Lavoro"); },
       [](Banco& b, int32_t id) { return Az(WMailTipoAzione::AggiungiEtichetta, b.inbox, 5, WMailFlags::Nessuno, "$label2", id); }},
      {"etichetta tolta", [](Banco& b, int32_t id) { b.posta->Etichetta({id}, "URGENTE", false, "Urgente"); },
       [](Banco& b, int32_t id) { return Az(WMailTipoAzione::TogliEtichetta, b.inbox, 5, WMailFlags::Nessuno, "urgente", id); }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Banco b;
    const int32_t id = b.Salva(b.inbox, 5, WMailFlags::Risposto, {"urgente"});
    c.cambio(b, id);
    EXPECT_EQ(b.Azioni(), std::vector<WMailAzione>{c.attesa(b, id)});
    EXPECT_EQ(b.eventi, 1);
  }
  // Deleting for good, from the Trash: the record is gone first, then the action.
  Banco b;
  const int32_t id = b.Salva(b.cestino, 8);
  EXPECT_EQ(b.posta->Definitivi({id}), 1);
  EXPECT_EQ(b.posta->Elimina(Ids{id}), 1);
  EXPECT_FALSE(b.posta->Archivio().Tabella().Trova(id));
  EXPECT_EQ(b.Azioni(), std::vector<WMailAzione>{Az(WMailTipoAzione::Elimina, b.cestino, 8, WMailFlags::Nessuno, std::nullopt, id)});
}

// Changes longer than a block: every message gets its action, in the order given, one event per
// change; a move that fails in the middle keeps the actions of the messages it moved.
TEST(VelPostaModifiche, CambiPiuLunghiDiUnBlocco) {
  Banco b;
  const size_t n = VelCodaAzioni::Blocco * 2 + 7;
  Ids ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(b.Salva(b.inbox, static_cast<uint32_t>(100 + i), i == 3 ? WMailFlags::Letto : WMailFlags::Nessuno));
  b.posta->CambiaFlag(ids, WMailFlags::Letto, true, "x|{0} x");
  auto azioni = b.Azioni();
  ASSERT_EQ(azioni.size(), n - 1);  // the one already read changes nothing
  for (size_t i = 0, k = 0; i < n; ++i) {
    if (i == 3) continue;
    EXPECT_EQ(azioni[k++], Az(WMailTipoAzione::AggiungiFlag, b.inbox, static_cast<uint32_t>(100 + i), WMailFlags::Letto, std::nullopt, ids[i]));
  }
  EXPECT_EQ(b.eventi, 1);
  EXPECT_EQ(b.posta->DaAnnullare(), std::optional<std::string>(std::to_string(n - 1) + " x"));
  b.posta->Archivio().Azioni().Completate(azioni);

  // The move: a name taken in the target stops it at the third block's first message.
  const size_t ferma = VelCodaAzioni::Blocco * 2;
  veltest::ScriviFile(b.posta->Archivio().PercorsoAssoluto(b.lavoro) / b.Record(ids[ferma]).NomeFile(), "altro");
  EXPECT_THROW((void)b.posta->Sposta(ids, b.lavoro), WErrore);
  azioni = b.Azioni();
  ASSERT_EQ(azioni.size(), ferma);
  for (size_t i = 0; i < ferma; ++i) {
    // A move carries the flags its message had (read by the change above).
    EXPECT_EQ(azioni[i], Az(WMailTipoAzione::Sposta, b.inbox, static_cast<uint32_t>(100 + i), WMailFlags::Letto, b.lavoro, ids[i]));
    EXPECT_EQ(b.Record(ids[i]).Cartella, b.lavoro);
  }
  for (size_t i = ferma; i < n; ++i) EXPECT_EQ(b.Record(ids[i]).Cartella, b.inbox);
  b.posta->Archivio().Azioni().Completate(azioni);
  std::filesystem::remove(b.posta->Archivio().PercorsoAssoluto(b.lavoro) / b.Record(ids[ferma]).NomeFile());

  // Deleting a mix: the ones in the Trash go for good, the others move there together.
  const Ids rimaste(ids.begin() + static_cast<std::ptrdiff_t>(ferma), ids.end());
  const int32_t nelCestino = b.Salva(b.cestino, 9);
  Ids elimina = rimaste;
  elimina.insert(elimina.begin() + 2, nelCestino);
  EXPECT_EQ(b.posta->Elimina(elimina), 1);
  azioni = b.Azioni();
  ASSERT_EQ(azioni.size(), rimaste.size() + 1);
  EXPECT_EQ(azioni[0], Az(WMailTipoAzione::Elimina, b.cestino, 9, WMailFlags::Nessuno, std::nullopt, nelCestino));
  for (size_t i = 0; i < rimaste.size(); ++i) {
    EXPECT_EQ(azioni[i + 1].Id, rimaste[i]);
    EXPECT_EQ(azioni[i + 1].Destinazione, b.cestino);
    EXPECT_EQ(b.Record(rimaste[i]).Cartella, b.cestino);
  }
}

TEST(VelPostaModifiche, NienteCambiaNienteAccodaNessunEvento) {
  Banco b;
  const int32_t letto = b.Salva(b.inbox, 5, WMailFlags::Letto, {"Urgente"});
  const int32_t senzaUid = b.Salva(b.inbox, 0);
  b.posta->Sposta({senzaUid}, b.lavoro);  // fills the slot
  const auto slot = b.posta->DaAnnullare();
  ASSERT_TRUE(slot);
  b.eventi = 0;
  b.posta->CambiaFlag({letto, 999}, WMailFlags::Letto, true, "Mail segnata come letta|{0} mail segnate come lette");
  b.posta->Etichetta({letto}, "urgente", true, "Urgente");  // already there in other letter case
  EXPECT_EQ(b.posta->Sposta({letto}, b.inbox), 0);           // already there
  EXPECT_EQ(b.posta->Sposta({letto}, WFolderName::ToFs(kAltro) + "/INBOX"), 0);  // another account
  EXPECT_EQ(b.eventi, 0);
  EXPECT_EQ(b.posta->DaAnnullare(), slot);
  EXPECT_TRUE(b.Azioni().empty());
  // Without a UID the change is local only.
  b.posta->CambiaFlag({senzaUid}, WMailFlags::Contrassegnato, true, std::nullopt);
  EXPECT_TRUE(HaFlag(b.Record(senzaUid).Flag, WMailFlags::Contrassegnato));
  EXPECT_TRUE(b.Azioni().empty());
  EXPECT_EQ(b.eventi, 1);
}

TEST(VelPostaModifiche, EliminaMistoSvuotaLAnnullaEContaIDefinitivi) {
  Banco b;
  const int32_t fuori = b.Salva(b.inbox, 1), dentro = b.Salva(b.cestino, 2);
  EXPECT_EQ(b.posta->Definitivi({fuori, dentro, 77}), 1);
  b.posta->CambiaFlag({fuori}, WMailFlags::Letto, true, "a|b");
  ASSERT_TRUE(b.posta->DaAnnullare());
  EXPECT_EQ(b.posta->Elimina(Ids{fuori, dentro}), 1);
  EXPECT_EQ(b.Record(fuori).Cartella, b.cestino);
  EXPECT_FALSE(b.posta->DaAnnullare());
  // Without a Trash everything goes for good.
  Banco senza(false);
  const int32_t id = senza.Salva(senza.inbox, 3);
  EXPECT_EQ(senza.posta->Definitivi({id}), 1);
  EXPECT_EQ(senza.posta->Elimina(Ids{id}), 1);
}

TEST(VelPostaModifiche, PercorsiEConteggi) {
  EXPECT_EQ(VelPosta::RadiceAccount("a/b/c"), "a");
  EXPECT_EQ(VelPosta::RadiceAccount("a"), "a");
  EXPECT_TRUE(VelPosta::Dentro("a/b/c", "a/b"));
  EXPECT_TRUE(VelPosta::Dentro("a/b", "a/b"));
  EXPECT_FALSE(VelPosta::Dentro("a/bc", "a/b"));
  Banco b;
  const std::string ab = b.Cartella({"B"}, std::nullopt), abc = b.Cartella({"B", "C"}, std::nullopt),
                    abx = b.Cartella({"BC"}, std::nullopt);
  b.Salva(ab, 0);
  b.Salva(abc, 0);
  b.Salva(abx, 0);
  EXPECT_EQ(b.posta->MailInCartella(ab), 2);
  ASSERT_TRUE(b.posta->AccountDi(ab));
  EXPECT_EQ(b.posta->AccountDi(ab)->Indirizzo, kIo);
  EXPECT_FALSE(b.posta->AccountDi("Thunderbird/INBOX"));
}

TEST(VelPostaModifiche, RinominaRiscriveLeAzioniInCoda) {
  Banco b;
  const std::string vecchia = b.Cartella({"Old"}, "Old"), sotto = b.Cartella({"Old", "x"}, "Old/x");
  const std::string oldc = b.Cartella({"Oldc"}, "Oldc");
  auto& log = b.posta->Archivio().Azioni();
  log.Aggiungi(Az(WMailTipoAzione::Sposta, b.inbox, 1, WMailFlags::Nessuno, sotto, 10));
  log.Aggiungi(Az(WMailTipoAzione::AggiungiFlag, oldc, 2, WMailFlags::Letto, std::nullopt, 11));
  log.Aggiungi(Az(WMailTipoAzione::AggiungiEtichetta, vecchia, 3, WMailFlags::Nessuno, vecchia, 12));
  log.Aggiungi(Az(WMailTipoAzione::TogliFlag, b.inbox, 4, WMailFlags::Letto, std::nullopt, 13));
  b.posta->SpostaAzioni(vecchia, b.radice + "/New");
  EXPECT_EQ(b.Azioni(), (std::vector<WMailAzione>{
                            Az(WMailTipoAzione::AggiungiFlag, oldc, 2, WMailFlags::Letto, std::nullopt, 11),
                            Az(WMailTipoAzione::TogliFlag, b.inbox, 4, WMailFlags::Letto, std::nullopt, 13),
                            Az(WMailTipoAzione::Sposta, b.inbox, 1, WMailFlags::Nessuno, b.radice + "/New/x", 10),
                            // a label's target is a keyword, never a folder to rewrite
                            Az(WMailTipoAzione::AggiungiEtichetta, b.radice + "/New", 3, WMailFlags::Nessuno, vecchia, 12),
                        }));
}

TEST(VelPostaModifiche, InviaAzioniSenzaCodaOConGiroInCorso) {
  Banco b;
  b.posta->InviaAzioniAsync({});
  EXPECT_TRUE(b.posta->SemaforoGiro.Libero());
  EXPECT_EQ(b.posta->AzioniInAttesa.load(), 0);
  const int32_t id = b.Salva(b.inbox, 4);
  b.posta->CambiaFlag({id}, WMailFlags::Letto, true, std::nullopt);
  ASSERT_TRUE(b.posta->SemaforoGiro.Prova());  // a pass is running
  b.posta->InviaAzioniAsync({});
  EXPECT_EQ(b.posta->AzioniInAttesa.load(), 1);
  EXPECT_EQ(b.Azioni().size(), 1u);
  b.posta->SemaforoGiro.Rilascia();
  // The release starts the sending asked for meanwhile on a thread of the pass family, and spends
  // the mark; stopping that family waits for it.
  EXPECT_EQ(b.posta->AzioniInAttesa.load(), 0);
  b.posta->FamigliaGiro().FermaGiri();
  EXPECT_TRUE(b.posta->SemaforoGiro.Libero());
  // No secret stored, or a disabled account: the actions wait, nobody is called.
  EXPECT_EQ(b.Azioni().size(), 1u);
  b.posta->InviaAzioniAsync({});
  EXPECT_EQ(b.Azioni().size(), 1u);
  b.profilo.segreti.Salva(b.posta->Account()[0]->ChiaveSegreto(), "x");
  b.posta->ImpostaAttivo(b.posta->Account()[0]->Id, false);
  b.posta->InviaAzioniAsync({});
  EXPECT_EQ(b.Azioni().size(), 1u);
  EXPECT_TRUE(b.posta->SemaforoGiro.Libero());
}

TEST(VelPostaModifiche, LeRegoleAccodanoLeAzioni) {
  Banco b;
  const int32_t id = b.Salva(b.inbox, 9, WMailFlags::Nessuno, {});
  auto casella = b.posta->Casella();
  EXPECT_TRUE(casella->CambiaFlag(id, WMailFlags::Contrassegnato, true));
  EXPECT_TRUE(casella->MettiEtichetta(id, "$label3"));
  EXPECT_FALSE(casella->MettiEtichetta(id, "$LABEL3"));  // already there
  EXPECT_TRUE(casella->SpostaSenzaRicordare(id, b.lavoro));
  EXPECT_EQ(b.Azioni(), (std::vector<WMailAzione>{
                            Az(WMailTipoAzione::AggiungiFlag, b.inbox, 9, WMailFlags::Contrassegnato, std::nullopt, id),
                            Az(WMailTipoAzione::AggiungiEtichetta, b.inbox, 9, WMailFlags::Nessuno, "$label3", id),
                            Az(WMailTipoAzione::Sposta, b.inbox, 9, WMailFlags::Contrassegnato, b.lavoro, id)}));
  EXPECT_FALSE(b.posta->DaAnnullare());
}

// ---------------------------------------------------------------------------------------------
// Undo

// A big move or delete: the undo text writes its count as the interface writes counts, grouped and
// in the culture's digits ("1.000" in Italian, "1,000" in English, Arabic-Indic in Arabic).
TEST(VelPostaAnnulla, IlConteggioGrandeScrittoNellaCultura) {
  constexpr int kQuante = 1000;
  const struct {
    const char* lingua;
    bool elimina;
    std::string atteso;
  } casi[] = {
      {"it", false, "1.000 mail spostate"},
      {"en", true, "1,000 mail nel Cestino"},
      {"ar", false, "\u0661\u066C\u0660\u0660\u0660 mail spostate"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.lingua);
    WTranslate::Imposta(c.lingua, nullptr);
    Banco b;
    Ids ids;
    for (int i = 0; i < kQuante; ++i) ids.push_back(b.Salva(b.inbox, static_cast<uint32_t>(1 + i)));
    if (c.elimina)
      EXPECT_EQ(b.posta->Elimina(ids), 0);
    else
      EXPECT_EQ(b.posta->Sposta(ids, b.lavoro), kQuante);
    EXPECT_EQ(b.posta->DaAnnullare(), c.atteso);
  }
  WTranslate::Imposta("it", nullptr);
}

TEST(VelPostaAnnulla, TestoSingolarePluraleEUnaVoltaSola) {
  Banco b;
  const int32_t a = b.Salva(b.inbox, 1), c = b.Salva(b.inbox, 2), gia = b.Salva(b.inbox, 3, WMailFlags::Letto);
  b.posta->CambiaFlag({a}, WMailFlags::Letto, true, "Mail segnata come letta|{0} mail segnate come lette");
  EXPECT_EQ(b.posta->DaAnnullare(), "Mail segnata come letta");
  b.posta->CambiaFlag({c, gia, a}, WMailFlags::Contrassegnato | WMailFlags::Letto, true, "uno|{0} mail segnate");
  EXPECT_EQ(b.posta->DaAnnullare(), "3 mail segnate");
  b.posta->CambiaFlag({a}, WMailFlags::Letto, false, "x|{0} x");
  b.posta->CambiaFlag({gia}, WMailFlags::Risposto | WMailFlags::Contrassegnato, true, "y|{0} y");
  b.posta->Etichetta({gia}, "$label1", true, "Imp{x}");
  // The undo puts back Letto and Contrassegnato only; the answered flag set since stays.
  b.posta->Archivio().Azioni().Completate(b.Azioni());
  EXPECT_EQ(b.posta->AnnullaAsync({}), "Etichetta «Imp{x}» messa a una mail");
  EXPECT_TRUE(b.Record(gia).Etichette.empty());
  EXPECT_EQ(b.Azioni(), std::vector<WMailAzione>{Az(WMailTipoAzione::TogliEtichetta, b.inbox, 3, WMailFlags::Nessuno, "$label1", gia)});
  EXPECT_EQ(b.posta->AnnullaAsync({}), std::nullopt);
  EXPECT_TRUE(HaFlag(b.Record(gia).Flag, WMailFlags::Risposto));
}

TEST(VelPostaAnnulla, FlagRimessiSoloLettoEStella) {
  Banco b;
  const int32_t id = b.Salva(b.inbox, 6, WMailFlags::Contrassegnato);
  b.posta->CambiaFlag({id}, WMailFlags::Letto, true, "x");
  b.posta->CambiaFlag({id}, WMailFlags::Risposto, true, std::nullopt);  // no undo entry
  b.posta->Archivio().ImpostaFlag(id, WMailFlags::Letto | WMailFlags::Risposto);  // star cleared elsewhere
  b.posta->Archivio().Azioni().Completate(b.Azioni());
  ASSERT_EQ(b.posta->AnnullaAsync({}), "x");
  EXPECT_EQ(b.Record(id).Flag, WMailFlags::Contrassegnato | WMailFlags::Risposto);
  EXPECT_EQ(b.Azioni(), (std::vector<WMailAzione>{
                            Az(WMailTipoAzione::TogliFlag, b.inbox, 6, WMailFlags::Letto, std::nullopt, id),
                            Az(WMailTipoAzione::AggiungiFlag, b.inbox, 6, WMailFlags::Contrassegnato, std::nullopt, id)}));
}

// Another writer changes a message while the undo writes it back (a reply sent from another window,
// the attachment mark the index sets): that change stays, the undo puts back the read mark only and
// queues one action for it.
TEST(VelPostaAnnulla, CambioFattoDuranteLAnnullaResta) {
  struct Caso {
    const char* nome;
    WMailFlags flag;
    std::function<void(VelPosta&, int32_t)> cambia;
  };
  const Caso casi[] = {
      {"risposta", WMailFlags::Risposto,
       [](VelPosta& p, int32_t id) { p.CambiaFlag({id}, WMailFlags::Risposto, true, std::nullopt); }},
      {"allegati", WMailFlags::Allegati,
       [](VelPosta& p, int32_t id) { (void)p.Archivio().CambiaFlagTutti(std::span(&id, 1), WMailFlags::Allegati, true); }},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    Banco b;
    const int32_t uno = b.Salva(b.inbox, 21), due = b.Salva(b.inbox, 22, WMailFlags::Contrassegnato);
    b.posta->CambiaFlag({uno, due}, WMailFlags::Letto, true, "x|{0} x");
    b.posta->Archivio().Azioni().Completate(b.Azioni());
    std::set<int32_t> cambiati;
    b.posta->Archivio().PrimaDiImpostare = [&](int32_t id) {
      if (cambiati.insert(id).second) caso.cambia(*b.posta, id);
    };
    ASSERT_EQ(b.posta->AnnullaAsync({}), "2 x");
    b.posta->Archivio().PrimaDiImpostare = nullptr;
    EXPECT_EQ(cambiati, (std::set<int32_t>{uno, due}));
    EXPECT_EQ(b.Record(uno).Flag, caso.flag);
    EXPECT_EQ(b.Record(due).Flag, WMailFlags::Contrassegnato | caso.flag);
    std::vector<WMailAzione> tolte;
    for (const auto& a : b.Azioni())
      if (a.Tipo == WMailTipoAzione::TogliFlag || a.Flag != caso.flag) tolte.push_back(a);
    EXPECT_EQ(tolte, (std::vector<WMailAzione>{Az(WMailTipoAzione::TogliFlag, b.inbox, 21, WMailFlags::Letto, std::nullopt, uno),
                                               Az(WMailTipoAzione::TogliFlag, b.inbox, 22, WMailFlags::Letto, std::nullopt, due)}));
  }
}

TEST(VelPostaAnnulla, SpostamentoPrimaEDopoLaReplica) {
  Banco b;
  const int32_t prima = b.Salva(b.inbox, 11), dopo = b.Salva(b.inbox, 12), mai = b.Salva(b.inbox, 0);
  // Before the replay: the queued move is withdrawn and the old UID comes back.
  EXPECT_EQ(b.posta->Sposta({prima}, b.lavoro), 1);
  EXPECT_EQ(b.Record(prima).Uid, 0u);
  EXPECT_EQ(b.posta->AnnullaAsync({}), "Mail spostata");
  EXPECT_EQ(b.Record(prima).Cartella, b.inbox);
  EXPECT_EQ(b.Record(prima).Uid, 11u);
  EXPECT_TRUE(b.Azioni().empty());
  // After the replay (the move left the log and the sync gave the copy UID 40): the reverse move.
  velprova::RegistroCatturato log;
  EXPECT_EQ(b.posta->Sposta({dopo, mai}, b.lavoro), 2);
  b.posta->Archivio().Azioni().Completate(b.Azioni());
  b.posta->Archivio().ImpostaUid(dopo, 40);
  EXPECT_EQ(b.posta->AnnullaAsync({}), "2 mail spostate");
  EXPECT_EQ(b.Record(dopo).Cartella, b.inbox);
  EXPECT_EQ(b.Record(dopo).Uid, 0u);
  EXPECT_EQ(b.Record(mai).Cartella, b.inbox);
  EXPECT_EQ(b.Azioni(), std::vector<WMailAzione>{Az(WMailTipoAzione::Sposta, b.lavoro, 40, WMailFlags::Nessuno, b.inbox, dopo)});
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "annulla: mail " + std::to_string(mai) +
                                                  " senza UID nella cartella di arrivo, rimessa solo in locale"));
}

// ---------------------------------------------------------------------------------------------
// Special folders

TEST(VelPostaSpeciali, SceltaBatteMarcaCheBatteNome) {
  Banco b(false);
  const std::string sentItems = b.Cartella({"sent items"}, "sent items");
  EXPECT_EQ(b.posta->CartelleSpecialiDi(b.radice)["\\Sent"], sentItems);  // the name guess
  b.posta->DimenticaCartelleSpeciali();
  const std::string marcata = b.Cartella({"Inviata"}, "Posta/Inviata", "\\Sent");
  const std::string archivio = b.Cartella({"Archivio"}, "Archivio", "\\Archive");
  EXPECT_EQ(b.posta->CartelleSpecialiDi(b.radice)["\\Sent"], marcata);  // the server mark wins
  EXPECT_EQ(b.posta->UsoEffettivo(archivio), "\\Archive");
  EXPECT_EQ(b.posta->UsoEffettivo(b.radice), std::nullopt);
  // The user's choice wins at once (no 10 s wait), and the marked folder loses its role.
  velprova::RegistroCatturato log;
  b.posta->ScegliCartellaSpeciale(b.lavoro, "\\Sent");
  EXPECT_EQ(b.posta->CartelleSpecialiDi(b.radice)["\\Sent"], b.lavoro);
  EXPECT_EQ(b.posta->UsoEffettivo(marcata), std::nullopt);
  EXPECT_TRUE(b.posta->UsoSceltoAMano(b.lavoro));
  // Choosing it for Trash drops its Sent choice; back to automatic drops every choice.
  b.posta->ScegliCartellaSpeciale(b.lavoro, "\\Trash");
  auto m = b.posta->CartelleSpecialiDi(b.radice);
  EXPECT_EQ(m["\\Sent"], marcata);
  EXPECT_EQ(m["\\trash"], b.lavoro);
  b.posta->ScegliCartellaSpeciale(b.lavoro, std::nullopt);
  EXPECT_FALSE(b.posta->UsoSceltoAMano(b.lavoro));
  EXPECT_TRUE(velprova::Contiene(log.Righe(), kIo + ": cartella Lavoro di nuovo automatica"));
  // A chosen folder that has vanished is ignored.
  b.posta->ScegliCartellaSpeciale(b.lavoro, "\\Junk");
  std::filesystem::remove_all(b.posta->Archivio().PercorsoAssoluto(b.lavoro));
  b.posta->DimenticaCartelleSpeciali();
  EXPECT_FALSE(b.posta->CartelleSpecialiDi(b.radice).contains("\\Junk"));
  // The choice is stored with the account.
  auto salvati = VelAccounts::Carica(b.profilo.FileAccount());
  ASSERT_EQ(salvati.size(), 2u);
  EXPECT_EQ(*salvati[0].CartelleSpeciali.Trova("\\Junk"), "Lavoro");
}

// The folders of the feeds and of the newsgroups belong to no account and play no special role,
// whatever they are called: an article deleted there goes for good, never into a feed or a group
// named like a Trash, and none of them shows a special use in "Usa come".
TEST(VelPostaSpeciali, FeedENewsNonHannoCartelleSpeciali) {
  Banco b;
  for (const std::string radice : {"RSS", "News"}) {
    SCOPED_TRACE(radice);
    auto salva = [&](const std::string& cartella) {
      return b.posta->Archivio().Salva(radice, {cartella}, "Subject: " + cartella + "\r\n\r\nx\r\n", 0,
                                       WMailFlags::Nessuno, false);
    };
    const WMailRecord cestino = salva("Trash"), spam = salva("Spam"), bozze = salva("Drafts"), articolo = salva("Notizie");
    b.posta->DimenticaCartelleSpeciali();
    EXPECT_TRUE(b.posta->CartelleSpecialiDi(radice).empty());
    for (const auto& r : {cestino, spam, bozze}) EXPECT_EQ(b.posta->UsoEffettivo(r.Cartella), std::nullopt) << r.Cartella;
    EXPECT_EQ(b.posta->Elimina(Ids{articolo.Id}), 1);
    EXPECT_FALSE(b.posta->Archivio().Tabella().Trova(articolo.Id).has_value());
    EXPECT_TRUE(b.posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Oggetto == "Notizie"; }).empty());
  }
  // An account's folder keeps its role.
  EXPECT_EQ(b.posta->CartelleSpecialiDi(b.radice)["\\Trash"], b.cestino);
}

// ---------------------------------------------------------------------------------------------
// Folder tree and rows

TEST(VelPostaCartelle, AlberoOrdinatoConteggiEUscita) {
  Banco b;
  b.Cartella({"zeta"}, std::nullopt);
  b.Cartella({"Alfa"}, std::nullopt);
  b.Cartella({"Lavoro", "Sotto"}, std::nullopt);
  const std::string bozze = b.Cartella({"Drafts"}, "Drafts", "\\Drafts");
  b.Salva(b.inbox, 1);
  b.Salva(b.inbox, 2, WMailFlags::Letto);
  b.Salva(b.lavoro + "/Sotto", 3);
  auto altro = *b.posta->CopiaAccount(b.posta->Account()[1]->Id);
  b.posta->ImpostaAttivo(altro.Id, false);
  b.posta->ScegliCartellaSpeciale(b.lavoro, "\\Sent");
  // A local archive with one folder is listed, an empty one and dot folders are not.
  (void)b.posta->Archivio().Cartella("Thunderbird", {"Posta"});
  std::filesystem::create_directories(b.posta->Archivio().Radice() / "Vuoto");
  auto albero = b.posta->Cartelle();
  ASSERT_EQ(albero.size(), 3u);
  const auto& io = albero[0];
  EXPECT_TRUE(io.Radice);
  EXPECT_EQ(io.NonLette, 1);
  EXPECT_EQ(io.Totale, 0);
  std::vector<std::string> nomi;
  for (const auto& f : io.Figli) nomi.push_back(f.Nome);
  EXPECT_EQ(nomi, (std::vector<std::string>{"INBOX", "Alfa", "Drafts", "Lavoro", "Trash", "zeta"}));
  EXPECT_EQ(io.Figli[0].Totale, 2);
  EXPECT_EQ(io.Figli[0].ToString(), "INBOX (1)");
  EXPECT_TRUE(io.Figli[2].Uscita);
  EXPECT_TRUE(io.Figli[3].Uscita);  // chosen Sent
  EXPECT_EQ(io.Figli[3].Totale, 0);  // subfolders not counted
  EXPECT_EQ(io.Figli[3].Figli[0].NomeCompleto, "Lavoro/Sotto");
  EXPECT_EQ(albero[1].Nome, "Prova <" + kAltro + "> (disattivato)");
  EXPECT_EQ(albero[2].Percorso, "Thunderbird");
  (void)bozze;
}

// A folder unchanged since the last reconciliation is not listed for the tree: its subfolders are
// those that pass found. A folder made since changes its parent's stamp and shows at once.
TEST(VelPostaCartelle, AlberoDalleStampeDellUltimaRiconciliazione) {
  Banco b;
  b.Cartella({"Lavoro", "Sotto"}, std::nullopt);
  b.Salva(b.inbox, 1);
  b.Salva(b.lavoro + "/Sotto", 2);
  const auto radice = b.posta->Archivio().Radice();
  const auto inbox = b.posta->Archivio().PercorsoAssoluto(b.inbox);
  // Every folder as last changed an hour ago, so that the pass keeps its stamp.
  const timespec vecchia[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (const auto& e : std::filesystem::recursive_directory_iterator(radice))
    if (e.is_directory() && e.path().filename() != ".wmail") ::utimensat(AT_FDCWD, e.path().c_str(), vecchia, 0);
  (void)b.posta->Archivio().Riconcilia(true);
  ASSERT_TRUE(b.posta->Archivio().LeggiCartelleNote().Sottocartelle(inbox, b.inbox));
  auto figli = [&](const std::string& percorso) {
    std::vector<std::string> nomi;
    const auto albero = b.posta->Cartelle();
    const VelCartellaVista* c = nullptr;
    std::function<void(const std::vector<VelCartellaVista>&)> cerca = [&](const std::vector<VelCartellaVista>& v) {
      for (const auto& r : v) {
        if (r.Percorso == percorso) c = &r;
        cerca(r.Figli);
      }
    };
    cerca(albero);
    if (c)
      for (const auto& f : c->Figli) nomi.push_back(f.Nome);
    return nomi;
  };
  EXPECT_EQ(figli(b.radice), (std::vector<std::string>{"INBOX", "Lavoro", "Trash"}));
  EXPECT_EQ(figli(b.lavoro), std::vector<std::string>{"Sotto"});
  EXPECT_EQ(figli(b.inbox), std::vector<std::string>{});
  // The proof that the inbox is not listed: a folder slipped in with its parent's stamp put back
  // is not seen.
  struct stat st {};
  ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
  std::filesystem::create_directories(inbox / "Infilata");
  const timespec come[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, inbox.c_str(), come, 0), 0);
  EXPECT_EQ(figli(b.inbox), std::vector<std::string>{});
  // A folder made as usual changes the stamp: the inbox is listed again.
  std::filesystem::create_directories(inbox / "Nuova");
  EXPECT_EQ(figli(b.inbox), (std::vector<std::string>{"Infilata", "Nuova"}));
}

TEST(VelPostaCartelle, RigheDallaPiuRecenteSenzaDataInFondo) {
  Banco b;
  const int32_t vecchia = b.Salva(b.inbox, 1, WMailFlags::Allegati, {"x"}, "Mon, 1 Dec 2025 10:00:00 +0000");
  const int32_t senza = b.Salva(b.inbox, 2, WMailFlags::Nessuno, {}, "", "nessuno-indirizzo");
  const int32_t nuova = b.Salva(b.inbox, 3, WMailFlags::Letto, {}, "Tue, 2 Dec 2025 10:00:00 +0000", "solo@esempio.test");
  b.posta->Archivio().ImpostaFlag(vecchia, WMailFlags::Allegati);  // as the index finds an attachment
  auto righe = b.posta->Messaggi(b.inbox);
  ASSERT_EQ(righe.size(), 3u);
  EXPECT_EQ(righe[0].Id, nuova);
  EXPECT_EQ(righe[1].Id, vecchia);
  EXPECT_EQ(righe[2].Id, senza);
  EXPECT_EQ(righe[2].Data, WDataOra{});
  EXPECT_EQ(righe[0].Da, "solo@esempio.test");
  EXPECT_EQ(righe[1].Da, "Anna");
  EXPECT_EQ(righe[2].Da, "nessuno-indirizzo");
  EXPECT_EQ(righe[1].A, "Bruno, carla@esempio.test");
  EXPECT_TRUE(righe[1].Allegati);
  EXPECT_TRUE(righe[0].Letto);
  EXPECT_EQ(righe[1].Etichette, std::vector<std::string>{"x"});
  // A snoozed message leaves the folder's rows for the snoozed-messages folder.
  b.posta->Posticipa({vecchia}, WDataOra::Locale(WDataOra::Adesso().Ticks + TicksPerGiorno));
  EXPECT_EQ(b.posta->Messaggi(b.inbox).size(), 2u);
  auto posticipate = b.posta->Messaggi("\x01posticipate");
  ASSERT_EQ(posticipate.size(), 1u);
  EXPECT_EQ(posticipate[0].Id, vecchia);
}

TEST(VelPostaCartelle, NomiRifiutati) {
  const std::string vuoto = "Scrivi il nome della cartella.", lungo = "Nome troppo lungo.",
                    vietato = "Il nome non può contenere / \\ * % \" né caratteri di controllo.";
  struct Caso {
    std::string nome;
    std::optional<std::string> delim;
    std::optional<std::string> atteso;
  };
  std::string duecento;
  for (int i = 0; i < 100; ++i) duecento += "è";  // 100 characters, 200 bytes
  duecento += std::string(100, 'a');
  const std::vector<Caso> casi = {
      {"", std::nullopt, vuoto},
      {duecento, std::nullopt, std::nullopt},
      {duecento + "b", std::nullopt, lungo},
      {"50%", std::nullopt, vietato},
      {"a\tb", std::nullopt, vietato},
      {"a/b", std::nullopt, vietato},
      {std::string("a\0b", 3), std::nullopt, vietato},
      {"..", "/", "Il nome non può essere «.» o «..»."},
      {"Fatture 2024.01", ".", "Il nome non può contenere «.», il separatore delle cartelle del server."},
      {"Fatture 2024.01", "/", std::nullopt},
      {"a..b", "/", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(VelPosta::NomeNonValido(c.nome, c.delim), c.atteso) << c.nome;
}

TEST(VelPostaCartelle, ProtetteEOperazioniLocali) {
  Banco b;
  const std::string archivio = b.Cartella({"Archivio"}, "Archivio", "\\Archive");
  const std::string scelta = b.Cartella({"MioCestino"}, std::nullopt);
  b.posta->ScegliCartellaSpeciale(scelta, "\\Trash");
  EXPECT_TRUE(b.posta->CartellaProtetta(b.radice));
  EXPECT_TRUE(b.posta->CartellaProtetta(b.inbox));
  EXPECT_TRUE(b.posta->CartellaProtetta(archivio));
  EXPECT_FALSE(b.posta->CartellaProtetta(scelta));
  EXPECT_EQ(b.posta->RinominaCartellaAsync(b.inbox, "X", {}), "Questa cartella non si può rinominare.");
  EXPECT_EQ(b.posta->EliminaCartellaAsync(archivio, {}), "Questa cartella non si può eliminare.");
  EXPECT_EQ(b.posta->CreaCartellaAsync("Thunderbird", "X", {}), "Account non trovato.");
  const std::string mai = b.Cartella({"Mai"}, std::nullopt);
  EXPECT_EQ(b.posta->CreaCartellaAsync(mai, "Figlia", {}), "La cartella superiore non è ancora stata sincronizzata.");
  EXPECT_EQ(b.posta->RinominaCartellaAsync(mai, "Altro", {}), "Cartella non ancora sincronizzata.");
  EXPECT_FALSE(std::filesystem::exists(b.posta->Archivio().PercorsoAssoluto(mai) / "Figlia"));
  // An IMAP folder never synchronised is deleted locally only, with its queued actions.
  const int32_t id = b.Salva(mai, 3);
  b.posta->CambiaFlag({id}, WMailFlags::Letto, true, std::nullopt);
  b.posta->Archivio().Azioni().Aggiungi(Az(WMailTipoAzione::Sposta, b.inbox, 4, WMailFlags::Nessuno, mai, 9));
  EXPECT_EQ(b.posta->EliminaCartellaAsync(mai, {}), std::nullopt);
  EXPECT_FALSE(b.posta->Archivio().Tabella().Trova(id));
  EXPECT_TRUE(b.Azioni().empty());
}

TEST(VelPostaCartelle, Pop3SoloInLocaleSenzaSegreto) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("pop@esempio.test");
  a.Protocollo = VelProtocollo::Pop3;
  ASSERT_EQ(posta->ImportaAccount({a}), 1);
  const std::string radice = posta->Archivio().Cartella("pop@esempio.test", {"INBOX"});
  const std::string root = VelPosta::RadiceAccount(radice);
  EXPECT_EQ(posta->CreaCartellaAsync(root, "  Ricevute  ", {}), std::nullopt);
  EXPECT_EQ(posta->CreaCartellaAsync(root + "/Ricevute", "2026", {}), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(posta->Archivio().PercorsoAssoluto(root + "/Ricevute/2026")));
  EXPECT_EQ(posta->RinominaCartellaAsync(root + "/Ricevute", "Fatture", {}), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(posta->Archivio().PercorsoAssoluto(root + "/Fatture/2026")));
  EXPECT_EQ(posta->EliminaCartellaAsync(root + "/Fatture", {}), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(posta->Archivio().PercorsoAssoluto(root + "/Fatture")));
  EXPECT_TRUE(posta->SemaforoGiro.Libero());
}

TEST(VelPostaCartelle, RimuoviArchivioLocaleLasciaGliAccount) {
  Banco b;
  const int32_t mio = b.Salva(b.inbox, 1);
  (void)b.posta->Archivio().Salva("RSS", {"Notizie"}, "Subject: a\r\n\r\nx\r\n", 0, WMailFlags::Nessuno, false);
  (void)b.posta->Archivio().Salva("Archivio", {"Vecchie"}, "Subject: b\r\n\r\ny\r\n", 0, WMailFlags::Nessuno, false);
  std::vector<std::string> dimenticate;
  b.posta->DimenticaOrigine = [&](const std::string& f) { dimenticate.push_back(f); };
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync(b.radice, {}), -1);
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync("IO@ESEMPIO.TEST", {}), -1);
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync(".wmail", {}), -1);
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync("Manca", {}), -1);
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync("rss", {}), -1);  // the directory is "RSS"
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync("RSS", {}), 1);
  EXPECT_EQ(b.posta->RimuoviArchivioLocaleAsync("Archivio", {}), 1);
  EXPECT_EQ(dimenticate, std::vector<std::string>{"RSS"});
  EXPECT_TRUE(b.posta->Archivio().Tabella().Trova(mio));
  EXPECT_EQ(b.posta->Archivio().Tabella().Tutti().size(), 1u);
  EXPECT_TRUE(b.posta->SemaforoGiro.Libero());
}

// ---------------------------------------------------------------------------------------------
// Labels

TEST(VelPostaEtichette, ChiaviNuove) {
  auto def = VelEtichettario::Predefinite();
  def.push_back({"lavoro", "Lavoro mio", "#000000"});
  def.push_back({"Lavoro_2", std::nullopt, "#000000"});
  const std::vector<std::pair<std::string, std::string>> casi = {
      {"  Più tardi!  ", "piu_tardi"}, {"$label1", "label1"}, {"!!!", "etichetta"}, {"", "etichetta"},
      {"Lavoro", "lavoro_3"},          {"Ça va", "ca_va"},    {"A.b-C 9", "a.b-c_9"}, {"日本", "etichetta"},
  };
  for (const auto& [nome, chiave] : casi) EXPECT_EQ(VelEtichettario::NuovaChiave(nome, def), chiave) << nome;
  EXPECT_EQ(VelEtichettario::Nome(def[0]), "Importante");
  EXPECT_EQ(VelEtichettario::Nome({"mia", "", "#000000"}), "mia");
  EXPECT_EQ(VelEtichettario::DaGmail("importante", def), "$label1");
  EXPECT_EQ(VelEtichettario::DaGmail("LAVORO MIO", def), "lavoro");
  EXPECT_EQ(VelEtichettario::DaGmail("Viaggi", def), "Viaggi");
}

TEST(VelPostaEtichette, InvertiTogliEOvunque) {
  Banco b;
  const int32_t a = b.Salva(b.inbox, 1, WMailFlags::Nessuno, {"$label4"}), c = b.Salva(b.inbox, 0),
                d = b.Salva(b.inbox, 3, WMailFlags::Nessuno, {"$Label4", "altra"});
  b.posta->InvertiEtichetta({a, c, d}, "$label4", "Da fare");
  EXPECT_EQ(b.Record(c).Etichette, std::vector<std::string>{"$label4"});
  EXPECT_TRUE(b.Azioni().empty());  // the only one that changed has no UID
  EXPECT_EQ(b.posta->DaAnnullare(), "Etichetta «Da fare» messa a una mail");
  b.posta->InvertiEtichetta({a, c, d}, "$label4", "Da fare");
  EXPECT_EQ(b.posta->DaAnnullare(), "Etichetta «Da fare» tolta da 3 mail");
  EXPECT_EQ(b.posta->EtichetteSenzaDefinizione(VelEtichettario::Predefinite()), std::vector<std::string>{"altra"});
  EXPECT_EQ(b.posta->TogliEtichettaOvunque("ALTRA"), 1);
  EXPECT_TRUE(b.Record(d).Etichette.empty());
  b.posta->Etichetta({a}, "viaggi", true, "Viaggi");
  b.posta->TogliEtichette({a});
  EXPECT_EQ(b.posta->DaAnnullare(), "Etichette tolte da una mail");
}

// Another writer changes a message's labels between the read and the write of a label command or a
// rule (a pass, another window): what it put on or took off stays, the command's own change is made
// and queued, and the message is marked as being changed while it is written.
TEST(VelPostaEtichette, UnaEtichettaCambiataAltroveNelFrattempoResta) {
  using Etichette = std::vector<std::string>;
  struct Caso {
    const char* nome;
    std::function<void(Banco&, int32_t)> comando;
    Etichette attese;  // after the other writer took "vecchia" off and put "altrove" on
    std::vector<std::pair<WMailTipoAzione, std::string>> azioni;
  };
  const Caso casi[] = {
      {"messa",
       [](Banco& b, int32_t id) { b.posta->Etichetta({id}, "$label2", true, "Lavoro"); },
       {"$label4", "altrove", "$label2"},
       {{WMailTipoAzione::AggiungiEtichetta, "$label2"}}},
      {"tolta",
       [](Banco& b, int32_t id) { b.posta->Etichetta({id}, "$label4", false, "Da fare"); },
       {"altrove"},
       {{WMailTipoAzione::TogliEtichetta, "$label4"}}},
      {"tutte tolte",
       [](Banco& b, int32_t id) { b.posta->TogliEtichette({id}); },
       {"altrove"},
       {{WMailTipoAzione::TogliEtichetta, "$label4"}}},
      {"tolta ovunque",
       [](Banco& b, int32_t) { EXPECT_EQ(b.posta->TogliEtichettaOvunque("$LABEL4"), 1); },
       {"altrove"},
       {{WMailTipoAzione::TogliEtichetta, "$label4"}}},
      {"regola",
       [](Banco& b, int32_t id) {
         VelRegola r;
         r.Nome = "prova";
         r.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "prova"}};
         r.Azioni = {{VelAzioneRegola::Etichetta, "$label2"}};
         EXPECT_EQ(b.posta->ApplicaRegole({id}, {r}), 1);
       },
       {"$label4", "altrove", "$label2"},
       {{WMailTipoAzione::AggiungiEtichetta, "$label2"}}},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    Banco b;
    const int32_t id = b.Salva(b.inbox, 31, WMailFlags::Nessuno, {"$label4", "vecchia"});
    bool fatto = false;
    std::set<int32_t> inCambio;
    b.posta->Archivio().PrimaDiImpostare = [&](int32_t i) {
      if (i != id || std::exchange(fatto, true)) return;
      inCambio = b.posta->Archivio().Azioni().InCorso();
      auto e = b.Record(id).Etichette;
      std::erase(e, std::string("vecchia"));
      e.push_back("altrove");
      b.posta->Archivio().ImpostaEtichette(id, e);
    };
    caso.comando(b, id);
    b.posta->Archivio().PrimaDiImpostare = nullptr;
    EXPECT_TRUE(fatto);
    EXPECT_TRUE(inCambio.contains(id));
    EXPECT_TRUE(WMailStore::UgualiEtichette(b.Record(id).Etichette, caso.attese))
        << ::testing::PrintToString(b.Record(id).Etichette);
    std::vector<WMailAzione> attese;
    for (const auto& [tipo, chiave] : caso.azioni)
      attese.push_back(Az(tipo, b.inbox, 31, WMailFlags::Nessuno, chiave, id));
    EXPECT_EQ(b.Azioni(), attese);
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged input

TEST(VelPostaModifiche, LogAzioniDanneggiatoEEtichetteConControlli) {
  Banco b;
  const int32_t id = b.Salva(b.inbox, 7);
  velprova::RegistroCatturato log;
  b.posta->CambiaFlag({id}, WMailFlags::Letto, true, std::nullopt);
  const auto file = b.posta->Archivio().Radice() / ".wmail" / "azioni.log";
  {
    std::string testo = veltest::LeggiFile(file);
    veltest::ScriviFile(file, "spazzatura\tsenza\tsenso\n\x01\x02\n" + testo + "Sposta\tio\tnon-un-numero\t0\t\t1\nTogliFl");
  }
  // As after a crash: the next start finds the damage.
  b.posta.reset();
  b.posta = b.profilo.Apri();
  // The valid action is still read; a move and its undo rewrite the log and drop the damage.
  EXPECT_EQ(b.Azioni().size(), 1u);
  EXPECT_EQ(b.posta->Sposta({id}, b.lavoro), 1);
  EXPECT_EQ(b.posta->AnnullaAsync({}), "Mail spostata");
  EXPECT_EQ(b.Azioni(), std::vector<WMailAzione>{Az(WMailTipoAzione::AggiungiFlag, b.inbox, 7, WMailFlags::Letto, std::nullopt, id)});
  // Labels with control characters are refused with a log line; nothing else changes.
  b.posta->Etichetta({id}, "cattiva\r\netichetta", true, "x");
  b.posta->Etichetta({id}, "   ", true, "x");
  EXPECT_TRUE(b.Record(id).Etichette.empty());
  // Ids without a record are skipped.
  b.posta->CambiaFlag({424242, id}, WMailFlags::Contrassegnato, true, std::nullopt);
  EXPECT_TRUE(HaFlag(b.Record(id).Flag, WMailFlags::Contrassegnato));
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "azioni.log: 4 righe non valide scartate")) << ::testing::PrintToString(righe);
  EXPECT_TRUE(velprova::Contiene(righe, "etichetta non valida ignorata: \"cattiva\\r\\netichetta\""));
}

// The child of `UccisoDuranteUnCambio`: on the profile in VELMODIFICHE_PROFILO, marks the messages
// listed in its file "ids" read, says so with the file "cambiati", and then marks them unread and
// read again without end.
TEST(DISABLED_VelPostaModificheFiglio, CambiaSenzaFine) {
  const char* cartella = std::getenv("VELMODIFICHE_PROFILO");
  if (!cartella) GTEST_SKIP() << "run only by UccisoDuranteUnCambio";
  const std::filesystem::path dir = cartella;
  std::vector<int32_t> ids;
  {
    std::istringstream in(veltest::LeggiFile(dir / "ids"));
    for (int32_t id; in >> id;) ids.push_back(id);
  }
  velpostaprova::SegretiProva segreti;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  posta.CambiaFlag(ids, WMailFlags::Letto, true, std::nullopt);
  veltest::ScriviFile(dir / "cambiati", "v");  // some actions are in the log: now the kill may come
  for (;;) {
    posta.CambiaFlag(ids, WMailFlags::Letto, false, std::nullopt);
    posta.CambiaFlag(ids, WMailFlags::Letto, true, std::nullopt);
  }
}

// Killed at any moment of a long change: every queued action matches a change already in the
// archive (the archive is written first), and the log reads back whole.
TEST(VelPostaModifiche, UccisoDuranteUnCambio) {
  velpostaprova::Profilo p;
  std::vector<int32_t> ids;
  std::string inbox;
  {
    auto posta = p.Apri();
    ASSERT_EQ(posta->ImportaAccount({velpostaprova::NuovoAccount(kIo)}), 1);
    inbox = posta->Archivio().Cartella(kIo, {"INBOX"});
    for (int i = 0; i < 400; ++i)
      ids.push_back(posta->Archivio().Salva(kIo, {"INBOX"}, "Subject: x\r\n\r\ny\r\n", 100 + i, WMailFlags::Nessuno, false).Id);
  }
  {
    std::string elenco;
    for (int32_t id : ids) elenco += std::to_string(id) + "\n";
    veltest::ScriviFile(p.dir / "ids", elenco);
  }
  size_t viste = 0;
  const auto segnale = p.dir / "cambiati";
  for (int giro = 0; giro < 3; ++giro) {
    auto figlio = velpeer::QuestoProgramma("DISABLED_VelPostaModificheFiglio.CambiaSenzaFine",
                                           {{"VELMODIFICHE_PROFILO", p.dir.Percorso().string()}}, p.dir / "figlio.log");
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(segnale) || !figlio->Vivo(); },
                                           std::chrono::minutes(5)));
    ASSERT_TRUE(std::filesystem::exists(segnale)) << veltest::LeggiFile(p.dir / "figlio.log");
    usleep(static_cast<useconds_t>(giro * 40000));
    kill(figlio->Pid(), SIGKILL);
    ASSERT_TRUE(figlio->Attendi(std::chrono::minutes(2)));
    std::filesystem::remove(segnale);
    auto posta = p.Apri();
    auto azioni = posta->Archivio().Azioni().Tutte();
    viste += azioni.size();
    // The last action of each message names the state its record has now, except for the
    // messages of the block whose records were written just before the kill and whose actions
    // were not yet.
    std::map<int32_t, WMailAzione> ultima;
    for (const auto& a : azioni) ultima[a.Id] = a;
    int diverse = 0;
    for (const auto& [id, a] : ultima) {
      auto r = posta->Archivio().Tabella().Trova(id);
      ASSERT_TRUE(r);
      if (HaFlag(r->Flag, WMailFlags::Letto) != (a.Tipo == WMailTipoAzione::AggiungiFlag)) ++diverse;
    }
    EXPECT_LE(diverse, static_cast<int>(VelCodaAzioni::Blocco));
    posta->Archivio().Azioni().Completate(azioni);
  }
  EXPECT_GT(viste, 0u);
}

}  // namespace velpostamodifiche_test
