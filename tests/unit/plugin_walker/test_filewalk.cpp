// The job manager and the result files on real trees: every line of both
// formats for small known trees, names that try to break the formats,
// recovery that spares foreign data, stop, flush, path changes, refused
// starts that leave nothing behind, deep trees and loops, and start, stop,
// flush and path changes racing each other (also run under
// ThreadSanitizer).
#include "filewalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unzip.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "filewalk_dir.h"
#include "platform/logon.h"
#include "support.h"

namespace {

using tvx_test::CapturedLog;
using tvx_test::read_file;
using tvx_test::TempDir;
using tvx_test::write_file;

// Lets unique_ptr delete the manager; reset() deletes the old manager before taking a new one.
struct MgrDeleter {
    void operator()(filewalk_mgr* manager) const { filewalk_mgr_delete(manager); }
};
using Manager = std::unique_ptr<filewalk_mgr, MgrDeleter>;

// The expected owner-name text: the short host name, a backslash and "root".
std::string host_root()
{
    char host[256];
    logon_host_short_name(host, sizeof host);
    return std::string(host) + "\\root";
}

// The creation time the walker is expected to report. It is 0 when the filesystem gives no birth
// time, because STATX_BTIME is then missing from stx_mask.
uint32_t birth(const std::string& path)
{
    struct statx st {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st), 0);
    return (st.stx_mask & STATX_BTIME) ? uint32_t(st.stx_btime.tv_sec) : 0;
}

void set_times(const std::string& path, time_t atime, time_t mtime)
{
    // utimensat takes the access time first and the modification time second; AT_SYMLINK_NOFOLLOW
    // sets a link's own times.
    const timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_file(const std::string& path, size_t size, time_t atime, time_t mtime)
{
    // Content goes first, because writing afterwards would move the times just set.
    write_file(path, std::string(size, 'x'));
    set_times(path, atime, mtime);
}

// The archive's entries in order.
std::vector<std::pair<std::string, std::string>> unzip_all(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> out;
    unzFile zip = unzOpen64(path.c_str());
    EXPECT_NE(zip, nullptr) << path;
    if (!zip) return out;
    // Entries are read in stored order, which the tests compare as the order the walker packed
    // them.
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        // Each entry must be deflated, not stored.
        EXPECT_EQ(info.compression_method, unsigned(Z_DEFLATED));
        EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
        std::string data;
        char buffer[4096];
        int got;
        while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) data.append(buffer, got);
        unzCloseCurrentFile(zip);
        out.emplace_back(name, data);
    }
    unzClose(zip);
    return out;
}

// One maximum applies to all four lists of interesting files. p.path points into root's buffer, so
// root must outlive the returned params.
filewalk_start_params params(const std::string& root, const char* format,
                             const char* types = ".txt,readme", uint32_t maximum = 10)
{
    filewalk_start_params p{};
    p.path = root.c_str();
    p.file_types = types;
    p.result_format = format;
    p.max_large = p.max_old_mtime = p.max_old_atime = p.max_new_mtime = maximum;
    return p;
}

