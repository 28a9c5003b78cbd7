/*
 * Writes "Security.txt" from the product lists that a replaceable source returns, in one of two
 * layouts chosen by the namespace. WriteSecurityInfo goes through the product classes in turn:
 * query, heading, then the list of the result just fetched. File and result live in one shared
 * state under a mutex, and the helpers ending in Locked expect the caller to hold it. A run ends
 * through EndLocked, which closes the file and drops the result, so nothing carries over to the
 * next run.
 */
#include "BugReport/Dossier/SecurityInfo.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "BugReport/Dossier/DossierExports.h"

namespace {

constexpr char kNewerNamespace[] = "root\\SecurityCenter2";
constexpr char kOlderNamespace[] = "root\\SecurityCenter";

// Linux has no security centre: every list is empty.
class SystemSource : public SecurityProductSource {
public:
    bool Query(const std::string&, const std::string&, std::vector<SecurityProduct>& products) override {
        // Success with no products differs from a failed query: the run goes on and the file says
        // that none were found.
        products.clear();
        return true;
    }
};

struct WriterState {
    std::mutex lock;
    std::shared_ptr<SecurityProductSource> source;
    std::FILE* file = nullptr;
    // The last query's products; empty while no query result is held.
    std::optional<std::vector<SecurityProduct>> result;
};

WriterState& State() {
    // Set up once on first use and never deleted, so the state can still be used while other
    // static objects are destroyed at exit.
    static WriterState* const state = new WriterState;
    return *state;
}

// "Security.txt" is text with CR LF line ends: the report server reads
// these bytes.
void Write(std::FILE* file, const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() + 16);
    for (char c : text) {
        // Callers pass bare line feeds; a text that already held CR LF would come out with two
        // carriage returns.
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

std::string Property(const SecurityProduct& product, const char* name) {
    // A property the source did not supply prints as empty text instead of failing the report.
    auto found = product.find(name);
    return found == product.end() ? std::string() : found->second;
}

// The comparison is exact, so "True", "1" and a missing property all count as false.
bool Flag(const SecurityProduct& product, const char* name) { return Property(product, name) == "true"; }

std::string ProductLines(const SecurityProduct& product, bool olderNamespace, bool firewall) {
    std::string lines = "Display Name: " + Property(product, "displayName") + "\n";
    lines += "Instance GUID: " + Property(product, "instanceGuid") + "\n";
    if (olderNamespace) {
        lines += "Company Name: " + Property(product, "companyName") + "\n";
        lines += "Version Number: " + Property(product, "versionNumber") + "\n";
        if (firewall) {
            lines += std::string("Enabled: ") + (Flag(product, "enabled") ? "True" : "False") + "\n";
        } else {
            lines += std::string("Product Up to Date: ") + (Flag(product, "productUpToDate") ? "True" : "False") + "\n";
            lines += std::string("On Access Scanning: ") +
                     (Flag(product, "onAccessScanningEnabled") ? "Enabled" : "Disabled") + "\n";
        }
        return lines;
    }
    lines += "Path to Signed Product Executable: " + Property(product, "pathToSignedProductExe") + "\n";
    lines += "Path to Signed Reporting Executable: " + Property(product, "pathToSignedReportingExe") + "\n";
    // A missing or non-numeric state reads as 0. For a product other than a firewall, "266240" is
    // 0x41000: bit 0x10 is clear, so it is up to date, and bit 0x1000 is set, so it is enabled.
    // With "266256", 0x41010, it is not up to date.
    const auto state = static_cast<uint32_t>(std::strtoul(Property(product, "productState").c_str(), nullptr, 10));
    char number[16];
    std::snprintf(number, sizeof number, "0x%x", state);
    lines += std::string("Product State: ") + number + "\n";
    if (!firewall) {
        lines += std::string("Product Up to Date: ") + ((state & 0x10) == 0 ? "True" : "False") + "\n";
        lines += std::string("Enabled: ") + ((state & 0x1000) != 0 ? "True" : "False") + "\n";
    }
    return lines;
}

// The list of the current result into the open file; the caller holds the
// lock.
void OutputLocked(WriterState& state, bool olderNamespace, bool firewall) {
    if (state.file == nullptr) return;
    if (!state.result || state.result->empty()) {
        Write(state.file, "\n(None found)\n\n");
        return;
    }
    // The headings end without a line feed, so the one written first here finishes the underline;
    // before later products it makes a blank line.
    for (const SecurityProduct& product : *state.result)
        Write(state.file, "\n" + ProductLines(product, olderNamespace, firewall));
    Write(state.file, "\n");
}

// Runs one query into the current result; false when it fails.
bool QueryLocked(WriterState& state, const char* nameSpace, const char* className) {
    std::vector<SecurityProduct> products;
    // The query fills a local list, so a failed one leaves the held result as it was until
    // EndLocked drops it.
    if (!state.source->Query(nameSpace, className, products)) return false;
    state.result = std::move(products);
    return true;
}

// Ends a run: the file is closed and the result released, so neither is
// used again.
bool EndLocked(WriterState& state, bool result) {
    // Also called before the file is open, hence the null test. The result is handed back so that
    // a caller can clean up and return in one statement.
    if (state.file != nullptr) std::fclose(state.file);
    state.file = nullptr;
    state.result.reset();
    return result;
}

}  // namespace

void SetSecurityProductSource(std::shared_ptr<SecurityProductSource> source) {
    // Waits for a run in progress, so the source cannot change between its queries. An empty
    // pointer makes the next run install SystemSource.
    std::lock_guard<std::mutex> guard(State().lock);
    State().source = std::move(source);
}

bool WriteSecurityInfo(bool olderNamespace) {
    WriterState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.source) state.source = std::make_shared<SystemSource>();
    const char* nameSpace = olderNamespace ? kOlderNamespace : kNewerNamespace;

    // This query comes before fopen, which empties the file: if it fails, an earlier
    // "Security.txt" stays untouched. A failure in a later query leaves the sections written so
    // far.
    if (!QueryLocked(state, nameSpace, "AntivirusProduct")) return EndLocked(state, false);
    state.file = std::fopen("Security.txt", "wb");
    if (state.file == nullptr) return EndLocked(state, false);
    Write(state.file, std::string("Getting security info from ") + nameSpace + "\n");
    Write(state.file, "===============================================\n\n");
    Write(state.file, "Anti-Virus Product Information\n==============================");
    OutputLocked(state, olderNamespace, false);

    if (!QueryLocked(state, nameSpace, "FirewallProduct")) return EndLocked(state, false);
    Write(state.file, "Firewall Product Information\n============================");
    OutputLocked(state, olderNamespace, true);

    if (!olderNamespace) {
        if (!QueryLocked(state, nameSpace, "AntiSpywareProduct")) return EndLocked(state, false);
        Write(state.file, "Anti-Spyware Product Information\n================================");
        // Passing false for firewall gives these products the same lines as the anti-virus ones,
        // with the state bits spelled out.
        OutputLocked(state, olderNamespace, false);
    }
    return EndLocked(state, true);
}

bool GetSecurityInfo() {
    // Linux has no Windows major version: the newer namespace's layout.
    return WriteSecurityInfo(false);
}

// Takes the lock itself and the mutex is not recursive, so a source must not call this from Query,
// which runs with the lock held. With no file open it writes nothing.
void OutputSecurityInfo(bool oldNamespace, bool firewall) {
    WriterState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    OutputLocked(state, oldNamespace, firewall);
}
