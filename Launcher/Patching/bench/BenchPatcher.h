#pragma once
// A patcher for benchmarks: one session, and what its last run ended with.

#include "Launcher/Patching/Patcher.h"

class BenchPatcher : public Patcher {
public:
    BenchPatcher() : Patcher(1) {}
    ~BenchPatcher() override { QVHttpFileClient::Stop(); }
    int stopped = 0;
    uint32_t failCode = 0;
    uint32_t altered = 0;
    bool validated = false;

protected:
    void OnPatchCompleted(uint32_t files, uint64_t, uint64_t) override { altered = files; }
    void OnPatchFailed(uint32_t code, uint64_t, uint64_t) override { failCode = code; }
    void OnPatchValidateOnlyCompleted() override { validated = true; }
    void OnPatcherStopped() override { ++stopped; }
};
