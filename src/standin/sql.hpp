// A thin RAII layer over SQLite prepared statements. Every value goes in through a bound parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::standin::sql {

// One prepared statement on a connection that must outlive it. A failed prepare leaves s_ null,
// and step and exec then answer false. Parameters count from 1, columns from 0. To run a statement
// again, call reset and bind anew.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view text) : db_(db) {
        if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &s_, nullptr) != SQLITE_OK)
            s_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return s_ != nullptr; }
    std::string error() const { return sqlite3_errmsg(db_); }

    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, int v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // Widened to 64 bits, so 4000000000 stays positive.
    Stmt& bind(int i, std::uint32_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary may be bound.
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind_blob(int i, std::string_view v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind_null(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }

    // True while a row is available.
    bool step() {
        // False means the end of the rows or an error; failed tells them apart.
        if (!s_) return false;
        last_ = sqlite3_step(s_);
        return last_ == SQLITE_ROW;
    }
    // Runs a statement that returns no rows; true on success.
    bool exec() {
        if (!s_) return false;
        last_ = sqlite3_step(s_);
        // A row counts as success too, for statements with a RETURNING clause.
        return last_ == SQLITE_DONE || last_ == SQLITE_ROW;
    }
    // last_ is 0 until the first step, so a statement that has not run yet has not failed.
    bool failed() const { return !s_ || (last_ != SQLITE_ROW && last_ != SQLITE_DONE && last_ != 0); }
    void reset() {
        sqlite3_reset(s_);
        // SQLite keeps bindings across a reset; clearing them makes a parameter left out next time
        // NULL instead of the previous row's value.
        sqlite3_clear_bindings(s_);
        last_ = 0;
    }

    std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    double f64(int c) const { return sqlite3_column_double(s_, c); }
    bool is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        // The pointer is fetched before the byte count, since fetching may convert the value and
        // change its length.
        const auto* p = sqlite3_column_text(s_, c);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string();
    }
    // The view points into SQLite's current row and ends with the next step, reset or finalize, so
    // copy what must last. NULL and an empty blob both give an empty view.
    std::string_view blob(int c) const {
        const void* p = sqlite3_column_blob(s_, c);
        return p ? std::string_view(static_cast<const char*>(p),
                                    static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string_view();
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    int last_ = 0;
};

// Takes several statements in one text and stops at the first that fails.
inline bool exec(sqlite3* db, const char* text) {
    return sqlite3_exec(db, text, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace velmo::standin::sql
