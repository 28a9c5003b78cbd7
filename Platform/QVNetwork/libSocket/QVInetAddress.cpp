/*
 * Keeps an IPv4 address and port inside one 16-byte system record and fills it from host names,
 * service names, raw records or this machine's own addresses. The base class holds a second copy
 * of the family and size, so SetPort, SetAnyAddress and SetFromSockaddr write both sides together.
 * Name lookups write the resolved record first, then pass through SetPort, which fixes the family
 * and reports whether the result counts as set. SetHostPort and SetHostService finish with
 * ReplaceLoopback, so the stored address can differ from the one the name resolved to.
 */
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSocket/AddressMaskList.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace {

// The record's fields: sin_family (native u16), sin_port (big-endian),
// sin_addr (network order), eight zero bytes.
uint16_t RecordFamily(const uint8_t* record) {
    uint16_t family;
    std::memcpy(&family, record, 2);
    return family;
}
void SetRecordFamily(uint8_t* record, uint16_t family) { std::memcpy(record, &family, 2); }
// The port is built byte by byte, so the result is the same on any machine: bytes 0x1F 0x90 give
// 8080.
uint16_t RecordPort(const uint8_t* record) { return static_cast<uint16_t>((record[2] << 8) | record[3]); }
void SetRecordPort(uint8_t* record, uint16_t port) {
    record[2] = static_cast<uint8_t>(port >> 8);
    record[3] = static_cast<uint8_t>(port);
}
// The four address bytes read as a little-endian number, as the ordering
// and the hash see them.
uint32_t RecordAddressLE(const uint8_t* record) {
    return uint32_t(record[4]) | uint32_t(record[5]) << 8 | uint32_t(record[6]) << 16 |
           uint32_t(record[7]) << 24;
}

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as stored on a little-endian machine

}  // namespace

char* SocketAddress::ToString(char* buffer) const {
    // The longest text is 36 characters plus the terminator (11 for the family, 10 for the size),
    // which is why 48 bytes are enough.
    std::sprintf(buffer, "Addr:type=%d siz=%zu", m_family, static_cast<size_t>(m_size));
    return buffer;
}

QVInetAddress::QVInetAddress() : SocketAddress(2, kRecordSize) {
    std::memset(m_record, 0, sizeof(m_record));
    SetRecordFamily(m_record, 2);
}

bool QVInetAddress::Less(const SocketAddress& other) const {
    if (m_family != other.Family()) return m_family < other.Family();
    if (m_size != other.Size()) return m_size < other.Size();
    const auto* peer = dynamic_cast<const QVInetAddress*>(&other);
    if (peer == nullptr) return false;
    uint32_t mine = RecordAddressLE(m_record);
    uint32_t theirs = RecordAddressLE(peer->m_record);
    if (mine != theirs) return mine < theirs;
    return RecordPort(m_record) < RecordPort(peer->m_record);
}

bool QVInetAddress::Equals(const SocketAddress& other) const {
    const auto* peer = dynamic_cast<const QVInetAddress*>(&other);
    return peer != nullptr && m_family == peer->m_family && m_size == peer->m_size &&
           std::memcmp(m_record, peer->m_record, kRecordSize) == 0;
}

uint32_t QVInetAddress::Hash() const {
    uint32_t address = RecordAddressLE(m_record);
    if (m_family == 2) return address + RecordPort(m_record);
    return address;
}

SocketAddress* QVInetAddress::Clone() const { return new (std::nothrow) QVInetAddress(*this); }

SocketAddress& QVInetAddress::Assign(const SocketAddress* other) {
    // The cast yields null for a null pointer as well as for another address class, so both leave
    // this value as it was.
    const auto* peer = dynamic_cast<const QVInetAddress*>(other);
    if (peer != nullptr && peer != this) *this = *peer;
    return *this;
}

bool QVInetAddress::IsSet() const { return AddressValue() != 0 || RecordPort(m_record) != 0; }

uint32_t QVInetAddress::AddressValue() const {
    uint32_t address;
    std::memcpy(&address, m_record + 4, 4);
    return address;
}

int32_t QVInetAddress::CopyFrom(const QVInetAddress& other) {
    *this = other;
    // The copy has already happened here; 1 only tells the caller that the copied value is not a
    // usable address.
    return m_family == 2 && IsSet() ? 0 : 1;
}

int32_t QVInetAddress::SetAnyAddress(uint16_t port, int32_t family) {
    if (family != 2) return 1;
    std::memset(m_record, 0, sizeof(m_record));
    SetRecordFamily(m_record, 2);
    SetRecordPort(m_record, port);
    m_family = 2;
    m_size = kRecordSize;
    // The address part is zero by now, so the port alone decides whether the value counts as set.
    return port != 0 ? 0 : 1;
}

int32_t QVInetAddress::SetPort(uint16_t port, int32_t family) {
    if (family != 2) return 1;
    SetRecordFamily(m_record, 2);
    SetRecordPort(m_record, port);
    m_family = 2;
    m_size = kRecordSize;
    return IsSet() ? 0 : 1;
}

int32_t QVInetAddress::UpdatePort(uint16_t port) {
    // Unlike SetPort, this never switches the family; it only replaces the port of a value that is
    // already family 2.
    if (m_family != 2) return 1;
    SetRecordPort(m_record, port);
    return IsSet() ? 0 : 1;
}

