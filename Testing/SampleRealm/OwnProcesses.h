#pragma once
// The realm's launchers apart from the rest of the machine. A launcher ends at
// once when it sees another process of its name (its other-instance check),
// so launchers of two realms on one machine (two test runs, a demo beside a
// test run) would stop each other. RunInOwnProcesses moves the rest of the
// program into process and mount namespaces of its own (inside a user
// namespace of its own when it is not root): there a fresh /proc shows only
// its own processes and a fresh /dev/shm holds its named events, since
// process ids repeat across namespaces. Every process it leaves ends with it.

namespace samplerealm {

// Call at the top of main, while the process has one thread. Returns in the
// process that goes on with main: inside the namespaces, or (with a message
// on standard error naming `program` and the system's refusal) this one, as
// before. The other processes wait for it and end with its exit status.
void RunInOwnProcesses(const char* program);

}  // namespace samplerealm
