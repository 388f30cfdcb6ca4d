/*
 * Keeps the index of audio files, libraries, favourites and settings in one SQLite database.
 * Writes run on db_ one at a time under mu_, while reads borrow pooled connections through Reader.
 * A row in files has a twin in the text index whose rowid is the file's id, so adding or removing
 * files must change both in one transaction. Two copies in memory follow the database: the vector
 * table, updated after a commit, and the listing, checked against files_generation_. Where both
 * locks are needed, mu_ is taken before vectors_mu_.
 */
#include "standin/store.hpp"

#include <algorithm>
#include <vector>

#include "standin/sql.hpp"

namespace velmo::standin {
namespace {

// Runs at every open, so each statement must do nothing when its table is already there. A changed
// column here therefore does not reach existing databases and needs an upgrade step like the two
// in open. No table declares a foreign key, so deletes must clear dependent rows themselves.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS libraries(
  root TEXT PRIMARY KEY,
  position INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  ignored INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_root TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  file_path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  frames INTEGER NOT NULL,
  duration REAL NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  peak_count INTEGER NOT NULL,
  peaks BLOB,
  features BLOB);
CREATE INDEX IF NOT EXISTS files_by_root ON files(library_root, relative_path);
CREATE INDEX IF NOT EXISTS libraries_by_position ON libraries(position);
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(name, path, description, tokenize='porter unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS fav_files(file_path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS fav_folders(
  library_root TEXT NOT NULL, folder_path TEXT NOT NULL, display_name TEXT,
  PRIMARY KEY(library_root, folder_path));
CREATE TABLE IF NOT EXISTS fav_exclusions(
  library_root TEXT NOT NULL, relative_path TEXT NOT NULL,
  PRIMARY KEY(library_root, relative_path));
)SQL";

std::string base_name(const std::string& rel) {
    auto slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// A leading dot or a dot in a folder name starts no extension: .hidden and drums.v2/kick come back
// whole, while kit/kick.v2.wav loses only .wav.
std::string without_extension(const std::string& name) {
    auto dot = name.find_last_of('.');
    auto slash = name.find_last_of('/');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash)) return name;
    return name.substr(0, dot);
}

// The texts the index holds for a file: its name and its path without the extension (a word
// every file shares ranks nothing and only slows searches down).
std::string name_words(const std::string& rel) { return without_extension(base_name(rel)); }
// The path still ends in the file's name, so a word of the name hits both columns: kick in
// Drums/Kick 01.wav scores 10 + 4 = 14.
std::string path_words(const std::string& rel) { return without_extension(rel); }

// Everything the search ranks a row by, from one pass over the query's hits in it, packed in one
// integer so that a query ranks every match with one call:
//   bits 37-46  how many of the query's terms the row holds (each once, however often it occurs)
//   bits 27-36  how many of them its name holds
//   bits  3-26  relevance: every hit counts by the weight of its column (name 10, path 4,
//               description 6); unlike bm25 it needs no per-row length lookup
//   bits  0-2   the columns hit: bit 0 name, bit 1 path, bit 2 description
// Each phrase of the query is a term of its own, unless the call names the term of each phrase: a
// blob of one byte a phrase, in the order they are written (phrases past its end stand for none).
// A query that writes a term more than once (every choice of some of the terms) then ranks as the
// plain one does: a hit of one term counts once, whichever of its phrases found it.
// Queries hold fewer than 1024 phrases (the query text is capped).
void rank_key(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int argc,
              sqlite3_value** argv) {
    // For the query kick loop, loops/kick.wav without a description hits kick in the name (10) and
    // both words in the path (4 + 4). That is 2 terms, 1 of them in the name, relevance 18 and
    // columns 3, so the key is 2<<37 | 1<<27 | 18<<3 | 3 = 275012124819. One more matching term
    // outweighs any relevance.
    static constexpr std::int64_t kWeights[] = {10, 4, 6};
    const int phrases = api->xPhraseCount(ctx);
    const unsigned char* map = nullptr;
    int mapped = 0;
    // Without an argument, or with one that is not a blob, map stays null and each phrase is its
    // own term. The bytes belong to SQLite and are used only during this call.
    if (argc > 0 && sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
        map = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
        mapped = sqlite3_value_bytes(argv[0]);
    }
    std::vector<char> seen(static_cast<std::size_t>(std::max(phrases, 0)), 0);  // bit 0 any, bit 1 name
    std::vector<std::int64_t> hits;  // (term, column, offset) of each hit counted, with a map
    int n = 0;
    std::int64_t shared = 0, named = 0, score = 0, mask = 0;
    // If the hits cannot be counted, all parts stay 0 and the row gets the lowest key.
    if (api->xInstCount(ctx, &n) == SQLITE_OK) {
        for (int i = 0; i < n; ++i) {
            int phrase = 0, col = 0, off = 0;
            if (api->xInst(ctx, i, &phrase, &col, &off) != SQLITE_OK) break;
            int term = phrase;
            if (map) {
                // For the phrases kick, loop, kick, pad and the map 0, 1, 0, 2, the first and
                // third phrase are one term.
                term = phrase >= 0 && phrase < mapped ? map[phrase] : -1;
                if (term < 0) continue;
                // Term, column and offset share one integer, so the same word found through two
                // phrases gives equal values and the second is skipped before it adds to the
                // score.
                const std::int64_t hit = (static_cast<std::int64_t>(term) << 40) |
                                         (static_cast<std::int64_t>(col & 0xFF) << 32) | (off & 0xFFFFFFFF);
                if (std::find(hits.begin(), hits.end(), hit) != hits.end()) continue;
                hits.push_back(hit);
            }
            score += col >= 0 && col < 3 ? kWeights[col] : 1;
            if (col >= 0 && col < 3) mask |= 1 << col;
            // A term number at or above the phrase count has no slot in seen: its hit adds
            // relevance and a column but is not counted as a term. A map must therefore number its
            // terms below the phrase count.
            if (term < 0 || term >= phrases) continue;
            char& mark = seen[static_cast<std::size_t>(term)];
            // The two bits are tested apart because a term may be met first in the path or
            // description and only later in the name.
            if (!(mark & 1)) ++shared;
            if (col == 0 && !(mark & 2)) ++named;
            mark = static_cast<char>(mark | 1 | (col == 0 ? 2 : 0));
        }
    }
    // Each part is capped at its width so that a large value cannot spill into the part above it:
    // relevance stops at 16777215, the two counts at 1023.
    const std::int64_t key = (std::min<std::int64_t>(shared, 1023) << 37) |
                             (std::min<std::int64_t>(named, 1023) << 27) |
                             (std::min<std::int64_t>(score, (1 << 24) - 1) << 3) | mask;
    sqlite3_result_int64(out, key);
}

