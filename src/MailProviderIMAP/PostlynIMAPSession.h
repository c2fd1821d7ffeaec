#pragma once

// Internal to the IMAP client's source files: the session under a client and the helpers that
// more than one of its files needs. Not installed.

#include <libetpan/libetpan.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/BrokenPipe.h"
#include "Core/Concurrency.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"

namespace qh {

namespace detail {

// The connection under a session, as a descriptor of our own beside the library's: another thread
// may shut it down to end a blocking call at once, and since the library only ever closes its own
// duplicate, a shutdown can never reach a descriptor that was closed and reused meanwhile.
class SessionSocket {
public:
    enum class Cut { none, cancelled, timedOut };

    ~SessionSocket() { release(); }

    // Takes the socket over; one that is cut already is shut down at once.
    void attach(int fd) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        if (cut_ != Cut::none) ::shutdown(fd_, SHUT_RDWR);
    }
    void release() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int descriptor() const {
        std::lock_guard lock(mutex_);
        return fd_;
    }
    // A cancel stays for good; a timeout only until the next attempt.
    void cut(Cut why) {
        std::lock_guard lock(mutex_);
        if (cut_ != Cut::cancelled) cut_ = why;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void startAttempt() {
        std::lock_guard lock(mutex_);
        if (cut_ == Cut::timedOut) cut_ = Cut::none;
    }
    Cut reason() const {
        std::lock_guard lock(mutex_);
        return cut_;
    }

private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    Cut cut_ = Cut::none;
};

// Cuts the connection once the limit has passed, unless it is ended before.
class AttemptDeadline {
public:
    AttemptDeadline(SessionSocket& socket, std::chrono::seconds limit)
        : thread_([&socket, limit](std::stop_token stop) {
              if (SystemClock().sleepFor(static_cast<double>(limit.count()), std::move(stop)))
                  socket.cut(SessionSocket::Cut::timedOut);
          }) {}

private:
    std::jthread thread_;
};

}  // namespace detail

using detail::AttemptDeadline;
using detail::SessionSocket;

struct IMAPSession {
    mailimap* imap = nullptr;
    ResponseMeter meter;
    bool overflowed = false;
    SessionSocket socket;
    int limitSeconds = imapTimeoutSeconds;
    // From the start of a connect until its login has ended.
    std::optional<AttemptDeadline> deadline;
    std::optional<std::chrono::steady_clock::time_point> attemptEnds;
    // When the last attempt ran out of time; calls that queued behind it fail at once until one
    // more limit has passed, so that a stalled server costs them one wait, not one each.
    std::optional<std::chrono::steady_clock::time_point> lastTimeout;

    void endAttempt() {
        deadline.reset();
        attemptEnds.reset();
    }
    void close() {
        if (imap) mailimap_free(imap);
        imap = nullptr;
        socket.release();
    }
    ~IMAPSession() {
        endAttempt();
        close();
    }
};

namespace detail {

// One operation at a time on the session; a write to a dropped connection fails with EPIPE
// instead of ending the process, whatever the host did about SIGPIPE. Any operation but the
// connect and its login ends the connect's time limit.
struct Serialised {
    enum class Step { connecting, other };
    Serialised(std::mutex& mutex, IMAPSession& session, Step step = Step::other) : lock(mutex) {
        session.meter.reset();
        session.overflowed = false;
        if (step == Step::other) session.endAttempt();
    }
    std::lock_guard<std::mutex> lock;
    BrokenPipeGuard noSigpipe;
};

// Owners for libetpan results, freed however an operation ends. What the library does with a
// result when the server refuses the command differs by call (libetpan 1.9.4, read in its source
// and checked against a server answering NO and BAD):
// - SEARCH, UID SEARCH, LIST, LSUB, STATUS: on NO the result (possibly empty) is handed over like
//   an answer and is the caller's to free; on BAD none is handed over.
// - FETCH, UID FETCH: on NO with no FETCH data the library frees the list itself and leaves the
//   pointer set; a NO after some data counts as success with what came; on BAD none is handed
//   over. Hence `fetchList`, which takes the list only from a success and fails a NO after data.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* value) : p(value) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) Free(p);
    }
    T* release() {
        T* value = p;
        p = nullptr;
        return value;
    }
};
using OwnedSet = Owned<mailimap_set, mailimap_set_free>;
using OwnedFetchType = Owned<mailimap_fetch_type, mailimap_fetch_type_free>;
using OwnedSearchKey = Owned<mailimap_search_key, mailimap_search_key_free>;
using OwnedList = Owned<clist, mailimap_list_result_free>;
using OwnedFetchList = Owned<clist, mailimap_fetch_list_free>;
using OwnedSearchResult = Owned<clist, mailimap_search_result_free>;
using OwnedStoreAtt = Owned<mailimap_store_att_flags, mailimap_store_att_flags_free>;

template <class T, class F>
void forEach(clist* list, F&& f) {
    if (!list) return;
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) f(static_cast<T*>(clist_content(it)));
}

// Defined beside the session.
bool localFailure(int rc);
void check(IMAPSession& session, const char* operation, int rc);
mailimap& live(IMAPSession& session, const char* operation);

// Defined beside the fetches.
mailimap_set* makeSet(const UIDSet& uids);
// FETCH (or UID FETCH with `byUID`) into `result`, which holds the list only when the server
// answered; a NO after data fails with the list held.
int fetchList(IMAPSession& session, bool byUID, mailimap_set* set, mailimap_fetch_type* type, OwnedFetchList& result);

}  // namespace detail

}  // namespace qh
