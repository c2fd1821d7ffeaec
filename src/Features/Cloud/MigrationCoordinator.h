#pragma once

#include <memory>
#include <stop_token>

#include "Core/MigrationSnapshot.h"
#include "Features/Backend/Backend.h"

namespace qh {

// Joins the two modes' backends for migration in either direction.
class MigrationCoordinator {
  public:
    // Once `stop` is asked for (the application quits), a migration ends at the next safe point
    // with OperationStopped: the importing side keeps what it had.
    MigrationCoordinator(std::shared_ptr<Backend> local, std::shared_ptr<Backend> cloud, std::stop_token stop = {});

    // Local export, then cloud import; the cloud side's result.
    MigrationResult migrateToCloud();
    // Cloud export, then local import; the local side's result.
    MigrationResult pullToLocal();

  private:
    const std::shared_ptr<Backend> local_;
    const std::shared_ptr<Backend> cloud_;
    const std::stop_token stop_;
};

}  // namespace qh