// FTS5 hands out its API through a pointer bound to this query; the step fills in api. A function
// belongs to one connection, so open and take_reader each register it, and a query using rank_key
// would fail on a connection that lacks it.
bool register_rank(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_pointer(s, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(s);
    sqlite3_finalize(s);
    if (!api || api->iVersion < 2) return false;
    return api->xCreateFunction(api, "rank_key", nullptr, rank_key, nullptr) == SQLITE_OK;
}

// Fills the text index from the file rows; answers the number of rows, or none on failure.
// Runs inside the caller's transaction.
std::optional<std::int64_t> refill_text_index(sqlite3* db) {
    // The old rows must go first, since inserting a rowid that is still present fails.
    if (!sql::exec(db, "DELETE FROM files_fts")) return std::nullopt;
    std::int64_t n = 0;
    sql::Stmt s(db, "SELECT id, relative_path, description FROM files");
    sql::Stmt ins(db, "INSERT INTO files_fts(rowid, name, path, description) VALUES(?,?,?,?)");
    while (s.step()) {
        ins.bind(1, s.i64(0))
            .bind(2, name_words(s.text(1)))
            .bind(3, path_words(s.text(1)))
            .bind(4, s.text(2));
        if (!ins.exec()) return std::nullopt;
        ins.reset();
        ++n;
    }
    // step answers false after the last row and on an error alike; without this test a read that
    // broke off would pass for a full index.
    if (s.failed()) return std::nullopt;
    return n;
}

// A text index made before word forms were matched ("kicks" finding "kick") has no stemming
// tokenizer: make it again with one, from the file rows.
bool match_word_forms(sqlite3* db) {
    std::string ddl;
    {
        // The block finalizes this query before the DROP TABLE below, which SQLite refuses while a
        // statement on the same connection is still reading.
        sql::Stmt s(db, "SELECT sql FROM sqlite_master WHERE name = 'files_fts'");
        if (s.step()) ddl = s.text(0);
    }
    if (ddl.empty() || ddl.find("porter") != std::string::npos) return true;
    // The chain stops at the first failure, COMMIT included, and the ROLLBACK then brings the old
    // index back whole.
    bool ok = sql::exec(db, "BEGIN IMMEDIATE") && sql::exec(db, "DROP TABLE files_fts") &&
              sql::exec(db,
                        "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, description, "
                        "tokenize='porter unicode61 remove_diacritics 2')") &&
              refill_text_index(db).has_value() && sql::exec(db, "COMMIT");
    if (!ok) sql::exec(db, "ROLLBACK");
    return ok;
}

// The statement must stand on a row and select kFileColumns, since values are picked by position:
// a change in that list needs the same change here.
FileRecord read_file_row(sql::Stmt& s) {
    FileRecord r;
    r.id = s.i64(0);
    r.library_root = s.text(1);
    r.relative_path = s.text(2);
    r.file_path = s.text(3);
    r.format = s.text(4);
    r.sample_rate = static_cast<std::uint32_t>(s.i64(5));
    r.channels = static_cast<std::uint32_t>(s.i64(6));
    r.duration = s.f64(7);
    r.size = s.i64(8);
    r.mtime_ns = s.i64(9);
    return r;
}

// id is column 0 and mtime_ns column 9 for read_file_row. The peaks and features blobs are left
// out, so lists of files do not carry them.
constexpr const char* kFileColumns =
    "id, library_root, relative_path, file_path, format, sample_rate, channels, duration, size, mtime_ns";

// SQLite keeps only the message of the latest call on a connection, so call this before anything
// else runs on db.
Status step_error(sqlite3* db, const char* what) {
    return err(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Indexes made before file ids were kept from reuse hold a files table without AUTOINCREMENT:
// rebuild it with the same rows and ids, so no id of a removed file is ever handed out again.
bool keep_ids_from_reuse(sqlite3* db) {
    std::string ddl;
    {
        sql::Stmt s(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'files'");
        if (s.step()) ddl = s.text(0);
    }
    if (ddl.empty() || ddl.find("AUTOINCREMENT") != std::string::npos) return true;
    // The new definition is the stored one with two edits, so the columns keep their order and
    // SELECT * copies each value into its own place.
    std::string fresh = ddl;
    const std::string plain = "id INTEGER PRIMARY KEY,";
    const auto at = fresh.find(plain);
    // A definition whose id line reads differently cannot be converted this way; answering false
    // makes open give up with an error.
    if (at == std::string::npos) return false;
    fresh.replace(at, plain.size(), "id INTEGER PRIMARY KEY AUTOINCREMENT,");
    fresh.replace(fresh.find("files("), 6, "files_ids(");
    // Dropping the table drops its index as well, so that is created again. The ids are copied
    // unchanged, which keeps the rowids of the text index matching.
    const std::string steps =
        "BEGIN IMMEDIATE;" + fresh +
        ";INSERT INTO files_ids SELECT * FROM files;"
        "DROP TABLE files;"
        "ALTER TABLE files_ids RENAME TO files;"
        "CREATE INDEX IF NOT EXISTS files_by_root ON files(library_root, relative_path);"
        "COMMIT;";
    if (sqlite3_exec(db, steps.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    // sqlite3_exec stops at the failing statement and leaves the transaction open, so it is undone
    // here.
    sql::exec(db, "ROLLBACK");
    return false;
}

}  // namespace

// /a/b// becomes /a/b, while a lone / stays. No method below calls this and roots are compared
// byte for byte, so callers must pass the same form throughout.
std::string normalize_root(std::string root) {
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root;
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& db_path) {
    // SQLite's count of the memory it holds takes one lock for the whole process at every
    // allocation, so reads on connections of their own would still queue there; nothing here reads
    // the count. It can only be switched off before SQLite's first use (later, the call fails and
    // changes nothing).
    static std::once_flag untracked;
    std::call_once(untracked, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle, which holds the message and has to be
        // closed; it is null only when memory ran out.
        std::string e = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return err("cannot open index database: " + e);
    }
    // A statement waits up to five seconds for a lock held by another connection before it fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string e = msg ? msg : "unknown error";
        sqlite3_free(msg);
        sqlite3_close(db);
        return err("cannot create index schema: " + e);
    }
    // Both upgrades answer true at once when there is nothing to do. They run before the Store
    // exists, so none of its readers can be using the tables they replace.
    if (!keep_ids_from_reuse(db) || !match_word_forms(db)) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_close(db);
        return err("cannot upgrade the index schema: " + e);
    }
    if (!register_rank(db)) {
        sqlite3_close(db);
        return err("cannot register the keyword ranking function");
    }
    return std::unique_ptr<Store>(new Store(db, db_path));
}

// Every Reader must be gone by now: a connection still on loan is not in readers_ and would not be
// closed here.
Store::~Store() {
    for (sqlite3* r : readers_) sqlite3_close(r);
    sqlite3_close(db_);
}

// Takes an idle connection or opens a new one outside the lock, so a slow open does not hold up
// other reads. The pool grows to the largest number of reads at one time and shrinks only in the
// destructor. Null means that none could be opened.
sqlite3* Store::take_reader() {
    {
        std::lock_guard lock(readers_mu_);
        if (!readers_.empty()) {
            sqlite3* r = readers_.back();
            readers_.pop_back();
            return r;
        }
    }
    sqlite3* r = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, which requires that one thread
    // uses it at a time; lending it to a single Reader ensures that.
    if (sqlite3_open_v2(path_.c_str(), &r, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        !register_rank(r)) {
        sqlite3_close(r);
        return nullptr;
    }
    sqlite3_busy_timeout(r, 5000);
    return r;
}

// Statements on the connection must be finalized by now. The methods below declare their Reader
// before their Stmt, so the reverse order of destruction sees to it.
void Store::give_reader(sqlite3* r) {
    std::lock_guard lock(readers_mu_);
    readers_.push_back(r);
}

Store::Reader::Reader(Store& store) : store_(store), db(store.take_reader()) {
    // Without a connection of its own the read shares the writer's, in turn.
    if (!db) {
        // The lock is held for the Reader's whole life, so a thread that already holds mu_ must
        // not create a Reader.
        shared_ = std::unique_lock(store.mu_);
        db = store.db_;
    }
}

Store::Reader::~Reader() {
    // Owning the lock means db is the writer's connection, which must not enter the pool.
    if (!shared_.owns_lock()) store_.give_reader(db);
}

// Runs fn under a shared lock, so several searches can read the table at once while updates wait.
// fn must not call a method that stores or removes files, since that would wait for the lock held
// here.
Status Store::with_vectors(const std::function<void(const VectorTable&)>& fn) {
    // Loading needs the exclusive lock, which cannot be turned into a shared one. It is released
    // instead, and a second pass takes the shared lock and runs fn.
    for (;;) {
        {
            std::shared_lock lock(vectors_mu_);
            if (vectors_loaded_) {
                fn(vectors_);
                return {};
            }
        }
        // The first call reads them all through the writing connection, so that no write can
        // land between the read and the table's first update.
        std::lock_guard write(mu_);
        std::unique_lock lock(vectors_mu_);
        // Another thread may have loaded the table while this one waited for the locks.
        if (!vectors_loaded_) {
            if (!vectors_.load(db_)) return step_error(db_, "cannot read the feature vectors");
            vectors_loaded_ = true;
        }
    }
}

// The callers hold mu_ and have committed. A table that is not loaded yet needs no change, because
// its first load reads the committed rows.
void Store::update_vectors(const std::function<void(VectorTable&)>& fn) {
    std::unique_lock lock(vectors_mu_);
    if (vectors_loaded_) fn(vectors_);
}

// Hands out a shared copy that is not changed once built: callers keep theirs while a newer one
// takes its place in the cache. A library without files has no entry in it.
Result<std::shared_ptr<const Listing>> Store::listing() {
    const std::uint64_t generation = files_generation_.load();
    {
        std::lock_guard lock(listing_mu_);
        if (listing_ && listing_generation_ == generation) return listing_;
    }
    // Read after the generation was taken: a write that lands meanwhile marks this copy out of
    // date at once, so the next call reads again.
    auto fresh = std::make_shared<Listing>();
    {
        Reader reader(*this);
        sql::Stmt s(reader.db, "SELECT library_root, id FROM files ORDER BY library_root, relative_path");
        if (!s.ok()) return err("cannot read the listing: " + s.error());
        std::string root;
        std::vector<std::int64_t>* ids = nullptr;
        while (s.step()) {
            // Reading the root as a view avoids a string for each row. The view ends with the next
            // step, so root holds its own copy for the comparison.
            const std::string_view r = s.blob(0);
            // Rows come sorted by root, so by_root is looked up once for each library, not for
            // each file. ids stays valid because no key is added until the root changes.
            if (!ids || r != root) {
                root = r;
                ids = &fresh->by_root[root];
            }
            ids->push_back(s.i64(1));
        }
        if (s.failed()) return err("cannot read the listing: " + s.error());
    }
    std::lock_guard lock(listing_mu_);
    // Calls may read at the same time. If this one took generation 7 and another has stored 8
    // meanwhile, the newer copy stays cached and this caller still gets its own.
    if (!listing_ || listing_generation_ <= generation) {
        listing_ = fresh;
        listing_generation_ = generation;
    }
    return std::shared_ptr<const Listing>(fresh);
}

std::vector<Library> Store::libraries() {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    std::vector<Library> out;
    sql::Stmt s(db, "SELECT root, enabled, ignored FROM libraries ORDER BY position");
    while (s.step()) out.push_back({s.text(0), s.i64(1) != 0, s.i64(2) != 0});
    return out;
}

// Answers false as well when the query itself fails.
bool Store::has_library(const std::string& root) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, "SELECT 1 FROM libraries WHERE root = ?");
    s.bind(1, root);
    return s.step();
}

// A new library goes to the end: after positions 1, 2 and 5 it gets 6, and in an empty table 1. A
// root that is already there keeps its position and flags, and the call still succeeds.
Status Store::add_library(const std::string& root) {
    std::lock_guard lock(mu_);
    sql::Stmt s(db_,
                "INSERT OR IGNORE INTO libraries(root, position) VALUES(?, (SELECT COALESCE(MAX(position), "
                "0) + 1 FROM libraries))");
    s.bind(1, root);
    if (!s.exec()) return step_error(db_, "cannot add library");
    return {};
}

// Deletes the library with its files, favourites and exclusions in one transaction and answers how
// many files went. The count is taken first, while the rows still exist; an unknown root gives 0.
Result<std::int64_t> Store::remove_library(const std::string& root) {
    std::lock_guard lock(mu_);
    sql::exec(db_, "BEGIN IMMEDIATE");
    std::int64_t removed = 0;
    {
        sql::Stmt c(db_, "SELECT COUNT(*) FROM files WHERE library_root = ?");
        c.bind(1, root);
        if (c.step()) removed = c.i64(0);
    }
    bool ok = true;
    // The order matters: the first two statements find their rows through files, so they must run
    // before it is emptied.
    for (const char* q :
         {"DELETE FROM files_fts WHERE rowid IN (SELECT id FROM files WHERE library_root = ?1)",
          "DELETE FROM fav_files WHERE file_path IN (SELECT file_path FROM files WHERE library_root = ?1)",
          "DELETE FROM files WHERE library_root = ?1", "DELETE FROM fav_folders WHERE library_root = ?1",
          "DELETE FROM fav_exclusions WHERE library_root = ?1", "DELETE FROM libraries WHERE root = ?1"}) {
        sql::Stmt s(db_, q);
        s.bind(1, root);
        ok = ok && s.exec();
    }
    if (!ok) {
        // The message is copied before the ROLLBACK, whose own result would replace it.
        std::string e = sqlite3_errmsg(db_);
        sql::exec(db_, "ROLLBACK");
        return err("cannot remove library: " + e);
    }
    // The vectors are dropped only once the rows are really gone, so a failed commit leaves both
    // in place.
    if (sql::exec(db_, "COMMIT")) update_vectors([&](VectorTable& t) { t.erase_library(root); });
    files_changed();
    return removed;
}

Status Store::set_enabled(const std::string& root, bool enabled) {
    std::lock_guard lock(mu_);
    sql::Stmt s(db_, "UPDATE libraries SET enabled = ? WHERE root = ?");
    s.bind(1, enabled ? 1 : 0).bind(2, root);
    if (!s.exec()) return step_error(db_, "cannot change library");
    return {};
}

Status Store::set_ignored(const std::string& root, bool ignored) {
    std::lock_guard lock(mu_);
    sql::Stmt s(db_, "UPDATE libraries SET ignored = ? WHERE root = ?");
    s.bind(1, ignored ? 1 : 0).bind(2, root);
    if (!s.exec()) return step_error(db_, "cannot change library");
    return {};
}

// Moves a library to another root and keeps its file ids. The text index holds only names,
// relative paths and descriptions, so it needs no change. If new_root is already a library, or a
// new path already belongs to another file, the unique keys make an update fail and everything is
// rolled back.
Status Store::remap_library(const std::string& old_root, const std::string& new_root) {
    std::lock_guard lock(mu_);
    sql::exec(db_, "BEGIN IMMEDIATE");
    bool ok = true;
    {
        sql::Stmt s(db_, "UPDATE libraries SET root = ?2 WHERE root = ?1");
        s.bind(1, old_root).bind(2, new_root);
        ok = ok && s.exec();
    }
    // File paths and favourite file paths move with the root (the relative part stays).
    std::vector<std::pair<std::int64_t, std::string>> moved;
    {
        // The rows are collected first, so the updates below do not change a table that a running
        // query is reading.
        sql::Stmt s(db_, "SELECT id, relative_path FROM files WHERE library_root = ?");
        s.bind(1, old_root);
        while (s.step()) moved.emplace_back(s.i64(0), s.text(1));
    }
    // A root that ends in a slash gets no second one: / with a.wav gives /a.wav, and /new with
    // a.wav gives /new/a.wav.
    const std::string sep = new_root.size() > 0 && new_root.back() == '/' ? "" : "/";
    {
        sql::Stmt s(db_, "UPDATE files SET library_root = ?2, file_path = ?3 WHERE id = ?1");
        // OR IGNORE leaves the row as it is when the new path is already a favourite, instead of
        // failing the whole move.
        sql::Stmt f(db_, "UPDATE OR IGNORE fav_files SET file_path = ?2 WHERE file_path = ?1");
        sql::Stmt old_path(db_, "SELECT file_path FROM files WHERE id = ?");
        for (const auto& [id, rel] : moved) {
            // The old path has to be read before the update of this file overwrites it, as the
            // favourite is found by it.
            old_path.bind(1, id);
            std::string before = old_path.step() ? old_path.text(0) : std::string();
            old_path.reset();
            const std::string after = new_root + sep + rel;
            s.bind(1, id).bind(2, new_root).bind(3, after);
            ok = ok && s.exec();
            s.reset();
            f.bind(1, before).bind(2, after);
            ok = ok && f.exec();
            f.reset();
        }
    }
    for (const char* q : {"UPDATE OR IGNORE fav_folders SET library_root = ?2 WHERE library_root = ?1",
                          "UPDATE OR IGNORE fav_exclusions SET library_root = ?2 WHERE library_root = ?1"}) {
        sql::Stmt s(db_, q);
        s.bind(1, old_root).bind(2, new_root);
        ok = ok && s.exec();
    }
    if (!ok) {
        std::string e = sqlite3_errmsg(db_);
        sql::exec(db_, "ROLLBACK");
        return err("cannot relocate library: " + e);
    }
    if (sql::exec(db_, "COMMIT"))
        update_vectors([&](VectorTable& t) { t.rename_library(old_root, new_root); });
    files_changed();
    return {};
}

// nullopt stands for an unknown id and for a failed read alike.
std::optional<FileRecord> Store::file_by_id(std::int64_t id) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, std::string("SELECT ") + kFileColumns + " FROM files WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_file_row(s);
}

std::optional<FileRecord> Store::file_by_path(const std::string& path) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, std::string("SELECT ") + kFileColumns + " FROM files WHERE file_path = ?");
    s.bind(1, path);
    if (!s.step()) return std::nullopt;
    return read_file_row(s);
}

