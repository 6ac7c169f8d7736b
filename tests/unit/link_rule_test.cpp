// The rule by which a link on an output's path is followed: the judgement of
// one link, a path walked under it, and the generator's output opened
// under it.

#include "common/link_rule.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "run_program.h"

namespace {

struct stat link_stat(uid_t owner, nlink_t names) {
    struct stat st {};
    st.st_mode = S_IFLNK | 0777;
    st.st_uid = owner;
    st.st_nlink = names;
    return st;
}

struct stat dir_stat(uid_t owner, mode_t mode) {
    struct stat st {};
    st.st_mode = S_IFDIR | mode;
    st.st_uid = owner;
    return st;
}

TEST(LinkRule, JudgesOwnerNamesAndDirectory) {
    const uid_t user = 1000, other = 2000;
    struct Case {
        const char* what;
        uid_t link_owner;
        nlink_t names;
        uid_t dir_owner;
        mode_t dir_mode;
        bool followed;
    };
    const Case cases[] = {
        {"A: the user's link in a directory anyone writes", user, 1, 0, 01777, true},
        {"A: root's link in another's open directory", 0, 1, other, 0777, true},
        {"A fails on a second name, B fails on other write", user, 2, user, 0777, false},
        {"A fails on a second name, B holds", user, 2, user, 0755, true},
        {"root's link with a second name in a group-writable directory", 0, 3, 0, 0775, false},
        {"B: another's link in the user's closed directory", other, 1, user, 0755, true},
        {"B: another's link in root's closed directory", other, 1, 0, 0755, true},
        {"B: a setgid directory without write bits", other, 1, user, 02750, true},
        {"another's link, group may write the directory", other, 1, user, 0775, false},
        {"another's link, others may write the directory", other, 1, user, 0757, false},
        {"another's link, the sticky bit does not help", other, 1, 0, 01777, false},
        {"another's link in another's closed directory", other, 1, other, 0755, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bLinkMayBeFollowed(link_stat(c.link_owner, c.names), dir_stat(c.dir_owner, c.dir_mode), user),
                  c.followed)
            << c.what;
}

TEST(LinkRule, RefusalNamesTheLinkAndItsOwner) {
    LINK_REFUSAL refusal;
    refusal.sLink = "www/a.bin";
    refusal.uiOwner = 4294967000u;  // no user of that id
    EXPECT_EQ(sLinkRefusal(refusal),
              "'www/a.bin' is a symbolic link owned by uid 4294967000 in a directory others can write");
    refusal.uiOwner = 0;
    refusal.uiNames = 2;
    refusal.bOwnerTrusted = true;
    EXPECT_EQ(sLinkRefusal(refusal), "'www/a.bin' is a symbolic link owned by " + sUidText(0) +
                                         " with 2 names in a directory others can write");
    // A name met on the way may hold a line end: it is shown, not printed.
    refusal.sLink = "www/a\nb\tc";
    EXPECT_EQ(sLinkRefusal(refusal), "'www/a\\x0ab\\x09c' is a symbolic link owned by " + sUidText(0) +
                                         " with 2 names in a directory others can write");
    // Where the name service answers, the name follows the id.
    const std::string root = sUidText(0);
    EXPECT_TRUE(root == "uid 0" || root == "uid 0 (root)") << root;
}

// A sink that keeps what is written to standard error.
class KeptSink : public MESSAGE_SINK {
public:
    std::string err;

protected:
    void vWrite(MESSAGE_STREAM stream, const char* text, std::size_t len) override {
        if (stream == MESSAGE_STREAM::ERR) err.append(text, len);
    }
};

// A directory the run's user alone writes ("own") and one that anyone
// writes ("open"), with links of the user's in both: those with a second
// name are followed only in "own".
class LinkWalk : public testing::Test {
protected:
    vtest::TempDir dir;
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "own").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
        vtest::write_file(dir / "own/file", "abc");
        link_at("file", "own/to-file");
        link_at("../own/file", "open/mine");
        link_at("../own/file", "open/twice");
        second_name("open/twice", "open/twice2");
        link_at("../own", "open/twice-dir");
        second_name("open/twice-dir", "open/twice-dir2");
        link_at("file", "own/twice");
        second_name("own/twice", "own/twice2");
        link_at("../open/twice", "own/chain");
        link_at("../open", "own/to-open");
        link_at("nowhere", "own/dangling");
        link_at("missing/x", "own/dangling-dir");
        link_at("loop", "own/loop");
    }
    void link_at(const std::string& target, const std::string& name) const {
        ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0) << name;
    }
    // A second name for the link itself (not for what it leads to).
    void second_name(const std::string& name, const std::string& other) const {
        ASSERT_EQ(linkat(AT_FDCWD, (dir / name).c_str(), AT_FDCWD, (dir / other).c_str(), 0), 0) << name;
    }
};

