#include "Features/Backend/ScannerEvent.h"

namespace qh {

std::string_view toString(ScannerEvent::Kind kind) {
    switch (kind) {
        case ScannerEvent::Kind::syncStarted: return "syncStarted";
        case ScannerEvent::Kind::syncCompleted: return "syncCompleted";
        case ScannerEvent::Kind::syncFailed: return "syncFailed";
        case ScannerEvent::Kind::needsReauth: return "needsReauth";
    }
    return "?";
}

}  // namespace qh
