/*
 * Declares the cloud backend's three failures. The constructor is private, so errors are made only
 * through the static factories, one for each case.
 */
#pragma once

#include <string>

#include "Core/Error.h"

namespace qh {

// The cloud backend's own failures, each with the text the user sees.
class CloudBackendError : public Error {
  public:
    enum class Case { notSignedIn, readOnlyCache, invalidServerResponse };

    static CloudBackendError notSignedIn() { return CloudBackendError(Case::notSignedIn); }
    static CloudBackendError readOnlyCache() { return CloudBackendError(Case::readOnlyCache); }
    static CloudBackendError invalidServerResponse() {
        return CloudBackendError(Case::invalidServerResponse);
    }

    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;
    // Two errors are equal when their cases match; the description text plays no part.
    bool operator==(const CloudBackendError& other) const { return case_ == other.case_; }

  private:
    explicit CloudBackendError(Case c);
    Case case_;
};

}  // namespace qh
