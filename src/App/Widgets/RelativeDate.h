#pragma once

#include <QString>

#include "Core/Date.h"

namespace qh {

// The time from `date` to `now` in words, in its largest whole unit: "12 seconds", "1 minute",
// "3 hours", "2 days". A date in the future reads as "0 seconds".
QString relativeDateText(Date date, Date now);

}  // namespace qh
