// The one writer of new files: each way of naming, committing and moding
// puts the whole file in place or leaves the directory as it was.

#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// The names in a directory, "." and ".." left out.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The ways the tool's writers use, each by a relative directory handle or
// by paths from the working directory (as the key files are).
struct Way {
    const char* what;
    bool unnamed;
    bool by_path;  // names relative to AT_FDCWD, the directory as a prefix
    bool sync;
    bool cut;
    ATOMIC_COMMIT commit;
};

const Way kWays[] = {
    {"profile, new, unnamed", true, false, false, true, ATOMIC_COMMIT::NO_REPLACE},
    {"profile, new, named, synced", false, false, true, true, ATOMIC_COMMIT::NO_REPLACE},
    {"profile or report, replacing", false, false, true, true, ATOMIC_COMMIT::REPLACE},
    {"profile, replacing, unnamed", true, false, false, true, ATOMIC_COMMIT::REPLACE},
    {"key file, unnamed", true, true, true, false, ATOMIC_COMMIT::LINK},
    {"key file, named", false, true, true, false, ATOMIC_COMMIT::LINK},
};

class AtomicFile : public testing::Test {
protected:
    vtest::TempDir dir;
    UNIQUE_FD dir_fd;
    TEMP_NAMES names;
    void SetUp() override {
        dir_fd.reset(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_fd.bValid());
        names.sPid = std::to_string(getpid());
    }

    ATOMIC_POLICY policy(const Way& w) const {
        ATOMIC_POLICY p;
        p.bUnnamed = w.unnamed && bUnnamedFilesWork();
        p.bUnnamedErrorsCount = w.by_path;
        p.bCutLongNames = w.cut;
        p.bSyncFile = w.sync;
        p.bSyncDir = w.sync;
        p.bLenientDirSync = w.by_path;
        return p;
    }
    ATOMIC_PLACE place(const Way& w, const std::string& name) const {
        ATOMIC_PLACE pl;
        pl.sName = name;
        if (w.by_path) {
            pl.sDir = dir.path();
            pl.sTarget = dir / name;
            pl.sTempPrefix = dir.path() + "/";
        } else {
            pl.iDir = dir_fd.get();
            pl.sTarget = name;
        }
        return pl;
    }
    // Makes, writes and commits a file: the commit's result.
    int write(const Way& w, const std::string& name, const std::string& bytes, const FILE_MODE& mode = {}) {
        ATOMIC_FILE file(policy(w), &names);
        int err = file.iCreate(place(w, name), true, mode);
        if (err != 0) return err;
        EXPECT_EQ(write_all(file.iFd(), bytes), 0);
        return file.iCommit(w.commit);
    }
    static int write_all(int fd, const std::string& bytes) {
        return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
    }
};

TEST(TempNameTest, FitsEveryFileName) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string suffix = "12345-7";
    const std::string tail = ".velmora-" + suffix;
    const std::size_t room = MAX_FILE_NAME - 1 - tail.size();  // for the name, after the dot
    const std::string u = "\xc3\xbc";                           // a two-byte character
    const Case cases[] = {
        {"a.bin", ".a.bin" + tail},
        {"", "." + tail},
        // Exactly as long as fits: kept whole.
        {std::string(room, 'x'), "." + std::string(room, 'x') + tail},
        // One byte more, and a name as long as a file name may be: cut.
        {std::string(room + 1, 'x'), "." + std::string(room, 'x') + tail},
        {std::string(MAX_FILE_NAME, 'x'), "." + std::string(room, 'x') + tail},
        // Never inside a character.
        {std::string(room - 1, 'x') + u + "yz", "." + std::string(room - 1, 'x') + tail},
        {std::string(room - 2, 'x') + u + "yz", "." + std::string(room - 2, 'x') + u + tail},
    };
    for (const Case& c : cases) {
        const std::string got = sTempName(c.name, suffix);
        EXPECT_EQ(got, c.expected) << "name of " << c.name.size() << " bytes";
        EXPECT_LE(got.size(), MAX_FILE_NAME);
    }
}

TEST_F(AtomicFile, EachWayCommitsTheWholeFile) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.what);
        const std::string name = std::string("new-") + std::to_string(&w - kWays);
        const std::string bytes(100000, static_cast<char>('a' + (&w - kWays)));
        EXPECT_EQ(write(w, name, bytes), 0);
        EXPECT_EQ(vtest::read_file(dir / name), bytes);
    }
    // Nothing but the targets: no temporary name is left.
    EXPECT_EQ(names_in(dir.path()).size(), sizeof kWays / sizeof kWays[0]);
}

