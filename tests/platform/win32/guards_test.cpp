// The checks the update makes before it touches a database, against the real Windows API (under
// Wine in the build): file identity, links, and the folder lock between two runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guards.h"
#include "platform/platform.h"
#include "scratch.h"

namespace {

// ---- Pure decisions -------------------------------------------------------------------------

TEST(GuardLinkDecision, OnlyNameSurrogatesAndNamesThatLeadElsewhereAreLinks) {
    const wchar_t* expected = L"C:\\Games\\Vintrel\\db\\vntq7000.dbf";
    constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    constexpr DWORD plain = FILE_ATTRIBUTE_ARCHIVE;
    struct Case {
        const char* what;
        DWORD attributes;
        DWORD tag;
        const wchar_t* finalPath;
        bool link;
    } cases[] = {
        {"a plain file", plain, 0, expected, false},
        {"the name in another case", plain, 0, L"c:\\GAMES\\vintrel\\DB\\VNTQ7000.DBF", false},
        {"a symbolic link", reparse, static_cast<DWORD>(IO_REPARSE_TAG_SYMLINK), expected, true},
        {"a junction", reparse, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT), expected, true},
        {"a cloud placeholder", reparse, static_cast<DWORD>(IO_REPARSE_TAG_CLOUD), expected, false},
        {"a cloud placeholder of another provider", reparse,
         static_cast<DWORD>(IO_REPARSE_TAG_CLOUD_6), expected, false},
        {"a deduplicated file", reparse, static_cast<DWORD>(IO_REPARSE_TAG_DEDUP), expected, false},
        // The tag means nothing without the attribute.
        {"a tag without the attribute", plain, static_cast<DWORD>(IO_REPARSE_TAG_SYMLINK), expected,
         false},
        // What a host symlink looks like under Wine: no tag, but the target's final path.
        {"another name in the folder", plain, 0, L"C:\\Games\\Vintrel\\db\\vntq7000.bak", true},
        {"a longer name in the folder", plain, 0, L"C:\\Games\\Vintrel\\db\\vntq7000.dbf2", true},
        {"the name in another folder", plain, 0, L"D:\\elsewhere\\vntq7000.dbf", true},
        {"a cloud placeholder that leads elsewhere", reparse,
         static_cast<DWORD>(IO_REPARSE_TAG_CLOUD), L"D:\\elsewhere\\vntq7000.dbf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(linkDecision(c.attributes, c.tag, c.finalPath, expected), c.link);
    }
}

TEST(GuardFinalPath, LosesOnlyTheLongPathPrefix) {
    struct Case {
        const wchar_t* raw;
        const wchar_t* bare;
    } cases[] = {
        {L"\\\\?\\C:\\Games\\db\\vntq7000.dbf", L"C:\\Games\\db\\vntq7000.dbf"},
        {L"\\\\?\\C:\\", L"C:\\"},
        {L"\\\\?\\UNC\\server\\share\\db\\vntq7000.dbf", L"\\\\server\\share\\db\\vntq7000.dbf"},
        {L"C:\\Games", L"C:\\Games"},
    };
    for (const Case& c : cases) {
        wchar_t out[64];
        ASSERT_TRUE(withoutLongPathPrefix(c.raw, out, 64));
        EXPECT_EQ(std::wstring(out), c.bare);
    }
    wchar_t small[8];
    EXPECT_FALSE(withoutLongPathPrefix(L"\\\\?\\C:\\Games\\db", small, 8)) << "never cut";
}

// The lock file's own security, which Wine keeps no trace of (it makes only a host mode of it):
// owned by the user, whatever group an elevated run's new files go to, and a DACL of its own that
// nothing is inherited into, for the user, SYSTEM and Administrators, none of whom may run it.
TEST(GuardLockSecurity, OwnerSystemAndAdministratorsAlone) {
    unsigned char buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, buffer, &size));
    PSID user = buffer;  // any account will do; the run gives its own
    LockSecurity security;
    ASSERT_TRUE(makeLockSecurity(user, security));
    EXPECT_EQ(security.attributes.lpSecurityDescriptor, &security.descriptor);
    EXPECT_TRUE(IsValidSecurityDescriptor(&security.descriptor));

    PSID owner = nullptr;
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(&security.descriptor, &owner, &defaulted));
    EXPECT_TRUE(owner != nullptr && EqualSid(owner, user));
    EXPECT_FALSE(defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(&security.descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from the folder";

    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&security.descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr) << "a DACL, not none (which would let everyone in)";
    ASSERT_EQ(dacl->AceCount, 3);
    const WELL_KNOWN_SID_TYPE others[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        SCOPED_TRACE(i);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Header.AceFlags & INHERITED_ACE, 0);
        PSID sid = &allowed->SidStart;
        EXPECT_TRUE(i == 0 ? EqualSid(sid, user) != 0 : IsWellKnownSid(sid, others[i - 1]) != 0);
        const DWORD readWrite = FILE_READ_DATA | FILE_WRITE_DATA;
        EXPECT_EQ(allowed->Mask & readWrite, readWrite);
        EXPECT_EQ(allowed->Mask & FILE_EXECUTE, 0u);
    }
}

