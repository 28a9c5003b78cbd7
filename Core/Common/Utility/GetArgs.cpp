/*
 * Parses command-line options described by a table of letters, types and target pointers, and
 * writes the values straight into the targets. getargs() walks the arguments, looks up each letter
 * with FindArg() and lets getarg() consume the letter and its value, which returns where the next
 * letter starts. Arguments without a leading '-' are moved to the front of argv. An unknown letter
 * prints the usage list, which also shows what the targets currently hold.
 */
#include "Core/Common/Utility/GetArgs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kUsageWidth = 40;

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, including the terminating zero, which is what
// ends the loop in ParseDigits().
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an unsigned number in the base its prefix gives, wrapping in the
// arithmetic of UInt. The sign is the caller's business.
template <typename UInt>
UInt ParseDigits(const char*& p) {
    UInt value = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (int d; (d = HexDigit(*p)) >= 0; ++p) value = static_cast<UInt>(value * 16 + static_cast<UInt>(d));
        return value;  // "0x" without digits: 0, cursor after the 'x'
    }
    if (p[0] == '0') {
        // A leading 0 selects octal, so "017" reads as 15; a plain "0" gives 0 with the cursor
        // behind it.
        ++p;
        // Octal: an '8' or '9' ends the number and is left for the caller.
        for (; *p >= '0' && *p <= '7'; ++p) value = static_cast<UInt>(value * 8 + static_cast<UInt>(*p - '0'));
        return value;
    }
    for (; IsDecimal(*p); ++p) value = static_cast<UInt>(value * 10 + static_cast<UInt>(*p - '0'));
    return value;
}

void SkipBlanks(const char*& p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
}

// One ':' may stand between a letter and its value.
char* ValueStart(char* text) {
    // The text points at the option letter itself, so "n:5" and "n5" both lead to the "5".
    char* p = text + 1;
    if (*p == ':') ++p;
    return p;
}

// Each text is a printf format that takes the column width and then the help text; null marks a
// type without a label.
const char* Label(int type) {
    switch (type) {
        case ARG_INT: return "[:]<num> Int   : %-*s";
        case ARG_BOOL: return "         Bool  : %-*s";
        case ARG_CHAR: return "<c>      Char  : %-*s";
        case ARG_STRING: return "[:]<str> String: %-*s";
        case ARG_FLOAT: return "[:]<flt> Float : %-*s";
        case ARG_STD_STRING: return "[:]<str> String: %-*s";
        case ARG_U64: return "[:]<num> U64   : %-*s";
        default: return nullptr;
    }
}

}  // namespace

