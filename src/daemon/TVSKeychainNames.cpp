// TVSKeychain's name table of keychain item attribute tags and its temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "daemon/TVSKeychain.h"

namespace telvo {

namespace {
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
           uint32_t(uint8_t(code[3]));
}

struct AttrName {
    uint32_t tag;
    const char* name;
};

// Every attribute tag a keychain item may carry.
constexpr AttrName kAttrNames[] = {
    {fourCharCode("cdat"), "kSecCreationDateItemAttr"},
    {fourCharCode("mdat"), "kSecModDateItemAttr"},
    {fourCharCode("desc"), "kSecDescriptionItemAttr"},
    {fourCharCode("icmt"), "kSecCommentItemAttr"},
    {fourCharCode("crtr"), "kSecCreatorItemAttr"},
    {fourCharCode("type"), "kSecTypeItemAttr"},
    {fourCharCode("scrp"), "kSecScriptCodeItemAttr"},
    {fourCharCode("labl"), "kSecLabelItemAttr"},
    {fourCharCode("invi"), "kSecInvisibleItemAttr"},
    {fourCharCode("nega"), "kSecNegativeItemAttr"},
    {fourCharCode("cusi"), "kSecCustomIconItemAttr"},
    {fourCharCode("acct"), "kSecAccountItemAttr"},
    {fourCharCode("svce"), "kSecServiceItemAttr"},
    {fourCharCode("gena"), "kSecGenericItemAttr"},
    {fourCharCode("sdmn"), "kSecSecurityDomainItemAttr"},
    {fourCharCode("srvr"), "kSecServerItemAttr"},
    {fourCharCode("atyp"), "kSecAuthenticationTypeItemAttr"},
    {fourCharCode("port"), "kSecPortItemAttr"},
    {fourCharCode("path"), "kSecPathItemAttr"},
    {fourCharCode("vlme"), "kSecVolumeItemAttr"},
    {fourCharCode("addr"), "kSecAddressItemAttr"},
    {fourCharCode("ssig"), "kSecSignatureItemAttr"},
    {fourCharCode("ptcl"), "kSecProtocolItemAttr"},
    {fourCharCode("ctyp"), "kSecCertificateType"},
    {fourCharCode("cenc"), "kSecCertificateEncoding"},
    {fourCharCode("crtp"), "kSecCrlType"},
    {fourCharCode("crnc"), "kSecCrlEncoding"},
    {fourCharCode("alis"), "kSecAlias"},
};
static_assert(std::size(kAttrNames) == 28);
}  // namespace

std::string TVSKeychain::stringForSecKeychainAttrType(uint32_t tag) {
    for (const auto& entry : kAttrNames)
        if (entry.tag == tag) return entry.name;
    return "Unknown";
}

std::string TVSKeychain::applicationTemporaryDirectory() {
    // The process's temporary folder is a host path, outside the file-system root.
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp && *tmp == '/' ? tmp : "/tmp";
    std::filesystem::path dir = base / "TelvoServer2";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Only a real folder of this user's: in a shared /tmp another user could have put a link
    // or a folder of theirs there first.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::string();
    return dir.string();
}

}  // namespace telvo
