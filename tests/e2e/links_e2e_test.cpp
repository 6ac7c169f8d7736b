// velmora_profile_batch where another user can write: a symbolic link that
// another user planted among the outputs refuses the run before anything is
// written, while the operator's own links keep leading where they lead; a
// profile that replaces another user's file is the run's, without set-id
// bits or group and other write; a report is no more readable than its
// table or the report it replaces; a report name that another user holds in
// a sticky directory refuses the run up front.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;  // a second user besides nobody, with or without a name

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

class LinksE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("profile.xml");
        // The second user must reach the files: the directories can be
        // traversed by others.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }

    // How the programs of this variant name a user: the static programs have
    // no name service.
    std::string owner_text(uid_t uid) const {
        std::string text = "uid " + std::to_string(uid);
        if (GetParam().name == "static") return text;
        if (const passwd* pw = getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
        return text;
    }

    // A link made by root and given to uid (as if that user had made it).
    void plant_link(const std::string& target, const std::string& name, uid_t uid) const {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
        ASSERT_EQ(lchown(path(name).c_str(), uid, uid), 0) << name;
    }

    RunResult batch_masked(const std::vector<std::string>& args, mode_t mask) const {
        const mode_t old = umask(mask);
        const RunResult r = batch(args);
        umask(old);
        return r;
    }

};

// A link that another user put in a directory others can write is not
// followed: the run is refused before anything is written, with a line
// that names the link and its owner, and the file it leads to is as it was.
TEST_P(LinksE2E, LinkPlantedByAnotherUserRefusesTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link another owner takes root";
    ASSERT_EQ(mkdir(path("secret").c_str(), 0700), 0);
    write("secret/x", "");  // an empty file: no look at an existing profile stands in the way
    ASSERT_EQ(mkdir(path("www").c_str(), 0755), 0);
    struct Case {
        const char* what;
        mode_t www_mode;
        const char* output;  // the row's output
        const char* link;    // the link the line names
    };
    const Case cases[] = {
        {"group may write the directory", 0775, "www/a.bin", "www/a.bin"},
        {"others may write the directory", 0777, "www/a.bin", "www/a.bin"},
        {"a link to a directory on the way", 0775, "www/sub/a.bin", "www/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(path("www").c_str(), c.www_mode), 0);
        if (std::string(c.link) == "www/a.bin")
            plant_link(path("secret/x"), "www/a.bin", kNobody);
        else
            plant_link(path("secret"), "www/sub", kNobody);
        write("phones.csv", std::string("output,SipUser\nwww/b.bin,4922100001\n") + c.output + ",4922100002\n");
        const RunResult r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s"});
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Device table 'phones.csv', line 3: the output '") + c.output +
                             "' is refused: '" + c.link + "' is a symbolic link owned by " + owner_text(kNobody) +
                             " in a directory others can write\n");
        EXPECT_EQ(read("secret/x"), "");
        EXPECT_EQ(list_dir(path("secret")), std::vector<std::string>{"x"});
        EXPECT_TRUE(is_link(path(c.link)));
        EXPECT_FALSE(file_exists(path("www/b.bin"))) << "nothing is written";
        // The generator fails on the same output before it writes.
        const RunResult g = gen({"profile.xml", c.output, "-noencrypt", "-s"});
        EXPECT_EQ(g.exit_status, 1) << g.describe();
        EXPECT_EQ(g.out, "");
        EXPECT_EQ(g.err, std::string("Output file '") + c.output + "' is refused: '" + c.link +
                             "' is a symbolic link owned by " + owner_text(kNobody) + " in a directory others can write\n");
        EXPECT_EQ(read("secret/x"), "");
        EXPECT_TRUE(is_link(path(c.link)));
        unlink(path(c.link).c_str());
    }
}

