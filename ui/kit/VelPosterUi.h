#pragma once
// The way from any thread onto the interface thread: a callable queued as an event of Qt's loop,
// at a chosen priority. The update batcher of the engine gets its poster here (low priority, after
// input and painting), the watchdog its probe poster (high priority, ahead of queued input).
// Installa runs once on the interface thread, after the application object exists.

#include <functional>

class VelPosterUi {
 public:
  static void Installa();
  // Queues f for the interface thread; dropped when the receiver is gone (the application ended).
  static void Posta(std::function<void()> f, int priorita);
  // The poster for VelUiBatcher.
  static std::function<void(std::function<void()>)> Batcher();
  // The poster for the watchdog's probe.
  static std::function<void(std::function<void()>)> Sonda();
  // Gives the watchdog its probe poster and starts it (once; later calls do nothing). Called by the
  // application after its first window exists.
  static void AvviaSentinella();
};
