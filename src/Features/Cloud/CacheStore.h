#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Features/Cloud/CacheSchema.h"

namespace qh {

class SQLiteConnection;

// The only reader and writer of the offline cache, serialising its own calls. No operation
// reports a failure: a failed read gives no rows, and a failed replace is rolled back whole,
// logged, and leaves the earlier rows in place.
class CacheStore {
  public:
    // Opens (and creates when missing) the cache file; ":memory:" keeps it in memory. Throws when
    // the file cannot be opened or holds no usable cache.
    explicit CacheStore(const std::string& path);
    ~CacheStore();
    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;

    void replaceAccounts(const std::vector<CachedAccount>& rows);
    // Sorted by e-mail address as file lists sort names: letter case ignored, digit runs by value.
    std::vector<CachedAccount> fetchAccounts();
    // Replaces the rows of `accountID`; the given rows are stored as they are.
    void replaceRules(const std::vector<CachedRule>& rows, const UUID& accountID);
    // By position, ascending.
    std::vector<CachedRule> fetchRules(const UUID& accountID);
    void replaceLog(const std::vector<CachedAutoMoveLogEntry>& rows, const UUID& accountID);
    // Newest movedAt first, at most `limit` rows; none for a limit of zero or less.
    std::vector<CachedAutoMoveLogEntry> fetchLog(const UUID& accountID, int64_t limit);

  private:
    std::mutex mutex_;
    std::unique_ptr<SQLiteConnection> connection_;
};

// "cloud-cache.sqlite" in the application's data folder, which is created when missing.
std::filesystem::path cloudCacheStoreURL();

// Orders texts as the platform's file lists do: letter case ignored, runs of digits compared by
// their value, in the user's locale.
bool localizedStandardLess(const std::string& a, const std::string& b);
// The same in the named ICU locale (e.g. "de_DE", "en_US_POSIX") instead of the process's.
bool localizedStandardLess(const std::string& a, const std::string& b, const std::string& localeID);

}  // namespace qh
