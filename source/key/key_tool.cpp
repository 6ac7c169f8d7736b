// The key file tool's run: command line, reading, making and writing key
// files, and their check values.

#include "key/key_tool.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/atomic_file.h"
#include "common/path_split.h"
#include "crypto/key_file.h"
#include "crypto/password.h"
#include "crypto/key_sizes.h"
#include "common/message_sink.h"
#include "common/secret_memory.h"
#include "crypto/key_check.h"
#include "key/new_key_file.h"
#include "common/owned.h"
#include "common/option_words.h"
#include "common/shown_text.h"
#include "common/std_streams.h"

namespace {

const char sUsageLines[] =
    "Usage: %s [--help | --version] COMMAND\n"
    "  check KEYFILE                 print the check value of the key file's profile key\n"
    "  new KEYFILE                   make a key file holding a new random profile key\n"
    "  rewrap OLDKEYFILE NEWKEYFILE  copy a key file's content under a new password\n"
    "  password FILE                 make a file holding a new random key-file password\n";
const char sHelpBody[] =
    "Shows which profile key a key file holds, makes new key files, moves\n"
    "key files to a new password, and makes new passwords.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "The key-file password is taken from VELMORA_KEYFILE_PASSWORD or\n"
    "VELMORA_KEYFILE_PASSWORD_FILE, the new password of rewrap from\n"
    "VELMORA_NEW_KEYFILE_PASSWORD or VELMORA_NEW_KEYFILE_PASSWORD_FILE, and the\n"
    "expected key check value from VELMORA_KEY_CHECK_VALUE.\n"
    "\n"
    "rewrap needs VELMORA_KEY_CHECK_VALUE: set it to the check value recorded\n"
    "when the key file was made. Under a wrong key-file password, a key file\n"
    "decrypts into another key (check prints another value), which rewrap\n"
    "would otherwise copy into the new key file.\n"
    "\n"
    "password writes 32 random hexadecimal digits and a line feed to FILE, a\n"
    "new file of mode 0600 (never over an existing one), and prints nothing.\n"
    "See velmora_profile_key(1).\n";

enum class COMMAND { CHECK, NEW, REWRAP, PASSWORD };

struct KEY_RUN {
    COMMAND eCommand = COMMAND::CHECK;
    const char* pcKeyFile = nullptr;     // check, new: the key file; rewrap: the old one; password: its file
    const char* pcNewKeyFile = nullptr;  // rewrap: the new one
};

// Secret bytes, wiped whichever way the run ends.
template <std::size_t N>
struct SECRET {
    BYTE auc[N];
    WipeOnExit wipe{auc, N};
};

// A path where one is expected: not empty and not an option word (a file
// whose name starts with '-' is named as ./-name).
bool bPathWord(const char* pcWord) {
    return *pcWord != '\0' && *pcWord != '-';
}

enum class CMDLINE { RUN, EXIT_OK, EXIT_FAIL };

// The usage on a mistake: one line, and where the rest is told.
const char sShortUsage[] =
    "Usage: %s check KEYFILE | new KEYFILE | rewrap OLDKEYFILE NEWKEYFILE | password FILE; -h for the options\n";

// What is wrong with a command line that names no command, or one whose
// words do not fit it, on one line (without its newline): an unknown
// command or option word (with the one it likely meant), a missing or extra
// path, or an option word where a path goes. Empty when nothing was given.
std::string sCommandLineMistake(int argc, char* argv[]) {
    if (argc < 2) return std::string();
    const char* pcCommand = argv[1];
    if (std::strcmp(pcCommand, "-h") == 0 || std::strcmp(pcCommand, "--help") == 0 ||
        std::strcmp(pcCommand, "--version") == 0)
        return std::string(pcCommand) + " takes nothing after it";
    if (*pcCommand == '-') {
        const std::string sMeant = sNearestWord(pcCommand, {"--help", "--version"});
        return "Unknown option " + sQuotedText(pcCommand) +
               (sMeant.empty() ? std::string() : "; did you mean " + sMeant + "?");
    }
    const bool bRewrap = std::strcmp(pcCommand, "rewrap") == 0;
    const bool bPassword = std::strcmp(pcCommand, "password") == 0;
    if (!bRewrap && !bPassword && std::strcmp(pcCommand, "check") != 0 && std::strcmp(pcCommand, "new") != 0) {
        const std::string sMeant = sNearestWord(pcCommand, {"check", "new", "rewrap", "password"});
        return "unknown command " + sQuotedText(pcCommand) +
               (sMeant.empty() ? std::string() : "; did you mean " + sMeant + "?");
    }
    const int iPaths = bRewrap ? 2 : 1;
    if (argc != 2 + iPaths)
        return std::string(pcCommand) +
               (bRewrap ? " takes two paths, OLDKEYFILE NEWKEYFILE"
                        : bPassword ? " takes one path, FILE" : " takes one path, KEYFILE") +
               "; " + std::to_string(argc - 2) + " given";
    for (int i = 2; i < argc; ++i)
        if (!bPathWord(argv[i]))
            return sQuotedText(argv[i]) + (bPassword ? " is no password file's path" : " is no key file's path") +
                   " (name a file whose name starts with '-' as ./-name)";
    return std::string();
}

// Every word counts: an unknown command, a missing or extra argument, or an
// option word where a path goes gets its line and the short usage before
// anything is read.
CMDLINE eReadCommandLine(MESSAGE_SINK& sink, int argc, char* argv[], KEY_RUN* pstRun) {
    const char* pcProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_key";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        sink.vOut(sUsageLines, pcProgram);
        sink.vText(MESSAGE_STREAM::OUT, "\n");
        sink.vText(MESSAGE_STREAM::OUT, sHelpBody);
        return bFlushStdout(sink, STDOUT_REASON::LAST_ERROR) ? CMDLINE::EXIT_OK : CMDLINE::EXIT_FAIL;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        sink.vOut("velmora_profile_key %s\n", VELMORA_PROJECT_VERSION);
        return bFlushStdout(sink, STDOUT_REASON::LAST_ERROR) ? CMDLINE::EXIT_OK : CMDLINE::EXIT_FAIL;
    }
    const std::string sMistake = sCommandLineMistake(argc, argv);
    if (argc < 2 || !sMistake.empty()) {
        if (!sMistake.empty()) sink.vErr("%s\n", sMistake.c_str());
        sink.vErr(sShortUsage, pcProgram);
        return CMDLINE::EXIT_FAIL;
    }
    if (std::strcmp(argv[1], "check") == 0)
        pstRun->eCommand = COMMAND::CHECK;
    else if (std::strcmp(argv[1], "new") == 0)
        pstRun->eCommand = COMMAND::NEW;
    else if (std::strcmp(argv[1], "password") == 0)
        pstRun->eCommand = COMMAND::PASSWORD;
    else
        pstRun->eCommand = COMMAND::REWRAP;
    pstRun->pcKeyFile = argv[2];
    if (pstRun->eCommand == COMMAND::REWRAP) pstRun->pcNewKeyFile = argv[3];
    return CMDLINE::RUN;
}

