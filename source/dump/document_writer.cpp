// The profile document of decoded records, which the generator turns back
// into the same bytes.

#include "dump/document_writer.h"

#include <new>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "profile/record_text.h"
#include "xml/xml_owned.h"
#include "profile/record_encoder.h"
#include "common/utf8.h"

namespace {

bool bNotWritable(std::string* psError, std::size_t uiOffset, const std::string& sDetail) {
    return bFail(psError, "Profile not writable as a document", uiOffset, sDetail);
}

// The element that stands for a symbolic item, whose record carries no name.
constexpr const char* SYMB_ITEM_ELEMENT = "SymbolicItem";

bool bIsNameStartChar(UINT uiChar) {
    return uiChar == ':' || uiChar == '_' || (uiChar >= 'A' && uiChar <= 'Z') ||
           (uiChar >= 'a' && uiChar <= 'z') || (uiChar >= 0xC0 && uiChar <= 0xFF && uiChar != 0xD7 &&
                                                 uiChar != 0xF7);
}

bool bIsNameChar(UINT uiChar) {
    return bIsNameStartChar(uiChar) || uiChar == '-' || uiChar == '.' || uiChar == 0xB7 ||
           (uiChar >= '0' && uiChar <= '9');
}

// A profile document that holds one parameter element of the given name.
std::string sDocumentAround(const std::string& sProviderContent) {
    return sDocumentHead() + sProviderContent + sDocumentTail();
}

const xmlNode* xFirstElement(const xmlNode* xNode) {
    while (xNode != nullptr && xNode->type != XML_ELEMENT_NODE) xNode = xNode->next;
    return xNode;
}

// Whether the XML parser reads the element name sLatin1 (ISO-8859-1) back
// as exactly sUtf8. A valid name can still come back otherwise: the parser
// binds the reserved prefix "xml:" and drops it, and it refuses names
// beyond its length limits. Only the parser itself knows these rules
// exactly, so it is asked, in the place where the generator meets the name.
bool bParserGivesBackName(const std::string& sLatin1, const std::string& sUtf8) {
    const std::string sDoc = sDocumentAround("<" + sLatin1 + "/>\n");
    const XmlDocPtr xDoc(xmlReadMemory(sDoc.data(), static_cast<int>(sDoc.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!xDoc) return false;
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc.get());
    const xmlNode* xProvider = xRoot != nullptr ? xFirstElement(xRoot->children) : nullptr;
    const xmlNode* xParam = xProvider != nullptr ? xFirstElement(xProvider->children) : nullptr;
    return xParam != nullptr && sUtf8 == reinterpret_cast<const char*>(xParam->name);
}

// The parameter name (UTF-8 in the record) as the ISO-8859-1 bytes of an
// element name that the XML parser gives back unchanged.
bool bElementName(const DECODED_RECORD& td, std::string* psLatin1, std::string* psError) {
    const std::string& sName = td.sName;
    if (sName.empty())
        return bNotWritable(psError, td.uiNameOffset, "the parameter name is empty");
    std::string sLatin1;
    for (std::size_t uiPos = 0, uiLen = 0; uiPos < sName.size(); uiPos += uiLen) {
        const std::size_t uiOffset = td.uiNameOffset + uiPos;
        unsigned long ulChar = 0;
        uiLen = uiUtf8Sequence(reinterpret_cast<const unsigned char*>(sName.data()) + uiPos,
                               sName.size() - uiPos, &ulChar);
        if (uiLen == 0) return bNotWritable(psError, uiOffset, "the parameter name is no valid UTF-8");
        const UINT uiChar = static_cast<UINT>(ulChar);
        if (uiChar > 0xFF)
            return bNotWritable(psError, uiOffset,
                                sPrintf("the parameter name holds U+%04X, which an ISO-8859-1 "
                                        "document cannot carry",
                                        uiChar));
        if (uiPos == 0 && !bIsNameStartChar(uiChar))
            return bNotWritable(psError, uiOffset,
                                sPrintf("the parameter name starts with U+%04X, which cannot start "
                                        "an XML name",
                                        uiChar));
        if (!bIsNameChar(uiChar))
            return bNotWritable(psError, uiOffset,
                                sPrintf("the parameter name holds U+%04X, which no XML name may hold",
                                        uiChar));
        sLatin1 += static_cast<char>(uiChar);
    }
    if (!bParserGivesBackName(sLatin1, sName))
        return bNotWritable(psError, td.uiNameOffset,
                            "the XML parser would not give this parameter name back unchanged (a "
                            "reserved prefix \"xml:\", or longer than the parser accepts)");
    *psLatin1 = std::move(sLatin1);
    return true;
}

// Appends sText (ISO-8859-1 bytes, the first at uiOffset in the profile) as
// an attribute value that the XML parser gives back byte for byte. Tab, line
// feed and carriage return become character references, since the parser
// turns them into spaces otherwise; so do DEL and the C1 controls (0x7F to
// 0x9F), so that a document shown on a terminal cannot carry control
// sequences. Any other control byte cannot be written: it fails. (A device
// table's UTF-8 cells follow the rules of vAppendUtf8AttributeText.)
bool bAppendLatin1AttributeText(std::string* psOut, const std::string& sText, std::size_t uiOffset,
                                std::string* psError) {
    if (sText.size() > MAX_TEXT_LEN)
        return bNotWritable(psError, uiOffset,
                            sPrintf("a text of %zu characters (a document value holds at most %u)",
                                    sText.size(), MAX_TEXT_LEN));
    for (std::size_t i = 0; i < sText.size(); ++i) {
        const BYTE b = static_cast<BYTE>(sText[i]);
        switch (b) {
            case '&':
                *psOut += "&amp;";
                break;
            case '<':
                *psOut += "&lt;";
                break;
            case '>':
                *psOut += "&gt;";
                break;
            case '"':
                *psOut += "&quot;";
                break;
            case '\t':
                *psOut += "&#9;";
                break;
            case '\n':
                *psOut += "&#10;";
                break;
            case '\r':
                *psOut += "&#13;";
                break;
            default:
                if (b < 0x20)
                    return bNotWritable(psError, uiOffset + i,
                                        sPrintf("a text holds the byte 0x%02x, which no XML document can carry", b));
                if (b >= 0x7F && b <= 0x9F) {
                    *psOut += sPrintf("&#%u;", static_cast<UINT>(b));
                } else {
                    *psOut += static_cast<char>(b);
                }
        }
    }
    return true;
}

bool bAppendAttribute(std::string* psOut, const char* pcAttr, const std::string& sText,
                      std::size_t uiOffset, std::string* psError) {
    *psOut += sPrintf(" %s=\"", pcAttr);
    if (!bAppendLatin1AttributeText(psOut, sText, uiOffset, psError)) return false;
    *psOut += '"';
    return true;
}

// The value of a typed element as the generator reads it back.
bool bAppendTypedValue(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    *psOut += sPrintf(" class=\"%s\"", pcClassName(td.bValueTag));
    if (td.bValueTag == STRING_TAG) return bAppendAttribute(psOut, "value", td.sText, td.uiTextOffset, psError);
    // Booleans are 0 or 1; integers in decimal, which cannot be read as octal.
    *psOut += sPrintf(" value=\"%u\"", td.uiValue);
    return true;
}

// A special record: the element of that name with its value.
bool bAppendSpecial(std::string* psOut, const char* pcElement, const DECODED_RECORD& td,
                    std::string* psError) {
    *psOut += sPrintf("    <%s", pcElement);
    switch (td.bTag) {
        case MAC_ADDR_TAG:
            *psOut += " value=\"" + sMacText(td.aucMac) + "\"";
            break;
        case REBOOT_TAG:
            *psOut += sPrintf(" value=\"%u\"", td.uiValue);
            break;
        default:
            if (!bAppendAttribute(psOut, "value", td.sText, td.uiTextOffset, psError)) return false;
    }
    *psOut += "/>\n";
    return true;
}

// A symbolic item: the generator joins identifier, "=" and value, so any
// "=" of the text may serve as the split. The first one is taken unless
// identifier or value would then be longer than a document value may be.
bool bAppendSymbolicItem(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    const std::string sJoined = td.sName + "=" + td.sText;
    std::size_t uiEquals = sJoined.find('=');
    while (uiEquals != std::string::npos &&
           (uiEquals > MAX_TEXT_LEN || sJoined.size() - uiEquals - 1 > MAX_TEXT_LEN))
        uiEquals = sJoined.find('=', uiEquals + 1);
    if (uiEquals == std::string::npos)
        return bNotWritable(psError, td.uiNameOffset,
                            sPrintf("no '=' splits the symbolic item's text of %zu characters into "
                                    "an identifier and a value of at most %u characters each",
                                    sJoined.size(), MAX_TEXT_LEN));
    *psOut += sPrintf("    <%s class=\"symb_item\"", SYMB_ITEM_ELEMENT);
    if (!bAppendAttribute(psOut, "ID", sJoined.substr(0, uiEquals), td.uiNameOffset, psError) ||
        !bAppendAttribute(psOut, "value", sJoined.substr(uiEquals + 1), td.uiNameOffset + uiEquals + 1,
                          psError))
        return false;
    *psOut += "/>\n";
    return true;
}

bool bAppendParameter(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    std::string sName;
    if (!bElementName(td, &sName, psError)) return false;
    if (td.bValueTag != ARRAY_TAG) {
        *psOut += "    <" + sName;
        if (!bAppendTypedValue(psOut, td, psError)) return false;
        *psOut += "/>\n";
        return true;
    }
    *psOut += "    <" + sName + " class=\"array\"";
    if (td.vElements.empty()) {
        *psOut += "/>\n";
        return true;
    }
    *psOut += ">\n";
    for (const DECODED_RECORD& tdElem : td.vElements) {
        *psOut += "      <ARRAYELEMENT";
        if (!bAppendTypedValue(psOut, tdElem, psError)) return false;
        *psOut += "/>\n";
    }
    *psOut += "    </" + sName + ">\n";
    return true;
}

bool bAppendRecord(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    switch (td.bTag) {
        case VERSION_TAG:
            return bAppendSpecial(psOut, "VERSION", td, psError);
        case MAC_ADDR_TAG:
            return bAppendSpecial(psOut, "MAC_ADDRESS", td, psError);
        case ACT_CODE_TAG:
            return bAppendSpecial(psOut, "ACTIVATION_CODE", td, psError);
        case PROF_NAME_TAG:
            return bAppendSpecial(psOut, "PROFILE_NAME", td, psError);
        case REBOOT_TAG:
            return bAppendSpecial(psOut, "REBOOT", td, psError);
        case SYMB_ITEM_TAG:
            return bAppendSymbolicItem(psOut, td, psError);
        default:
            return bAppendParameter(psOut, td, psError);
    }
}

}  // namespace

std::string sDocumentHead(const char* pcKeyCheck) {
    const std::string sKeyComment =
        pcKeyCheck != nullptr ? std::string("<!-- Decrypted under the profile key with the key check value ") +
                                    pcKeyCheck + ". -->\n"
                              : "";
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<!-- Made from a binary profile by velmora_profile_dump. It names no schema: "
           "convert it with velmora_profile_gen -novalidation. -->\n" +
           sKeyComment +
           "<ProviderFrame>\n"
           "  <Provider>\n";
}

std::string sDocumentTail() {
    return "  </Provider>\n"
           "</ProviderFrame>\n";
}

int iFormatDocumentRecord(const DECODED_RECORD& td, std::string* psDocument, std::string* psError) {
    try {
        if (!bAppendRecord(psDocument, td, psError)) return -1;
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the profile document";
        return -1;
    }
    return 0;
}

int iFormatProfileDocument(const std::vector<DECODED_RECORD>& vRecords, std::string* psDocument,
                           std::string* psError) {
    try {
        std::string sDocument = sDocumentHead();
        for (const DECODED_RECORD& td : vRecords)
            if (iFormatDocumentRecord(td, &sDocument, psError) != 0) return -1;
        sDocument += sDocumentTail();
        *psDocument = std::move(sDocument);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the profile document";
        return -1;
    }
    return 0;
}

