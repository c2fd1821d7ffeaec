/*
 * Gives each CloudBackendError case two texts: a short name, which becomes the error's
 * description, and a sentence the user sees. Each is a switch over the three cases.
 */
#include "Features/Cloud/CloudBackendError.h"

namespace qh {

namespace {
const char* caseName(CloudBackendError::Case c) {
    switch (c) {
        case CloudBackendError::Case::notSignedIn:
            return "notSignedIn";
        case CloudBackendError::Case::readOnlyCache:
            return "readOnlyCache";
        case CloudBackendError::Case::invalidServerResponse:
            return "invalidServerResponse";
    }
    // Only a value outside the three enumerators gets here, and it takes the first case's name.
    return "notSignedIn";
}
}  // namespace

CloudBackendError::CloudBackendError(Case c) : Error(caseName(c)), case_(c) {}

std::string CloudBackendError::localizedDescription() const {
    switch (case_) {
        case Case::notSignedIn:
            return "You need to sign in to use cloud sync.";
        case Case::readOnlyCache:
            return "This operation is not available in offline mode.";
        case Case::invalidServerResponse:
            return "The server returned an unexpected response.";
    }
    return description();
}

}  // namespace qh
