// Writes a profile document of a given number of parameters for the
// benchmark: the five special settings, then plain parameters of every
// class, symbolic items and arrays of every element class in turn, with
// varied values (some with ISO-8859-1 letters beyond ASCII). The document
// names bench_profile.xsd as its schema and is valid against it.
//
//   velmora_bench_gen_doc PARAMETERS OUTPUT_FILE
//
// The same count always gives the same document.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A small deterministic generator (splitmix64).
class Random {
public:
    explicit Random(std::uint64_t ulSeed) : m_ulState(ulSeed) {}
    std::uint64_t next() {
        // The stored state only moves on by an odd constant, so it passes through all 2^64 values
        // before it repeats; the steps below scramble a copy that never feeds back into it.
        std::uint64_t z = (m_ulState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to uiBound - 1. uiBound must not be 0, since the remainder divides by it.
    unsigned below(unsigned uiBound) { return static_cast<unsigned>(next() % uiBound); }
    // N comes from the array itself, so a table can grow without a count to keep in step, though
    // the same seed then picks other values.
    template <std::size_t N>
    const char* pick(const char* const (&apc)[N]) {
        return apc[below(N)];
    }

private:
    std::uint64_t m_ulState;
};

// Texts in ISO-8859-1: "\xF6" is o with diaeresis, "\xE9" e with acute.
const char* const apcNames[] = {"M\xFCller", "K\xF6ln Empfang", "Reception", "Caf\xE9 Bar",
                                "Lager Nord", "S\xE3o Paulo", "Front desk", "Z\xFCrich 2"};
// The table texts go into attribute values unescaped, so no entry may hold a double quote, an
// ampersand or a less-than sign.
const char* const apcHosts[] = {"sip.provider.example", "pbx1.office.example", "voip.example",
                                "registrar-2.carrier.example"};
const char* const apcLanguages[] = {"de", "en", "es", "fr", "it", "nl"};
const char* const apcZones[] = {"Europe/Berlin", "Europe/Paris", "America/Sao_Paulo", "UTC",
                                "Asia/Tokyo"};
const char* const apcCodecs[] = {"G722", "G729", "PCMA", "PCMU", "OPUS"};
const char* const apcBooleans[] = {"true", "false"};

void vAppendf(std::string& s, const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));

void vAppendf(std::string& s, const char* pcFormat, ...) {
    char ac[512];
    va_list args;
    va_start(args, pcFormat);
    const int iLen = std::vsnprintf(ac, sizeof ac, pcFormat, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, not what fitted: for 600 the buffer holds
    // 511 characters and a terminating zero, so 511 are appended. A negative result is an error
    // and appends nothing.
    if (iLen > 0) s.append(ac, static_cast<std::size_t>(iLen) < sizeof ac ? iLen : sizeof ac - 1);
}

// One parameter of kind iKind (0 to 13), number uiIndex in the document.
void vAppendParameter(std::string& s, int iKind, unsigned uiIndex, Random& rnd) {
    switch (iKind) {
    case 0:
        vAppendf(s, "    <DisplayName class=\"string\" value=\"%s %u\"/>\n", rnd.pick(apcNames), uiIndex);
        break;
    case 1:
        vAppendf(s, "    <SipRegistrar class=\"string\" value=\"%s\"/>\n", rnd.pick(apcHosts));
        break;
    case 2:
        // Zero padding keeps the last part at seven digits: 42 gives +492210000042.
        vAppendf(s, "    <SipUser class=\"string\" value=\"+49221%07u\"/>\n", rnd.below(10000000));
        break;
    case 3:
        vAppendf(s, "    <SipPort class=\"integer\" value=\"%u\"/>\n", 1024 + rnd.below(64000));
        break;
    case 4:
        vAppendf(s, "    <RegistrationExpiry class=\"integer\" value=\"%u\"/>\n", 60 + rnd.below(86000));
        break;
    case 5:
        vAppendf(s, "    <RingVolume class=\"integer\" value=\"%u\"/>\n", rnd.below(16));
        break;
    case 6:
        vAppendf(s, "    <Backlight class=\"boolean\" value=\"%s\"/>\n", rnd.pick(apcBooleans));
        break;
    case 7:
        vAppendf(s, "    <AutoAnswer class=\"boolean\" value=\"%s\"/>\n", rnd.pick(apcBooleans));
        break;
    case 8:
        vAppendf(s, "    <Language class=\"symb_item\" ID=\"lang\" value=\"%s\"/>\n", rnd.pick(apcLanguages));
        break;
    case 9:
        vAppendf(s, "    <TimeZone class=\"symb_item\" ID=\"tz\" value=\"%s\"/>\n", rnd.pick(apcZones));
        break;
    case 10:
        // Indexes of this kind are 14 apart, so two of them share an ID only when they differ by
        // 7000000: 10 and 7000010 both give pb.10.
        vAppendf(s, "    <PhonebookEntry class=\"symb_item\" ID=\"pb.%u\" value=\"%s\"/>\n",
                 uiIndex % 1000000, rnd.pick(apcNames));
        break;
    case 11: {
        s += "    <Codecs class=\"array\">\n";
        const unsigned uiCount = 1 + rnd.below(6);
        for (unsigned i = 0; i < uiCount; ++i)
            vAppendf(s, "      <ARRAYELEMENT class=\"string\" value=\"%s\"/>\n", rnd.pick(apcCodecs));
        s += "    </Codecs>\n";
        break;
    }
    case 12: {
        s += "    <SpeedDial class=\"array\">\n";
        // Zero to ten elements, so this array may be empty, as LineKeys may; Codecs has at least
        // one.
        const unsigned uiCount = rnd.below(11);
        for (unsigned i = 0; i < uiCount; ++i)
            vAppendf(s, "      <ARRAYELEMENT class=\"integer\" value=\"%u\"/>\n",
                     static_cast<unsigned>(rnd.next() & 0xFFFFFFFFu));
        s += "    </SpeedDial>\n";
        break;
    }
    // Takes kind 13, the last that main passes; a further kind needs a case here and a larger
    // modulus there.
    default: {
        s += "    <LineKeys class=\"array\">\n";
        const unsigned uiCount = rnd.below(13);
        for (unsigned i = 0; i < uiCount; ++i)
            vAppendf(s, "      <ARRAYELEMENT class=\"boolean\" value=\"%s\"/>\n", rnd.pick(apcBooleans));
        s += "    </LineKeys>\n";
        break;
    }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s PARAMETERS OUTPUT_FILE\n", argv[0]);
        return 2;
    }
    char* pcEnd = nullptr;
    const unsigned long ulCount = std::strtoul(argv[1], &pcEnd, 10);
    // Text after the digits fails the first test, and an empty argument reads as 0, which is too
    // small. -1 wraps round to a huge value and is refused as too large. The upper limit also lets
    // each index fit the unsigned that vAppendParameter takes.
    if (*pcEnd != '\0' || ulCount < 5 || ulCount > 10000000) {
        std::fprintf(stderr, "%s: PARAMETERS must be a number from 5 to 10000000\n", argv[0]);
        return 2;
    }

    // Seeding with the count makes a document repeatable, but a shorter document need not be the
    // beginning of a longer one.
    Random rnd(ulCount);
    // The escapes give single ISO-8859-1 bytes, as the XML declaration promises. A hex escape
    // takes in all hex digits after it, so a letter from a to f straight after one needs a split
    // literal.
    std::string s =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<ProviderFrame xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
        "               xsi:noNamespaceSchemaLocation=\"bench_profile.xsd\">\n"
        "  <Provider>\n"
        "    <VERSION value=\"2.6\"/>\n"
        "    <PROFILE_NAME value=\"B\xFCro K\xF6ln - benchmark\"/>\n"
        "    <MAC_ADDRESS value=\"00:1a:e8:4c:02:7f\"/>\n"
        "    <ACTIVATION_CODE value=\"7Q4K-92XM-LD3P\"/>\n"
        "    <REBOOT value=\"true\"/>\n";
    // Five special settings above; the rest cycles through the 14 kinds.
    for (unsigned long i = 5; i < ulCount; ++i)
        vAppendParameter(s, static_cast<int>(i % 14), static_cast<unsigned>(i), rnd);
    s += "  </Provider>\n</ProviderFrame>\n";

    std::FILE* fp = std::fopen(argv[2], "wb");
    if (fp == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const bool bOk = std::fwrite(s.data(), 1, s.size(), fp) == s.size();
    // fclose comes first so that the file is closed after a short write too. Its result counts as
    // well, because buffered bytes may be written only then and fail there.
    if (std::fclose(fp) != 0 || !bOk) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