std::vector<FileRecord> Store::files_of(const std::string& root) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    std::vector<FileRecord> out;
    sql::Stmt s(db, std::string("SELECT ") + kFileColumns +
                        " FROM files WHERE library_root = ? ORDER BY relative_path");
    s.bind(1, root);
    while (s.step()) out.push_back(read_file_row(s));
    return out;
}

// Split from put_files_locked so that put_synthetic, which already holds mu_, can store files
// without locking again.
Status Store::put_files(const std::vector<NewFile>& files) {
    std::lock_guard lock(mu_);
    return put_files_locked(files);
}

// Stores one batch in one transaction: either all its files are written or none. The caller must
// hold mu_.
Status Store::put_files_locked(const std::vector<NewFile>& files) {
    if (files.empty()) return {};
    if (!sql::exec(db_, "BEGIN IMMEDIATE")) return step_error(db_, "cannot begin");
    sql::Stmt lib(db_, "SELECT 1 FROM libraries WHERE root = ?");
    // A file seen before keeps its row and id; its text-index row is made again below.
    sql::Stmt put(
        db_,
        "INSERT INTO files(library_root, relative_path, file_path, name, description, format, "
        "sample_rate, channels, frames, duration, size, mtime_ns, peak_count, peaks, features) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
        "ON CONFLICT(file_path) DO UPDATE SET library_root = excluded.library_root, "
        "relative_path = excluded.relative_path, name = excluded.name, "
        "description = excluded.description, format = excluded.format, "
        "sample_rate = excluded.sample_rate, channels = excluded.channels, frames = excluded.frames, "
        "duration = excluded.duration, size = excluded.size, mtime_ns = excluded.mtime_ns, "
        "peak_count = excluded.peak_count, peaks = excluded.peaks, features = excluded.features "
        "RETURNING id");
    sql::Stmt del_fts(db_, "DELETE FROM files_fts WHERE rowid = ?");
    sql::Stmt fts(db_, "INSERT INTO files_fts(rowid, name, path, description) VALUES(?,?,?,?)");
    bool ok = true;
    // Points into files, which the caller keeps alive for the whole call, so the features are not
    // copied.
    std::vector<std::pair<std::int64_t, const NewFile*>> stored;
    for (const NewFile& f : files) {
        lib.bind(1, f.library_root);
        // Files whose library is not in the table are skipped without an error, so a batch that
        // arrives after remove_library does not bring its files back.
        bool has_lib = lib.step();
        lib.reset();
        if (!has_lib) continue;
        const std::string name = base_name(f.relative_path);
        put.bind(1, f.library_root)
            .bind(2, f.relative_path)
            .bind(3, f.file_path)
            .bind(4, name)
            .bind(5, f.info.description)
            .bind(6, f.info.format)
            .bind(7, f.info.sample_rate)
            .bind(8, f.info.channels)
            .bind(9, static_cast<std::int64_t>(f.info.frames))
            .bind(10, f.info.duration)
            .bind(11, f.size)
            .bind(12, f.mtime_ns)
            .bind(13, static_cast<int>(f.info.peak_count))
            .bind_blob(14, floats_to_blob(f.info.peaks))
            .bind_blob(15, floats_to_blob(f.info.features));
        std::optional<std::int64_t> id;
        // The first step does the write and returns the id, on an insert and on an update alike;
        // the exec after it runs the statement to its end.
        if (put.step()) id = put.i64(0);
        ok = ok && id && put.exec();
        put.reset();
        // Leaving here also keeps the empty id from being read below.
        if (!ok) break;
        // The text index has no upsert, so the old row is deleted and a new one inserted. For a
        // new file the delete finds nothing and still succeeds.
        del_fts.bind(1, *id);
        ok = ok && del_fts.exec();
        del_fts.reset();
        fts.bind(1, *id)
            .bind(2, name_words(f.relative_path))
            .bind(3, path_words(f.relative_path))
            .bind(4, f.info.description);
        ok = ok && fts.exec();
        fts.reset();
        if (!ok) break;
        stored.emplace_back(*id, &f);
    }
    if (!ok) {
        std::string e = sqlite3_errmsg(db_);
        sql::exec(db_, "ROLLBACK");
        return err("cannot store files: " + e);
    }
    if (!sql::exec(db_, "COMMIT")) return step_error(db_, "cannot commit");
    files_changed();
    // Follows the commit, so the table in memory never holds vectors of a batch that was rolled
    // back.
    update_vectors([&](VectorTable& t) {
        for (const auto& [id, f] : stored) t.put(id, f->library_root, f->info.features);
    });
    return {};
}