TEST_F(AtomicFile, AnExistingTargetIsReplacedOnlyByReplace) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.what);
        vtest::write_file(dir / "target", "old");
        const int err = write(w, "target", "new bytes");
        if (w.commit == ATOMIC_COMMIT::REPLACE) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(vtest::read_file(dir / "target"), "new bytes");
        } else {
            EXPECT_EQ(err, EEXIST);
            EXPECT_EQ(vtest::read_file(dir / "target"), "old");
        }
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
        unlink((dir / "target").c_str());
    }
}

// A file given up before its commit, or one that cannot be made, leaves the
// directory as it was.
TEST_F(AtomicFile, AFailureLeavesNoTemporaryAndTheTargetAsItWas) {
    vtest::write_file(dir / "target", "old");
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.what);
        {
            ATOMIC_FILE file(policy(w), &names);
            ASSERT_EQ(file.iCreate(place(w, "target"), w.unnamed, FILE_MODE{}), 0);
            EXPECT_EQ(write_all(file.iFd(), "half"), 0);
            if (!file.sTempPath().empty()) {
                EXPECT_EQ(names_in(dir.path()).size(), 2u);
            }
        }
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
        EXPECT_EQ(vtest::read_file(dir / "target"), "old");
        // A directory that is not there.
        ATOMIC_FILE file(policy(w), &names);
        ATOMIC_PLACE missing = place(w, "x");
        missing.sDir += "/missing";
        missing.sTempPrefix = missing.sTempPrefix.empty() ? "missing/" : missing.sTempPrefix + "missing/";
        EXPECT_EQ(file.iCreate(missing, true, FILE_MODE{}), ENOENT);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST_F(AtomicFile, TemporaryNamesAreBesideTheTargetAndUnforeseeable) {
    const Way named = kWays[2];
    ATOMIC_FILE first(policy(named), &names);
    ASSERT_EQ(first.iCreate(place(named, "t"), false, FILE_MODE{}), 0);
    ATOMIC_FILE second(policy(named), &names);
    ASSERT_EQ(second.iCreate(place(named, "t"), false, FILE_MODE{}), 0);
    // ".t.velmora-<pid>-" and 16 hexadecimal digits from the kernel: two
    // names never follow from each other.
    const std::string head = ".t.velmora-" + names.sPid + "-";
    for (const std::string& temp : {first.sTempPath(), second.sTempPath()}) {
        ASSERT_EQ(temp.size(), head.size() + 16) << temp;
        EXPECT_EQ(temp.compare(0, head.size(), head), 0) << temp;
        EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", head.size()), std::string::npos) << temp;
    }
    EXPECT_NE(first.sTempPath(), second.sTempPath());
    // A key file's is a path, never cut: a name too long for one fails.
    const Way key = kWays[5];
    ATOMIC_FILE third(policy(key), &names);
    ASSERT_EQ(third.iCreate(place(key, "k"), true, FILE_MODE{}), 0);
    EXPECT_EQ(third.sTempPath().rfind(dir.path() + "/.k.velmora-" + names.sPid + "-", 0), 0u) << third.sTempPath();
    const std::string long_name(MAX_FILE_NAME - 5, 'n');
    ATOMIC_FILE uncut(policy(key), &names);
    EXPECT_EQ(uncut.iCreate(place(key, long_name), true, FILE_MODE{}), ENAMETOOLONG);
    ATOMIC_FILE cut(policy(named), &names);
    EXPECT_EQ(cut.iCreate(place(named, long_name), true, FILE_MODE{}), 0);
    EXPECT_LE(cut.sTempPath().size(), MAX_FILE_NAME);
}

