/*
 * Runs libcurl's multi interface on an Asio io_context. submit() queues a Transfer, and settle()
 * runs after each submit, cancel, socket event, libcurl timer and deadline: it collects finished
 * transfers, resumes paused ones, starts queued ones up to max_connections_, retires surplus idle
 * connections and re-arms one deadline timer. libcurl's callbacks only record socket interest in
 * watches_ and the curl timer, and arm() turns that interest into async waits that feed
 * curl_multi_socket_action. An exception raised in a callback is parked in callback_failure_ for
 * settle() to rethrow. guarded() ends every queued and running transfer with whatever escapes.
 */
#include "corvix/support/async_http/curl_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvix::support::async_http {

namespace asio = boost::asio;

// A socket libcurl uses, as the loop sees it.
struct CurlPool::Watch {
  // The descriptor adopts the socket number so Asio can wait on it; `ours` decides whether
  // shutdown closes the socket or only releases it.
  Watch(asio::io_context& io, curl_socket_t socket, bool ours) : descriptor(io, socket), fd(socket), owned(ours) {}

  asio::posix::stream_descriptor descriptor;
  // The number libcurl knows the socket by: it is passed to curl_multi_socket_action on readiness
  // and shut down by retire().
  curl_socket_t fd;
  // Opened through us for a connection; the others (the resolver's) are
  // only watched, never closed here.
  bool owned;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits while libcurl watches it
  // Each flag is set while a wait in that direction is outstanding, so arm() never stacks a second
  // one; on_ready clears it when a current-generation wait completes.
  bool read_pending = false;
  bool write_pending = false;
  // Bumped whenever waits are cancelled, so late completions are ignored.
  std::uint64_t generation = 0;
  // Once set, on_ready ignores every completion for this socket and stops re-arming it.
  bool closed = false;
  bool released_once = false;  // libcurl stopped watching it at least once
  // Unwatched only while its transfer is paused: busy, never idle.
  bool paused = false;
  bool retired = false;        // shut down by the pool: dead to libcurl
  // When the socket last went back to libcurl's cache: the oldest idle sockets are retired first,
  // and each expires idle_expiry_ after this moment.
  Clock::time_point idle_since;
};

// Every Transfer owns an easy handle from construction; a failed curl_easy_init throws instead of
// leaving a null handle.
Transfer::Transfer() : easy(curl_easy_init()) {
  if (!easy) throw HttpError("libcurl could not create a handle");
}

// curl_slist_free_all accepts null, so header lists that were never set need no check.
Transfer::~Transfer() {
  curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
  curl_slist_free_all(connect_to);
}

// A max_connections of 0 becomes 1, so start_queued can always make progress; max_idle_ may be 0,
// and then every idle connection is retired at the next settle.
CurlPool::CurlPool(asio::io_context& io, const AsyncHttpClientOptions& options)
    : io_(io),
      max_connections_(std::max<std::size_t>(1, options.max_connections)),
      max_idle_(options.max_idle_connections),
      idle_expiry_(options.idle_expiry) {
  multi_ = curl_multi_init();
  if (!multi_) throw HttpError("libcurl could not create a multi handle");
  curl_timer_.emplace(io_);
  deadline_timer_.emplace(io_);
  // Both multi callbacks receive this pool as their user data, and they are installed before any
  // handle is added.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlPool::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlPool::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // libcurl's own limits only back ours up: the queue keeps the number of
  // running transfers at the cap, and the pool closes idle connections.
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_connections_));
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_connections_));
  // No pipelining or multiplexing, so a connection carries one transfer at a time.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

CurlPool::~CurlPool() { shutdown(); }