// Removes the files and their text-index rows together; ids that do not exist are passed over.
// Unlike remove_library it leaves fav_files alone, so a file stored again at the same path is
// still a favourite.
Status Store::remove_files(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mu_);
    if (ids.empty()) return {};
    sql::exec(db_, "BEGIN IMMEDIATE");
    sql::Stmt a(db_, "DELETE FROM files_fts WHERE rowid = ?");
    sql::Stmt b(db_, "DELETE FROM files WHERE id = ?");
    bool ok = true;
    for (auto id : ids) {
        a.bind(1, id);
        ok = ok && a.exec();
        a.reset();
        b.bind(1, id);
        ok = ok && b.exec();
        b.reset();
    }
    if (!ok) {
        std::string e = sqlite3_errmsg(db_);
        sql::exec(db_, "ROLLBACK");
        return err("cannot remove files: " + e);
    }
    if (sql::exec(db_, "COMMIT")) update_vectors([&](VectorTable& t) { t.erase(ids); });
    files_changed();
    return {};
}

// Changes neither the ids nor the vectors, so the listing and the vector table stay as they are.
// An unknown id changes nothing and still succeeds.
Status Store::set_fingerprint(std::int64_t id, std::int64_t size, std::int64_t mtime_ns) {
    std::lock_guard lock(mu_);
    sql::Stmt s(db_, "UPDATE files SET size = ?2, mtime_ns = ?3 WHERE id = ?1");
    s.bind(1, id).bind(2, size).bind(3, mtime_ns);
    if (!s.exec()) return step_error(db_, "cannot update file");
    return {};
}

