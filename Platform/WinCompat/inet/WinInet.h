#pragma once
// The HTTP client calls of the patcher and the launcher, over libcurl.
//
// Model. Handles form a small tree: an internet handle (InternetOpenA) holds
// settings only (agent, time-outs, proxy choice), so several download
// sessions can share it. A URL handle (InternetOpenUrlA) and a connect
// handle (InternetConnectA) each own one transfer: a libcurl easy handle on
// a multi handle of its own. The request handles of a connect handle
// (HttpOpenRequestA) use their connect handle's transfer, so one connection
// stays up across the requests sent through it; only one request of a
// connect handle is in flight at a time. A child copies its parent's
// settings when it is made, so the parent may be closed first.
//
// Opening a URL or sending a request returns once the final response's
// headers are in (redirects are followed, at most 5, over http and https
// only). InternetReadFile then hands out the body: a read returns what is
// buffered, or drives the transfer until data, the end or an error. The end
// of the body reads 0 bytes with success; a body cut short of its length,
// a stall longer than the receive time-out or any transport error fails.
// The transfer keeps at most about one 131070-byte block beyond what the
// caller has read, and pauses past that. The body arrives as sent: no
// content decoding.
//
// Errors. A failing call returns FALSE (or a null handle) and sets the
// calling thread's last system error (QV_OS::GetLastError) to the
// WinINet-style number below (12007 for a name that does not resolve).
//
// Threads. Any thread may make handles; a handle is then used by one thread
// at a time. A transfer only advances inside the calls on its handle.

#include <cstdint>

#include "Platform/WinCompat/WinDef.h"

using HINTERNET = struct InetHandle*;
using INTERNET_PORT = uint16_t;
using HRESULT = int32_t;

// Access types of InternetOpenA.
inline constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;  // proxies from the environment
inline constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr uint32_t INTERNET_OPEN_TYPE_PROXY = 3;

// Options of InternetSetOptionA / InternetQueryOptionA.
inline constexpr uint32_t INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr uint32_t INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
inline constexpr uint32_t INTERNET_OPTION_PROXY = 38;

// What INTERNET_OPTION_PROXY reports: the texts live in the caller's buffer
// after the record.
struct INTERNET_PROXY_INFO {
    uint32_t dwAccessType;
    const char* lpszProxy;
    const char* lpszProxyBypass;
};

// Request flags.
inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr uint32_t INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
inline constexpr uint32_t INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
inline constexpr uint32_t INTERNET_FLAG_RESYNCHRONIZE = 0x00040000;
inline constexpr uint32_t INTERNET_FLAG_NO_UI = 0x00000200;
inline constexpr uint32_t INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr uint32_t INTERNET_SERVICE_HTTP = 3;

// Modifiers of HttpAddRequestHeadersA.
inline constexpr uint32_t HTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr uint32_t HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Queries of HttpQueryInfoA, and the flag that asks for a 32-bit number.
inline constexpr uint32_t HTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr uint32_t HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr uint32_t HTTP_QUERY_STATUS_CODE = 19;
inline constexpr uint32_t HTTP_QUERY_STATUS_TEXT = 20;
inline constexpr uint32_t HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr uint32_t HTTP_QUERY_LOCATION = 33;
inline constexpr uint32_t HTTP_QUERY_CONTENT_RANGE = 68;
inline constexpr uint32_t HTTP_QUERY_FLAG_NUMBER = 0x20000000;
inline constexpr uint32_t HTTP_QUERY_MODIFIER_FLAGS_MASK = 0xF0000000;

// Last-error numbers.
inline constexpr uint32_t ERROR_INTERNET_OUT_OF_HANDLES = 12001;
inline constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr uint32_t ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr uint32_t ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Results of URLDownloadToFileA: S_OK (WinDef.h) or this failure.
inline constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008);

