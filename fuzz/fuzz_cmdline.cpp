// Fuzz target: whole runs of the profile generator under command lines made
// from the input: option words in any order and spelling, "-key" anywhere,
// option words where the paths belong. The runs happen in a directory of
// their own with a small valid document, schema and key file; words with
// a '/' are refused so that no run can reach outside it.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gen/generator.h"

namespace {

void vWrite(const char* pcName, const std::string& sContent) {
    std::FILE* fp = std::fopen(pcName, "wb");
    if (fp == nullptr) std::abort();
    std::fwrite(sContent.data(), 1, sContent.size(), fp);
    std::fclose(fp);
}

void vMakeFixtures() {
    vWrite("in.xml",
           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<ProviderFrame xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"s.xsd\"><Provider>"
           "<VERSION value=\"1.0\"/><P class=\"integer\" value=\"7\"/></Provider></ProviderFrame>\n");
    vWrite("s.xsd",
           "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"ProviderFrame\">"
           "<xs:complexType><xs:sequence><xs:any processContents=\"skip\" maxOccurs=\"unbounded\"/>"
           "</xs:sequence><xs:anyAttribute processContents=\"skip\"/></xs:complexType></xs:element>"
           "</xs:schema>\n");
    vWrite("key", std::string(128, 'k'));
    vWrite("short", std::string(100, 's'));
}

char acScratch[] = "/tmp/velmora-fuzz-cmdline-XXXXXX";

void vRemoveScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(acScratch, ec);
}

bool bEnterScratchDirectory() {
    if (mkdtemp(acScratch) == nullptr || chdir(acScratch) != 0) std::abort();
    std::atexit(vRemoveScratchDirectory);
    setenv("VELMORA_KEYFILE_PASSWORD", "000102030405060708090a0b0c0d0e0f", 1);
    vMakeFixtures();
    return true;
}

// Names the two path positions may take, chosen by the first byte.
const char* const apcPathChoices[] = {"in.xml", "out.bin", "-s", "-key", "key", "missing", "s.xsd", "-noencrypt"};

// The descriptors the process has open.
std::size_t uiOpenDescriptors() {
    std::size_t uiCount = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return 0;
    while (readdir(pDir) != nullptr) ++uiCount;
    closedir(pDir);
    return uiCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vfuzz::bQuietOnce();
    static const bool bReady = bEnterScratchDirectory();
    (void)bReady;
    if (size == 0 || size > 512) return 0;

    // First byte: how many paths (0, 1 or 2) and which; the rest: option
    // words separated by zero bytes.
    const unsigned uiSelect = data[0];
    std::vector<std::string> vsArgs = {"velmora_profile_gen"};
    const unsigned uiPaths = uiSelect % 3;
    if (uiPaths >= 1) vsArgs.push_back((uiSelect & 0x80) ? apcPathChoices[(uiSelect >> 2) & 7] : "in.xml");
    if (uiPaths >= 2) vsArgs.push_back((uiSelect & 0x40) ? apcPathChoices[(uiSelect >> 3) & 7] : "out.bin");
    std::string sWord;
    for (std::size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            if (sWord.find('/') != std::string::npos) return 0;
            if (uiPaths == 2) vsArgs.push_back(sWord);
            sWord.clear();
        } else {
            sWord.push_back(static_cast<char>(data[i]));
        }
    }
    if (vsArgs.size() > 24) return 0;

    std::vector<char*> vpcArgv;
    for (std::string& s : vsArgs) vpcArgv.push_back(&s[0]);
    vpcArgv.push_back(nullptr);

    // An output from an earlier run must not pass for one of this run.
    if (uiPaths == 2 && vsArgs[2] != "in.xml") std::remove(vsArgs[2].c_str());
    const std::size_t uiDescriptors = uiOpenDescriptors();
    const int iRet = iProfileGenMain(static_cast<int>(vsArgs.size()), vpcArgv.data(), VERSION_SHARED);
    if (iRet != 0 && iRet != 1) std::abort();
    // The run's streams are closed whichever way it ended.
    if (uiOpenDescriptors() != uiDescriptors) std::abort();
    // A failed run leaves no partial output behind: none at all, or an
    // empty file.
    struct stat st;
    if (iRet == 1 && uiPaths == 2 && vsArgs[2] != "in.xml" && stat(vsArgs[2].c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size != 0)
        std::abort();
    vMakeFixtures();  // a run may have written over one of them
    return 0;
}
