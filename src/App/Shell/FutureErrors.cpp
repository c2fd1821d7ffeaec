/*
 * Turns a captured failure into user-facing text by rethrowing it and matching its type.
 */
#include "App/Shell/FutureErrors.h"

#include <QException>

#include "Core/Error.h"

namespace qh {

QString describeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const QUnhandledException& wrapped) {
        // Recursing peels nested wrappers until the inner exception is reached.
        if (wrapped.exception()) return describeException(wrapped.exception());
        return QStringLiteral("Unknown error");
    } catch (const std::exception& e) {
        return QString::fromStdString(describe(e));
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace qh
