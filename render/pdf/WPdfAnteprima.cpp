/*
 * Draws the first page of a PDF as a PNG, either in the calling process (Png) or in a helper
 * process under resource limits (PngIsolato). The isolated path starts an executable whose
 * arguments match ModoAiutante, sends the PDF over a socket pair and closes the sending side. The
 * helper reads to the end of input, calls Png, writes the image to standard output and reports
 * through its exit code. The parent accepts the bytes only after the output has ended, the exit
 * code is zero and the PNG signature is there.
 */
#include "render/pdf/WPdfAnteprima.h"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "render/pdf/WPdfCairo.h"
#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"

namespace wpdf_anteprima {

// The first bounds what the parent collects from the helper, the second what the helper reads from
// the parent.
constexpr size_t kPngMassimo = 256ull * 1024 * 1024;
constexpr size_t kPdfMassimo = 1024ull * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// Tells how this file was built, and PngIsolato takes the helper to be built the same way when it
// chooses the kind of memory limit.
constexpr bool kIndirizzi = true;
#else
constexpr bool kIndirizzi = false;
#endif

// Cairo calls this repeatedly with consecutive pieces of the file; the closure is the vector that
// collects them.
cairo_status_t Scrivi(void* chiusura, const unsigned char* dati, unsigned int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(chiusura);
  out->insert(out->end(), dati, dati + n);
  return CAIRO_STATUS_SUCCESS;
}

// Releases the Cairo objects of one rendering however it ends.
struct Risorse {
  cairo_surface_t* Superficie = nullptr;
  cairo_t* Contesto = nullptr;
  ~Risorse() {
    if (Contesto) cairo_destroy(Contesto);
    if (Superficie) cairo_surface_destroy(Superficie);
  }
};

// A socket may take fewer bytes than offered, so the rest is offered again. A result of 0 counts
// as failure, which keeps the loop from spinning.
bool ScriviTutto(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace wpdf_anteprima

// Fits the page into both maxima with its proportions kept. A 595 x 842 page in 200 x 200 gets the
// smaller scale, 200 / 842 = 0.2375, and becomes 141 x 200; turned by 90 degrees it becomes 200 x
// 141. The box corners may come in either order.
void WPdfAnteprima::Dimensioni(const WPdfLPagina& pagina, int larghezzaMassima, int altezzaMassima,
                               int& larghezza, int& altezza, double& scala) {
  const double pw = std::abs(pagina.Box[2] - pagina.Box[0]), ph = std::abs(pagina.Box[3] - pagina.Box[1]);
  const bool girata = pagina.Rotazione == 90 || pagina.Rotazione == 270;
  const double w = girata ? ph : pw, h = girata ? pw : ph;
  // Written as !(w > 0) so that NaN is refused as well.
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h))
    throw WArgomentoNonValido("dimensioni della pagina non valide");
  scala = std::min(larghezzaMassima / w, altezzaMassima / h);
  auto arrotonda = [](double v) {
    const double r = std::nearbyint(v);  // halves to the even neighbour
    // A very thin page keeps at least one pixel, and NaN also ends here. The upper bound must be
    // tested before the cast, which is undefined for values outside int.
    if (!(r >= 1)) return 1;
    if (r > 1e9) throw WArgomentoNonValido("anteprima troppo grande");
    return static_cast<int>(r);
  };
  larghezza = arrotonda(w * scala);
  altezza = arrotonda(h * scala);
  // Multiplied in 64 bits: two sides of up to 1e9 would overflow int.
  if (static_cast<int64_t>(larghezza) * altezza > kPixelMassimi)
    throw WArgomentoNonValido("anteprima troppo grande");
}

std::vector<uint8_t> WPdfAnteprima::Disegna(WPdfLDocumento& documento, const WPdfLPagina& pagina,
                                           int larghezzaMassima, int altezzaMassima,
                                           std::optional<std::chrono::steady_clock::time_point> scadenza) {
  if (scadenza && std::chrono::steady_clock::now() > *scadenza)
    throw WTempoScaduto("il disegno della pagina ha superato il tempo concesso");
  int w = 0, h = 0;
  double scala = 1;
  Dimensioni(pagina, larghezzaMassima, altezzaMassima, w, h, scala);
  wpdf_anteprima::Risorse r;
  r.Superficie = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Cairo reports failure through an error object, not a null pointer, hence the status test.
  if (cairo_surface_status(r.Superficie) != CAIRO_STATUS_SUCCESS) throw std::bad_alloc();
  r.Contesto = cairo_create(r.Superficie);
  // A new ARGB surface is transparent; without this fill, unpainted parts of the page would stay
  // so in the PNG.
  cairo_set_source_rgb(r.Contesto, 1, 1, 1);
  cairo_paint(r.Contesto);
  {
    // The inner scope ends the drawing objects before the surface is flushed and encoded.
    WPdfCairo tela(r.Contesto, pagina, w, h, scala);
    WPdfLDisegno disegno(documento, tela);
    if (scadenza) disegno.ImpostaScadenza(*scadenza);
    disegno.Pagina(pagina);
  }
  cairo_surface_flush(r.Superficie);
  std::vector<uint8_t> png;
  if (cairo_surface_write_to_png_stream(r.Superficie, wpdf_anteprima::Scrivi, &png) != CAIRO_STATUS_SUCCESS ||
      png.empty())
    throw WPdfLException("codifica PNG non riuscita");
  return png;
}

