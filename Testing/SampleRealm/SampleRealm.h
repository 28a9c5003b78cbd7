#pragma once
// SampleRealm: a whole realm on 127.0.0.1 for the launcher's road. The login
// test server (with one account) and the patch test server run on the
// caller's thread loop; nginx serves the latest build of the realm's game.
// A folder holds everything: "game/" (an install of the old build, with
// Kickoff, both launcher banks' first one, the stand-in Portico and the
// stand-in game client), "server/" (the latest build), "nginx/", "registry/"
// and "records/". One thread uses an object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class LoginServer;
class PatchServer;
namespace qvtest {
class NginxServer;
}

namespace samplerealm {

class LogFollower;
class PageServer;

struct Options {
    std::string folder;  // created when missing; an install already there is kept
    std::string description;  // the build description of the realm's game; empty: the sample realm's own
    uint32_t build = 2;       // the build served as the latest (an install starts at build 1)
    std::string user = "demo";
    std::string password = "demo-realm-1";  // the account's password
    std::string typed;                      // what the player types; empty: the password
    std::string typedUser;                  // the name the player types; empty: `user`
    std::string playWhen;                   // Play is pressed once this file exists; empty: at once
    std::string pauseAt;  // a launcher stops when a file holding this text starts to download, until Resume
    bool display = false;                   // the stand-in Portico's display on standard output
    bool clockedRecords = false;            // the stand-in's record lines end with the time of each call
    // A new install's launcher has its old name (`PatchClientUI` in BankA,
    // which "AppStart.dat" names), and its new one beside it as the new
    // launcher's package brings it: the road's restart renames it.
    bool oldLauncherName = false;
    // The real window: the install's banks get Portico and PageHost in place
    // of the stand-in, and the realm serves its pages (the first page a
    // launcher shows signs the account in by itself, until a launcher of the
    // road has signed in); automatic play presses Play.
    bool window = false;
    // With the window: whether the realm's first page signs the account in
    // by itself; without, the launcher waits on the page for the player.
    bool signIn = true;
    // nginx's pace: the most bytes an answer sends in each second begun
    // since its request came (0: no limit), for a road that must be caught
    // in the middle of its patch.
    uint64_t fileRate = 0;
    std::chrono::seconds timeout{120};      // the road's longest run
    // A file that takes the standard error of the road's processes (Kickoff
    // and what it starts), appended to; empty: the caller's own.
    std::string errors;
    // Given each step line of a followed road as the launchers log it
    // (LogSteps.h), as it comes: the real window's display.
    std::function<void(const std::string&)> steps;
};

// One process of the road that ended: its name and exit code (-1: killed).
struct Ended {
    int pid = 0;
    std::string name;
    int code = -1;
    int signal = 0;            // the signal that killed it (code -1)
    bool killedByRealm = false;  // at the road's time-out, or as the realm ended it
};

struct Outcome {
    bool gameSignalled = false;    // the game client signalled its start-up
    bool timedOut = false;         // processes were still running at the timeout and were killed
    std::vector<Ended> ended;      // every process of the road, in the order they ended
    double seconds = 0;
    // When a launcher stopped at its other-instance check ("IFnAlreadyRunning"
    // in its record): the launchers outside this realm, with their process ids
    // and command lines; empty otherwise.
    std::string alreadyRunning;
    // The bank of each launcher of the road ("BankA"), in the order they
    // were seen running.
    std::vector<std::string> launcherBanks;
};

// What nginx served during a run, read from its access log.
struct Served {
    int requests = 0;
    int rangeRequests = 0;  // answered 206
    uint64_t bytes = 0;
};

class SampleRealm {
public:
    explicit SampleRealm(Options options);
    ~SampleRealm();
    SampleRealm(const SampleRealm&) = delete;
    SampleRealm& operator=(const SampleRealm&) = delete;

    // Writes the latest build and (unless present) the install, then starts
    // the servers. False with `error` set when something failed.
    bool Start(std::string* error);
    // Runs Kickoff in the install and follows every process it leads to
    // until all have ended; processes left at the timeout are killed.
    Outcome RunKickoff();
    // Starts Kickoff without following it; the pid (0 when it did not start).
    // The first Kickoff of a road writes the player's script and clears the
    // game's record; a second one before Follow leaves them as they are.
    int StartKickoff();
    // Starts the command a start file holds (a program relative to the
    // game folder and its switches, split at blanks) in the game folder with
    // the realm's environment, as Kickoff would start it; the pid (0 when it
    // did not start).
    int StartCommand(const std::string& command);
    // Follows the processes of the road until all have ended (see RunKickoff);
    // `started` are the Kickoff processes started before.
    Outcome Follow(const std::vector<int>& started);
    // One pass of the servers' loop, after waiting up to `waitMs` for their
    // work, and the collection of ended processes.
    void Pump(uint32_t waitMs = 10);
    // True while a process of the road runs.
    bool Running();
    // Kills every process of the road still running and collects them.
    void KillRoad();

