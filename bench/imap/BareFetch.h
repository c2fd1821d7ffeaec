#pragma once
// The yardstick of the poll benchmark: the same UID FETCH the provider sends, straight through
// libetpan, with no parsing or mapping of the answer.
#include <string>

namespace qh::bench {

// Fetches every message of INBOX from UID 1; returns how many came back.
size_t bareFetch(const std::string& host, int port, const std::string& caFile, const std::string& user,
                 const std::string& password);

}  // namespace qh::bench
