#include "history/HistoryStore.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "base/Dates.h"
#include "base/EvenorError.h"
#include "dicom/Environment.h"
#include "dicom/TerminalText.h"

namespace evenor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMetricColumns = "global_uniformity, local_uniformity, noise_uniformity, "
                                       "roi_mean_deviation, roi_snr_deviation";

// The schema of version 1, written once for both engines: ID, BYTES, INT and
// REAL are replaced by each engine's types.
constexpr const char* kSchemaV1[] = {
    "CREATE TABLE detectors (id ID, key BYTES NOT NULL UNIQUE, key_kind BYTES NOT NULL, display_name BYTES, "
    "manufacturer BYTES, model BYTES, serial BYTES, detector_id BYTES, station BYTES, test_interval_days INT, "
    "created_at INT NOT NULL)",
    "CREATE TABLE detector_limits (detector INT NOT NULL REFERENCES detectors(id), check_key BYTES NOT NULL, "
    "warning REAL, action REAL, PRIMARY KEY (detector, check_key))",
    "CREATE TABLE baselines (id ID, detector INT NOT NULL REFERENCES detectors(id), version INT NOT NULL, "
    "set_at INT NOT NULL, set_by BYTES, reason BYTES, source BYTES, exposure BYTES, exposure_unit BYTES, kvp BYTES, "
    "area_mean REAL, area_sd REAL, area_snr REAL, mean_roi_snr REAL, roi_snr_sd REAL, roi_count INT, "
    "deviating_roi_count INT, deviating_pixel_count INT, global_uniformity REAL, local_uniformity REAL, "
    "noise_uniformity REAL, roi_mean_deviation REAL, roi_snr_deviation REAL, deviating_pixels BYTES, "
    "line_defects BYTES, UNIQUE (detector, version))",
    "CREATE TABLE records (id ID, detector INT NOT NULL REFERENCES detectors(id), tested_at BYTES NOT NULL, "
    "recorded_at INT NOT NULL, recorded_by BYTES, manufacturer BYTES, model BYTES, serial BYTES, "
    "detector_id BYTES, station BYTES, software_versions BYTES, sop_instance_uid BYTES, acquisition_date BYTES, "
    "acquisition_time BYTES, kvp BYTES, exposure BYTES, exposure_unit BYTES, presentation_intent_type BYTES, "
    "file_name BYTES, file_sha256 BYTES NOT NULL, settings BYTES NOT NULL, preset BYTES, overall BYTES, "
    "area_mean REAL, area_sd REAL, area_snr REAL, mean_roi_snr REAL, roi_snr_sd REAL, roi_count INT, "
    "deviating_roi_count INT, deviating_pixel_count INT, global_uniformity REAL, local_uniformity REAL, "
    "noise_uniformity REAL, roi_mean_deviation REAL, roi_snr_deviation REAL, program_version BYTES, "
    "baseline INT REFERENCES baselines(id), new_pixels INT, new_clusters INT, new_lines INT, excluded_at INT, "
    "excluded_by BYTES, excluded_reason BYTES, "
    // The large values last: a listing that does not read them never walks their overflow pages.
    "details BYTES, deviating_pixels BYTES, line_defects BYTES, UNIQUE (file_sha256, settings))",
    "CREATE INDEX records_by_detector ON records (detector, tested_at, id)",
};

// Version 3: the images that arrived by "serve" or "watch", once each by
// content.
constexpr const char* kSchemaV3[] = {
    "CREATE TABLE intake (id ID, sha256 BYTES NOT NULL UNIQUE, path BYTES NOT NULL, source BYTES, "
    "state BYTES NOT NULL, rule BYTES, message BYTES, record INT REFERENCES records(id), verdict BYTES, "
    "detector_key BYTES, first_seen INT NOT NULL, updated_at INT NOT NULL)",
    "CREATE INDEX intake_by_state ON intake (state, id)",
};

// Version 2: versioned limits per detector, with who, when and why, and each
// record pointing at the version in force when it was made (NULL: the
// defaults; were the defaults ever changed, the migration would have to store
// the old ones as a version for the records that rely on them).
constexpr const char* kLimitVersionsV2 =
    "CREATE TABLE limit_versions (id ID, detector INT NOT NULL REFERENCES detectors(id), version INT NOT NULL, "
    "set_at INT, set_by BYTES, reason BYTES, limits BYTES NOT NULL, UNIQUE (detector, version))";
constexpr const char* kRecordsLimitsColumn = "limits INT REFERENCES limit_versions(id)";
// Also in version 2: the large values of a record (its details and deviating
// positions, kilobytes to megabytes) in a table of their own, so that the
// rows a listing reads are small and many fit in one page.
constexpr const char* kRecordDataV2 =
    "CREATE TABLE record_data (record INT PRIMARY KEY REFERENCES records(id), details BYTES, "
    "deviating_pixels BYTES, line_defects BYTES)";

