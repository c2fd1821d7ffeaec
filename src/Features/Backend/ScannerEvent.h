#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/Date.h"
#include "Core/UUID.h"

namespace qh {

// Sync progress of one account, as the user interface sees it. Never leaves the process.
struct ScannerEvent {
    enum class Kind { syncStarted, syncCompleted, syncFailed, needsReauth };

    Kind kind = Kind::syncStarted;
    UUID accountID;
    // syncCompleted only.
    int64_t fetched = 0;
    int64_t autoMoved = 0;
    Date at;
    // syncFailed only.
    std::string message;
    // syncCompleted only: the poll wrote log entries (settling, finishing an earlier apply or new
    // mail), so the lists showing the log or counting its entries are out of date.
    bool logChanged = false;

    static ScannerEvent syncStarted(const UUID& accountID) { return {Kind::syncStarted, accountID, 0, 0, {}, {}, false}; }
    static ScannerEvent syncCompleted(const UUID& accountID, int64_t fetched, int64_t autoMoved, Date at,
                                      bool logChanged = false) {
        return {Kind::syncCompleted, accountID, fetched, autoMoved, at, {}, logChanged};
    }
    static ScannerEvent syncFailed(const UUID& accountID, std::string message) {
        return {Kind::syncFailed, accountID, 0, 0, {}, std::move(message), false};
    }
    static ScannerEvent needsReauth(const UUID& accountID) { return {Kind::needsReauth, accountID, 0, 0, {}, {}, false}; }
};

std::string_view toString(ScannerEvent::Kind kind);

}  // namespace qh