TEST_F(LinkWalk, ResolvesUnderTheRule) {
    struct Case {
        const char* path;
        bool follow_final;
        LINK_WALK result;
        const char* name;     // DONE: the final name; REFUSED: the link named, under the directory
        const char* in_dir;   // DONE: the directory that holds it
        bool followed;
        bool dangling;
    };
    const Case cases[] = {
        {"own/file", true, LINK_WALK::DONE, "file", "own", false, false},
        {"own/new.bin", true, LINK_WALK::DONE, "new.bin", "own", false, false},
        {"own/to-file", true, LINK_WALK::DONE, "file", "own", true, false},
        {"own/to-file", false, LINK_WALK::DONE, "to-file", "own", false, false},
        {"open/mine", true, LINK_WALK::DONE, "file", "own", true, false},
        {"own/twice", true, LINK_WALK::DONE, "file", "own", true, false},
        {"open/twice", true, LINK_WALK::REFUSED, "open/twice", nullptr, false, false},
        {"open/twice", false, LINK_WALK::DONE, "twice", "open", false, false},
        // Through directories: a link to one is judged like any other.
        {"open/twice-dir/file", false, LINK_WALK::REFUSED, "open/twice-dir", nullptr, false, false},
        {"own/to-open/mine", true, LINK_WALK::DONE, "file", "own", true, false},
        {"own/to-open/x.bin", true, LINK_WALK::DONE, "x.bin", "open", false, false},
        // A link inside a link's target is judged where it is.
        {"own/chain", true, LINK_WALK::REFUSED, "own/../open/twice", nullptr, false, false},
        {"own/to-open/twice", true, LINK_WALK::REFUSED, "own/../open/twice", nullptr, false, false},
        // A final link that leads nowhere is the place itself.
        {"own/dangling", true, LINK_WALK::DONE, "dangling", "own", false, true},
        {"own/dangling-dir", true, LINK_WALK::DONE, "dangling-dir", "own", false, true},
        {"own/loop", true, LINK_WALK::FAILED, nullptr, nullptr, false, false},
        {"own/loop/x", true, LINK_WALK::FAILED, nullptr, nullptr, false, false},
        {"own/missing/x", true, LINK_WALK::FAILED, nullptr, nullptr, false, false},
        {"own/file/x", true, LINK_WALK::FAILED, nullptr, nullptr, false, false},
        {"own/", true, LINK_WALK::DONE, ".", "own", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.follow_final ? "" : " (final not followed)"));
        RULED_PLACE place;
        LINK_REFUSAL refusal;
        int err = 0;
        const LINK_WALK result = eResolveUnderLinkRule((dir / c.path).c_str(), c.follow_final, &place, &refusal, &err);
        ASSERT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << err;
        if (result == LINK_WALK::REFUSED) {
            EXPECT_EQ(refusal.sLink, dir / c.name);
            EXPECT_EQ(refusal.uiOwner, geteuid());
            EXPECT_EQ(refusal.uiNames, 2u);
            EXPECT_TRUE(refusal.bOwnerTrusted);
        } else if (result == LINK_WALK::DONE) {
            EXPECT_EQ(place.sName, c.name);
            struct stat got {}, want {};
            ASSERT_EQ(fstat(place.fdDir.get(), &got), 0);
            ASSERT_EQ(stat((dir / c.in_dir).c_str(), &want), 0);
            EXPECT_EQ(got.st_ino, want.st_ino) << "in " << c.in_dir;
            EXPECT_EQ(place.bFollowedLink, c.followed);
            EXPECT_EQ(place.bDanglingLink, c.dangling);
        } else {
            EXPECT_NE(err, 0);
        }
    }
}

