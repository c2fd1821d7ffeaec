#pragma once

#include <memory>

#include "Core/MigrationSnapshot.h"
#include "Features/Backend/Backend.h"

namespace qh {

// Joins the two modes' backends for migration in either direction.
class MigrationCoordinator {
  public:
    MigrationCoordinator(std::shared_ptr<Backend> local, std::shared_ptr<Backend> cloud);

    // Local export, then cloud import; the cloud side's result.
    MigrationResult migrateToCloud();
    // Cloud export, then local import; the local side's result.
    MigrationResult pullToLocal();

  private:
    const std::shared_ptr<Backend> local_;
    const std::shared_ptr<Backend> cloud_;
};

}  // namespace qh
