/*
 * Runs cloud mode against a server: session, sign-in, accounts, rules, folders, inbox and
 * snapshots go to the APIClient, while accounts, rules and logs are mirrored into the CacheStore
 * for offline reading. An in-memory account list guarded by mutex_ is the live answer and is also
 * exposed, through a MutableAccountsRef, to a read-only CacheStorageClient. syncFromServer
 * refreshes the list, then each account's rules and log within one deadline. start connects the
 * event stream to a folding relay whose forwarder task refreshes logs after auto-moves, with a
 * per-account spacing, before passing events on to events_.
 */
#include "Features/Cloud/CloudBackend.h"

#include <algorithm>
#include <mutex>

#include "Core/Text.h"
#include "Features/Backend/AppLog.h"
#include "Features/Cloud/CacheStorageClient.h"
#include "Features/Cloud/ServerURL.h"

namespace qh {

namespace {

// Upper bound on the log entries fetched per account on each sync.
constexpr int64_t syncLogLimit = 1000;

// A server record reads as an account exactly as its cache row does.
std::optional<Account> accountFromRecord(const APIClient::AccountResponse& record) {
    return CachedAccount::fromServer(record).toAccount();
}

std::string idText(const UUID& id) {
    return id.uuidString();
}

// While the consumer is busy, a newer event of an account and kind makes the queued one stale.
bool sameAccountAndKind(const ScannerEvent& queued, const ScannerEvent& incoming) {
    return queued.accountID == incoming.accountID && queued.kind == incoming.kind;
}

// The relay keeps a sync with moves apart from one without, so folding never skips a log refresh.
bool sameRelaySlot(const ScannerEvent& queued, const ScannerEvent& incoming) {
    return sameAccountAndKind(queued, incoming) && (queued.autoMoved >= 1) == (incoming.autoMoved >= 1);
}

// False when stopped before `when`.
bool sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop) {
    return SystemClock().sleepFor(std::chrono::duration<double>(when - std::chrono::steady_clock::now()).count(),
                                  std::move(stop));
}

// Converts a configured number of seconds, passed through clampedSeconds, into the steady clock's
// duration.
std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(clampedSeconds(value)));
}

// The browser address of a sign-in start, handed on only when it is https. The server's texts are
// logged as every other server text is: without the secrets of the request they answer.
template <class Answer>
std::string browserAddress(std::string_view operation, const APIClient::WithSecrets<Answer>& answer) {
    const auto& log = AppLog::oauth();
    log.info("{} got URL state={}", operation, answer.secrets.scrub(answer.record.state));
    if (!isHTTPSURL(answer.record.authURL)) {
        log.error("{} invalid URL: {}", operation, answer.secrets.scrub(answer.record.authURL));
        throw CloudBackendError::invalidServerResponse();
    }
    return answer.record.authURL;
}

}  // namespace

// Without a supplied event stream client, one is built for the API's base URL that asks the
// session manager for its token on each use.
CloudBackend::CloudBackend(std::shared_ptr<APIClient> apiClient, std::shared_ptr<CacheStore> cacheStore,
                           std::shared_ptr<SessionManager> sessionManager,
                           std::shared_ptr<EventStreamClient> eventStreamClient, Bounds bounds)
    : apiClient_(std::move(apiClient)),
      cacheStore_(std::move(cacheStore)),
      sessionManager_(std::move(sessionManager)),
      eventStreamClient_(eventStreamClient ? std::move(eventStreamClient)
                                           : std::make_shared<EventStreamClient>(
                                                 apiClient_->config().baseURL,
                                                 [session = sessionManager_] { return session->token(); })),
      bounds_(bounds),
      events_(sameAccountAndKind, Bounds::maximumQueuedEvents),
      accountsRef_(std::make_shared<MutableAccountsRef>()),
      storage_(
          std::make_shared<CacheStorageClient>(cacheStore_, [ref = accountsRef_] { return ref->fetch(); })) {
    // The storage client may outlive the backend: it reaches the list only while the backend lives.
    accountsRef_->setFetch([this] { return accountsSnapshot(); });
}

// The ref's fetch is reset first, so a storage client that outlives the backend gets an empty list
// instead of calling into a destroyed object. stop then joins the forwarders before events_ is
// finished.
CloudBackend::~CloudBackend() {
    accountsRef_->setFetch([] { return std::vector<Account>{}; });
    stop();
    events_.finish();
    try {
        // Flushes any failure-summary lines the limiter is still holding back, so their counts
        // reach the log.
        for (const auto& held : syncFailureLines_.takeHeldBack())
            AppLog::backend().write(LogLevel::error, heldBackLine(held.kind, held));
    } catch (...) {
        // Only a count is lost.
    }
}

