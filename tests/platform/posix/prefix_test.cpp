// The prefix rule of the Linux layer and what it stands on: who may write a file by its mode and
// access list, the one answer to "is this group the user's own private group" over an account
// list the test writes, and the judgement of each part of a prefix for a player and for root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "owners.h"
#include "platform/platform.h"
#include "prefix.h"
#include "runlog/runlog.h"
#include "support/access_list.h"
#include "support/console.h"
#include "support/wine_prefix.h"

namespace {

using Lines = std::vector<std::string>;

// The accounts and groups of the tests, in the formats of /etc/passwd and /etc/group. The
// player (1000) has a private group; "dave" has a group of his name that "eve" has as her
// primary group; "frank"'s group of his name lists another member.
const char passwdList[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "player:x:1000:1000::/home/player:/bin/sh\n"
    "dave:x:1001:1001::/home/dave:/bin/sh\n"
    "eve:x:1002:1001::/home/eve:/bin/sh\n"
    "frank:x:1003:1003::/home/frank:/bin/sh\n"
    "gina:x:1004:1004::/home/gina:/bin/sh\n"
    "hank:x:1005:1005::/home/hank:/bin/sh\n";
// Gina's primary group 1004 bears the name "games", so her number matches but her name does not.
// Hank's group lists hank alone, which still counts as private. Eve's number 1002 has no group
// here and 2000 is in neither list; these are the unknown cases.
const char groupList[] =
    "root:x:0:\n"
    "player:x:1000:\n"
    "dave:x:1001:\n"
    "frank:x:1003:frank,player\n"
    "games:x:1004:\n"
    "hank:x:1005:hank\n"
    "staff:x:50:player,dave\n";

// Points the layer at the lists above while it lives.
class AccountLists {
public:
    // The checks are EXPECT, not ASSERT, because a fatal gtest assertion returns from the
    // function, which a constructor does not allow. A failed write is therefore reported and the
    // test runs on.
    AccountLists() {
        EXPECT_TRUE(writeTextFile(folder_.path() + "/passwd", passwdList));
        EXPECT_TRUE(writeTextFile(folder_.path() + "/group", groupList));
        setAccountFiles((folder_.path() + "/passwd").c_str(), (folder_.path() + "/group").c_str());
    }
    // The body runs before the members are destroyed, so the layer is turned away from the two
    // files before their folder goes.
    ~AccountLists() {
        setAccountFiles(nullptr, nullptr);
    }
    // A copy's destructor would end the redirection while the first object still lives.
    AccountLists(const AccountLists&) = delete;
    AccountLists& operator=(const AccountLists&) = delete;

private:
    // As a member it is built before the constructor's body, which already needs its path.
    TemporaryFolder folder_{"rosterupdate-accounts"};
};

// A group is private only if it bears the user's name, is no other account's primary group and
// lists no other member. Group 1001 is called "dave" like user 1001, yet it is refused because eve
// has it as her primary group; 1003 has the right name but lists player beside frank.
TEST(PrivateGroup, IsNamedLikeTheUserAndNoOneElsesGroup) {
    AccountLists lists;
    struct Case {
        const char* what;
        // The group comes before the user, as in the call below. Both are plain numbers, so
        // swapping them would still compile; the row with group 1000 and user 1001 is one that
        // tells them apart.
        gid_t group;
        uid_t user;
        bool isPrivate;
    } cases[] = {
        {"named like the user, no members", 1000, 1000, true},
        {"named like the user, listing only the user", 1005, 1005, true},
        {"another account's primary group", 1001, 1001, false},
        {"listing another member", 1003, 1003, false},
        {"named otherwise", 1004, 1004, false},
        {"a shared group the user is a member of", 50, 1000, false},
        {"another user's private group", 1000, 1001, false},
        {"a user the list does not know", 2000, 2000, false},
        {"a group the list does not know", 1002, 1002, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isPrivateGroup(c.group, c.user), c.isPrivate);
    }
}

// With an access list present, the group digit of the mode is no longer the owning group's right
// but the list's mask. That is why 0775 without a list reports the owning group, while 0775 with a
// list naming user 1001 reports only that user.
TEST(OtherWriters, ReadsTheModeAndTheAccessList) {
    // The status is filled in by hand, so no file is needed. Owner 1000 matters to the row that
    // names the owner again in the list: such an entry adds no other writer.
    struct stat status = {};
    status.st_mode = S_IFDIR | 0755;
    status.st_uid = 1000;
    status.st_gid = 1000;
    // The numbers mean something only when their flag is set. A 0 beside a false flag is just the
    // empty value, though 0 is also root's number.
    struct Written {
        bool everyone, owningGroup, namedUser;
        uid_t user;
        bool namedGroup;
        gid_t group;
        bool unreadable;
    };
    // Changes the mode in the shared status on each call and keeps the owner and group. An empty
    // string stands for a file without a list. The length is passed along because the bytes of a
    // list may be zero.
    auto read = [&](mode_t mode, const std::string& list) {
        status.st_mode = S_IFDIR | mode;
        OtherWriters w = otherWritersOf(status, reinterpret_cast<const unsigned char*>(list.data()),
                                        list.size());
        return Written{w.everyone,   w.owningGroup, w.namedUser, w.user,
                       w.namedGroup, w.group,       w.unreadable};
    };
    // The Linux format has a four-byte version and then entries of eight bytes, so 20 bytes are
    // the version and two whole entries. The cut falls between entries, and the list must still
    // count as unreadable.
    const std::string truncated = accessListGranting(0x02, 1001).substr(0, 20);
    // Apart from its first byte this is the list of the row "a named user with write", so only the
    // version can make the result differ.
    std::string badVersion = accessListGranting(0x02, 1001);
    badVersion[0] = 1;
    // An entry's right counts only as far as the mask allows it. Named user 1001 with 7 under a
    // mask of 5 keeps 5, which has no write bit (2), so nobody is reported; the owning group's 7
    // under a mask of 7 keeps its write bit. In the unreadable rows the other flags stay false, so
    // a caller must look at `unreadable` before it concludes that no one else may write.
    struct Case {
        const char* what;
        mode_t mode;
        std::string list;
        Written written;
    } cases[] = {
        {"no list, 0755", 0755, "", {false, false, false, 0, false, 0, false}},
        {"no list, group-writable", 0775, "", {false, true, false, 0, false, 0, false}},
        {"no list, world-writable", 0757, "", {true, false, false, 0, false, 0, false}},
        {"a named user with write",
         0775,
         accessListGranting(0x02, 1001),
         {false, false, true, 1001, false, 0, false}},
        {"a named group with write",
         0775,
         accessListGranting(0x08, 50),
         {false, false, false, 0, true, 50, false}},
        {"a named user who may only read",
         0755,
         accessListGranting(0x02, 1001, 5),
         {false, false, false, 0, false, 0, false}},
        {"the owner named again",
         0775,
         accessListGranting(0x02, 1000),
         {false, false, false, 0, false, 0, false}},
        {"a mask without write holds the named user back",
         0755,
         accessListBytes({{0x01, 7}, {0x02, 7, 1001}, {0x04, 7}, {0x10, 5}, {0x20, 5}}),
         {false, false, false, 0, false, 0, false}},
        {"the owning group's own entry, through the mask",
         0775,
         accessListBytes({{0x01, 7}, {0x02, 5, 1001}, {0x04, 7}, {0x10, 7}, {0x20, 5}}),
         {false, true, false, 0, false, 0, false}},
        {"others through the list",
         0757,
         accessListBytes({{0x01, 7}, {0x04, 5}, {0x20, 7}}),
         {true, false, false, 0, false, 0, false}},
        {"a list cut short", 0775, truncated, {false, false, false, 0, false, 0, true}},
        {"another version", 0775, badVersion, {false, false, false, 0, false, 0, true}},
        {"an unknown tag",
         0775,
         accessListBytes({{0x01, 7}, {0x04, 5}, {0x20, 5}, {0x40, 7, 1001}}),
         {false, false, false, 0, false, 0, true}},
        {"a named entry without a mask",
         0775,
         accessListBytes({{0x01, 7}, {0x02, 7, 1001}, {0x04, 5}, {0x20, 5}}),
         {false, false, false, 0, false, 0, true}},
        {"no entry for others",
         0775,
         accessListBytes({{0x01, 7}, {0x04, 5}}),
         {false, false, false, 0, false, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Written got = read(c.mode, c.list);
        EXPECT_EQ(got.everyone, c.written.everyone);
        EXPECT_EQ(got.owningGroup, c.written.owningGroup);
        EXPECT_EQ(got.namedUser, c.written.namedUser);
        EXPECT_EQ(got.user, c.written.user);
        EXPECT_EQ(got.namedGroup, c.written.namedGroup);
        EXPECT_EQ(got.group, c.written.group);
        EXPECT_EQ(got.unreadable, c.written.unreadable);
    }
}

// Each part of a prefix judged for a player (1000, with the private group 1000) and for root:
// the owner rule and a note, or the strict rule.
TEST(PrefixRule, IsTheOwnerRuleForAPlayerAndTheStrictRuleForRoot) {
    // The expected texts name groups 50 and 1004 as 'staff' and 'games', which come from these
    // lists; users are given by number.
    AccountLists lists;
    const uid_t player = 1000;
    const uid_t root = 0;
    const std::string used =
        "; it is used all the same, as Wine uses a prefix that is the user's own.";
    const std::string notUsed = ", so it is not used";
    // At most one of `cause` and `note` is filled in a row. The private group excuses 0775 for the
    // player only: by the lists, group 0 is root's private group too, and root's 0775 entry is
    // refused all the same. When everyone may write, the text says so and leaves out the group, as
    // with 0777.
    struct Case {
        const char* what;
        uid_t user;
        uid_t owner;
        gid_t group;
        mode_t mode;
        // May contain zero bytes. The rows with a senseless list therefore give the length 5 to
        // std::string, as a plain literal would end after its first byte.
        std::string list;
        std::string cause;  // empty: used
        std::string note;   // the log's note when it is used
    } cases[] = {
        // A player's run: only the owner matters, others' write access is noted.
        {"the player's, 0755", player, player, 1000, 0755, "", "", ""},
        {"the player's, 0775 with the private group", player, player, 1000, 0775, "", "", ""},
        {"the player's, 0775 with a shared group", player, player, 50, 0775, "", "",
         "The Wine prefix '/p' may be written by the group 'staff' (mode 0775)" + used},
        {"the player's, 0777 on a drive shared with Windows", player, player, 1000, 0777, "", "",
         "The Wine prefix '/p' may be written by every user (mode 0777)" + used},
        {"the player's, sticky and world-writable", player, player, 1000, 01777, "", "",
         "The Wine prefix '/p' may be written by every user (mode 1777)" + used},
        {"the player's, another user in its access list", player, player, 1000, 0775,
         accessListGranting(0x02, 1001), "",
         "The Wine prefix '/p' may be written by user 1001 through its access list" + used},
        {"the player's, a group in its access list", player, player, 1000, 0775,
         accessListGranting(0x08, 1004), "",
         "The Wine prefix '/p' may be written by the group 'games' through its access list" + used},
        {"the player's, an access list that makes no sense", player, player, 1000, 0755,
         std::string("\x02\x00\x00\x00\x01", 5), "",
         "The Wine prefix '/p' has an access list that cannot be read" + used},
        {"another user's", player, 1001, 1001, 0755, "",
         "the Wine prefix '/p' belongs to user 1001, not to this user (1000)" + notUsed, ""},
        {"root's, for a player", player, root, 0, 0755, "",
         "the Wine prefix '/p' belongs to user 0, not to this user (1000)" + notUsed, ""},
        // A run as root: root's, and writable by no one else.
        {"root's, 0755", root, root, 0, 0755, "", "", ""},
        {"root's, a list naming only a reader", root, root, 0, 0755,
         accessListGranting(0x02, 1000, 5), "", ""},
        {"root's, group-writable by root's own group", root, root, 0, 0775, "",
         "the Wine prefix '/p' may be written by the group 'root' (mode 0775)" + notUsed, ""},
        {"root's, group-writable by a shared group", root, root, 50, 0775, "",
         "the Wine prefix '/p' may be written by the group 'staff' (mode 0775)" + notUsed, ""},
        {"root's, world-writable", root, root, 0, 0777, "",
         "the Wine prefix '/p' may be written by every user (mode 0777)" + notUsed, ""},
        {"root's, a player in its access list", root, root, 0, 0775, accessListGranting(0x02, 1000),
         "the Wine prefix '/p' may be written by user 1000 through its access list" + notUsed, ""},
        {"root's, a group in its access list", root, root, 0, 0775, accessListGranting(0x08, 50),
         "the Wine prefix '/p' may be written by the group 'staff' through its access list" +
             notUsed,
         ""},
        {"root's, an access list that makes no sense", root, root, 0, 0755,
         std::string("\x02\x00\x00\x00\x01", 5),
         "the Wine prefix '/p' has an access list that cannot be read" + notUsed, ""},
        {"the player's, for root", root, player, 1000, 0755, "",
         "the Wine prefix '/p' belongs to user 1000, not to this user (0)" + notUsed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat status = {};
        status.st_mode = S_IFDIR | c.mode;
        status.st_uid = c.owner;
        status.st_gid = c.group;
        OtherWriters writers = otherWritersOf(
            status, reinterpret_cast<const unsigned char*>(c.list.data()), c.list.size());
        // Filled beforehand, so that rows without a note prove the buffer is emptied, on a refusal
        // as well.
        char note[600] = "left over";
        Failure failure;
        bool usable =
            judgePrefixEntry(status, writers, c.user, "/p", nullptr, note, sizeof note, failure);
        EXPECT_EQ(usable, c.cause.empty());
        // The failure's text is compared only after a refusal; for a used entry both sides are
        // empty.
        EXPECT_EQ(usable ? std::string() : std::string(failure.text), c.cause);
        // A wrong owner, a foreign writer and an unreadable list all give the same kind.
        if (!usable) {
            EXPECT_EQ(failure.kind, FailureKind::AccessDenied);
        }
        EXPECT_EQ(std::string(note), c.note);
    }
    // A part of the prefix is named in its note and its cause.
    struct stat status = {};
    // One status is judged for both users below. The group may write too, but its private group
    // would bring no note; the note comes from everyone's write bit.
    status.st_mode = S_IFREG | 0666;
    status.st_uid = player;
    status.st_gid = 1000;
    char note[600];
    Failure failure;
    ASSERT_TRUE(judgePrefixEntry(status, otherWritersOf(status, nullptr, 0), player, "/p",
                                 "system.reg", note, sizeof note, failure));
    EXPECT_STREQ(note,
                 "'/p/system.reg' may be written by every user (mode 0666); the Wine prefix '/p' "
                 "is used all the same, as Wine uses a prefix that is the user's own.");
    // The file is both foreign to root and writable by everyone. The cause names the owner, so
    // ownership is judged first.
    EXPECT_FALSE(judgePrefixEntry(status, otherWritersOf(status, nullptr, 0), root, "/p",
                                  "system.reg", note, sizeof note, failure));
    EXPECT_STREQ(failure.text,
                 "'/p/system.reg' belongs to user 1000, not to this user (0), so "
                 "the Wine prefix '/p' is not used");
}

// A player's own prefix that every user may write, as on a drive shared with Windows, is used
// as Wine uses it, with a note in the run's log; run as user 65534 when this is root.
TEST(PrefixRule, APlayersRunUsesItsOwnWorldWritablePrefix) {
    TemporaryWinePrefix prefix;
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
    ASSERT_EQ(::mkdir((prefix.path() + "/dosdevices").c_str(), 0755), 0);
    for (const char* name : {"", "/system.reg", "/dosdevices"}) {
        const std::string path = prefix.path() + name;
        // The empty name is the prefix itself, and it is tested first so that name[1] is not read
        // past its end. Folders get 0777 since they must be entered, the file 0666. Setting the
        // mode by chmod keeps the umask out of it.
        ASSERT_EQ(::chmod(path.c_str(), name[0] == '\0' || name[1] == 'd' ? 0777 : 0666), 0);
        // The child gives up root for user 65534, and the owner rule would refuse a prefix still
        // owned by root.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
    }
    ScopedEnvironment environment;
    // Set before the fork, so the child inherits it.
    environment.set("WINEPREFIX", prefix.path());
    // Giving up root cannot be undone, so it happens in a child. The parent keeps its rights, and
    // the child reports only through its exit status. It must leave by _exit: returning would run
    // the destructors of the parent's objects and carry on with the remaining tests.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, because after setuid the process has no right left to
        // change it. Status 99 keeps this apart from failed checks.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(99);
        }
        // Started before the key is opened, as the notes looked for below arise while the prefix
        // is judged.
        logRunStart("test", "1.5");
        Failure cause;
        PlatformKey* key = platformOpenGameKey(cause);
        char language[64] = "";
        // The null test comes first, so the query runs only on an open key.
        bool read =
            key != nullptr && platformQueryValue(key, "Language", language, sizeof language, cause);
        if (key != nullptr) {
            platformCloseKey(key);
        }
        const std::string report = runLogText();
        // The quote is left open on purpose: each expected note closes it after the part it names.
        const std::string base = "'" + prefix.path();
        // Counts one for a wrong value and one for each missing note, so it is at most 4 and
        // cannot be mistaken for 99.
        int failed = read && std::string(language) == "Czech" ? 0 : 1;
        for (const std::string& note :
             {"\n  The Wine prefix " + base +
                  "' may be written by every user (mode 0777); it is used",
              "\n  " + base + "/system.reg' may be written by every user (mode 0666); the Wine",
              "\n  " + base + "/dosdevices' may be written by every user (mode 0777); the Wine"}) {
            // Each text searched for starts with a line break and two spaces, so a note counts
            // only at the start of its own line in the log.
            failed += report.find(note) == std::string::npos ? 1 : 0;
        }
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself; a child killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "cannot play user 65534 here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the player's run";
}

}  // namespace
