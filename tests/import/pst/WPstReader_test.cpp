/*
 * Runs WPstReader over archives that pstscrittore writes to a temporary directory, from a full
 * tree in both file formats to deliberately damaged ones. Aperto does the setup that most tests
 * share: write, open, read the folder tree. A test then finds a folder by name, gets message ids
 * from Messaggi and passes them to Messaggio. Errors are expected to stay local: a bad row,
 * attachment or table is left out, and a message with a missing block throws while its neighbours
 * are still read.
 */
#include "import/pst/WPstReader.h"

#include <gtest/gtest.h>

#include "tests/import/pst/PstFixture.h"
#include "tests/support/VelTest.h"

namespace wpstreader_test {

using pstscrittore::Byte;

// The member order matters: destruction runs backwards, so the tree and the reader, which holds
// the file, go before the directory.
struct Aperto {
  veltest::CartellaTemporanea Dir;
  std::unique_ptr<WPstReader> R;
  std::unique_ptr<WPstCartella> Radice;
  Aperto(const std::vector<pstscrittore::Cartella>& cartelle, const pstscrittore::Opzioni& o) {
    pstscrittore::Salva(Dir / "a.pst", pstscrittore::Scrivi(cartelle, o));
    R = std::make_unique<WPstReader>(std::make_unique<WPstFile>(Dir / "a.pst"));
    Radice = R->Cartelle();
  }
  // Gives the first folder with that name in the order of Tutte, or null. The pointer belongs to
  // Radice and is valid no longer than this object.
  const WPstCartella* Trova(const std::string& nome) const {
    for (const WPstCartella* c : Radice->Tutte())
      if (c->Nome == nome) return c;
    return nullptr;
  }
};

// The root has an empty path and so gives an empty string, not a slash.
std::string Percorso(const WPstCartella& c) {
  std::string s;
  for (const auto& p : c.Percorso()) s += "/" + p;
  return s;
}

TEST(WPstReader, CartelleEMessaggiInOgniFormatoECodifica) {
  for (bool uni : {true, false}) {
    for (int codifica : {0, 1, 2}) {
      SCOPED_TRACE(std::string(uni ? "unicode " : "ansi ") + std::to_string(codifica));
      pstscrittore::Opzioni o;
      o.Unicode = uni;
      o.Codifica = codifica;
      Aperto a(pstfixture::Archivio(), o);
      std::vector<std::string> percorsi;
      for (const WPstCartella* c : a.Radice->Tutte()) percorsi.push_back(Percorso(*c));
      // Tutte lists a folder before its children and a whole branch before the next sibling, hence
      // Lavoro ahead of Posta inviata.
      EXPECT_EQ(percorsi, (std::vector<std::string>{"", "/Top of Personal Folders", "/Top of Personal Folders/Posta in arrivo",
                                                    "/Top of Personal Folders/Posta in arrivo/Lavoro",
                                                    "/Top of Personal Folders/Posta inviata", "/Search Root"}));
      const WPstCartella* utente = a.R->CartellaUtente(*a.Radice);
      EXPECT_EQ(utente->Nid, pstscrittore::kNidTop);
      const WPstCartella* in = a.Trova("Posta in arrivo");
      ASSERT_TRUE(in);
      EXPECT_EQ(in->Conteggio, 2);
      EXPECT_EQ(in->Classe, "IPF.Note");
      const auto ids = a.R->Messaggi(*in);
      ASSERT_EQ(ids.size(), 2u);
      auto m = a.R->Messaggio(ids[0]);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Stringa(0x0037), "Saluti da Roma");
      EXPECT_EQ(m->Stringa(0x0C1A), "Mario Rossi");
      EXPECT_EQ(m->Stringa(0x001A), "IPM.Note");
      EXPECT_EQ(m->Intero(0x0E07), 1);
      ASSERT_TRUE(m->Data(0x0E06));
      EXPECT_EQ(m->Data(0x0E06)->Ticks, WTempo::Ticks({2022, 6, 18, 4, 26, 40, 0}));
      ASSERT_EQ(m->Destinatari.size(), 2u);
      EXPECT_EQ(*m->Destinatari[1].at(0x3001).Se<std::string>(), "Carlo Verdi");
      EXPECT_EQ(*m->Destinatari[1].at(0x0C15).Se<int32_t>(), 2);
      ASSERT_EQ(m->Allegati.size(), 2u);
      EXPECT_EQ(m->Allegati[0].Nome(), "nota.txt");
      EXPECT_EQ(m->Allegati[0].Dati, (Byte{'a', 'b', 'c', '\n'}));
      EXPECT_FALSE(m->Allegati[0].Messaggio);
      ASSERT_TRUE(m->Allegati[1].Messaggio);
      EXPECT_FALSE(m->Allegati[1].Dati);
      const WPstMessaggio& e = *m->Allegati[1].Messaggio;
      EXPECT_EQ(e.Stringa(0x0037), "Inoltrato");
      ASSERT_EQ(e.Allegati.size(), 1u);
      EXPECT_EQ(e.Allegati[0].Dati, Byte(5000, 0x5A));
      // At 20,000 characters the body does not fit one 8 KiB block even at one byte each, so it
      // must be joined from several.
      auto lungo = a.R->Messaggio(ids[1]);
      EXPECT_EQ(lungo->Stringa(0x1000), std::string(20000, 'x'));
      // An id that no node has gives null, not an exception.
      EXPECT_FALSE(a.R->Messaggio(0x7FFFFFE4));
      EXPECT_TRUE(a.R->Messaggi(*a.Trova("Posta inviata")).empty());
    }
  }
}