std::optional<std::vector<uint8_t>> WPdfAnteprima::Png(std::span<const uint8_t> dati, int larghezzaMassima,
                                                       int altezzaMassima) {
  return Png(dati, larghezzaMassima, altezzaMassima, std::chrono::steady_clock::now() + WPdfAnteprimaLimiti{}.Tempo);
}

std::optional<std::vector<uint8_t>> WPdfAnteprima::Png(std::span<const uint8_t> dati, int larghezzaMassima,
                                                       int altezzaMassima, std::chrono::steady_clock::time_point scadenza) {
  try {
    WPdfLDocumento documento(dati);
    std::optional<WPdfLPagina> pagina = documento.PrimaPagina();
    if (!pagina) return std::nullopt;
    return Disegna(documento, *pagina, larghezzaMassima, altezzaMassima, scadenza);
  } catch (const WErrore& e) {
    // These kinds mean "no preview". Any other WErrore continues to the caller unchanged, and in
    // the helper it becomes exit code 3.
    switch (e.Tipo()) {
      case WTipoErrore::DatiNonValidi:
      case WTipoErrore::Argomento:
      case WTipoErrore::FuoriIntervallo:
      case WTipoErrore::OperazioneNonValida:
      case WTipoErrore::NonTrovato:
      case WTipoErrore::TempoScaduto:
        return std::nullopt;
      default:
        throw;
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::length_error&) {
  } catch (const std::overflow_error&) {
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> WPdfAnteprima::PngIsolato(std::span<const uint8_t> dati, int larghezzaMassima,
                                                              int altezzaMassima, const WPdfAnteprimaLimiti& limiti) {
  int coppia[2];
  // Close-on-exec keeps the original descriptors out of the helper; the copies dup2 makes on 0 and
  // 1 do not carry the flag and stay open.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) != 0) return std::nullopt;
  const std::string w = std::to_string(larghezzaMassima), h = std::to_string(altezzaMassima);
  const char* argv[] = {limiti.Eseguibile.c_str(), kModo, w.c_str(), h.c_str(), nullptr};
  // CPU time is limited in whole seconds, rounded up past the time allowed: 1500 ms gives a soft
  // limit of 2 and a hard one of 3.
  const auto secondi = static_cast<rlim_t>(limiti.Tempo.count() / 1000 + 1);
  const rlimit memoria{static_cast<rlim_t>(limiti.Memoria), static_cast<rlim_t>(limiti.Memoria)};
  const rlimit cpu{secondi, secondi + 1};
  const rlimit core{0, 0};
  // A helper built with AddressSanitizer cannot run under an address-space limit (its shadow
  // memory alone exceeds it): it gets the sanitizer's own resident-memory limit instead.
  std::vector<std::string> ambiente;
  // The environment is assembled before the fork because allocating memory in the child is not
  // async-signal-safe. envp points into these strings, so ambiente must not change afterwards.
  for (char** e = environ; *e; ++e)
    if (!wpdf_anteprima::kIndirizzi || std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) ambiente.emplace_back(*e);
  if (wpdf_anteprima::kIndirizzi) {
    const char* attuali = std::getenv("ASAN_OPTIONS");
    ambiente.push_back(std::string("ASAN_OPTIONS=") + (attuali ? attuali : "") +
                       ":hard_rss_limit_mb=" + std::to_string(limiti.Memoria >> 20) +
                       ":allocator_may_return_null=1:detect_leaks=0");
  }
  std::vector<char*> envp;
  for (auto& v : ambiente) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(coppia[0]);
    close(coppia[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(coppia[1], 0);
    dup2(coppia[1], 1);
    const int nulla = open("/dev/null", O_WRONLY);
    if (nulla >= 0) dup2(nulla, 2);
    // Set in the child, the limits leave the parent alone and persist through execve.
    if (!wpdf_anteprima::kIndirizzi) setrlimit(RLIMIT_AS, &memoria);
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_CORE, &core);
    execve(argv[0], const_cast<char* const*>(argv), envp.data());
    // Reached only when execve fails; the parent sees a non-zero exit and returns no preview.
    _exit(127);
  }
  // While the parent held this end open, recv would never see the end of the helper's output.
  close(coppia[1]);
  const int fd = coppia[0];
  // With non-blocking calls only poll waits, so the deadline below holds.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto fine = std::chrono::steady_clock::now() + limiti.Tempo;
  std::vector<uint8_t> uscita;
  size_t inviati = 0;
  bool scritturaChiusa = false, finito = false, scaduto = false, troppo = false;
  if (dati.empty()) {
    shutdown(fd, SHUT_WR);
    scritturaChiusa = true;
  }
  while (!finito) {
    const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fine - std::chrono::steady_clock::now());
    if (resto.count() <= 0) {
      scaduto = true;
      break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (scritturaChiusa ? 0 : POLLOUT)), 0};
    // Waits at most one second per turn, which also keeps the value within int; the remaining time
    // is computed anew each turn.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(resto.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (!scritturaChiusa && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      // MSG_NOSIGNAL turns a helper that has stopped reading into an error code instead of a
      // SIGPIPE that could end this process.
      const ssize_t k = send(fd, dati.data() + inviati, dati.size() - inviati, MSG_NOSIGNAL);
      if (k > 0) inviati += static_cast<size_t>(k);
      // A failed send only ends the sending. The shutdown is what lets the helper's read loop
      // finish, while receiving stays open.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || inviati == dati.size()) {
        shutdown(fd, SHUT_WR);
        scritturaChiusa = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[65536];
      const ssize_t k = recv(fd, buf, sizeof buf, 0);
      if (k > 0) {
        uscita.insert(uscita.end(), buf, buf + k);
        if (uscita.size() > wpdf_anteprima::kPngMassimo) {
          troppo = true;
          break;
        }
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        finito = true;
      }
    }
  }
  close(fd);
  int stato = 0;
  // !finito also covers a failed poll. The killed helper is still waited for, or it would remain
  // as a zombie.
  if (scaduto || troppo || !finito) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // The output ended: the helper is exiting; a deadline still guards a helper that lingers.
  for (;;) {
    // Does not block, so the deadline is checked between attempts.
    const pid_t r = waitpid(pid, &stato, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > fine) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    usleep(2000);
  }
  static constexpr uint8_t kFirma[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Output from a helper that crashed, was killed or reported failure is discarded, even if it
  // begins like a PNG. The size test must precede memcmp.
  if (!WIFEXITED(stato) || WEXITSTATUS(stato) != 0 || uscita.size() < 8 ||
      std::memcmp(uscita.data(), kFirma, 8) != 0)
    return std::nullopt;
  return uscita;
}

// Codes: 0 image written, 1 no preview, 2 bad arguments, oversized input or failed I/O, 3 an
// exception that Png let through. Early failures are returned; after the input is read the process
// ends here.
int WPdfAnteprima::ModoAiutante(int argc, char** argv) {
  if (argc < 4) return 2;
  // A parent that has gone away then shows up as a failed write and code 2.
  signal(SIGPIPE, SIG_IGN);
  char* fineW = nullptr;
  char* fineH = nullptr;
  const long w = std::strtol(argv[2], &fineW, 10), h = std::strtol(argv[3], &fineH, 10);
  // Trailing characters such as "12x" are refused, and the upper bound makes the later casts to
  // int lossless.
  if (*fineW || *fineH || w < 0 || h < 0 || w > 1'000'000 || h > 1'000'000) return 2;
  std::vector<uint8_t> pdf;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t k = read(0, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return 2;
    if (k == 0) break;
    pdf.insert(pdf.end(), buf, buf + k);
    if (pdf.size() > wpdf_anteprima::kPdfMassimo) return 2;
  }
  int codice = 1;
  try {
    // Uses the default time limit, counted from here, after the input has been read.
    if (auto png = Png(pdf, static_cast<int>(w), static_cast<int>(h)))
      codice = wpdf_anteprima::ScriviTutto(1, png->data(), png->size()) ? 0 : 2;
  } catch (...) {
    codice = 3;
  }
  // The helper ends here without the exit handlers: nothing of it needs tearing down, and a
  // library's one-time allocations are no reason to fail the exit.
  _exit(codice);
}