int32_t ParseInt(const char** cursor) {
    const char* p = *cursor;
    SkipBlanks(p);
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    uint32_t value = ParseDigits<uint32_t>(p);
    *cursor = p;
    // Negating in unsigned arithmetic avoids signed overflow: "-5" becomes 4294967291, which
    // converts to -5, and "-2147483648" works too.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

uint64_t ParseU64(const char** cursor) {
    const char* p = *cursor;
    SkipBlanks(p);
    // No sign is accepted: for "-5" the value is 0 and the cursor stays on the '-'.
    uint64_t value = ParseDigits<uint64_t>(p);
    *cursor = p;
    return value;
}

const ArgDescriptor* FindArg(const ArgDescriptor* table, char letter, int count) {
    for (int i = 0; i < count; ++i) {
        // Comment rows are skipped even if their letter matches; among the others the first match
        // wins.
        if (table[i].type != ARG_COMMENT && table[i].letter == letter) return &table[i];
    }
    return nullptr;
}

// Expects the text at the option letter and returns the position after what it consumed. With a
// null target the value is still skipped, but nothing is stored.
char* getarg(const ArgDescriptor& descriptor, char* text) {
    void* target = descriptor.target;
    switch (descriptor.type) {
        case ARG_INT: {
            const char* p = ValueStart(text);
            int32_t value = ParseInt(&p);
            if (target) *static_cast<int*>(target) = value;
            // The parser moves a const pointer; adding its offset to the original text gives a
            // writable pointer without a cast.
            return text + (p - text);
        }
        case ARG_BOOL:
            if (target) *static_cast<bool*>(target) = true;
            return text + 1;
        case ARG_CHAR:
            if (target) *static_cast<char*>(target) = text[1];
            // If no character follows the letter, it stops at the terminating zero and does not
            // step past it.
            return text[1] ? text + 2 : text + 1;
        case ARG_STRING: {
            char* rest = ValueStart(text);
            // Stores a pointer into the argument itself, not a copy, so the value lasts only as
            // long as the argv text. String and float options use up the rest of the argument.
            if (target) *static_cast<char**>(target) = rest;
            return rest + strlen(rest);
        }
        case ARG_FLOAT: {
            char* rest = ValueStart(text);
            if (target) *static_cast<double*>(target) = atof(rest);
            return rest + strlen(rest);
        }
        case ARG_STD_STRING: {
            char* rest = ValueStart(text);
            if (target) static_cast<std::string*>(target)->assign(rest);
            return rest + strlen(rest);
        }
        case ARG_U64: {
            const char* p = ValueStart(text);
            uint64_t value = ParseU64(&p);
            if (target) *static_cast<uint64_t*>(target) = value;
            return text + (p - text);
        }
        case ARG_COMMENT:
            return text + 1;
        default:
            fprintf(stderr, "getarg(): internal error: bad argument type\n");
            return text + 1;
    }
}

int getargs(int argc, char** argv, const ArgDescriptor* table, int count, bool exitOnError) {
    // Starts at 1 to leave argv[0] in place. It never exceeds i, so moving an argument forward
    // cannot overwrite one not yet read. The final value is the new argument count.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (argument[0] != '-') {
            argv[kept++] = argument;
            continue;
        }
        // Several options may share one argument: with v as a bool and n as an int, "-vn5v" sets
        // v, reads 5 and sets v again. A lone "-" has no letters and is dropped.
        for (char* p = argument + 1; *p;) {
            const ArgDescriptor* descriptor = FindArg(table, *p, count);
            if (!descriptor) {
                fprintf(stderr, "Illegal argument: <%c>.  Legal arguments are:\n", *p);
                PrintArgUsage(table, count);
                if (exitOnError) exit(1);
                // Targets set and arguments moved before the unknown letter stay as they are.
                return -1;
            }
            p = getarg(*descriptor, p);
        }
    }
    return kept;
}

void PrintArgUsage(const ArgDescriptor* table, int count) {
    for (int i = 0; i < count; ++i) {
        const ArgDescriptor& d = table[i];
        if (d.type == ARG_COMMENT) {
            fprintf(stderr, "                    %s\n", d.help ? d.help : "");
            continue;
        }
        fprintf(stderr, " %c%c", '-', d.letter);
        const char* label = Label(d.type);
        if (!label) {
            fprintf(stderr, "\n");
            continue;
        }
        fprintf(stderr, label, kUsageWidth, d.help ? d.help : "");
        // Shows the target's present content, so before parsing this is the default, while after
        // an illegal letter it includes options already read.
        const void* target = d.target;
        if (!target) {
            fprintf(stderr, "\n");
            continue;
        }
        switch (d.type) {
            case ARG_INT:
                fprintf(stderr, "(%d)\n", *static_cast<const int*>(target));
                break;
            case ARG_BOOL:
                fprintf(stderr, "(%s)\n", *static_cast<const bool*>(target) ? "True" : "False");
                break;
            case ARG_CHAR: {
                // Made unsigned so that a character above 127 does not turn negative; it is then
                // printed as three octal digits, such as \377.
                unsigned char c = static_cast<unsigned char>(*static_cast<const char*>(target));
                if (c >= 32 && c <= 126) {
                    fprintf(stderr, "('%c')\n", c);
                } else if (c != 0) {
                    fprintf(stderr, "('\\%03o')\n", c);
                } else {
                    fprintf(stderr, "('0')\n");
                }
                break;
            }
            case ARG_STRING: {
                const char* value = *static_cast<char* const*>(target);
                fprintf(stderr, "(\"%s\")\n", value ? value : "");
                break;
            }
            case ARG_FLOAT:
                fprintf(stderr, "(%f)\n", *static_cast<const double*>(target));
                break;
            case ARG_STD_STRING:
                fprintf(stderr, "(\"%s\")\n", static_cast<const std::string*>(target)->c_str());
                break;
            case ARG_U64:
                fprintf(stderr, "(%llu)\n",
                        static_cast<unsigned long long>(*static_cast<const uint64_t*>(target)));
                break;
        }
    }
}