TEST(WPstReader, CodePage1251NeiFileAnsi) {
  const std::string oggetto = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
  const std::string nome = "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0";                      // Анна
  // In an ANSI file the strings are 8-bit text and come out right only if code page 1251 is
  // applied to the message, its recipient and its attachment alike; the Unicode file must give the
  // same text.
  for (bool uni : {false, true}) {
    pstscrittore::Cartella c("Posta");
    pstscrittore::Messaggio m = pstfixture::Msg(oggetto, nome);
    m.CodePage = 1251;
    m.Destinatari = {{nome, "anna@example.org", 1}};
    m.Allegati.push_back({nome + ".txt", Byte{'x'}});
    c.Messaggi.push_back(m);
    pstscrittore::Opzioni o;
    o.Unicode = uni;
    Aperto a({c}, o);
    auto msg = a.R->Messaggio(a.R->Messaggi(*a.Trova("Posta"))[0]);
    EXPECT_EQ(msg->Stringa(0x0037), oggetto);
    EXPECT_EQ(msg->Stringa(0x0C1A), nome);
    EXPECT_EQ(*msg->Destinatari[0].at(0x3001).Se<std::string>(), nome);
    EXPECT_EQ(msg->Allegati[0].Nome(), nome + ".txt");
  }
}

TEST(WPstReader, RigheSaltateEAllegatiMancanti) {
  pstscrittore::Cartella c("Posta");
  pstscrittore::Messaggio m = pstfixture::Msg("Con allegati", "Mario");
  m.Allegati.push_back({"uno.txt", Byte{'1'}});
  pstscrittore::Allegato perso("perso.txt", Byte{'2'});
  // The message still lists this attachment, but its subnode is not there. The reader must skip it
  // and go on to the third.
  perso.SenzaSottonodo = true;
  m.Allegati.push_back(perso);
  m.Allegati.push_back({"tre.txt", Byte{'3'}});
  c.Messaggi.push_back(m);
  pstscrittore::Opzioni o;
  o.RigaCercaCartella = true;
  o.ChiaveArchivio = {1, 2};  // an IPM subtree entry id shorter than 24 bytes
  Aperto a({c}, o);
  // The search folder row of the root is skipped, and the user folder falls back to the root.
  for (const WPstCartella* f : a.Radice->Tutte()) EXPECT_NE(f->Nid & 0x1F, 0x03u);
  EXPECT_EQ(a.R->CartellaUtente(*a.Radice), a.Radice.get());
  auto msg = a.R->Messaggio(a.R->Messaggi(*a.Trova("Posta"))[0]);
  ASSERT_EQ(msg->Allegati.size(), 2u);
  EXPECT_EQ(msg->Allegati[0].Nome(), "uno.txt");
  EXPECT_EQ(msg->Allegati[1].Nome(), "tre.txt");
}

