// The id maps of JMAP and Graph accounts and their files, the alignment of the local folder tree,
// keywords as flags and labels, and the replay of offline actions through a recording executor.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <span>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

namespace velmapparemota_test {

TEST(VelMappaRemota, LetturaDelFile) {
  struct Caso {
    const char* nome;
    std::string file;
    uint64_t prossimo;
    std::vector<std::pair<uint32_t, std::string>> mappature;
  };
  const std::vector<Caso> casi = {
      {"file mancante", "", 1, {}},
      {"solo zero", "0\t\n", 1, {}},
      {"solo sette", "7\t\n", 8, {}},
      {"uid oltre la prima riga", "5\t\n12\tB\n3\tA\n", 13, {{3, "A"}, {12, "B"}}},
      {"righe ignorate",
       "2\t\nsenza tab\n\tinizia con tab\n1a\tX\n-4\tY\n+4\tZ\n 4\tW\n4\tbuono\n",
       5,
       {{4, "buono"}}},
      {"nove e nulla", "0\t\n9\t\n", 10, {}},
      {"ultima riga vince", "0\t\n1\tA\n1\tB\n", 2, {{1, "B"}}},
      {"id con spazi tenuto com'è", "0\t\n6\t id con spazi \n", 7, {{6, " id con spazi "}}},
      {"ultima riga senza a capo", "3\t\n2\tA", 4, {{2, "A"}}},
      {"numero troppo grande", "0\t\n4294967296\tX\n", 1, {}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea d;
    const auto f = d.Percorso() / "graph-a.uid";
    if (!c.file.empty()) veltest::ScriviFile(f, c.file);
    VelMappaRemota m(f);
    EXPECT_EQ(m.Prossimo(), c.prossimo);
    EXPECT_EQ(m.Dimensione(), c.mappature.size());
    for (const auto& [uid, id] : c.mappature) {
      EXPECT_EQ(m.Id(uid), id);
      EXPECT_EQ(m.Uid(id), uid);
    }
    EXPECT_FALSE(m.Cambiata());
  }
}

TEST(VelMappaRemota, OperazioniEFile) {
  veltest::CartellaTemporanea d;
  const auto f = d.Percorso() / ".wmail" / "jmap-a.uid";
  {
    VelMappaRemota m(f);
    EXPECT_EQ(m.Nuovo("A"), 1u);
    EXPECT_EQ(m.Nuovo("B"), 2u);
    EXPECT_EQ(m.Nuovo("C"), 3u);
    m.Salva();
    // Exactly the documented form: the highest uid and a tab, then "uid TAB id" lines.
    EXPECT_EQ(veltest::LeggiFile(f), "3\t\n1\tA\n2\tB\n3\tC\n");
    // A known id: same uid, nothing changed, nothing written.
    EXPECT_EQ(m.Nuovo("B"), 2u);
    EXPECT_FALSE(m.Cambiata());
    std::filesystem::remove(f);
    m.Salva();
    EXPECT_FALSE(std::filesystem::exists(f));
    // Rebinding uid 3 from C to D.
    m.Imposta(3, "D");
    EXPECT_EQ(m.Uid("C"), std::nullopt);
    EXPECT_EQ(m.Uid("D"), 3u);
    EXPECT_EQ(m.Id(3), "D");
    EXPECT_EQ(m.Id(0), std::nullopt);
    // Removing the highest uid does not lower the counter.
    m.Togli(3);
    m.Togli(99);
    EXPECT_EQ(m.Nuovo("E"), 4u);
    m.Togli(4);
    m.Salva();
    EXPECT_EQ(veltest::LeggiFile(f), "4\t\n1\tA\n2\tB\n");
  }
  VelMappaRemota dopo(f);
  EXPECT_EQ(dopo.Nuovo("F"), 5u);
  // Ids the file could not hold are refused instead of breaking its lines.
  for (const char* cattivo : {"", "a\tb", "a\nb", "a\rb"}) EXPECT_THROW(dopo.Nuovo(cattivo), WDatiNonValidi);
  // Imposta of an id already bound elsewhere keeps the two tables each other's inverse.
  dopo.Imposta(1, "B");
  EXPECT_EQ(dopo.Id(2), std::nullopt);
  EXPECT_EQ(dopo.Uid("A"), std::nullopt);
  EXPECT_EQ(dopo.Uid("B"), 1u);
}

TEST(VelCartelleRemote, FileERinomina) {
  veltest::CartellaTemporanea d;
  const auto f = d.Percorso() / "graph-a.cartelle";
  veltest::ScriviFile(f,
                      "i1\tA/Lavoro\tL1\n"
                      "i2\tA/Lavoro/2024\t\n"
                      "i3\tA/Lavori\n"
                      "\tA/Vuoto\tL\n"
                      "solo\n"
                      "i4\tA/Vecchia\tX\n"
                      "i4\tA/Nuova\t\n");
  VelCartelleRemote c(f);
  ASSERT_EQ(c.Ids(), (std::vector<std::string>{"i1", "i2", "i3", "i4"}));
  EXPECT_EQ(c.Link("i1"), "L1");
  EXPECT_EQ(c.Link("i2"), std::nullopt);
  EXPECT_EQ(c.Link("i3"), std::nullopt);
  EXPECT_EQ(c.Link("ignoto"), std::nullopt);
  EXPECT_EQ(c.Trova("i4")->Percorso, "A/Nuova");
  EXPECT_EQ(c.IdDi("A/Lavori"), "i3");
  EXPECT_EQ(c.IdDi("A/Vuoto"), std::nullopt);
  c.Rinomina("A/Lavoro", "A/Ufficio");
  EXPECT_EQ(c.Trova("i1")->Percorso, "A/Ufficio");
  EXPECT_EQ(c.Trova("i2")->Percorso, "A/Ufficio/2024");
  EXPECT_EQ(c.Trova("i3")->Percorso, "A/Lavori");
  EXPECT_EQ(c.Link("i1"), "L1");
  c.Togli("i3");
  c.Salva();
  // Three fields each, the third tab written also without a link.
  EXPECT_EQ(veltest::LeggiFile(f), "i1\tA/Ufficio\tL1\ni2\tA/Ufficio/2024\t\ni4\tA/Nuova\t\n");
}

TEST(VelPostaRemotoMappe, ParoleChiave) {
  struct Caso {
    std::vector<std::string> parole;
    std::vector<std::string> etichette;
    WMailFlags flag;
  };
  const std::vector<Caso> casi = {
      {{"$Seen", "$FLAGGED"}, {}, WMailFlags::Letto | WMailFlags::Contrassegnato},
      {{"$answered", "$forwarded", "$draft"}, {}, WMailFlags::Risposto | WMailFlags::Inoltrato | WMailFlags::Bozza},
      {{"$junk", "Lavoro", "$seen", "casa"}, {"Lavoro", "casa"}, WMailFlags::Letto},
      {{}, {}, WMailFlags::Nessuno},
  };
  for (const auto& c : casi) {
    auto [etichette, flag] = VelPosta::DaParoleChiave(c.parole);
    EXPECT_EQ(etichette, c.etichette);
    EXPECT_EQ(flag, c.flag);
  }
  EXPECT_EQ(VelPosta::UsoJmap("inbox"), "\\Inbox");
  EXPECT_EQ(VelPosta::UsoJmap("Inbox"), std::nullopt);
  EXPECT_EQ(VelPosta::UsoGraph("sentitems"), "\\Sent");
  EXPECT_EQ(VelPosta::UsoGraph("junkemail"), "\\Junk");
  EXPECT_EQ(VelPosta::UsoGraph(std::nullopt), std::nullopt);
}

TEST(VelPostaRemotoMappe, Livelli) {
  std::map<std::string, VelCartellaRemota> perId;
  perId["r"] = {"r", "Posta in arrivo", std::nullopt, "\\Inbox"};
  perId["a"] = {"a", "Progetti", "r", std::nullopt};
  perId["b"] = {"b", "2024", "a", std::nullopt};
  perId["c"] = {"c", "Orfana", "non-elencata", std::nullopt};
  EXPECT_EQ(VelPosta::Livelli(perId["b"], perId), (std::vector<std::string>{"INBOX", "Progetti", "2024"}));
  EXPECT_EQ(VelPosta::Livelli(perId["c"], perId), (std::vector<std::string>{"Orfana"}));
  // A cycle stops after 50 names.
  perId["x"] = {"x", "X", "y", std::nullopt};
  perId["y"] = {"y", "Y", "x", std::nullopt};
  EXPECT_EQ(VelPosta::Livelli(perId["x"], perId).size(), 50u);
}

class VelPostaAllinea : public ::testing::Test {
 protected:
  VelPostaAllinea() {
    posta_ = profilo_.Apri();
    account_ = velpostaprova::NuovoAccount("remoto@esempio.test", "graph.esempio.test");
    account_.Protocollo = VelProtocollo::Graph;
    account_.Id = "g1";
  }
  WMailStore& Store() { return posta_->Archivio(); }
  std::string Radice() const { return WFolderName::ToFs(account_.Indirizzo); }

  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
};

TEST_F(VelPostaAllinea, RinominaRicostruisceSparitaTolta) {
  VelCartelleRemote c = posta_->Cartelle(account_);
  std::vector<VelCartellaRemota> remote = {
      {"inbox-id", "Posta in arrivo", "radice", "\\Inbox"},
      {"lav", "Lavoro", "radice", std::nullopt},
      {"sotto", "Clienti", "inbox-id", std::nullopt},
      {"via", "Vecchia", std::nullopt, std::nullopt},
  };
  auto a = posta_->AllineaCartelle(account_, remote, c);
  const std::string r = Radice();
  ASSERT_EQ(a.size(), 4u);
  // Inbox tree first, then paths in order; an unlisted parent puts the folder under the root.
  EXPECT_EQ(a[0].Relativo, r + "/INBOX");
  EXPECT_EQ(a[1].Relativo, r + "/INBOX/Clienti");
  EXPECT_EQ(a[2].Relativo, r + "/Lavoro");
  EXPECT_EQ(a[3].Relativo, r + "/Vecchia");
  EXPECT_EQ(a[1].Livelli, (std::vector<std::string>{"INBOX", "Clienti"}));
  EXPECT_EQ(WImapSync::InfoCartella(Store().PercorsoAssoluto(r + "/INBOX")).Uso, "\\Inbox");
  c.Imposta("lav", r + "/Lavoro", "delta-lavoro");
  Store().Salva(account_.Indirizzo, {"Lavoro"}, "Subject: a\r\n\r\nx\r\n", 1, WMailFlags::Nessuno, true);
  Store().Salva(account_.Indirizzo, {"Vecchia"}, "Subject: b\r\n\r\ny\r\n", 2, WMailFlags::Nessuno, true);
  c.Salva();

  // Same listing again: nothing moves, the delta link stays.
  VelCartelleRemote c2 = posta_->Cartelle(account_);
  (void)posta_->AllineaCartelle(account_, remote, c2);
  EXPECT_EQ(c2.Link("lav"), "delta-lavoro");
  EXPECT_EQ(Store().Tabella().Tutti().size(), 2u);

  // "Lavoro" renamed to "Ufficio" on the server, "Vecchia" gone.
  remote = {{"inbox-id", "Inbox", "radice", "\\Inbox"}, {"lav", "Ufficio", "radice", std::nullopt}};
  (void)posta_->AllineaCartelle(account_, remote, c2);
  EXPECT_EQ(c2.Trova("lav")->Percorso, r + "/Ufficio");
  EXPECT_EQ(c2.Link("lav"), std::nullopt);
  EXPECT_EQ(c2.Trova("via"), nullptr);
  EXPECT_EQ(c2.Trova("sotto"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Store().PercorsoAssoluto(r + "/Lavoro")));
  EXPECT_FALSE(std::filesystem::exists(Store().PercorsoAssoluto(r + "/Vecchia")));
  EXPECT_FALSE(std::filesystem::exists(Store().PercorsoAssoluto(r + "/INBOX/Clienti")));
  EXPECT_TRUE(Store().Tabella().Tutti().empty());
}

TEST_F(VelPostaAllinea, CartellaRicreataConAltroIdNonPerdeIlPosto) {
  const std::string r = Radice();
  VelCartelleRemote c = posta_->Cartelle(account_);
  (void)posta_->AllineaCartelle(account_, {{"v1", "Progetti", std::nullopt, std::nullopt}}, c);
  Store().Salva(account_.Indirizzo, {"Progetti"}, "Subject: a\r\n\r\nx\r\n", 1, WMailFlags::Nessuno, true);
  // Deleted and made again on the server with the same name: the old id's place is the new one's,
  // so the directory that the new folder occupies is not wiped.
  (void)posta_->AllineaCartelle(account_, {{"v2", "Progetti", std::nullopt, std::nullopt}}, c);
  EXPECT_EQ(c.Ids(), std::vector<std::string>{"v2"});
  EXPECT_TRUE(std::filesystem::is_directory(Store().PercorsoAssoluto(r + "/Progetti")));
}

TEST_F(VelPostaAllinea, AggiornaNotaTieneIFlagLocaliFuoriMaschera) {
  VelCartelleRemote c = posta_->Cartelle(account_);
  auto a = posta_->AllineaCartelle(
      account_, {{"i", "Inbox", std::nullopt, "\\Inbox"}, {"b", "B", std::nullopt, std::nullopt}}, c);
  auto mappa = posta_->Mappa(account_);
  const uint32_t uid = mappa->Nuovo("m1");
  const WMailRecord r = Store().Salva(account_.Indirizzo, {"INBOX"}, "Subject: a\r\n\r\nx\r\n", uid,
                                      WMailFlags::Risposto | WMailFlags::Eliminato | WMailFlags::Letto, true);
  auto perUid = posta_->MailPerUid(account_);
  ASSERT_EQ(perUid.size(), 1u);
  EXPECT_FALSE(posta_->AggiornaNota(*mappa, perUid, "ignoto", a[0].Relativo, WMailFlags::Nessuno,
                                    WMailFlags::Letto, std::nullopt));
  // Graph: read cleared and flagged set, moved to B; answered and deleted stay.
  ASSERT_TRUE(posta_->AggiornaNota(*mappa, perUid, "m1", a[1].Relativo, WMailFlags::Contrassegnato,
                                   WMailFlags::Letto | WMailFlags::Contrassegnato, std::nullopt));
  auto dopo = Store().Tabella().Trova(r.Id);
  ASSERT_TRUE(dopo);
  EXPECT_EQ(dopo->Cartella, a[1].Relativo);
  EXPECT_EQ(dopo->Uid, uid);
  EXPECT_EQ(dopo->Flag, WMailFlags::Risposto | WMailFlags::Eliminato | WMailFlags::Contrassegnato);
  EXPECT_EQ(Store().Leggi(r.Id), "Subject: a\r\n\r\nx\r\n");
  // JMAP: the labels become exactly the server's.
  ASSERT_TRUE(posta_->AggiornaNota(*mappa, perUid, "m1", a[1].Relativo, WMailFlags::Nessuno,
                                   WMailFlags::Letto, std::vector<std::string>{"Lavoro"}));
  EXPECT_EQ(Store().Tabella().Trova(r.Id)->Etichette, std::vector<std::string>{"Lavoro"});
  EXPECT_EQ(perUid.at(uid).Etichette, std::vector<std::string>{"Lavoro"});
}

// What changes here while a pass applies the server's state to a known message stays: a change
// made after the pass read the message (not sent yet) and one made between the pass's read of the
// record and its write, under the server's flags (the star), outside them (the attachment mark) and
// in the labels. The rest of the server's state is applied.
TEST_F(VelPostaAllinea, AggiornaNotaTieneICambiFattiQuiNelFrattempo) {
  struct Caso {
    const char* nome;
    bool durante;  // between the pass's read of the record and its write, else before that read
    std::function<void(VelPosta&, int32_t)> cambia;
    WMailFlags flag;
    std::vector<std::string> etichette;
  };
  const WMailFlags letto = WMailFlags::Letto;
  auto stella = [](VelPosta& p, int32_t id) { p.CambiaFlag({id}, WMailFlags::Contrassegnato, true, std::nullopt); };
  auto allegati = [](VelPosta& p, int32_t id) {
    (void)p.Archivio().CambiaFlagTutti(std::span(&id, 1), WMailFlags::Allegati, true);
  };
  auto etichetta = [](VelPosta& p, int32_t id) { p.Archivio().ImpostaEtichette(id, {"vecchia", "Mia"}); };
  const Caso casi[] = {
      {"stella prima", false, stella, letto | WMailFlags::Contrassegnato, {"Server"}},
      {"stella durante", true, stella, letto | WMailFlags::Contrassegnato, {"Server"}},
      {"allegati durante", true, allegati, letto | WMailFlags::Allegati, {"Server"}},
      {"etichetta prima", false, etichetta, letto, {"vecchia", "Mia"}},
      {"etichetta durante", true, etichetta, letto, {"vecchia", "Mia"}},
  };
  VelCartelleRemote c = posta_->Cartelle(account_);
  auto a = posta_->AllineaCartelle(account_, {{"i", "Inbox", std::nullopt, "\\Inbox"}}, c);
  auto mappa = posta_->Mappa(account_);
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    const std::string id = std::string("m-") + caso.nome;
    const uint32_t uid = mappa->Nuovo(id);
    const WMailRecord r = Store().Salva(account_.Indirizzo, {"INBOX"}, "Subject: a\r\n\r\nx\r\n", uid,
                                        WMailFlags::Nessuno, true, {"vecchia"});
    auto perUid = posta_->MailPerUid(account_);
    bool fatto = false;
    if (caso.durante)
      Store().PrimaDiImpostare = [&](int32_t quale) {
        if (quale != r.Id || std::exchange(fatto, true)) return;
        caso.cambia(*posta_, r.Id);
      };
    else {
      caso.cambia(*posta_, r.Id);
      fatto = true;
    }
    // The server: read, not starred, the label "Server" only.
    ASSERT_TRUE(posta_->AggiornaNota(*mappa, perUid, id, a[0].Relativo, WMailFlags::Letto,
                                     WMailFlags::Letto | WMailFlags::Contrassegnato,
                                     std::vector<std::string>{"Server"}));
    Store().PrimaDiImpostare = nullptr;
    EXPECT_TRUE(fatto);
    const auto dopo = Store().Tabella().Trova(r.Id);
    ASSERT_TRUE(dopo);
    EXPECT_EQ(dopo->Flag, caso.flag);
    EXPECT_EQ(dopo->Etichette, caso.etichette);
    EXPECT_EQ(perUid.at(uid).Flag, caso.flag);
    EXPECT_EQ(perUid.at(uid).Etichette, caso.etichette);
  }
}

TEST_F(VelPostaAllinea, RiparaMappaDopoInterruzione) {
  auto mappa = posta_->Mappa(account_);
  VelCartelleRemote c = posta_->Cartelle(account_);
  (void)posta_->AllineaCartelle(account_, {{"i", "Inbox", std::nullopt, "\\Inbox"}}, c);
  const uint32_t salvato = mappa->Nuovo("salvato");
  mappa->Salva();
  Store().Salva(account_.Indirizzo, {"INBOX"}, "Subject: a\r\n\r\nx\r\n", salvato, WMailFlags::Nessuno, true);
  // A process killed after storing two messages and before saving the map: a fresh engine reads
  // the map as it was saved.
  Store().Salva(account_.Indirizzo, {"INBOX"}, "Subject: b\r\n\r\ny\r\n", 2, WMailFlags::Nessuno, true);
  Store().Salva(account_.Indirizzo, {"INBOX"}, "Subject: c\r\n\r\nz\r\n", 3, WMailFlags::Nessuno, true);
  VelMappaRemota riletta(profilo_.Archivio() / ".wmail" / "graph-g1.uid");
  auto perUid = posta_->MailPerUid(account_);
  EXPECT_EQ(posta_->RiparaMappa(account_, riletta, perUid), 2);
  EXPECT_EQ(Store().Tabella().Tutti().size(), 1u);
  EXPECT_EQ(perUid.size(), 1u);
  // No uid is issued twice: the next one is above the removed ones, also after a restart.
  EXPECT_EQ(riletta.Nuovo("nuovo"), 4u);
  EXPECT_EQ(VelMappaRemota(profilo_.Archivio() / ".wmail" / "graph-g1.uid").Prossimo(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Replay of offline actions

class RemotaRegistrata : public IVelPostaRemota {
 public:
  std::vector<std::string> chiamate;
  // Failure for the n-th call (0-based), by call index.
  std::map<size_t, std::function<void()>> guasti;
  std::map<std::string, std::string> nuoviId;  // message id -> id after a move
  int cartelleCreate = 0;

  std::string Nome() const override { return "Prova"; }
  void Registra(std::string c) {
    const size_t n = chiamate.size();
    chiamate.push_back(std::move(c));
    if (auto g = guasti.find(n); g != guasti.end()) g->second();
  }
  void SegnaAsync(const std::string& id, WMailFlags f, bool m, std::stop_token) override {
    Registra("segna " + id + " " + std::to_string(static_cast<uint32_t>(f)) + (m ? " +" : " -"));
  }
  std::string SpostaAsync(const std::string& id, const std::string& c, std::stop_token) override {
    Registra("sposta " + id + " " + c);
    auto n = nuoviId.find(id);
    return n == nuoviId.end() ? id : n->second;
  }
  void EliminaAsync(const std::string& id, std::stop_token) override { Registra("elimina " + id); }
  void EtichetteAsync(const std::string& id, const std::string& e, bool a, const std::vector<std::string>& v,
                      std::stop_token) override {
    std::string t = "etichetta " + id + " " + e + (a ? " +" : " -");
    for (const auto& x : v) t += " [" + x + "]";
    Registra(t);
  }
  std::string CreaCartellaAsync(const std::optional<std::string>& p, const std::string& n, std::stop_token) override {
    Registra("crea " + p.value_or("-") + " " + n);
    return "nuova" + std::to_string(++cartelleCreate);
  }
  void RinominaCartellaAsync(const std::string& id, const std::string& n, std::stop_token) override {
    Registra("rinomina " + id + " " + n);
  }
  void EliminaCartellaAsync(const std::string& id, std::stop_token) override { Registra("eliminacartella " + id); }
  bool Scartata(const WErrore& e) const override { return dynamic_cast<const WGraphException*>(&e) != nullptr; }
  bool Passeggera(const WErrore&) const override { return false; }
  void ProvaAsync(std::stop_token) override {}
};

class VelPostaAzioniRemote : public VelPostaAllinea {
 protected:
  VelPostaAzioniRemote() {
    cartelle_ = posta_->Cartelle(account_);
    allineate_ = posta_->AllineaCartelle(account_, {{"inbox", "Inbox", std::nullopt, "\\Inbox"}}, cartelle_);
    inbox_ = allineate_[0].Relativo;
    mappa_ = posta_->Mappa(account_);
  }
  WMailAzione Azione(WMailTipoAzione tipo, uint32_t uid, WMailFlags flag = WMailFlags::Nessuno,
                     std::optional<std::string> dest = std::nullopt, int32_t id = 0) {
    WMailAzione a;
    a.Tipo = tipo;
    a.Cartella = inbox_;
    a.Uid = uid;
    a.Flag = flag;
    a.Destinazione = std::move(dest);
    a.Id = id;
    return a;
  }
  int32_t Replay() { return posta_->AzioniRemoteAsync(account_, remota_, *mappa_, cartelle_, {}); }

  VelCartelleRemote cartelle_;
  std::vector<VelCartellaLocale> allineate_;
  std::string inbox_;
  std::shared_ptr<VelMappaRemota> mappa_;
  RemotaRegistrata remota_;
};

TEST_F(VelPostaAzioniRemote, OrdineRifiutiEGuastoCheFerma) {
  const uint32_t u1 = mappa_->Nuovo("m1");
  const uint32_t u2 = mappa_->Nuovo("m2");
  WMailAzione altro = Azione(WMailTipoAzione::Elimina, u1);
  altro.Cartella = "altro@esempio.test/INBOX";
  auto& log = Store().Azioni();
  log.Aggiungi(Azione(WMailTipoAzione::AggiungiFlag, u1, WMailFlags::Letto | WMailFlags::Contrassegnato));
  log.Aggiungi(altro);
  log.Aggiungi(Azione(WMailTipoAzione::TogliFlag, 77, WMailFlags::Letto));  // no remote id: dropped unasked
  log.Aggiungi(Azione(WMailTipoAzione::TogliFlag, u2, WMailFlags::Contrassegnato));
  log.Aggiungi(Azione(WMailTipoAzione::Elimina, u2));
  log.Aggiungi(Azione(WMailTipoAzione::Elimina, u1));
  // The second call is refused for good (dropped), the third fails for now (stops the replay).
  remota_.guasti[1] = [] { throw WGraphException("non trovato", 404); };
  remota_.guasti[2] = [] { throw WErroreIO("linea caduta"); };
  velprova::RegistroCatturato registro;
  EXPECT_THROW(Replay(), WErroreIO);
  EXPECT_EQ(remota_.chiamate, (std::vector<std::string>{"segna m1 5 +", "segna m2 4 -", "elimina m2"}));
  EXPECT_TRUE(velprova::Contiene(registro.Righe(),
                                 "remoto@esempio.test: azione scartata da Prova: TogliFlag (non trovato)"));
  // What failed and what follows stay queued in order, the other account's action untouched.
  auto resto = log.Tutte();
  ASSERT_EQ(resto.size(), 3u);
  EXPECT_EQ(resto[0], altro);
  EXPECT_EQ(resto[1].Uid, u2);
  EXPECT_EQ(resto[1].Tipo, WMailTipoAzione::Elimina);
  EXPECT_EQ(resto[2].Uid, u1);
  // The next attempt goes on from there.
  remota_.guasti.clear();
  remota_.chiamate.clear();
  EXPECT_EQ(Replay(), 2);
  EXPECT_EQ(remota_.chiamate, (std::vector<std::string>{"elimina m2", "elimina m1"}));
  EXPECT_EQ(mappa_->Uid("m1"), std::nullopt);
  EXPECT_EQ(log.Tutte(), std::vector<WMailAzione>{altro});
  // The map was saved by the replay.
  EXPECT_EQ(VelMappaRemota(profilo_.Archivio() / ".wmail" / "graph-g1.uid").Uid("m2"), std::nullopt);
}

TEST_F(VelPostaAzioniRemote, SpostaCreaCartelleMancantiERilega) {
  const uint32_t uid = mappa_->Nuovo("m1");
  // The user's folder "Progetti/Q1 2025" exists locally only; the names kept in the folders are used.
  const std::string q1 = Store().Cartella(account_.Indirizzo, {"Progetti", "Q1: 2025"});
  WMailRecord r = Store().Salva(account_.Indirizzo, {"Progetti", "Q1: 2025"}, "Subject: a\r\n\r\nx\r\n", 0,
                                WMailFlags::Nessuno, true);
  remota_.nuoviId["m1"] = "m1-dopo";
  Store().Azioni().Aggiungi(Azione(WMailTipoAzione::Sposta, uid, WMailFlags::Nessuno, q1, r.Id));
  EXPECT_EQ(Replay(), 1);
  EXPECT_EQ(remota_.chiamate, (std::vector<std::string>{"crea - Progetti", "crea nuova1 Q1: 2025",
                                                        "sposta m1 nuova2"}));
  EXPECT_EQ(cartelle_.IdDi(Radice() + "/Progetti"), "nuova1");
  EXPECT_EQ(cartelle_.IdDi(q1), "nuova2");
  // The uid follows the new id, and the moved local copy gets its uid back.
  EXPECT_EQ(mappa_->Uid("m1-dopo"), uid);
  EXPECT_EQ(mappa_->Uid("m1"), std::nullopt);
  EXPECT_EQ(Store().Tabella().Trova(r.Id)->Uid, uid);
  // Both maps were saved.
  VelCartelleRemote riletta = posta_->Cartelle(account_);
  EXPECT_EQ(riletta.IdDi(q1), "nuova2");
}

TEST_F(VelPostaAzioniRemote, EtichetteConLeEtichetteAttuali) {
  const uint32_t uid = mappa_->Nuovo("m1");
  WMailRecord r = Store().Salva(account_.Indirizzo, {"INBOX"}, "Subject: a\r\n\r\nx\r\n", uid, WMailFlags::Nessuno,
                                true, {"Casa", "Lavoro"});
  Store().Azioni().Aggiungi(Azione(WMailTipoAzione::AggiungiEtichetta, uid, WMailFlags::Nessuno, "Lavoro", r.Id));
  Store().Azioni().Aggiungi(Azione(WMailTipoAzione::TogliEtichetta, uid, WMailFlags::Nessuno, "Viaggi", 9999));
  EXPECT_EQ(Replay(), 2);
  EXPECT_EQ(remota_.chiamate,
            (std::vector<std::string>{"etichetta m1 Lavoro + [Casa] [Lavoro]", "etichetta m1 Viaggi -"}));
}

}  // namespace velmapparemota_test