std::optional<Peaks> Store::peaks(std::int64_t id) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, "SELECT channels, peak_count, peaks FROM files WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    Peaks p;
    // Both counts are capped at 65535 before the cast; a plain cast would turn 65536 into 0.
    p.channels = static_cast<std::uint16_t>(std::min<std::int64_t>(s.i64(0), 65535));
    p.count = static_cast<std::uint16_t>(std::min<std::int64_t>(s.i64(1), 65535));
    auto b = s.blob(2);
    p.values = blob_to_floats(b.data(), b.size());
    // Makes the length match the header whatever the blob holds: 2 channels of 1000 peaks always
    // give 2000 values, with zeros for missing ones and any surplus cut off.
    p.values.resize(static_cast<std::size_t>(p.channels) * p.count, 0.0f);
    return p;
}

// nullopt means that the row could not be read, not that the file has no features.
std::optional<std::vector<float>> Store::features(std::int64_t id) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, "SELECT features FROM files WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    auto b = s.blob(0);
    return blob_to_floats(b.data(), b.size());
}

std::int64_t Store::file_count() {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, "SELECT COUNT(*) FROM files");
    return s.step() ? s.i64(0) : 0;
}

// put_files_locked keeps one text row for each file, so this equals file_count when the index is
// complete. A failed read gives 0.
std::int64_t Store::fts_row_count() {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, "SELECT COUNT(*) FROM files_fts");
    return s.step() ? s.i64(0) : 0;
}