TEST(WPstReader, IncorporatiOltreOttoLivelliNonLetti) {
  // Built from the inside out: level 10 first, then 9 down to 1, each wrapped around the one
  // before, and m as level 0. That gives ten embeddings, two more than the reader follows.
  auto interno = std::make_shared<pstscrittore::Messaggio>(pstfixture::Msg("livello 10", "x"));
  for (int i = 9; i >= 1; --i) {
    auto su = std::make_shared<pstscrittore::Messaggio>(pstfixture::Msg("livello " + std::to_string(i), "x"));
    su->Allegati.push_back({"dentro", {}, interno});
    interno = su;
  }
  pstscrittore::Cartella c("Posta");
  pstscrittore::Messaggio m = pstfixture::Msg("livello 0", "x");
  m.Allegati.push_back({"dentro", {}, interno});
  c.Messaggi.push_back(m);
  Aperto a({c}, {});
  auto msg = a.R->Messaggio(a.R->Messaggi(*a.Trova("Posta"))[0]);
  const WPstMessaggio* p = msg.get();
  int livello = 0;
  // Levels 0 to 7 each yield an embedded message. At level 8 the attachment is listed but holds
  // neither message nor bytes, so p becomes null and livello ends at 9, the number of messages
  // reached.
  while (p && !p->Allegati.empty()) {
    EXPECT_EQ(p->Stringa(0x0037), "livello " + std::to_string(livello));
    const WPstAllegato& al = p->Allegati[0];
    if (livello < 8) {
      EXPECT_TRUE(al.Messaggio) << livello;
    } else {
      EXPECT_FALSE(al.Messaggio);
      EXPECT_FALSE(al.Dati);
    }
    p = al.Messaggio.get();
    ++livello;
  }
  EXPECT_EQ(livello, 9);
}

TEST(WPstReader, ProprietaConNomeEChiaveDellArchivio) {
  pstscrittore::Opzioni o;
  // Ids are expected from 0x8000 in list order, so the third entry becomes 0x8002. The first GUID
  // comes twice with different numbers, so a lookup must match both GUID and number.
  o.Nomi = {{"00062004-0000-0000-C000-000000000046", 0x8083},
            {"00020328-0000-0000-C000-000000000046", 0x0001},
            {"00062004-0000-0000-C000-000000000046", 0x8084},
            {"00062008-0000-0000-C000-000000000046", 0x8580}};
  o.NomeArchivio = "archive";
  Aperto a(pstfixture::Archivio(), o);
  const auto indirizzo = *WPstGuid::DaTesto("00062004-0000-0000-C000-000000000046");
  EXPECT_EQ(indirizzo.Testo(), "00062004-0000-0000-C000-000000000046");
  EXPECT_EQ(a.R->IdConNome(indirizzo, 0x8083), uint16_t(0x8000));
  EXPECT_EQ(a.R->IdConNome(*WPstGuid::DaTesto("00020328-0000-0000-C000-000000000046"), 1), uint16_t(0x8001));
  EXPECT_EQ(a.R->IdConNome(indirizzo, 0x8084), uint16_t(0x8002));
  EXPECT_EQ(a.R->IdConNome(*WPstGuid::DaTesto("00062008-0000-0000-C000-000000000046"), 0x8580), uint16_t(0x8003));
  EXPECT_FALSE(a.R->IdConNome(indirizzo, 0x8085));
  // Two stores with the same file name but different record keys are told apart.
  const Byte chiave = a.R->ChiaveArchivio();
  EXPECT_EQ(chiave.size(), 16u);
  pstscrittore::Opzioni altro;
  altro.NomeArchivio = "altro";
  Aperto b(pstfixture::Archivio(), altro);
  EXPECT_NE(b.R->ChiaveArchivio(), chiave);
}

