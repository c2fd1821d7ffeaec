#include "App/Widgets/AccountPalette.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qh {

const std::array<QColor, 8>& accountPalette() {
    static const std::array<QColor, 8> palette{
        QColor::fromRgbF(0.91f, 0.3f, 0.45f), QColor::fromRgbF(0.2f, 0.55f, 0.95f),
        QColor::fromRgbF(0.95f, 0.55f, 0.1f), QColor::fromRgbF(0.3f, 0.75f, 0.4f),
        QColor::fromRgbF(0.65f, 0.3f, 0.85f), QColor::fromRgbF(0.95f, 0.8f, 0.2f),
        QColor::fromRgbF(0.2f, 0.75f, 0.75f), QColor::fromRgbF(0.85f, 0.45f, 0.65f),
    };
    return palette;
}

QColor accountColor(const UUID& accountID, const std::vector<Account>& accounts) {
    const std::string key = accountID.uuidString();
    std::vector<std::string> ids;
    ids.reserve(accounts.size());
    for (const Account& account : accounts) ids.push_back(account.id.uuidString());
    std::sort(ids.begin(), ids.end());
    if (auto it = std::find(ids.begin(), ids.end(), key); it != ids.end())
        return accountPalette()[static_cast<size_t>(it - ids.begin()) % 8];

    // The text is ASCII, so its bytes are its code points.
    uint64_t sum = 0;
    for (unsigned char c : key) sum += c;
    return accountPalette()[sum % 8];
}

}  // namespace qh