// The operator's own links, and any link in a directory only the operator
// (or root) can write, lead where they lead: the profile is written through
// a link to a file, and a link to nothing is replaced.
TEST_P(LinksE2E, OperatorsOwnLinksKeepWorking) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link another owner takes root";
    ASSERT_EQ(mkdir(path("store").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("mine").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 0775), 0);
    struct Case {
        const char* what;
        const char* output;
        const char* target;  // the file it leads to, in store/ (empty at first); "" for a link to nothing
        uid_t link_owner;
    };
    const Case cases[] = {
        {"root's link in root's directory", "mine/a.bin", "a.bin", 0},
        {"another's link in root's closed directory", "mine/b.bin", "b.bin", kNobody},
        {"root's link with one name in a group-writable directory", "shared/c.bin", "c.bin", 0},
        {"root's link to nothing", "mine/d.bin", "", 0},
    };
    // A plain file's row first: the links after it in mine/ are judged all
    // the same.
    std::string table = "output,SipUser\nmine/plain.bin,4922100000\n";
    for (const Case& c : cases) {
        const std::string target = *c.target != '\0' ? path(std::string("store/") + c.target) : path("store/none");
        if (*c.target != '\0') write(std::string("store/") + c.target, "");
        plant_link(target, c.output, c.link_owner);
        table += std::string(c.output) + ",4922100001\n";
    }
    write("phones.csv", table);
    // The links lead to absolute paths, which only the root "/" lets an
    // output take.
    const RunResult r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s", "-outputroot", "/"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.target != '\0') {
            EXPECT_TRUE(is_link(path(c.output))) << "written through";
            EXPECT_GT(read(std::string("store/") + c.target).size(), 100u);
        } else {
            EXPECT_FALSE(is_link(path(c.output))) << "replaced";
            EXPECT_GT(read(c.output).size(), 100u);
            EXPECT_FALSE(file_exists(path("store/none")));
        }
    }
    // The generator too writes through the operator's own link, and replaces
    // the operator's link to nothing rather than write through it.
    write("store/a.bin", "");
    const RunResult g = gen({"profile.xml", "mine/a.bin", "-noencrypt", "-s"});
    EXPECT_EQ(g.exit_status, 0) << g.describe();
    EXPECT_TRUE(is_link(path("mine/a.bin")));
    EXPECT_GT(read("store/a.bin").size(), 100u);
    plant_link(path("store/none"), "mine/e.bin", 0);
    const RunResult e = gen({"profile.xml", "mine/e.bin", "-noencrypt", "-s"});
    EXPECT_EQ(e.exit_status, 0) << e.describe();
    EXPECT_FALSE(is_link(path("mine/e.bin")));
    EXPECT_GT(read("mine/e.bin").size(), 100u);
    EXPECT_FALSE(file_exists(path("store/none")));
}

// A replaced profile keeps owner, group, mode and set-id bits only where
// the file is the run's user's, root's or its directory's owner's; another
// user's is replaced by a file of the run's, without set-id bits and
// without group or other write.
TEST_P(LinksE2E, ForeignProfileReplacedAsANewFile) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files other owners takes root";
    ASSERT_EQ(mkdir(path("theirs").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("theirs").c_str(), kNobody, kNobody), 0);
    struct Case {
        const char* output;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        uid_t want_uid;
        gid_t want_gid;
        mode_t want_mode;
    };
    const Case cases[] = {
        {"out/foreign.bin", kNobody, kNobody, 06775, 0, 0, 0755},
        {"out/foreign-ro.bin", kOtherUser, 33, 0640, 0, 0, 0640},
        {"out/root.bin", 0, 33, 02664, 0, 33, 02664},
        {"theirs/dir-owner.bin", kNobody, kNobody, 04755, kNobody, kNobody, 04755},
    };
    std::string table = "output,SipUser\n";
    for (const Case& c : cases) {
        write(c.output, "");
        ASSERT_EQ(chown(path(c.output).c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path(c.output).c_str(), c.mode), 0);
        table += std::string(c.output) + ",4922100001\n";
    }
    write("phones.csv", table);
    const RunResult r = batch_masked({"profile.xml", "phones.csv", "-noencrypt", "-s"}, 022);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        struct stat st {};
        ASSERT_EQ(stat(path(c.output).c_str(), &st), 0);
        EXPECT_GT(st.st_size, 100) << "replaced";
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    }
}

// The report is made no more readable than the table it reports on and
// the report it replaces, less the umask.
TEST_P(LinksE2E, ReportModeFollowsTheTable) {
    struct Case {
        const char* what;
        mode_t table_mode;
        mode_t old_report;  // 0: none
        mode_t mask;
        mode_t want;
    };
    const Case cases[] = {
        {"a table others can read", 0644, 0, 022, 0644},
        {"a table only its group can read", 0640, 0, 022, 0640},
        {"a private table", 0600, 0, 0, 0600},
        {"a private report replaced", 0644, 0600, 022, 0600},
        {"the umask counts", 0666, 0666, 077, 0600},
    };
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path("report.csv").c_str());
        if (c.old_report != 0) {
            write("report.csv", "old\n");
            ASSERT_EQ(chmod(path("report.csv").c_str(), c.old_report), 0);
        }
        ASSERT_EQ(chmod(path("phones.csv").c_str(), c.table_mode), 0);
        const RunResult r =
            batch_masked({"profile.xml", "phones.csv", "-noencrypt", "-s", "-rewrite", "-report", "report.csv"},
                         c.mask);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(mode_of(path("report.csv")), c.want);
        EXPECT_NE(read("report.csv"), "old\n");
    }
}