int wait_done(filewalk_mgr* manager, uint64_t id)
{
    // Polls every 5 ms up to 6000 times, about 30 s. A walk still running then is returned as
    // FILEWALK_RUNNING, so the caller's check fails.
    for (int i = 0; i < 6000; ++i) {
        const int status = filewalk_mgr_status(manager, id, nullptr);
        if (status != FILEWALK_RUNNING) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FILEWALK_RUNNING;
}

class FileWalk : public ::testing::Test {
protected:
    // The results and the tree are siblings under one temporary directory, so the walked tree
    // never contains the results.
    void SetUp() override
    {
        results_ = dir_.file("results");
        root_ = dir_.file("tree");
        ASSERT_EQ(::mkdir(results_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        manager_.reset(filewalk_mgr_new(results_.c_str(), 4));
        ASSERT_TRUE(manager_);
    }

    // Runs a walk to its end; the archive's entries.
    std::vector<std::pair<std::string, std::string>> walk(const filewalk_start_params& p,
                                                          uint64_t* walk_id = nullptr)
    {
        uint64_t id = 0;
        std::string error;
        // The start must succeed and the walk must complete before the archive in the walk's own
        // directory is read.
        EXPECT_EQ(filewalk_mgr_start(manager_.get(), &p, &id, &error), 1) << error;
        EXPECT_EQ(wait_done(manager_.get(), id), FILEWALK_COMPLETED);
        if (walk_id) *walk_id = id;
        return unzip_all(filewalk_dir_path(results_, id) + "/results.zip");
    }

    // A tree of three levels with known sizes and times.
    void known_tree()
    {
        ASSERT_EQ(::mkdir((root_ + "/a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/a/b").c_str(), 0755), 0);
        make_file(root_ + "/x.txt", 5, 1000, 2000);
        make_file(root_ + "/a/README", 7, 3000, 4000);
        make_file(root_ + "/a/b/Makefile", 100, 5000, 6000);
        // Directory times are set after all files exist and from the deepest up, because creating
        // an entry changes its parent's times. Setting the root last keeps 100 and 101.
        set_times(root_ + "/a/b", 300, 301);
        set_times(root_ + "/a", 200, 201);
        set_times(root_, 100, 101);
    }

    TempDir dir_;
    std::string results_, root_;
    Manager manager_;
};

TEST_F(FileWalk, XmlFilesHoldEveryRecord)
{
    known_tree();
    // A maximum of 1 keeps one file per list.
    const auto files = walk(params(root_, "XML", ".txt,readme", 1));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].first, "dirs");
    EXPECT_EQ(files[1].first, "summary");
    const std::string on = host_root();
    const std::string tail = "oi=\"S-1-22-1-0\" on=\"" + on + "\">\n";
    // Directories come deepest first, ids 3, 2, 1, each with its own counts and then its
    // subtree's. cs sums each subtree: 100 at b, 100 + 7 = 107 at a, and 100 + 7 + 5 = 112 at the
    // root.
    const std::string dirs =
        "<dr id=\"3\" fp=\"b\" pi=\"2\" lf=\"1\" ld=\"0\" ll=\"0\" ls=\"100\" lfz=\"100\" "
        "omt=\"6000\" aat=\"5000\" cf=\"1\" cd=\"0\" cl=\"0\" cs=\"100\" ct=\"" +
        std::to_string(birth(root_ + "/a/b")) + "\" mt=\"301\" at=\"300\" " + tail +
        "<th xm=\"[no-ext]\" fq=\"1\" tb=\"100\">\n<oh on=\"" + on +
        "\" fq=\"1\" tb=\"100\">\n<cth xm=\"[no-ext]\" fq=\"1\" tb=\"100\">\n<coh on=\"" + on +
        "\" fq=\"1\" tb=\"100\">\n</dr>\n"
        "<dr id=\"2\" fp=\"a\" pi=\"1\" lf=\"1\" ld=\"1\" ll=\"0\" ls=\"7\" lfz=\"7\" omt=\"4000\" "
        "aat=\"3000\" cf=\"2\" cd=\"1\" cl=\"0\" cs=\"107\" ct=\"" +
        std::to_string(birth(root_ + "/a")) + "\" mt=\"201\" at=\"200\" " + tail +
        "<th xm=\"readme\" fq=\"1\" tb=\"7\">\n<oh on=\"" + on +
        "\" fq=\"1\" tb=\"7\">\n<cth xm=\"[no-ext]\" fq=\"1\" tb=\"100\">\n"
        "<cth xm=\"readme\" fq=\"1\" tb=\"7\">\n<coh on=\"" + on +
        "\" fq=\"2\" tb=\"107\">\n</dr>\n"
        "<dr id=\"1\" fp=\"tree\" pi=\"0\" lf=\"1\" ld=\"1\" ll=\"0\" ls=\"5\" lfz=\"5\" "
        "omt=\"2000\" aat=\"1000\" cf=\"3\" cd=\"2\" cl=\"0\" cs=\"112\" ct=\"" +
        std::to_string(birth(root_)) + "\" mt=\"101\" at=\"100\" " + tail +
        "<th xm=\".txt\" fq=\"1\" tb=\"5\">\n<oh on=\"" + on +
        "\" fq=\"1\" tb=\"5\">\n<cth xm=\"[no-ext]\" fq=\"1\" tb=\"100\">\n"
        "<cth xm=\"readme\" fq=\"1\" tb=\"7\">\n<cth xm=\".txt\" fq=\"1\" tb=\"5\">\n<coh on=\"" +
        on + "\" fq=\"3\" tb=\"112\">\n</dr>\n";
    EXPECT_EQ(files[0].second, dirs);
    // Times of the walk itself are not known beforehand: check the rest.
    const std::string& summary = files[1].second;
    const std::string head = "<pr fp=\"" + root_ + "\" st=\"";
    ASSERT_EQ(summary.compare(0, head.size(), head), 0) << summary;
    // Only the Makefile and x.txt are listed, each once, though four lists are kept; README is in
    // none.
    EXPECT_NE(summary.find("\" cf=\"3\" cd=\"2\" cs=\"112\">\n"
                           "<fi fp=\"a/b/Makefile\" pi=\"3\" ff=\"9\" fs=\"100\" fa=\"5000\" "
                           "fm=\"6000\" fc=\"" +
                           std::to_string(birth(root_ + "/a/b/Makefile")) + "\" " + tail +
                           "<fi fp=\"x.txt\" pi=\"1\" ff=\"6\" fs=\"5\" fa=\"1000\" fm=\"2000\" "
                           "fc=\"" + std::to_string(birth(root_ + "/x.txt")) + "\" " + tail +
                           "</pr>\n"),
              std::string::npos)
        << summary;
}

TEST_F(FileWalk, CsvFilesComeInCreationOrder)
{
    known_tree();
    // One file per list: the largest and newest is the Makefile, the oldest
    // x.txt; README is in none.  One worker takes the files in the order
    // they were found, so the type numbers are known.
    filewalk_mgr_set_threads(manager_.get(), 1);
    uint64_t id = 0;
    const auto files = walk(params(root_, "csv", "readme,.txt,.c", 1), &id);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    // The order of the archive's entries is fixed.
    EXPECT_EQ(names, (std::vector<std::string>{"dirs", "type_hist", "owner_hist", "summary",
                                                "interesting_files", "types", "owners"}));
    std::map<std::string, std::string> text(files.begin(), files.end());
    EXPECT_EQ(text["dirs"],
              "3, 'b', 2, 1, 0, 0, 100, 100, 6000, 5000, 1, 0, 0, 100, " +
                  std::to_string(birth(root_ + "/a/b")) + ", 301, 300, 1\n"
                  "2, 'a', 1, 1, 1, 0, 7, 7, 4000, 3000, 2, 1, 0, 107, " +
                  std::to_string(birth(root_ + "/a")) + ", 201, 200, 1\n"
                  "1, 'tree', 0, 1, 1, 0, 5, 5, 2000, 1000, 3, 2, 0, 112, " +
                  std::to_string(birth(root_)) + ", 101, 100, 1\n");
    // x.txt was met first: type 2; readme type 3.
    EXPECT_EQ(text["type_hist"],
              "3, 1, 1, 100, 1, 100\n"
              "2, 1, 0, 0, 1, 100\n2, 3, 1, 7, 1, 7\n"
              "1, 1, 0, 0, 1, 100\n1, 3, 0, 0, 1, 7\n1, 2, 1, 5, 1, 5\n");
    // One owner row per directory, local counts first and then the subtree's.
    EXPECT_EQ(text["owner_hist"], "3, 1, 1, 100, 1, 100\n2, 1, 1, 7, 2, 107\n1, 1, 1, 5, 3, 112\n");
    EXPECT_EQ(text["summary"].compare(0, root_.size() + 3, "'" + root_ + "',"), 0);
    EXPECT_NE(text["summary"].find(", 3, 2, 112\n"), std::string::npos);
    const std::string on = host_root();
    std::string escaped_on;
    // CSV doubles the backslashes inside quoted values, so the expected owner name is escaped the
    // same way.
    for (char c : on) escaped_on += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(text["interesting_files"],
              "'a/b/Makefile', 3, 9, 100, 5000, 6000, " +
                  std::to_string(birth(root_ + "/a/b/Makefile")) + ", 'S-1-22-1-0', '" +
                  escaped_on + "'\n'x.txt', 1, 6, 5, 1000, 2000, " +
                  std::to_string(birth(root_ + "/x.txt")) + ", 'S-1-22-1-0', '" + escaped_on +
                  "'\n");
    // After the two fixed types, the types follow the order of the list given at start,
    // "readme,.txt,.c", yet keep their numbers of first match. .c, never met, is absent.
    EXPECT_EQ(text["types"], "0, '[other]'\n1, '[no-ext]'\n3, 'readme'\n2, '.txt'\n");
    // Owner 0, for owners that could not be read, is listed though no file needed it.
    EXPECT_EQ(text["owners"], "0, '', '[failed]'\n1, 'S-1-22-1-0', '" + escaped_on + "'\n");
    // Packed files are deleted: the walk's directory holds the archive alone.
    const std::string walk_dir = filewalk_dir_path(results_, id);
    // rmdir fails on a nonempty directory, so its success proves the archive was the only thing
    // left.
    ASSERT_EQ(::unlink((walk_dir + "/results.zip").c_str()), 0);
    EXPECT_EQ(::rmdir(walk_dir.c_str()), 0);
}

TEST_F(FileWalk, EmptyRootAndSnapshotsAndZeroMaxima)
{
    // ~snapshot is not entered: the root counts no files or directories beneath it.
    ASSERT_EQ(::mkdir((root_ + "/~snapshot").c_str(), 0755), 0);
    write_file(root_ + "/~snapshot/hidden", "h");
    set_times(root_, 10, 20);
    // An empty type list and zero maxima give no type rows and no interesting files.
    const auto files = walk(params(root_, "csv", "", 0));
    std::map<std::string, std::string> text(files.begin(), files.end());
    EXPECT_EQ(text["dirs"], "1, 'tree', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, " +
                                std::to_string(birth(root_)) + ", 20, 10, 1\n");
    EXPECT_EQ(text["type_hist"], "");
    EXPECT_EQ(text["interesting_files"], "");
    EXPECT_NE(text["summary"].find(", 0, 0, 0\n"), std::string::npos);
    // Only the two fixed types remain.
    EXPECT_EQ(text["types"], "0, '[other]'\n1, '[no-ext]'\n");

    // "~Snapshot" is an ordinary name.
    ASSERT_EQ(::mkdir((root_ + "/~Snapshot").c_str(), 0755), 0);
    const auto again = walk(params(root_, "csv", "", 0));
    std::map<std::string, std::string> text2(again.begin(), again.end());
    // The mixed-case name is walked as directory 2 under the root.
    EXPECT_NE(text2["dirs"].find("2, '~Snapshot', 1,"), std::string::npos);
}

TEST_F(FileWalk, NamesCannotBreakTheFormats)
{
    // The name holds a comma, quotes, markup characters, a backslash, CR, LF, a control byte, a
    // tab and 0xFF, a byte that is not valid UTF-8.
    const std::string nasty = "a,b'c\"d<e>&f\\g\rh\ni\x01j\tk\xff";
    make_file(root_ + "/" + nasty, 3, 1, 2);
    const auto csv = walk(params(root_, "csv", "", 1));
    std::map<std::string, std::string> text(csv.begin(), csv.end());
    // rfind at 0 tests that the text starts with this. In CSV a single quote and a backslash are
    // doubled, LF becomes \n, and 0xFF becomes the UTF-8 replacement character EF BF BD. The
    // control byte and the tab pass through unchanged.
    EXPECT_EQ(text["interesting_files"].rfind(
                  "'a,b''c\"d<e>&f\\\\g\\x0Ah\\ni\x01j\tk\xEF\xBF\xBD', 1, 15, 3, ", 0),
              0u)
        << text["interesting_files"];
    const auto xml = walk(params(root_, "xml", "", 1));
    const std::string& summary = xml[1].second;
    // In XML the quotes and markup characters become entities, and CR and LF become character
    // references. Both the control byte and 0xFF become the replacement character.
    EXPECT_NE(summary.find("<fi fp=\"a,b&apos;c&quot;d&lt;e&gt;&amp;f\\g&#13;h&#10;i\xEF\xBF\xBDj\t"
                           "k\xEF\xBF\xBD\" pi=\"1\""),
              std::string::npos)
        << summary;
    // Every record is one line.
    size_t lines = 0;
    for (char c : summary) lines += c == '\n';
    // The three lines are the opening pr line, the single fi line and the closing tag.
    EXPECT_EQ(lines, 3u);
}

TEST_F(FileWalk, ResultsAreCreatedPrivate)
{
    known_tree();
    // With umask 0, the modes seen are those the manager asks for and not ones the umask clipped.
    const mode_t old = ::umask(0);
    uint64_t id = 0;
    walk(params(root_, "xml"), &id);
    ::umask(old);
    struct stat st {};
    const std::string dir = filewalk_dir_path(results_, id);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir + "/results.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(results_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the administrator's mode stays
}

TEST_F(FileWalk, RecoverySparesWhatIsNotAWalks)
{
    CapturedLog log;
    known_tree();
    uint64_t done = 0;
    walk(params(root_, "xml"), &done);
    // Deleting the manager first means the new one finds the planted entries when it starts.
    manager_.reset();
    // A partial walk, someone else's numbered directory, a link and a file.
    ASSERT_EQ(::mkdir((results_ + "/77").c_str(), 0700), 0);
    write_file(results_ + "/77/dirs", "<dr");
    write_file(results_ + "/77/temp.zip", "");
    ASSERT_EQ(::mkdir((results_ + "/88").c_str(), 0700), 0);
    write_file(results_ + "/88/dirs", "keep");
    write_file(results_ + "/88/thesis.tex", "keep");
    ASSERT_EQ(::mkdir((results_ + "/99").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((results_ + "/99/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((results_ + "/007").c_str(), 0700), 0);
    write_file(results_ + "/55", "a file");

    // The new manager scans the results path when it is created. The finished walk is known again,
    // and 77, holding only walk files, is removed as a partial walk. 88, holding a foreign file,
    // is kept whole and logged; 99 with a subdirectory, 007 and the plain file 55 are left alone.
    manager_.reset(filewalk_mgr_new(results_.c_str(), 2));
    ASSERT_TRUE(manager_);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), done, nullptr), FILEWALK_COMPLETED);
    EXPECT_NE(::access((results_ + "/77").c_str(), F_OK), 0);
    EXPECT_EQ(::access((results_ + "/88/thesis.tex").c_str(), F_OK), 0);
    EXPECT_EQ(::access((results_ + "/88/dirs").c_str(), F_OK), 0);
    EXPECT_EQ(::access((results_ + "/99/sub").c_str(), F_OK), 0);
    EXPECT_EQ(::access((results_ + "/007").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(results_ + "/55"), "a file");
    EXPECT_NE(log.text().find("thesis.tex is not a file of a walk's results"), std::string::npos);
    // None of the planted directories becomes a known walk.
    for (uint64_t id : {77, 88, 99})
        EXPECT_EQ(filewalk_mgr_status(manager_.get(), id, nullptr), FILEWALK_UNKNOWN);

    // A result whose archive went missing is dropped, its directory with it.
    ASSERT_EQ(::unlink((filewalk_dir_path(results_, done) + "/results.zip").c_str()), 0);
    // The status query notices the missing archive and removes the walk's directory.
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), done, nullptr), FILEWALK_UNKNOWN);
    EXPECT_NE(::access(filewalk_dir_path(results_, done).c_str(), F_OK), 0);
}