uint16_t QVInetAddress::GetPort() const { return m_family == 2 ? RecordPort(m_record) : 0; }

int32_t QVInetAddress::SetFromSockaddr(const void* record) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    if (bytes == nullptr || RecordFamily(bytes) != 2) return 1;
    std::memcpy(m_record, bytes, kRecordSize);
    m_family = 2;
    m_size = kRecordSize;
    return IsSet() ? 0 : 1;
}

int32_t QVInetAddress::Set(uint32_t address, uint16_t port) {
    // The address goes in before SetPort runs, because SetPort's result depends on both address
    // and port.
    std::memcpy(m_record + 4, &address, 4);
    return SetPort(port, 2);
}

char* QVInetAddress::GetNameInfo(char* buffer, uint32_t size, bool numeric) const {
    // The flag is inverted: a caller who does not insist on numeric text gets a name lookup, which
    // can block.
    return QV_OS::GetNameInfo(m_record, kRecordSize, buffer, size, !numeric, false);
}

char* QVInetAddress::Format(char* buffer, uint32_t size, bool numeric, bool withPort) const {
    if (GetNameInfo(buffer, size, numeric) == nullptr) return nullptr;
    if (!withPort) return buffer;
    size_t used = std::strlen(buffer);
    int added = std::snprintf(buffer + used, size - used, ":%u", unsigned(GetPort()));
    // The port must fit whole: a cut text would name another port.
    if (added < 0 || used + static_cast<size_t>(added) >= size) {
        buffer[used] = '\0';
        return nullptr;
    }
    return buffer;
}

int32_t QVInetAddress::SetHostPort(const char* name, uint16_t port, int32_t family) {
    if (name == nullptr) return 1;
    // The old address and port are wiped before the lookup, so they are gone even if the name does
    // not resolve.
    std::memset(m_record, 0, sizeof(m_record));
    SetRecordFamily(m_record, static_cast<uint16_t>(m_family));
    uint32_t length = kRecordSize;
    if (QV_OS::ResolveAddress(name, m_record, &length, family) != 0) return 1;
    if (SetPort(port, RecordFamily(m_record)) != 0) return 1;
    return ReplaceLoopback();
}

int32_t QVInetAddress::SetHost(const char* name) {
    if (name == nullptr) return 1;
    uint32_t length = kRecordSize;
    if (QV_OS::ResolveAddress(name, m_record, &length, 2) != 0) return 1;
    return SetPort(RecordPort(m_record), RecordFamily(m_record));
}

int32_t QVInetAddress::SetHostService(const char* name, const char* service, const char* protocol,
                                      int32_t family) {
    if (name == nullptr) return 1;
    std::memset(m_record, 0, sizeof(m_record));
    SetRecordFamily(m_record, static_cast<uint16_t>(m_family));
    uint32_t length = kRecordSize;
    if (QV_OS::ResolveAddress(name, m_record, &length, family) != 0) return 1;
    uint16_t networkPort = QV_OS::GetServByName(service, protocol, 0);
    if (networkPort == 0) return 1;
    const auto* portBytes = reinterpret_cast<const uint8_t*>(&networkPort);
    // The service port arrives in network order; reading its bytes in memory order gives the
    // host-order number SetPort expects. Port 80 is stored as 0x00 0x50 and becomes 80.
    if (SetPort(static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]), RecordFamily(m_record)) != 0) {
        return 1;
    }
    return ReplaceLoopback();
}

int32_t QVInetAddress::SetToHost(bool wantPublic, int32_t family) {
    // The query fills a local record, so a failure leaves this object's address untouched.
    uint8_t record[kRecordSize] = {};
    int32_t error = 0;
    if (GetHostAddr(record, &error, wantPublic, family) == 0) return SetFromSockaddr(record);
    if (wantPublic) {
        QV_LOG(LL_Status, "PLAT_NET", "QVInetAddress::SetToHost",
               "%s: GetHostAddr failed (error:%d) for public address.", "QVInetAddress::SetToHost",
               error);
    } else {
        QV_LOG(LL_Status, "PLAT_NET", "QVInetAddress::SetToHost",
               "%s: GetHostAddr failed (error:%d) for private address.", "QVInetAddress::SetToHost",
               error);
    }
    return 1;
}

int32_t QVInetAddress::ReplaceLoopback() {
    if (AddressValue() != kLoopback) return 0;
    QVInetAddress host;
    // The public address is tried first, the private one only if that fails. SetToHost does not
    // call back into ReplaceLoopback, so this cannot recurse.
    if (host.SetToHost(true, 2) != 0 && host.SetToHost(false, 2) != 0) return 0;
    // The host record replaces this whole value in the next step, so the port must be moved over
    // first.
    host.UpdatePort(GetPort());
    return CopyFrom(host);
}

void QVInetAddress::Dump() const {
    char text[80];
    // Numeric text is not requested, so dumping an address can wait on a name lookup.
    if (Format(text, sizeof(text), false, true) == nullptr) text[0] = '\0';
    QV_LOG(LL_Status, "PLAT_NET", "QVInetAddress::Dump", "QVInetAddress::Dump this=%p Family=%d addr='%s'\n",
           static_cast<const void*>(this), m_family, text);
}