// In a sticky directory, a report name that another user holds cannot be
// renamed over: the run is refused before any profile is written, not
// failed at its end. The user's own name there is replaced, and so is any
// name in a sticky directory the user owns.
TEST_P(LinksE2E, ReportNameHeldInStickyDirectoryRefusedUpFront) {
    if (geteuid() != 0) GTEST_SKIP() << "a second user takes root";
    ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
    write("shared/r.csv", "planted\n");
    ASSERT_EQ(chown(path("shared/r.csv").c_str(), kOtherUser, kOtherUser), 0);
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    std::string skip;
    const RunResult r = batch_as_nobody({"profile.xml", "phones.csv", "-noencrypt", "-s", "-report", "shared/r.csv"},
                                        &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Report file 'shared/r.csv' cannot be replaced: it is owned by " + owner_text(kOtherUser) +
                         " in a sticky directory that is not this user's\n");
    EXPECT_TRUE(list_dir(path("out")).empty()) << "no profile is written";
    EXPECT_EQ(read("shared/r.csv"), "planted\n");
    EXPECT_EQ(list_dir(path("shared")), std::vector<std::string>{"r.csv"});

    // nobody's own report there is replaced.
    ASSERT_EQ(chown(path("shared/r.csv").c_str(), kNobody, kNobody), 0);
    const RunResult own = batch_as_nobody({"profile.xml", "phones.csv", "-noencrypt", "-s", "-report", "shared/r.csv"},
                                          &skip);
    EXPECT_EQ(own.exit_status, 0) << own.describe();
    EXPECT_EQ(read("shared/r.csv"), "line,output,outcome,message\n2,out/a.bin,new,\n");

    // In a sticky directory that is nobody's own, a report name that root
    // holds is replaced: the directory's owner may rename over any name.
    ASSERT_EQ(mkdir(path("nobodys").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("nobodys").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path("nobodys").c_str(), 01755), 0);
    write("nobodys/r.csv", "root's\n");
    const RunResult dir_owner = batch_as_nobody(
        {"profile.xml", "phones.csv", "-noencrypt", "-s", "-report", "nobodys/r.csv"}, &skip);
    EXPECT_EQ(dir_owner.exit_status, 0) << dir_owner.describe();
    EXPECT_EQ(dir_owner.out, "");
    EXPECT_EQ(dir_owner.err, "");
    EXPECT_EQ(read("nobodys/r.csv"), "line,output,outcome,message\n2,out/a.bin,unchanged,\n");
    EXPECT_EQ(list_dir(path("nobodys")), std::vector<std::string>{"r.csv"});
}

// The output root is the command line's, reached under the link rule as
// the run's user: a link to it that another user planted where others can
// write refuses the run (named on -outputroot, or as each row's directory
// when it is the directory an -output pattern begins with), while a link of
// the run's own user leads to it, for that user; the outputs then lie
// beneath where it leads, and a cell that leaves it is refused for that
// user as for root.
TEST_P(LinksE2E, OutputRootIsReachedUnderTheLinkRule) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link another owner takes root";
    constexpr uid_t kSecondUser = 4242;
    ASSERT_EQ(mkdir(path("shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("www").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("www").c_str(), kSecondUser, kSecondUser), 0);
    ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
    plant_link(path("www"), "shared/web", kNobody);
    write("phones.csv", "output,SipUser\nshared/web/a.bin,4922100001\n");
    RunResult r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s", "-outputroot", "shared/web"});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-outputroot 'shared/web' is refused: 'shared/web' is a symbolic link owned by " +
                         owner_text(kNobody) + " in a directory others can write\n");
    write("pattern.csv", "SipUser\n4922100001\n");
    r = batch({"profile.xml", "pattern.csv", "-noencrypt", "-s", "-output", "shared/web/{SipUser}.bin"});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.err, "Device table 'pattern.csv', line 2: the output 'shared/web/4922100001.bin' is refused: "
                     "'shared/web' is a symbolic link owned by " +
                         owner_text(kNobody) + " in a directory others can write\n");
    EXPECT_EQ(list_dir(path("www")), std::vector<std::string>{});

    // The second user's own link: followed in that user's run.
    ASSERT_EQ(lchown(path("shared/web").c_str(), kSecondUser, kSecondUser), 0);
    std::string skip;
    r = batch_as_user(kSecondUser, {"profile.xml", "phones.csv", "-noencrypt", "-s", "-outputroot", "shared/web"},
                      &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(list_dir(path("www")), std::vector<std::string>{"a.bin"});
    r = batch_as_user(kSecondUser, {"profile.xml", "pattern.csv", "-noencrypt", "-s", "-output",
                                    "shared/web/{SipUser}.bin"},
                      &skip);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(list_dir(path("www")), (std::vector<std::string>{"4922100001.bin", "a.bin"}));
    write("phones.csv", "output,SipUser\nshared/web/b.bin,4922100001\nout/c.bin,4922100002\n");
    r = batch_as_user(kSecondUser, {"profile.xml", "phones.csv", "-noencrypt", "-s", "-outputroot", "shared/web"},
                      &skip);
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.err, "Device table 'phones.csv', line 3: the output 'out/c.bin' lies outside the output root "
                     "'shared/web' (-outputroot)\n");
    EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    // Root does not follow that user's link in a directory others can
    // write.
    r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s", "-outputroot", "shared/web"});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.err, "-outputroot 'shared/web' is refused: 'shared/web' is a symbolic link owned by " +
                         owner_text(kSecondUser) + " in a directory others can write\n");
    EXPECT_EQ(list_dir(path("www")), (std::vector<std::string>{"4922100001.bin", "a.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Variants, LinksE2E, testing::ValuesIn(variants()), variant_name);
