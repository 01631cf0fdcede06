// Passing the client's interrupt, termination and hang-up signals on to a
// child. Registered before the child starts, so that none of them can end
// the client between the start and the wait and orphan a child that holds
// secrets; what arrives before the child exists waits in the queue.
#pragma once

#include <pthread.h>

#include "base/proc/proc.h"
#include "base/rt/signals.h"
#include "base/rt/sync.h"

namespace hv::cli::run {

class Forwarder {
 public:
  Forwarder() = default;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() { Stop(); }

  // From now on the signals no longer end the client; they are queued (at
  // most 4; more are dropped).
  Status Register();
  // Sends every queued and later signal to the child, which must outlive
  // Stop.
  Status Attach(proc::Process& child);
  // Unregisters and ends the forwarding task.
  void Stop();
  // For a child that never started: unregisters, and raises every queued
  // signal again, so that it does what it would have done unregistered.
  void Abandon();

 private:
  rt::DropQueue<int> queue_{4};
  rt::Subscription sub_;
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace hv::cli::run
