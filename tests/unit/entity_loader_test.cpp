// The loader through which the XML library opens every file: what it
// refuses, in which words, and what it lets the library read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlIO.h>

#include "xml/entity_loader.h"
#include "xml/xml_owned.h"
#include "xml/xml_scope.h"
#include "run_program.h"
#include "common/protected_files.h"

namespace {

class EntityLoader : public testing::Test {
protected:
    vtest::TempDir dir;
    void SetUp() override {
        vInstallXmlGuards();
        vtest::write_file(dir / "key", "secret");
        vtest::write_file(dir / "part.ent", "<b/>");
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink("key", (dir / "link to key").c_str()), 0);
        struct stat st {};
        ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
        vClearProtectedFiles();
        vAddProtectedFile(st, PROTECTED_KIND::SECRET, SECRET_KEY_FILE);
    }
    void TearDown() override { vClearProtectedFiles(); }

    // Parses a document whose content is the external entity at sSystemId:
    // whether the entity's element reached the tree, and what was said.
    bool load(const std::string& sSystemId, std::string* psReports) {
        const std::string sDoc = "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + sSystemId + "\">]><a>&e;</a>";
        const std::string sBase = dir / "doc.xml";
        testing::internal::CaptureStderr();
        const XmlDocPtr xDoc(xmlReadMemory(sDoc.data(), static_cast<int>(sDoc.size()), sBase.c_str(), nullptr,
                                           XML_PARSE_NOENT | XML_PARSE_NONET));
        *psReports = testing::internal::GetCapturedStderr();
        const xmlNode* xRoot = xDoc ? xmlDocGetRootElement(xDoc.get()) : nullptr;
        for (const xmlNode* x = xRoot ? xRoot->children : nullptr; x != nullptr; x = x->next)
            if (x->type == XML_ELEMENT_NODE) return true;
        return false;
    }
};

