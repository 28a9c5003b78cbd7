#pragma once
// One launcher per install.
//
// Model. A start without a user id runs only when it holds its install's
// lock and no process runs the same program in another install. The lock
// (QV_OS::InstanceLock) is on the file kLockFileName in the folder of the
// start file (the game folder, or the folder above the NA copy), which both
// banks, every name the launcher had and the NA copy share; it is taken
// before the log opens and held for the launcher's life. Two starts at once
// can't both have it, so exactly one of them runs, whatever their program
// names. The check of the running programs stays as the start-up rule has
// it (another process of the same program file name refuses the start),
// except that, with the lock held, the processes of this install are left
// out of it: none of them holds the lock, so each is a start that refuses
// (or will, when it comes to the lock). A start that refuses raises the
// window of a launcher of this install (any of the launcher's names) when
// the lock refused it, else of the process that the check found. A start
// that the check refuses lets its lock go at once, before its box, and
// marks its name refused: while the box is open, a new start of the
// install is not refused for it, with the lock or without.
//
// Standing. Each start marks its process name (MarkSelf): deciding while
// Admit runs, refused once it refuses, handing on while a launcher starts
// its successor (AddHandOver), leaving once the successor's program runs;
// one that runs has its own name back. The check counts only starts that
// stand: never a refused or leaving one, nor a process that is ending (a
// zombie, PF_EXITING, a SIGKILL pending). One handing on is waited for as
// an undecided start is, whatever its start time: its child, until the
// successor's program replaces it, runs the launcher's program and is left
// out, so the successor shows only once the mark has changed. An
// earlier start (start time, then process id) counts at once; a later one
// once it runs, and while it decides (or is not yet marked) it is waited
// for, up to kDecidingWaitMs; one undecided then counts. So of two starts
// the earlier runs and the later refuses, whatever their timing.
//
// Two installs: only the check decides between them, and it compares file
// names, counting starts that stand as above: of two starts of one name in
// two installs exactly one runs, the earlier; starts of two names (the old
// one and the new) both run.
//
// The lock is handed on to the launcher's restart from the other bank and
// to the fail-safe replacement (AddHandOver): the started program gets the
// lock's open file at descriptor kHandedDescriptor and kHandedVariable
// holding a token, "<number>:<pid>:<start time>" of the giver. Admit takes
// it when it is the install's lock file and comes from a launcher or the
// fail-safe program of the install: the giver the token names, alive with
// that start time, or this process's parent (the fail-safe program passes
// on its starter's token; a launcher that wrote the number alone is the
// parent); or a giver that has ended since, started before this start,
// when no other process that stands still holds the open file (its
// fdinfo shows the lock through a descriptor of the lock file): a giver
// lets go as it ends, so a holder left is whoever forged the token. A
// descriptor of the lock file from anyone else is closed and the lock taken
// anew, so a lock an outsider holds refuses the start instead of outliving
// the launcher. A start that does not keep the descriptor (not adopted, or
// adopted and then refused) leaves its open file as it came: a lock it
// placed there through the descriptor comes off, one the open file held
// before stays with it. The variable is removed, so nothing else the launcher
// starts inherits either. The variable counts only when it is a token of
// that number; a value beginning with that number and ':' that is no token
// lets its descriptor go as one not adopted; the descriptor is made
// close-on-exec whether it is adopted or not, and a standard descriptor is
// never touched. Each value not adopted is said in one line (HandedLine). The holder keeps its own
// descriptor until it ends, so the install is never without a holder
// between the two.
//
// A start with a user id (a restart: the start-up rule makes no check of
// the running programs there) takes the lock handed on to it, else the lock
// itself. When another launcher holds it and did not hand it on, the start
// waits up to kHandOverWaitMs for it: the launcher that started it may have
// lost the hand-over on the way (a fail-safe replacement that did not pass
// it on) and ends right after the start. A launcher that still holds the
// lock then runs on, and the start is refused as any other: two launchers in
// one install would empty each other's log and start the game twice. A quit
// request ends the wait at once.
//
// Where the lock can't be had (a file system without locks, a folder that
// can't be written, a lock file of another user), the check of the running
// programs alone decides, and the log says so. For a start without a user
// id it then counts every launcher of this install that stands, under any
// of the launcher's names (both banks, the NA copy), besides any process
// of its own file name: a start of the old name beside the renamed
// launcher is refused. A start with a user id stays unchecked, as the
// start-up rule has it, and counts for others whatever its start time; its
// starter is leaving, as is the launcher that started the fail-safe
// replacement, so successors run. Of two starts exactly one runs; an
// earlier start that fails after a later one counted it leaves none (see
// the README for what was measured). Where the process table can't be
// read, the lock alone decides, and the log says so too.
//
// Environment: QV_PROC_ROOT names the process table's folder in place of
// /proc (tests); QV_LAUNCHER_HOLD=hand-over holds AddHandOver, marked
// handing on, until a quit request comes (60 s at most; tests).
//
// Threads: the main thread, at start-up (Admit) and when a launcher is
// started in this one's place (AddHandOver).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace QV_OS {
struct HandedDescriptor;
struct SpawnOptions;
}  // namespace QV_OS