void CurlPool::shutdown() {
  // exchange lets only the first call do the work, whether the destructor or the registry makes
  // it.
  if (shut_down_.exchange(true)) return;
  // Every queued and running transfer is gathered first, then marked done with its handler dropped
  // rather than run.
  std::vector<std::shared_ptr<Transfer>> transfers(queue_.begin(), queue_.end());
  queue_.clear();
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    transfers.push_back(transfer);
  }
  active_.clear();
  for (auto& transfer : transfers) {
    // These transfers are marked done without finish(), so nothing is resumed, and a later
    // cancel() on them returns at once.
    transfer->state = Transfer::State::done;
    transfer->resume = nullptr;  // the awaiting tasks go with the loop
  }
  // Closes the cached connections through on_close_socket.
  curl_multi_cleanup(multi_);
  // Callbacks and settle() check shut_down_ before they use the multi handle.
  multi_ = nullptr;
  // These sockets outlived cleanup: owned ones are closed, and the others are only released, so
  // closing them stays with their owner.
  for (auto& [fd, watch] : watches_) {
    boost::system::error_code ignored;
    if (watch->owned) {
      watch->descriptor.close(ignored);
    } else {
      watch->descriptor.release();
    }
  }
  watches_.clear();
  // Destroying the timers cancels their waits, and the handlers of those waits return on the
  // error.
  curl_timer_.reset();
  deadline_timer_.reset();
}

// The open and close hooks go on every submitted handle, so the pool creates, tracks and closes
// each connection socket.
void CurlPool::submit(const std::shared_ptr<Transfer>& transfer) {
  if (shut_down_) throw HttpError("the event loop of this HTTP client has shut down");
  curl_easy_setopt(transfer->easy, CURLOPT_OPENSOCKETFUNCTION, &CurlPool::on_open_socket);
  curl_easy_setopt(transfer->easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(transfer->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlPool::on_close_socket);
  curl_easy_setopt(transfer->easy, CURLOPT_CLOSESOCKETDATA, this);
  // queued_at starts both the wait for a free connection and the total limit (see arm_deadline and
  // overdue).
  transfer->state = Transfer::State::queued;
  transfer->queued_at = Clock::now();
  queue_.push_back(transfer);
  // The transfer may start here if a slot is free; an exception fails all transfers through
  // guarded() and does not reach the caller.
  guarded([this] { settle(); });
}

// Only a queued or active transfer is ended, with runtime::Cancelled; cancelling a done transfer
// has no effect, so a second cancel does nothing.
void CurlPool::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->state == Transfer::State::queued) {
    std::erase(queue_, transfer);
  } else if (transfer->state == Transfer::State::active) {
    // Stopping a transfer midway closes its connection.
    curl_multi_remove_handle(multi_, transfer->easy);
    active_.erase(transfer->easy);
  } else {
    return;
  }
  finish(transfer, std::make_exception_ptr(runtime::Cancelled{}));
  guarded([this] { settle(); });
}

// The handler is moved out and the field cleared before it runs, so a handler that calls back into
// the pool finds the transfer done and cannot run twice.
void CurlPool::finish(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
  transfer->state = Transfer::State::done;
  transfer->error = std::move(error);
  auto resume = std::move(transfer->resume);
  transfer->resume = nullptr;
  if (resume) resume();
}

template <class Work>
void CurlPool::guarded(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    fail_all(std::current_exception());
  }
}

void CurlPool::fail_all(const std::exception_ptr& error) noexcept {
  // The parked failure is cleared on entry, since it is the error being spread or is superseded by
  // it, and again on exit, which drops anything parked while handlers ran.
  callback_failure_ = nullptr;
  if (shut_down_) return;
  // Taken one at a time: nothing here may need memory that just ran out.
  while (!queue_.empty()) {
    // Each transfer leaves its container before finish runs its handler, so a handler that cancels
    // it finds it already done.
    std::shared_ptr<Transfer> transfer = std::move(queue_.front());
    queue_.pop_front();
    try {
      finish(transfer, error);
    } catch (...) {  // this task cannot be resumed; the others still can
    }
  }
  while (!active_.empty()) {
    const auto it = active_.begin();
    std::shared_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    // The handle is removed from the multi handle before finish, so libcurl stops driving a
    // transfer that has been reported failed.
    curl_multi_remove_handle(multi_, transfer->easy);
    try {
      finish(transfer, error);
    } catch (...) {
    }
  }
  callback_failure_ = nullptr;
}