TEST_F(FileWalk, FlushAndStopRemoveTheWalk)
{
    known_tree();
    uint64_t id = 0;
    walk(params(root_, "csv"), &id);
    // An unknown id still gives 1, with the stop flag or without it.
    EXPECT_EQ(filewalk_mgr_stop_flush(manager_.get(), 12345, 0), 1);
    EXPECT_EQ(filewalk_mgr_stop_flush(manager_.get(), 12345, 1), 1);
    // A completed walk is removed by a flush alone.
    EXPECT_EQ(filewalk_mgr_stop_flush(manager_.get(), id, 0), 1);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), id, nullptr), FILEWALK_UNKNOWN);
    EXPECT_NE(::access(filewalk_dir_path(results_, id).c_str(), F_OK), 0);

    // A completed walk that is stopped is gone for good, restarts included.
    walk(params(root_, "xml"), &id);
    EXPECT_EQ(filewalk_mgr_stop_flush(manager_.get(), id, 1), 1);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), id, nullptr), FILEWALK_UNKNOWN);
    // A new manager on the same path finds nothing of the stopped walk.
    manager_.reset(filewalk_mgr_new(results_.c_str(), 2));
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), id, nullptr), FILEWALK_UNKNOWN);
}

// A tree big enough that a walk is still running when it is stopped.
void wide_tree(const std::string& root, int dirs, int files)
{
    // Makes dirs directories named d0, d1 and on, each holding files empty files; each descriptor
    // is closed at once.
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < files; ++f) {
            const int fd = ::open((dir + "/f" + std::to_string(f)).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
}

TEST_F(FileWalk, StopMidwayLeavesNothing)
{
    // 20,000 files on one worker: far longer than the status query below.
    wide_tree(root_, 200, 100);
    filewalk_mgr_set_threads(manager_.get(), 1);
    const auto p = params(root_, "csv");
    uint64_t id = 0;
    std::string error;
    ASSERT_EQ(filewalk_mgr_start(manager_.get(), &p, &id, &error), 1);
    walkperf_snapshot_t progress{};
    // Passing a snapshot pointer fills in progress as well as returning the status.
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), id, &progress), FILEWALK_RUNNING);
    EXPECT_EQ(filewalk_mgr_stop_flush(manager_.get(), id, 0), 0);  // running: no flush
    EXPECT_EQ(filewalk_mgr_stop_flush(manager_.get(), id, 1), 1);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), id, nullptr), FILEWALK_UNKNOWN);
    EXPECT_NE(::access(filewalk_dir_path(results_, id).c_str(), F_OK), 0);
    filewalk_diag diag;
    // Neither the walks nor the results keep an entry for the stopped walk.
    filewalk_mgr_snapshot(manager_.get(), &diag);
    EXPECT_TRUE(diag.walks.empty());
    EXPECT_TRUE(diag.results.empty());
}

