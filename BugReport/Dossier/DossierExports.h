#pragma once
// The entries of the bug-report library libDossier.so: the report settings
// read from an INI file, the report package, the upload, and the system
// information files. The library exports these 16 entries and nothing else;
// Courier calls them on its one thread.
//
// Settings: every read goes to section [Courier] of the INI file, by default
// "./Courier.ini" in the current folder. SetINIPath keeps the caller's
// pointer, not a copy: the text must outlive every later read. The functions
// take no locks. A missing file or key gives the default; no INI function
// reports a failure.
//
// Buffers: the narrow out-buffers hold 1,024 bytes (the revision's 255),
// the wide one 1,024 characters; a longer value is cut. Narrow texts are
// UTF-8, wide texts UTF-16 (one unit per wchar_t).

#include <string>
#include <vector>

// What Courier hands over for an upload: eight texts the caller owns and
// keeps alive for the call. The field names are the upload's form fields.
struct BugData {
    const char* Product;
    const char* Version;
    const char* Email;
    const char* Account;
    const char* AddlInfo;
    const char* Flags;
    const char* BugDesc;
    const char* Attachment;  // the package's path, also the file name sent

    // Both copy the eight pointers.
    BugData& operator=(BugData&& other);
    BugData& operator=(const BugData& other);
};

// The key's value (or the default) into `out` (1,024 bytes).
void GetINIString(char* out, const char* key, const char* defaultValue);
// The key's value (or the default) into `out` (1,024 characters).
void GetINIString(wchar_t* out, const wchar_t* key, const wchar_t* defaultValue);
// True for "true" in any letter case and for "1".
bool GetINIBool(const char* key, const char* defaultValue);
// The value read as atoi reads it; beyond the int range it saturates.
int GetINIInt(const char* key, const char* defaultValue);
// out := base folder + the value of "File<index>"; an empty or missing
// value leaves `out` as it was.
void GetINIFile(char* out, const char* baseFolder, int index);
// out := the value of "File<index>Name", empty when missing.
void GetINIFileName(char* out, int index);
// Reads go to `path` from now on; the text is not copied.
void SetINIPath(char* path);
// The first line of folder + "revision.dat" as fgets reads it with a size
// of 255; `out` is left as it was when the file does not open.
void GetRevisionFromFile(char* out, const char* folder);

// Gathers the files of the patterns into the package (see BugReportPackage).
bool CreateBugReport(const std::string& packageName, const std::vector<std::string>& patterns,
                     const std::vector<std::string>& elementNames, const std::string& revision,
                     const std::string& baseFolder);

// Uploads the report; true when the server accepted it.
bool SendBugReportData(const BugData& record, const char* host, const char* path);
// Writes "Security.txt" with the security products found.
bool GetSecurityInfo();
// Writes one product list into the open "Security.txt".
void OutputSecurityInfo(bool oldNamespace, bool firewall);
// Writes "dxdiag.xml"; true when it was written whole.
bool CreateDXDiagLog();
// Deletes the crash dumps of the current folder.
void DeleteOldDumps();