// ---- session ----

bool CloudBackend::signedIn() const {
    std::lock_guard lock(mutex_);
    return signedIn_;
}

// Checks only for a cached token; the server may still refuse it on the next request.
void CloudBackend::requireSession() const {
    if (!sessionManager_->cachedToken()) throw CloudBackendError::notSignedIn();
}

std::vector<Account> CloudBackend::accountsSnapshot() const {
    std::lock_guard lock(mutex_);
    return cachedAccounts_;
}

void CloudBackend::setAccounts(std::vector<Account> accounts) {
    std::lock_guard lock(mutex_);
    cachedAccounts_ = std::move(accounts);
}

void CloudBackend::restoreSession() {
    sessionManager_->loadToken();
    const bool present = sessionManager_->hasToken();
    {
        std::lock_guard lock(mutex_);
        signedIn_ = present;
    }
    AppLog::backend().info("restoreSession: signedIn={}", present);
}

// Deletes the token, clears the in-memory list and empties the cached account rows; cached rules
// and log rows stay in the store.
void CloudBackend::signOut() {
    AppLog::backend().info("signOut");
    sessionManager_->deleteToken();
    {
        std::lock_guard lock(mutex_);
        signedIn_ = false;
        cachedAccounts_.clear();
    }
    cacheStore_->replaceAccounts({});
}

APIClient::UserResponse CloudBackend::fetchCurrentUser() {
    requireSession();
    return apiClient_->getMe();
}

// ---- sign-in ----

APIClient::UserResponse CloudBackend::signInWithApple(const std::string& identityToken) {
    const auto& log = AppLog::backend();
    log.info("signInWithApple start tokenLen={}", codePointsOf(identityToken).size());
    try {
        // The token is stored and signedIn_ set before syncing, because syncFromServer returns at
        // once without a token.
        auto [sessionToken, user] = apiClient_->signInWithApple(identityToken, std::string("Mac"));
        sessionManager_->storeToken(sessionToken);
        {
            std::lock_guard lock(mutex_);
            signedIn_ = true;
        }
        log.info("signInWithApple OK user={}", idText(user.id));
        syncFromServer();
        return user;
    } catch (const std::exception& error) {
        log.error("signInWithApple failed: {}", describe(error));
        throw;
    }
}

std::string CloudBackend::startAppleSignIn() {
    return beginAppleSignIn().authURL;
}

CloudBackend::BrowserSignIn CloudBackend::beginAppleSignIn() {
    AppLog::oauth().info("startAppleSignIn requesting auth URL");
    const auto answer = apiClient_->startAppleSignIn();
    // The returned state accompanies the browser address so the caller can match the answer that
    // later comes back.
    return {browserAddress("startAppleSignIn", answer), answer.record.state};
}

APIClient::UserResponse CloudBackend::applySessionToken(const std::string& token) {
    const auto& log = AppLog::oauth();
    log.info("applySessionToken received from deep link");
    // The candidate is checked before it replaces anything, so a refused token leaves the
    // current session, stored or not, as it was.
    APIClient::UserResponse user;
    try {
        user = apiClient_->getMe(token);
    } catch (const std::exception& error) {
        log.error("applySessionToken: getMe failed: {}", describe(error));
        throw;
    }
    sessionManager_->storeToken(token);
    {
        std::lock_guard lock(mutex_);
        signedIn_ = true;
    }
    log.info("applySessionToken resolved user={}", idText(user.id));
    try {
        syncFromServer();
    } catch (const std::exception& error) {
        // The server accepted the token, so the sign-in stands and the caller gets its user; the
        // account list syncs again at the caller's reload.
        log.error("applySessionToken: getMe failed: {}", describe(error));
    }
    return user;
}

// ---- accounts ----

std::vector<Account> CloudBackend::listAccounts() {
    std::optional<std::string> failure;
    return listAccounts(failure);
}

