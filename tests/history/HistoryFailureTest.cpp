// A database that cannot be used gives a message naming it; a killed writer
// leaves no half record; two processes recording at once lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "dicom/EvenorError.h"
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

    struct Case {
        const char* Name;
        std::string Location;
        std::function<void(const std::string&)> Use;
        std::string Expected;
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
         "database is locked"},
        {"read-only", "file:" + file + "?mode=ro",
         [](const std::string& at) { HistoryStore::Open(at)->Record(Numbered(2)); }, "readonly"},
        {"corrupt", (folder / "corrupt.sqlite").string(), [](const std::string& at) { HistoryStore::Open(at); },
         "file is not a database"},
        {"full", (folder / "full.sqlite").string(),
         [&](const std::string& at) { HistoryStore::Open(at, true, small)->Record(Numbered(3, 200000)); }, "full"},
        {"missing folder", (folder / "none" / "h.sqlite").string(),
         [](const std::string& at) { HistoryStore::Open(at); }, "does not exist"},
        {"server down", "postgresql://evenor:secret@127.0.0.1:1/evenor?connect_timeout=2",
         [](const std::string& at) { HistoryStore::Open(at); }, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        const std::string error = ErrorOf([&] { c.Use(c.Location); });
        holder.reset();
        EXPECT_EQ(error.rfind("History database " + HistoryStore::Displayed(c.Location) + ": ", 0), 0u)
            << c.Name << ": " << error;
        EXPECT_NE(error.find(c.Expected), std::string::npos) << c.Name << ": " << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << c.Name << ": " << error;
    }
    // Nothing of the failed attempts was written.
    EXPECT_EQ(HistoryStore::Open(file)->Records().size(), 1u);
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