HINTERNET InternetOpenA(const char* agent, uint32_t accessType, const char* proxy, const char* proxyBypass,
                        uint32_t flags);
// Time-outs (4-byte milliseconds) on any handle; a child made later copies
// them. The receive time-out bounds the connect and any stall.
BOOL InternetSetOptionA(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length);
// INTERNET_OPTION_PROXY and the time-outs. A buffer too small (or null)
// fails with ERROR_INSUFFICIENT_BUFFER and the size needed in *length.
BOOL InternetQueryOptionA(HINTERNET handle, uint32_t option, void* buffer, uint32_t* length);
// `headers` ("Name: value" lines joined by CR LF; length -1 for a C text)
// are sent as given.
HINTERNET InternetOpenUrlA(HINTERNET internet, const char* url, const char* headers, int32_t headersLength,
                           uint32_t flags, uintptr_t context);
HINTERNET InternetConnectA(HINTERNET internet, const char* host, INTERNET_PORT port, const char* user,
                           const char* password, uint32_t service, uint32_t flags, uintptr_t context);
HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* path, const char* version,
                           const char* referrer, const char** acceptTypes, uint32_t flags, uintptr_t context);
BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, int32_t headersLength, uint32_t modifiers);
// Verbs: "GET" (also for a null or empty verb), "HEAD" and "POST".
// A POST sends `optional` (copied, exactly `optionalLength` bytes) as its
// body at once, without "Expect: 100-continue"; a Content-Type among the
// headers replaces libcurl's form type. Other verbs ignore `optional`.
BOOL HttpSendRequestA(HINTERNET request, const char* headers, int32_t headersLength, const void* optional,
                      uint32_t optionalLength);
// With HTTP_QUERY_FLAG_NUMBER the buffer receives a uint32_t; otherwise the
// text and its terminating zero, and *length the text's length. A buffer
// too small fails with ERROR_INSUFFICIENT_BUFFER and the bytes needed.
BOOL HttpQueryInfoA(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length, uint32_t* index);
BOOL InternetReadFile(HINTERNET file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead);
// Closes any handle; closing a URL or connect handle ends its transfer.
BOOL InternetCloseHandle(HINTERNET handle);

// Downloads the URL into the file through a temporary beside it
// ("<file>.qvtmp-XXXXXX", QVTempFile.h: locked while written, so a kill's
// leftover is removed by the next sweep of dead temporaries), renamed over
// the target only when the whole body arrived with status 200; on any
// failure the temporary is removed and the target left as it was. `caller`
// and `callback` must be null. Bounded only by the stall limit.
HRESULT URLDownloadToFileA(void* caller, const char* url, const char* fileName, uint32_t reserved,
                           void* callback);

// A bounded download's cancel check: true stops the download. It is asked
// on the downloading thread at each turn of the transfer's loop, at most
// 100 ms apart whether data moves or not, so it must be quick and must not
// block (an atomic read, such as whether a quit request waits).
using URLDownloadCancelled = bool (*)();

// The bounds of URLDownloadToFileBoundedA; 0 (or null) leaves one open.
struct URLDownloadLimits {
    uint64_t maxBytes = 0;     // a body that passes this many bytes is refused
    uint32_t deadlineMs = 0;   // from the request to the body's last byte
    URLDownloadCancelled cancelled = nullptr;
};

// URLDownloadToFileA with bounds: a body past `maxBytes` fails with
// ERROR_FILE_TOO_LARGE as soon as it passes, a download still running at its
// deadline fails with ERROR_INTERNET_TIMEOUT (however steadily bytes come),
// and one whose cancel check says true fails with
// ERROR_INTERNET_OPERATION_CANCELLED within 100 ms, at any point from the
// connect to the body's end (a check already true stops it before any byte
// is asked for); every way the temporary is removed and nothing is renamed.
// The stall limit holds as well.
HRESULT URLDownloadToFileBoundedA(const char* url, const char* fileName, const URLDownloadLimits& limits);
