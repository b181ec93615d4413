/*
 * Looks up MX, SRV, TXT and CNAME records over UDP. Each lookup runs through Interroga, which
 * builds one question, sends it to the servers in turn until Risposte accepts a reply, and hands
 * back the raw message with the positions of its records. The Estrai functions then decode those
 * positions against the same message, because names inside a record may point to other parts of
 * it. The lookups block the calling thread; a stopped token ends them with WAnnullato, while a
 * lack of usable answers gives an empty result.
 */
#include "net/dns/WDns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/base/WAscii.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WUtf16.h"

namespace {

// Milliseconds, shared by the whole process. Chiedi reads it afresh for each attempt, so a change
// applies from the next server asked.
std::atomic<int64_t> gTempoPerServerMs{3000};

// Most compression pointers followed for one name; without a limit, pointers that form a cycle
// would keep Nome looping forever.
constexpr size_t kMaxPuntatori = 20;

// Network byte order: 0x01 0x2C gives 300. There is no bounds check, so the caller must know that
// p + 1 lies inside the message.
uint16_t Leggi16(std::span<const uint8_t> m, size_t p) { return static_cast<uint16_t>(m[p] << 8 | m[p + 1]); }

void Scrivi16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x & 0xFF));
}

[[noreturn]] void NomeNonValido(std::string_view nome) {
  throw WArgomentoNonValido("nome DNS non valido: " + std::string(nome));
}

