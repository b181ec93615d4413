#pragma once
// Sole owner of a file descriptor: closes it when destroyed. Moves, never copies. A negative value
// means "nothing owned".

#include <unistd.h>

#include <utility>

class WFd {
 public:
  WFd() noexcept = default;
  explicit WFd(int fd) noexcept : fd_(fd) {}
  ~WFd() { Chiudi(); }
  WFd(const WFd&) = delete;
  WFd& operator=(const WFd&) = delete;
  WFd(WFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WFd& operator=(WFd&& o) noexcept {
    if (this != &o) {
      Chiudi();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Rilascia() noexcept { return std::exchange(fd_, -1); }
  void Chiudi() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