void CurlPool::rethrow_callback_failure() {
  if (!callback_failure_) return;
  // The failure is moved out and the member cleared before the rethrow, so the same failure is
  // raised only once.
  std::exception_ptr failure = std::move(callback_failure_);
  callback_failure_ = nullptr;
  std::rethrow_exception(failure);
}

// libcurl's callbacks. They only record what libcurl asks for; no call goes
// back into libcurl from within them, and no exception leaves them: a
// failure is kept for the pool to raise once libcurl has returned.

int CurlPool::on_socket(CURL* easy, curl_socket_t fd, int what, void* pool_ptr, void*) {
  auto* pool = static_cast<CurlPool*>(pool_ptr);
  try {
    pool->watch_socket(easy, fd, what);
  } catch (...) {
    // Only the first failure is kept; returning -1 tells libcurl that the callback failed.
    if (!pool->callback_failure_) pool->callback_failure_ = std::current_exception();
    return -1;
  }
  return 0;
}

int CurlPool::on_timer(CURLM*, long timeout_ms, void* pool_ptr) {
  auto* pool = static_cast<CurlPool*>(pool_ptr);
  if (!pool->curl_timer_) return 0;
  // A negative timeout means libcurl wants no timer, so the pending wait is cancelled and its
  // handler returns on the error.
  if (timeout_ms < 0) {
    pool->curl_timer_->cancel();
    return 0;
  }
  try {
    // expires_after cancels the previous wait, so only the latest timeout libcurl asked for fires,
    // and it then reaches libcurl as CURL_SOCKET_TIMEOUT.
    pool->curl_timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    // weak_from_this needs the pool to be owned by a shared_ptr; a wait that outlives the pool
    // then does nothing.
    pool->curl_timer_->async_wait([weak = pool->weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->guarded([&self] { self->socket_action(CURL_SOCKET_TIMEOUT, 0); });
    });
  } catch (...) {
    if (!pool->callback_failure_) pool->callback_failure_ = std::current_exception();
    return -1;
  }
  return 0;
}

curl_socket_t CurlPool::on_open_socket(void* pool_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* pool = static_cast<CurlPool*>(pool_ptr);
  // Only connection sockets (CURLSOCKTYPE_IPCXN) are made here; other kinds, and any request after
  // shutdown, get CURL_SOCKET_BAD and that open fails.
  if (purpose != CURLSOCKTYPE_IPCXN || pool->shut_down_) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps connection sockets out of child processes.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    // A watch left for this number belongs to a socket closed behind our back.
    if (auto stale = pool->watches_.find(fd); stale != pool->watches_.end()) {
      stale->second->closed = true;
      // The stale descriptor is released rather than closed, because the number now names the new
      // socket.
      stale->second->descriptor.release();
      pool->watches_.erase(stale);
    }
    // The socket is watched as owned from its creation, but it is not armed until on_socket says
    // what libcurl wants.
    pool->watches_.emplace(fd, std::make_shared<Watch>(pool->io_, fd, true));
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// A socket that is unknown or not owned is simply closed. For an owned socket, closed is set and
// the generation bumped before the close, so its aborted waits arrive stale and on_ready drops
// them.
int CurlPool::on_close_socket(void* pool_ptr, curl_socket_t fd) {
  auto* pool = static_cast<CurlPool*>(pool_ptr);
  auto it = pool->watches_.find(fd);
  if (it == pool->watches_.end() || !it->second->owned) return ::close(fd);
  Watch& watch = *it->second;
  watch.closed = true;
  ++watch.generation;
  boost::system::error_code error;
  watch.descriptor.close(error);
  pool->watches_.erase(it);
  return error ? -1 : 0;
}

void CurlPool::watch_socket(CURL* easy, curl_socket_t fd, int what) {
  auto it = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return;
    std::shared_ptr<Watch> watch = it->second;
    // Interest is cleared and the generation bumped before the cancel, so on_ready discards the
    // aborted waits.
    watch->wanted = 0;
    ++watch->generation;
    watch->read_pending = watch->write_pending = false;
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
    // A socket that is not ours, such as the resolver's, is forgotten entirely; its descriptor is
    // released so that closing it stays with libcurl.
    if (!watch->owned) {
      watch->closed = true;
      watch->descriptor.release();
      watches_.erase(it);
      return;
    }
    // A paused transfer's connection is not watched until it resumes, yet
    // it is in use: closing it as idle would cut the reply short.
    const auto owner = easy ? active_.find(easy) : active_.end();
    if (owner != active_.end() && owner->second->paused) {
      watch->paused = true;
      return;
    }
    // A connection going back to libcurl's cache rests from now on.
    watch->released_once = true;
    watch->idle_since = Clock::now();
    return;
  }
  if (it == watches_.end()) {
    // A socket libcurl made without us, such as the resolver's.
    try {
      it = watches_.emplace(fd, std::make_shared<Watch>(io_, fd, false)).first;
    } catch (...) {
      return;  // unwatchable: libcurl's own timeouts still end the transfer
    }
  }
  // New interest replaces the old and ends any pause; a wait still pending for a direction that
  // was dropped is ignored by on_ready.
  it->second->wanted = what;
  it->second->paused = false;
  arm(it->second);
}