namespace launcher_instance {

inline constexpr char kLockFileName[] = "Gatehouse.lock";
inline constexpr char kHandedVariable[] = "QV_LAUNCHER_LOCK";
inline constexpr int kHandedDescriptor = 3;
// How long a start given a user id waits for a lock that was not handed on.
inline constexpr uint32_t kHandOverWaitMs = 5000;

// The install's lock file for a launcher at `programPath`; empty when the
// program lies in no bank folder.
std::string LockFilePath(const std::string& programPath);

enum class Search { kFound, kNone, kUnreadable };
// Another process than this one, an instance of its program
// (QV_OS::ReadProgramInstance), whose program path `wanted` takes, in the
// process table at `procRoot`; its id in `id`. kUnreadable, with the errno
// in `error`, when the table can't be read.
Search FindProcess(const std::string& procRoot, const std::function<bool(const std::string&)>& wanted, uint32_t* id,
                   int* error, const std::function<bool(uint32_t)>& counts = nullptr);

// The marks a start puts at the end of its process name (":d"), so that
// other starts read its standing: deciding, refused, handing on (a launcher
// starting its successor, whose child carries the mark until the
// successor's program replaces it) or leaving (a launcher that has started
// its successor). A launcher that runs has its own name.
inline constexpr char kDecidingMark = 'd';
inline constexpr char kRefusedMark = 'x';
inline constexpr char kHandingMark = 'h';
inline constexpr char kLeavingMark = 'l';
// The mark at the end of a process name, 0 when it has none.
inline char MarkOf(const std::string& name) {
    if (name.size() < 2 || name[name.size() - 2] != ':') return 0;
    const char mark = name.back();
    return mark == kDecidingMark || mark == kRefusedMark || mark == kHandingMark || mark == kLeavingMark ? mark : 0;
}
// The name without its mark.
inline std::string WithoutMark(const std::string& name) {
    return MarkOf(name) == 0 ? name : name.substr(0, name.size() - 2);
}
// How long a start waits for a later start of its install to decide.
inline constexpr uint32_t kDecidingWaitMs = 3000;
inline constexpr uint32_t kDecidingPollMs = 10;

// What the process table says of a process.
struct Standing {
    bool read = false;     // its line was read
    bool exiting = false;  // a zombie, ending, or a SIGKILL pending
    char mark = 0;         // the mark at the end of its name, 0: none
    uint32_t parent = 0;
    uint64_t start = 0;  // its start time, in clock ticks after boot
};
Standing ReadStanding(const std::string& procRoot, uint32_t id);
// Marks this process's name with `mark`, or gives it its own name back (0).
void MarkSelf(char mark);

// What became of a descriptor handed on in kHandedVariable.
enum class Handed {
    kNone,         // no variable
    kAdopted,      // the lock handed on is this start's
    kMalformed,    // a value that is no token, the number alone or "<number>:<pid>:<start>"
    kNoGiver,      // from no launcher or fail-safe program of the install
    kStillHeld,    // the giver is gone, but another process still holds the open file
    kNotTheLock,   // no lock of this install to be held through it
};

// How a start stands toward the install's lock.
enum class Lock {
    kTaken,          // taken by this start
    kHandedOn,       // handed on by the launcher that started this one
    kTakenAfterWait, // taken by a start given a user id once its holder let it go
    kHeldElsewhere,  // held by another launcher
    kUnavailable,    // no lock to be had here
};

// What a start found.
struct Admission {
    bool runs = true;
    // A quit request came while the start waited for the lock.
    bool quit = false;
    // The launcher whose window a refused start raises; 0 when none.
    uint32_t other = 0;
    Lock lock = Lock::kUnavailable;
    std::string lockPath;  // empty: the program lies in no bank folder
    int lockError = 0;
    Handed handed = Handed::kNone;
    std::string handedValue;  // the variable's value, when it was set
    // The process table, when it was read.
    bool searched = false;
    Search search = Search::kNone;
    std::string procRoot;
    int searchError = 0;
};

// Asked while a start waits for the lock: true when a quit request waits.
using QuitCheck = bool (*)();

// Decides whether the launcher at `programPath` runs: takes the install's
// lock (the one handed on, else its own) for the rest of the process's
// life and, without a user id, checks the running programs. A start that
// does not run holds no lock when this returns.
Admission Admit(const std::string& programPath, bool withUserId, QuitCheck quitRequested,
                uint32_t handOverWaitMs = kHandOverWaitMs, uint32_t decidingWaitMs = kDecidingWaitMs);
// Writes what Admit found into the log, once it is open.
void LogAdmission(const Admission& admission);
// The line that says why a descriptor handed on was not adopted; empty when
// none was handed or it was adopted.
std::string HandedLine(const Admission& admission);

// Hands this process's lock on to a program about to start in its place:
// `descriptor` (kept alive by the caller until the start) is given to
// `options` at kHandedDescriptor, and `variable` (kept alive likewise)
// joins `environment`, the child's "NAME=value" texts without their
// terminating null, from which any earlier entry of the variable is taken
// out. False, and nothing handed, when this process holds no lock. Either
// way this process is marked handing on (kHandingMark) from here: once the
// start returns (posix_spawn returns once the child's program is replaced),
// the caller marks it leaving (kLeavingMark), or gives it its own name back
// when the start failed and it goes on.
bool AddHandOver(QV_OS::SpawnOptions* options, QV_OS::HandedDescriptor* descriptor,
                 std::vector<const char*>* environment, std::string* variable);

}  // namespace launcher_instance