// The key file's 128 bytes decrypted under the key-file password. False
// after one line on standard error.
bool bReadKeyFile(MESSAGE_SINK& sink, const char* pcPath, BYTE aucPlain[KEY_FILE_LEN]) {
    const FilePtr fpKey = fpOpenKeyFile(sink, pcPath);
    if (!fpKey) return false;
    SECRET<PROFILE_KEY_LEN> stPassword;
    if (iReadPasswordSetting(sink, KEYFILE_PASSWORD, stPassword.auc) != 0) return false;
    if (iDecryptKeyFile(fpKey.get(), stPassword.auc, aucPlain) != 0) {
        const int iErr = errno;
        if (std::ferror(fpKey.get())) {
            sink.vErr("Couldn't read key file '%s': %s\n", pcPath, std::strerror(iErr));
        } else {
            sink.vErr("Key file '%s' is shorter than %d bytes\n", pcPath, KEY_FILE_LEN);
        }
        return false;
    }
    return true;
}

// The check value of the profile key at the start of a key file's content.
bool bCheckValue(MESSAGE_SINK& sink, const BYTE aucPlain[KEY_FILE_LEN], KEY_CHECK_VALUE* pstCheck) {
    if (iKeyCheckValue(aucPlain, pstCheck) == 0) return true;
    sink.vErr("Fatal Error while computing the key check value\n");
    return false;
}

// False after a message when an expected check value is set and differs.
bool bMatchesExpected(MESSAGE_SINK& sink, const char* pcPath, const KEY_CHECK_VALUE& stCheck, int iExpected,
                      const KEY_CHECK_VALUE& stExpected) {
    if (iExpected == 0 || bSameKeyCheckValue(stCheck, stExpected)) return true;
    sink.vErr("The key check value of key file '%s' is %s, not %s as %s expects: the key file or the key-file "
              "password is wrong\n",
              pcPath,
                 sFormatKeyCheckValue(stCheck).c_str(), sFormatKeyCheckValue(stExpected).c_str(),
                 KEY_CHECK_VALUE_ENV);
    return false;
}