TEST_F(LinkWalk, BoundsTheLinksFollowed) {
    // A chain of exactly the bound is followed; one more is a loop.
    for (int i = 0; i < MAX_LINKS_FOLLOWED; ++i)
        link_at(i == 0 ? "file" : "c" + std::to_string(i - 1), "own/c" + std::to_string(i));
    RULED_PLACE place;
    LINK_REFUSAL refusal;
    int err = 0;
    const std::string last = "own/c" + std::to_string(MAX_LINKS_FOLLOWED - 1);
    ASSERT_EQ(eResolveUnderLinkRule((dir / last).c_str(), true, &place, &refusal, &err), LINK_WALK::DONE);
    EXPECT_EQ(place.sName, "file");
    link_at("c" + std::to_string(MAX_LINKS_FOLLOWED - 1), "own/one-more");
    EXPECT_EQ(eResolveUnderLinkRule((dir / "own/one-more").c_str(), true, &place, &refusal, &err), LINK_WALK::FAILED);
    EXPECT_EQ(err, ELOOP);
}

TEST_F(LinkWalk, OpensTheGeneratorsOutputWithoutEmptyingIt) {
    KeptSink sink;
    UNIQUE_FD fd;
    // An existing file is opened as it is: the generator empties it later.
    ASSERT_TRUE(bOpenOutputUnderLinkRule(sink, (dir / "own/file").c_str(), 0666, &fd)) << sink.err;
    ASSERT_EQ(write(fd.get(), "Z", 1), 1);
    fd.reset();
    EXPECT_EQ(vtest::read_file(dir / "own/file"), "Zbc");
    // Through a link the rule follows.
    ASSERT_TRUE(bOpenOutputUnderLinkRule(sink, (dir / "open/mine").c_str(), 0666, &fd)) << sink.err;
    ASSERT_EQ(write(fd.get(), "Y", 1), 1);
    fd.reset();
    EXPECT_EQ(vtest::read_file(dir / "own/file"), "Ybc");
    // A new file, with the mode asked for less the umask.
    const mode_t mask = umask(027);
    const bool made = bOpenOutputUnderLinkRule(sink, (dir / "open/new.bin").c_str(), 0666, &fd);
    umask(mask);
    ASSERT_TRUE(made) << sink.err;
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(sink.err, "");
}

