// Looks up the host names of notification receivers on a thread of its own.
// The system's look-up blocks for as long as the name servers stay silent
// (about 20 s a name on a network that drops outbound DNS), which on the
// agent thread leaves requests unanswered and notifications unsent; here the
// agent thread only asks, and the answer comes back through its own event
// loop: the resolver thread wakes the loop through a descriptor it watches,
// and the callback runs from an alarm of that same pass, on the agent thread.
// One look-up at a time, in the order asked: a look-up that never returns
// holds up the names behind it, never the agent thread, and starts no
// further thread.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

class SinkNameResolver {
 public:
  // On the resolver thread: the numeric text of the first address of `name`
  // (an IPv6 one when `ipv6`), nothing when it has none.
  using Lookup = std::function<std::optional<std::string>(const std::string& name, bool ipv6)>;
  // On the agent thread: the numeric address, or nothing.
  using Done = std::function<void(const std::optional<std::string>& numeric)>;

  // Look-ups asked for and not yet answered to the agent thread; each
  // receiver has one at a time, so this only stops a runaway.
  static constexpr size_t kMostPending = 64;

  explicit SinkNameResolver(Lookup lookup);
  // Ends the thread, after the look-up in progress returned. Agent thread.
  ~SinkNameResolver();
  SinkNameResolver(const SinkNameResolver&) = delete;
  SinkNameResolver& operator=(const SinkNameResolver&) = delete;

  // Queues a look-up of `name`; `done` is called once, from the agent's
  // loop, with its answer. False (and no call) when kMostPending are pending
  // or the thread or its wake-up could not be made. Agent thread only; the
  // thread starts with the first look-up.
  bool Resolve(const std::string& name, bool ipv6, Done done);
  size_t Pending() const { return waiting_.size(); }

 private:
  struct Request {
    uint64_t ticket;
    std::string name;
    bool ipv6;
  };
  struct Answer {
    uint64_t ticket;
    std::optional<std::string> numeric;
  };

  bool Start();
  static void* StaticRun(void* resolver);
  void Run();
  static void OnWake(int fd, void* resolver);
  static void OnDeliveryDue(unsigned int clientreg, void* resolver);
  void Deliver();

  const Lookup lookup_;

  // Shared with the resolver thread.
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Request> requests_;
  std::vector<Answer> answers_;
  bool stopping_ = false;

  // Agent thread only.
  pthread_t thread_{};
  bool thread_started_ = false;
  zq_camera_service::UniqueFd wake_;
  bool watching_ = false;
  unsigned int delivery_alarm_ = 0;
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, Done> waiting_;
};

// The system's look-up (getaddrinfo), for the resolver thread.
std::optional<std::string> LookUpHostName(const std::string& name, bool ipv6);