// The cache is read only when the in-memory list is empty, e.g. at startup. Then, with a token, a
// server sync replaces it. A sync failure does not throw: `failure` gets its message and the list
// already held is returned.
std::vector<Account> CloudBackend::listAccounts(std::optional<std::string>& failure) {
    failure.reset();
    if (accountsSnapshot().empty()) {
        std::vector<Account> fromCache;
        for (const auto& row : cacheStore_->fetchAccounts())
            if (auto account = row.toAccount()) fromCache.push_back(std::move(*account));
        setAccounts(std::move(fromCache));
    }
    if (sessionManager_->hasToken()) {
        try {
            syncFromServer();
        } catch (const std::exception& error) {
            // Offline or refused: the list already held is the answer, and the window says why.
            failure = "Could not load accounts: " + describe(error);
        }
    }
    return accountsSnapshot();
}

void CloudBackend::addAccount(const Account&, std::shared_ptr<MailProvider>) {}

Account CloudBackend::addAccountOnServer(const std::string& provider, const std::string& emailAddress,
                                         const std::string& displayName,
                                         const StoredCredentialsPayload& credentials) {
    // The new account is appended locally and cached without a full sync; the syncCompleted event
    // with zero counts tells listeners that it exists.
    requireSession();
    const auto record =
        apiClient_->createAccount(provider, emailAddress, displayName, std::nullopt, credentials);
    const auto account = accountFromRecord(record);
    if (!account) throw CloudBackendError::invalidServerResponse();
    {
        std::lock_guard lock(mutex_);
        cachedAccounts_.push_back(*account);
    }
    saveCachedAccounts();
    events_.yield(ScannerEvent::syncCompleted(account->id, 0, 0, Date::now()));
    return *account;
}

Account CloudBackend::addGmailAccount(const std::string& emailAddress, const std::string& displayName,
                                      const std::string& refreshToken, const std::string& accessToken,
                                      Date expiresAt) {
    return addAccountOnServer("gmail", emailAddress, displayName,
                              StoredCredentialsPayload::gmail(refreshToken, accessToken, expiresAt));
}

Account CloudBackend::addIMAPAccount(const std::string& emailAddress, const std::string& displayName,
                                     const std::string& host, int64_t port, const std::string& username,
                                     const std::string& password) {
    return addAccountOnServer("imap", emailAddress, displayName,
                              StoredCredentialsPayload::imap(host, port, username, password));
}

// Rewrites every cached account row from the current in-memory list, each stamped with the current
// time.
void CloudBackend::saveCachedAccounts() {
    const Date now = Date::now();
    std::vector<CachedAccount> rows;
    for (const auto& account : accountsSnapshot()) rows.push_back(CachedAccount::fromAccount(account, now));
    cacheStore_->replaceAccounts(rows);
}

// The server delete comes first; if it throws, the local list and cache are left unchanged.
void CloudBackend::removeAccount(const UUID& accountID) {
    requireSession();
    apiClient_->deleteAccount(accountID);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(cachedAccounts_, [&](const Account& account) { return account.id == accountID; });
    }
    saveCachedAccounts();
}

std::string CloudBackend::startGmailOAuth() {
    requireSession();
    AppLog::oauth().info("startGmailOAuth requesting auth URL");
    return browserAddress("startGmailOAuth", apiClient_->startGmailOAuth());
}

// ---- synchronisation ----

void CloudBackend::syncFromServer() {
    // Without a token this does nothing; errors from listing accounts propagate to the caller.
    if (!sessionManager_->hasToken()) return;
    // Each request gets what is left of the whole sync's time, so a server that drips its rules
    // or logs holds the account list for one deadline, not one per request.
    const auto deadline = std::chrono::steady_clock::now() + seconds(bounds_.syncDeadline);
    auto remaining = [&] {
        return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    };
    // The account listing itself gets the whole deadline; the rules and log requests that follow
    // share whatever remains of it.
    const auto records = apiClient_->withDeadline(bounds_.syncDeadline).listAccounts();
    std::vector<Account> accounts;
    std::vector<CachedAccount> rows;
    for (const auto& record : records) {
        auto account = accountFromRecord(record);
        if (!account) continue;
        // For each id, the cache row is built from the first record carrying that id.
        const auto first =
            std::find_if(records.begin(), records.end(),
                         [&](const APIClient::AccountResponse& r) { return r.id == account->id; });
        rows.push_back(CachedAccount::fromServer(*first));
        accounts.push_back(std::move(*account));
    }
    // The list and the cached account rows are replaced before any rules or logs are fetched, so a
    // deadline stop still leaves the account list current.
    setAccounts(std::move(accounts));
    cacheStore_->replaceAccounts(rows);
    // The client for the next request, bounded by what is left of the sync's time; none once it
    // has passed.
    auto timeLeft = [&](size_t accountsLeft) -> std::optional<APIClient> {
        const double left = remaining();
        if (left > 0) return apiClient_->withDeadline(left);
        AppLog::backend().error("sync stopped at its {:g}s deadline; {} of {} accounts left for the next sync",
                                bounds_.syncDeadline, accountsLeft, records.size());
        return std::nullopt;
    };
    // Iterates the server records, not the converted accounts, so records that failed conversion
    // still have their rules and log fetched. Any exception other than OperationStopped is handled
    // inside syncRules and syncLog.
    for (size_t i = 0; i < records.size(); ++i) {
        auto forRules = timeLeft(records.size() - i);
        if (!forRules) return;
        syncRules(records[i].id, *forRules);
        auto forLog = timeLeft(records.size() - i);
        if (!forLog) return;
        syncLog(records[i].id, *forLog);
    }
}