TEST_F(LinkWalk, GeneratorsOutputRefusedOrReplacedNotWrittenThrough) {
    KeptSink sink;
    UNIQUE_FD fd;
    const std::string twice = dir / "open/twice";
    EXPECT_FALSE(bOpenOutputUnderLinkRule(sink, twice.c_str(), 0666, &fd));
    EXPECT_FALSE(fd.bValid());
    EXPECT_EQ(sink.err, "Output file '" + twice + "' is refused: '" + twice + "' is a symbolic link owned by " +
                            sUidText(geteuid()) + " with 2 names in a directory others can write\n");
    EXPECT_EQ(vtest::read_file(dir / "own/file"), "abc");

    // A link to nothing is replaced by a file of its own; nothing is made
    // where it led.
    sink.err.clear();
    ASSERT_TRUE(bOpenOutputUnderLinkRule(sink, (dir / "own/dangling").c_str(), 0666, &fd)) << sink.err;
    fd.reset();
    struct stat st {};
    ASSERT_EQ(lstat((dir / "own/dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_FALSE(vtest::file_exists(dir / "own/nowhere"));

    // Standard output given as /dev/stdout: the kernel's link to a pipe
    // names no path, and is opened as the kernel opens it.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    UNIQUE_FD read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    const std::string by_fd = "/dev/fd/" + std::to_string(write_end.get());
    ASSERT_TRUE(bOpenOutputUnderLinkRule(sink, by_fd.c_str(), 0666, &fd)) << sink.err;
    ASSERT_EQ(write(fd.get(), "P", 1), 1);
    char got = 0;
    ASSERT_EQ(read(read_end.get(), &got, 1), 1);
    EXPECT_EQ(got, 'P');
    fd.reset();

    // A directory that is not there.
    const std::string missing = dir / "own/missing/x.bin";
    EXPECT_FALSE(bOpenOutputUnderLinkRule(sink, missing.c_str(), 0666, &fd));
    EXPECT_EQ(sink.err, "Couldn't open file '" + missing + "'\n");
}

// The place is found, and then a link to a victim is put at its name, where
// nothing was or over a file of the output's, before the file is opened
// there (the hook stands between the two, as another user's process could):
// the open follows no link at its final name, so it fails, and the victim's
// bytes and time stay as they were whatever is written to what was opened.
// Each case flips its name between absent and the link a few times.
TEST_F(LinkWalk, LinkPutAtTheNameAfterTheWalkIsNotFollowed) {
    const std::string victim = dir / "victim";
    vtest::write_file(victim, "the victim's bytes");
    const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), long_ago, 0), 0);
    struct Case {
        const char* what;
        const char* path;    // from the test's directory, or from "own" when from_own
        bool from_own;       // the current directory is "own": a name without a directory
        bool file_before;    // the output's own file is there at the walk
    };
    const Case cases[] = {
        {"through a directory, nothing there", "own/out", false, false},
        {"through a directory, a file there", "own/out", false, true},
        {"in a directory others can write", "open/out", false, false},
        {"a name in the current directory, nothing there", "out", true, false},
        {"a name in the current directory, a file there", "out", true, true},
    };
    const UNIQUE_FD here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(here.bValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string at = dir / (c.from_own ? std::string("own/") + c.path : std::string(c.path));
        const std::string given = c.from_own ? c.path : at;
        for (int round = 0; round < 3; ++round) {
            unlink(at.c_str());
            if (c.file_before) vtest::write_file(at, "");
            int calls = 0;
            const auto plant = [&] {
                ++calls;
                const std::string temp = at + ".planted";
                ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
                ASSERT_EQ(rename(temp.c_str(), at.c_str()), 0);
            };
            KeptSink sink;
            UNIQUE_FD fd;
            if (c.from_own) {
                ASSERT_EQ(chdir((dir / "own").c_str()), 0);
            }
            const bool opened = bOpenOutputUnderLinkRule(sink, given.c_str(), 0666, &fd, plant);
            if (c.from_own) {
                ASSERT_EQ(fchdir(here.get()), 0);
            }
            EXPECT_EQ(calls, 1) << "the hook stands between the walk and the open";
            // What the generator would write to what it opened.
            if (fd.bValid()) {
                EXPECT_EQ(write(fd.get(), "profile", 7), 7);
            }
            fd.reset();
            EXPECT_FALSE(opened);
            EXPECT_EQ(sink.err, "Couldn't open file '" + given + "'\n");
            EXPECT_EQ(vtest::read_file(victim), "the victim's bytes");
            struct stat st {};
            ASSERT_EQ(stat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, long_ago[1].tv_sec);
            EXPECT_EQ(st.st_mtim.tv_nsec, 0);
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link is left as it is";
        }
    }
}

}  // namespace

