#pragma once

#include <QColor>

#include <array>
#include <vector>

#include "Core/Account.h"
#include "Core/UUID.h"

namespace qh {

// The eight account colours, in the order the colour rule indexes them.
const std::array<QColor, 8>& accountPalette();

// The colour of an account: its rank among the ids of `accounts` (upper-case text order), modulo
// eight; an id not in the list gets a colour from the sum of its text's code points.
QColor accountColor(const UUID& accountID, const std::vector<Account>& accounts);

}  // namespace qh