// Uses the unbounded client, for refreshes outside a full sync.
void CloudBackend::syncRules(const UUID& accountID) {
    syncRules(accountID, *apiClient_);
}

void CloudBackend::syncLog(const UUID& accountID) {
    syncLog(accountID, *apiClient_);
}

// A server failure is logged and leaves the cached rules as they were; rules that CachedRule
// cannot convert are left out of the replacement.
void CloudBackend::syncRules(const UUID& accountID, APIClient& api) {
    std::vector<Rule> rules;
    try {
        rules = api.listRules(accountID);
    } catch (const OperationStopped&) {
        throw;  // the quit, not the server: the sync ends here
    } catch (const std::exception& error) {
        logSyncFailure("syncRules failed", accountID, error);
        return;
    }
    std::vector<CachedRule> rows;
    for (const auto& rule : rules)
        if (auto row = CachedRule::fromRule(rule)) rows.push_back(std::move(*row));
    cacheStore_->replaceRules(rows, accountID);
}

// Same pattern as syncRules: a quit is rethrown, other failures keep the cached log, and
// unconvertible entries are dropped.
void CloudBackend::syncLog(const UUID& accountID, APIClient& api) {
    std::vector<AutoMoveLogEntry> entries;
    try {
        entries = api.fetchLog(accountID, syncLogLimit);
    } catch (const OperationStopped&) {
        throw;
    } catch (const std::exception& error) {
        logSyncFailure("syncLog failed", accountID, error);
        return;
    }
    std::vector<CachedAutoMoveLogEntry> rows;
    for (const auto& entry : entries)
        if (auto row = CachedAutoMoveLogEntry::fromEntry(entry)) rows.push_back(std::move(*row));
    cacheStore_->replaceLog(rows, accountID);
}

// The limiter may return summaries of lines it held back, for this kind and for others; they are
// written first, then this failure's line, but only if admitted.
void CloudBackend::logSyncFailure(std::string_view what, const UUID& accountID, const std::exception& error) {
    const auto verdict = syncFailureLines_.admit(what);
    if (verdict.heldBack) AppLog::backend().write(LogLevel::error, heldBackLine(what, *verdict.heldBack));
    for (const auto& held : verdict.othersHeldBack)
        AppLog::backend().write(LogLevel::error, heldBackLine(held.kind, held));
    if (verdict.write) AppLog::backend().error("{} account={}: {}", what, idText(accountID), describe(error));
}

// The account argument is ignored: every refresh is a full sync. Failures are logged, never
// thrown.
void CloudBackend::refreshNow(const std::optional<UUID>&) {
    if (!sessionManager_->hasToken()) return;
    try {
        syncFromServer();
    } catch (const OperationStopped&) {
        AppLog::backend().info("refreshNow stopped: the application is quitting");
    } catch (const std::exception& error) {
        AppLog::backend().error("refreshNow syncFromServer failed: {}", describe(error));
    }
}

// ---- events ----

void CloudBackend::start() {
    // Folded while the forwarder waits on a log refresh, so a flood costs a bounded queue.
    AsyncStream<ScannerEvent> relay(sameRelaySlot, Bounds::maximumQueuedEvents);
    {
        std::lock_guard lock(mutex_);
        relays_.push_back(relay);
        forwarders_.push_back(std::make_unique<CancellableTask>(
            [this, relay](std::stop_token stop) { forwardEvents(relay, std::move(stop)); }));
    }
    // Started after the lock is released, with the relay already registered and its forwarder
    // running.
    eventStreamClient_->start(relay);
}