std::string ForEngine(std::string sql, SqlEngine engine)
{
    const bool sqlite = engine == SqlEngine::Sqlite;
    const std::pair<const char*, const char*> types[] = {
        {"ID", sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
        {"BYTES", sqlite ? "BLOB" : "BYTEA"},
        {"INT", sqlite ? "INTEGER" : "BIGINT"},
        {"REAL", sqlite ? "REAL" : "DOUBLE PRECISION"},
    };
    for (const auto& [word, type] : types) {
        const std::string token = std::string(" ") + word;
        for (std::size_t at = sql.find(token); at != std::string::npos; at = sql.find(token, at + 1)) {
            const std::size_t end = at + token.size();
            if (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) continue;
            sql.replace(at + 1, token.size() - 1, type);
        }
    }
    return sql;
}


std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

SqlValue Real(std::optional<double> value)
{
    if (!value || !std::isfinite(*value)) return std::monostate{};
    return *value;
}

SqlValue Bytes(std::string text) { return SqlValue(std::move(text)); }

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

// The columns of the numbers, in the order NumbersFrom reads them.
constexpr const char* kNumberColumns = "area_mean, area_sd, area_snr, mean_roi_snr, roi_snr_sd, roi_count, "
                                       "deviating_roi_count, deviating_pixel_count, global_uniformity, "
                                       "local_uniformity, noise_uniformity, roi_mean_deviation, roi_snr_deviation";
constexpr std::size_t kNumberColumnCount = 13;

void AppendNumbers(std::vector<SqlValue>& values, const RecordNumbers& n)
{
    values.insert(values.end(), {n.AreaMean, n.AreaSD, n.AreaSNR, n.MeanRoiSNR, n.RoiSNRSD, n.RoiCount,
                                 n.DeviatingRoiCount, n.DeviatingPixelCount});
    for (const auto& metric : n.Metrics) values.push_back(Real(metric));
}

RecordNumbers NumbersFrom(const SqlRow& row, std::size_t at)
{
    RecordNumbers n;
    n.AreaMean = AsReal(row[at]);
    n.AreaSD = AsReal(row[at + 1]);
    n.AreaSNR = AsReal(row[at + 2]);
    n.MeanRoiSNR = AsReal(row[at + 3]);
    n.RoiSNRSD = AsReal(row[at + 4]);
    n.RoiCount = AsInt(row[at + 5]);
    n.DeviatingRoiCount = AsInt(row[at + 6]);
    n.DeviatingPixelCount = AsInt(row[at + 7]);
    for (std::size_t m = 0; m < MetricCount; ++m) n.Metrics[m] = AsOptionalReal(row[at + 8 + m]);
    return n;
}

std::string QuestionMarks(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
    return text;
}

constexpr const char* kDetectorColumns =
    "d.id, d.key, d.key_kind, d.display_name, d.manufacturer, d.model, d.serial, d.detector_id, d.station, "
    "d.test_interval_days, (SELECT count(*) FROM records r WHERE r.detector = d.id), "
    "(SELECT r.tested_at FROM records r WHERE r.detector = d.id AND r.excluded_at IS NULL "
    "ORDER BY r.tested_at DESC LIMIT 1)";

DetectorRow DetectorFrom(const SqlRow& row)
{
    DetectorRow d;
    d.Id = AsInt(row[0]);
    d.Key = AsText(row[1]);
    d.KeyKind = AsText(row[2]);
    d.DisplayName = AsText(row[3]);
    d.Manufacturer = AsText(row[4]);
    d.Model = AsText(row[5]);
    d.Serial = AsText(row[6]);
    d.DetectorId = AsText(row[7]);
    d.Station = AsText(row[8]);
    if (!IsNull(row[9])) d.TestIntervalDays = AsInt(row[9]);
    d.RecordCount = AsInt(row[10]);
    d.LastTestedAt = AsText(row[11]);
    return d;
}

constexpr const char* kBaselineColumns = "id, version, set_at, set_by, reason, source, exposure, exposure_unit, kvp";

Baseline BaselineFromRow(const SqlRow& row)
{
    Baseline b;
    b.Id = AsInt(row[0]);
    b.Version = AsInt(row[1]);
    b.SetAt = UtcTimeText(AsInt(row[2]));
    b.SetBy = AsText(row[3]);
    b.Reason = AsText(row[4]);
    b.Source = AsText(row[5]);
    b.Exposure = AsText(row[6]);
    b.ExposureUnit = AsText(row[7]);
    b.KVp = AsText(row[8]);
    b.Numbers = NumbersFrom(row, 9);
    return b;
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
                std::string escaped;
                for (const char c : fs::absolute(location).string()) {
                    if (c == '%' || c == '?' || c == '#') {
                        constexpr char kHex[] = "0123456789ABCDEF";
                        escaped += '%';
                        escaped += kHex[static_cast<unsigned char>(c) >> 4];
                        escaped += kHex[static_cast<unsigned char>(c) & 15];
                    } else {
                        escaped += c;
                    }
                }
                opened = "file:" + escaped + "?immutable=1";
            }
            session = OpenSqliteSession(opened, chosen);
        }
    } catch (const std::exception& e) {
        throw EvenorError("History database " + shown + ": " + WithoutSecrets(e.what(), secrets));
    }
    return std::unique_ptr<HistoryStore>(new HistoryStore(std::move(session), shown, std::move(secrets)));
}

std::unique_ptr<HistoryStore> HistoryStore::OpenAtSchemaVersion(const std::string& location, std::int64_t version)
{
    std::unique_ptr<HistoryStore> store = Connect(location, true, {});
    store->Migrate(version);
    return store;
}

void HistoryStore::Migrate(std::int64_t target)
{
    SqlSession& s = *session_;
    const bool sqlite = s.Engine() == SqlEngine::Sqlite;
    const auto version = [&]() -> std::optional<std::int64_t> {
        const auto exists =
            s.Run(sqlite ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'evenor_schema'"
                         : "SELECT count(*) FROM information_schema.tables WHERE table_name = 'evenor_schema' "
                           "AND table_schema = current_schema()");
        if (AsInt(exists.front().front()) == 0) return std::nullopt;
        const auto rows = s.Run("SELECT max(version) FROM evenor_schema");
        return rows.empty() ? 0 : AsInt(rows.front().front());
    };
    const auto refuseNewer = [&](std::int64_t found) {
        if (found > HistorySchemaVersion)
            throw EvenorError("written by a newer Evenor (schema version " + std::to_string(found) +
                              "; this Evenor knows versions up to " + std::to_string(HistorySchemaVersion) +
                              "); use that version of Evenor or a newer one");
    };
    try {
        // Most opens find the schema current and write nothing (a read-only
        // database can still be listed).
        const std::optional<std::int64_t> before = version();
        if (before && *before >= target) {
            refuseNewer(*before);
            return;
        }
        // An SQLite file of another application: Evenor's tables are not
        // added to it. (A PostgreSQL schema may well be shared.)
        if (!before && sqlite &&
            AsInt(s.Run("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite!_%' ESCAPE '!'")
                      .front()
                      .front()) > 0)
            throw EvenorError("this file holds the tables of another application, not an Evenor history; name a "
                              "new file or an Evenor history database");
        s.Begin();
        // Two processes creating the schema at once: one waits for the other.
        if (!sqlite) s.Run("SELECT pg_advisory_xact_lock(7411200)");
        std::optional<std::int64_t> found = version();
        if (!found) {
            s.Run(ForEngine("CREATE TABLE evenor_schema (version INT NOT NULL)", s.Engine()));
            s.Run("INSERT INTO evenor_schema (version) VALUES (0)");
            found = 0;
        }
        refuseNewer(*found);
        // Each step brings the schema from version N to N + 1.
        for (std::int64_t v = *found; v < target; ++v) {
            if (v == 0)
                for (const char* statement : kSchemaV1) s.Run(ForEngine(statement, s.Engine()));
            if (v == 1) MigrateToVersion2();
            if (v == 2)
                for (const char* statement : kSchemaV3) s.Run(ForEngine(statement, s.Engine()));
            const SqlValue next = v + 1;
            s.Run("UPDATE evenor_schema SET version = ?", {&next, 1});
        }
        s.Commit();
    } catch (const std::exception& e) {
        Fail(e);
    }
}