// Other connections go on searching the old index until the commit. Ids and file rows stay the
// same, so neither the listing nor the vectors need an update.
Result<std::int64_t> Store::rebuild_text_index() {
    std::lock_guard lock(mu_);
    sql::exec(db_, "BEGIN IMMEDIATE");
    const auto n = refill_text_index(db_);
    if (!n) {
        std::string e = sqlite3_errmsg(db_);
        sql::exec(db_, "ROLLBACK");
        return err("cannot rebuild the text index: " + e);
    }
    sql::exec(db_, "COMMIT");
    return *n;
}

// Stores n files produced by make, called with 0 to n - 1, and adds the library first because
// put_files_locked skips files without one. mu_ is held throughout, so make must not call back
// into a method that writes.
Status Store::put_synthetic(const std::string& root, std::int64_t n,
                            const std::function<NewFile(std::int64_t)>& make) {
    std::lock_guard lock(mu_);
    {
        sql::Stmt s(db_,
                    "INSERT OR IGNORE INTO libraries(root, position) VALUES(?, (SELECT "
                    "COALESCE(MAX(position), 0) + 1 FROM libraries))");
        s.bind(1, root);
        s.exec();
    }
    std::vector<NewFile> batch;
    for (std::int64_t i = 0; i < n; ++i) {
        batch.push_back(make(i));
        // Each batch is a transaction of its own: 12000 files go in as 5000, 5000 and 2000. If one
        // fails, the batches before it stay stored.
        if (batch.size() == 5000 || i + 1 == n) {
            auto st = put_files_locked(batch);
            if (!st) return st;
            batch.clear();
        }
    }
    return {};
}