// Names with non-ASCII characters are sent in their IDNA (punycode) form.
std::string InAscii(std::string_view nome) {
  bool ascii = std::all_of(nome.begin(), nome.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII names skip ICU and go out exactly as given, underscores of service labels included.
  if (ascii) return std::string(nome);
  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  if (U_FAILURE(err)) NomeNonValido(nome);
  // A DNS name has at most 253 characters in text form; a result that does not fit makes ICU
  // report an overflow error, and the name is refused below.
  std::string out(256, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, nome.data(), static_cast<int32_t>(nome.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  // Closed before the result is checked, since NomeNonValido throws and would leak the handle.
  uidna_close(idna);
  if (U_FAILURE(err) || info.errors != 0 || n <= 0) NomeNonValido(nome);
  out.resize(static_cast<size_t>(n));
  return out;
}

uint16_t NuovoId() {
  // Uniform over 1..65534 from the system's secure generator: an off-path attacker must not guess it.
  return static_cast<uint16_t>(WCasuale::Intero(1, 65534));
}

// Fills in the socket address for IPv4 or IPv6 text. False means the text is neither, and Chiedi
// then treats the server as one that did not answer.
bool IndirizzoDa(const WDnsServer& s, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, s.Indirizzo.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(s.Porta);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string ind = s.Indirizzo;
  // inet_pton rejects a zone suffix, so "fe80::1%eth0" is split: eth0 becomes the scope id and
  // "fe80::1" is parsed.
  if (auto pc = ind.find('%'); pc != std::string::npos) {
    a6->sin6_scope_id = if_nametoindex(ind.substr(pc + 1).c_str());
    ind.resize(pc);
  }
  if (inet_pton(AF_INET6, ind.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(s.Porta);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// One attempt against one server: the reply datagram, or nullopt on time-out or socket failure.
std::optional<std::vector<uint8_t>> Chiedi(const WDnsServer& server, const std::vector<uint8_t>& domanda,
                                           std::stop_token st, int fdStop) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!IndirizzoDa(server, ss, len)) return std::nullopt;
  WFd s(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return std::nullopt;
  // Connecting the socket makes the kernel drop datagrams from any other address or port.
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  // The end is fixed once, so interrupted or empty wake-ups use up the same allowance instead of
  // restarting it.
  auto fine = std::chrono::steady_clock::now() + WDns::TempoPerServer();
  if (send(s.get(), domanda.data(), domanda.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(domanda.size()))
    return std::nullopt;
  // Larger than any UDP payload, so recv cannot cut a datagram short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fine - std::chrono::steady_clock::now());
    if (resto.count() <= 0) return std::nullopt;
    pollfd p[2] = {{s.get(), POLLIN, 0}, {fdStop, POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(resto.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The stop event is looked at before the socket: a cancelled lookup throws even when a reply
    // arrived in the same wake-up.
    if (p[1].revents) throw WAnnullato("operazione annullata");
    // The top of the loop decides whether time has really run out.
    if (r == 0) continue;
    ssize_t n = recv(s.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // The socket can report readable and then have nothing to give, for instance after a
      // datagram with a bad checksum is discarded; wait again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;  // e.g. ICMP port unreachable
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

// On success returns the reply and fills voci, whose positions are valid only for that reply. On
// nullopt voci is left untouched.
std::optional<std::vector<uint8_t>> Interroga(std::string_view nome, uint16_t tipo, const WDns::ElencoServer& elenco,
                                              std::stop_token st, std::vector<WDns::Voce>& voci) {
  const uint16_t id = NuovoId();
  std::vector<uint8_t> domanda = WDns::Domanda(nome, tipo, id);
  // A list given by the caller replaces the system's servers entirely, even when it is empty.
  std::vector<WDnsServer> server = elenco ? *elenco : WDns::ServerDiSistema();
  if (st.stop_requested()) throw WAnnullato("operazione annullata");
  if (server.empty()) return std::nullopt;
  WFd ev(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (ev.get() < 0) LanciaErrno(errno, "eventfd");
  // Wakes the poll in Chiedi. Declared after ev, so it is destroyed first: the callback is
  // unregistered, or has finished, before the descriptor is closed.
  std::stop_callback cb(st, [fd = ev.get()] {
    uint64_t uno = 1;
    (void)!write(fd, &uno, sizeof uno);
  });
  for (const auto& s : server) {
    auto risposta = Chiedi(s, domanda, st, ev.get());
    if (!risposta) continue;
    auto v = WDns::Risposte(*risposta, domanda);
    // An unusable reply counts like silence and the next server is asked. An empty list is
    // different: it is a valid answer and ends the search.
    if (!v) continue;
    voci = std::move(*v);
    return risposta;
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds WDns::TempoPerServer() { return std::chrono::milliseconds(gTempoPerServerMs.load()); }

void WDns::ImpostaTempoPerServer(std::chrono::milliseconds t) { gTempoPerServerMs = t.count(); }

// Builds a query message with a single question. Dots at either end of the name are dropped, so
// "example.com." and "example.com" give the same bytes; a name with nothing left throws.
std::vector<uint8_t> WDns::Domanda(std::string_view nome, uint16_t tipo, uint16_t id) {
  std::string_view resto = nome;
  while (!resto.empty() && resto.front() == '.') resto.remove_prefix(1);
  while (!resto.empty() && resto.back() == '.') resto.remove_suffix(1);
  if (resto.empty()) NomeNonValido(nome);
  std::string ascii;
  try {
    ascii = InAscii(resto);
  } catch (const WArgomentoNonValido&) {
    // Thrown again so that the message quotes the name as the caller wrote it, not the trimmed
    // one.
    NomeNonValido(nome);
  }
  std::vector<uint8_t> m;
  // Header, name, its first length byte and closing zero, type and class, OPT record.
  // "example.com" has 11 characters and takes 13 bytes: 1+7+1+3+1.
  m.reserve(12 + ascii.size() + 2 + 4 + 11);
  Scrivi16(m, id);
  m.push_back(0x01);  // RD
  m.push_back(0x00);
  Scrivi16(m, 1);
  Scrivi16(m, 0);
  Scrivi16(m, 0);
  // The count of additional records must agree with the OPT record appended at the end, which only
  // TXT questions carry.
  Scrivi16(m, tipo == TipoTxt ? 1 : 0);
  size_t i = 0;
  for (;;) {
    size_t j = ascii.find('.', i);
    if (j == std::string::npos) j = ascii.size();
    size_t n = j - i;
    // An empty label, as in "a..b", would read as the end of the name, and a length above 63 would
    // run into the two high bits that mark pointers.
    if (n == 0 || n > 63) NomeNonValido(nome);
    m.push_back(static_cast<uint8_t>(n));
    for (size_t k = i; k < j; ++k) m.push_back(static_cast<uint8_t>(ascii[k]));
    if (j == ascii.size()) break;
    i = j + 1;
  }
  m.push_back(0);
  Scrivi16(m, tipo);
  // Class IN.
  Scrivi16(m, 1);
  if (tipo == TipoTxt) {
    // EDNS0 OPT: root name, type 41, payload 4096, no extended flags, no data.
    const uint8_t opt[] = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    m.insert(m.end(), std::begin(opt), std::end(opt));
  }
  return m;
}

// Reads a name at pos, following compression pointers, and moves pos past the name as stored
// there, not past the place a pointer led to. A malformed name is not an error: what was read so
// far is returned.
std::string WDns::Nome(std::span<const uint8_t> msg, size_t& pos) {
  std::string nome;
  size_t p = pos;
  size_t puntatori = 0;
  bool saltato = false;
  for (;;) {
    if (p >= msg.size()) break;
    uint8_t b = msg[p];
    if (b == 0) {
      ++p;
      if (!saltato) pos = p;
      return nome;
    }
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= msg.size()) break;
      if (++puntatori > kMaxPuntatori) break;
      if (!saltato) {
        // Only the first pointer sets pos: in the record the name ends with those two bytes,
        // wherever the rest is stored.
        pos = p + 2;
        saltato = true;
      }
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the name
      // right after the header.
      p = static_cast<size_t>(b & 0x3F) << 8 | msg[p + 1];
      continue;
    }
    if (p + 1 + b > msg.size()) break;
    if (!nome.empty()) nome.push_back('.');
    for (size_t k = 0; k < b; ++k) {
      uint8_t c = msg[p + 1 + k];
      nome.push_back(c > 127 ? '?' : static_cast<char>(c));
    }
    p += 1 + b;
  }
  if (!saltato) pos = p;
  return nome;
}

// Checks that r answers domanda and lists its answer records. Returns nullopt when the reply is
// unusable, and an empty list when the server answered without records.
std::optional<std::vector<WDns::Voce>> WDns::Risposte(std::span<const uint8_t> r, std::span<const uint8_t> domanda) {
  if (r.size() < 12 || domanda.size() < 12) return std::nullopt;
  if (Leggi16(r, 0) != Leggi16(domanda, 0)) return std::nullopt;
  // The QR bit tells a response from a query.
  if ((r[2] & 0x80) == 0) return std::nullopt;
  // The reply must echo our question: a datagram for another name or type is not ours.
  uint16_t qd = Leggi16(r, 4);
  if (qd == 0) return std::nullopt;
  size_t pq = 12, pr = 12;
  std::string nomeDomanda = Nome(domanda, pq);
  std::string nomeRisposta = Nome(r, pr);
  if (pq + 4 > domanda.size() || pr + 4 > r.size()) return std::nullopt;
  if (!WAscii::Uguali(nomeDomanda, nomeRisposta)) return std::nullopt;
  if (Leggi16(r, pr) != Leggi16(domanda, pq) || Leggi16(r, pr + 2) != Leggi16(domanda, pq + 2)) return std::nullopt;
  uint8_t rcode = r[3] & 0x0F;
  // NXDOMAIN is a real answer, so no further server is asked; other error codes, such as SERVFAIL,
  // let the next one try.
  if (rcode == 3) return std::vector<Voce>{};
  if (rcode != 0) return std::nullopt;
  // Starts again after the header to step over every question the reply claims, each a name plus
  // four bytes of type and class.
  size_t p = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    (void)Nome(r, p);
    p += 4;
  }
  std::vector<Voce> voci;
  uint16_t an = Leggi16(r, 6);
  for (uint16_t i = 0; i < an; ++i) {
    // p may already be past the end, so it is compared first; otherwise the unsigned subtraction
    // would wrap. A reply cut short keeps the records read before the cut.
    if (p >= r.size() || r.size() - p < 10) break;
    (void)Nome(r, p);
    if (p > r.size() || r.size() - p < 10) break;
    uint16_t tipo = Leggi16(r, p);
    // After the name come type (2 bytes), class (2), TTL (4) and data length (2), hence offset 8
    // and the step of 10.
    size_t lung = Leggi16(r, p + 8);
    p += 10;
    if (lung > r.size() - p) break;
    // Every listed record lies wholly inside the message; the Estrai functions rely on this for
    // their unchecked reads.
    voci.push_back({tipo, p, lung});
    p += lung;
  }
  return voci;
}

std::vector<WDnsMx> WDns::EstraiMx(std::span<const uint8_t> msg, const std::vector<Voce>& voci) {
  std::vector<WDnsMx> out;
  for (const auto& v : voci) {
    // Two bytes of preference and at least one of name.
    if (v.Tipo != TipoMx || v.Lunghezza <= 2) continue;
    size_t p = v.Posizione + 2;
    out.push_back({Leggi16(msg, v.Posizione), Nome(msg, p)});
  }
  // The lowest value is preferred; equal ones keep the order of the reply.
  std::stable_sort(out.begin(), out.end(), [](const WDnsMx& a, const WDnsMx& b) { return a.Priorita < b.Priorita; });
  return out;
}

std::vector<WDnsSrv> WDns::EstraiSrv(std::span<const uint8_t> msg, const std::vector<Voce>& voci) {
  std::vector<WDnsSrv> out;
  for (const auto& v : voci) {
    // Priority, weight and port take six bytes, and the target at least one.
    if (v.Tipo != TipoSrv || v.Lunghezza < 7) continue;
    size_t p = v.Posizione + 6;
    std::string dest = Nome(msg, p);
    // A root target means the service is not offered there; Nome returns it as an empty string.
    if (dest.empty() || dest == ".") continue;
    out.push_back({Leggi16(msg, v.Posizione), Leggi16(msg, v.Posizione + 2), Leggi16(msg, v.Posizione + 4), dest});
  }
  // Within one priority the heavier weight comes first, a fixed order rather than a weighted draw:
  // (10,5), (10,60), (5,0) becomes (5,0), (10,60), (10,5).
  std::stable_sort(out.begin(), out.end(), [](const WDnsSrv& a, const WDnsSrv& b) {
    if (a.Priorita != b.Priorita) return a.Priorita < b.Priorita;
    return a.Peso > b.Peso;
  });
  return out;
}

// Gives one text per record. A record holds strings of at most 255 bytes, each after its length
// byte, joined here without a separator; a length running past the record ends it with the text
// gathered so far.
std::vector<std::string> WDns::EstraiTxt(std::span<const uint8_t> msg, const std::vector<Voce>& voci) {
  std::vector<std::string> out;
  for (const auto& v : voci) {
    if (v.Tipo != TipoTxt) continue;
    std::string testo;
    size_t p = v.Posizione, fine = v.Posizione + v.Lunghezza;
    while (p < fine) {
      size_t n = msg[p];
      if (p + 1 + n > fine) break;
      // Each string on its own: a sequence cut between two strings is two bad sequences.
      testo += WUtf16::Ripulisci(std::string_view(reinterpret_cast<const char*>(msg.data() + p + 1), n));
      p += 1 + n;
    }
    out.push_back(std::move(testo));
  }
  return out;
}

// Returns the first CNAME whose name is not empty, in reply order.
std::optional<std::string> WDns::EstraiCname(std::span<const uint8_t> msg, const std::vector<Voce>& voci) {
  for (const auto& v : voci) {
    if (v.Tipo != TipoCname || v.Lunghezza == 0) continue;
    size_t p = v.Posizione;
    std::string n = Nome(msg, p);
    if (!n.empty()) return n;
  }
  return std::nullopt;
}

// Runs on the calling thread: with three silent servers and the initial 3000 ms each, it blocks
// for about nine seconds. An empty list does not tell "no MX records" from "no server answered".
std::vector<WDnsMx> WDns::MxAsync(std::string_view nome, const ElencoServer& server, std::stop_token st) {
  std::vector<Voce> voci;
  auto r = Interroga(nome, TipoMx, server, st, voci);
  return r ? EstraiMx(*r, voci) : std::vector<WDnsMx>{};
}

std::vector<WDnsSrv> WDns::SrvAsync(std::string_view nome, const ElencoServer& server, std::stop_token st) {
  std::vector<Voce> voci;
  auto r = Interroga(nome, TipoSrv, server, st, voci);
  return r ? EstraiSrv(*r, voci) : std::vector<WDnsSrv>{};
}

std::vector<std::string> WDns::TxtAsync(std::string_view nome, const ElencoServer& server, std::stop_token st) {
  std::vector<Voce> voci;
  auto r = Interroga(nome, TipoTxt, server, st, voci);
  return r ? EstraiTxt(*r, voci) : std::vector<std::string>{};
}

// Here nullopt likewise covers both a missing alias and a failed lookup.
std::optional<std::string> WDns::CnameAsync(std::string_view nome, const ElencoServer& server, std::stop_token st) {
  std::vector<Voce> voci;
  auto r = Interroga(nome, TipoCname, server, st, voci);
  return r ? EstraiCname(*r, voci) : std::nullopt;
}

// Picks the nameserver lines out of resolv.conf text, without duplicates, and skips anything that
// is not an IP address.
std::vector<WDnsServer> WDns::ServerDa(std::string_view resolvConf, bool interfacciaAttiva) {
  std::vector<WDnsServer> v4, v6;
  if (!interfacciaAttiva) return {};
  std::istringstream in{std::string(resolvConf)};
  std::string riga;
  while (std::getline(in, riga)) {
    std::istringstream r(riga);
    std::string chiave, ind;
    if (!(r >> chiave >> ind) || chiave != "nameserver") continue;
    in6_addr a6{};
    in_addr a4{};
    // The zone is removed only for the check; the stored address keeps it, because IndirizzoDa
    // needs it.
    std::string senzaZona = ind.substr(0, ind.find('%'));
    if (inet_pton(AF_INET, ind.c_str(), &a4) == 1) {
      WDnsServer s{ind, 53};
      if (std::find(v4.begin(), v4.end(), s) == v4.end()) v4.push_back(s);
    } else if (inet_pton(AF_INET6, senzaZona.c_str(), &a6) == 1) {
      // Obsolete well-known site-local resolvers (fec0::/10 written as "fec0...").
      if (senzaZona.size() >= 4 && WAscii::Uguali(senzaZona.substr(0, 4), "fec0")) continue;
      WDnsServer s{ind, 53};
      if (std::find(v6.begin(), v6.end(), s) == v6.end()) v6.push_back(s);
    }
  }
  // IPv4 servers are asked before IPv6 ones, whatever their order in the text.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// Needs an interface other than loopback that is up; without one, or when getifaddrs fails, the
// list is empty and lookups end at once instead of waiting for time-outs.
std::vector<WDnsServer> WDns::ServerDiSistema() {
  bool attiva = false;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) == 0) {
    for (ifaddrs* i = lista; i; i = i->ifa_next)
      if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) attiva = true;
    freeifaddrs(lista);
  }
  if (!attiva) return {};
  // Read again at each call, so changed settings take effect on the next lookup; a file that
  // cannot be opened gives no servers.
  std::ifstream f("/etc/resolv.conf");
  std::stringstream ss;
  ss << f.rdbuf();
  return ServerDa(ss.str(), true);
}