TEST_F(FileWalk, RefusedStartsLeaveNothingBehind)
{
    struct Case {
        std::string root;
        const char* types;
        const char* format;
        int error;
        const char* text;
    };
    // Each start is refused: a relative root, a type list with items equal but for case, an
    // unknown format, and a root of 32768 bytes. Each sets its own errno and error text.
    const Case cases[] = {
        {"tree", "", "xml", 13114, "Path is not absolute"},
        {root_, ".txt,.TXT", "xml", 13114, "Failed to create job"},
        {root_, "", "txt", 13115, "Invalid result format: txt"},
        {"/" + std::string(32767, 'a'), "", "csv", 13114, "Path too long"},
    };
    for (const Case& c : cases) {
        const auto p = params(c.root, c.format, c.types);
        uint64_t id = 0;
        std::string error;
        // Cleared so the check sees only the value the refusal sets.
        errno = 0;
        EXPECT_EQ(filewalk_mgr_start(manager_.get(), &p, &id, &error), 0);
        EXPECT_EQ(errno, c.error) << c.text;
        EXPECT_EQ(error, c.text);
    }
    EXPECT_EQ(::rmdir(results_.c_str()), 0) << "the results path is not empty";
}

TEST_F(FileWalk, ARootThatCannotBeWalkedEndsUnknown)
{
    write_file(root_ + "/file", "x");
    // A file and a missing path are both accepted at start; the walk then ends UNKNOWN and leaves
    // no directory.
    for (const std::string& root : {root_ + "/file", root_ + "/missing"}) {
        const auto p = params(root, "xml");
        uint64_t id = 0;
        std::string error;
        ASSERT_EQ(filewalk_mgr_start(manager_.get(), &p, &id, &error), 1);
        EXPECT_EQ(wait_done(manager_.get(), id), FILEWALK_UNKNOWN);
        EXPECT_NE(::access(filewalk_dir_path(results_, id).c_str(), F_OK), 0);
    }
}