Favorites Store::favorites() {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    Favorites f;
    {
        sql::Stmt s(db, "SELECT file_path FROM fav_files ORDER BY file_path");
        while (s.step()) f.paths.push_back(s.text(0));
    }
    {
        sql::Stmt s(db,
                    "SELECT library_root, folder_path, display_name FROM fav_folders ORDER BY library_root, "
                    "folder_path");
        while (s.step()) {
            FavoriteFolder ff{s.text(0), s.text(1), std::nullopt};
            // NULL stands for a folder without a name of its own and stays nullopt, distinct from
            // an empty name.
            if (!s.is_null(2)) ff.display_name = s.text(2);
            f.folders.push_back(std::move(ff));
        }
    }
    {
        sql::Stmt s(
            db,
            "SELECT library_root, relative_path FROM fav_exclusions ORDER BY library_root, relative_path");
        while (s.step()) f.exclusions.emplace_back(s.text(0), s.text(1));
    }
    return f;
}

namespace {
// Runs a single statement that commits by itself. The caller must hold mu_ until this returns, so
// that the error message read from db belongs to this statement.
Status run1(sqlite3* db, const char* q, const std::string& a) {
    sql::Stmt s(db, q);
    s.bind(1, a);
    if (!s.exec()) return err(std::string("cannot change favourites: ") + sqlite3_errmsg(db));
    return {};
}
Status run2(sqlite3* db, const char* q, const std::string& a, const std::string& b) {
    sql::Stmt s(db, q);
    s.bind(1, a).bind(2, b);
    if (!s.exec()) return err(std::string("cannot change favourites: ") + sqlite3_errmsg(db));
    return {};
}
}  // namespace