RecordOutcome HistoryStore::Record(const QaRecord& record)
{
    SqlSession& s = *session_;
    RecordOutcome outcome;
    outcome.DetectorKey = record.Detector.Key();
    try {
        s.Begin();
        const std::vector<SqlValue> identity{Bytes(record.FileSha256), Bytes(record.Settings)};
        const auto existing = s.Run("SELECT id FROM records WHERE file_sha256 = ? AND settings = ?", identity);
        if (!existing.empty()) {
            s.Commit();
            outcome.Id = AsInt(existing.front().front());
            outcome.AlreadyRecorded = true;
            return outcome;
        }
        const std::int64_t now = Now();
        const DetectorIdentity& d = record.Detector;
        const std::vector<SqlValue> detector{Bytes(outcome.DetectorKey),
                                             Bytes(KeyKindName(d.KeyKind())),
                                             Bytes(d.Manufacturer),
                                             Bytes(d.Model),
                                             Bytes(d.Serial),
                                             Bytes(d.DetectorId),
                                             Bytes(d.Station),
                                             now};
        s.Run("INSERT INTO detectors (key, key_kind, manufacturer, model, serial, detector_id, station, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO NOTHING",
              detector);
        const SqlValue key = Bytes(outcome.DetectorKey);
        const std::int64_t detectorId = AsInt(s.Run("SELECT id FROM detectors WHERE key = ?", {&key, 1})[0][0]);
        const SqlValue detectorValue = detectorId;

        const auto previous =
            s.Run("SELECT software_versions, model FROM records WHERE detector = ? ORDER BY id DESC LIMIT 1",
                  {&detectorValue, 1});
        if (!previous.empty()) {
            const std::string software = AsText(previous[0][0]), model = AsText(previous[0][1]);
            if (software != record.SoftwareVersions)
                outcome.Notes.push_back("Software version changed from \"" + software + "\" to \"" +
                                        record.SoftwareVersions + "\": a natural point to set a new baseline");
            if (model != d.Model)
                outcome.Notes.push_back("Model changed from \"" + model + "\" to \"" + d.Model +
                                        "\": a natural point to set a new baseline");
        }

        SqlValue limitsId = std::monostate{};
        if (const std::optional<LimitsVersion> limits = LatestLimits(detectorId)) limitsId = limits->Id;
        SqlValue baselineId = std::monostate{};
        NewDefects fresh;
        if (const std::optional<Baseline> baseline = LatestBaseline(detectorId, true)) {
            baselineId = baseline->Id;
            fresh = NewSinceBaseline(record, *baseline);
        }
        std::string testedAt = TestedAtText(record.AcquisitionDate, record.AcquisitionTime);
        if (testedAt.empty()) testedAt = UtcTimeText(now);
        std::vector<SqlValue> values{detectorId,
                                     Bytes(testedAt),
                                     now,
                                     Bytes(record.RecordedBy.empty() ? OperatingSystemUser() : record.RecordedBy),
                                     Bytes(d.Manufacturer),
                                     Bytes(d.Model),
                                     Bytes(d.Serial),
                                     Bytes(d.DetectorId),
                                     Bytes(d.Station),
                                     Bytes(record.SoftwareVersions),
                                     Bytes(record.SopInstanceUid),
                                     Bytes(record.AcquisitionDate),
                                     Bytes(record.AcquisitionTime),
                                     Bytes(record.KVp),
                                     Bytes(record.Exposure),
                                     Bytes(record.ExposureUnit),
                                     Bytes(record.PresentationIntentType),
                                     Bytes(record.FileName),
                                     Bytes(record.FileSha256),
                                     Bytes(record.Settings),
                                     Bytes(record.Preset),
                                     Bytes(std::string(VerdictName(record.Overall)))};
        AppendNumbers(values, record.Numbers);
        values.insert(values.end(),
                      {Bytes(record.ProgramVersion), baselineId, limitsId, fresh.Pixels, fresh.Clusters, fresh.Lines});
        const std::string insert =
            std::string("INSERT INTO records (detector, tested_at, recorded_at, recorded_by, manufacturer, model, "
                        "serial, detector_id, station, software_versions, sop_instance_uid, acquisition_date, "
                        "acquisition_time, kvp, exposure, exposure_unit, presentation_intent_type, file_name, "
                        "file_sha256, settings, preset, overall, ") +
            kNumberColumns +
            ", program_version, baseline, limits, new_pixels, new_clusters, "
            "new_lines) VALUES (" +
            QuestionMarks(values.size()) + ") ON CONFLICT (file_sha256, settings) DO NOTHING RETURNING id";
        const auto inserted = s.Run(insert, values);
        if (inserted.empty()) {
            // Another process recorded the same test a moment ago (PostgreSQL).
            outcome.Id = AsInt(s.Run("SELECT id FROM records WHERE file_sha256 = ? AND settings = ?", identity)[0][0]);
            outcome.AlreadyRecorded = true;
            outcome.Notes.clear();
        } else {
            outcome.Id = AsInt(inserted.front().front());
            const std::vector<SqlValue> data{outcome.Id, Bytes(record.Details),
                                             Bytes(PackPixels(record.DeviatingPixels)), Bytes(PackLines(record.Lines))};
            s.Run("INSERT INTO record_data (record, details, deviating_pixels, line_defects) VALUES (?, ?, ?, ?)",
                  data);
        }
        s.Commit();
        return outcome;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

std::optional<Baseline> HistoryStore::LatestBaseline(std::int64_t detectorId, bool withPositions)
{
    const SqlValue id = detectorId;
    const auto rows = session_->Run(std::string("SELECT ") + kBaselineColumns + ", " + kNumberColumns +
                                        ", deviating_pixels, line_defects FROM baselines WHERE detector = ? "
                                        "ORDER BY version DESC LIMIT 1",
                                    {&id, 1});
    if (rows.empty()) return std::nullopt;
    Baseline baseline = BaselineFromRow(rows.front());
    if (withPositions) {
        baseline.DeviatingPixels = UnpackPixels(AsText(rows.front()[9 + kNumberColumnCount]));
        baseline.Lines = UnpackLines(AsText(rows.front()[10 + kNumberColumnCount]));
    }
    return baseline;
}

std::vector<DetectorRow> HistoryStore::Detectors()
{
    try {
        std::vector<DetectorRow> detectors;
        for (const auto& row :
             session_->Run(std::string("SELECT ") + kDetectorColumns + " FROM detectors d ORDER BY d.id"))
            detectors.push_back(DetectorFrom(row));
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
        rows =
            session_->Run(std::string("SELECT ") + kDetectorColumns + " FROM detectors d WHERE d.key = ?", {&text, 1});
        if (rows.empty())
            rows = session_->Run(std::string("SELECT ") + kDetectorColumns +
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
    return DetectorFrom(rows.front());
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

namespace {

constexpr const char* kLimitsColumns = "id, version, set_at, set_by, reason, limits";

LimitsVersion LimitsFromRow(const SqlRow& row)
{
    LimitsVersion v;
    v.Id = AsInt(row[0]);
    v.Version = AsInt(row[1]);
    if (!IsNull(row[2])) v.SetAt = UtcTimeText(AsInt(row[2]));
    v.SetBy = AsText(row[3]);
    v.Reason = AsText(row[4]);
    v.Values = UnpackLimits(AsText(row[5]));
    return v;
}

bool SameLimits(const BaselineLimits& a, const BaselineLimits& b)
{
    for (std::size_t i = 0; i < BaselineCheckCount; ++i)
        if (a[i].Warning != b[i].Warning || a[i].Action != b[i].Action) return false;
    return true;
}

}  // namespace

std::optional<LimitsVersion> HistoryStore::LatestLimits(std::int64_t detectorId)
{
    const SqlValue id = detectorId;
    const auto rows = session_->Run(std::string("SELECT ") + kLimitsColumns +
                                        " FROM limit_versions WHERE detector = ? ORDER BY version DESC LIMIT 1",
                                    {&id, 1});
    if (rows.empty()) return std::nullopt;
    return LimitsFromRow(rows.front());
}

LimitsVersion HistoryStore::ChangeLimits(const std::string& keyOrName, const std::vector<LimitsChange>& changes,
                                         const std::string& reason, const std::string& by)
{
    RequireReason(reason, "a change of limits");
    for (const auto& change : changes)
        if (!FindBaselineCheck(change.Check))
            throw EvenorError("History database " + shown_ + ": no baseline check \"" + Printable(change.Check) + "\"");
    const DetectorRow detector = FindDetector(keyOrName);
    SqlSession& s = *session_;
    try {
        s.Begin();
        LockVersions(detector.Id);
        const std::optional<LimitsVersion> current = LatestLimits(detector.Id);
        LimitsVersion next;
        next.Values = current ? current->Values : DefaultBaselineLimits();
        const auto checks = AllBaselineChecks();
        for (const auto& change : changes)
            for (std::size_t i = 0; i < BaselineCheckCount; ++i)
                if (checks[i].Key == change.Check) next.Values[i] = change.Value.value_or(checks[i].Default);
        if (SameLimits(next.Values, current ? current->Values : DefaultBaselineLimits())) {
            s.Commit();
            return current.value_or(LimitsVersion{});
        }
        const std::int64_t now = Now();
        next.Version = current ? current->Version + 1 : 1;
        next.SetAt = UtcTimeText(now);
        next.SetBy = by.empty() ? OperatingSystemUser() : by;
        next.Reason = reason;
        const std::vector<SqlValue> values{detector.Id,       next.Version,       now,
                                           Bytes(next.SetBy), Bytes(next.Reason), Bytes(PackLimits(next.Values))};
        next.Id = AsInt(s.Run("INSERT INTO limit_versions (detector, version, set_at, set_by, reason, limits) "
                              "VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
                              values)
                            .front()
                            .front());
        s.Commit();
        return next;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

std::vector<LimitsVersion> HistoryStore::LimitsHistory(const std::string& keyOrName)
{
    const DetectorRow detector = FindDetector(keyOrName);
    try {
        const SqlValue id = detector.Id;
        std::vector<LimitsVersion> versions;
        for (const auto& row : session_->Run(std::string("SELECT ") + kLimitsColumns +
                                                 " FROM limit_versions WHERE detector = ? ORDER BY version",
                                             {&id, 1}))
            versions.push_back(LimitsFromRow(row));
        return versions;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

BaselineLimits HistoryStore::LimitsOf(std::int64_t detectorId)
{
    try {
        const std::optional<LimitsVersion> latest = LatestLimits(detectorId);
        return latest ? latest->Values : DefaultBaselineLimits();
    } catch (const std::exception& e) {
        Fail(e);
    }
}

void HistoryStore::MigrateToVersion2()
{
    SqlSession& s = *session_;
    s.Run(ForEngine(kLimitVersionsV2, s.Engine()));
    const char* large = "details, deviating_pixels, line_defects";
    if (s.Engine() == SqlEngine::Sqlite) {
        // SQLite drops columns only by rebuilding the table (and would add
        // the new one behind the large values).
        std::string columns;
        for (const auto& row : s.Run("SELECT name FROM pragma_table_info('records') ORDER BY cid"))
            if (const std::string name = AsText(row[0]);
                name != "details" && name != "deviating_pixels" && name != "line_defects")
                columns += (columns.empty() ? "" : ", ") + name;
        std::string create = kSchemaV1[3];
        const std::string blobs = "details BYTES, deviating_pixels BYTES, line_defects BYTES";
        create.replace(create.find(blobs), blobs.size(), kRecordsLimitsColumn);
        s.Run("ALTER TABLE records RENAME TO records_v1");
        s.Run(ForEngine(create, s.Engine()));
        s.Run("INSERT INTO records (" + columns + ") SELECT " + columns + " FROM records_v1");
        s.Run(ForEngine(kRecordDataV2, s.Engine()));
        s.Run(std::string("INSERT INTO record_data (record, ") + large + ") SELECT id, " + large + " FROM records_v1");
        s.Run("DROP TABLE records_v1");
        s.Run(ForEngine(kSchemaV1[4], s.Engine()));
    } else {
        s.Run(ForEngine(std::string("ALTER TABLE records ADD COLUMN ") + kRecordsLimitsColumn, s.Engine()));
        s.Run(ForEngine(kRecordDataV2, s.Engine()));
        s.Run(std::string("INSERT INTO record_data (record, ") + large + ") SELECT id, " + large + " FROM records");
        s.Run("ALTER TABLE records DROP COLUMN details, DROP COLUMN deviating_pixels, DROP COLUMN line_defects");
    }
    // The limits of version 1 (one row per changed check, no history) become
    // each detector's limits version 1, in force for its records so far: they
    // were judged with them.
    std::map<std::int64_t, BaselineLimits> old;
    const auto checks = AllBaselineChecks();
    for (const auto& row :
         s.Run("SELECT detector, check_key, warning, action FROM detector_limits ORDER BY detector")) {
        auto [at, added] = old.try_emplace(AsInt(row[0]), DefaultBaselineLimits());
        for (std::size_t i = 0; i < BaselineCheckCount; ++i)
            if (checks[i].Key == AsText(row[1])) at->second[i] = Limits{AsOptionalReal(row[2]), AsOptionalReal(row[3])};
    }
    for (const auto& [detector, limits] : old) {
        const std::vector<SqlValue> values{detector, Bytes("kept from a database of schema version 1"),
                                           Bytes(PackLimits(limits))};
        const SqlValue id = AsInt(s.Run("INSERT INTO limit_versions (detector, version, reason, limits) "
                                        "VALUES (?, 1, ?, ?) RETURNING id",
                                        values)
                                      .front()
                                      .front());
        const std::vector<SqlValue> update{id, detector};
        s.Run("UPDATE records SET limits = ? WHERE detector = ?", update);
    }
    s.Run("DROP TABLE detector_limits");
}

std::vector<StoredRecord> HistoryStore::Records(const RecordFilter& filter)
{
    std::vector<StoredRecord> records;
    // Room for all at once: a record is large, and moving thousands as the
    // vector grows costs more than counting them.
    std::int64_t count = 0;
    if (!filter.Detector.empty()) {
        count = FindDetector(filter.Detector).RecordCount;
    } else {
        try {
            count = AsInt(session_->Run("SELECT count(*) FROM records").front().front());
        } catch (const std::exception& e) {
            Fail(e);
        }
    }
    records.reserve(static_cast<std::size_t>(count));
    ForEachRecord(filter, [&](StoredRecord& record) { records.push_back(std::move(record)); });
    return records;
}

void HistoryStore::ForEachRecord(const RecordFilter& filter, const std::function<void(StoredRecord&)>& each)
{
    std::optional<DetectorRow> detector;
    if (!filter.Detector.empty()) detector = FindDetector(filter.Detector);
    try {
        // The detectors' keys and names, and the baselines and limits versions
        // the records point at, are read once each rather than joined to every row.
        std::map<std::int64_t, std::pair<std::string, std::string>> names;  // key, display name
        if (detector)
            names.emplace(detector->Id, std::pair(detector->Key, detector->DisplayName));
        else
            for (const auto& row : session_->Run("SELECT id, key, display_name FROM detectors"))
                names.emplace(AsInt(row[0]), std::pair(AsText(row[1]), AsText(row[2])));

        // The columns the listing shows always; the identity and the details when asked for.
        std::string sql =
            std::string("SELECT id, detector, tested_at, recorded_at, model, software_versions, exposure, "
                        "exposure_unit, overall, baseline, limits, new_pixels, new_clusters, new_lines, excluded_at, "
                        "excluded_reason, excluded_by, ") +
            kNumberColumns;
        constexpr std::size_t kNumbersAt = 17, kIdentityAt = kNumbersAt + kNumberColumnCount;
        if (filter.WithIdentity)
            sql += ", recorded_by, manufacturer, serial, detector_id, station, sop_instance_uid, acquisition_date, "
                   "acquisition_time, kvp, presentation_intent_type, file_name, file_sha256, settings, preset, "
                   "program_version";
        if (filter.WithDetails) sql += ", (SELECT details FROM record_data WHERE record_data.record = records.id)";
        sql += " FROM records WHERE 1 = 1";
        std::vector<SqlValue> params;
        if (detector) {
            sql += " AND detector = ?";
            params.push_back(detector->Id);
        }
        if (!filter.Since.empty()) {
            sql += " AND tested_at >= ?";
            params.push_back(Bytes(filter.Since));
        }
        sql += " ORDER BY tested_at, id";

        static const BaselineLimits defaults = DefaultBaselineLimits();
        std::map<std::int64_t, std::optional<Baseline>> baselines;             // by id
        std::map<std::int64_t, LimitsVersion> limits;                          // by id
        std::map<std::int64_t, std::pair<std::string, std::string>> previous;  // software, model per detector
        session_->ForEach(sql, params, [&](const SqlRow& row) {
            StoredRecord out;
            out.Id = AsInt(row[0]);
            const std::int64_t detectorId = AsInt(row[1]);
            if (const auto name = names.find(detectorId); name != names.end()) {
                out.DetectorKey = name->second.first;
                out.DetectorName = name->second.second;
            }
            out.TestedAt = AsText(row[2]);
            QaRecord& r = out.Record;
            r.Detector.Model = AsText(row[4]);
            r.SoftwareVersions = AsText(row[5]);
            r.Exposure = AsText(row[6]);
            r.ExposureUnit = AsText(row[7]);
            r.Overall = VerdictFromName(AsText(row[8]));
            out.NewSinceBaseline = NewDefects{AsInt(row[11]), AsInt(row[12]), AsInt(row[13])};
            out.Excluded = !IsNull(row[14]);
            if (out.Excluded) {
                out.ExcludedAt = UtcTimeText(AsInt(row[14]));
                out.ExcludedReason = AsText(row[15]);
                out.ExcludedBy = AsText(row[16]);
            }
            r.Numbers = NumbersFrom(row, kNumbersAt);
            if (filter.WithIdentity) {
                const std::size_t at = kIdentityAt;
                out.RecordedAt = UtcTimeText(AsInt(row[3]));
                out.RecordedBy = AsText(row[at]);
                r.RecordedBy = out.RecordedBy;
                r.Detector.Manufacturer = AsText(row[at + 1]);
                r.Detector.Serial = AsText(row[at + 2]);
                r.Detector.DetectorId = AsText(row[at + 3]);
                r.Detector.Station = AsText(row[at + 4]);
                r.SopInstanceUid = AsText(row[at + 5]);
                r.AcquisitionDate = AsText(row[at + 6]);
                r.AcquisitionTime = AsText(row[at + 7]);
                r.KVp = AsText(row[at + 8]);
                r.PresentationIntentType = AsText(row[at + 9]);
                r.FileName = AsText(row[at + 10]);
                r.FileSha256 = AsText(row[at + 11]);
                r.Settings = AsText(row[at + 12]);
                r.Preset = AsText(row[at + 13]);
                r.ProgramVersion = AsText(row[at + 14]);
            }
            if (filter.WithDetails) r.Details = AsText(row[kIdentityAt + (filter.WithIdentity ? 15 : 0)]);

            const BaselineLimits* inForce = &defaults;
            if (!IsNull(row[10])) {
                const std::int64_t limitsId = AsInt(row[10]);
                auto version = limits.find(limitsId);
                if (version == limits.end()) {
                    const SqlValue id = limitsId;
                    const auto v = session_->Run(
                        std::string("SELECT ") + kLimitsColumns + " FROM limit_versions WHERE id = ?", {&id, 1});
                    version = limits.emplace(limitsId, v.empty() ? LimitsVersion{} : LimitsFromRow(v[0])).first;
                }
                inForce = &version->second.Values;
                out.LimitsVersion = version->second.Version;
            }
            if (!IsNull(row[9])) {
                const std::int64_t baselineId = AsInt(row[9]);
                auto found = baselines.find(baselineId);
                if (found == baselines.end()) {
                    const SqlValue id = baselineId;
                    const auto b = session_->Run(std::string("SELECT ") + kBaselineColumns + ", " + kNumberColumns +
                                                     " FROM baselines WHERE id = ?",
                                                 {&id, 1});
                    found =
                        baselines.emplace(baselineId, b.empty() ? std::nullopt : std::optional(BaselineFromRow(b[0])))
                            .first;
                }
                if (found->second) {
                    out.BaselineVersion = found->second->Version;
                    out.Checks = CheckAgainstBaseline(r.Numbers, r.Exposure, r.ExposureUnit, *found->second, *inForce);
                    for (const auto& check : out.Checks)
                        out.BaselineOverall = std::max(out.BaselineOverall, check.Result);
                }
            }
            auto last = previous.find(detectorId);
            if (last != previous.end()) {
                if (last->second.first != r.SoftwareVersions)
                    out.Notes.push_back("software version changed from \"" + last->second.first + "\" to \"" +
                                        r.SoftwareVersions + "\"");
                if (last->second.second != r.Detector.Model)
                    out.Notes.push_back("model changed from \"" + last->second.second + "\" to \"" + r.Detector.Model +
                                        "\"");
                last->second = {r.SoftwareVersions, r.Detector.Model};
            } else {
                previous.emplace(detectorId, std::pair(r.SoftwareVersions, r.Detector.Model));
            }
            each(out);
        });
    } catch (const std::exception& e) {
        Fail(e);
    }
}

Baseline HistoryStore::StoreBaseline(const DetectorRow& detector, Baseline baseline, const std::string& reason,
                                     const std::string& by)
{
    SqlSession& s = *session_;
    baseline.Reason = reason;
    baseline.SetBy = by.empty() ? OperatingSystemUser() : by;
    const std::int64_t now = Now();
    baseline.SetAt = UtcTimeText(now);
    const SqlValue id = detector.Id;
    baseline.Version =
        AsInt(s.Run("SELECT coalesce(max(version), 0) + 1 FROM baselines WHERE detector = ?", {&id, 1})[0][0]);
    std::vector<SqlValue> values{detector.Id,
                                 baseline.Version,
                                 now,
                                 Bytes(baseline.SetBy),
                                 Bytes(baseline.Reason),
                                 Bytes(baseline.Source),
                                 Bytes(baseline.Exposure),
                                 Bytes(baseline.ExposureUnit),
                                 Bytes(baseline.KVp)};
    AppendNumbers(values, baseline.Numbers);
    values.push_back(Bytes(PackPixels(baseline.DeviatingPixels)));
    values.push_back(Bytes(PackLines(baseline.Lines)));
    const auto inserted = s.Run(std::string("INSERT INTO baselines (detector, version, set_at, set_by, reason, "
                                            "source, exposure, exposure_unit, kvp, ") +
                                    kNumberColumns + ", deviating_pixels, line_defects) VALUES (" +
                                    QuestionMarks(values.size()) + ") RETURNING id",
                                values);
    baseline.Id = AsInt(inserted.front().front());
    return baseline;
}

namespace {

// The records of one detector as the baseline needs them: numbers, exposure,
// positions. sqlTail selects and orders them.
std::vector<QaRecord> BaselineRecords(SqlSession& s, const std::string& where, std::span<const SqlValue> params,
                                      std::vector<std::int64_t>& ids)
{
    const auto rows = s.Run(std::string("SELECT id, exposure, exposure_unit, kvp, "
                                        "(SELECT deviating_pixels FROM record_data WHERE record = records.id), "
                                        "(SELECT line_defects FROM record_data WHERE record = records.id), ") +
                                kNumberColumns + " FROM records WHERE " + where,
                            params);
    std::vector<QaRecord> records;
    for (const auto& row : rows) {
        ids.push_back(AsInt(row[0]));
        QaRecord r;
        r.Exposure = AsText(row[1]);
        r.ExposureUnit = AsText(row[2]);
        r.KVp = AsText(row[3]);
        r.DeviatingPixels = UnpackPixels(AsText(row[4]));
        r.Lines = UnpackLines(AsText(row[5]));
        r.Numbers = NumbersFrom(row, 6);
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace

Baseline HistoryStore::SetBaselineFromRecord(const std::string& keyOrName, std::int64_t recordId,
                                             const std::string& reason, const std::string& by)
{
    RequireReason(reason, "a new baseline");
    const DetectorRow detector = FindDetector(keyOrName);
    std::vector<std::int64_t> ids;
    std::vector<QaRecord> records;
    try {
        session_->Begin();
        LockVersions(detector.Id);
        const std::vector<SqlValue> params{recordId, detector.Id};
        records = BaselineRecords(*session_, "id = ? AND detector = ?", params, ids);
        if (records.empty()) {
            session_->Rollback();
        } else {
            Baseline baseline = BaselineFrom({&records.front()});
            baseline.Source = "record " + std::to_string(recordId);
            baseline = StoreBaseline(detector, std::move(baseline), reason, by);
            session_->Commit();
            return baseline;
        }
    } catch (const std::exception& e) {
        Fail(e);
    }
    throw EvenorError("History database " + shown_ + ": detector \"" + Printable(detector.Key) + "\" has no record " +
                      std::to_string(recordId));
}

Baseline HistoryStore::SetBaselineFromFirst(const std::string& keyOrName, std::int64_t count, const std::string& reason,
                                            const std::string& by)
{
    RequireReason(reason, "a new baseline");
    const DetectorRow detector = FindDetector(keyOrName);
    if (count < 1) throw EvenorError("History database " + shown_ + ": --first needs at least 1 record");
    std::vector<std::int64_t> ids;
    std::vector<QaRecord> records;
    try {
        session_->Begin();
        LockVersions(detector.Id);
        const std::vector<SqlValue> params{detector.Id, count};
        records = BaselineRecords(*session_, "detector = ? AND excluded_at IS NULL ORDER BY tested_at, id LIMIT ?",
                                  params, ids);
        if (static_cast<std::int64_t>(records.size()) == count) {
            std::vector<const QaRecord*> pointers;
            for (const auto& r : records) pointers.push_back(&r);
            Baseline baseline = BaselineFrom(pointers);
            baseline.Source = "median of records";
            for (std::size_t i = 0; i < ids.size(); ++i) baseline.Source += (i ? ", " : " ") + std::to_string(ids[i]);
            baseline = StoreBaseline(detector, std::move(baseline), reason, by);
            session_->Commit();
            return baseline;
        }
        session_->Rollback();
    } catch (const std::exception& e) {
        Fail(e);
    }
    throw EvenorError("History database " + shown_ + ": detector \"" + Printable(detector.Key) + "\" has " +
                      std::to_string(records.size()) + " records that are not excluded, fewer than " +
                      std::to_string(count));
}

std::vector<Baseline> HistoryStore::Baselines(const std::string& keyOrName)
{
    const DetectorRow detector = FindDetector(keyOrName);
    try {
        const SqlValue id = detector.Id;
        std::vector<Baseline> baselines;
        for (const auto& row : session_->Run(std::string("SELECT ") + kBaselineColumns + ", " + kNumberColumns +
                                                 ", deviating_pixels, line_defects FROM baselines WHERE detector = ? "
                                                 "ORDER BY version",
                                             {&id, 1})) {
            Baseline b = BaselineFromRow(row);
            b.DeviatingPixels = UnpackPixels(AsText(row[9 + kNumberColumnCount]));
            b.Lines = UnpackLines(AsText(row[10 + kNumberColumnCount]));
            baselines.push_back(std::move(b));
        }
        return baselines;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

void HistoryStore::ExcludeRecord(std::int64_t recordId, const std::string& reason, const std::string& by)
{
    RequireReason(reason, "an exclusion");
    std::vector<SqlRow> done;
    try {
        const std::vector<SqlValue> values{Now(), Bytes(by.empty() ? OperatingSystemUser() : by), Bytes(reason),
                                           recordId};
        done = session_->Run("UPDATE records SET excluded_at = ?, excluded_by = ?, excluded_reason = ? "
                             "WHERE id = ? AND excluded_at IS NULL RETURNING id",
                             values);
    } catch (const std::exception& e) {
        Fail(e);
    }
    if (done.empty())
        throw EvenorError("History database " + shown_ + ": no record " + std::to_string(recordId) +
                          " that is not excluded already");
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

namespace {

constexpr const char* kIntakeColumns =
    "id, sha256, path, source, state, rule, message, record, verdict, detector_key, first_seen, updated_at";

IntakeEntry IntakeFromRow(const SqlRow& row)
{
    IntakeEntry entry;
    entry.Id = AsInt(row[0]);
    entry.Sha256 = AsText(row[1]);
    entry.Path = AsText(row[2]);
    entry.Source = AsText(row[3]);
    entry.State = AsText(row[4]);
    entry.Rule = AsText(row[5]);
    entry.Message = AsText(row[6]);
    if (!IsNull(row[7])) entry.RecordId = AsInt(row[7]);
    entry.Verdict = AsText(row[8]);
    entry.DetectorKey = AsText(row[9]);
    entry.FirstSeen = UtcTimeText(AsInt(row[10]));
    entry.UpdatedAt = UtcTimeText(AsInt(row[11]));
    return entry;
}

}  // namespace

IntakeEntry HistoryStore::ClaimIntake(const std::string& sha256, const std::string& path, const std::string& source,
                                      bool& isNew)
{
    SqlSession& s = *session_;
    try {
        const SqlValue now = Now();
        const SqlValue params[] = {sha256, path, source, std::string(IntakeWaiting), now, now};
        s.Begin();
        // Two receivers of the same content at once: one inserts, the other finds it.
        const auto inserted = s.Run(
            "INSERT INTO intake (sha256, path, source, state, first_seen, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (sha256) DO NOTHING RETURNING id",
            params);
        isNew = !inserted.empty();
        const SqlValue key = sha256;
        const auto rows = s.Run(std::string("SELECT ") + kIntakeColumns + " FROM intake WHERE sha256 = ?", {&key, 1});
        s.Commit();
        if (rows.empty()) throw EvenorError("the intake entry vanished");
        return IntakeFromRow(rows.front());
    } catch (const std::exception& e) {
        Fail(e);
    }
}

std::optional<IntakeEntry> HistoryStore::FindIntake(const std::string& sha256)
{
    try {
        const SqlValue key = sha256;
        const auto rows =
            session_->Run(std::string("SELECT ") + kIntakeColumns + " FROM intake WHERE sha256 = ?", {&key, 1});
        if (rows.empty()) return std::nullopt;
        return IntakeFromRow(rows.front());
    } catch (const std::exception& e) {
        Fail(e);
    }
}

void HistoryStore::DropWaitingIntake(std::int64_t id)
{
    SqlSession& s = *session_;
    try {
        const SqlValue params[] = {id, std::string(IntakeWaiting)};
        s.Begin();
        s.Run("DELETE FROM intake WHERE id = ? AND state = ?", params);
        s.Commit();
    } catch (const std::exception& e) {
        Fail(e);
    }
}

bool HistoryStore::ReopenIntake(std::int64_t id)
{
    SqlSession& s = *session_;
    try {
        const SqlValue params[] = {std::string(IntakeWaiting), Now(), id, std::string(IntakeRefused),
                                   std::string(IntakeUnmatched)};
        s.Begin();
        const auto reopened =
            s.Run("UPDATE intake SET state = ?, rule = NULL, message = NULL, record = NULL, verdict = NULL, "
                  "detector_key = NULL, updated_at = ? WHERE id = ? AND state IN (?, ?) RETURNING id",
                  params);
        s.Commit();
        return !reopened.empty();
    } catch (const std::exception& e) {
        Fail(e);
    }
}

void HistoryStore::FinishIntake(const IntakeEntry& entry)
{
    SqlSession& s = *session_;
    try {
        const SqlValue params[] = {entry.State,
                                   entry.Rule,
                                   entry.Message,
                                   entry.RecordId ? SqlValue(*entry.RecordId) : SqlValue(),
                                   entry.Verdict,
                                   entry.DetectorKey,
                                   Now(),
                                   entry.Id};
        s.Begin();
        s.Run("UPDATE intake SET state = ?, rule = ?, message = ?, record = ?, verdict = ?, detector_key = ?, "
              "updated_at = ? WHERE id = ?",
              params);
        s.Commit();
    } catch (const std::exception& e) {
        Fail(e);
    }
}

std::vector<IntakeEntry> HistoryStore::Intake(const std::string& detector, const std::string& state)
{
    // A detector with records by key or name; else the key itself (a
    // detector whose images were received but not recorded: unmatched,
    // refused, or a rule that does not record).
    std::string key = detector;
    if (!detector.empty()) {
        try {
            key = FindDetector(detector).Key;
        } catch (const EvenorError&) {
        }
    }
    SqlSession& s = *session_;
    try {
        std::string sql = std::string("SELECT ") + kIntakeColumns + " FROM intake WHERE 1 = 1";
        std::vector<SqlValue> params;
        if (!detector.empty()) {
            sql += " AND detector_key = ?";
            params.emplace_back(key);
        }
        if (!state.empty()) {
            sql += " AND state = ?";
            params.emplace_back(state);
        }
        sql += " ORDER BY id DESC";
        std::vector<IntakeEntry> entries;
        for (const auto& row : s.Run(sql, params)) entries.push_back(IntakeFromRow(row));
        return entries;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

std::vector<std::string> HistoryStore::IntakeOnlyDetectors()
{
    try {
        std::vector<std::string> keys;
        for (const auto& row : session_->Run("SELECT DISTINCT detector_key FROM intake WHERE detector_key IS NOT NULL "
                                             "AND detector_key NOT IN (SELECT key FROM detectors) ORDER BY 1",
                                             {})) {
            const std::string key = AsText(row.front());
            if (!key.empty()) keys.push_back(key);
        }
        return keys;
    } catch (const std::exception& e) {
        Fail(e);
    }
}

}  // namespace evenor