TEST_F(FileWalk, PathChangeListsOnlyWhatIsThere)
{
    known_tree();
    uint64_t old_id = 0;
    walk(params(root_, "xml"), &old_id);
    // A second results path holding 4242, a numbered directory with results.zip in it.
    const std::string other = dir_.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((other + "/4242").c_str(), 0700), 0);
    write_file(other + "/4242/results.zip", "PK");
    // Setting the current path again returns 1 and keeps the finished walk.
    EXPECT_EQ(filewalk_mgr_set_path(manager_.get(), results_.c_str()), 1);  // unchanged
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), old_id, nullptr), FILEWALK_COMPLETED);

    // A walk running on the old path is stopped by the change.
    wide_tree(root_ + "/a", 50, 50);
    const auto p = params(root_, "xml");
    uint64_t running = 0;
    std::string error;
    ASSERT_EQ(filewalk_mgr_start(manager_.get(), &p, &running, &error), 1);
    // The change drops everything known on the old path, the running walk included, and takes up
    // what the new path holds.
    EXPECT_EQ(filewalk_mgr_set_path(manager_.get(), other.c_str()), 1);
    EXPECT_EQ(filewalk_mgr_path(manager_.get()), other);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), old_id, nullptr), FILEWALK_UNKNOWN);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), running, nullptr), FILEWALK_UNKNOWN);
    EXPECT_EQ(filewalk_mgr_status(manager_.get(), 4242, nullptr), FILEWALK_COMPLETED);
    filewalk_diag diag;
    filewalk_mgr_snapshot(manager_.get(), &diag);
    // Only 4242, found on the new path, is listed.
    EXPECT_EQ(diag.results, std::vector<uint64_t>{4242});
    // The old path keeps its complete result for a move back.
    EXPECT_TRUE(filewalk_dir_complete(filewalk_dir_path(results_, old_id)));
}

