#pragma once
// The security products behind GetSecurityInfo and OutputSecurityInfo, and
// the source they come from (inside the library, not exported).
//
// A source answers one query per product list: the products of a class
// ("AntivirusProduct", "FirewallProduct", "AntiSpywareProduct") in a
// namespace ("root\SecurityCenter2" or the older "root\SecurityCenter").
// Each product is a map of property names to texts; a property without a
// value is missing from the map. "productState" holds a decimal number;
// "enabled", "productUpToDate" and "onAccessScanningEnabled" hold "true" or
// "false".
//
// The system's source on Linux finds no product. Tests install their own.
//
// Threads: the writer keeps the open "Security.txt" and the current query
// result in process-wide variables under one mutex; both are cleared when a
// run ends, so a later OutputSecurityInfo never writes through a closed file.

#include <map>
#include <memory>
#include <string>
#include <vector>

using SecurityProduct = std::map<std::string, std::string>;

class SecurityProductSource {
public:
    virtual ~SecurityProductSource() = default;
    // False when the query fails.
    virtual bool Query(const std::string& nameSpace, const std::string& className,
                       std::vector<SecurityProduct>& products) = 0;
};

// Replaces the source (null: the system's again).
void SetSecurityProductSource(std::shared_ptr<SecurityProductSource> source);

// GetSecurityInfo in the layout of either namespace: the older one has no
// anti-spyware list and other product lines.
bool WriteSecurityInfo(bool olderNamespace);
