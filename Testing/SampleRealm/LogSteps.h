#pragma once
// LogSteps: the road's steps as the demo prints them ("Logging in as demo",
// "Updating the launcher", a line per downloaded file, "Restarting from
// PatchClient/BankB", "Ready to play", "Pressing Play"), taken from the
// launchers' logs. The real window keeps no record of its own, so its demo
// reads what the launchers log; the lines are those the stand-in interface
// library's display prints, so both modes read alike.
//
// LogFollower reads the two banks' logs ("PatchClient/<bank>/Gatehouse.Log.txt")
// as the launchers write them. A launcher's log starts anew when the
// launcher starts, and its lead copy writes the running bank's log over the
// other bank's. So a bank's log is read only once a launcher of that bank
// has been seen in the road, from where the log stood before; a log that
// changed under the reader is a new launcher's only when a new launcher of
// that bank was seen since, and otherwise the other bank's copy, whose
// lines were read there.
//
// One thread uses an object.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace samplerealm {

class LogSteps {
public:
    // `game`: the install (the logs name downloaded files by their path);
    // `user`: the name the player signs in with.
    LogSteps(std::string game, std::string user);

    // A launcher of `bank` ("BankA") started.
    std::vector<std::string> Started(const std::string& bank, double seconds);
    // The step lines that one line of a launcher's log gives. `seconds` is
    // when the line was read, on any clock: a downloading step's time.
    std::vector<std::string> Take(const std::string& bank, const std::string& line, double seconds);
    // Closes a downloading step still open with its count and time.
    std::vector<std::string> Finish(double seconds);

private:
    void Say(const std::string& line, double seconds, std::vector<std::string>* out);
    void Step(const std::string& step, bool counting, double seconds, std::vector<std::string>* out);
    void Downloaded(const std::string& path, double seconds, std::vector<std::string>* out);
    void EndCount(double seconds, std::vector<std::string>* out);

    std::string m_game;
    std::string m_user;
    std::string m_step;
    bool m_counting = false;  // the step counts the files it downloads
    int m_files = 0;
    unsigned m_total = 0;     // the total bar's last position
    double m_stepStart = 0;
    double m_fileStart = 0;   // the last file's download began
};

class LogFollower {
public:
    LogFollower(std::string game, std::string user);

    // Takes both logs as they stand now as an earlier road's: the next road
    // begins.
    void Mark();
    // What the logs gained since the last look, as step lines. `launchers`:
    // how many launchers of each bank the road has seen so far.
    std::vector<std::string> Read(const std::map<std::string, int>& launchers, double seconds);
    std::vector<std::string> Finish(double seconds) { return m_steps.Finish(seconds); }

private:
    struct Log {
        uint64_t offset = 0;   // read up to here
        std::string tail;      // the bytes before `offset`, to see the log change under the reader
        std::string partial;   // a line read without its end yet
        int launchers = 0;     // launchers of the bank seen so far
        bool fresh = false;    // the last of them has not been seen writing yet
    };
    void Skip(Log& log, const std::string& path, uint64_t size);

    std::string m_game;
    LogSteps m_steps;
    std::map<std::string, Log> m_logs;
};

}  // namespace samplerealm