TEST_F(FileWalk, DeepTreesPastPathMax)
{
    // 2,000 levels of 10-byte names: paths up to 22,000 bytes.
    std::string path = root_;
    // Creating each level relative to an open descriptor of its parent keeps every system call's
    // path short, however deep the tree goes.
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int current = fd;
    for (int level = 0; level < 2000; ++level) {
        ASSERT_EQ(::mkdirat(current, "level-0000", 0755), 0);
        const int next = ::openat(current, "level-0000", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        // The root's descriptor is kept to the end and closed once below.
        if (current != fd) ::close(current);
        current = next;
    }
    const int file = ::openat(current, "deep.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "abc", 3), 3);
    ::close(file);
    ::close(current);
    ::close(fd);
    const auto files = walk(params(root_, "csv", ".txt", 1));
    std::map<std::string, std::string> text(files.begin(), files.end());
    size_t lines = 0;
    for (char c : text["dirs"]) lines += c == '\n';
    // One line per directory: 2000 levels plus the root.
    EXPECT_EQ(lines, 2001u);
    // The root has no file of its own and one directory, with 2000 directories and 3 bytes in its
    // subtree.
    EXPECT_NE(text["dirs"].find("\n1, 'tree', 0, 0, 1, 0, 0, 0, 0, 0, 1, 2000, 0, 3, "),
              std::string::npos);
    // The deep file's path is written in full, more than 22000 bytes.
    EXPECT_EQ(text["interesting_files"].size() > 22000, true);
    // The test's tree is too deep for a recursive removal by path.
    ASSERT_EQ(std::system(("cd " + root_ + " && rm -rf level-0000").c_str()), 0);
}

TEST_F(FileWalk, ABindMountLoopIsCountedNotEntered)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(::mkdir((root_ + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/a/loop").c_str(), 0755), 0);
    write_file(root_ + "/a/f", "1234");
    // The child forks so the namespace and bind mount end with it. Each failing step exits with
    // its own code, 2 to 5, for the parent's check. _exit skips the child's exit handlers and
    // destructors, which leaves the temporary directory to the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // A mount namespace of this process alone: the bind mount ends with it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(root_.c_str(), (root_ + "/a/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        uint64_t id = 0;
        std::string error;
        const auto p = params(root_, "csv");
        if (!filewalk_mgr_start(manager_.get(), &p, &id, &error)) ::_exit(3);
        if (wait_done(manager_.get(), id) != FILEWALK_COMPLETED) ::_exit(4);
        const auto files = unzip_all(filewalk_dir_path(results_, id) + "/results.zip");
        const std::string& dirs = files[0].second;
        // The loop is one directory with nothing in it: the tree has two.
        const bool ok = dirs.find("3, 'loop', 2, 0, 0, 0, 0, 0,") == 0 &&
                        dirs.find("1, 'tree', 0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 0, 4,") !=
                            std::string::npos;
        ::_exit(ok ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileWalk, StartStopFlushAndPathChangesRace)
{
    // 400 files make walks that sometimes finish and sometimes are stopped midway.
    wide_tree(root_, 20, 20);
    const std::string other = dir_.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> last{0};
    // Each of the two starters makes 30 starts, alternating formats, and records the last id
    // started.
    auto starter = [&] {
        for (int i = 0; i < 30; ++i) {
            const auto p = params(root_, i % 2 ? "csv" : "xml");
            uint64_t id = 0;
            std::string error;
            if (filewalk_mgr_start(manager_.get(), &p, &id, &error)) last = id;
        }
    };
    // Repeatedly stops whatever id was started last, flushing by the id's parity, while also
    // querying its status and taking snapshots.
    auto stopper = [&] {
        while (!done) {
            const uint64_t id = last;
            filewalk_mgr_status(manager_.get(), id, nullptr);
            filewalk_mgr_stop_flush(manager_.get(), id, id % 2);
            filewalk_diag diag;
            filewalk_mgr_snapshot(manager_.get(), &diag);
        }
    };
    // Switches the results path back and forth every 2 ms and cycles the thread count through 1 to
    // 4.
    auto mover = [&] {
        for (int i = 0; !done; ++i) {
            filewalk_mgr_set_path(manager_.get(), (i % 2 ? results_ : other).c_str());
            filewalk_mgr_set_threads(manager_.get(), 1 + i % 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::thread a(starter), b(starter), c(stopper), d(mover);
    a.join();
    b.join();
    // Set only after both starters end, so stopping and moving overlap every start.
    done = true;
    c.join();
    d.join();
    manager_.reset();  // every walk thread ends here
}

}  // namespace

namespace {

TEST_F(FileWalk, WalksAsAnotherAccount)
{
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    ::chmod(dir_.path().c_str(), 0755);
    known_tree();
    const std::string mine = root_ + "/alice-only";
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    write_file(mine + "/secret.txt", "12345678901");
    // The directory, mode 0700, is handed to owner 4101. The expected 11-byte file in it shows the
    // walk ran with the given account's rights.
    ASSERT_EQ(::chown(mine.c_str(), 4101, 4101), 0);
    auto p = params(root_, "csv");
    p.user = "alice";
    p.password = "Wonder1";
    const auto files = walk(p);
    std::map<std::string, std::string> text(files.begin(), files.end());
    EXPECT_NE(text["dirs"].find("'alice-only', 1, 1, 0, 0, 11,"), std::string::npos) << text["dirs"];
}

}  // namespace

namespace {

TEST_F(FileWalk, LinksAreFilesButTheRootIsOpenedAsGiven)
{
    ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0755), 0);
    write_file(root_ + "/real/f.txt", "12345");
    // A relative link whose target text, "real", is 4 bytes.
    ASSERT_EQ(::symlink("real", (root_ + "/link").c_str()), 0);
    const std::string via = dir_.file("via");
    // The root is given through a link to the tree.
    ASSERT_EQ(::symlink(root_.c_str(), via.c_str()), 0);
    const auto files = walk(params(via, "csv", ".txt", 0));
    std::map<std::string, std::string> text(files.begin(), files.end());
    // The link is a file of 4 bytes ("real"), never followed: f.txt once.
    EXPECT_NE(text["dirs"].find("2, 'real', 1, 1, 0, 0, 5, 5,"), std::string::npos) << text["dirs"];
    // The root's name is taken from the path as given, via. It holds one file, the 4-byte link,
    // and one directory.
    const size_t root = text["dirs"].find("1, 'via', 0, 1, 1, 0, 4, 4, ");
    ASSERT_NE(root, std::string::npos) << text["dirs"];
    // Across the subtree: 2 files, 1 directory and 4 + 5 = 9 bytes.
    EXPECT_NE(text["dirs"].find(", 2, 1, 0, 9, ", root), std::string::npos) << text["dirs"];
}

}  // namespace
