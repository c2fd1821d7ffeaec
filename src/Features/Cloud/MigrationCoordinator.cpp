/*
 * Moves a whole snapshot between the local and cloud backends in either direction: one side
 * exports, the other imports, both under the same stop token.
 */
#include "Features/Cloud/MigrationCoordinator.h"

namespace qh {

MigrationCoordinator::MigrationCoordinator(std::shared_ptr<Backend> local, std::shared_ptr<Backend> cloud,
                                           std::stop_token stop)
    : local_(std::move(local)), cloud_(std::move(cloud)), stop_(std::move(stop)) {}

MigrationResult MigrationCoordinator::migrateToCloud() {
    // The export completes before the import begins; only the import's result is returned.
    return cloud_->importSnapshot(local_->exportSnapshot(stop_), stop_);
}

MigrationResult MigrationCoordinator::pullToLocal() {
    return local_->importSnapshot(cloud_->exportSnapshot(stop_), stop_);
}

}  // namespace qh
