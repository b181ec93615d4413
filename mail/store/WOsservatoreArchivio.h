#pragma once
// The archive watcher of WMailStore (internal to the store's sources).

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/base/WErrore.h"
#include "mail/store/WMailStore.h"

// One inotify watch per directory of the tree (added as directories appear, and added again under
// its new path when a directory is moved), read on its own thread, and a one-shot timer thread that
// runs a pass once the delay passes without events. The pass gets the paths the events named: the
// store compares each with what it wrote itself and reconciles the whole archive only when one of
// them differs, so the store's own saves, moves and deletions cost a few checks and no rescan.
class WOsservatoreArchivio {
 public:
  WOsservatoreArchivio(WMailStore& store, std::function<void(const WRiconciliazione&)> richiamo, int ritardoMs)
      : store_(store), richiamo_(std::move(richiamo)), ritardo_(std::max(ritardoMs, 0)),
        dati_(store.dati_.string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) LanciaErrno(errno, "avvio dell'osservazione dell'archivio");
    sveglia_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sveglia_ < 0) {
      const int e = errno;
      ::close(fd_);
      LanciaErrno(e, "avvio dell'osservazione dell'archivio");
    }
    Osserva(store.Radice().string());
    lettore_ = std::thread([this] { Leggi(); });
    timer_ = std::thread([this] { Timer(); });
  }

  ~WOsservatoreArchivio() {
    {
      std::lock_guard l(m_);
      fine_ = true;
    }
    cv_.notify_all();
    const uint64_t uno = 1;
    (void)!::write(sveglia_, &uno, sizeof uno);
    lettore_.join();
    timer_.join();
    ::close(fd_);
    ::close(sveglia_);
  }

 private:
  static constexpr uint32_t kMaschera =
      IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

  void Osserva(const std::string& cartella) {
    if (cartella == dati_ || cartella.starts_with(dati_ + "/")) return;
    const int wd = ::inotify_add_watch(fd_, cartella.c_str(), kMaschera);
    if (wd < 0) {
      // Gone already is news only through its parent's event; a folder left unwatched (the watch
      // limit) makes every later pass reconcile the whole archive, as its changes cannot be seen.
      if (errno != ENOENT && errno != ENOTDIR) cieco_ = true;
      return;
    }
    cartelle_[wd] = cartella;
    DIR* d = ::opendir(cartella.c_str());
    if (!d) return;
    std::vector<std::string> sotto;
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (e->d_type == DT_DIR) sotto.push_back(cartella + "/" + std::string(n));
    }
    ::closedir(d);
    for (const auto& s : sotto) Osserva(s);
  }

  void Leggi() {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      pollfd pf[2] = {{fd_, POLLIN, 0}, {sveglia_, POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pf[1].revents) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + i);
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          Riavvia(std::nullopt);
          continue;
        }
        auto it = cartelle_.find(ev->wd);
        if (it == cartelle_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          cartelle_.erase(it);
          continue;
        }
        if (ev->len == 0) continue;
        const std::string percorso = it->second + "/" + ev->name;
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) Osserva(percorso);
        Evento(percorso);
      }
    }
  }

  void Evento(const std::string& percorso) {
    if (percorso.starts_with(dati_)) return;
    if (percorso.find(".tmp-") != std::string::npos) return;
    const size_t barra = percorso.rfind('/');
    if (barra != std::string::npos && barra + 1 < percorso.size() && percorso[barra + 1] == '.') return;
    Riavvia(percorso);
  }

  // Restarts the quiet delay; the path goes into the pass's list, none (lost events) makes the pass
  // reconcile the whole archive.
  void Riavvia(const std::optional<std::string>& percorso) {
    {
      std::lock_guard l(m_);
      if (!percorso || cieco_ || toccati_.size() >= kMassimoToccati) {
        tutto_ = true;
        toccati_.clear();
      } else if (!tutto_) {
        toccati_.insert(*percorso);
      }
      scadenza_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ritardo_);
    }
    cv_.notify_all();
  }

  void Timer() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return fine_ || scadenza_.has_value(); });
      if (fine_) return;
      if (!tutto_ && toccati_.size() >= kAnticipo) {
        // A long burst (a pull filling a folder): the paths named so far are checked now, so that
        // the list never holds more than this many. Found all as the store left them, they are done
        // with; one that is not makes the burst's pass reconcile the whole archive, and no further
        // path needs keeping. Either way the pass itself still waits for the quiet delay.
        std::vector<std::string> toccati;
        toccati.reserve(toccati_.size());
        while (!toccati_.empty()) toccati.push_back(std::move(toccati_.extract(toccati_.begin()).value()));
        l.unlock();
        const bool propri = store_.ComeLasciatiPerOra(toccati);
        toccati = {};
        l.lock();
        if (!propri) {
          tutto_ = true;
          toccati_.clear();
        }
        continue;
      }
      if (std::chrono::steady_clock::now() < *scadenza_) {
        cv_.wait_until(l, *scadenza_);
        continue;
      }
      scadenza_.reset();
      std::vector<std::string> toccati(toccati_.begin(), toccati_.end());
      const bool tutto = tutto_;
      toccati_.clear();
      tutto_ = false;
      l.unlock();
      store_.EseguiDaOsservatore(richiamo_, toccati, tutto);
      l.lock();
    }
  }

  WMailStore& store_;
  std::function<void(const WRiconciliazione&)> richiamo_;
  int ritardo_;
  std::string dati_;
  int fd_ = -1;
  int sveglia_ = -1;
  std::unordered_map<int, std::string> cartelle_;  // only the reading thread touches it
  std::atomic<bool> cieco_{false};                 // a folder of the tree has no watch
  // Beyond this many paths in one pass, walking the whole archive costs no more than checking them.
  static constexpr size_t kMassimoToccati = 1 << 17;
  // Beyond this many paths while the burst goes on, the timer thread checks them ahead of its pass.
  static constexpr size_t kAnticipo = 2048;
  std::mutex m_;
  std::unordered_set<std::string> toccati_;  // paths with events since the last pass
  bool tutto_ = false;                       // events were lost: the next pass reconciles everything
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> scadenza_;
  bool fine_ = false;
  std::thread lettore_;
  std::thread timer_;
};

