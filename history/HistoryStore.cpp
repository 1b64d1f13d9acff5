#include "history/HistoryStore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/Dates.h"
#include "base/EvenorError.h"
#include "dicom/Environment.h"
#include "dicom/TerminalText.h"
#include "history/StoreRows.h"

namespace evenor {

namespace fs = std::filesystem;

using namespace store;

namespace {

// Days since 1970-01-01 of "YYYY-MM-DD..." (civil calendar); empty when not a date.
std::optional<std::int64_t> DayNumber(const std::string& text)
{
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0;
    try {
        y = std::stoi(text.substr(0, 4));
        m = std::stoi(text.substr(5, 2));
        d = std::stoi(text.substr(8, 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::string HistoryStore::DefaultFile() { return (UserDataFolder() / "evenor" / "history.sqlite").string(); }

std::string HistoryStore::DefaultLocation() { return EnvironmentValue("EVENOR_DB").value_or(DefaultFile()); }

static bool IsPostgresLocation(const std::string& location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

namespace {

// The location with its passwords replaced by "***", and the texts replaced
// (so that an engine's message quoting a piece of one can be cleaned too).
std::string MaskPasswords(const std::string& location, std::vector<std::string>& secrets)
{
    std::string shown = location;
    // postgresql://user:secret@host/db. The credentials end at the last "@":
    // a password typed with "/", "@", ":" or "?" unencoded still ends there
    // (a parameter holding "@" hides more than the password, never less).
    if (IsPostgresLocation(location)) {
        const std::size_t start = shown.find("://") + 3;
        const std::size_t at = shown.rfind('@');
        const std::size_t colon = shown.find(':', start);
        if (at != std::string::npos && at >= start && colon < at) {
            secrets.push_back(shown.substr(colon + 1, at - colon - 1));
            shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // ...?password=secret&... (also in a location that is not a URI: a
    // connection string given where a file was expected)
    for (std::size_t p = shown.find("password="); p != std::string::npos; p = shown.find("password=", p + 1)) {
        const std::size_t from = p + 9;
        // It ends at the "&" of the next parameter ("&name="): an "&" typed
        // unencoded in the password is part of it.
        std::size_t end = shown.size();
        for (std::size_t amp = shown.find('&', from); amp != std::string::npos; amp = shown.find('&', amp + 1)) {
            std::size_t name = amp + 1;
            while (name < shown.size() && (std::isalnum(static_cast<unsigned char>(shown[name])) || shown[name] == '_'))
                ++name;
            if (name > amp + 1 && name < shown.size() && shown[name] == '=') {
                end = amp;
                break;
            }
        }
        secrets.push_back(shown.substr(from, end - from));
        shown.replace(from, end - from, "***");
    }
    return shown;
}

// "%2F" and the like decoded; a "%" not followed by two hexadecimal digits kept.
std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [&](std::size_t k) {
            return k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k]));
        };
        if (text[i] == '%' && hex(i + 1) && hex(i + 2)) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The pieces of the passwords an engine may quote: libpq reads a password
// typed with "/", "@", ":" or "?" unencoded as a port, a path or parameters,
// and names what it could not read ("invalid integer value "Wrong" for
// connection option "port""). Pieces of one character say nothing.
std::vector<std::string> SecretPieces(const std::vector<std::string>& secrets)
{
    std::vector<std::string> pieces;
    for (const std::string& secret : secrets)
        for (const std::string& text : {secret, PercentDecoded(secret)}) {
            pieces.push_back(text);
            std::size_t from = 0;
            for (std::size_t end = 0; end != std::string::npos; from = end + 1) {
                end = text.find_first_of("/@:?&=#%", from);
                pieces.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
            }
        }
    std::erase_if(pieces, [](const std::string& piece) { return piece.size() < 2; });
    // The longest first, so that a piece inside another does not split it.
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return pieces;
}

// Every piece that stands as a word of its own (libpq cuts the URI at the
// same characters) replaced by "***"; "ng" in "missing" is left alone.
std::string WithoutSecrets(std::string message, const std::vector<std::string>& pieces)
{
    const auto letter = [&](std::size_t at) {
        return at < message.size() && std::isalnum(static_cast<unsigned char>(message[at]));
    };
    for (const std::string& piece : pieces)
        for (std::size_t at = message.find(piece); at != std::string::npos; at = message.find(piece, at + 1)) {
            if ((at > 0 && letter(at - 1)) || letter(at + piece.size())) continue;
            message.replace(at, piece.size(), "***");
        }
    return message;
}

}  // namespace

std::string HistoryStore::Displayed(const std::string& location)
{
    std::vector<std::string> secrets;
    return MaskPasswords(location, secrets);
}

HistoryStore::HistoryStore(std::unique_ptr<SqlSession> session, std::string shown, std::vector<std::string> secrets)
    : session_(std::move(session)), shown_(std::move(shown)), secrets_(std::move(secrets))
{}

HistoryStore::~HistoryStore() = default;

void HistoryStore::Fail(const std::exception& e)
{
    session_->Rollback();
    const auto* error = dynamic_cast<const EvenorError*>(&e);
    throw EvenorError("History database " + shown_ + ": " +
                      WithoutSecrets(error ? error->Message() : std::string(e.what()), secrets_));
}

void HistoryStore::RequireReason(const std::string& reason, const char* what) const
{
    if (reason.find_first_not_of(" \t\r\n") == std::string::npos)
        throw EvenorError("History database " + shown_ + ": " + what + " needs a reason (why it is made)");
}

void HistoryStore::LockVersions(std::int64_t detectorId)
{
    // The next version number of a detector's baselines or limits is the
    // highest one plus 1: two writers must not both take it. SQLite's
    // BEGIN IMMEDIATE already makes them queue; on PostgreSQL the second
    // waits here, on the detector's row, until the first has committed, and
    // then reads its version.
    if (session_->Engine() != SqlEngine::Postgres) return;
    const SqlValue id = detectorId;
    session_->Run("SELECT id FROM detectors WHERE id = ? FOR UPDATE", {&id, 1});
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& location, bool create, const SqliteOptions& options)
{
    std::unique_ptr<HistoryStore> store = Connect(location, create, options);
    store->Migrate(HistorySchemaVersion);
    return store;
}

std::unique_ptr<HistoryStore> HistoryStore::Connect(const std::string& location, bool create,
                                                    const SqliteOptions& options)
{
    std::vector<std::string> secrets;
    const std::string shown = MaskPasswords(location, secrets);
    secrets = SecretPieces(secrets);
    std::unique_ptr<SqlSession> session;
    try {
        if (IsPostgresLocation(location)) {
            session = OpenPostgresSession(location);
        } else {
            if (!location.starts_with("file:")) {
                const fs::path parent = fs::absolute(location).parent_path();
                std::error_code error;
                if (fs::is_directory(location, error))
                    throw EvenorError("this is a folder; name a database file (for example " +
                                      (fs::path(location) / "history.sqlite").string() + ")");
                if (!create && !fs::exists(location, error)) throw EvenorError("no such file");
                // The default file's folder is made when the first test is
                // recorded; a folder chosen by the user must exist.
                if (create && location == DefaultFile()) fs::create_directories(parent, error);
                if (!fs::is_directory(parent, error))
                    throw EvenorError("the folder " + parent.string() + " does not exist");
            }
            SqliteOptions chosen = options;
            chosen.Create = create;
            std::string opened = location;
            // A file this user may only read, in a folder it may not write
            // (an archive, a read-only share): SQLite cannot make the shared
            // memory file of write-ahead logging beside it, so it is read as
            // an unchanging file. Recording into it still fails, naming it.
            if (!create && !location.starts_with("file:") && access(location.c_str(), W_OK) != 0 &&
                access(fs::absolute(location).parent_path().c_str(), W_OK) != 0) {
                opened = SqliteFileUri(location) + "?immutable=1";
            }
            session = OpenSqliteSession(opened, chosen);
        }
    } catch (const std::exception& e) {
        throw EvenorError("History database " + shown + ": " + WithoutSecrets(e.what(), secrets));
    }
    return std::unique_ptr<HistoryStore>(new HistoryStore(std::move(session), shown, std::move(secrets)));
}

std::string SqliteFileUri(const std::string& path)
{
    std::string uri = "file:";
    for (const char c : std::filesystem::absolute(path).string()) {
        if (c == '%' || c == '?' || c == '#') {
            constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    return uri;
}

std::unique_ptr<HistoryStore> HistoryStore::OpenAtSchemaVersion(const std::string& location, std::int64_t version)
{
    std::unique_ptr<HistoryStore> store = Connect(location, true, {});
    store->Migrate(version);
    return store;
}

std::vector<DetectorRow> HistoryStore::Detectors()
{
    try {
        std::vector<DetectorRow> detectors;
        for (const auto& row : session_->Run("SELECT " + kDetectorColumns.List() + " FROM detectors d ORDER BY d.id"))
            detectors.push_back(DetectorFrom(NamedRow(kDetectorColumns, row)));
        return detectors;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

DetectorRow HistoryStore::FindDetector(const std::string& keyOrName)
{
    std::vector<SqlRow> rows;
    try {
        const SqlValue text = Bytes(keyOrName);
        rows = session_->Run("SELECT " + kDetectorColumns.List() + " FROM detectors d WHERE d.key = ?", {&text, 1});
        if (rows.empty())
            rows = session_->Run("SELECT " + kDetectorColumns.List() +
                                     " FROM detectors d WHERE d.display_name = ? ORDER BY d.id",
                                 {&text, 1});
    } catch (const std::exception& e) {
        Fail(e);
    }
    if (rows.empty())
        throw EvenorError("History database " + shown_ + ": no detector \"" + Printable(keyOrName) + "\"");
    if (rows.size() > 1)
        throw EvenorError("History database " + shown_ + ": several detectors are named \"" + Printable(keyOrName) +
                          "\"; use the key");
    return DetectorFrom(NamedRow(kDetectorColumns, rows.front()));
}

void HistoryStore::RenameDetector(const std::string& keyOrName, const std::string& name)
{
    const DetectorRow detector = FindDetector(keyOrName);
    // A name must find its detector again: not another one's key or name.
    for (const DetectorRow& other : Detectors()) {
        if (other.Id == detector.Id) continue;
        if (other.Key == name || other.DisplayName == name)
            throw EvenorError("History database " + shown_ + ": \"" + Printable(name) + "\" already names detector " +
                              Printable(other.Key) + "; choose another name");
    }
    try {
        const std::vector<SqlValue> values{Bytes(name), detector.Id};
        session_->Run("UPDATE detectors SET display_name = ? WHERE id = ?", values);
    } catch (const std::exception& e) {
        Fail(e);
    }
}

void HistoryStore::SetTestInterval(const std::string& keyOrName, std::int64_t days)
{
    const DetectorRow detector = FindDetector(keyOrName);
    try {
        const std::vector<SqlValue> values{days, detector.Id};
        session_->Run("UPDATE detectors SET test_interval_days = ? WHERE id = ?", values);
    } catch (const std::exception& e) {
        Fail(e);
    }
}

std::vector<OverdueDetector> HistoryStore::Overdue(const std::string& today)
{
    const std::optional<std::int64_t> now = DayNumber(today);
    std::vector<OverdueDetector> overdue;
    for (auto& detector : Detectors()) {
        const std::optional<std::int64_t> last = DayNumber(detector.LastTestedAt);
        // Records only excluded ones: no valid test yet.
        if (detector.LastTestedAt.empty()) {
            overdue.push_back(OverdueDetector{std::move(detector), 0, true});
            continue;
        }
        if (!now || !last || detector.TestIntervalDays <= 0) continue;
        if (*now - *last > detector.TestIntervalDays)
            overdue.push_back(OverdueDetector{std::move(detector), *now - *last});
    }
    std::stable_sort(overdue.begin(), overdue.end(), [](const OverdueDetector& a, const OverdueDetector& b) {
        if (a.NeverTested != b.NeverTested) return a.NeverTested;
        return a.DaysSinceTest - a.Detector.TestIntervalDays > b.DaysSinceTest - b.Detector.TestIntervalDays;
    });
    return overdue;
}

}  // namespace evenor