bool bPrintCheckValue(MESSAGE_SINK& sink, const KEY_CHECK_VALUE& stCheck) {
    sink.vOut("Key check value: %s\n", sFormatKeyCheckValue(stCheck).c_str());
    return bFlushStdout(sink, STDOUT_REASON::LAST_ERROR);
}

bool bReportTargetExists(MESSAGE_SINK& sink, const char* pcPath) {
    sink.vErr("Key file '%s' exists already: a new key file never replaces a file\n", pcPath);
    return false;
}

// Refuses a target that exists (as anything) before any secret is read; the
// final link refuses one that appears later.
bool bTargetIsFree(MESSAGE_SINK& sink, const char* pcPath) {
    struct stat st;
    return lstat(pcPath, &st) != 0 || bReportTargetExists(sink, pcPath);
}

// The key file's content under the password, written as a new file. False
// after a message.
bool bWriteKeyFile(MESSAGE_SINK& sink, const char* pcPath, const BYTE aucPlain[KEY_FILE_LEN], const BYTE aucPassword[PROFILE_KEY_LEN]) {
    BYTE aucCipher[KEY_FILE_LEN];
    if (iEncryptKeyFile(aucPlain, aucPassword, aucCipher) != 0) {
        sink.vErr("Fatal Error while encrypting the key file\n");
        return false;
    }
    const int iErr = iWriteNewFile(pcPath, aucCipher, sizeof aucCipher);
    if (iErr == EEXIST) return bReportTargetExists(sink, pcPath);
    if (iErr != 0) {
        sink.vErr("Couldn't write key file '%s': %s\n", pcPath, sNewFileError(iErr, stSplitPath(pcPath).sDir).c_str());
        return false;
    }
    return true;
}

// Fills the buffer from the kernel's random generator. False after a
// message.
bool bRandomBytes(MESSAGE_SINK& sink, BYTE* pb, std::size_t uiLen) {
    while (uiLen > 0) {
        const ssize_t iGot = getrandom(pb, uiLen, 0);
        if (iGot < 0) {
            if (errno == EINTR) continue;
            sink.vErr("Couldn't get random bytes from the kernel: %s\n", std::strerror(errno));
            return false;
        }
        pb += iGot;
        uiLen -= static_cast<std::size_t>(iGot);
    }
    return true;
}

int iCheck(MESSAGE_SINK& sink, const KEY_RUN& stRun) {
    KEY_CHECK_VALUE stExpected;
    const int iExpected = iReadExpectedKeyCheckValue(sink, &stExpected);
    if (iExpected < 0) return 1;
    SECRET<KEY_FILE_LEN> stPlain;
    KEY_CHECK_VALUE stCheck;
    if (!bReadKeyFile(sink, stRun.pcKeyFile, stPlain.auc) || !bCheckValue(sink, stPlain.auc, &stCheck) ||
        !bMatchesExpected(sink, stRun.pcKeyFile, stCheck, iExpected, stExpected))
        return 1;
    return bPrintCheckValue(sink, stCheck) ? 0 : 1;
}

// A new key owes nothing to VELMORA_KEY_CHECK_VALUE: it has a check value
// of its own, which is printed.
int iNew(MESSAGE_SINK& sink, const KEY_RUN& stRun) {
    if (!bTargetIsFree(sink, stRun.pcKeyFile)) return 1;
    SECRET<PROFILE_KEY_LEN> stPassword;
    if (iReadPasswordSetting(sink, KEYFILE_PASSWORD, stPassword.auc) != 0) return 1;
    SECRET<KEY_FILE_LEN> stPlain;
    KEY_CHECK_VALUE stCheck;
    if (!bRandomBytes(sink, stPlain.auc, sizeof stPlain.auc) || !bCheckValue(sink, stPlain.auc, &stCheck) ||
        !bWriteKeyFile(sink, stRun.pcKeyFile, stPlain.auc, stPassword.auc))
        return 1;
    return bPrintCheckValue(sink, stCheck) ? 0 : 1;
}

// A wrong key-file password does not show by itself: the key file then
// decrypts into another key. rewrap would copy that key under the new
// password, so it works only against the check value the key file's key is
// known by.
bool bReportCheckValueNeeded(MESSAGE_SINK& sink) {
    sink.vErr("rewrap needs %s: set it to the key check value recorded when the key file was made (under a "
              "wrong key-file password, check prints another value)\n",
              KEY_CHECK_VALUE_ENV);
    return false;
}