TEST_F(EntityLoader, RefusesWhatMustNotBeRead) {
    // A regular file under /dev (on the shared-memory file system, which is
    // neither proc nor sys): refused by its place alone.
    const std::string sShm = "/dev/shm/velmora-entity-test-" + std::to_string(getpid()) + ".ent";
    try {
        vtest::write_file(sShm, "<b/>");
    } catch (const std::runtime_error&) {  // no /dev/shm here: that case is left out
    }
    struct ShmGone {
        std::string path;
        ~ShmGone() { unlink(path.c_str()); }
    } const shmGone{sShm};
    const bool bShm = vtest::file_exists(sShm);
    const struct {
        const char* what;
        std::string id;
        std::string refusal;  // the loader's line; empty: it is read
    } cases[] = {
        {"a regular file", "part.ent", ""},
        {"a file URL", "file://" + dir / "part.ent", ""},
        {"the key file", "key", "Refused to load '" + dir / "key" +
                                    "': the key file and the key-file password file are not read\n"},
        {"a link to the key file", "link%20to%20key", "Refused to load '" + dir / "link%20to%20key" +
                                                          "': the key file and the key-file password file are not read\n"},
        {"a directory", "sub", "Refused to load '" + dir / "sub" + "': only regular files are read\n"},
        {"a device", "/dev/zero", "Refused to load '/dev/zero': only regular files are read\n"},
        {"the process tree", "/proc/self/status", "Refused to load '/proc/self/status': nothing in /proc, /sys or /dev is read\n"},
        {"a regular file under /dev", sShm, "Refused to load '" + sShm + "': nothing in /proc, /sys or /dev is read\n"},
        {"another scheme", "http://example.invalid/e", "Refused to load 'http://example.invalid/e': only local files are read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.id == sShm && !bShm) continue;  // no /dev/shm here
        const XML_SCOPE scope(stdSink());  // where the refusals are counted
        std::string reports;
        const bool loaded = load(c.id, &reports);
        EXPECT_EQ(loaded, c.refusal.empty()) << reports;
        EXPECT_EQ(scope.iRefusedLoads, c.refusal.empty() ? 0 : 1);
        if (c.refusal.empty()) {
            EXPECT_EQ(reports, "");
        } else {
            EXPECT_EQ(reports.compare(0, c.refusal.size(), c.refusal), 0) << reports;
        }
    }
}

// The library opens no file by itself: the loader reads every file it lets
// through, and a missing one is reported by the library without its file
// reader (a FIFO put there in the meantime would block the run). A reader
// registered here sees every name the library would open.
std::vector<std::string> vOffered;

int iRecordName(const char* pcName) {
    vOffered.emplace_back(pcName);
    return 0;  // and leaves it to the others
}

TEST_F(EntityLoader, TheLibraryOpensNoFileItself) {
    const struct {
        const char* what;
        std::string id;
        bool loaded;
        std::string reports;
    } cases[] = {
        {"a regular file", "part.ent", true, ""},
        {"a missing file", "none.ent", false, "failed to load external entity \"" + dir / "none.ent" + "\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vOffered.clear();
        ASSERT_GE(xmlRegisterInputCallbacks(iRecordName, nullptr, nullptr, nullptr), 0);
        std::string reports;
        EXPECT_EQ(load(c.id, &reports), c.loaded);
        EXPECT_NE(reports.find(c.reports), std::string::npos) << reports;
        EXPECT_EQ(vOffered, std::vector<std::string>{});
        xmlCleanupInputCallbacks();
        xmlRegisterDefaultInputCallbacks();
    }
}

// Every file the loader opens is recorded, once, by the identity of what
// was opened and under the name asked for, in the list of each scope under
// way that keeps one (a scope between them without a list passes it on);
// what it refuses or does not find is not recorded.
TEST_F(EntityLoader, RecordsTheFilesItOpens) {
    vtest::write_file(dir / "other.ent", "<c/>");
    ASSERT_EQ(link((dir / "part.ent").c_str(), (dir / "hard.ent").c_str()), 0);
    const auto identity = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        return std::make_pair(st.st_dev, st.st_ino);
    };
    const auto entries = [](const LOADED_FILES& files) {
        std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> v;
        for (const LOADED_FILE& f : files) v.push_back({{f.dev, f.ino}, f.sName});
        return v;
    };
    const auto parse = [&](const std::vector<std::string>& ids) {
        std::string decl, refs;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            decl += "<!ENTITY e" + std::to_string(i) + " SYSTEM \"" + ids[i] + "\">";
            refs += "&e" + std::to_string(i) + ";";
        }
        const std::string doc = "<!DOCTYPE a [" + decl + "]><a>" + refs + "</a>";
        testing::internal::CaptureStderr();
        const XmlDocPtr xDoc(xmlReadMemory(doc.data(), static_cast<int>(doc.size()), (dir / "doc.xml").c_str(), nullptr,
                                           XML_PARSE_NOENT | XML_PARSE_NONET));
        testing::internal::GetCapturedStderr();
    };
    LOADED_FILES outer_files, inner_files;
    XML_SCOPE outer(stdSink());
    outer.pvLoadedFiles = &outer_files;
    {
        const XML_SCOPE between(stdSink());
        XML_SCOPE inner(stdSink());
        inner.pvLoadedFiles = &inner_files;
        parse({"part.ent", "key", "none.ent", "hard.ent", "part.ent"});
    }
    parse({"other.ent", "part.ent"});
    using V = decltype(entries(outer_files));
    EXPECT_EQ(entries(inner_files), (V{{identity("part.ent"), dir / "part.ent"}}));
    EXPECT_EQ(entries(outer_files),
              (V{{identity("part.ent"), dir / "part.ent"}, {identity("other.ent"), dir / "other.ent"}}));
    struct stat st {};
    ASSERT_EQ(stat((dir / "hard.ent").c_str(), &st), 0);
    EXPECT_EQ(pstLoadedFileAt(outer_files, st), &outer_files[0]);
    ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
    EXPECT_EQ(pstLoadedFileAt(outer_files, st), nullptr);
}

// The schema file a document names: -1 only when it cannot be opened; what
// is not a regular file is left to the loader's own refusal.
TEST_F(EntityLoader, SchemaFileCheck) {
    const struct {
        const char* what;
        std::string path;
        int result;
    } cases[] = {
        {"a regular file", dir / "part.ent", 0},
        {"missing", dir / "none.xsd", -1},
        {"a directory", dir / "sub", 0},
        {"a device", "/dev/null", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(iCheckSchemaFile(c.path.c_str()), c.result) << c.what;
}

}  // namespace