// Every call on a held folder takes one name in it: a separator, "", "." or ".." would reach
// another folder than the one held, and is refused before the system is asked, as the system
// refuses an invalid argument. So is a missing folder or name.
TEST(GuardNames, ANameThatIsNotOneComponentIsRefusedByEveryCall) {
    Failure opened;
    PlatformFolder* folder = platformOpenFolder("", opened);
    ASSERT_NE(folder, nullptr) << failureText(opened);
    bool flag = false;
    int count = 0;
    PlatformEntry entry;
    PlatformProcess writer;
    const std::vector<
        std::pair<const char*, std::function<bool(PlatformFolder*, const char*, Failure&)>>>
        calls = {
            {"look-up", [&](PlatformFolder* f, const char* n,
                            Failure& c) { return platformLookUp(f, n, entry, c); }},
            {"open",
             [](PlatformFolder* f, const char* n, Failure& c) {
                 std::FILE* stream = platformOpenStream(f, n, "rb", c);
                 if (stream != nullptr) {
                     std::fclose(stream);
                 }
                 return stream != nullptr;
             }},
            {"copy from", [](PlatformFolder* f, const char* n,
                             Failure& c) { return platformCopyFile(f, n, f, "x.dbf", false, c); }},
            {"copy to", [](PlatformFolder* f, const char* n,
                           Failure& c) { return platformCopyFile(f, "x.dbf", f, n, false, c); }},
            {"rename from", [](PlatformFolder* f, const char* n,
                               Failure& c) { return platformRenameFile(f, n, f, "x.dbf", c); }},
            {"rename to", [](PlatformFolder* f, const char* n,
                             Failure& c) { return platformRenameFile(f, "x.dbf", f, n, c); }},
            {"replace from", [](PlatformFolder* f, const char* n,
                                Failure& c) { return platformReplaceFile(f, n, "x.dbf", c); }},
            {"replace to", [](PlatformFolder* f, const char* n,
                              Failure& c) { return platformReplaceFile(f, "x.dbf", n, c); }},
            {"delete", [](PlatformFolder* f, const char* n,
                          Failure& c) { return platformDeleteFile(f, n, c); }},
            {"spellings", [&](PlatformFolder* f, const char* n,
                              Failure& c) { return platformCountSpellings(f, n, count, c); }},
            {"writer", [&](PlatformFolder* f, const char* n,
                           Failure& c) { return platformFindWriter(f, n, flag, writer, c); }},
            {"held", [&](PlatformFolder* f, const char* n,
                         Failure& c) { return platformCheckHeld(f, n, flag, c); }},
        };
    const char* names[] = {nullptr,
                           "",
                           ".",
                           "..",
                           "db\\vntq7000.dbf",
                           "db/vntq7000.dbf",
                           "\\vntq7000.dbf",
                           "C:\\vntq7000.dbf",
                           "..\\vntq7000.dbf"};
    for (const auto& [what, call] : calls) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(what) + " of " + (name != nullptr ? name : "(null)"));
            Failure failure;
            EXPECT_FALSE(call(folder, name, failure));
            EXPECT_EQ(failure.kind, FailureKind::Other);
            EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
        }
        SCOPED_TRACE(std::string(what) + " in no folder");
        Failure failure;
        EXPECT_FALSE(call(nullptr, "vntq7000.dbf", failure));
        EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    }
    platformCloseFolder(folder);
    Failure failure;
    EXPECT_FALSE(platformProbeFolder(nullptr, failure));
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    failure = Failure{};
    EXPECT_EQ(platformLockFolder(nullptr, 0, failure), nullptr);
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    failure = Failure{};
    EXPECT_EQ(platformOpenFolder(nullptr, failure), nullptr);
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
}

// ---- A scratch folder -----------------------------------------------------------------------

class GuardScratch : public ScratchFolderTest {};