// Peak queue depth over the live relays and those already stopped.
size_t CloudBackend::relayHighWaterMark() const {
    std::lock_guard lock(mutex_);
    size_t most = stoppedRelaysHighWaterMark_;
    for (const auto& relay : relays_) most = std::max(most, relay.highWaterMark());
    return most;
}

// Runs until the relay ends or a stop is requested. It waits out any log-refresh spacing before
// draining, gathers the queued events into one batch, refreshes each moved account's log once, and
// only then yields the batch to events_.
void CloudBackend::forwardEvents(AsyncStream<ScannerEvent> relay, std::stop_token stop) {
    while (auto first = relay.next(stop)) {
        // A refresh that must keep its spacing waits before the relay is read, so what arrives
        // meanwhile folds there and rides on that one refresh.
        if (first->kind == ScannerEvent::Kind::syncCompleted && first->autoMoved >= 1)
            if (const auto allowed = nextLogRefreshAllowed(first->accountID); allowed && !sleepUntil(*allowed, stop))
                return;
        // What queued up goes as one batch with one log refresh per account, so a flood of moves
        // cannot turn into a flood of requests.
        std::vector<ScannerEvent> batch{std::move(*first)};
        while (auto more = relay.tryNext()) batch.push_back(std::move(*more));
        // Example: a batch of five events in which accounts A and B have moves leads to two log
        // refreshes, not five.
        std::vector<UUID> moved;
        for (const auto& event : batch)
            if (event.kind == ScannerEvent::Kind::syncCompleted && event.autoMoved >= 1 &&
                std::find(moved.begin(), moved.end(), event.accountID) == moved.end())
                moved.push_back(event.accountID);
        // The cached log holds the new moves before anyone hears of them.
        for (const auto& accountID : moved)
            if (!refreshLogAfterMoves(accountID, stop)) return;
        // A stop during the refreshes drops the batch instead of yielding it.
        if (stop.stop_requested()) return;
        for (auto& event : batch) events_.yield(std::move(event));
    }
}

// Entries older than the spacing are pruned on each call. Example: with a 10 s spacing and a
// refresh 4 s ago, the result is 6 s from now; with none in the last 10 s, nullopt means "refresh
// now".
std::optional<std::chrono::steady_clock::time_point> CloudBackend::nextLogRefreshAllowed(const UUID& accountID) {
    const auto now = std::chrono::steady_clock::now();
    const auto spacing = seconds(bounds_.logRefreshSpacing);
    std::lock_guard lock(mutex_);
    std::erase_if(lastLogRefresh_, [&](const auto& entry) { return now - entry.second >= spacing; });
    const auto found = lastLogRefresh_.find(accountID);
    if (found == lastLogRefresh_.end()) return std::nullopt;
    return found->second + spacing;
}

// Returns false only when the forwarder should end (a stop, or a quit during syncLog); other sync
// failures are logged by syncLog and count as done.
bool CloudBackend::refreshLogAfterMoves(const UUID& accountID, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        // An account the list does not hold has no log anyone reads, and the sync that lists it
        // fetches its log anyway: a server inventing ids gets no requests for them.
        if (std::none_of(cachedAccounts_.begin(), cachedAccounts_.end(),
                         [&](const Account& account) { return account.id == accountID; }))
            return !stop.stop_requested();
    }
    if (const auto allowed = nextLogRefreshAllowed(accountID); allowed && !sleepUntil(*allowed, stop))
        return false;
    {
        std::lock_guard lock(mutex_);
        // The time is recorded before the request, so a failed refresh still holds back the next
        // one for the full spacing.
        lastLogRefresh_[accountID] = std::chrono::steady_clock::now();
    }
    try {
        syncLog(accountID);
    } catch (const OperationStopped&) {
        return false;
    }
    return !stop.stop_requested();
}

// The event stream stops first so no new events arrive. The forwarders are swapped out under the
// lock but joined after it is released, because a forwarder takes mutex_ itself and joining under
// it would deadlock.
void CloudBackend::stop() {
    eventStreamClient_->stop();
    std::vector<std::unique_ptr<CancellableTask>> forwarders;
    {
        std::lock_guard lock(mutex_);
        forwarders.swap(forwarders_);
        for (const auto& relay : relays_)
            stoppedRelaysHighWaterMark_ = std::max(stoppedRelaysHighWaterMark_, relay.highWaterMark());
        relays_.clear();
    }
    for (auto& forwarder : forwarders) forwarder->stopAndJoin();
}

// ---- inbox, rules and folders ----

