#include "Core/ProcessSetup.h"

#include "Core/BrokenPipe.h"
#include "Core/LargeAllocations.h"

namespace qh {

void setUpProcess() {
    ignoreBrokenPipeSignals();
    keepLargeAllocationsReturnable();
}

}  // namespace qh
