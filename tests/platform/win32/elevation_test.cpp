// What an elevated run refuses, against the real Windows API (under Wine in the build): a log
// that is a link or a second name of another file; a db folder reached through a user's link
// or with a folder missing on the way, in every run whose token is elevated, while Wine's host
// links stay usable; the permissions a moved database takes from its folder.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "elevation.h"
#include "log.h"
#include "platform/platform.h"
#include "scratch.h"
#include "win32util.h"

namespace {

std::string reason(DWORD code) {
    char text[512];
    systemErrorText(code, text, sizeof text);
    return text;
}

std::wstring widen(const std::string& text) {
    wchar_t wide[MAX_PATH];
    return MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, MAX_PATH) > 0 ? wide : L"";
}

// ---- Pure decisions -------------------------------------------------------------------------

TEST(ElevationLogDecision, OnlyAPlainFileOfOneNameIsWritten) {
    struct Case {
        bool isLink;
        DWORD links;
        bool written;
    } cases[] = {
        {false, 1, true},   // the plain file the name names
        {false, 2, false},  // a hard link: the other name is anybody's choice
        {false, 7, false},  // many names
        {true, 1, false},   // a link, or a name that opens another file
        {true, 2, false},   // both
        {false, 0, false},  // a file being removed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "link " << c.isLink << ", " << c.links << " names");
        EXPECT_EQ(logMayBeWritten(c.isLink, c.links), c.written);
    }
}

TEST(ElevationFolderDecision, AUsersLinkIsRefusedAndWinesHostLinksAreUsed) {
    constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY;
    constexpr DWORD unlisted = INVALID_FILE_ATTRIBUTES;
    const DWORD junction = IO_REPARSE_TAG_MOUNT_POINT;
    const DWORD symlink = IO_REPARSE_TAG_SYMLINK;
    const DWORD cloud = IO_REPARSE_TAG_CLOUD_1;
    const OwnerKind user = OwnerKind::Other;
    struct Case {
        const char* what;
        // handle's attributes and tag, name's attributes, leads elsewhere, target on a drive,
        // under Wine, owner
        FolderOnTheWay seen;
        bool hostLink;
        bool refused;
    } cases[] = {
        // Windows: the handle is the link's own.
        {"a user's junction", {reparse, junction, reparse, false, true, false, user}, false, true},
        {"a user's folder symbolic link",
         {reparse, symlink, reparse, false, true, false, user},
         false,
         true},
        {"the system's junction",
         {reparse, junction, reparse, false, true, false, OwnerKind::System},
         false,
         false},
        {"TrustedInstaller's junction",
         {reparse, junction, reparse, false, true, false, OwnerKind::TrustedInstaller},
         false,
         false},
        {"the administrators' mount point",
         {reparse, junction, reparse, false, true, false, OwnerKind::Administrators},
         false,
         false},
        {"a user's plain folder", {folder, 0, folder, false, true, false, user}, false, false},
        {"a user's cloud-synced folder",
         {reparse, cloud, reparse, false, true, false, user},
         false,
         false},
        {"a tag without the attribute",
         {folder, junction, folder, false, true, false, user},
         false,
         false},
        {"a user's folder that leads elsewhere",
         {folder, 0, folder, true, true, false, user},
         false,
         true},
        {"the administrators' folder that leads elsewhere",
         {folder, 0, folder, true, true, false, OwnerKind::Administrators},
         false,
         false},
        // What Wine shows of a host link is never one outside Wine.
        {"a host link's look, not under Wine",
         {folder, 0, reparse, true, true, false, user},
         false,
         true},
        // Wine: the handle is the target's, and every file is the user's.
        {"a host link to a folder on a drive",
         {folder, 0, reparse, true, true, true, user},
         true,
         false},
        {"a host link outside every drive",
         {folder, 0, reparse, true, false, true, user},
         true,
         true},
        {"a folder that leads elsewhere but is listed as none",
         {folder, 0, folder, true, true, true, user},
         false,
         true},
        {"a name no longer listed", {folder, 0, unlisted, true, true, true, user}, false, true},
        {"a folder symbolic link of Windows' own",
         {reparse, symlink, reparse, false, true, true, user},
         false,
         true},
        {"a user's plain folder under Wine",
         {folder, 0, folder, false, true, true, user},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isWineHostLink(c.seen), c.hostLink);
        EXPECT_EQ(folderLinkRefused(c.seen), c.refused);
    }
}

