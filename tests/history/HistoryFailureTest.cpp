// A database that cannot be used gives a message naming it; a killed writer
// leaves no half record; two processes recording at once lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/EvenorError.h"
#include "history/HistoryStore.h"
#include "history/Sha256.h"
#include "tests/support/TempFolder.h"

namespace evenor::test {
namespace {

QaRecord Numbered(int n, std::size_t pixels = 4)
{
    QaRecord r;
    r.Detector.DetectorId = "DET-" + std::to_string(n % 2);
    r.FileSha256 = Sha256Hex(std::to_string(n));
    r.Settings = "s";
    r.Numbers.DeviatingPixelCount = static_cast<std::int64_t>(pixels);
    for (std::size_t i = 0; i < pixels; ++i) r.DeviatingPixels.push_back({static_cast<std::uint32_t>(i), 7});
    r.RecordedBy = "test";
    return r;
}

// The error text of call; empty when it did not throw.
std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const EvenorError& e) {
        return e.what();
    }
    return {};
}

TEST(HistoryFailureTest, UnusableDatabasesAreNamed)
{
    TempFolder folder;
    const std::string file = (folder / "h.sqlite").string();
    HistoryStore::Open(file)->Record(Numbered(0));
    WriteWholeFile(folder / "corrupt.sqlite", std::string(8192, 'x'));
    const std::string foreign = (folder / "notes.sqlite").string();
    OpenSqliteSession(foreign)->Run("CREATE TABLE notes (text BLOB)", {});

    struct Case {
        const char* Name;
        std::string Location;
        std::function<void(const std::string&)> Use;
        std::string Expected;
        std::vector<std::string> Hidden = {"secret"};  // never in the message
    };
    SqliteOptions quick;
    quick.BusyTimeoutMs = 100;
    SqliteOptions small;
    small.MaxPageCount = 12;
    std::unique_ptr<SqlSession> holder;
    const Case cases[] = {
        {"locked", file,
         [&](const std::string& at) {
             holder = OpenSqliteSession(file);
             holder->Begin();
             HistoryStore::Open(at, true, quick)->Record(Numbered(1));
         },
         "database is locked (waited 0.1 s for it: another Evenor"},
        {"read-only", "file:" + file + "?mode=ro",
         [](const std::string& at) { HistoryStore::Open(at)->Record(Numbered(2)); }, "readonly"},
        {"corrupt", (folder / "corrupt.sqlite").string(), [](const std::string& at) { HistoryStore::Open(at); },
         "file is not a database"},
        {"full", (folder / "full.sqlite").string(),
         [&](const std::string& at) { HistoryStore::Open(at, true, small)->Record(Numbered(3, 200000)); }, "full"},
        {"missing folder", (folder / "none" / "h.sqlite").string(),
         [](const std::string& at) { HistoryStore::Open(at); }, "does not exist"},
        {"a folder", folder.Path().string(), [](const std::string& at) { HistoryStore::Open(at); },
         "this is a folder; name a database file"},
        {"another application's file", foreign,
         [](const std::string& at) { HistoryStore::Open(at)->Record(Numbered(4)); },
         "holds the tables of another application"},
        {"server down", "postgresql://evenor:secret@127.0.0.1:1/evenor?connect_timeout=2",
         [](const std::string& at) { HistoryStore::Open(at); }, "127.0.0.1"},
        // Passwords typed with "/", "@", ":" or "?" unencoded, which libpq
        // reads as a port, a path or parameters and quotes in its messages.
        {"password with a slash",
         "postgresql://evenor:Wrong/Secret@127.0.0.1:1/evenor?connect_timeout=2",
         [](const std::string& at) { HistoryStore::Open(at); },
         "",
         {"Wrong", "Secret"}},
        {"password with @ : ?",
         "postgres://evenor:Wr@ng:Sec?ret@127.0.0.1:1/evenor",
         [](const std::string& at) { HistoryStore::Open(at); },
         "",
         {"Wr@ng", "Sec", "ret@"}},
        {"password parameter",
         "postgresql://evenor@127.0.0.1:1/evenor?password=Sec/ret&connect_timeout=x",
         [](const std::string& at) { HistoryStore::Open(at); },
         "connect_timeout",
         {"Sec/ret"}},
        {"password parameter with &",
         "postgresql://evenor@127.0.0.1:1/evenor?password=Sec&retPart&connect_timeout=x",
         [](const std::string& at) { HistoryStore::Open(at); },
         "connect_timeout",
         {"Sec", "retPart"}},
    };
    for (const auto& c : cases) {
        const std::string error = ErrorOf([&] { c.Use(c.Location); });
        holder.reset();
        EXPECT_EQ(error.rfind("History database " + HistoryStore::Displayed(c.Location) + ": ", 0), 0u)
            << c.Name << ": " << error;
        EXPECT_NE(error.find(c.Expected), std::string::npos) << c.Name << ": " << error;
        for (const auto& hidden : c.Hidden) EXPECT_EQ(error.find(hidden), std::string::npos) << c.Name << ": " << error;
    }
    // Nothing of the failed attempts was written.
    EXPECT_EQ(HistoryStore::Open(file)->Records().size(), 1u);
    EXPECT_EQ(AsInt(OpenSqliteSession(foreign)->Run("SELECT count(*) FROM sqlite_master", {}).front().front()), 1);
}

