/*
 * Turns the gap between two dates into a phrase in its largest whole unit, translated under the
 * "RelativeDate" context.
 */
#include "App/Widgets/RelativeDate.h"

#include <QCoreApplication>

#include <cmath>

namespace qh {

QString relativeDateText(Date date, Date now) {
    const double elapsed = std::max(0.0, now.secondsSinceReferenceDate - date.secondsSinceReferenceDate);
    const auto whole = static_cast<long long>(std::floor(elapsed));
    auto unit = [](long long n, const char* one, const char* many) {
        return n == 1 ? QCoreApplication::translate("RelativeDate", one)
                      : QCoreApplication::translate("RelativeDate", many).arg(n);
    };
    if (whole < 60) return unit(whole, "1 second", "%1 seconds");
    if (whole < 3600) return unit(whole / 60, "1 minute", "%1 minutes");
    // Integer division truncates: 7260 seconds gives 7260 / 3600 = 2, so "2 hours", never a
    // rounded-up value.
    if (whole < 86400) return unit(whole / 3600, "1 hour", "%1 hours");
    return unit(whole / 86400, "1 day", "%1 days");
}

}  // namespace qh