// Each wait captures the generation current when it was armed, and a later bump makes its
// completion stale. The handler's shared_ptr keeps the Watch alive even after it leaves watches_.
void CurlPool::arm(const std::shared_ptr<Watch>& watch) {
  auto weak = weak_from_this();
  const std::uint64_t generation = watch->generation;
  if ((watch->wanted & CURL_POLL_IN) && !watch->read_pending) {
    watch->read_pending = true;
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak, watch, generation](const boost::system::error_code& error) {
                                   if (auto self = weak.lock())
                                     self->guarded([&] { self->on_ready(watch, generation, true, error); });
                                 });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->write_pending) {
    watch->write_pending = true;
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 [weak, watch, generation](const boost::system::error_code& error) {
                                   if (auto self = weak.lock())
                                     self->guarded([&] { self->on_ready(watch, generation, false, error); });
                                 });
  }
}

void CurlPool::on_ready(const std::shared_ptr<Watch>& watch, std::uint64_t generation, bool read,
                        const boost::system::error_code& error) {
  // A stale, closed or shut-down completion changes nothing: its pending flag belongs to whatever
  // state replaced it.
  if (watch->closed || generation != watch->generation || shut_down_) return;
  (read ? watch->read_pending : watch->write_pending) = false;
  if (error == asio::error::operation_aborted) return;
  if (!(watch->wanted & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
  int events = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  // Any other wait error goes to libcurl as CURL_CSELECT_ERR together with the direction, so
  // libcurl can fail the transfer.
  if (error) events |= CURL_CSELECT_ERR;
  socket_action(watch->fd, events);
  // The socket is re-armed only afterwards, because socket_action may have closed it or changed
  // what it wants, and arm() follows the new `wanted`.
  if (!watch->closed && !shut_down_) arm(watch);
}

void CurlPool::socket_action(curl_socket_t fd, int events) {
  if (shut_down_) return;
  // libcurl requires `running`, but completions are read through collect_finished in settle.
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  settle();
}

// The order matters. Finished transfers free their slots before queued ones start; for example,
// with a cap of 2 and both running transfers done, two queued transfers start in the same pass.
// The idle limit and the deadline then apply to the resulting state. A callback failure is raised
// both before and after the work.
void CurlPool::settle() {
  if (shut_down_) return;
  rethrow_callback_failure();
  collect_finished();
  resume_paused();
  start_queued();
  enforce_idle_limit();
  arm_deadline();
  rethrow_callback_failure();
}

void CurlPool::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto it = active_.find(easy);
    // A handle no longer in active_ was already cancelled or timed out, so its message is skipped.
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> transfer = it->second;
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    // A callback that aborted the transfer kept the real reason.
    std::exception_ptr error = transfer->error;
    if (!error && code != CURLE_OK) {
      // A filled error buffer is preferred, because it is more specific than the generic text for
      // the code.
      std::string text = transfer->error_text[0] ? transfer->error_text : curl_easy_strerror(code);
      // A timeout counts as the read phase once the transfer has connected, otherwise as the
      // connect phase.
      if (code == CURLE_OPERATION_TIMEDOUT) {
        error = std::make_exception_ptr(HttpTimeoutError(
            transfer->connected ? HttpTimeoutError::Phase::read : HttpTimeoutError::Phase::connect, text));
      } else {
        error = std::make_exception_ptr(HttpError(text));
      }
    }
    finish(transfer, error);
  }
}