    // nginx's stop and start (a fault of the road); the served tree stays.
    void StopFiles();
    bool StartFiles();
    // The login and patch servers' stop and start.
    // The login or patch server down (every bank's configuration names a port
    // nobody listens on) or up again.
    bool SetDown(bool login, bool patch);
    // The page server's stop and start (window only); each start takes a
    // new port, which every bank's configuration then names.
    void StopPages();
    bool StartPages();
    // The paths of the pages requested so far, in order.
    std::vector<std::string> PagesRequested() const;
    // The launchers of the road running now (their process ids).
    std::vector<int> RunningLaunchers();
    // The next runs pause at this text (empty: none).
    void SetPauseAt(const std::string& text) { m_options.pauseAt = text; }
    // Lets a launcher paused by `pauseAt` go on.
    void Resume() const;

    // The patch server's port and an address on nginx ("/path").
    uint16_t PatchPort() const;
    std::string FileUrl(const std::string& path) const;

    Served ServedSince(size_t line) const;
    // The paths nginx served since a line of its log, in order.
    std::vector<std::string> PathsSince(size_t line) const;
    size_t AccessLogLines() const;

    std::string Folder() const { return m_options.folder; }
    std::string Game() const { return m_options.folder + "/game"; }
    std::string Server() const { return m_options.folder + "/server"; }
    // The stand-in Portico's record of one bank ("BankA", "BankB").
    std::string RecordOf(const std::string& bank) const { return m_options.folder + "/records/" + bank + ".record"; }
    std::string GameRecord() const { return m_options.folder + "/records/game.record"; }
    std::string AccessLog() const { return m_options.folder + "/nginx/logs/access.log"; }
    // The realm's copy of its pages (window only).
    std::string Pages() const { return m_options.folder + "/pages"; }
    const std::vector<Ended>& EndedSoFar() const { return m_ended; }
    // The bytes and CRC of every file of the latest build at its place in
    // the install (the launcher's package in each bank).
    struct Expected {
        std::string path;
        std::string bytes;
        uint32_t fileType = 0;  // 5: a dynamic package, whose elements the game fetches (zeros until then)
    };
    std::vector<Expected> LatestFiles() const;
    static uint32_t Crc(const std::string& bytes);

private:
    bool WriteInstall(std::string* error);
    bool WriteInterface(std::string* error);
    bool WriteWindow(const std::string& bank, std::string* error);
    bool WritePages(std::string* error);
    void OfferAccount(bool offered);
    bool WritePlayerScript();
    int StartInGame(std::vector<std::string> words);
    void FollowSteps(bool last);
    bool WriteConfigs(std::string* error);
    std::vector<std::string> Environment() const;
    void Collect();
    std::vector<int> RoadRunning(const std::set<int>& known);
    bool CloseOnErrorPage(size_t pagesFrom);
    std::string AlreadyRunning() const;

    Options m_options;
    std::unique_ptr<LoginServer> m_login;
    std::unique_ptr<PatchServer> m_patch;
    std::unique_ptr<qvtest::NginxServer> m_nginx;
    std::unique_ptr<PageServer> m_pages;
    std::vector<Ended> m_ended;
    size_t m_roadStart = 0;      // m_ended's size when the followed road began
    // Every launcher of the roads seen running, with its bank, and how many
    // of them came before the followed road.
    std::vector<std::pair<int, std::string>> m_launchers;
    size_t m_launchersFrom = 0;
    std::set<int> m_killed;      // the processes this realm signalled, until they are collected
    // The road's steps from the launchers' logs (Options::steps).
    std::unique_ptr<LogFollower> m_follower;
    std::chrono::steady_clock::time_point m_stepsStart;
    // The login server's requests before the road: the pages offer the
    // account until a launcher of the road signs in.
    size_t m_loginsFrom = 0;
    bool m_accountOffered = false;
    int m_kickoffsStarted = 0;
    std::set<int> m_seen;  // every process of the road seen so far
    // Every process found in a road, so that those that come to this process
    // as orphans still count (RoadProcesses).
    std::set<int> m_lineage;
    bool m_loginDown = false;
    bool m_patchDown = false;  // Kickoff processes started since the last Follow
    std::string m_eventName;
};

// The window back end the road's launchers are given (their QV_UI_BACKEND),
// from the caller's QV_UI_BACKEND and DISPLAY (null when unset): "headless"
// for the stand-in interface; with the real window the caller's choice, and
// without one "" (the variable left unset, so the launcher shows its window
// on DISPLAY) when DISPLAY is set, else "headless".
std::string LauncherBackend(bool window, const char* backend, const char* display);

// What an error code the launcher shows means and what the player can do,
// as the realm's error page says it (Testing/SamplePages/errors.js), in
// English or German; empty for a code the page does not know.
std::string ErrorMeaning(const std::string& code, bool german = false);

}  // namespace samplerealm