TEST(WPstReader, ValoriCheCondividonoUnSottonodoNonMoltiplicanoLaMemoria) {
  // Three hundred properties all naming one subnode of 1 MiB: a 1 MiB file that would otherwise
  // make the property map hold 300 MiB.
  pstscrittore::Messaggio m = pstfixture::Msg("Condiviso", "Mario");
  // This property brings the 1 MiB of data; the 299 added below, 0x8101 to 0x822B, reuse its
  // subnode and carry no data of their own.
  m.Extra.push_back({0x8100, 0x0102, Byte(1 << 20, 0x41)});
  for (uint16_t i = 1; i < 300; ++i) {
    pstscrittore::Prop p{uint16_t(0x8100 + i), 0x0102, {}};
    p.RiusaSottonodo = true;
    m.Extra.push_back(p);
  }
  pstscrittore::Cartella c("Posta");
  c.Messaggi.push_back(m);
  Aperto a({c}, {});
  auto msg = a.R->Messaggio(a.R->Messaggi(*a.Trova("Posta"))[0]);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Stringa(0x0037), "Condiviso");
  size_t totale = 0, grandi = 0;
  for (const auto& [id, v] : msg->Proprieta)
    if (auto b = v.Valore.Se<Byte>(); b && b->size() == (1u << 20)) {
      totale += b->size();
      ++grandi;
    }
  EXPECT_GE(grandi, 1u);
  // The allowance is the file's length plus 16 MiB, so a little over 17 MiB here against 300 if
  // each property held a copy. How many copies are kept is left open, but at least one must be.
  EXPECT_LE(totale, a.R->File().Lunghezza() + (size_t(16) << 20));
}

TEST(WPstReader, MessaggioDanneggiatoNonFermaIlGiro) {
  pstscrittore::Cartella c("Posta");
  c.Messaggi = {pstfixture::Msg("primo", "a"), pstfixture::Msg("rotto", "b"), pstfixture::Msg("terzo", "c")};
  c.Messaggi[1].BloccoMancante = true;
  Aperto a({c}, {});
  std::vector<std::string> letti;
  std::vector<std::string> errori;
  for (uint32_t id : a.R->Messaggi(*a.Trova("Posta"))) {
    // The try stands inside the loop so that the failure of one message leaves the following ids
    // to be read. Messaggio throws before push_back runs, so letti gets no entry for it.
    try {
      letti.push_back(a.R->Messaggio(id)->Stringa(0x0037));
    } catch (const WPstException& e) {
      errori.push_back(e.Messaggio());
    }
  }
  EXPECT_EQ(letti, (std::vector<std::string>{"primo", "terzo"}));
  EXPECT_EQ(errori, (std::vector<std::string>{"blocco 7FFFFFF0 non trovato: file danneggiato"}));
}

TEST(WPstReader, ColonneSovrappostePortanoAlLimiteLaTabella) {
  pstscrittore::Cartella c("Posta");
  pstscrittore::Messaggio m = pstfixture::Msg("molti destinatari", "a");
  for (int i = 0; i < 3000; ++i) m.Destinatari.push_back({"D", "d@example.org", 1});
  // The same 3,000 recipients, now with 240 overlapping columns, make 720,000 cells. The plain
  // message shows that the number of rows alone is not what gets the table refused.
  pstscrittore::Messaggio ostile = m;
  ostile.ColonneSovrapposte = 240;
  c.Messaggi = {m, ostile};
  Aperto a({c}, {});
  const auto ids = a.R->Messaggi(*a.Trova("Posta"));
  EXPECT_EQ(a.R->Messaggio(ids[0])->Destinatari.size(), 3000u);
  // 3,000 rows of 240 overlapping cells each: refused as a whole, the message itself still read.
  auto m2 = a.R->Messaggio(ids[1]);
  EXPECT_EQ(m2->Stringa(0x0037), "molti destinatari");
  EXPECT_TRUE(m2->Destinatari.empty());
}

TEST(WPstReader, RadiceIlleggibileEFileChiuso) {
  veltest::CartellaTemporanea dir;
  pstscrittore::Salva(dir / "a.pst", pstscrittore::Scrivi(pstfixture::Archivio(), {}));
  WPstReader r(std::make_unique<WPstFile>(dir / "a.pst"));
  auto radice = r.Cartelle();
  // First child of the first child: Posta in arrivo under Top of Personal Folders.
  const auto ids = r.Messaggi(*radice->Figli[0]->Figli[0]);
  ASSERT_FALSE(ids.empty());
  // The tree and the ids are held by the test and outlive the closing; what fails is further
  // reading. Messaggio names the closed file, while Cartelle reports the root folder as not found.
  r.Dispose();
  try {
    (void)r.Messaggio(ids[0]);
    ADD_FAILURE();
  } catch (const WPstException& e) {
    EXPECT_EQ(e.Messaggio(), "file di dati già chiuso");
  }
  try {
    (void)r.Cartelle();
    ADD_FAILURE();
  } catch (const WPstException& e) {
    EXPECT_EQ(e.Messaggio(), "cartella radice non trovata: file danneggiato");
  }
}

}  // namespace wpstreader_test