void CurlPool::start_queued() {
  while (!queue_.empty() && active_.size() < max_connections_) {
    std::shared_ptr<Transfer> transfer = queue_.front();
    queue_.pop_front();
    const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy);
    // A handle that libcurl refuses fails only its own transfer, and the loop goes on with the
    // next.
    if (code != CURLM_OK) {
      finish(transfer, std::make_exception_ptr(HttpError(curl_multi_strerror(code))));
      continue;
    }
    transfer->state = Transfer::State::active;
    active_.emplace(transfer->easy, transfer);
  }
}

void CurlPool::resume_paused() {
  for (auto& [easy, transfer] : active_) {
    // resume_posted lets each pause post only one resume, and posting runs curl_easy_pause as a
    // separate loop handler.
    if (!transfer->paused || transfer->resume_posted) continue;
    transfer->resume_posted = true;
    asio::post(io_, [weak = weak_from_this(), transfer] {
      if (auto self = weak.lock()) self->guarded([&] { self->resume(transfer); });
    });
  }
}

void CurlPool::resume(const std::shared_ptr<Transfer>& transfer) {
  // The resume is dropped if the pool shut down, or the transfer has ended or was resumed in the
  // meantime.
  if (shut_down_ || transfer->state != Transfer::State::active || !transfer->paused) return;
  transfer->paused = false;
  transfer->resume_posted = false;
  transfer->unyielded_bytes = 0;
  // Delivers what libcurl held back, then has the socket watched again and
  // libcurl called back at once for the rest.
  transfer->resuming = true;
  const CURLcode code = curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  transfer->resuming = false;
  // If CONT fails while the transfer is still active, it ends with the error its callback stored,
  // or else with libcurl's text.
  if (code != CURLE_OK && transfer->state == Transfer::State::active) {
    curl_multi_remove_handle(multi_, transfer->easy);
    active_.erase(transfer->easy);
    finish(transfer, transfer->error ? transfer->error : std::make_exception_ptr(HttpError(curl_easy_strerror(code))));
  }
  settle();
}

bool CurlPool::is_idle(const Watch& watch) const {
  // A fresh socket never returned to the cache (released_once false) and a socket held by a paused
  // transfer are both busy, not idle.
  return watch.owned && !watch.closed && !watch.retired && !watch.paused && watch.released_once && watch.wanted == 0;
}

void CurlPool::retire(Watch& watch) {
  ::shutdown(watch.fd, SHUT_RDWR);
  watch.retired = true;
}

void CurlPool::enforce_idle_limit() {
  std::vector<Watch*> idle;
  for (auto& [fd, watch] : watches_)
    if (is_idle(*watch)) idle.push_back(watch.get());
  if (idle.size() <= max_idle_) return;
  // For example, with max_idle_ 2 and five idle sockets, the three with the oldest idle_since are
  // retired.
  std::sort(idle.begin(), idle.end(), [](const Watch* a, const Watch* b) { return a->idle_since < b->idle_since; });
  for (std::size_t i = 0; i < idle.size() - max_idle_; ++i) retire(*idle[i]);
}

