/*
 * Runs host-name look-ups on one worker thread and hands each answer back on the agent thread.
 * Resolve stores the Done under a ticket and queues the request under mutex_. Run calls lookup_
 * without the lock, queues the answer and bumps the eventfd. OnWake, called from the event loop,
 * drains the eventfd and schedules a zero-delay alarm whose Deliver matches answers to tickets.
 * Start makes the eventfd, its watch and the thread on the first Resolve.
 */
#include "snmp/sink_name_resolver.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/fd_event_manager.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

SinkNameResolver::SinkNameResolver(Lookup lookup) : lookup_(std::move(lookup)) {}

SinkNameResolver::~SinkNameResolver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so Run's wait predicate sees it; requests still queued are dropped, and
    // their Done never runs.
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_started_) pthread_join(thread_, nullptr);
  if (watching_) unregister_readfd(wake_.get());
  // A delivery alarm still due would otherwise call into this destroyed object.
  if (delivery_alarm_ != 0) snmp_alarm_unregister(delivery_alarm_);
}

bool SinkNameResolver::Resolve(const std::string& name, bool ipv6, Done done) {
  if (waiting_.size() >= kMostPending) return false;
  if (!thread_started_ && !Start()) return false;
  uint64_t ticket = next_ticket_++;
  // Stored before the request reaches the thread, so its answer always finds the ticket.
  waiting_.emplace(ticket, std::move(done));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({ticket, name, ipv6});
  }
  work_.notify_one();
  return true;
}

bool SinkNameResolver::Start() {
  // Non-blocking, so OnWake's read never stalls the loop; the counter sums the writes, so one wake
  // can cover many answers.
  if (!wake_.valid()) wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return false;
  if (!watching_) watching_ = register_readfd(wake_.get(), OnWake, this) == FD_REGISTERED_OK;
  if (!watching_) return false;
  if (pthread_create(&thread_, nullptr, StaticRun, this) != 0) return false;
  pthread_setname_np(thread_, "sink_resolver");
  thread_started_ = true;
  return true;
}

void* SinkNameResolver::StaticRun(void* resolver) {
  static_cast<SinkNameResolver*>(resolver)->Run();
  return nullptr;
}

void SinkNameResolver::Run() {
  for (;;) {
    Request request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
      if (stopping_) return;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    // Called without the lock, so a silent name server never holds up Resolve or Deliver.
    std::optional<std::string> numeric = lookup_(request.name, request.ipv6);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back({request.ticket, std::move(numeric)});
    }
    uint64_t one = 1;
    while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void SinkNameResolver::OnWake(int fd, void* resolver) {
  uint64_t count = 0;
  // Reading zeroes the counter so the descriptor stops being readable; the count itself is unused
  // because Deliver takes every queued answer.
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  auto* self = static_cast<SinkNameResolver*>(resolver);
  if (self->delivery_alarm_ != 0) return;
  // The event loop is walking its table of watched descriptors, and a
  // callback may open a sink or start a probe, which changes that table: the
  // answers go out when the due alarms run, later in this pass.
  self->delivery_alarm_ = snmp_alarm_register_hr(timeval{0, 0}, 0, OnDeliveryDue, self);
  // Without an alarm the answers go out at once, inside the descriptor callback.
  if (self->delivery_alarm_ == 0) self->Deliver();
}

void SinkNameResolver::OnDeliveryDue(unsigned int, void* resolver) {
  auto* self = static_cast<SinkNameResolver*>(resolver);
  // Cleared first so that a wake during Deliver schedules a new alarm.
  self->delivery_alarm_ = 0;
  self->Deliver();
}

void SinkNameResolver::Deliver() {
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answers.swap(answers_);
  }
  for (Answer& answer : answers) {
    auto waiting = waiting_.find(answer.ticket);
    if (waiting == waiting_.end()) continue;
    // Erased before the call, so each ticket is answered once even if Done calls Resolve.
    Done done = std::move(waiting->second);
    waiting_.erase(waiting);
    if (done) done(answer.numeric);
  }
}

std::optional<std::string> LookUpHostName(const std::string& name, bool ipv6) {
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Only the first result in the family asked for is used.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  const void* address = nullptr;
  if (found->ai_family == AF_INET6) {
    address = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
  } else if (found->ai_family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  }
  bool written = address != nullptr && inet_ntop(found->ai_family, address, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (!written) return std::nullopt;
  return std::string(text);
}