TEST(ElevationOwners, TheSystemsOwnAccountsAndNobodyElse) {
    struct Case {
        const wchar_t* sid;
        OwnerKind kind;
    } cases[] = {
        {L"S-1-5-18", OwnerKind::System},
        {L"S-1-5-32-544", OwnerKind::Administrators},
        {L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
         OwnerKind::TrustedInstaller},
        {L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478465", OwnerKind::Other},
        {L"S-1-5-32-545", OwnerKind::Other},  // Users
        {L"S-1-1-0", OwnerKind::Other},       // Everyone
        {L"S-1-5-21-1004336348-1177238915-682003330-1001", OwnerKind::Other},
    };
    for (const Case& c : cases) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(c.sid, &sid));
        EXPECT_EQ(ownerKindOf(sid), c.kind) << std::string(c.sid, c.sid + std::wcslen(c.sid));
        LocalFree(sid);
    }
    EXPECT_EQ(ownerKindOf(nullptr), OwnerKind::Other);
}

// ---- Against the system ---------------------------------------------------------------------

class ElevationScratch : public ScratchFolderTest {
protected:
    void TearDown() override {
        releaseDatabaseFolders();
        if (!outside.empty()) {
            removeTree(outside);
        }
        ScratchFolderTest::TearDown();
    }
    Failure failure;
    std::string outside;  // a scratch folder of the test's outside its own, when it made one
};