// ---- Identity -------------------------------------------------------------------------------

std::wstring widen(const std::string& text) {
    wchar_t wide[MAX_PATH];
    return MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, MAX_PATH) > 0 ? wide : L"";
}

HANDLE openAny(const std::string& path) {
    return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

TEST_F(GuardScratch, IdentityIsTheFileNeverItsName) {
    write("installed.dbf", "player");
    write("twin.dbf", "player");
    ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
    ASSERT_TRUE(CreateHardLinkW(widen(at("linked.dbf")).c_str(), widen(at("installed.dbf")).c_str(),
                                nullptr));
    struct Case {
        std::string first;
        std::string second;
        bool same;
    } cases[] = {
        {at("installed.dbf"), at("INSTALLED.DBF"), true},
        {at("installed.dbf"), at("linked.dbf"), true},  // a hard link: two names, one file
        {at("installed.dbf"), at("twin.dbf"), false},   // the same bytes, another file
        {at("db"), at("db") + "\\", true},
        {at("db"), folder + "\\.\\DB", true},
        {at("db"), at("installed.dbf"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " and " + c.second);
        HANDLE first = openAny(c.first);
        HANDLE second = openAny(c.second);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        FileIdentity a;
        FileIdentity b;
        EXPECT_TRUE(fileIdentity(first, a));
        EXPECT_TRUE(fileIdentity(second, b));
        EXPECT_EQ(sameIdentity(a, b), c.same);
        // One file on two volumes would be two files.
        b.volume ^= 1;
        EXPECT_FALSE(sameIdentity(a, b));
        CloseHandle(first);
        CloseHandle(second);
    }
    FileIdentity none;
    EXPECT_FALSE(fileIdentity(INVALID_HANDLE_VALUE, none));
}

// ---- Links ----------------------------------------------------------------------------------

TEST_F(GuardScratch, JudgesANameALinkOnlyWhenItLeadsElsewhere) {
    write("installed.dbf", "player");
    ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("other").c_str(), nullptr));
    write("db\\inner.dbf", "player");
    write("other\\away.dbf", "player");
    ASSERT_TRUE(CreateHardLinkA(at("hard.dbf").c_str(), at("installed.dbf").c_str(), nullptr));

    const PlatformEntryKind plain = PlatformEntryKind::File;
    const PlatformEntryKind linked = PlatformEntryKind::Link;
    struct Case {
        std::string folder;
        const char* name;
        PlatformEntryKind kind;
    };
    std::vector<Case> cases = {
        {folder, "installed.dbf", plain},
        {folder, "INSTALLED.DBF", plain},
        {folder, "hard.dbf", plain},  // a hard link is a file of its own name
        {folder, "db", PlatformEntryKind::Folder},
        {folder, "missing.dbf", PlatformEntryKind::None},
        {folder + "\\.\\db\\..", "installed.dbf", plain},
    };
    bool linksMade = makeLink(at("same.dbf"), at("installed.dbf"), false) &&
                     makeLink(at("away.dbf"), at("other\\away.dbf"), false) &&
                     makeLink(at("dblink"), at("db"), true);
    if (linksMade) {
        cases.push_back({folder, "same.dbf", linked});  // another name in the same folder
        cases.push_back({folder, "away.dbf", linked});  // a file in another folder
        cases.push_back({folder, "dblink", linked});    // a folder link is a link by its name
        cases.push_back(
            {at("dblink"), "inner.dbf", plain});  // but the folder may be reached by one
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.name);
        HeldFolder held(c.folder);
        ASSERT_NE(held.folder, nullptr) << failureText(held.failure);
        Failure failure;
        PlatformEntry entry;
        EXPECT_TRUE(platformLookUp(held.folder, c.name, entry, failure)) << failureText(failure);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(failure.kind, FailureKind::None);
    }
    // A folder that is not there cannot be held.
    Failure missing;
    EXPECT_EQ(platformOpenFolder(at("missing").c_str(), missing), nullptr);
    EXPECT_EQ(missing.kind, FailureKind::NotFound);

    // The two tests it is made of, on a handle of the name itself: a plain file passes both,
    // and a link fails one of them (under Wine the final path, having no reparse point).
    HANDLE directory = openAny(folder);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    wchar_t folderFinal[1024];
    ASSERT_TRUE(finalPathOf(directory, folderFinal, 1024));
    CloseHandle(directory);
    std::vector<std::pair<std::string, bool>> names = {{"installed.dbf", false}};
    if (linksMade) {
        names.push_back({"same.dbf", true});
        names.push_back({"away.dbf", true});
    }
    for (const auto& [name, link] : names) {
        SCOPED_TRACE(name);
        HANDLE file = CreateFileA(
            at(name).c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        bool surrogate = true;
        bool matches = false;
        EXPECT_TRUE(isNameSurrogateLink(file, surrogate));
        EXPECT_TRUE(
            finalPathIs(file, (std::wstring(folderFinal) + L"\\" + widen(name)).c_str(), matches));
        EXPECT_EQ(surrogate || !matches, link);
        CloseHandle(file);
    }

    if (!linksMade) {
        GTEST_SKIP() << "this system makes no symbolic links";
    }
}

