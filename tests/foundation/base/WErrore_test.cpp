/*
 * Checks how errors are named, built and passed on in the WErrore family. One table pins the
 * printable name of the listed kinds, another the kind and Italian text chosen for an errno value,
 * and that text is then followed into the exception built from it. The remaining tests check that
 * the concrete type survives where it could get lost: in catch clauses, in nested and copied
 * errors, and when Da turns an arbitrary exception into a WErrore.
 */
#include "foundation/base/WErrore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

class WProvaException : public WErrore {
 public:
  using WErrore::WErrore;
  // The macro gets the printable name and the class; NomeTipo must return this name although the
  // type has no entry of its own in the table below.
  VEL_ERRORE("WProvaException", WProvaException)
};

TEST(WErrore, NomiStampabiliDeiTipi) {
  struct Caso {
    WTipoErrore tipo;
    const char* nome;
  } casi[] = {
      {WTipoErrore::Generico, "WErrore"},          {WTipoErrore::IO, "WErroreIO"},
      {WTipoErrore::AccessoNegato, "WAccessoNegato"}, {WTipoErrore::NonTrovato, "WNonTrovato"},
      {WTipoErrore::DatiNonValidi, "WDatiNonValidi"}, {WTipoErrore::Formato, "WFormatoNonValido"},
      {WTipoErrore::OperazioneNonValida, "WOperazioneNonValida"},
      {WTipoErrore::Argomento, "WArgomentoNonValido"}, {WTipoErrore::FuoriIntervallo, "WFuoriIntervallo"},
      {WTipoErrore::GiaChiuso, "WGiaChiuso"},      {WTipoErrore::Annullato, "WAnnullato"},
      {WTipoErrore::TempoScaduto, "WTempoScaduto"}, {WTipoErrore::Rete, "WErroreRete"},
      {WTipoErrore::Http, "WErroreHttp"},          {WTipoErrore::Aggregato, "WErroreAggregato"},
  };
  for (const auto& c : casi) EXPECT_STREQ(NomeTipoErrore(c.tipo), c.nome);
  EXPECT_STREQ(WProvaException("x").NomeTipo(), "WProvaException");
  EXPECT_STREQ(WTempoScaduto("x").NomeTipo(), "WTempoScaduto");
}

TEST(WErrore, AnnullamentoETempoScadutoSonoDistinti) {
  // Handlers are tried in order, so the WAnnullato one would catch the time-out first if
  // WTempoScaduto derived from it.
  try {
    throw WTempoScaduto("tempo scaduto");
  } catch (const WAnnullato&) {
    FAIL() << "a time-out is not a cancellation";
  } catch (const WTempoScaduto& e) {
    EXPECT_EQ(e.Tipo(), WTipoErrore::TempoScaduto);
  }
  EXPECT_NE(TipoDaErrno(ETIMEDOUT), TipoDaErrno(ECANCELED));
}

TEST(WErrore, ErrnoInTipoETestoItaliano) {
  struct Caso {
    int err;
    WTipoErrore tipo;
    const char* testo;
  } casi[] = {
      {ENOENT, WTipoErrore::NonTrovato, "file o cartella inesistente"},
      {EACCES, WTipoErrore::AccessoNegato, "accesso negato"},
      {ENOSPC, WTipoErrore::IO, "spazio esaurito sul dispositivo"},
      {ETIMEDOUT, WTipoErrore::TempoScaduto, "tempo scaduto"},
      {ECANCELED, WTipoErrore::Annullato, "operazione annullata"},
      {ECONNREFUSED, WTipoErrore::Rete, "connessione rifiutata"},
      {9999, WTipoErrore::IO, "errore di sistema 9999"},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(TipoDaErrno(c.err), c.tipo) << c.err;
    EXPECT_EQ(TestoErrno(c.err), c.testo) << c.err;
    // The caller's context goes before the errno text: ENOENT gives "apertura di x: file o
    // cartella inesistente", while 9999 falls back to a text that shows the number.
    auto e = ErroreDaErrno(c.err, "apertura di x");
    EXPECT_EQ(e->Tipo(), c.tipo);
    EXPECT_EQ(e->Messaggio(), std::string("apertura di x: ") + c.testo);
  }
  EXPECT_THROW(LanciaErrno(ENOENT, "x"), WNonTrovato);
  EXPECT_THROW(LanciaErrno(EIO, "x"), WErroreIO);
}

TEST(WErrore, CatenaInternaConservaIlTipo) {
  auto interno = std::make_shared<WProvaException>("interno");
  WErroreIO esterno("esterno", interno);
  ASSERT_TRUE(esterno.Interno());
  EXPECT_STREQ(esterno.Interno()->NomeTipo(), "WProvaException");
  // Copying through the base class would slice the object; Copia must keep both the concrete type
  // and the inner error.
  auto copia = esterno.Copia();
  EXPECT_STREQ(copia->NomeTipo(), "WErroreIO");
  EXPECT_EQ(copia->Interno()->Messaggio(), "interno");
}

TEST(WErrore, DaQualsiasiEccezione) {
  auto da = [](auto&& lancia) {
    try {
      lancia();
    } catch (...) {
      return WErrore::Da(std::current_exception());
    }
    return std::shared_ptr<const WErrore>();
  };
  EXPECT_EQ(da([] { throw WProvaException("p"); })->NomeTipo(), std::string("WProvaException"));
  EXPECT_EQ(da([] { throw std::system_error(ENOENT, std::generic_category()); })->Tipo(), WTipoErrore::NonTrovato);
  // file_size throws filesystem_error, which derives from system_error, so its code must lead to
  // the same kind as the case above.
  EXPECT_EQ(da([] { (void)std::filesystem::file_size("/nonexistent/velastro"); })->Tipo(), WTipoErrore::NonTrovato);
  EXPECT_EQ(da([] { throw std::runtime_error("boh"); })->Messaggio(), "boh");
  // An int carries no message, so a fixed text stands in for it.
  EXPECT_EQ(da([] { throw 42; })->Messaggio(), "errore sconosciuto");
  EXPECT_EQ(WErrore::Da(nullptr), nullptr);
}

}  // namespace
