#pragma once
// Running a helper program (nm, gdb, a script) from a test and reading what
// it prints. The program is started with an argument vector, never through
// a shell line, so a path with blanks, quotes or any other letters reaches
// it whole. A program that outlives its time-out is killed. Any thread may
// call; each call owns its child.

#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

// Where the program's standard error goes.
enum class ProgramErrors {
    kInherited,  // to the test's own standard error
    kInOutput,   // into `output`, interleaved with standard output
    kDiscarded,
};

struct ProgramRun {
    // The exit code; -1 when the program did not start, was killed by a
    // signal or outlived the time-out.
    int exitCode = -1;
    bool timedOut = false;
    // What it wrote to standard output (and standard error with kInOutput),
    // at most kMaxProgramOutput bytes; the rest is read and dropped.
    std::string output;
};

inline constexpr size_t kMaxProgramOutput = 64u << 20;

// Runs `argv` (argv[0] is searched on PATH when it has no '/') with
// standard input from /dev/null and waits for it to end and close its
// output, up to `timeout`.
ProgramRun RunProgram(const std::vector<std::string>& argv, ProgramErrors errors = ProgramErrors::kInherited,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A program running beside the test: started with an argument vector and its
// own environment, standard input from /dev/null, standard output and error
// appended to files (the same file when both name it). The object owns the
// child: one still running when it ends is killed and reaped. One thread at
// a time.
class BackgroundProgram {
public:
    // `argv[0]` is searched on this process's PATH when it has no '/'.
    // `Pid()` is 0 when the program did not start.
    BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::string& output, const std::string& errors);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    int Pid() const { return m_pid; }
    // Whether the program has ended (or never started), waiting for its end
    // at most `wait`.
    bool Ended(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Its exit code once ended; -1 when it ended by a signal, never started
    // or runs.
    int ExitCode() const;
    // SIGTERM, then SIGKILL when it has not ended within `grace`; reaped.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    int m_pid = 0;
    int m_process = -1;  // its pidfd
    bool m_ended = false;
    int m_status = 0;
};

// The argument (or environment) vector exec and posix_spawn take: a pointer
// to each of `words`, then a null. Valid while `words` lives unchanged.
inline std::vector<char*> ArgumentVector(const std::vector<std::string>& words) {
    std::vector<char*> vector;
    vector.reserve(words.size() + 1);
    for (const std::string& word : words) vector.push_back(const_cast<char*>(word.c_str()));
    vector.push_back(nullptr);
    return vector;
}

// `text` as one word of a POSIX shell line: in single quotes, each single
// quote in it written as '\''. For the scripts tests write, whose paths come
// from the test's folders or the build.
std::string ShellQuoted(const std::string& text);

}  // namespace qvtest