// The bound is the file systems' own: a temporary name of exactly 255 bytes
// is kept whole (and can be made), one byte more of the target's name is
// cut off, and a name of 256 bytes is one no file may have.
TEST_F(AtomicFile, TemporaryNameOfTheLongestFileNameIsKeptWhole) {
    const std::string suffix = names.sPid + "-0123456789abcdef";
    const std::string tail = ".velmora-" + suffix;
    const std::string name(255 - 1 - tail.size(), 'n');
    const std::string whole = "." + name + tail;
    ASSERT_EQ(whole.size(), 255u);
    EXPECT_EQ(sTempName(name, suffix), whole);
    EXPECT_EQ(sTempName(name + "x", suffix), whole);
    UNIQUE_FD made(openat(dir_fd.get(), whole.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(made.bValid()) << std::strerror(errno);
    EXPECT_LT(openat(dir_fd.get(), (whole + "x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A file made for that target takes a temporary name of 255 bytes.
    const Way named = kWays[2];
    ATOMIC_FILE file(policy(named), &names);
    ASSERT_EQ(file.iCreate(place(named, name), false, FILE_MODE{}), 0);
    EXPECT_EQ(file.sTempPath().size(), 255u);
    EXPECT_EQ(file.sTempPath().compare(0, 1 + name.size(), "." + name), 0) << file.sTempPath();
}

// The random part takes every hexadecimal digit at every one of its 16
// places: over 500 names (a digit missing from a place by chance once in
// some 10^12 runs), which a part made of fewer random bits never does.
TEST(TempNameTest, RandomPartTakesEveryDigitAtEveryPlace) {
    TEMP_NAMES names;
    names.sPid = "7";
    std::vector<std::set<char>> seen(16);
    for (int i = 0; i < 500; ++i) {
        std::string path;
        ASSERT_EQ(iMakeTempName("", "t", true, &names, &path, [](const char*) { return 0; }), 0);
        const std::string head = ".t.velmora-7-";
        ASSERT_EQ(path.size(), head.size() + 16) << path;
        ASSERT_EQ(path.compare(0, head.size(), head), 0) << path;
        for (std::size_t place = 0; place < 16; ++place) seen[place].insert(path[head.size() + place]);
    }
    const std::set<char> digits = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (std::size_t place = 0; place < 16; ++place) EXPECT_EQ(seen[place], digits) << "place " << place;
}

// Every name taken (by someone who squats them): told apart from the target's
// existing, and named as what it is.
TEST(TempNameTest, EveryNameTakenIsNoFreeName) {
    TEMP_NAMES names;
    names.sPid = "7";
    std::string path;
    int tries = 0;
    const int err = iMakeTempName("dir/", "t", false, &names, &path, [&tries](const char*) {
        ++tries;
        errno = EEXIST;
        return -1;
    });
    EXPECT_EQ(err, NO_FREE_TEMP_NAME);
    EXPECT_EQ(tries, TEMP_NAME_TRIES);
    EXPECT_EQ(sNewFileError(err, "dir"), "no free temporary name in dir");
    EXPECT_EQ(sNewFileError(EEXIST, "dir"), std::strerror(EEXIST));
    // Any other failure ends the tries at once.
    tries = 0;
    EXPECT_EQ(iMakeTempName("", "t", true, &names, &path, [&tries](const char*) {
                  ++tries;
                  errno = EACCES;
                  return -1;
              }),
              EACCES);
    EXPECT_EQ(tries, 1);
}

TEST_F(AtomicFile, ModeFromEachSource) {
    const mode_t old_umask = umask(027);
    struct Case {
        const char* what;
        FILE_MODE mode;
        mode_t expected;
    };
    const Case cases[] = {
        {"umask", FILE_MODE{MODE_SOURCE::UMASK, 0666, 0, 0, 0}, 0640},
        {"fixed", FILE_MODE{MODE_SOURCE::FIXED, 0604, 0, 0, 0}, 0604},
        {"target's", FILE_MODE{MODE_SOURCE::TARGET, 0755, getuid(), getgid(), 027}, 0755},
        {"target's, within the umask", FILE_MODE{MODE_SOURCE::TARGET, 0640, getuid(), getgid(), 027}, 0640},
    };
    for (const Way& w : kWays) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.what) + ", " + c.what);
            unlink((dir / "m").c_str());
            ASSERT_EQ(write(w, "m", "x", c.mode), 0);
            EXPECT_EQ(mode_of(dir / "m"), c.expected);
        }
    }
    umask(old_umask);
}

// A directory handle that cannot be synced itself (O_PATH) is synced
// through one for reading.
TEST_F(AtomicFile, SyncsADirectoryThroughAnyHandle) {
    const UNIQUE_FD path_fd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(path_fd.bValid());
    EXPECT_EQ(iSyncDirectory(path_fd.get()), 0);
    EXPECT_EQ(iSyncDirectory(dir_fd.get()), 0);
    EXPECT_EQ(iSyncDirectory(AT_FDCWD, dir.path().c_str(), true), 0);
    EXPECT_EQ(iSyncDirectory(AT_FDCWD, (dir / "missing").c_str(), true), ENOENT);
}

}  // namespace
