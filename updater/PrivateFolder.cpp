/*
 * Creates a folder whose access list grants full access to the process's user, SYSTEM and
 * Administrators. The SIDs are read first, then an ACL sized exactly for them is built, then it is
 * wrapped in a protected descriptor and handed to `createDirectory`.
 */
#include "PrivateFolder.h"

#include "Win32Support.h"

#include <windows.h>

#include <vector>

namespace {

// The user of the process's token, as a buffer that holds its TOKEN_USER record.
std::vector<BYTE> tokenUser(const std::wstring& path)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        raise("read the account of the process for", path);
    const Handle owned(token);
    DWORD size = 0;
    // This call only asks for the needed size, so its failure is expected; a size of zero is
    // caught below.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
        raise("read the account of the process for", path);
    return user;
}

std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type, const std::wstring& path)
{
    // `SECURITY_MAX_SID_SIZE` fits any SID; the buffer keeps that length, and the real length
    // comes from `GetLengthSid` later.
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        raise("name the accounts for", path);
    return sid;
}

}  // namespace

void createPrivateFolder(const std::wstring& path, CreateDirectoryCall createDirectory)
{
    std::vector<BYTE> user = tokenUser(path);
    std::vector<BYTE> system = wellKnownSid(WinLocalSystemSid, path);
    std::vector<BYTE> administrators = wellKnownSid(WinBuiltinAdministratorsSid, path);
    // The SID points into `user`, so `user` must outlive `sids`.
    std::vector<PSID> sids{reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid};
    for (std::vector<BYTE>* sid : {&system, &administrators})
        if (!EqualSid(sids.front(), sid->data()))  // under the service the account is SYSTEM
            sids.push_back(sid->data());

    DWORD aclSize = sizeof(ACL);
    for (PSID sid : sids)
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    // Rounds the byte count up to whole DWORDs; for example, 70 bytes become 18 DWORDs, or 72
    // bytes.
    std::vector<DWORD> aclBuffer((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));  // DWORD-aligned
    const PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION))
        raise("make the access list of", path);
    for (PSID sid : sids)
        if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid))
            raise("make the access list of", path);

    SECURITY_DESCRIPTOR descriptor;
    // Protecting the DACL blocks inheritance from the parent folder.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        raise("make the access list of", path);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    if (!createDirectory(path.c_str(), &attributes))
        raise("create the folder", path);
}
