// The administrator test against the token's own membership of the Administrators group.
#include "core/platform/admin.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

bool token_is_administrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, admins, &member))
        member = FALSE;
    FreeSid(admins);
    return member != FALSE;
}

TEST(WindowsAdmin, AgreesWithTheTokenMembership) {
    const bool expected = token_is_administrator();
    EXPECT_EQ(is_admin(), expected);
    EXPECT_EQ(is_admin(), expected); // asked again, same answer
}

} // namespace
} // namespace corvane