std::vector<Message> CloudBackend::fetchInbox(const UUID& accountID, int64_t limit) {
    requireSession();
    AppLog::backend().debug("inbox fetch account={} limit={}", idText(accountID), limit);
    return apiClient_->fetchInbox(accountID, limit);
}

std::string CloudBackend::fetchBody(const UUID& accountID, const MessageID& messageID) {
    requireSession();
    AppLog::backend().debug("fetchBody account={} messageID={}", idText(accountID), messageID.value);
    return apiClient_->fetchBody(accountID, messageID);
}

std::vector<std::string> CloudBackend::listFolders(const UUID& accountID) {
    requireSession();
    AppLog::backend().debug("listFolders account={}", idText(accountID));
    return apiClient_->listFolders(accountID);
}

void CloudBackend::createFolder(const UUID& accountID, const std::string& name) {
    requireSession();
    AppLog::backend().info("createFolder account={} name={}", idText(accountID), name);
    apiClient_->createFolder(accountID, name);
}

Rule CloudBackend::persistRule(const Rule& rule) {
    requireSession();
    AppLog::backend().info("persistRule rule={} account={}", idText(rule.id), idText(rule.accountID));
    auto stored = apiClient_->createRule(rule.accountID, rule.combinator, rule.clauses, rule.destination,
                                         rule.createdFromMessageID, rule.position);
    syncRules(stored.accountID);
    return stored;
}

Rule CloudBackend::updateRule(const Rule& rule) {
    requireSession();
    AppLog::backend().info("updateRule rule={} account={}", idText(rule.id), idText(rule.accountID));
    auto stored =
        apiClient_->updateRule(rule.id, rule.combinator, rule.clauses, rule.destination, rule.position);
    syncRules(stored.accountID);
    return stored;
}

// Looks through the cached rules of each listed account, one fetch per account, until the id is
// found.
std::optional<UUID> CloudBackend::accountIDForRule(const UUID& ruleID) {
    for (const auto& account : accountsSnapshot()) {
        for (const auto& row : cacheStore_->fetchRules(account.id))
            if (row.id == ruleID) return account.id;
    }
    return std::nullopt;
}

// The owner is looked up before the server delete. When no cached rule matches, every listed
// account's rules are resynced instead.
void CloudBackend::deleteRule(const UUID& ruleID) {
    requireSession();
    AppLog::backend().info("deleteRule rule={}", idText(ruleID));
    const auto owner = accountIDForRule(ruleID);
    apiClient_->deleteRule(ruleID);
    if (owner) {
        syncRules(*owner);
        return;
    }
    for (const auto& account : accountsSnapshot()) syncRules(account.id);
}

RuleApplyResult CloudBackend::applyRuleNow(const Rule& rule) {
    requireSession();
    const auto& log = AppLog::backend();
    log.info("applyRuleNow rule={} account={}", idText(rule.id), idText(rule.accountID));
    auto result = apiClient_->applyRuleNow(rule.id);
    log.info("applyRuleNow OK moved={}", result.movedCount);
    // The log is resynced only when the server reports at least one message moved.
    if (result.movedCount >= 1) syncLog(rule.accountID);
    return result;
}

int64_t CloudBackend::previewRule(const Rule& rule) {
    requireSession();
    AppLog::backend().debug("previewRule account={}", idText(rule.accountID));
    return apiClient_->previewRule(rule);
}

// ---- snapshots ----

MigrationSnapshot CloudBackend::exportSnapshot(std::stop_token stop) {
    requireSession();
    const auto& log = AppLog::migration();
    log.info("requesting snapshot from server");
    auto snapshot = apiClient_->downloadSnapshot(stop);
    log.info("snapshot received accounts={} rules={} log={}", snapshot.accounts.size(), snapshot.rules.size(),
             snapshot.logEntries.size());
    return snapshot;
}

// Upload failures are logged and rethrown; nothing in the cache changes here either way.
MigrationResult CloudBackend::importSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop) {
    requireSession();
    const auto& log = AppLog::migration();
    log.info("uploading snapshot accounts={} rules={} log={}", snapshot.accounts.size(),
             snapshot.rules.size(), snapshot.logEntries.size());
    try {
        const auto result = apiClient_->uploadSnapshot(snapshot, stop);
        log.info("upload OK created={} updated={} rules={} log={}", result.accountsCreated,
                 result.accountsUpdated, result.rulesImported, result.logEntriesImported);
        return result;
    } catch (const std::exception& error) {
        log.error("upload failed: {}", describe(error));
        throw;
    }
}

}  // namespace qh