// One timer covers all limits: the earliest of each queued transfer's pool and total limit, each
// running transfer's read and total limit, and each idle socket's expiry.
void CurlPool::arm_deadline() {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& transfer : queue_) {
    consider(transfer->queued_at + transfer->timeouts.pool);
    if (transfer->timeouts.total) consider(transfer->queued_at + *transfer->timeouts.total);
  }
  for (const auto& [easy, transfer] : active_) {
    if (transfer->connected) consider(transfer->last_progress + transfer->timeouts.read);
    if (transfer->timeouts.total) consider(transfer->queued_at + *transfer->timeouts.total);
  }
  for (const auto& [fd, watch] : watches_)
    if (is_idle(*watch)) consider(watch->idle_since + idle_expiry_);
  // A timer already armed for the same or an earlier moment is kept; on_deadline clears
  // deadline_armed_ so that the settle it ends with arms the next one.
  if (!next || (deadline_armed_ && *deadline_armed_ <= *next)) return;
  deadline_armed_ = *next;
  deadline_timer_->expires_at(*next);
  deadline_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->guarded([&self] { self->on_deadline(); });
  });
}

namespace {

// The time-out `transfer` has run into by `now`, or null: its total limit,
// else its wait for a connection (queued) or for the peer (running).
std::exception_ptr overdue(const Transfer& transfer, Clock::time_point now) {
  using Phase = HttpTimeoutError::Phase;
  auto timeout = [](Phase phase, const char* what, std::chrono::milliseconds limit) {
    return std::make_exception_ptr(HttpTimeoutError(phase, what + std::to_string(limit.count()) + " ms"));
  };
  const AsyncHttpTimeouts& limits = transfer.timeouts;
  // The total limit is checked first, so a transfer past both its total and its pool limit reports
  // total.
  if (limits.total && transfer.queued_at + *limits.total <= now)
    return timeout(Phase::total, "the request took longer than its limit of ", *limits.total);
  if (transfer.state == Transfer::State::queued) {
    if (transfer.queued_at + limits.pool <= now)
      return timeout(Phase::pool, "no connection became free within ", limits.pool);
  } else if (transfer.connected && transfer.last_progress + limits.read <= now) {
    return timeout(Phase::read, "the server sent nothing for ", limits.read);
  }
  return nullptr;
}

}  // namespace

void CurlPool::on_deadline() {
  if (shut_down_) return;
  deadline_armed_.reset();
  const Clock::time_point now = Clock::now();
  // Overdue transfers are collected before any is ended, because finish runs handlers that may
  // change queue_ and active_.
  std::vector<std::pair<std::shared_ptr<Transfer>, std::exception_ptr>> ended;
  for (const auto& transfer : queue_)
    if (auto error = overdue(*transfer, now)) ended.emplace_back(transfer, std::move(error));
  for (const auto& [easy, transfer] : active_)
    if (auto error = overdue(*transfer, now)) ended.emplace_back(transfer, std::move(error));
  for (auto& [transfer, error] : ended) {
    if (transfer->state == Transfer::State::queued) {
      std::erase(queue_, transfer);
    } else {
      curl_multi_remove_handle(multi_, transfer->easy);
      active_.erase(transfer->easy);
    }
    finish(transfer, std::move(error));
  }
  // Idle sockets whose idle_expiry_ has passed are retired here.
  for (auto& [fd, watch] : watches_)
    if (is_idle(*watch) && watch->idle_since + idle_expiry_ <= now) retire(*watch);
  // Slots freed here let queued transfers start, and settle arms the next deadline.
  settle();
}

// As an execution-context service, the registry is shut down along with its context, and it then
// shuts down each pool it can still reach.
CurlPoolRegistry::CurlPoolRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

void CurlPoolRegistry::add(const std::shared_ptr<CurlPool>& pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries are pruned on each add, so the list holds only pools that are alive.
  std::erase_if(pools_, [](const std::weak_ptr<CurlPool>& p) { return p.expired(); });
  pools_.push_back(pool);
}

void CurlPoolRegistry::shutdown() {
  std::vector<std::weak_ptr<CurlPool>> pools;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is swapped out under the lock and the pools are shut down without holding it, so a
    // pool's shutdown never runs inside the lock.
    pools.swap(pools_);
  }
  for (auto& weak : pools)
    if (auto pool = weak.lock()) pool->shutdown();
}

}  // namespace corvix::support::async_http
