/*
 * Maps and registers the stack through a thread_local owner, built the first time a thread calls
 * in. The owner's fields are filled only once sigaltstack has accepted the memory, so a failed
 * attempt leaves nothing to free and a later call tries again. At thread end the destructor
 * unregisters the stack before unmapping it.
 */
#include "Platform/QVCommon/libKal/QVSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace QV_OS {

namespace {

size_t SignalStackSize() {
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages and a reported minimum of 20000, 80000 beats the 65536 floor and is
    // rounded up to 81920. A sysconf result of -1 leaves just the floor.
    size_t size = std::max<size_t>(64 * 1024, minimum > 0 ? static_cast<size_t>(minimum) * 4 : 0);
    return (size + page - 1) / page * page;
}

// Owns the calling thread's stack and frees it when the thread ends.
class SignalStack {
public:
    ~SignalStack() {
        if (m_memory == nullptr) {
            return;
        }
        stack_t current{};
        // Another stack may have been registered since Install, and that one must stay enabled.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_stack) {
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            sigaltstack(&disable, nullptr);
        }
        munmap(m_memory, m_mapped);
    }

    bool Install() {
        if (m_memory != nullptr) {
            return true;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
            return true;  // the thread has one already
        }
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t size = SignalStackSize();
        void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return false;
        }
        mprotect(memory, page, PROT_NONE);  // guard page below the stack
        stack_t stack{};
        // ss_sp is the lowest usable address, so a downward-growing stack overflows into the guard
        // page.
        stack.ss_sp = static_cast<char*>(memory) + page;
        stack.ss_size = size;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(memory, size + page);
            return false;
        }
        m_memory = memory;
        m_mapped = size + page;
        m_stack = stack.ss_sp;
        return true;
    }

private:
    void* m_memory = nullptr;
    size_t m_mapped = 0;
    void* m_stack = nullptr;
};

}  // namespace

bool InstallSignalStack() {
    static thread_local SignalStack stack;
    return stack.Install();
}

}  // namespace QV_OS
