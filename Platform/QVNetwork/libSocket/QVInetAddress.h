#pragma once
// SocketAddress and QVInetAddress: the network layer's address values.
//
// A QVInetAddress is an IPv4 address and port held as the system's 16-byte
// record (family 2, port and address in network order, eight zero bytes).
// Operations take and return ports in host order. An address whose port
// and address are both zero counts as "not set": setters store it but
// return 1. Operations that need family 2 return 1 and change nothing for
// another family. Values are plain: copy them, use one from one thread at a
// time. Name resolution (SetHostPort, SetHost, SetToHost) blocks in the
// system's resolver.

#include <cstdint>

class SocketAddress {
public:
    SocketAddress(int32_t family, uint32_t size) : m_family(family), m_size(size) {}
    virtual ~SocketAddress() = default;

    virtual bool Less(const SocketAddress& other) const = 0;
    virtual bool Equals(const SocketAddress& other) const = 0;
    virtual bool NotEquals(const SocketAddress& other) const = 0;
    virtual uint32_t Hash() const = 0;
    // A heap copy, null when memory is exhausted; the caller owns it.
    virtual SocketAddress* Clone() const = 0;
    // A null `other` leaves the value unchanged.
    virtual SocketAddress& Assign(const SocketAddress* other) = 0;
    // "Addr:type=%d siz=%zu" into the caller's buffer (at least 48 bytes).
    virtual char* ToString(char* buffer) const;

    int32_t Family() const { return m_family; }
    uint32_t Size() const { return m_size; }

protected:
    SocketAddress(const SocketAddress&) = default;
    SocketAddress& operator=(const SocketAddress&) = default;

    int32_t m_family;
    uint32_t m_size;
};

class QVInetAddress : public SocketAddress {
public:
    static constexpr uint32_t kRecordSize = 16;

    QVInetAddress();
    QVInetAddress(const QVInetAddress& other) = default;
    QVInetAddress& operator=(const QVInetAddress& other) = default;

    bool Less(const SocketAddress& other) const override;
    bool Equals(const SocketAddress& other) const override;
    bool NotEquals(const SocketAddress& other) const override { return !Equals(other); }
    uint32_t Hash() const override;
    SocketAddress* Clone() const override;
    SocketAddress& Assign(const SocketAddress* other) override;

    int32_t CopyFrom(const QVInetAddress& other);
    int32_t SetAnyAddress(uint16_t port, int32_t family = 2);
    int32_t SetPort(uint16_t port, int32_t family = 2);
    int32_t UpdatePort(uint16_t port);
    uint16_t GetPort() const;
    // `record` is a 16-byte IPv4 record.
    int32_t SetFromSockaddr(const void* record);
    // The host text (numeric, or a name lookup falling back to it) and, with
    // `withPort`, ":port". Null when it could not be made or does not fit.
    char* Format(char* buffer, uint32_t size, bool numeric, bool withPort) const;
    char* GetNameInfo(char* buffer, uint32_t size, bool numeric) const;
    // Resolves `name` (a private address preferred), sets the port, then
    // ReplaceLoopback.
    int32_t SetHostPort(const char* name, uint16_t port, int32_t family = 2);
    int32_t SetHost(const char* name);
    int32_t SetHostService(const char* name, const char* service, const char* protocol,
                           int32_t family = 2);
    // One of this machine's addresses, public or private.
    int32_t SetToHost(bool wantPublic, int32_t family = 2);
    // 127.0.0.1 becomes this machine's public address, else its private one,
    // keeping the port; kept when neither exists.
    int32_t ReplaceLoopback();
    void Dump() const;

    // The record, and the IPv4 address in network order as stored.
    const void* Record() const { return m_record; }
    void* MutableRecord() { return m_record; }
    uint32_t AddressValue() const;
    // Sets the address (network order) and the port (host order).
    int32_t Set(uint32_t address, uint16_t port);

private:
    bool IsSet() const;

    alignas(4) uint8_t m_record[kRecordSize];
};