namespace {

// A walk beneath its start: the start is "own", with a directory "sub",
// links that stay inside and links that lead out of it.
class BeneathWalk : public LinkWalk {
protected:
    UNIQUE_FD start;
    void SetUp() override {
        LinkWalk::SetUp();
        ASSERT_EQ(mkdir((dir / "own/sub").c_str(), 0755), 0);
        vtest::write_file(dir / "own/sub/in", "x");
        link_at("sub/in", "own/to-in");
        link_at("../file", "own/sub/up-to-file");
        link_at("../../open/mine", "own/sub/out");
        link_at((dir / "own/file").c_str(), "own/absolute");
        link_at("..", "own/sub/dotdot");
        start.reset(open((dir / "own").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(start.bValid());
    }
    LINK_WALK walk(const std::string& path, RULED_PLACE* place, LINK_REFUSAL* refusal) const {
        WALK_FROM from;
        from.iDirFd = start.get();
        from.sShown = "own";
        from.bBeneath = true;
        int err = 0;
        return eResolveUnderLinkRule(from, path.c_str(), true, place, refusal, &err);
    }
};

TEST_F(BeneathWalk, StaysBeneathItsStart) {
    struct Case {
        const char* path;
        LINK_WALK result;
        const char* name;     // DONE: the final name; OUTSIDE: the link that leads out ("" for the path)
        const char* in_dir;   // DONE: the directory that holds it, under the test's directory
    };
    const Case cases[] = {
        {"file", LINK_WALK::DONE, "file", "own"},
        {"sub/in", LINK_WALK::DONE, "in", "own/sub"},
        {"sub/../file", LINK_WALK::DONE, "file", "own"},
        {"sub/up-to-file", LINK_WALK::DONE, "file", "own"},
        {"to-in", LINK_WALK::DONE, "in", "own/sub"},
        {"sub/dotdot/sub/new.bin", LINK_WALK::DONE, "new.bin", "own/sub"},
        {"sub/..", LINK_WALK::DONE, ".", "own"},
        {"..", LINK_WALK::OUTSIDE, "", nullptr},
        {"../own/file", LINK_WALK::OUTSIDE, "", nullptr},
        {"sub/../../own/file", LINK_WALK::OUTSIDE, "", nullptr},
        {"/etc/passwd", LINK_WALK::OUTSIDE, "", nullptr},
        {"absolute", LINK_WALK::OUTSIDE, "own/absolute", nullptr},
        {"sub/out", LINK_WALK::OUTSIDE, "own/sub/out", nullptr},
        {"to-open/mine", LINK_WALK::OUTSIDE, "own/to-open", nullptr},
        // A ".." of the path itself leads out, after a link's target was
        // walked to its end: no link is to blame.
        {"sub/dotdot/..", LINK_WALK::OUTSIDE, "", nullptr},
        {"sub/dotdot/../x", LINK_WALK::OUTSIDE, "", nullptr},
        // The rule still holds inside.
        {"twice", LINK_WALK::DONE, "file", "own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RULED_PLACE place;
        LINK_REFUSAL refusal;
        const LINK_WALK result = walk(c.path, &place, &refusal);
        ASSERT_EQ(static_cast<int>(result), static_cast<int>(c.result));
        if (result == LINK_WALK::OUTSIDE) {
            EXPECT_EQ(refusal.sLink, c.name);
            continue;
        }
        EXPECT_EQ(place.sName, c.name);
        struct stat got {}, want {};
        ASSERT_EQ(fstat(place.fdDir.get(), &got), 0);
        ASSERT_EQ(stat((dir / c.in_dir).c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino) << "in " << c.in_dir;
    }
}

TEST_F(BeneathWalk, ADirectoryMovedAwayDoesNotLeadOut) {
    // The handles of the directories entered are kept: a ".." goes back to
    // the one entered, not to wherever the directory has been moved since.
    RULED_PLACE place;
    LINK_REFUSAL refusal;
    ASSERT_EQ(walk("sub/..", &place, &refusal), LINK_WALK::DONE);
    struct stat got {}, want {};
    ASSERT_EQ(fstat(place.fdDir.get(), &got), 0);
    ASSERT_EQ(stat((dir / "own").c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
}

TEST_F(BeneathWalk, BeneathTheRootAbsoluteTargetsStayBeneath) {
    // Beneath "/" itself, an absolute path or link target goes back to the
    // start, which it never left; a ".." above it still leads out.
    UNIQUE_FD root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.bValid());
    WALK_FROM from;
    from.iDirFd = root.get();
    from.bBeneath = true;
    const std::string absolute = dir / "own/absolute";
    struct Case {
        std::string path;
        LINK_WALK result;
    };
    const Case cases[] = {
        {absolute.substr(1), LINK_WALK::DONE},
        {absolute, LINK_WALK::DONE},
        {"..", LINK_WALK::OUTSIDE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RULED_PLACE place;
        LINK_REFUSAL refusal;
        int err = 0;
        ASSERT_EQ(static_cast<int>(eResolveUnderLinkRule(from, c.path.c_str(), true, &place, &refusal, &err)),
                  static_cast<int>(c.result));
        if (c.result != LINK_WALK::DONE) continue;
        EXPECT_EQ(place.sName, "file");
        struct stat got {}, want {};
        ASSERT_EQ(fstat(place.fdDir.get(), &got), 0);
        ASSERT_EQ(stat((dir / "own").c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
    }
}

TEST(TrustedPlaces, JudgesOwnerAndWriteBits) {
    const uid_t user = 1000, other = 2000;
    struct Case {
        uid_t owner;
        mode_t mode;
        OTHERS_MAY may;
    };
    const Case cases[] = {
        {user, S_IFDIR | 0755, OTHERS_MAY::NOTHING},  {0, S_IFDIR | 0700, OTHERS_MAY::NOTHING},
        {0, S_IFREG | 0644, OTHERS_MAY::NOTHING},     {user, S_IFDIR | 0775, OTHERS_MAY::GROUP},
        {0, S_IFDIR | 01777, OTHERS_MAY::OTHERS},     {user, S_IFREG | 0646, OTHERS_MAY::OTHERS},
        {other, S_IFDIR | 0700, OTHERS_MAY::OWN_IT},  {other, S_IFLNK | 0777, OTHERS_MAY::OWN_IT},
        {user, S_IFLNK | 0777, OTHERS_MAY::NOTHING},
    };
    for (const Case& c : cases) {
        struct stat st {};
        st.st_uid = c.owner;
        st.st_mode = c.mode;
        EXPECT_EQ(eOthersMayChange(st, user), c.may) << c.owner << " " << std::oct << c.mode;
    }
    // A sticky directory keeps the entries of trusted users only.
    struct stat tmp {}, mine {}, theirs {};
    tmp.st_mode = S_IFDIR | 01777;
    mine.st_uid = user;
    theirs.st_uid = other;
    EXPECT_TRUE(bEntryKeptFromOthers(tmp, mine, user));
    EXPECT_FALSE(bEntryKeptFromOthers(tmp, theirs, user));
    tmp.st_mode = S_IFDIR | 0777;
    EXPECT_FALSE(bEntryKeptFromOthers(tmp, mine, user));
    tmp.st_mode = S_IFDIR | 01777;
    tmp.st_uid = other;
    EXPECT_FALSE(bEntryKeptFromOthers(tmp, mine, user));
}

TEST(TrustedPlaces, RefusalNamesPlaceOwnerAndMode) {
    UNTRUSTED_PLACE place;
    place.sPath = "tpl";
    place.uiOwner = 4294967000u;
    place.iMode = 0755;
    place.eWhy = OTHERS_MAY::OWN_IT;
    EXPECT_EQ(sUntrustedText(place), "'tpl' is owned by uid 4294967000, mode 0755");
    place.uiOwner = 0;
    place.iMode = 02775;
    place.eWhy = OTHERS_MAY::GROUP;
    EXPECT_EQ(sUntrustedText(place), "'tpl' can be written by its group (mode 2775, owner " + sUidText(0) +
                                         "; chmod g-w tpl takes that away)");
    place.sPath = "/srv";
    place.sEntry = "/srv/tpl";
    place.iMode = 0777;
    place.eWhy = OTHERS_MAY::OTHERS;
    EXPECT_EQ(sUntrustedText(place), "'/srv', which holds '/srv/tpl', can be written by others without the sticky "
                                     "bit (mode 0777, owner " + sUidText(0) + ")");
}

TEST_F(LinkWalk, TrustedWalkRefusesWhatOthersCanChange) {
    ASSERT_EQ(mkdir((dir / "own/group").c_str(), 0775), 0);
    ASSERT_EQ(chmod((dir / "own/group").c_str(), 0775), 0);
    vtest::write_file(dir / "own/group/t.xml", "x");
    vtest::write_file(dir / "own/open-file", "x");
    ASSERT_EQ(chmod((dir / "own/open-file").c_str(), 0666), 0);
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((dir / "sticky/mine").c_str(), 0755), 0);
    vtest::write_file(dir / "sticky/mine/t.xml", "x");
    vtest::write_file(dir / "open/t.xml", "x");
    struct Case {
        const char* path;
        LINK_WALK result;
        const char* place;  // UNTRUSTED: the place named, under the test's directory
        OTHERS_MAY why;
        const char* entry;  // and what it holds, when it is a directory that holds the place
    };
    const Case cases[] = {
        {"own/file", LINK_WALK::DONE, nullptr, OTHERS_MAY::NOTHING, nullptr},
        {"sticky/mine/t.xml", LINK_WALK::DONE, nullptr, OTHERS_MAY::NOTHING, nullptr},
        {"own/group/t.xml", LINK_WALK::UNTRUSTED, "own/group", OTHERS_MAY::GROUP, "own/group/t.xml"},
        {"own/group", LINK_WALK::UNTRUSTED, "own/group", OTHERS_MAY::GROUP, nullptr},
        {"own/open-file", LINK_WALK::UNTRUSTED, "own/open-file", OTHERS_MAY::OTHERS, nullptr},
        {"open/t.xml", LINK_WALK::UNTRUSTED, "open", OTHERS_MAY::OTHERS, "open/t.xml"},
        // A link others could replace leads nowhere trusted.
        {"open/mine", LINK_WALK::UNTRUSTED, "open", OTHERS_MAY::OTHERS, "open/mine"},
        // A name not there yet: nobody else may put one there first, which
        // a sticky directory of a trusted user's prevents.
        {"open/new.xml", LINK_WALK::UNTRUSTED, "open", OTHERS_MAY::OTHERS, "open/new.xml"},
        {"own/group/new.xml", LINK_WALK::UNTRUSTED, "own/group", OTHERS_MAY::GROUP, "own/group/new.xml"},
        {"sticky/new.xml", LINK_WALK::DONE, nullptr, OTHERS_MAY::NOTHING, nullptr},
        {"own/new.xml", LINK_WALK::DONE, nullptr, OTHERS_MAY::NOTHING, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        WALK_FROM from;
        from.bTrusted = true;
        from.iDirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const UNIQUE_FD start(from.iDirFd);
        from.sShown = dir.path();
        RULED_PLACE place;
        LINK_REFUSAL refusal;
        int err = 0;
        const LINK_WALK result = eResolveUnderLinkRule(from, c.path, true, &place, &refusal, &err);
        ASSERT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << err;
        if (result != LINK_WALK::UNTRUSTED) continue;
        EXPECT_EQ(refusal.stUntrusted.sPath, dir / c.place);
        EXPECT_EQ(refusal.stUntrusted.eWhy, c.why);
        EXPECT_EQ(refusal.stUntrusted.sEntry, c.entry == nullptr ? "" : dir / c.entry);
    }
    // Another user's file in the user's own directory, and the user's in a
    // sticky directory that another user owns (root only can make them).
    if (geteuid() != 0) GTEST_SKIP() << "another user's files can only be made as root";
    vtest::write_file(dir / "own/theirs.xml", "x");
    ASSERT_EQ(chown((dir / "own/theirs.xml").c_str(), 4242, 4242), 0);
    vtest::write_file(dir / "sticky/theirs.xml", "x");
    ASSERT_EQ(chown((dir / "sticky/theirs.xml").c_str(), 4242, 4242), 0);
    for (const char* path : {"own/theirs.xml", "sticky/theirs.xml"}) {
        SCOPED_TRACE(path);
        RULED_PLACE place;
        LINK_REFUSAL refusal;
        int err = 0;
        WALK_FROM from;
        from.bTrusted = true;
        ASSERT_EQ(eResolveUnderLinkRule(from, (dir / path).c_str(), true, &place, &refusal, &err),
                  LINK_WALK::UNTRUSTED);
        EXPECT_EQ(refusal.stUntrusted.sPath, dir / path);
        EXPECT_EQ(refusal.stUntrusted.eWhy, OTHERS_MAY::OWN_IT);
        EXPECT_EQ(refusal.stUntrusted.uiOwner, 4242u);
    }
}

}  // namespace