// Runs body as a user other than root (root may write any folder): in a
// child process as "nobody" when the tests run as root. Returns the error
// text body threw, "" when none.
std::string ErrorAsOrdinaryUser(const std::function<void()>& body)
{
    if (::geteuid() != 0) return ErrorOf(body);
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        std::string error = "cannot become nobody";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) error = ErrorOf(body);
        [[maybe_unused]] const auto written = ::write(pipe[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string error;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        error.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    return error;
}

// A database the user may write, in a folder the user may not: the message
// names the folder and why SQLite needs it, not only "attempt to write a
// readonly database".
TEST(HistoryFailureTest, AWritableDatabaseInAReadOnlyFolderNamesTheFolder)
{
    TempFolder folder;
    const std::string file = (folder / "h.sqlite").string();
    HistoryStore::Open(file)->Record(Numbered(0));
    std::filesystem::permissions(file, std::filesystem::perms::all & ~std::filesystem::perms::others_exec &
                                           ~std::filesystem::perms::group_exec & ~std::filesystem::perms::owner_exec);
    std::filesystem::permissions(folder.Path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec);
    if (::geteuid() != 0)
        std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
    const std::string error = ErrorAsOrdinaryUser([&] { HistoryStore::Open(file)->Record(Numbered(1)); });
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    EXPECT_NE(error.find("SQLite needs to create its journal files beside the database, in the folder " +
                         folder.Path().string() + ", and this user may not write there"),
              std::string::npos)
        << error;
    EXPECT_EQ(HistoryStore::Open(file)->Records().size(), 1u);
}

// With EVENOR_DB set but empty and XDG_DATA_HOME relative, the default file
// of ~/.local/share is used, as by the window: a store that only reads makes
// nothing, the first record makes the folder.
TEST(HistoryFailureTest, TheDefaultFilesFolderIsMadeByTheFirstRecord)
{
    TempFolder folder;
    const std::string home = (folder / "home").string();
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const auto& [name, value] :
         {std::pair{"EVENOR_DB", ""}, {"XDG_DATA_HOME", "relative"}, {"HOME", home.c_str()}}) {
        saved.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
        ::setenv(name, value, 1);
    }
    const std::string location = HistoryStore::DefaultLocation();
    const std::string error = ErrorOf([&] { HistoryStore::Open(location, false); });
    const bool made = std::filesystem::exists(home);
    const std::string recorded = ErrorOf([&] { HistoryStore::Open(location)->Record(Numbered(0)); });
    for (const auto& [name, value] : saved) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);

    EXPECT_EQ(location, home + "/.local/share/evenor/history.sqlite");
    EXPECT_NE(error.find("no such file"), std::string::npos) << error;
    EXPECT_FALSE(made);
    EXPECT_EQ(recorded, "");
    EXPECT_TRUE(std::filesystem::exists(location));
}

// Runs body in a child process; returns its pid.
pid_t Spawn(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    return pid;
}

TEST(HistoryFailureTest, TwoProcessesWithTwoWorkersEachLoseNothing)
{
    TempFolder folder;
    const std::string file = (folder / "h.sqlite").string();
    HistoryStore::Open(file);
    constexpr int kEach = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        children.push_back(Spawn([&, p] {
            std::vector<std::jthread> workers;
            for (int w = 0; w < 2; ++w)
                workers.emplace_back([&, w] {
                    auto store = HistoryStore::Open(file);
                    for (int i = 0; i < kEach; ++i) store->Record(Numbered(1000 * (2 * p + w + 1) + i));
                });
        }));
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(HistoryStore::Open(file)->Records().size(), 4u * kEach);
}

TEST(HistoryFailureTest, AKilledWriterLeavesNoHalfRecord)
{
    TempFolder folder;
    const std::string file = (folder / "h.sqlite").string();
    HistoryStore::Open(file);
    const pid_t child = Spawn([&] {
        auto store = HistoryStore::Open(file);
        for (int i = 0;; ++i) store->Record(Numbered(i, 20000));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto store = HistoryStore::Open(file);
    EXPECT_EQ(AsText(store->Session().Run("PRAGMA integrity_check", {}).front().front()), "ok");
    const auto rows =
        store->Session().Run("SELECT count(*), sum(length(d.deviating_pixels) = 8 * r.deviating_pixel_count) "
                             "FROM records r LEFT JOIN record_data d ON d.record = r.id",
                             {});
    EXPECT_GT(AsInt(rows[0][0]), 0);
    EXPECT_EQ(AsInt(rows[0][0]), AsInt(rows[0][1]));
    // And the file takes new records.
    EXPECT_FALSE(store->Record(Numbered(-1)).AlreadyRecorded);
}

}  // namespace
}  // namespace evenor::test
