#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "Core/Date.h"
#include "Core/Error.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/Backend/ScannerEvent.h"
#include "MailProvider/MailProvider.h"

namespace qh {

class MoveIntentLog;

// Receives one event; the poll waits for it to return.
using EventSink = std::function<void(const ScannerEvent&)>;
using NowFunction = std::function<Date()>;
// Whether the application is quitting, so that a failure may be the quit cutting a call short.
using QuitCheck = std::function<bool()>;

struct PollSummary {
    int64_t fetched = 0;
    // Messages a rule caught and that got a log entry, hide included.
    int64_t autoMoved = 0;
    bool operator==(const PollSummary&) const = default;
};

class PollAccountError : public Error {
public:
    static PollAccountError accountNotFound(const UUID& accountID) { return PollAccountError(accountID); }
    const UUID& accountID() const { return accountID_; }
    bool operator==(const PollAccountError& other) const { return accountID_ == other.accountID_; }

private:
    explicit PollAccountError(const UUID& accountID);
    UUID accountID_;
};

// One poll of one account: finish moves an earlier run left open, fetch what arrived since the
// stored cursor together with the bodies when mail came and a rule reads them, mark the entries
// of the restores the fetch reports finished (deleting their rules where asked) and only then let
// the provider drop its record of them, store the new
// cursor when it moved, then move and log every message a rule catches, each destination's
// messages together, and last carry out the rule applies an earlier run left unfinished. Emits
// syncStarted first and syncCompleted last; throws the first error met, leaving done what was
// done. A failed unfinished apply is thrown after syncCompleted, which reports what the poll
// did, that apply's moves included; so are moves the server would not finish (the originals
// kept, as when it refuses EXPUNGE), which stay open, and messages of earlier moves that stay
// where they were for good, said once (`MovesLeftUndoneError`). Without `intents`, open moves are tracked
// for this call only; without `quitting`, no failure is taken for a quit.
PollSummary pollAccount(const UUID& accountID, StorageClient& storage, MailProvider& provider, const EventSink& onEvent,
                        const NowFunction& now, MoveIntentLog* intents = nullptr, const QuitCheck& quitting = nullptr);

// Whether a failed move says that its destination folder does not exist.
bool isMissingFolderError(const std::exception& error);

// Whether a failure says that the account's credentials were rejected.
bool isAuthFailure(const std::exception& error);

// Whether the server's own answer to what was asked refused it, so that asking again would meet
// the same answer. A failure that may pass by its kind (the way to the server, the sign-in, the
// server asking to wait or failing on its side) is no such refusal, nor is an error that says no
// kind (the store's, a bug's).
bool refusedForGood(const std::exception& error);

}  // namespace qh