// The working folder is the scratch folder's "work", TMP its "temp".
class ElevationLog : public ElevationScratch {
protected:
    void SetUp() override {
        ElevationScratch::SetUp();
        ASSERT_TRUE(CreateDirectoryA(at("work").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(at("temp").c_str(), nullptr));
        ASSERT_NE(GetCurrentDirectoryA(sizeof savedDirectory, savedDirectory), 0u);
        ASSERT_TRUE(SetCurrentDirectoryA(at("work").c_str()));
        DWORD length = GetEnvironmentVariableA("TMP", savedTmp, sizeof savedTmp);
        hadTmp = length > 0 && length < sizeof savedTmp;
        ASSERT_TRUE(SetEnvironmentVariableA("TMP", (at("temp") + "\\").c_str()));
    }
    void TearDown() override {
        SetCurrentDirectoryA(savedDirectory);
        SetEnvironmentVariableA("TMP", hadTmp ? savedTmp : nullptr);
        ElevationScratch::TearDown();
    }
    bool writeLog(const std::string& report) {
        return platformWriteLog(report.data(), report.size(), failure);
    }
    char savedDirectory[MAX_PATH];
    char savedTmp[MAX_PATH];
    bool hadTmp = false;
};

TEST_F(ElevationLog, ALogThatIsALinkOrASecondNameIsNotWrittenThrough) {
    write("victim.txt", "victim\n");
    // A hard link: under Wine a host hard link, whose link count is 2.
    ASSERT_TRUE(
        CreateHardLinkA(at("work\\rosterupdate.log").c_str(), at("victim.txt").c_str(), nullptr));
    ASSERT_TRUE(writeLog("a run\n"));
    EXPECT_EQ(read("victim.txt"), "victim\n");
    EXPECT_EQ(read("temp\\rosterupdate.log"), "a run\n");

    // Refused in the temporary folder too: written nowhere, and the cause says why.
    ASSERT_TRUE(DeleteFileA(at("temp\\rosterupdate.log").c_str()));
    ASSERT_TRUE(
        CreateHardLinkA(at("temp\\rosterupdate.log").c_str(), at("victim.txt").c_str(), nullptr));
    EXPECT_FALSE(writeLog("another run\n"));
    EXPECT_EQ(failure.kind, FailureKind::AccessDenied);
    EXPECT_EQ(std::string(failure.text), "unable to use the log '" + at("temp") +
                                             "\\rosterupdate.log': it is a link, or a file with "
                                             "another name");
    EXPECT_EQ(read("victim.txt"), "victim\n");

    // A symbolic link, to a file and to a file not there yet: never written through, nor made.
    ASSERT_TRUE(DeleteFileA(at("temp\\rosterupdate.log").c_str()));
    ASSERT_TRUE(DeleteFileA(at("work\\rosterupdate.log").c_str()));
    if (!makeLink(at("work\\rosterupdate.log"), at("victim.txt"), false)) {
        GTEST_SKIP() << "this system makes no symbolic links";
    }
    ASSERT_TRUE(writeLog("fourth run\n"));
    EXPECT_EQ(read("victim.txt"), "victim\n");
    EXPECT_EQ(read("temp\\rosterupdate.log"), "fourth run\n");
    ASSERT_TRUE(DeleteFileA(at("temp\\rosterupdate.log").c_str()));
    write("made.txt", "");
    ASSERT_TRUE(makeLink(at("temp\\rosterupdate.log"), at("made.txt"), false));
    ASSERT_TRUE(DeleteFileA(at("made.txt").c_str()));  // the link now leads to nothing
    EXPECT_FALSE(writeLog("fifth run\n"));
    EXPECT_EQ(read("made.txt"), "<missing>");
    EXPECT_EQ(read("victim.txt"), "victim\n");

    // The folder itself may be reached through a link: the log in it is a plain file.
    ASSERT_TRUE(CreateDirectoryA(at("elsewhere").c_str(), nullptr));
    write("elsewhere\\rosterupdate.log", "elsewhere\n");
    ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
    ASSERT_TRUE(makeLink(at("linked"), at("elsewhere"), true));
    ASSERT_TRUE(SetCurrentDirectoryA(at("linked").c_str()));
    ASSERT_TRUE(writeLog("sixth run\n"));
    EXPECT_EQ(read("elsewhere\\rosterupdate.log"), "elsewhere\nsixth run\n");
}

TEST_F(ElevationLog, APlainLogIsAppendedToAndANewOneMade) {
    ASSERT_TRUE(writeLog("first run\n"));
    ASSERT_TRUE(writeLog("second run\n"));
    EXPECT_EQ(read("work\\rosterupdate.log"), "first run\nsecond run\n");
    EXPECT_EQ(read("temp\\rosterupdate.log"), "<missing>");
}

TEST_F(ElevationScratch, TheFoldersOnTheWayAreHeldAndAMissingOneIsRefused) {
    ASSERT_TRUE(CreateDirectoryA(at("Games").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("Games\\Vintrel").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("Games\\Vintrel\\db").c_str(), nullptr));
    const std::string db = at("Games\\Vintrel\\db\\");
    ASSERT_TRUE(holdDatabaseFolders(db.c_str(), failure)) << failure.text;
    // Held: none of the folders on the way can be renamed away (and a link put in its place).
    EXPECT_FALSE(MoveFileA(at("Games\\Vintrel").c_str(), at("moved").c_str()));
    EXPECT_FALSE(MoveFileA(at("Games\\Vintrel\\db").c_str(), at("moved").c_str()));
    EXPECT_FALSE(MoveFileA(at("Games").c_str(), at("moved").c_str()));
    // Files in the db folder are the run's own to rename.
    write("Games\\Vintrel\\db\\vntq7000.dbf", "db");
    EXPECT_TRUE(MoveFileA(at("Games\\Vintrel\\db\\vntq7000.dbf").c_str(),
                          at("Games\\Vintrel\\db\\_vntq7000.dbf").c_str()));
    releaseDatabaseFolders();
    ASSERT_TRUE(MoveFileA(at("Games\\Vintrel").c_str(), at("moved").c_str()));

    // A folder that is not there: whoever may make it could make it a link after the walk.
    EXPECT_FALSE(holdDatabaseFolders(db.c_str(), failure));
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    EXPECT_EQ(std::string(failure.text),
              "unable to hold the folder '" + at("Games\\Vintrel") +
                  "' for the elevated run: " + reason(ERROR_FILE_NOT_FOUND));
    // Nothing is held after a refusal.
    EXPECT_TRUE(MoveFileA(at("Games").c_str(), at("Games2").c_str()));
}

// A link of the user's on the way is refused. Wine makes no link of Windows' own (it reports
// success and makes nothing), so this runs on Windows, with the right to make links.
TEST_F(ElevationScratch, AUsersLinkOnTheWayIsRefused) {
    if (underWine()) {
        GTEST_SKIP() << "Wine makes no links of Windows' own; its host links are used";
    }
    ASSERT_TRUE(CreateDirectoryA(at("Games").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("moved").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("moved\\db").c_str(), nullptr));
    if (!makeLink(at("Games\\Vintrel"), at("moved"), true)) {
        GTEST_SKIP() << "this system makes no symbolic links";
    }
    EXPECT_FALSE(holdDatabaseFolders(at("Games\\Vintrel\\db").c_str(), failure));
    EXPECT_EQ(failure.kind, FailureKind::AccessDenied);
    EXPECT_EQ(std::string(failure.text),
              "unable to use the folder '" + at("Games\\Vintrel") +
                  "' with administrator rights: it is a link that neither the system nor the "
                  "administrators made");
    // Nothing is held after a refusal.
    EXPECT_TRUE(MoveFileA(at("Games").c_str(), at("Games2").c_str()));
}

// Under Wine a prefix's folders are reached through host links (C:\users\NAME\Documents, a game
// library on another disk): each is used, and what it leads to is held. One that leads nowhere
// is a missing folder.
TEST_F(ElevationScratch, WinesHostLinksOnTheWayAreUsedAndWhatTheyLeadToIsHeld) {
    if (!underWine()) {
        GTEST_SKIP() << "host links are Wine's";
    }
    // A folder outside the prefix, reached through drive Z: as a home folder is.
    std::string why;
    outside = makeScratchFolder("outside", "Z:\\tmp", why);
    ASSERT_FALSE(outside.empty()) << why;
    ASSERT_TRUE(CreateDirectoryA(at("library").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("library\\Vintrel").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("library\\Vintrel\\db").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("Games").c_str(), nullptr));
    ASSERT_TRUE(makeLink(at("Games\\onC"), at("library"), true));
    ASSERT_TRUE(makeLink(at("Games\\hop"), at("Games\\onC"), true));
    ASSERT_TRUE(makeLink(at("Games\\dbLinked"), at("library\\Vintrel"), true));
    ASSERT_TRUE(CreateDirectoryA(at("Games\\dbLinked2").c_str(), nullptr));
    ASSERT_TRUE(makeLink(at("Games\\dbLinked2\\db"), at("library\\Vintrel\\db"), true));
    ASSERT_TRUE(CreateDirectoryA((outside + "\\Vintrel").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((outside + "\\Vintrel\\db").c_str(), nullptr));
    ASSERT_TRUE(makeLink(at("Documents"), outside, true));
    struct Case {
        const char* what;
        std::string db;
        std::string target;  // a folder on the way, as the link leads to it
    };
    const Case cases[] = {
        {"a link to a folder on C:", "Games\\onC\\Vintrel\\db", at("library")},
        {"a link to a link", "Games\\hop\\Vintrel\\db", at("library")},
        {"the game's folder a link", "Games\\dbLinked\\db", at("library\\Vintrel")},
        {"the db folder a link", "Games\\dbLinked2\\db", at("library\\Vintrel\\db")},
        {"a link to a folder through Z:, as Documents is", "Documents\\Vintrel\\db", outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failure = Failure{};
        EXPECT_TRUE(holdDatabaseFolders(at(c.db).c_str(), failure)) << failure.text;
        EXPECT_FALSE(MoveFileA(c.target.c_str(), at("moved").c_str())) << "held";
        releaseDatabaseFolders();
    }
    // A link to a folder that is not there is a folder missing on the way.
    ASSERT_TRUE(CreateDirectoryA(at("gone").c_str(), nullptr));
    ASSERT_TRUE(makeLink(at("Games\\nowhere"), at("gone"), true));
    ASSERT_TRUE(RemoveDirectoryA(at("gone").c_str()));
    EXPECT_FALSE(holdDatabaseFolders(at("Games\\nowhere\\db").c_str(), failure));
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
}

// Every run whose token is elevated checks, however it was started: this test program, which
// no run of the update started, is elevated under Wine (as every process there is) or when
// started with "Run as administrator".
TEST_F(ElevationScratch, EveryElevatedRunHoldsItsFoldersAndRefusesAMissingOne) {
    const bool elevated = processIsElevated();
    ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
    int status = 12345;
    EXPECT_EQ(platformElevateIfNeeded(at("db").c_str(), status, failure),
              PlatformElevation::NotNeeded);
    EXPECT_EQ(MoveFileA(at("db").c_str(), at("moved").c_str()) == 0, elevated)
        << "held in an elevated run only";
    releaseDatabaseFolders();
    MoveFileA(at("moved").c_str(), at("db").c_str());

    failure = Failure{};
    EXPECT_EQ(platformElevateIfNeeded(at("missing\\db").c_str(), status, failure),
              elevated ? PlatformElevation::Declined : PlatformElevation::NotNeeded);
    if (elevated) {
        EXPECT_EQ(std::string(failure.text),
                  "unable to hold the folder '" + at("missing") +
                      "' for the elevated run: " + reason(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(status, 12345);
    // Nothing is held after a refusal.
    EXPECT_TRUE(MoveFileA(at("db").c_str(), at("moved").c_str()));
}

// Sets `path`'s DACL to one grant of GENERIC_ALL to `sid` with `inheritance`, protected from
// what its folder hands down. The system's error.
DWORD grantOnly(const std::string& path, PSID sid, DWORD inheritance) {
    EXPLICIT_ACCESSW grant = {};
    grant.grfAccessPermissions = GENERIC_ALL;
    grant.grfAccessMode = SET_ACCESS;
    grant.grfInheritance = inheritance;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    DWORD error = SetEntriesInAclW(1, &grant, nullptr, &acl);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::wstring wide = widen(path);
    error = SetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    return error;
}

// Whether the folder's DACL is the one grant grantOnly gave it: Wine answers success and keeps
// its own default.
bool keepsPermissions(const std::string& path) {
    std::wstring wide = widen(path);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool kept = dacl != nullptr && dacl->AceCount == 1;
    LocalFree(descriptor);
    return kept;
}

TEST_F(ElevationScratch, AMovedFileTakesItsNewFoldersPermissions) {
    ASSERT_TRUE(CreateDirectoryA(at("download").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
    write("download\\vntq7000.dbf", "update");
    PSID everyone = nullptr;
    PSID administrators = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &everyone));
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
    // The download open to everyone, as a download folder's permissions may be; the db folder
    // hands administrators alone down to its files.
    DWORD set = grantOnly(at("download\\vntq7000.dbf"), everyone, NO_INHERITANCE);
    if (set == ERROR_SUCCESS) {
        set = grantOnly(at("db"), administrators, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    }
    if (set != ERROR_SUCCESS || !keepsPermissions(at("db"))) {
        LocalFree(everyone);
        LocalFree(administrators);
        GTEST_SKIP() << "this file system keeps no permissions (Wine keeps none it is given)";
    }
    ASSERT_TRUE(renameByPath(at("download\\vntq7000.dbf"), at("db\\vntq7000.dbf"), failure));
    EXPECT_EQ(read("db\\vntq7000.dbf"), "update");
    std::wstring installed = widen(at("db\\vntq7000.dbf"));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(&installed[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_EQ(control & SE_DACL_PROTECTED, 0) << "inherits from its folder";
    ASSERT_NE(dacl, nullptr);
    // Exactly what the folder hands down: administrators, inherited; the download's grant gone.
    ASSERT_EQ(dacl->AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const ACE_HEADER* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_NE(header->AceFlags & INHERITED_ACE, 0);
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, administrators));
    LocalFree(descriptor);
    LocalFree(everyone);
    LocalFree(administrators);
}

TEST(ElevationMappedDrive, ALocalPathStaysAsItIs) {
    wchar_t out[MAX_PATH];
    EXPECT_FALSE(universalPathOf(L"C:\\Games\\Vintrel", out, MAX_PATH));
    EXPECT_FALSE(universalPathOf(L"\\\\server\\share\\x", out, MAX_PATH));
    EXPECT_FALSE(universalPathOf(L"vntq7000.dbf", out, MAX_PATH));
}

}  // namespace
