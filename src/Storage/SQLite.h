#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qh {

// A failure reported by SQLite. The description is SQLite's own message; `code()` is the extended
// result code.
class SQLiteError : public Error {
public:
    SQLiteError(int code, std::string message);
    int code() const { return code_; }
    int primaryCode() const { return code_ & 0xff; }

private:
    int code_;
};

class SQLiteStatement;

// One connection. Not thread-safe: its owner serialises every use.
class SQLiteConnection {
public:
    // Opens (and creates when missing) the file; ":memory:" opens a private in-memory database.
    SQLiteConnection(const std::string& path, bool create);
    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    // Runs SQL that takes no parameters (pragmas, DDL, transaction control).
    void execute(std::string_view sql);
    // A prepared statement kept for the life of the connection, reset and cleared for reuse.
    SQLiteStatement& cached(const std::string& sql);
    void setBusyTimeout(int milliseconds);

    [[noreturn]] void fail(int code) const;
    void check(int code) const;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SQLiteStatement>> statements_;
};

class SQLiteStatement {
public:
    SQLiteStatement(SQLiteConnection& connection, std::string_view sql);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Parameters are numbered from 1.
    void bindNull(int index);
    void bindInt(int index, int64_t value);
    void bindDouble(int index, double value);
    void bindText(int index, std::string_view value);
    void bindBlob(int index, const void* data, size_t size);

    // True while a row is available.
    bool step();
    void reset();

    // Columns are numbered from 0.
    int columnType(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    int64_t columnInt(int index) const;
    double columnDouble(int index) const;
    std::string columnText(int index) const;
    std::string columnBlob(int index) const;

private:
    SQLiteConnection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace qh
