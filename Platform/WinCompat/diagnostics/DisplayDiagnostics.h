#pragma once
// The display diagnostics: "dxdiag.xml", written in-process from what the
// system tells about itself.
//
// Sources, each read at most 64 KiB, below a root folder (empty: the system
// itself; tests give a fixture tree): /etc/os-release (PRETTY_NAME), the
// kernel's names (uname for the system; proc/sys/kernel/ostype, osrelease,
// version, hostname and arch below a fixture root), the LANG environment
// variable, /sys/class/dmi/id (sys_vendor, product_name, bios_vendor,
// bios_version), /proc/cpuinfo (the first "model name" and the count of
// "processor" lines), /proc/meminfo (MemTotal) and /sys/class/drm/card*
// (vendor and device ids, the driver, and each connected output with its
// first mode). A missing source gives an empty element. Values are
// XML-escaped; invalid UTF-8 and characters XML cannot hold become U+FFFD.
// The element names are listed in the folder's README.
//
// Threads: no state; callable from any thread.

#include <string>

// The document for the system below `root`.
std::string DisplayDiagnosticsXml(const std::string& root);
// Writes the document to `path`; true when it was written whole.
bool WriteDisplayDiagnostics(const std::string& path, const std::string& root);