// ---- The folder lock ------------------------------------------------------------------------

// Another run of the update, as the helper program beside this one.
struct OtherRun {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // closing it lets the helper go
    HANDLE output = nullptr;  // its one line
};

// Starts the helper on `folder`, waiting up to `wait` milliseconds, and returns its line:
// "held", or "not taken: in use" and the like.
std::string startOtherRun(const std::string& folder, int wait, OtherRun& run) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring helper(self, length);
    helper = helper.substr(0, helper.find_last_of(L'\\') + 1) + L"holdlock.exe";

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    if (!CreatePipe(&childInput, &run.input, &inherit, 0) ||
        !CreatePipe(&run.output, &childOutput, &inherit, 0)) {
        return "<no pipes>";
    }
    SetHandleInformation(run.input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(run.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childOutput;
    std::wstring line = L"holdlock \"" + widen(folder) + L"\" " + std::to_wstring(wait);
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(helper.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    CloseHandle(childInput);
    CloseHandle(childOutput);
    if (!started) {
        return "<not started: " + std::to_string(GetLastError()) + ">";
    }
    CloseHandle(process.hThread);
    run.process = process.hProcess;
    std::string said;
    char c;
    DWORD got = 0;
    while (ReadFile(run.output, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        if (c != '\r') {
            said += c;
        }
    }
    return said;
}

// Lets the helper go (or finds it ended) and waits for its end.
void finishOtherRun(OtherRun& run) {
    if (run.input != nullptr) {
        CloseHandle(run.input);
    }
    if (run.process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(run.process, 20000), WAIT_OBJECT_0);
        CloseHandle(run.process);
    }
    if (run.output != nullptr) {
        CloseHandle(run.output);
    }
    run = OtherRun();
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

TEST_F(GuardScratch, LockKeepsASecondRunOutWhateverTheFoldersSpelling) {
    ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(at("other").c_str(), nullptr));
    std::string db = at("db");
    OtherRun run;
    ASSERT_EQ(startOtherRun(db, 0, run), "held");

    std::vector<std::string> spellings = {db, db + "\\", upper(db), folder + "\\.\\other\\..\\db"};
    bool linked = makeLink(at("dblink"), db, true);
    if (linked) {
        spellings.push_back(at("dblink"));
    }
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        Failure failure;
        PlatformFolderLock* lock = lockByPath(spelling, 0, failure);
        EXPECT_EQ(lock, nullptr);
        platformUnlockFolder(lock);
        EXPECT_EQ(failure.kind, FailureKind::InUse);
        EXPECT_EQ(std::string(failure.text), "unable to lock the folder '" + spelling +
                                                 "': another update of this game is running");
    }

    // It waits as long as it is told, and no longer.
    Failure failure;
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(lockByPath(db, 400, failure), nullptr);
    ULONGLONG waited = GetTickCount64() - start;
    EXPECT_EQ(failure.kind, FailureKind::InUse);
    EXPECT_GE(waited, 350u);
    EXPECT_LT(waited, 10000u);

    // Another folder is another lock.
    failure = Failure();
    PlatformFolderLock* other = lockByPath(at("other"), 0, failure);
    EXPECT_NE(other, nullptr) << failureText(failure);
    platformUnlockFolder(other);

    // Once the other run has let go and ended, the lock is there to take; and the lock file
    // is all it left in the folder, as it stays for good.
    finishOtherRun(run);
    failure = Failure();
    PlatformFolderLock* lock = lockByPath(db, 0, failure);
    EXPECT_NE(lock, nullptr) << failureText(failure);
    platformUnlockFolder(lock);
    EXPECT_EQ(folderEntries(db), std::vector<std::string>{platformLockFileName});
    EXPECT_EQ(readWholeFile(db + "\\" + platformLockFileName), "") << "never written";
    if (!linked) {
        GTEST_SKIP() << "this system makes no symbolic links; spellings checked without one";
    }
}

TEST_F(GuardScratch, LockIsHeldUntilLetGoThenTheNextRunHasIt) {
    Failure failure;
    PlatformFolderLock* lock = lockByPath(folder, 0, failure);
    ASSERT_NE(lock, nullptr) << failureText(failure);
    OtherRun run;
    EXPECT_EQ(startOtherRun(folder, 300, run), "not taken: in use");
    finishOtherRun(run);

    platformUnlockFolder(lock);
    EXPECT_EQ(startOtherRun(folder, 0, run), "held");
    finishOtherRun(run);
    platformUnlockFolder(nullptr);
}

TEST_F(GuardScratch, LockOfARunThatWasKilledIsNotLeftBehind) {
    // Killed while this run waits for it: the lock goes with its handle and the waiter has it.
    OtherRun run;
    ASSERT_EQ(startOtherRun(folder, 0, run), "held");
    Failure failure;
    PlatformFolderLock* lock = nullptr;
    std::thread waiter([&] {
        lock = lockByPath(folder, 20000, failure);
        platformUnlockFolder(lock);
    });
    Sleep(300);
    ASSERT_TRUE(TerminateProcess(run.process, 9));
    waiter.join();
    EXPECT_NE(lock, nullptr) << failureText(failure);
    finishOtherRun(run);

    // Killed with no one waiting: nothing of it is left for the next run.
    ASSERT_EQ(startOtherRun(folder, 0, run), "held");
    ASSERT_TRUE(TerminateProcess(run.process, 9));
    ASSERT_EQ(WaitForSingleObject(run.process, 20000), WAIT_OBJECT_0);
    failure = Failure();
    lock = lockByPath(folder, 0, failure);
    EXPECT_NE(lock, nullptr) << failureText(failure);
    platformUnlockFolder(lock);
    finishOtherRun(run);
}

// A link under the lock file's name (under Wine a host symlink, which a Windows program sees as
// the file it leads to) is neither opened through nor made anew behind, and never taken for
// another run's lock: a file of the player's it leads to stays as it was, one that is not there
// is not made.
TEST_F(GuardScratch, LockFileUnderALinkIsNotFollowedNorTakenForAnotherRun) {
    write("private.txt", "private");
    struct Case {
        const char* folder;  // one for each case: a host link is not removed from Windows
        std::string target;
    };
    const Case cases[] = {
        {"to-a-file", at("private.txt")},
        {"to-nothing", at("nowhere.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string db = at(c.folder);
        ASSERT_TRUE(CreateDirectoryA(db.c_str(), nullptr));
        const std::string lockFile = db + "\\" + platformLockFileName;
        // A link to nothing is one whose file went: made to a file that is there, which shows.
        const bool dangling = readWholeFile(c.target) == "<missing>";
        ASSERT_TRUE(!dangling || writeWholeFile(c.target, "gone"));
        if (!makeLink(lockFile, c.target, false)) {
            GTEST_SKIP() << "this system makes no symbolic links here";
        }
        ASSERT_TRUE(!dangling || DeleteFileA(c.target.c_str()));
        Failure failure;
        ULONGLONG start = GetTickCount64();
        PlatformFolderLock* lock = lockByPath(db, 2000, failure);
        EXPECT_LT(GetTickCount64() - start, 1000u) << "nothing to wait for";
        EXPECT_EQ(lock, nullptr);
        platformUnlockFolder(lock);
        EXPECT_NE(failure.kind, FailureKind::InUse) << failureText(failure);
        const std::string text = failure.text;
        EXPECT_EQ(text.rfind("unable to open the lock file '" + lockFile + "': ", 0), 0u) << text;
        EXPECT_NE(text.find("which is not followed"), std::string::npos) << text;
        EXPECT_EQ(read("private.txt"), "private");
        EXPECT_EQ(read("nowhere.txt"), "<missing>");
    }
}

TEST_F(GuardScratch, AFolderThatIsNotThereCannotBeHeldAndSaysSo) {
    Failure failure;
    std::string missing = at("missing");
    EXPECT_EQ(platformOpenFolder(missing.c_str(), failure), nullptr);
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    std::string text = failure.text;
    std::string what = "unable to open the folder '" + missing + "': ";
    EXPECT_EQ(text.compare(0, what.size(), what), 0) << text;
    EXPECT_GT(text.size(), what.size()) << "the system's reason follows";
}

}  // namespace