// Favourites are kept by path and not checked against files, so a path that is not indexed can be
// added. Adding one twice, or removing one that is not there, succeeds without a change.
Status Store::add_favorite(const std::string& path) {
    std::lock_guard lock(mu_);
    return run1(db_, "INSERT OR IGNORE INTO fav_files(file_path) VALUES(?)", path);
}
Status Store::remove_favorite(const std::string& path) {
    std::lock_guard lock(mu_);
    return run1(db_, "DELETE FROM fav_files WHERE file_path = ?", path);
}
// A folder that is already a favourite keeps its display name, since the insert is then ignored.
Status Store::add_favorite_folder(const std::string& root, const std::string& folder) {
    std::lock_guard lock(mu_);
    return run2(db_, "INSERT OR IGNORE INTO fav_folders(library_root, folder_path) VALUES(?, ?)", root,
                folder);
}
Status Store::remove_favorite_folder(const std::string& root, const std::string& folder) {
    std::lock_guard lock(mu_);
    return run2(db_, "DELETE FROM fav_folders WHERE library_root = ? AND folder_path = ?", root, folder);
}
// Answers false when the folder is not a favourite; no row is created for it. Passing no name
// stores NULL and so removes the display name.
Result<bool> Store::rename_favorite_folder(const std::string& root, const std::string& folder,
                                           const std::optional<std::string>& name) {
    std::lock_guard lock(mu_);
    sql::Stmt s(db_, "UPDATE fav_folders SET display_name = ?3 WHERE library_root = ?1 AND folder_path = ?2");
    s.bind(1, root).bind(2, folder);
    if (name)
        s.bind(3, *name);
    else
        s.bind_null(3);
    if (!s.exec()) return err(std::string("cannot rename favourite: ") + sqlite3_errmsg(db_));
    // The count belongs to the last write on db_, so it has to be read while mu_ is still held.
    // SQLite counts matched rows, so setting the same name again still gives true.
    return sqlite3_changes(db_) > 0;
}
// Exclusions are stored on their own: nothing here checks that the path lies in a favourite
// folder, and removing that folder leaves them in place.
Status Store::add_favorite_exclusion(const std::string& root, const std::string& relative_path) {
    std::lock_guard lock(mu_);
    return run2(db_, "INSERT OR IGNORE INTO fav_exclusions(library_root, relative_path) VALUES(?, ?)", root,
                relative_path);
}
Status Store::remove_favorite_exclusion(const std::string& root, const std::string& relative_path) {
    std::lock_guard lock(mu_);
    return run2(db_, "DELETE FROM fav_exclusions WHERE library_root = ? AND relative_path = ?", root,
                relative_path);
}

// nullopt means that no value is stored, which differs from a stored empty string.
std::optional<std::string> Store::setting(const std::string& key) {
    Reader reader(*this);
    sqlite3* const db = reader.db;
    sql::Stmt s(db, "SELECT value FROM settings WHERE key = ?");
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// Inserts the key or replaces its value in one statement. ?2 appears twice but is one parameter,
// so the two values bound by run2 are enough.
Status Store::set_setting(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    return run2(db_,
                "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                key, value);
}

}  // namespace velmo::standin
