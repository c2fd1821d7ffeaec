#include "Storage/SQLite.h"

#include <sqlite3.h>

namespace qh {

SQLiteError::SQLiteError(int code, std::string message) : Error(std::move(message)), code_(code) {}

SQLiteConnection::SQLiteConnection(const std::string& path, bool create) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SQLiteError(code, std::move(message));
    }
    sqlite3_extended_result_codes(db_, 1);
}

SQLiteConnection::~SQLiteConnection() {
    statements_.clear();
    sqlite3_close_v2(db_);
}

void SQLiteConnection::fail(int code) const {
    // The connection's message belongs to the last failing call, which is this one.
    throw SQLiteError(code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
}

void SQLiteConnection::check(int code) const {
    if (code != SQLITE_OK) fail(code);
}

void SQLiteConnection::execute(std::string_view sql) {
    SQLiteStatement statement(*this, sql);
    while (statement.step()) {
    }
}

SQLiteStatement& SQLiteConnection::cached(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
        it = statements_.emplace(sql, std::make_unique<SQLiteStatement>(*this, sql)).first;
    it->second->reset();
    return *it->second;
}

void SQLiteConnection::setBusyTimeout(int milliseconds) { check(sqlite3_busy_timeout(db_, milliseconds)); }

SQLiteStatement::SQLiteStatement(SQLiteConnection& connection, std::string_view sql) : connection_(connection) {
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement_,
                                      nullptr);
    if (rc != SQLITE_OK) connection.fail(rc);
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(statement_); }

void SQLiteStatement::bindNull(int index) { connection_.check(sqlite3_bind_null(statement_, index)); }

void SQLiteStatement::bindInt(int index, int64_t value) {
    connection_.check(sqlite3_bind_int64(statement_, index, value));
}

void SQLiteStatement::bindDouble(int index, double value) {
    connection_.check(sqlite3_bind_double(statement_, index, value));
}

void SQLiteStatement::bindText(int index, std::string_view value) {
    connection_.check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}

void SQLiteStatement::bindBlob(int index, const void* data, size_t size) {
    // A zero-length blob must stay a blob, not become NULL.
    static const char empty = 0;
    connection_.check(sqlite3_bind_blob64(statement_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
}

bool SQLiteStatement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    SQLiteError error(rc, sqlite3_errmsg(connection_.handle()));
    sqlite3_reset(statement_);
    throw error;
}

void SQLiteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int SQLiteStatement::columnType(int index) const { return sqlite3_column_type(statement_, index); }

int64_t SQLiteStatement::columnInt(int index) const { return sqlite3_column_int64(statement_, index); }

double SQLiteStatement::columnDouble(int index) const { return sqlite3_column_double(statement_, index); }

std::string SQLiteStatement::columnText(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, index))) : std::string();
}

std::string SQLiteStatement::columnBlob(int index) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, index));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, index))) : std::string();
}

}  // namespace qh
