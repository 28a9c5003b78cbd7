#pragma once
// What the data layer's tests share: a log capture, byte helpers and a sink
// that keeps transmitted messages.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

namespace dmltest {

using LogCapture = logtest::LogCapture;

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline const uint8_t* U8(const std::string& bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

class RecordingTableSink : public TableSink {
public:
    bool Send(const std::string& bytes) override {
        messages.push_back(bytes);
        return refuseAfter < 0 || static_cast<int>(messages.size()) <= refuseAfter;
    }
    std::vector<std::string> messages;
    int refuseAfter = -1;
};

// Puts the service 2 numbers back to unknown when a test ends.
struct Service2Numbers {
    Service2Numbers(uint8_t raw = 1, uint8_t dict = 2, uint8_t record = 3) {
        SetService2MessageTypes(raw, dict, record);
    }
    ~Service2Numbers() { SetService2MessageTypes(0, 0, 0); }
};

}  // namespace dmltest