int iRewrap(MESSAGE_SINK& sink, const KEY_RUN& stRun) {
    KEY_CHECK_VALUE stExpected;
    const int iExpected = iReadExpectedKeyCheckValue(sink, &stExpected);
    if (iExpected < 0) return 1;
    if (iExpected == 0) return bReportCheckValueNeeded(sink) ? 0 : 1;
    if (!bTargetIsFree(sink, stRun.pcNewKeyFile)) return 1;
    SECRET<KEY_FILE_LEN> stPlain;
    KEY_CHECK_VALUE stCheck;
    if (!bReadKeyFile(sink, stRun.pcKeyFile, stPlain.auc) || !bCheckValue(sink, stPlain.auc, &stCheck) ||
        !bMatchesExpected(sink, stRun.pcKeyFile, stCheck, iExpected, stExpected))
        return 1;
    SECRET<PROFILE_KEY_LEN> stNewPassword;
    if (iReadPasswordSetting(sink, NEW_KEYFILE_PASSWORD, stNewPassword.auc) != 0 ||
        !bWriteKeyFile(sink, stRun.pcNewKeyFile, stPlain.auc, stNewPassword.auc))
        return 1;
    return bPrintCheckValue(sink, stCheck) ? 0 : 1;
}

void vReportPasswordFileExists(MESSAGE_SINK& sink, const char* pcPath) {
    sink.vErr("Password file '%s' exists already: a new password never replaces a file\n", pcPath);
}

// A new key-file password in a new file: 32 lower-case hexadecimal digits
// from the kernel's random generator and a line feed, as the password
// settings read a password file (and as openssl rand -hex 16 writes one).
// The file is made as a key file is: mode 0600, complete or not at all,
// never over anything that exists. Prints nothing.
int iPassword(MESSAGE_SINK& sink, const KEY_RUN& stRun) {
    const char* pcPath = stRun.pcKeyFile;
    struct stat st;
    if (lstat(pcPath, &st) == 0) {
        vReportPasswordFileExists(sink, pcPath);
        return 1;
    }
    SECRET<PROFILE_KEY_LEN> stPassword;
    SECRET<2 * PROFILE_KEY_LEN + 1> stText;
    if (!bRandomBytes(sink, stPassword.auc, sizeof stPassword.auc)) return 1;
    static const char acDigits[] = "0123456789abcdef";
    for (int i = 0; i < PROFILE_KEY_LEN; ++i) {
        stText.auc[2 * i] = static_cast<BYTE>(acDigits[stPassword.auc[i] >> 4]);
        stText.auc[2 * i + 1] = static_cast<BYTE>(acDigits[stPassword.auc[i] & 0x0F]);
    }
    stText.auc[2 * PROFILE_KEY_LEN] = '\n';
    const int iErr = iWriteNewFile(pcPath, stText.auc, sizeof stText.auc);
    if (iErr == 0) return 0;
    if (iErr == EEXIST) {
        vReportPasswordFileExists(sink, pcPath);
    } else {
        sink.vErr("Couldn't write password file '%s': %s\n", pcPath,
                  sNewFileError(iErr, stSplitPath(pcPath).sDir).c_str());
    }
    return 1;
}

int iRun(MESSAGE_SINK& sink, int argc, char* argv[]) {
    KEY_RUN stRun;
    const CMDLINE eCmd = eReadCommandLine(sink, argc, argv, &stRun);
    if (eCmd != CMDLINE::RUN) return eCmd == CMDLINE::EXIT_OK ? 0 : 1;
    // Before any password or key file is read.
    vKeepSecretsOutOfCoreDumps();
    switch (stRun.eCommand) {
    case COMMAND::CHECK:
        return iCheck(sink, stRun);
    case COMMAND::NEW:
        return iNew(sink, stRun);
    case COMMAND::REWRAP:
        return iRewrap(sink, stRun);
    case COMMAND::PASSWORD:
        return iPassword(sink, stRun);
    }
    return 1;
}

}  // namespace

int iProfileKeyMain(int argc, char* argv[]) {
    // Every message of the run goes through the sink.
    MESSAGE_SINK& sink = stdSink();
    try {
        return iRun(sink, argc, argv);
    } catch (const std::bad_alloc&) {
        sink.vErr("Fatal error: out of memory\n");
        return 1;
    }
}
