#include "Features/Cloud/MigrationCoordinator.h"

namespace qh {

MigrationCoordinator::MigrationCoordinator(std::shared_ptr<Backend> local, std::shared_ptr<Backend> cloud)
    : local_(std::move(local)), cloud_(std::move(cloud)) {}

MigrationResult MigrationCoordinator::migrateToCloud() {
    return cloud_->importSnapshot(local_->exportSnapshot());
}

MigrationResult MigrationCoordinator::pullToLocal() {
    return local_->importSnapshot(cloud_->exportSnapshot());
}

}  // namespace qh
